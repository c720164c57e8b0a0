#!/bin/bash
# The change-detection processor beside PCL's SupervoxelClustering on the same points. Outside CI
# (libpcl-dev installed): builds change_detection_bench in BUILD_DIR and the PCL peer with pkg-config,
# writes the generated scan's points to a temporary folder, then runs both on the given cores:
#   bench/change_detection/run.sh [BUILD_DIR] [CORES, e.g. 0-7]
# CHANGE_BENCH_WIDTH and CHANGE_BENCH_HEIGHT change the scan (default 10 000 x 5 000: about 16 GB of
# peak memory for the processor); VOXEL sets the peer's voxel resolution (default 0.02 m).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
cores=${2:-0-$(($(nproc) - 1))}
cmake --build "$build" --parallel 3 --target change_detection_bench
peer="$build/bin/change_detection_pcl"
mkdir -p "$build/bin"
# PCL's package file names MPI and HDF5 folders the peer does not use; only the PCL libraries matter.
g++ -std=c++17 -O2 -DNDEBUG "$here/change_detection_pcl.cpp" -o "$peer" \
  $(pkg-config --cflags --libs pcl_segmentation pcl_features pcl_octree pcl_search pcl_kdtree pcl_common)
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
CHANGE_BENCH_WRITE="$data" "$build/bin/change_detection_bench"
taskset -c "$cores" "$build/bin/change_detection_bench" --benchmark_counters_tabular=true
taskset -c "$cores" "$peer" "$data" "${VOXEL:-0.02}"
