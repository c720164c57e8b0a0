#!/bin/bash
# Rectification of a 24 MP photograph against OpenCV's initUndistortRectifyMap + remap (bilinear, border
# replicated), with four, five and fourteen distortion coefficients, on the same photograph file and the
# same cores, ours and OpenCV alternating run by run. Three starts: from the file (both decode it with
# cv::imread), from the decoded photograph, and a later photograph of a camera already seen
# (our kept places against OpenCV's remap over a map computed before). Both sides run in vision_bench;
# the check is the largest difference of a colour channel between the two rectified images, and starts
# with "**misses its bound**" when a single one differs (the two must agree pixel for pixel).
# Outside CI. Prints table rows only:
#   bench/peers/rectify.sh [--build DIR] [--work DIR] [--runs N] [--threads N] [--cpus LIST]
# --threads N runs on the first N processors of --cpus (default: processors 0 .. N-1).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build work=/tmp/lumora-peers runs=3 threads=$(nproc) cpus=
. "$here/cores.sh"
while [ $# -gt 0 ]; do
  common_option "$@" || { echo "unknown option $1" >&2; exit 2; }
  shift 2
done

mkdir -p "$work"
cmake --build "$build" --target vision_bench >/dev/null
bench=$build/bin/vision_bench

# The cores of the runs: the first N of the list.
pin=$(first_cores "$cpus" "$threads")

# The photograph: 6000 x 4000 pixels of stripes and ramps, as vision_bench makes by default.
photo=$work/rectify_6000x4000.bmp
if [ ! -f "$photo" ]; then
  /usr/bin/python3 - "$photo" <<'EOF'
import sys
import cv2
import numpy as np
r, c = np.mgrid[0:4000, 0:6000]
bgr = np.dstack([((c + r) // 11) % 256, (r // 5) % 256, (c // 7) % 256]).astype(np.uint8)
cv2.imwrite(sys.argv[1], bgr)
EOF
fi

for run in $(seq 1 "$runs"); do
  for side in ours opencv; do
    if [ $side = ours ]; then filter="^rectify_24mp/cores:$threads/"; else filter="^opencv_rectify_24mp/cores:$threads/"; fi
    taskset -c "$pin" "$bench" --image="$photo" --benchmark_filter="$filter" --benchmark_format=json \
      > "$work/rectify_${side}_$run.json" 2>/dev/null
  done
done

/usr/bin/python3 - "$work" "$runs" "$threads" "$(basename "$photo")" "$(cut -d' ' -f1 /proc/loadavg)" <<'EOF'
import json, statistics, sys
work, runs, threads, photo, load = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
starts = {0: "from the file", 1: "photograph in memory", 2: "later photograph of the camera"}
peers = {0: "OpenCV imread + initUndistortRectifyMap + remap", 1: "OpenCV initUndistortRectifyMap + remap",
         2: "OpenCV remap, map computed before"}

def times(side, run):
    with open(f"{work}/rectify_{side}_{run}.json") as f:
        out = {}
        for b in json.load(f)["benchmarks"]:
            args = dict(part.split(":") for part in b["name"].split("/")[1:] if ":" in part)
            key = (int(args["coefficients"]), int(args["start"]))
            out[key] = (b["real_time"] / 1000.0, b.get("max_grey_diff"))
        return out

ours = [times("ours", r) for r in range(1, runs + 1)]
theirs = [times("opencv", r) for r in range(1, runs + 1)]
for key in sorted(ours[0]):
    coefficients, start = key
    o = [t[key][0] for t in ours]
    p = [t[key][0] for t in theirs]
    ratio = statistics.median(b / a for a, b in zip(o, p))
    diff = ours[0][key][1]
    check = f"max grey diff {int(diff)}" if diff is not None else "no check"
    if diff is None or int(diff) != 0:
        check = f"**misses its bound** (not pixel for pixel OpenCV's): {check}"
    print(f"| rectification, {coefficients} coefficients, {starts[start]} | {photo} | {threads} "
          f"| {statistics.median(o):.3f} | {peers[start]} | {statistics.median(p):.3f} | {ratio:.2f} "
          f"| {check} (load {load}) |")
EOF
