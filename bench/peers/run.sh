#!/bin/bash
# Side-by-side runs of our statistical outlier remover, normal estimation and ICP with PCL's and
# Open3D's, on the same generated files and thread counts, the systems alternating run by run.
# Not part of CI: the peers are not build dependencies. Prints a markdown table with memory, CPU time
# and load; filters.sh gives the same comparisons as rows of the one table all.sh prints.
#   bench/peers/run.sh [--build DIR] [--work DIR] [--runs N] [--threads N] [--sizes 1000000,10000000]
#                      [--only sor|normals|icp] [--clouds room_1M,room_1M_scan,repeated_1M] [--cpus 0-3]
#                      [--thread-counts 1,4] [--systems ours,pcl,open3d] [--pair-points 1000000]
# --cpus pins every run of every system to the same cores (taskset), so that on a loaded machine
# all three meet the same neighbours; --thread-counts replaces the default "1 and --threads".
# Each row also records the CPU seconds of the run and the load average when it started, and for our
# runs on more than one thread whether the result is the one our single-thread run gave.
# --pair-points sets the size of each scan of the ICP pair (10000000 for the large pair); both systems
# register it with normals of 400 neighbours, as in filters.sh.
# Parameters mean the same in all three: k counts the query point itself (PCL's outlier filter is
# given k - 1, as it leaves the query out), the spread is the sample standard deviation in all three,
# and a point is an outlier when its mean distance is above mean + multiplier x deviation.
# PCL's outlier filter has no threads; its normal estimation is the OpenMP one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build work=/tmp/lumora-peers runs=3 threads=$(nproc) sizes=1000000,10000000 only= pick= cpus= counts= systems=ours,pcl,open3d pair_points=1000000
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --clouds) pick=,$2,; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --thread-counts) counts=$2; shift 2 ;;
    --systems) systems=$2; shift 2 ;;
    --pair-points) pair_points=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

