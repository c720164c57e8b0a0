#!/bin/bash
# The renderer against the least a frame of the same points costs, in render_bench under xvfb-run with
# the software rasteriser pinned to the same cores (LP_NUM_THREADS = the number of cores):
#   - a frame of 10 M coloured points at 1280 x 720 through the deferred renderer against one buffer,
#     one program and one glDrawArrays of the same points (bare draw), both run back to back in each
#     run (bound: within 1.3 x the bare draw on two cores, 1.5 x on any other number);
#   - the same cloud added with chunked loading on, to full detail (every chunk on the GPU), against
#     the bare draws of the same growing point counts, one frame per chunk (the floor while one chunk
#     is uploaded per frame; bound: 10 s on 8 or more cores), and the peak resident memory of that run
#     against the cloud's own data, positions and 8-bit colours (bound: 2.5 x).
# The full-load rows run only on passes of 8 or more cores, where their bound is set (on one core a
# run takes minutes). Outside CI. Prints table rows only:
#   bench/peers/render.sh [--build DIR] [--work DIR] [--runs N] [--threads N] [--cpus LIST]
# --threads N runs on the first N processors of --cpus (default: processors 0 .. N-1).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build work=/tmp/lumora-peers runs=3 threads=$(nproc) cpus=
. "$here/cores.sh"
while [ $# -gt 0 ]; do
  common_option "$@" || { echo "unknown option $1" >&2; exit 2; }
  shift 2
done

mkdir -p "$work"
cmake --build "$build" --target render_bench >/dev/null
bench=$build/bin/render_bench

# The cores of the runs: the first N of the list.
pin=$(first_cores "$cpus" "$threads")

run_bench() { # output file, filter
  env LP_NUM_THREADS="$threads" taskset -c "$pin" xvfb-run -a -s "-screen 0 1920x1200x24" "$bench" \
    --benchmark_filter="$2" --benchmark_format=json > "$1" 2>/dev/null
}
# Only this pass's results are read: the 10 M load runs only on 8 cores or more.
rm -f "$work"/render_frame_*.json "$work"/render_load_*.json "$work"/render_floor_*.json
for run in $(seq 1 "$runs"); do
  run_bench "$work/render_frame_$run.json" '^BM_(renderer|reference)_frame/'
  if [ "$threads" -ge 8 ]; then
    # Each in a process of its own: the peak resident memory is the process's.
    run_bench "$work/render_load_$run.json" '^BM_first_frame_and_full_load'
    run_bench "$work/render_floor_$run.json" '^BM_full_load_floor'
  fi
done

/usr/bin/python3 - "$work" "$runs" "$threads" "$(cut -d' ' -f1 /proc/loadavg)" <<'EOF'
import json, os, statistics, sys
work, runs, threads, load = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

def read(kind, run):
    path = f"{work}/render_{kind}_{run}.json"
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return {b["name"].split("/")[0]: b for b in json.load(f)["benchmarks"]}

def ms(b):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale

miss = "**misses its bound**: "
frames = [read("frame", r) for r in range(1, runs + 1)]
ours = [ms(f["BM_renderer_frame"]) / 1000 for f in frames]
bare = [ms(f["BM_reference_frame"]) / 1000 for f in frames]
ratio = statistics.median(b / o for o, b in zip(ours, bare))
bound = 1.3 if threads <= 2 else 1.5
slower = statistics.median(o / b for o, b in zip(ours, bare))
verdict = "" if slower <= bound else miss
print(f"| renderer frame, 10 M coloured points, 1280 x 720 | generated grid | {threads} | {statistics.median(ours):.3f} "
      f"| bare glDrawArrays of the same points | {statistics.median(bare):.3f} | {ratio:.2f} "
      f"| {verdict}ours {slower:.2f} x the bare draw (bound {bound} x; load {load}) |")

loads = [read("load", r) for r in range(1, runs + 1)]
floors = [read("floor", r) for r in range(1, runs + 1)]
if all(loads) and all(floors):
    full = [l["BM_first_frame_and_full_load"]["full_load_ms"] / 1000 for l in loads]
    first = [l["BM_first_frame_and_full_load"]["first_frame_ms"] for l in loads]
    floor = [f["BM_full_load_floor"]["floor_ms"] / 1000 for f in floors]
    chunks = int(floors[0]["BM_full_load_floor"]["frames"])
    t = statistics.median(full)
    verdict = "" if t <= 10 else miss
    print(f"| 10 M cloud to full detail, one chunk a frame | generated grid | {threads} | {t:.3f} "
          f"| bare draws of the same growing point counts ({chunks} frames) | {statistics.median(floor):.3f} "
          f"| {statistics.median(f / o for o, f in zip(full, floor)):.2f} "
          f"| {verdict}full detail after {t:.1f} s (bound 10 s), first frame {statistics.median(first):.0f} ms "
          f"(load {load}) |")
    peak = [l["BM_first_frame_and_full_load"]["peak_MiB"] for l in loads]
    cloud = loads[0]["BM_first_frame_and_full_load"]["cloud_MiB"]
    share = statistics.median(p / cloud for p in peak)
    verdict = "" if share <= 2.5 else miss
    print(f"| 10 M cloud to full detail, peak resident MiB (in the time columns) | generated grid | {threads} "
          f"| {statistics.median(peak):.0f} | the cloud's own data (positions, 8-bit colours) | {cloud:.0f} "
          f"| {cloud / statistics.median(peak):.2f} | {verdict}peak {share:.2f} x the cloud's data (bound 2.5 x) |")
EOF
