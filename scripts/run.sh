#!/usr/bin/env bash
# The run command: installs what is missing, builds and starts LumViewer; `scripts/run.sh PROJECT`
# opens that project.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUMORA_BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

program="$build/bin/LumViewer"
if [ ! -x "$program" ]; then
  echo "The build produced no $program." >&2
  exit 1
fi
exec "$program" "$@"
