#!/bin/bash
# The legacy point filters and kriging beside their peers, on the files legacy_filters_bench writes
# (a 1 M-point room scan, a 400 x 400 height grid with 20 % holes): the statistical outlier remover
# and the vote outlier remover (K 16, 1.0) against Open3D's remove_statistical_outlier, the point
# radius against Open3D's compute_nearest_neighbor_distance, ordinary kriging of the holes from 16
# samples against R gstat's krige. The systems alternate run by run. Not part of CI.
#   bench/peers/legacy.sh [--build DIR] [--work DIR] [--runs N] [--threads N] [--cpus LIST]
# Prints markdown rows only (no header):
# | operation | input | threads | ours s (median) | peer | peer s (median) | peer/ours (median of pairs) | check |
# Our times are the benchmark's own (tree build included, as in the peers' calls); --cpus pins every
# run to the same cores (taskset). gstat has no threads: its row on N threads is the same program.
# Checks: the points kept by both, the radius against the nearest distance (min(d3, 2 d1) lies
# within d1 .. 2 d1), the kriged heights against gstat's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build work=/tmp/lumora-peers runs=3 threads=$(nproc) cpus=
. "$here/cores.sh"
while [ $# -gt 0 ]; do
  common_option "$@" || { echo "unknown option $1" >&2; exit 2; }
  shift 2
done

need=()
dpkg -s python3-open3d >/dev/null 2>&1 || need+=(python3-open3d)
dpkg -s python3-numpy >/dev/null 2>&1 || need+=(python3-numpy)
dpkg -s r-cran-gstat >/dev/null 2>&1 || need+=(r-cran-gstat)
[ -z "$cpus" ] || command -v taskset >/dev/null || need+=(util-linux)
if [ ${#need[@]} -gt 0 ]; then
  sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

dir=$work/legacy
mkdir -p "$dir"
cmake --build "$build" --target legacy_filters_bench >/dev/null
ours=$build/bin/legacy_filters_bench
side=400
[ -f "$dir/in_ortho.bin" ] && [ -f "$dir/in_1M.bin" ] || "$ours" --kriging-side=$side --write-inputs="$dir/in" >/dev/null

pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
results=$dir/results.tsv
: > "$results"
# record T SYSTEM RUN LOAD: appends "op seconds kept" lines from stdin to the results.
record() {
  while read -r op seconds kept; do
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$op" "$3" "$seconds" "$kept" "$4" >> "$results"
  done
}
ours_run() {
  "${pin[@]}" "$ours" --threads="$1" --cloud="$dir/in_1M.bin" --kriging-side=$side --dump="$dir/ours.$1" \
    --benchmark_filter='^(cloud/(sor_K16|outlier_remover_K16|radius)/|ortho/ordinary_kriging)' \
    --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    op = b["name"].split("/")[1]
    print(op, b["real_time"] / 1000.0, int(b.get("kept", b.get("holes", 0))))'
}
open3d_run() {
  OMP_NUM_THREADS=$1 OMP_WAIT_POLICY=PASSIVE "${pin[@]}" /usr/bin/python3 "$here/legacy_filters_open3d.py" \
    --only=sor,radius --write="$dir" "$dir/in_1M.bin" |
    sed -n -e 's|^cloud/sor/.* \([0-9.]*\) ms .* kept \([0-9]*\)$|sor \1 \2|p' \
      -e 's|^cloud/radius/.* \([0-9.]*\) ms .*|radius \1 0|p' | awk '{ print $1, $2 / 1000.0, $3 }'
}
gstat_run() {
  "${pin[@]}" Rscript "$here/legacy_filters_gstat.R" "$dir/in_ortho.bin" 0 "$dir/gstat.f32" |
    sed -n 's|^ortho/ordinary_kriging_K16 (gstat krige, \([0-9]*\) of .*) \([0-9.]*\) ms .*|kriging \2 \1|p' |
    awk '{ print $1, $2 / 1000.0, $3 }'
}

counts=$(printf '1\n%s\n' "$threads" | sort -nu | tr '\n' ' ')
for r in $(seq 1 "$runs"); do
  for t in $counts; do
    # The order of the systems turns with the run, so no one always runs first.
    for s in $(printf 'ours\nopen3d\ngstat\n' | tail -n +$(( (r - 1) % 3 + 1 )); printf 'ours\nopen3d\ngstat\n' | head -n $(( (r - 1) % 3 ))); do
      load=$(cut -d' ' -f1 /proc/loadavg)
      case $s in
        ours) ours_run "$t" | record "$t" ours "$r" "$load" ;;
        open3d) open3d_run "$t" | record "$t" open3d "$r" "$load" ;;
        gstat) gstat_run | record "$t" gstat "$r" "$load" ;;
      esac
    done
  done
