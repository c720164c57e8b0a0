#!/usr/bin/env bash
# Configures and builds everything into build/ with all cores.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUMORA_BUILD_DIR:-$root/build}"
jobs="${LUMORA_JOBS:-$(nproc)}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
start=$(date +%s)
cmake --build "$build" --parallel "$jobs"
# The wall time of this build, for scripts/build-report.sh.
echo $(( $(date +%s) - start )) > "$build/.lumora_build_time"
