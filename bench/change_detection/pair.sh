#!/bin/bash
# Change detection's Compute beside the peer's cloud-to-cloud distances on the same two scans, one run
# each, side by side on the same cores. Outside CI (Debian's cloudcompare package and xvfb installed):
#   bench/change_detection/pair.sh [BUILD_DIR] [CORES, e.g. 0-7] [pair | room]
# pair (the default): change_detection_bench --pair writes the 150° scans as b.ply and a.ply, makes
# the project's normals, radii and inspection and times Compute as the processor's user calls it (its
# peak memory beyond the loaded cloud included); CHANGE_PAIR_WIDTH and CHANGE_PAIR_HEIGHT change the
# scans (default 3270 x 1530 cells).
# room: the panorama pair all the way round the room (4472 x 1118 cells, CHANGE_ROOM_WIDTH and
# CHANGE_ROOM_HEIGHT change it) is made and saved once (--prepare); then Compute runs through the
# program's change-detection panel (--panel: the program's figure) and as the processor's user calls
# it (--room), each reading the saved cloud, and the peer on the saved PLY files.
# In both, the peer then computes its C2C distances of b against a.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
cores=${2:-0-7}
mode=${3:-pair}
cmake --build "$build" --parallel 3 --target change_detection_bench >/dev/null
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
bench=$build/bin/change_detection_bench
echo "cores $cores, load $(cut -d' ' -f1-3 /proc/loadavg), commit $(git -C "$here" rev-parse --short HEAD)"
if [ "$mode" = room ]; then
  taskset -c "$cores" "$bench" --prepare "$data"
  echo "== ours, in the program (the change-detection panel)"
  taskset -c "$cores" "$bench" --panel "$data" 2>&1 | grep -v XDG_RUNTIME_DIR
  echo "== ours, the processor"
  taskset -c "$cores" "$bench" --room "$data"
else
  echo "== ours"
  taskset -c "$cores" "$bench" --pair "$data"
fi
echo "== peer: CloudCompare -SILENT -AUTO_SAVE OFF -O b.ply -O a.ply -C2C_DIST"
( cd "$data" && /usr/bin/time -f "whole run %e s, peak %M KiB" taskset -c "$cores" \
    xvfb-run -a CloudCompare -SILENT -AUTO_SAVE OFF -O b.ply -O a.ply -C2C_DIST 2>&1 ) \
  | grep -E "Time:|Mean distance|whole run"
