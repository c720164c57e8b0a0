#!/usr/bin/env bash
# By hand, outside CI: our reader and Open3D's two readers on the same 10 M-point file in the page
# cache, then the peak memory of one read of ours.
# Usage: run.sh [build folder] [cores, e.g. 2-7] [benchmark filter] [threads of the memory run, 0 = all]
# On a shared machine: run.sh build 4-7 'BM_AmbrelPlyRead/[14]/|Voxel' 4
set -euo pipefail
build=${1:-build}
cores=${2:-2-7}
filter=${3:-.}
peak_threads=${4:-0}
here=$(cd "$(dirname "$0")" && pwd)
export AMBREL_BENCH_PLY=${AMBREL_BENCH_PLY:-/tmp/ambrel_bench_10M_xyz_n_rgb.ply}
bench="$build/bin/ambrel_ply_bench"
taskset -c "$cores" "$bench" --benchmark_filter="BM_AmbrelPlyRead/$peak_threads/" --benchmark_min_time=0.1 >/dev/null # writes the file, warms the cache
taskset -c "$cores" "$bench" --benchmark_filter="$filter"
taskset -c "$cores" /usr/bin/python3 "$here/open3d_ply_read.py" "$AMBREL_BENCH_PLY"
echo "peak memory of one read (cloud layers 35 B/point = 334 MiB, one slice buffer of 8 MiB):"
taskset -c "$cores" /usr/bin/time -v "$bench" --benchmark_filter="BM_AmbrelPlyRead/$peak_threads/" --benchmark_min_time=0.01 2>&1 \
  | grep -E "Maximum resident|MB_per_s|AmbrelPlyRead"
