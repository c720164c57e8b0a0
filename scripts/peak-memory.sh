#!/usr/bin/env bash
# Runs one test command and, when LUMORA_TEST_MEMORY is set to a file, appends to it the command's
# peak resident size in KiB: the largest of the program and every descendant it waited for (an
# end-to-end case's LumViewer among them). Every outcome of the command is passed on unchanged.
if [ -z "${LUMORA_TEST_MEMORY:-}" ] || [ ! -x /usr/bin/time ]; then
  exec "$@"
fi
peak=$(mktemp "${TMPDIR:-/tmp}/peak-memory.XXXXXX")
/usr/bin/time -q -f %M -o "$peak" "$@"
rc=$?
# The test's identity: the program's name and its arguments (a GoogleTest filter names the case).
printf '%s\t%s\n' "$(tail -n 1 "$peak" 2>/dev/null || echo 0)" "$(basename "$1") ${*:2}" >> "$LUMORA_TEST_MEMORY"
rm -f "$peak"
exit "$rc"
