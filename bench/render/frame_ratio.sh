#!/usr/bin/env bash
# The frame time of the renderer against the bare one-buffer draw of the same points, measured in
# alternating runs (the machine may be shared) and reported as medians and the median of the
# ratios of the runs (each run measures both, one after the other).
#   bench/render/frame_ratio.sh BUILD_DIR [RUNS] [CPUS]   (BENCH=path runs another build of the benchmark)
# CPUS is a taskset list such as 0,1; the renderer's threads follow it (LP_NUM_THREADS is set to the
# number of CPUs in the list). Without CPUS the run takes every core and llvmpipe's own default.
set -euo pipefail
build=${1:?build folder}
runs=${2:-5}
cpus=${3:-}
bench="${BENCH:-$build/bin/render_bench}"
filter='BM_(renderer|reference)_frame'
prefix=()
if [[ -n "$cpus" ]]; then
    count=$(tr ',' '\n' <<<"$cpus" | wc -l)
    prefix=(env LP_NUM_THREADS="$count" taskset -c "$cpus")
fi
ours=()
bare=()
ratios=()
for ((i = 0; i < runs; ++i)); do
    out=$("${prefix[@]}" xvfb-run -a -s "-screen 0 1920x1200x24" "$bench" --benchmark_filter="$filter" \
        --benchmark_format=csv 2>/dev/null | grep '^"BM_')
    ours+=("$(grep BM_renderer_frame <<<"$out" | cut -d, -f3)")
    bare+=("$(grep BM_reference_frame <<<"$out" | cut -d, -f3)")
    ratios+=("$(awk -v o="${ours[-1]}" -v b="${bare[-1]}" 'BEGIN { print o / b }')")
    echo "run $((i + 1)): renderer ${ours[-1]} ms, bare ${bare[-1]} ms, ratio ${ratios[-1]}" >&2
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m_ours=$(median "${ours[@]}")
m_bare=$(median "${bare[@]}")
m_ratio=$(median "${ratios[@]}")
awk -v o="$m_ours" -v b="$m_bare" -v r="$m_ratio" -v c="${cpus:-all}" \
    'BEGIN { printf "cpus %s: renderer %.0f ms, bare draw %.0f ms (medians), median ratio of the runs %.2f\n", c, o, b, r }'
