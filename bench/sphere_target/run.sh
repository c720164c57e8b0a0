#!/bin/bash
# Our sphere target fit beside PCL's RANSAC sphere segmentation on the same 2500-point lasso, both at
# 10 000 iterations. Outside CI: configure the build with -DLUMORA_PCL_PEERS=ON (libpcl-dev installed),
# build sphere_target_bench and sphere_target_pcl, then
#   bench/sphere_target/run.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
runs=${2:-20}
ours=$("$build/bin/sphere_target_bench" --benchmark_filter='fixed_radius:0' --benchmark_repetitions="$runs" \
  --benchmark_format=csv 2>/dev/null | awk -F, '/_median"/ { print $3 }')
fixed=$("$build/bin/sphere_target_bench" --benchmark_filter='fixed_radius:1' --benchmark_repetitions="$runs" \
  --benchmark_format=csv 2>/dev/null | awk -F, '/_median"/ { print $3 }')
peer=$("$build/bin/sphere_target_pcl" "$runs")
peer_ms=$(sed -E 's/.*: ([0-9.]+) ms per fit.*/\1/' <<<"$peer")
echo "ours, free radius:  $ours ms per fit (median of $runs)"
echo "ours, fixed radius: $fixed ms per fit (median of $runs)"
echo "$peer"
echo "$("$build/bin/sphere_target_pcl" "$runs" adaptive)"
awk -v a="$ours" -v b="$peer_ms" 'BEGIN { printf "ratio ours / PCL (free radius, 10000 iterations): %.2f\n", a / b }'
