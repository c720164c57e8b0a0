#!/bin/bash
# Statistical outlier removal (k 128, multiplier 2), normal estimation (k 64) and point-to-plane ICP,
# ours beside PCL's and Open3D's on the same generated files, on one thread count, the systems taking
# turns run by run. Prints table rows only (all.sh prints the header):
#   | operation | input | threads | ours s (median) | peer | peer s (median) | peer/ours (median of pairs) | check |
#   bench/peers/filters.sh [--build DIR] [--work DIR] [--runs N] [--threads N] [--cpus LIST]
#                          [--only sor,normals,icp] [--clouds room_1M,room_1M_scan,room_1M_cells]
#                          [--ours PROGRAM]
# --ours runs that build of our side instead of building it in --build (say an older commit's, to
# compare two of ours against the same peer runs).
# --cpus pins every run of every system to the same cores (taskset). The inputs are the 1 M-point room
# in three orders: random (as after a merge), as a scanner takes it, and cell by cell (as a voxel grid
# or an octree writes it); ICP aligns the generated hall pair. Parameters mean the same for all: k
# counts the query point itself (PCL's outlier filter is given k - 1, as it leaves the query out) and
# the spread is the sample deviation. PCL's outlier filter has no threads: its row gives its one-thread
# time whatever the count. Times leave reading the file out and count building the search tree.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build work=/tmp/lumora-peers runs=3 threads=1 cpus= only=sor,normals,icp clouds=room_1M,room_1M_scan,room_1M_cells ours=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --clouds) clouds=$2; shift 2 ;;
    --ours) ours=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

need=()
dpkg -s libpcl-dev >/dev/null 2>&1 || need+=(libpcl-dev)
dpkg -s python3-open3d >/dev/null 2>&1 || need+=(python3-open3d)
dpkg -s python3-numpy >/dev/null 2>&1 || need+=(python3-numpy)
[ -z "$cpus" ] || command -v taskset >/dev/null || need+=(util-linux)
if [ ${#need[@]} -gt 0 ]; then
  sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >&2
fi

mkdir -p "$work"
if [ -z "$ours" ]; then
  cmake --build "$build" --target lumora_peer_run >/dev/null
  ours=$build/bin/lumora_peer_run
fi
pcl=$work/pcl_peer_run
if [ ! -x "$pcl" ] || [ "$here/pcl_peer_run.cpp" -nt "$pcl" ]; then
  g++ -O2 -std=c++17 -fopenmp "$here/pcl_peer_run.cpp" -o "$pcl" \
    $(pkg-config --cflags --libs pcl_common pcl_kdtree pcl_search pcl_filters pcl_features) \
    $(pkg-config --cflags eigen3)
fi
o3d=(/usr/bin/python3 "$here/open3d_peer_run.py")
[ -f "$work/room_1M_scan.xyz" ] || /usr/bin/python3 "$here/make_clouds.py" "$work" --sizes 1000000 >&2
pair=$work/pair
[ -f "${pair}_truth.txt" ] || "$ours" make-pair --points 1000000 --reference "${pair}_ref.xyz" \
  --moving "${pair}_mov.xyz" --truth "${pair}_truth.txt" >/dev/null

t=$threads
pin=(); [ -z "$cpus" ] || pin=(taskset -c "$cpus")
results=$work/filters.$t.tsv
: > "$results"
# timed OP INPUT SYSTEM RUN OUT COMMAND...: one run, its seconds appended to the results.
timed() {
  local op=$1 input=$2 system=$3 r=$4 out=$5; shift 5
  local line
  line=$(OMP_NUM_THREADS=$t OMP_WAIT_POLICY=PASSIVE "${pin[@]}" "$@" 2>/dev/null | grep '^seconds' || true)
  if [ -z "$line" ]; then echo "failed: $op $system $input" >&2; return; fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$op" "$input" "$system" "$r" "${line#seconds }" "$out" >> "$results"
}

for r in $(seq 1 "$runs"); do
  for b in ${clouds//,/ }; do
    c=$work/$b.xyz
    # The order of the systems turns with the run, so that no one always runs first.
    for s in $(printf 'ours\npcl\nopen3d\n' | tail -n +$(( (r - 1) % 3 + 1 )); printf 'ours\npcl\nopen3d\n' | head -n $(( (r - 1) % 3 ))); do
      if [[ ,$only, == *,sor,* ]]; then
        out=$work/$b.sor.$s.$t
        case $s in
          ours) timed sor "$b" ours "$r" "$out" "$ours" sor --cloud "$c" --k 128 --multiplier 2 --threads "$t" --out "$out" ;;
          pcl) timed sor "$b" pcl "$r" "$out" "$pcl" sor "$c" 128 2 "$out" ;;
          open3d) timed sor "$b" open3d "$r" "$out" "${o3d[@]}" sor "$c" 128 2 "$out" ;;
        esac
      fi
      if [[ ,$only, == *,normals,* ]]; then
        out=$work/$b.n.$s.$t
        case $s in
          ours) timed normals "$b" ours "$r" "$out" "$ours" normals --cloud "$c" --k 64 --threads "$t" --out "$out" ;;
          pcl) timed normals "$b" pcl "$r" "$out" "$pcl" normals "$c" 64 "$t" "$out" ;;
          open3d) timed normals "$b" open3d "$r" "$out" "${o3d[@]}" normals "$c" 64 "$out" ;;
        esac
      fi
    done
  done
  if [[ ,$only, == *,icp,* ]]; then
    for s in $( ((r % 2)) && printf 'ours open3d' || printf 'open3d ours'); do
      out=$work/pair.icp.$s.$t
      case $s in
        ours) timed icp pair ours "$r" "$out" "$ours" icp --reference "${pair}_ref.xyz" --moving "${pair}_mov.xyz" --threads "$t" --out "$out" ;;
        open3d) timed icp pair open3d "$r" "$out" "${o3d[@]}" icp "${pair}_ref.xyz" "${pair}_mov.xyz" "$out" ;;
      esac
    done
  fi
