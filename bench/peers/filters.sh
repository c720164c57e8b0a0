#!/bin/bash
# Statistical outlier removal (k 128, multiplier 2), normal estimation (k 64) and point-to-plane ICP,
# ours beside PCL's and Open3D's on the same generated files, on one thread count, the systems taking
# turns run by run. Prints table rows only (all.sh prints the header):
#   | operation | input | threads | ours s (median) | peer | peer s (median) | peer/ours (median of pairs) | check |
#   bench/peers/filters.sh [--build DIR] [--work DIR] [--runs N] [--threads N] [--cpus LIST]
#                          [--only sor,normals,icp] [--clouds room_1M,room_1M_scan,room_1M_cells]
#                          [--ours PROGRAM] [--icp-normals K]
# --ours runs that build of our side instead of building it in --build (say an older commit's, to
# compare two of ours against the same peer runs).
# --cpus pins every run of every system to the same cores (taskset). The inputs are the 1 M-point room
# in three orders: random (as after a merge), as a scanner takes it, and cell by cell (as a voxel grid
# or an octree writes it); ICP aligns the generated hall pair. Parameters mean the same for all: k
# counts the query point itself (PCL's outlier filter is given k - 1, as it leaves the query out) and
# the spread is the sample deviation. PCL's outlier filter has no threads: its row gives its one-thread
# time whatever the count. Times leave reading the file out and count building the search tree.
# Each row states ours' and the peer's accuracy against the known answer (the planted outliers and the
# faces' normals of the room, the pair's motion) and its check starts with "**misses its bound**" when
# either misses a bound of filters_check.py. Both ICPs are given normals of --icp-normals neighbours
# (400) of both scans, computed before the clock starts.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build work=/tmp/lumora-peers runs=3 threads=1 cpus= only=sor,normals,icp clouds=room_1M,room_1M_scan,room_1M_cells ours=
# Neighbours of the normals both ICPs are given.
icp_k=400
. "$here/cores.sh"
while [ $# -gt 0 ]; do
  if common_option "$@"; then shift 2; continue; fi
  case $1 in
    --only) only=$2; shift 2 ;;
    --clouds) clouds=$2; shift 2 ;;
    --ours) ours=$2; shift 2 ;;
    --icp-normals) icp_k=$2; shift 2 ;;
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
[ -f "$work/room_1M_scan.truth.u8" ] || /usr/bin/python3 "$here/make_clouds.py" "$work" --sizes 1000000 >&2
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
        ours) timed icp pair ours "$r" "$out" "$ours" icp --reference "${pair}_ref.xyz" --moving "${pair}_mov.xyz" \
          --normals-k "$icp_k" --threads "$t" --out "$out" ;;
        open3d) timed icp pair open3d "$r" "$out" "${o3d[@]}" icp "${pair}_ref.xyz" "${pair}_mov.xyz" "$icp_k" "$out" ;;
      esac
    done
  fi
done

/usr/bin/python3 "$here/filters_check.py" "$results" "$t" "${pair}_truth.txt" "$work"
