#!/usr/bin/env bash
# The test command: installs what is missing, builds everything and runs every test under Xvfb.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUMORA_BUILD_DIR:-$root/build}"
jobs="${LUMORA_JOBS:-$(nproc)}"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
"$root/scripts/build-report.sh" "$build" 20 || true

# The readers' fuzz harnesses and the tests that run sanitized (cmake/ZkFuzz.cmake): a small
# sanitized build of their own, which links w5core and w5db of the build above and compiles the
# reader sources it drives itself, instrumented. It is built at the lowest priority while the main
# tests run (much of their time is spent waiting on windows, child processes and files), so that
# the cores they leave idle build it.
fuzz="${LUMORA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
if [ ! -f "$fuzz/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_FUZZ=ON \
    -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BUILD_BENCH=OFF -DLUMORA_FUZZ_MAIN_BUILD="$build"
fi
nice -n 19 cmake --build "$fuzz" --parallel "$jobs" --target fuzzers sanitized_tests \
  > "$fuzz/background-build.log" 2>&1 &
fuzz_build=$!
# Whatever ends this script ends the background build too.
trap 'kill "$fuzz_build" 2>/dev/null || true' EXIT

# Each test's peak resident memory (scripts/peak-memory.sh, the launcher of every test), reported
# after the main tests.
export LUMORA_TEST_MEMORY="$build/test-memory.tsv"
: > "$LUMORA_TEST_MEMORY"
status=0
(cd "$build" && xvfb-run -a -s "-screen 0 1920x1200x24" \
  ctest --output-on-failure --parallel "$jobs" --timeout 900 "$@") || status=$?

"$root/scripts/test-memory-report.sh" "$LUMORA_TEST_MEMORY" 10 || true
unset LUMORA_TEST_MEMORY

fuzz_status=0
wait "$fuzz_build" || fuzz_status=$?
trap - EXIT
if [ "$fuzz_status" -ne 0 ]; then
  tail -n 200 "$fuzz/background-build.log"
  echo "The sanitized build failed (exit $fuzz_status); its whole log: $fuzz/background-build.log"
  exit "$fuzz_status"
fi
# Each harness once over its seed corpus, then the sanitized tests on the display the widget tests use.
ctest --test-dir "$fuzz" --output-on-failure --parallel "$jobs" -L fuzz || status=$?
xvfb-run -a -s "-screen 0 1920x1200x24" ctest --test-dir "$fuzz" --output-on-failure -L sanitized || status=$?

if [ "$status" -ne 0 ]; then
  echo "Some tests failed: see the ctest summaries above (the main tests first)."
fi
exit "$status"