done

/usr/bin/python3 - "$results" "$t" "${pair}_truth.txt" <<'EOF'
import collections
import statistics
import sys

import numpy as np

results, threads, truth_path = sys.argv[1], sys.argv[2], sys.argv[3]
runs = collections.defaultdict(dict)  # (op, input, system) -> run -> (seconds, result file)
for line in open(results):
    op, inp, system, run, seconds, out = line.rstrip("\n").split("\t")
    runs[(op, inp, system)][run] = (float(seconds), out)


def sor_check(ours, peer):
    a, b = np.fromfile(ours, dtype=np.uint8), np.fromfile(peer, dtype=np.uint8)
    if a.size != b.size:
        return "result sizes differ"
    differ = int(np.sum(a != b))
    kept = f"{int(a.sum()):,}".replace(",", " ")
    return f"same {kept} points kept" if differ == 0 else f"{differ} points kept differently ({kept} kept by ours)"


def normals_check(ours, peer):
    a = np.fromfile(ours, dtype=np.float32).reshape(-1, 3).astype(np.float64)
    b = np.fromfile(peer, dtype=np.float32).reshape(-1, 3).astype(np.float64)
    if a.shape != b.shape:
        return "result sizes differ"
    na, nb = np.linalg.norm(a, axis=1), np.linalg.norm(b, axis=1)
    ok = (na > 0.5) & (nb > 0.5)
    cos = np.abs(np.sum(a * b, axis=1)) / np.where(ok, na * nb, 1.0)
    within = float(np.mean(ok & (cos >= np.cos(np.radians(1.0)))))
    return f"{100.0 * within:.3f} % of normals within 1° (verse ignored)"


def icp_check(ours, peer):
    truth = np.loadtxt(truth_path)
    parts = []
    for name, path in (("ours", ours), ("peer", peer)):
        m = np.loadtxt(path)
        d = truth[:3, :3].T @ m[:3, :3]
        angle = np.degrees(np.arccos(np.clip((np.trace(d) - 1.0) / 2.0, -1.0, 1.0)))
        parts.append(f"{name} {angle:.4f}°, {1000.0 * np.linalg.norm(m[:3, 3] - truth[:3, 3]):.2f} mm off the motion")
    return "; ".join(parts)


checks = {"sor": sor_check, "normals": normals_check, "icp": icp_check}
order = {"sor": 0, "normals": 1, "icp": 2}
for op, inp in sorted({(k[0], k[1]) for k in runs}, key=lambda k: (order[k[0]], k[1])):
    ours = runs.get((op, inp, "ours"))
    if not ours:
        continue
    for peer in ("pcl", "open3d"):
        theirs = runs.get((op, inp, peer))
        if not theirs:
            continue
        both = sorted((r for r in ours if r in theirs), key=int)
        if not both:
            continue
        pairs = [theirs[r][0] / ours[r][0] for r in both]
        check = checks[op](ours[both[-1]][1], theirs[both[-1]][1])
        label = "pcl (no threads)" if op == "sor" and peer == "pcl" else peer
        print(f"| {op} | {inp} | {threads} | {statistics.median(v[0] for v in ours.values()):.3f} | {label} | "
              f"{statistics.median(v[0] for v in theirs.values()):.3f} | {statistics.median(pairs):.2f}× | {check} |")
EOF
