#!/usr/bin/env bash
# Compaction speed and the memory of compact, dump and check, measured in one
# run on one file (a BIG file given as argument, e.g. one made by
# bench/gen_big.sh, else the largest corpus file):
#   - `jettool compact`: median wall time over RUNS runs, peak RSS;
#   - `cp` + `sync` of the same bytes: median over RUNS runs; the ratio
#     compact / (cp + sync);
#   - `mdb-export` of every table (one run);
#   - `jettool dump` and `jettool check`: wall time and peak RSS (one run).
# With the corpus at hand it first prints the same totals over every corpus
# file (compact vs cp vs mdb-export). Every figure line carries the load
# average at the time. Each timed compact and cp starts after an untimed
# `sync`, so that neither waits for the writeback of what ran before it; one
# untimed run of each comes first.
# Not a test: figures depend on the machine and its load.
#
#   bench/compact_bench.sh [JETTOOL] [BIG.mdb] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jettool=${1:-$here/build/release/tools/jettool}
big=${2:-}
runs=${3:-3}
corpus=${HVQ_CORPUS_DIR:-$here/../shared/corpus}
[ -x "$jettool" ] || { echo "jettool not found at $jettool (build first)" >&2; exit 2; }
command -v mdb-export >/dev/null || { echo "mdb-export not installed" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) not installed" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Password of a corpus file, from the MANIFEST notes.
password_of() {
  awk -F'\t' -v p="$1" '$1 == p && match($18, /password set \(\x27[^\x27]*\x27\)/) {
    print substr($18, RSTART + 15, RLENGTH - 17) }' "$corpus/MANIFEST.tsv"
}

# measure OUT CMD...: runs CMD under GNU time; prints "seconds peak_kib".
# CMD's standard output goes to OUT.
measure() {
  local out=$1
  shift
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$out" 2>"$work/err" || {
    echo "failed: $* ($(head -c 300 "$work/err"))" >&2
    return 1
  }
  tail -n 1 "$work/time"
}

time_compact() {  # FILE PASSWORD -> seconds (no GNU time: corpus loop)
  local f=$1 pw=$2 out=$work/out.mdb t
  rm -f "$out"
  sync
  t=$(now)
  if [ -n "$pw" ]; then "$jettool" compact "$f" "$out" --password "$pw" >/dev/null 2>&1
  else "$jettool" compact "$f" "$out" >/dev/null 2>&1; fi
  elapsed "$t"
}
time_cp() {
  local t
  rm -f "$work/copy.mdb"
  sync
  t=$(now); cp "$1" "$work/copy.mdb"; sync "$work/copy.mdb"; elapsed "$t"
  rm -f "$work/copy.mdb"
}
time_export() {
  local t
  t=$(now)
  mdb-tables -1 "$1" 2>/dev/null | while IFS= read -r table; do
    [ -n "$table" ] && mdb-export "$1" "$table" >/dev/null 2>&1 || true
  done
  elapsed "$t"
}

if [ -f "$corpus/MANIFEST.tsv" ]; then
  tc=0 tp=0 te=0 before=0 after=0
  while IFS=$'\t' read -r rel _; do
    [ "$rel" = path ] && continue
    f=$corpus/$rel
    pw=$(password_of "$rel")
    s=$(time_compact "$f" "$pw"); tc=$(echo "$tc + $s" | bc)
    after=$((after + $(stat -c %s "$work/out.mdb" 2>/dev/null || echo 0)))
    before=$((before + $(stat -c %s "$f")))
    tp=$(echo "$tp + $(time_cp "$f")" | bc)
    te=$(echo "$te + $(time_export "$f")" | bc)
  done < "$corpus/MANIFEST.tsv"
  printf 'corpus   %12s -> %12s bytes  compact %6.2fs  cp %5.2fs  mdb-export %6.2fs  (load %s)\n' \
    "$before" "$after" "$tc" "$tp" "$te" "$(load)"
  [ -n "$big" ] || big=$(ls -S "$corpus"/*/*.mdb | head -n 1 || true)
fi
[ -n "$big" ] || exit 0

echo "file: $big ($(stat -c %s "$big") bytes), $runs runs each"
: >"$work/compact.s" ; : >"$work/cp.s"
# One untimed run of each first: the file is read into the page cache and
# both writers start from the same state of free memory.
"$jettool" compact "$big" "$work/out.mdb" >/dev/null 2>&1 || true
time_cp "$big" >/dev/null
for ((i = 0; i < runs; ++i)); do
  rm -f "$work/out.mdb"
  sync
  read -r s kib < <(measure /dev/null "$jettool" compact "$big" "$work/out.mdb")
  echo "$s" >>"$work/compact.s"
  echo "  compact run $((i + 1)): ${s}s, peak ${kib} KiB (load $(load))"
  compact_kib=$kib
  c=$(time_cp "$big")
  echo "$c" >>"$work/cp.s"
  echo "  cp+sync run $((i + 1)): ${c}s (load $(load))"
done
after=$(stat -c %s "$work/out.mdb")
rm -f "$work/out.mdb"
compact_s=$(median <"$work/compact.s")
cp_s=$(median <"$work/cp.s")
export_s=$(time_export "$big")
echo "  mdb-export of every table: ${export_s}s (load $(load))"
read -r dump_s dump_kib < <(measure /dev/null "$jettool" dump "$big")
echo "  dump: ${dump_s}s, peak ${dump_kib} KiB (load $(load))"
check_out=$work/check.out
read -r check_s check_kib < <(measure "$check_out" "$jettool" check "$big" || true)
echo "  check: ${check_s}s, peak ${check_kib} KiB (load $(load)): $(tail -n 1 "$check_out")"

printf 'summary  %s -> %s bytes\n' "$(stat -c %s "$big")" "$after"
printf '  compact %.2fs (median)  cp+sync %.2fs (median)  compact/(cp+sync) %.1f\n' \
  "$compact_s" "$cp_s" "$(echo "$compact_s / ($cp_s + 0.0001)" | bc -l)"
printf '  mdb-export %.2fs  compact/mdb-export %.2f\n' "$export_s" \
  "$(echo "$compact_s / ($export_s + 0.0001)" | bc -l)"
printf '  peak RSS: compact %d MiB, dump %d MiB, check %d MiB\n' \
  $((compact_kib / 1024)) $((dump_kib / 1024)) $((check_kib / 1024))
