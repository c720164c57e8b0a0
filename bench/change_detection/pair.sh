#!/bin/bash
# Change detection's Compute on the 5 M pair beside the peer's cloud-to-cloud distances on the same
# two scans, one run each, side by side on the same cores. Outside CI (Debian's cloudcompare package
# and xvfb installed):
#   bench/change_detection/pair.sh [BUILD_DIR] [CORES, e.g. 0-7]
# change_detection_bench --pair writes the scans as b.ply and a.ply, makes the project's normals,
# radii and inspection and times Compute (its peak memory beyond the loaded cloud included); the
# peer then computes its C2C distances of b against a. CHANGE_PAIR_WIDTH and CHANGE_PAIR_HEIGHT
# change the scans (default 3270 x 1530 cells).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
cores=${2:-0-7}
cmake --build "$build" --parallel 3 --target change_detection_bench >/dev/null
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
echo "cores $cores, load $(cut -d' ' -f1-3 /proc/loadavg), commit $(git -C "$here" rev-parse --short HEAD)"
echo "== ours"
taskset -c "$cores" "$build/bin/change_detection_bench" --pair "$data"
echo "== peer: CloudCompare -SILENT -AUTO_SAVE OFF -O b.ply -O a.ply -C2C_DIST"
( cd "$data" && /usr/bin/time -f "whole run %e s, peak %M KiB" taskset -c "$cores" \
    xvfb-run -a CloudCompare -SILENT -AUTO_SAVE OFF -O b.ply -O a.ply -C2C_DIST 2>&1 ) \
  | grep -E "Time:|Mean distance|whole run"
