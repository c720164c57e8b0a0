#!/usr/bin/env bash
# Prints the tests with the largest peak resident size from the file that peak-memory.sh filled
# during a test run, and every test above the budget a test may use without declaring it.
# Usage: scripts/test-memory-report.sh FILE [TOP]
set -euo pipefail
file="$1"
top="${2:-10}"
budget_kib=$((2 * 1024 * 1024))
if [ ! -s "$file" ]; then
  echo "test memory: no figures in $file" >&2
  exit 1
fi
# The listings of the test programs (ctest asks each program for its cases) are not tests.
grep -v -- '--gtest_list_tests' "$file" \
  | sed -e 's/ --gtest_filter=/ /' -e 's/ --gtest_also_run_disabled_tests//' | sort -t $'\t' -k1,1nr > "$file.sorted" || true
echo "Peak resident memory of the $top largest of $(wc -l < "$file.sorted") test runs:"
head -n "$top" "$file.sorted" | awk -F '\t' '{ printf "  %8.1f MiB  %s\n", $1 / 1024, $2 }'
over=$(awk -F '\t' -v b="$budget_kib" '$1 > b' "$file.sorted" | wc -l)
if [ "$over" -gt 0 ]; then
  echo "Above the budget of 2 GiB a test ($over): each must hold the \"memory\" resource lock."
  awk -F '\t' -v b="$budget_kib" '$1 > b { printf "  %8.1f MiB  %s\n", $1 / 1024, $2 }' "$file.sorted"
fi
rm -f "$file.sorted"
