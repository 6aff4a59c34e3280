#!/usr/bin/env bash
# Compacts every file of the corpus with two builds of jettool and compares
# the results: the copies byte for byte (cmp), and for a file either build
# refuses, the exit status and message. Prints one line per difference and
# a summary; exits 1 on any difference, 2 when it cannot run.
#
#   bench/compare_compact.sh OLD_JETTOOL NEW_JETTOOL [CORPUS]
#
# CORPUS defaults to $HVQ_CORPUS_DIR, else ../shared/corpus beside the tree.
# Passwords come from the notes column of CORPUS/MANIFEST.tsv.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { sed -n '2,10p' "$0" >&2; exit 2; }
old=$(realpath "$1")
new=$(realpath "$2")
corpus=$(realpath "${3:-${HVQ_CORPUS_DIR:-$here/../shared/corpus}}")
for b in "$old" "$new"; do
  [ -x "$b" ] || { echo "not an executable: $b" >&2; exit 2; }
done
manifest=$corpus/MANIFEST.tsv
[ -f "$manifest" ] || { echo "no corpus manifest at $manifest" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/old" "$work/new"

password_of() {
  awk -F'\t' -v p="$1" '$1 == p && match($18, /password set \(\x27[^\x27]*\x27\)/) {
    print substr($18, RSTART + 15, RLENGTH - 17) }' "$manifest"
}

# run BUILD DIR FILE PASSWORD: compacts into DIR/out.mdb (named relative to
# DIR so both builds see the same destination); leaves the status in
# DIR/rc and the messages in DIR/log.
run() {
  local bin=$1 dir=$2 f=$3 pw=$4 rc=0
  rm -f "$dir/out.mdb"
  if [ -n "$pw" ]; then
    (cd "$dir" && "$bin" compact "$f" out.mdb --password "$pw") >"$dir/log" 2>&1 || rc=$?
  else
    (cd "$dir" && "$bin" compact "$f" out.mdb) >"$dir/log" 2>&1 || rc=$?
  fi
  echo "$rc" >"$dir/rc"
}

files=0 same=0 refused=0 differ=0
while IFS=$'\t' read -r rel _; do
  [ "$rel" = path ] && continue
  f=$corpus/$rel
  [ -f "$f" ] || { echo "MISSING  $rel"; differ=$((differ + 1)); continue; }
  files=$((files + 1))
  pw=$(password_of "$rel")
  run "$old" "$work/old" "$f" "$pw"
  run "$new" "$work/new" "$f" "$pw"
  rc_old=$(cat "$work/old/rc") rc_new=$(cat "$work/new/rc")
  if [ "$rc_old" != "$rc_new" ]; then
    echo "STATUS   $rel: old exit $rc_old, new exit $rc_new"
    differ=$((differ + 1))
  elif [ "$rc_old" != 0 ]; then
    if cmp -s "$work/old/log" "$work/new/log"; then
      refused=$((refused + 1))
    else
      echo "MESSAGE  $rel: both exit $rc_old with different messages"
      differ=$((differ + 1))
    fi
  elif cmp -s "$work/old/out.mdb" "$work/new/out.mdb"; then
    same=$((same + 1))
  else
    echo "BYTES    $rel: $(cmp "$work/old/out.mdb" "$work/new/out.mdb" 2>&1 | head -n 1)"
    differ=$((differ + 1))
  fi
done <"$manifest"

echo "compared $files files: $same identical copies, $refused refused alike, $differ different"
[ "$differ" -eq 0 ]
