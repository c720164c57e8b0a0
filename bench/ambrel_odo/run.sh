#!/usr/bin/env bash
# By hand, outside CI: the changes map import of a 30 M-point file merged in 1 cm voxels, its time and
# its peak memory beside the cloud, one chunk and the voxel map. The file (570 MB) is written on the
# first run; AMBREL_BENCH_ODO keeps it between runs.
# Usage: run.sh [build folder] [cores, e.g. 2-5]
set -euo pipefail
build=${1:-build}
cores=${2:-2-5}
export AMBREL_BENCH_ODO=${AMBREL_BENCH_ODO:-/tmp/ambrel_bench_odo_30M.ply}
taskset -c "$cores" "$build/bin/ambrel_odo_bench" --benchmark_counters_tabular=true
