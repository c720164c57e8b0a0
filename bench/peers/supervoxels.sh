#!/bin/bash
# Supervoxels of 0.1 m over the 1 M-point building of segmentation_bench, ours with the 10-NN graph
# built in the timed run (in the cloud's k-d tree, on the given threads, as the change detection
# builds it) against PCL's SupervoxelClustering (voxels of 0.03 m, seeds of 0.1 m; it has no
# threads), on the same cloud and normal files, the two alternating run by run. Not part of CI.
#   bench/peers/supervoxels.sh [--build DIR] [--work DIR] [--runs N] [--threads N] [--cpus LIST]
# Prints markdown rows only (no header):
# | operation | input | threads | ours s (median) | peer | peer s (median) | peer/ours (median of pairs) | check |
# --cpus pins every run of both to the same cores (taskset). The check gives both counts of
# supervoxels, the share of our points whose supervoxel lies within one of PCL's (compare_labels.py),
# whether our labels on N threads are the ones of our run on one, and each side's accuracy against the
# known answer, the surface each point was drawn from (surfaces.u32): the share of its points that lie
# on the surface holding most of their supervoxel. A side under 95 % there misses its bound, and the
# check then starts with "**misses its bound**". (Supervoxels of 0.1 m cannot all keep to one surface:
# the building's tables are 5 cm thick and its walls 20 cm.) On N threads a second row gives our
# scaling, our one-thread time over our N-thread time in the same round; it misses its bound when the
# labels on N threads are not those on one.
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
dpkg -s libpcl-dev >/dev/null 2>&1 || need+=(libpcl-dev)
dpkg -s python3-numpy >/dev/null 2>&1 || need+=(python3-numpy)
[ -z "$cpus" ] || command -v taskset >/dev/null || need+=(util-linux)
if [ ${#need[@]} -gt 0 ]; then
  sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

dir=$work/supervoxels
mkdir -p "$dir"
cmake --build "$build" --target segmentation_bench >/dev/null
ours=$build/bin/segmentation_bench
pcl=$work/pcl_segmentation_peer
if [ ! -x "$pcl" ] || [ "$root/bench/segmentation/peers/pcl_peer.cpp" -nt "$pcl" ]; then
  g++ -O2 -std=c++17 "$root/bench/segmentation/peers/pcl_peer.cpp" -o "$pcl" \
    $(pkg-config --cflags --libs pcl_segmentation pcl_features pcl_filters pcl_sample_consensus pcl_search \
      pcl_kdtree pcl_octree pcl_common) $(pkg-config --cflags eigen3) -llz4
fi
[ -f "$dir/surfaces.u32" ] || "$ours" --write-scene="$dir" >/dev/null

pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
results=$dir/results.tsv
: > "$results"
# Our seconds for the clustering with its graph, from the benchmark's own JSON report.
ours_run() {
  local t=$1 labels=$2
  "${pin[@]}" "$ours" --cloud="$dir/cloud.f32" --normals="$dir/normals.f32" --threads="$t" --labels="$labels" \
    --benchmark_filter='^Supervoxels/with_knn_graph' --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b["name"].startswith("Supervoxels/with_knn_graph")]
print("%.4f %d" % (runs[0]["real_time"] / 1000.0, runs[0]["supervoxels"]))'
}
pcl_run() {
  "${pin[@]}" "$pcl" supervoxels "$dir" | sed -n 's/^pcl SupervoxelClustering: \([0-9.]*\) s.*, \([0-9]*\) supervoxels$/\1 \2/p'
}
counts=$(printf '1\n%s\n' "$threads" | sort -nu | tr '\n' ' ')
for r in $(seq 1 "$runs"); do
  for t in $counts; do
    # The one who runs first turns with the run.
    for s in $( [ $((r % 2)) -eq 1 ] && echo ours pcl || echo pcl ours); do
      load=$(cut -d' ' -f1 /proc/loadavg)
      case $s in
        ours) line=$(ours_run "$t" "$dir/ours.$t") ;;
        pcl) line=$(OMP_NUM_THREADS=$t pcl_run) ;;
      esac
      [ -n "$line" ] || { echo "failed: supervoxels $s on $t threads" >&2; exit 1; }
      printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$t" "$s" "$r" "${line% *}" "${line#* }" "$load" >> "$results"
    done
  done
done

# The share of the labelled points of labels $1 lying on the surface that holds most of their group.
on_surface() {
  /usr/bin/python3 "$root/bench/segmentation/compare_labels.py" "$1" "$dir/surfaces.u32" |
    sed -n 's/^ours within one peer group: \([0-9.]*\);.*/\1/p'
}
peer_on_surface=$(on_surface "$dir/pcl_supervoxels.u32")
for t in $counts; do
  agree=$(/usr/bin/python3 "$root/bench/segmentation/compare_labels.py" "$dir/ours.$t/supervoxels.u32" \
    "$dir/pcl_supervoxels.u32" | sed -n 's/^ours within one peer group: \([0-9.]*\);.*/\1/p')
  ours_on_surface=$(on_surface "$dir/ours.$t/supervoxels.u32")
  same=same
  cmp -s "$dir/ours.1/supervoxels.u32" "$dir/ours.$t/supervoxels.u32" || same=different
  /usr/bin/python3 - "$results" "$t" "$agree" "$same" "$ours_on_surface" "$peer_on_surface" <<'EOF'
import statistics
import sys

path, t, agree, same, ours_on, peer_on = sys.argv[1:]
BOUND = 0.95  # share of a side's points on the surface holding most of their supervoxel
rows = [line.rstrip("\n").split("\t") for line in open(path)]
rows = [r for r in rows if r[0] == t]
ours = {r[2]: (float(r[3]), int(r[4])) for r in rows if r[1] == "ours"}
peer = {r[2]: (float(r[3]), int(r[4])) for r in rows if r[1] == "pcl"}
ratios = [peer[k][0] / ours[k][0] for k in ours if k in peer]
loads = sorted(float(r[5]) for r in rows)
n_ours = next(iter(ours.values()))[1]
n_peer = next(iter(peer.values()))[1]
fmt = lambda n: f"{n:,}".replace(",", " ")  # noqa: E731
threads = "" if t == "1" else f"; our labels on {t} threads {same} as on 1"
misses = [f"{name} under {100 * BOUND:.0f} %" for name, v in (("ours", ours_on), ("peer", peer_on))
          if float(v) < BOUND]
check = (f"{fmt(n_ours)} supervoxels against {fmt(n_peer)}; {float(agree) * 100:.1f} % of our points within one "
         f"PCL supervoxel{threads}; on the surface holding most of their supervoxel: ours "
         f"{float(ours_on) * 100:.2f} %, peer {float(peer_on) * 100:.2f} %; load {loads[0]:.1f}-{loads[-1]:.1f}")
if misses:
    check = f"**misses its bound** ({'; '.join(misses)}): {check}"
print(f"| supervoxels 0.1 m with 10-NN graph | building_1M | {t} | "
      f"{statistics.median(v[0] for v in ours.values()):.3f} | PCL SupervoxelClustering (1 thread) | "
      f"{statistics.median(v[0] for v in peer.values()):.3f} | {statistics.median(ratios):.2f} | {check} |")
if t != "1":
    # Our scaling: the one-thread run over the N-thread run of the same round.
    single = {r[2]: float(r[3]) for r in (line.rstrip("\n").split("\t") for line in open(path))
              if r[0] == "1" and r[1] == "ours"}
    scaling = [single[k] / ours[k][0] for k in ours if k in single]
    print(f"| supervoxels 0.1 m with 10-NN graph, scaling 1 → {t} threads | building_1M | {t} | "
          f"{statistics.median(v[0] for v in ours.values()):.3f} | ours on 1 thread | "
          f"{statistics.median(single.values()):.3f} | {statistics.median(scaling):.2f} | "
          f"{'**misses its bound** (labels differ): ' if same != 'same' else ''}our labels on {t} threads "
          f"{same} as on 1; load {loads[0]:.1f}-{loads[-1]:.1f} |")
EOF
done
