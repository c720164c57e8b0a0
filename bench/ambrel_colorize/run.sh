#!/usr/bin/env bash
# By hand, outside CI: the survey colouriser by timestamps and by proximity, 1 and all threads, on 1 M
# to 10 M points and 100 to 1 000 frames, and the occlusion filter on 0.4 M and 4 M points along the
# corridor and spread over a site; each run is its own process, so its peak memory is its own.
# Usage: run.sh [build folder] [all-threads count]
set -euo pipefail
build=${1:-build}
all=${2:-$(nproc)}
bench="$build/bin/ambrel_colorize_bench"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
run() { "$bench" "$@" 2>/dev/null | grep -E "^(survey|colouring)"; }
for method in time proximity; do
  for threads in 1 "$all"; do
    run --points 10000000 --frames 1000 --threads "$threads" --method "$method"
  done
  for points in 1000000 3000000; do
    run --points "$points" --frames 1000 --threads "$all" --method "$method"
  done
  run --points 10000000 --frames 100 --threads "$all" --method "$method"
done
run --points 1000000 --frames 1000 --threads "$all" --method occlusion
# The occlusion filter at 5 mm voxels, points along the corridor and spread over a site of 200 m x 200 m.
for points in 400000 4000000; do
  for threads in 2 8; do
    run --points "$points" --frames 400 --threads "$threads" --method occlusion --voxel 0.005
    run --points "$points" --frames 400 --threads "$threads" --method occlusion --voxel 0.005 --spread
  done
done
