#!/bin/bash
# Every side-by-side comparison of ours with a peer library in one table: runs each topic script
# bench/peers/<topic>.sh on one thread and on all the cores given (and on two when asked), and prints
# one markdown table with the machine, the load and the commit above it. A topic script that is not
# there is skipped with a line saying so; one that fails is named below the table. A row whose result
# misses the accuracy bound its topic sets against the known answer has a check starting with
# "**misses its bound**"; the lines below the table count them. The last column is the verdict of the
# row's operation against its speed goal (goals.py), and a line below counts the operations that meet it.
#   bench/peers/all.sh [--build DIR] [--work DIR] [--runs N] [--cpus LIST] [--two-cores]
#                      [--topics poisson,filters,rectify,inspection,supervoxels,legacy,render]
# --cpus is the set of cores "all cores" means (default: every core of the machine); the one-thread
# runs take its first core and the two-core runs its first two. Every run of ours and of a peer is
# pinned to the same cores, so that on a shared machine both meet the same neighbours. Each topic
# keeps its input and result files in --work/<topic> (default /tmp/lumora-peers/<topic>).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build work=/tmp/lumora-peers runs=3 cpus="0-$(( $(nproc) - 1 ))" two=0
topics=poisson,filters,rectify,inspection,supervoxels,legacy,render
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --two-cores) two=1; shift ;;
    --topics) topics=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

. "$here/cores.sh"
mapfile -t cores < <(cores_of "$cpus")
if [ ${#cores[@]} -eq 0 ]; then echo "no cores in --cpus $cpus" >&2; exit 2; fi
passes=("1 ${cores[0]}")
if [ "$two" = 1 ] && [ ${#cores[@]} -ge 2 ]; then passes+=("2 ${cores[0]},${cores[1]}"); fi
[ ${#cores[@]} -le 1 ] || [ "${#cores[@]}" = 2 -a "$two" = 1 ] || passes+=("${#cores[@]} $cpus")

mkdir -p "$work"
rows=() notes=()
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# The commit measured: the one checked out when the runs start, marked when files differ from it.
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
[ -z "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ] || commit="$commit with changes"
for topic in ${topics//,/ }; do
  script=$here/$topic.sh
  if [ ! -f "$script" ]; then
    notes+=("skipped: $topic ($topic.sh is not written yet)")
    continue
  fi
  for pass in "${passes[@]}"; do
    read -r t list <<< "$pass"
    echo "running $topic on $t thread(s), cores $list" >&2
    # Each topic keeps its files in a folder of its own.
    if out=$(bash "$script" --build "$build" --work "$work/$topic" --runs "$runs" --threads "$t" --cpus "$list"); then
      # A topic may also print its one-thread rows (the reference its N-thread check compares with):
      # only the rows of this pass's thread count are kept, so that each case stands once.
      while IFS= read -r line; do
        [[ $line == \|* ]] || continue
        threads=$(cut -d'|' -f4 <<< "$line" | tr -d ' ')
        [ "$threads" = "$t" ] && rows+=("$line")
      done <<< "$out"
    else
      notes+=("failed: $topic on $t thread(s) (exit code $?)")
    fi
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "# Ours beside the peers"
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit," \
  "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores, runs pinned to cores $cpus," \
  "$runs runs a case; load average $load_before before and $load_after after."
echo
echo "| operation | input | threads | ours s (median) | peer | peer s (median) | peer/ours (median of pairs) | check | goal |"
echo "|---|---|---|---|---|---|---|---|---|"
# Each row with its operation's verdict against the goal (goals.py), the count of operations meeting
# theirs among the notes.
judged=$(printf '%s\n' "${rows[@]}" | /usr/bin/python3 "$here/goals.py")
grep '^|' <<< "$judged" || true
missed=0
for line in "${rows[@]}"; do [[ $line != *"**misses its bound**"* ]] || missed=$((missed + 1)); done
notes+=("rows whose result misses its accuracy bound (check marked **misses its bound**): $missed of ${#rows[@]}")
while IFS= read -r line; do notes+=("${line#- }"); done < <(grep '^- ' <<< "$judged")
echo
for line in "${notes[@]}"; do echo "- $line"; done