need=()
dpkg -s libpcl-dev >/dev/null 2>&1 || need+=(libpcl-dev)
dpkg -s python3-open3d >/dev/null 2>&1 || need+=(python3-open3d)
dpkg -s python3-numpy >/dev/null 2>&1 || need+=(python3-numpy)
[ -x /usr/bin/time ] || need+=(time)
[ -z "$cpus" ] || command -v taskset >/dev/null || need+=(util-linux)
if [ ${#need[@]} -gt 0 ]; then
  sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

mkdir -p "$work"
cmake --build "$build" --target lumora_peer_run >/dev/null
ours=$build/bin/lumora_peer_run
pcl=$work/pcl_peer_run
if [ ! -x "$pcl" ] || [ "$here/pcl_peer_run.cpp" -nt "$pcl" ]; then
  g++ -O2 -std=c++17 -fopenmp "$here/pcl_peer_run.cpp" -o "$pcl" \
    $(pkg-config --cflags --libs pcl_common pcl_kdtree pcl_search pcl_filters pcl_features) \
    $(pkg-config --cflags eigen3)
fi
o3d="/usr/bin/python3 $here/open3d_peer_run.py"

[ -f "$work/room_1M_scan.xyz" ] || /usr/bin/python3 "$here/make_clouds.py" "$work" --sizes "$sizes"
pair=$work/pair; [ "$pair_points" = 1000000 ] || pair=$work/pair_$pair_points
[ -f "${pair}_truth.txt" ] || "$ours" make-pair --points "$pair_points" --reference "${pair}_ref.xyz" \
  --moving "${pair}_mov.xyz" --truth "${pair}_truth.txt"

results=$work/results.tsv
: > "$results"
# run OP CLOUD THREADS SYSTEM RUN OUT COMMAND...: one timed run, appended to the results.
run() {
  local op=$1 cloud=$2 t=$3 system=$4 r=$5 out=$6; shift 6
  local log=$work/time.log line pin=() load
  [ -z "$cpus" ] || pin=(taskset -c "$cpus")
  load=$(cut -d' ' -f1 /proc/loadavg)
  line=$(OMP_NUM_THREADS=$t OMP_WAIT_POLICY=PASSIVE "${pin[@]}" /usr/bin/time -v -o "$log" "$@" | grep '^seconds' || true)
  if [ -z "$line" ]; then echo "failed: $op $system $cloud" >&2; return; fi
  local peak cpu
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
  cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$log")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$op" "$cloud" "$t" "$system" "$r" "${line#seconds }" "$peak" "$out" "$cpu" "$load" >> "$results"
}

clouds=()
for n in ${sizes//,/ }; do clouds+=("$work/room_$((n / 1000000))M.xyz"); done
clouds+=("$work/room_1M_scan.xyz" "$work/room_1M_cells.xyz" "$work/repeated_1M.xyz")
if [ -n "$pick" ]; then
  chosen=()
  for c in "${clouds[@]}"; do [[ $pick == *,$(basename "$c" .xyz),* ]] && chosen+=("$c"); done
  clouds=("${chosen[@]}")
fi
[ -n "$counts" ] || counts=1,$threads
counts=$(tr ',' '\n' <<< "$counts" | sort -nu | tr '\n' ' ')
for r in $(seq 1 "$runs"); do
  for t in $counts; do
    for c in "${clouds[@]}"; do
      b=$(basename "$c" .xyz)
      # The order of the systems turns with the run, so no one always runs first.
      for s in $(printf 'ours\npcl\nopen3d\n' | tail -n +$(( (r - 1) % 3 + 1 )); printf 'ours\npcl\nopen3d\n' | head -n $(( (r - 1) % 3 ))); do
        [[ ,$systems, == *,$s,* ]] || continue
        if [ -z "$only" ] || [ "$only" = sor ]; then
          case $s in
            ours) run sor "$c" "$t" ours "$r" "$work/$b.sor.$s.$t" "$ours" sor --cloud "$c" --k 128 --multiplier 2 --threads "$t" --out "$work/$b.sor.$s.$t" ;;
            pcl) [ "$t" = 1 ] && run sor "$c" 1 pcl "$r" "$work/$b.sor.$s" "$pcl" sor "$c" 128 2 "$work/$b.sor.$s" ;;
            open3d) run sor "$c" "$t" open3d "$r" "$work/$b.sor.$s" $o3d sor "$c" 128 2 "$work/$b.sor.$s" ;;
          esac
        fi
        if [ -z "$only" ] || [ "$only" = normals ]; then
          case $s in
            ours) run normals "$c" "$t" ours "$r" "$work/$b.n.$s.$t" "$ours" normals --cloud "$c" --k 64 --threads "$t" --out "$work/$b.n.$s.$t" ;;
            pcl) run normals "$c" "$t" pcl "$r" "$work/$b.n.$s.$t" "$pcl" normals "$c" 64 "$t" "$work/$b.n.$s.$t" ;;
            open3d) run normals "$c" "$t" open3d "$r" "$work/$b.n.$s.$t" $o3d normals "$c" 64 "$work/$b.n.$s.$t" ;;
          esac
        fi
      done
    done
    if [ -z "$only" ] || [ "$only" = icp ]; then
      for s in ours open3d; do
        [[ ,$systems, == *,$s,* ]] || continue
        out=$work/$(basename "$pair").icp.$s.$t
        case $s in
          ours) run icp "${pair}_ref.xyz" "$t" ours "$r" "$out" "$ours" icp --reference "${pair}_ref.xyz" --moving "${pair}_mov.xyz" --normals-k 400 --threads "$t" --out "$out" ;;
          open3d) run icp "${pair}_ref.xyz" "$t" open3d "$r" "$out" $o3d icp "${pair}_ref.xyz" "${pair}_mov.xyz" 400 "$out" ;;
        esac
      done
    fi
  done
done
/usr/bin/python3 "$here/compare.py" "$results" "${pair}_truth.txt"
