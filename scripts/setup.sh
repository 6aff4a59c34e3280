#!/usr/bin/env bash
# Set-up and demo: installs what is missing, builds, registers the Access
# driver with unixODBC, prepares demo/ (the program next to a generated
# data.mdb) and starts the tool there.
#
# The demo's data.mdb is protected by the program's own password, holds
# Traditional Chinese text and deleted rows, so a click on the button
# visibly shrinks it. With a display the window opens; without one (CI,
# a server) the window is started under Xvfb, photographed into
# demo/screenshot.png and closed, and the run fails if that fails.
#
# Usage: scripts/setup.sh   (as root on a fresh machine; idempotent)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install_deps.sh

mkdir -p build
echo "=== build (build/release)"
cmake -S "$root" -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  >build/release.configure.log 2>&1 || { cat build/release.configure.log; exit 1; }
ninja -C build/release -j"$(nproc)" >build/release.build.log 2>&1 ||
  { tail -n 60 build/release.build.log; exit 1; }

echo "=== register the Access driver with unixODBC (system odbcinst.ini)"
scripts/register_driver.sh --library "$root/build/release/driver/libhvq_access_setup.so"

echo "=== demo folder: $root/demo"
mkdir -p demo
# The password the program hands to the driver, from its one definition.
password=$(sed -n 's/.*kDatabasePassword\[\] = "\([^"]*\)".*/\1/p' \
  repair/repair_database.h)
[ -n "$password" ] || { echo "setup: the program's password was not found" >&2; exit 1; }
rm -f demo/data.mdb demo/data_repair.mdb
build/release/tools/jettool generate demo/data.mdb --rows 3000 --tables 2 \
  --indexes 2 --deleted 0.5 --password "$password" --text zh-TW --seed 1
echo "demo/data.mdb: $(stat -c %s demo/data.mdb) bytes"
cp -f build/release/ui/HVQ_Repair demo/

if [ -n "${DISPLAY:-}" ]; then
  echo "=== starting demo/HVQ_Repair"
  exec demo/HVQ_Repair
fi
echo "=== no display: starting demo/HVQ_Repair under Xvfb for a screenshot"
echo "(on a desktop, run demo/HVQ_Repair; or: xvfb-run -a demo/HVQ_Repair)"
rm -f demo/screenshot.png
xvfb-run -a -s '-screen 0 800x600x24' bash -c '
  demo/HVQ_Repair & pid=$!
  shown=0
  for _ in $(seq 100); do
    if xdotool search --onlyvisible --name "HVQ" >/dev/null 2>&1; then shown=1; break; fi
    sleep 0.2
  done
  [ "$shown" = 1 ] && sleep 1 && import -window root demo/screenshot.png
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  [ "$shown" = 1 ] || { echo "setup: the window did not appear" >&2; exit 1; }'
[ -s demo/screenshot.png ] || { echo "setup: no screenshot was taken" >&2; exit 1; }
echo "saved demo/screenshot.png"
