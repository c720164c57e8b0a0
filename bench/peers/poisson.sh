#!/bin/bash
# Screened Poisson reconstruction at depths 9 and 8 of the 1 M-point room of the meshing benchmark
# (compare_open3d.py --write-room: a closed room with a box on its floor, from one scanner), ours
# (poisson_bench, the kit as the mesher drives it) against Open3D's create_from_point_cloud_poisson,
# with the same scale, depth and threads, on the same files and cores, the two taking turns run by
# run. Times are each program's own for the reconstruction (reading the files and writing the mesh
# left out). Each row's check holds both meshes against the known room (poisson_check.py) and starts
# with "**misses its bound**" when either lies farther from it than half a finest cell (95th
# percentile, either way). Outside CI. Prints table rows only:
#   bench/peers/poisson.sh [--build DIR] [--work DIR] [--runs N] [--threads N] [--cpus LIST] [--depths 9,8]
# --threads N runs on the first N cores of --cpus (default: of the cores this shell may use).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build work=/tmp/lumora-peers runs=3 threads=$(nproc) cpus= depths=9,8
. "$here/cores.sh"
while [ $# -gt 0 ]; do
  if common_option "$@"; then shift 2; continue; fi
  case $1 in
    --depths) depths=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

need=()
dpkg -s python3-open3d >/dev/null 2>&1 || need+=(python3-open3d)
dpkg -s python3-scipy >/dev/null 2>&1 || need+=(python3-scipy)
if [ ${#need[@]} -gt 0 ]; then
  sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >&2
fi

dir=$work/poisson
mkdir -p "$dir"
cmake --build "$build" --target poisson_bench >/dev/null
ours=$build/bin/poisson_bench
pin=$(first_cores "$cpus" "$threads")
[ -f "$dir/room_normals.f32" ] ||
  /usr/bin/python3 "$root/bench/meshing/compare_open3d.py" - --write-room 1000000 --prefix "$dir/room" >&2
input=(--cloud="$dir/room_points.f32" --normals="$dir/room_normals.f32")

results=$dir/poisson.$threads.tsv
: > "$results"
# One run of SYSTEM at DEPTH, its seconds and peak resident memory appended to the results.
run_once() {
  local system=$1 depth=$2 r=$3 mesh=$dir/$1_$2_$threads.ply out seconds
  case $system in
    ours)
      out=$(taskset -c "$pin" "$ours" "${input[@]}" --out="$mesh" --depth="$depth" --boundary=2 --scale=1.1 \
        --point-weight=4 --full-depth=5 --threads="$threads")
      seconds=$(awk '$1 != "memory" && NF == 2 { s += $2 } END { printf "%.3f", s }' <<< "$out") ;;
    open3d)
      out=$(OMP_NUM_THREADS=$threads taskset -c "$pin" /usr/bin/python3 "$root/bench/meshing/open3d_poisson.py" \
        "${input[@]}" --depth="$depth" --threads="$threads" --out="$mesh")
      seconds=$(sed -n 's/^depth [0-9]*: \([0-9.]*\) s.*/\1/p' <<< "$out") ;;
  esac
  local peak
  peak=$(sed -n 's/^memory before [0-9.]* MiB, peak \([0-9.]*\) MiB$/\1/p' <<< "$out")
  [ -n "$seconds" ] && [ -n "$peak" ] || { echo "failed: Poisson depth $depth, $system" >&2; return 1; }
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$depth" "$system" "$r" "$seconds" "$peak" "$mesh" >> "$results"
}

for r in $(seq 1 "$runs"); do
  for depth in ${depths//,/ }; do
    # The one who runs first turns with the run.
    for s in $( ((r % 2)) && echo ours open3d || echo open3d ours); do
      echo "poisson: depth $depth, $s, $threads thread(s), run $r" >&2
      run_once "$s" "$depth" "$r"
    done
  done
done

/usr/bin/python3 "$here/poisson_check.py" "$results" "$threads" "$dir"
