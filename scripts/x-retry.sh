#!/usr/bin/env bash
# Runs one test program. A program that could not reach the X server at all is started again, up to
# three times: the shared Xvfb of a test run now and then refuses a connection, and that says nothing
# about the program. Every other outcome, failures included, is the program's own and is passed on.
# Only the error stream is held back until the program ends, to be read for that refusal. Each run
# goes through peak-memory.sh, which records its peak resident size for the test run's report.
here="$(dirname "$0")"
err=${TMPDIR:-/tmp}/x-retry.$$.err
for attempt in 1 2 3; do
  "$here/peak-memory.sh" "$@" 2> "$err"
  rc=$?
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
