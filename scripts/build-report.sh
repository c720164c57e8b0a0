#!/usr/bin/env bash
# Prints what the last build of a build folder cost: wall time, the costliest steps and the cost per
# folder and per kind of step, from Ninja's log. Usage: scripts/build-report.sh [BUILD_DIR] [TOP]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${LUMORA_BUILD_DIR:-$root/build}}"
top="${2:-20}"
log="$build/.ninja_log"
if [ ! -f "$log" ]; then
  echo "build report: no $log" >&2
  exit 1
fi

wall=""
if [ -f "$build/.lumora_build_time" ]; then
  wall="$(cat "$build/.lumora_build_time")"
fi

# The log holds one line per output and build (start and end in ms since that build began). Only the
# newest entry of each output counts; outputs of one step (several lines, same times) count once.
awk -v top="$top" -v wall="$wall" '
  BEGIN { FS = "\t" }
  NR == 1 { next }
  # Within one build the entries come in order of their end; a smaller end starts the next build,
  # and only the newest build is reported.
  $2 + 0 < prev_end { delete start; delete end; delete step }
  { prev_end = $2 + 0; key = $4; start[key] = $1; end[key] = $2; step[key] = $1 "/" $2 "/" $5 }
  END {
    n = 0; total = 0; last = 0
    for (k in start) {
      if (seen[step[k]]++) continue
      d = (end[k] - start[k]) / 1000.0
      if (d < 0) d = 0
      n++; total += d
      if (end[k] > last) last = end[k]
      cost[n] = d; name[n] = k
      folder = k
      sub(/\/CMakeFiles\/.*/, "", folder)
      if (folder == k) { split(k, parts, "/"); folder = (parts[1] ~ /^(bin|lib|plugins)$/) ? "(link)" : parts[1] }
      per_folder[folder] += d
      kind = "library sources"
      if (k ~ /\.gch$/) kind = "precompiled headers"
      else if (k ~ /_tests\.dir\// || k ~ /_test\.dir\// || k ~ /\/tests\//) kind = "test sources"
      else if (k ~ /_autogen\// || k ~ /autogen/) kind = "moc, uic, rcc"
      else if (k !~ /\.o$/) kind = "links and other steps"
      else if (k ~ /bench/) kind = "benchmark sources"
      per_kind[kind] += d
    }
    if (wall != "") printf "Build wall time: %s s\n", wall
    else printf "Build wall time (from the log): %.0f s\n", last / 1000.0
    printf "Steps: %d, summed step time: %.0f s (%.1f steps at once on average)\n", n, total, (last > 0 ? total / (last / 1000.0) : 0)
    printf "\nThe %d costliest steps (s):\n", top
    for (i = 1; i <= n; i++) order[i] = i
    # Selection of the top entries; n is a few thousand at most.
    for (i = 1; i <= top && i <= n; i++) {
      best = i
      for (j = i + 1; j <= n; j++) if (cost[order[j]] > cost[order[best]]) best = j
      t = order[i]; order[i] = order[best]; order[best] = t
      printf "%8.1f  %s\n", cost[order[i]], name[order[i]]
    }
    printf "\nCost per folder (s, share of summed step time):\n"
    for (f in per_folder) printf "%8.1f  %5.1f %%  %s\n", per_folder[f], 100 * per_folder[f] / total, f | "sort -rn"
    close("sort -rn")
    printf "\nCost per kind of step (s):\n"
    for (k in per_kind) printf "%8.1f  %5.1f %%  %s\n", per_kind[k], 100 * per_kind[k] / total, k | "sort -rn"
    close("sort -rn")
  }' "$log"
