# Core lists and options of the side-by-side scripts, sourced by them.

# The cores of a taskset list ("0-3,8,10-11"), one a line.
cores_of() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}

# The first N cores of a taskset list (of the cores this process may use when the list is empty), as
# a taskset list; fails when the list has fewer.
first_cores() {
  local listing=$1 n=$2 picked
  [ -n "$listing" ] || listing=$(taskset -cp $$ | sed 's/.*: //')
  picked=$(cores_of "$listing" | head -n "$n" | paste -sd, -)
  if [ "$(tr ',' '\n' <<< "$picked" | grep -c .)" -lt "$n" ]; then
    echo "--threads $n needs as many cores, $listing has fewer" >&2
    return 1
  fi
  echo "$picked"
}

# The options every topic script takes (README.md): sets build, work, runs, threads or cpus from an
# option and its value; fails for any other option, which the script then reads itself.
common_option() {
  case $1 in
    --build) build=$2 ;;
    --work) work=$2 ;;
    --runs) runs=$2 ;;
    --threads) threads=$2 ;;
    --cpus) cpus=$2 ;;
    *) return 1 ;;
  esac
}
