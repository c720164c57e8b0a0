#!/usr/bin/env bash
# The test command: installs what is missing, builds everything and runs every test under Xvfb.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUMORA_BUILD_DIR:-$root/build}"
jobs="${LUMORA_JOBS:-$(nproc)}"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
"$root/scripts/build-report.sh" "$build" 20 || true

# The readers' fuzz harnesses (cmake/ZkFuzz.cmake): a small sanitized build of their own, each run
# once over its seed corpus. The platform harnesses link w5core and w5db of the build above and
# compile the reader sources they drive themselves, instrumented.
fuzz="${LUMORA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
if [ ! -f "$fuzz/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_FUZZ=ON \
    -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BUILD_BENCH=OFF -DLUMORA_FUZZ_MAIN_BUILD="$build"
fi
cmake --build "$fuzz" --parallel "$jobs" --target fuzzers
ctest --test-dir "$fuzz" --output-on-failure --parallel "$jobs" -L fuzz
# In the same build, the tests that run sanitized (zk_add_sanitized_test: the readers' and a few
# widgets'), on the display the widget tests use.
cmake --build "$fuzz" --parallel "$jobs" --target sanitized_tests
xvfb-run -a -s "-screen 0 1920x1200x24" ctest --test-dir "$fuzz" --output-on-failure -L sanitized

# Last, so that its summary closes the output.
cd "$build"
xvfb-run -a -s "-screen 0 1920x1200x24" \
  ctest --output-on-failure --parallel "$jobs" --timeout 900 "$@"
