#!/usr/bin/env bash
# Runs one test program. A program that could not reach the X server at all is started again, up to
# three times: the shared Xvfb of a test run now and then refuses a connection, and that says nothing
# about the program. A program still running after LUMORA_TEST_HANG_SECONDS (280 s by default, so
# that two runs fit the test's time-out) has the stacks of its threads printed, is stopped, and is
# started once more; a second hang fails the test. Every other outcome, failures included, is the
# program's own and is passed on. Only the error stream is held back until the program ends, to be
# read for that refusal. Each run goes through peak-memory.sh, which records its peak resident size
# for the test run's report.
here="$(dirname "$0")"
err=${TMPDIR:-/tmp}/x-retry.$$.err
limit=${LUMORA_TEST_HANG_SECONDS:-280}

# The processes below $1, deepest last.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# Waits for the limit; then prints the stacks of every process below $1 and stops them all.
watchdog() {
  sleep "$limit" &
  local nap=$!
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  wait "$nap"
  local all
  all=$(descendants "$1")
  echo "x-retry: $2 did not end within $limit s; the stacks of its threads:"
  for p in $all; do
    [ -x /usr/bin/gdb ] && timeout 60 /usr/bin/gdb -q -batch -p "$p" -ex "info threads" -ex "thread apply all bt 30" 2>&1
  done
  kill -KILL $all "$1" 2>/dev/null
  exit 0
}

hangs=0
for attempt in 1 2 3 4; do
  "$here/peak-memory.sh" "$@" 2> "$err" &
  pid=$!
  watchdog "$pid" "$1" > "$err.hang" 2>&1 < /dev/null &
  guard=$!
  wait "$pid"
  rc=$?
  kill -TERM "$guard" 2>/dev/null
  wait "$guard" 2>/dev/null
  if [ -s "$err.hang" ]; then
    cat "$err" "$err.hang" >&2
    rm -f "$err.hang"
    hangs=$((hangs + 1))
    if ((hangs < 2)); then
      echo "x-retry: starting $1 again after its hang" >&2
      continue
    fi
    : > "$err"
    break
  fi
  rm -f "$err.hang"
  if ((rc != 0 && attempt < 3)) && grep -q 'could not connect to display' "$err"; then
    echo "x-retry: $1 could not connect to the display; starting it again" >&2
    sleep 1
    continue
  fi
  break
done
[ -s "$err" ] && cat "$err" >&2
rm -f "$err"
exit "$rc"
