#!/usr/bin/env bash
# By hand, outside CI: the orientation pass against numpy on the same points, then one survey import of
# a generated survey with every post-processing step, with its peak memory.
# Usage: run.sh [build folder] [points] [threads] [cores for taskset, e.g. 0-2]
set -euo pipefail
build=${1:-build}
points=${2:-10000000}
threads=${3:-3}
cores=${4:-0-$((threads - 1))}
here=$(cd "$(dirname "$0")" && pwd)
data=$(mktemp -d /tmp/ambrel_survey_bench.XXXXXX)
trap 'rm -rf "$data"' EXIT
bench="$build/bin/ambrel_survey_bench"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
ours=$(taskset -c "$cores" "$bench" --orient --points "$points" --threads "$threads" --folder "$data" | tee /dev/stderr \
  | awk '/^orientation pass/ {print $3}')
taskset -c "$cores" /usr/bin/python3 "$here/orient_numpy.py" "$data" "$ours"
rm -f "$data"/*.f32 "$data"/*.f64 "$data"/*.u8
taskset -c "$cores" /usr/bin/time -v "$bench" --import --points "$points" --threads "$threads" --folder "$data" 2>&1 \
  | grep -vE "^\s+(Average|Exit|Socket|Signals|Swaps|File system|Page size|Voluntary|Involuntary|Minor|Major|Percent|System time|User time)"
