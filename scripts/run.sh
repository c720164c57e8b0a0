#!/usr/bin/env bash
# The run command: installs what is missing, builds and starts the main program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUMORA_BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

program="$build/bin/LumViewer"
if [ ! -x "$program" ]; then
  echo "The main program LumViewer is not yet there: the build holds the libraries and their tests only."
  exit 0
fi
exec "$program" "$@"