done

/usr/bin/python3 - "$results" "$dir" "$counts" "$side" <<'EOF'
import statistics
import sys

import numpy as np

path, folder, counts, side = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4]
rows = [line.rstrip("\n").split("\t") for line in open(path) if line.strip()]


def runs(t, system, op):
    return {r[3]: (float(r[4]), int(r[5]), float(r[6])) for r in rows if (r[0], r[1], r[2]) == (t, system, op)}


def fmt(n):
    return f"{n:,}".replace(",", " ")


for t in counts:
    radius = np.fromfile(f"{folder}/ours.{t}/radius.f32", dtype=np.float32).astype(np.float64)
    nearest = np.fromfile(f"{folder}/open3d_nearest.f32", dtype=np.float32).astype(np.float64)
    ours_z = np.fromfile(f"{folder}/ours.{t}/kriging.f32", dtype=np.float32).astype(np.float64)
    gstat_z = np.fromfile(f"{folder}/gstat.f32", dtype=np.float32).astype(np.float64)
    tol = 1e-5 * np.maximum(nearest, 1e-6)
    within = int(((radius >= nearest - tol) & (radius <= 2 * nearest + tol)).sum())
    both = ~np.isnan(ours_z) & ~np.isnan(gstat_z)
    table = [
        ("statistical outlier removal K 16, 1.0 sd", "sor_K16", "room_1M", "open3d", "sor",
         "Open3D remove_statistical_outlier"),
        ("vote outlier remover K 16, 1.0", "outlier_remover_K16", "room_1M", "open3d", "sor",
         "Open3D remove_statistical_outlier"),
        ("point radius min(d3, 2 d1)", "radius", "room_1M", "open3d", "radius",
         "Open3D compute_nearest_neighbor_distance"),
        ("ordinary kriging K 16", "ordinary_kriging_K16", f"ortho_{side}x{side}", "gstat", "kriging",
         "R gstat krige (1 thread)"),
    ]
    for name, op, cloud, peer, peer_op, peer_name in table:
        ours, theirs = runs(t, "ours", op), runs(t, peer, peer_op)
        if not ours or not theirs:
            print(f"| {name} | {cloud} | {t} | failed | {peer_name} | | | |")
            continue
        ratios = [theirs[k][0] / ours[k][0] for k in ours if k in theirs]
        loads = sorted(v[2] for v in list(ours.values()) + list(theirs.values()))
        kept, peer_kept = next(iter(ours.values()))[1], next(iter(theirs.values()))[1]
        if op == "sor_K16":
            check = f"kept {fmt(kept)} against {fmt(peer_kept)} (the spread: population against sample deviation)"
        elif op == "outlier_remover_K16":
            check = f"another rule (votes among the neighbours): kept {fmt(kept)} against {fmt(peer_kept)}"
        elif op == "radius":
            check = f"d1 <= radius <= 2 d1 at {fmt(within)} of {fmt(len(radius))} points"
        else:
            diff = float(np.abs(ours_z[both] - gstat_z[both]).max()) if both.any() else float("nan")
            check = f"{fmt(int(both.sum()))} of {fmt(len(gstat_z))} holes filled by both, heights within {diff:.1e}"
        print(f"| {name} | {cloud} | {t} | {statistics.median(v[0] for v in ours.values()):.3f} | {peer_name} | "
              f"{statistics.median(v[0] for v in theirs.values()):.3f} | {statistics.median(ratios):.2f} | "
              f"{check}; load {loads[0]:.1f}-{loads[-1]:.1f} |")
EOF
