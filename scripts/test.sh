#!/usr/bin/env bash
# The test command: installs what is missing, builds everything and runs every test under Xvfb.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUMORA_BUILD_DIR:-$root/build}"
jobs="${LUMORA_JOBS:-$(nproc)}"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
"$root/scripts/build-report.sh" "$build" 20 || true

cd "$build"
xvfb-run -a -s "-screen 0 1920x1200x24" \
  ctest --output-on-failure --parallel "$jobs" --timeout 900 "$@"
