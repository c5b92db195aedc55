# What the benchmark scripts share; sourced by bash after `set -euo pipefail`, with
# `bench` set to the script's name (it prefixes every message):
#   need_tools TOOL...          stops when a tool is missing
#   build_targets DIR TARGET... builds quietly; shows the end of the log when it fails
#   start_scratch               makes $tmp and stops every process in $pids at exit
#   forget PID                  PID was waited for: no longer stopped at exit
#   wait_port PORT WHAT         waits up to 10 s for a listener on 127.0.0.1:PORT
#   start_redis PORT [ARG...]   a redis-server on 127.0.0.1:PORT, data and log under $tmp,
#                               its pid in $redis_pid
#   new_token PREFIX            prints a random access key
#   expand_cpus LIST            prints the CPUs of a list such as "0-2,5", one a line
#   count_cpus LIST             prints how many CPUs the list holds
#   choose_cpus VAR:COUNT...    gives each VAR not set already the next COUNT CPUs this
#                               script may run on that no other VAR holds, as a list such as
#                               "0,1" (COUNT "rest": all that are left, one at least); stops
#                               when there are too few
# A script may define before_cleanup, run at exit before its processes are stopped.

bench_fail() {
  echo "$bench: $*" >&2
  exit 1
}

need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || bench_fail "$tool is missing (scripts/install-deps.sh)"
  done
}

build_targets() {
  local dir=$1 log
  shift
  log=$(mktemp "/tmp/${bench}_build.XXXXXX")
  if ! cmake --build "$dir" --target "$@" -j2 >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}

start_scratch() {
  tmp=$(mktemp -d "/tmp/$bench.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

# Asks every process to stop, gives each 5 s, then kills what is left.
bench_cleanup() {
  local pid
  if declare -F before_cleanup >/dev/null; then before_cleanup || true; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}

forget() {
  local kept=() pid
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  bench_fail "$2 did not listen on port $1"
}

start_redis() {
  local port=$1
  shift
  mkdir -p "$tmp/redis-$port"
  redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no \
    --dir "$tmp/redis-$port" --daemonize no "$@" >>"$tmp/redis-$port.log" 2>&1 &
  redis_pid=$!
  pids+=("$redis_pid")
  wait_port "$port" redis-server
}

new_token() {
  echo "$1-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
}

expand_cpus() {
  local part first last cpu
  local IFS=,
  for part in $1; do
    [[ $part =~ ^([0-9]+)(-([0-9]+))?$ ]] || bench_fail "not a CPU list: $1"
    first=${BASH_REMATCH[1]}
    last=${BASH_REMATCH[3]:-$first}
    for ((cpu = first; cpu <= last; cpu++)); do echo "$cpu"; done
  done
}

count_cpus() {
  expand_cpus "$1" | wc -l
}

# The CPUs are those of this script's affinity mask (taskset, a container's cpuset), in
# order; the ones a setting names are left to it, even when another setting is chosen.
choose_cpus() {
  local allowed taken=" " spec var count cpu list
  allowed=$(awk '$1 == "Cpus_allowed_list:" {print $2}' /proc/self/status)
  for spec in "$@"; do
    var=${spec%%:*}
    if [ -n "${!var:-}" ]; then
      for cpu in $(expand_cpus "${!var}"); do
        grep -qx "$cpu" < <(expand_cpus "$allowed") ||
          bench_fail "$var=${!var}: CPU $cpu is not one this script may use ($allowed)"
        taken+="$cpu "
      done
    fi
  done
  for spec in "$@"; do
    var=${spec%%:*}
    count=${spec#*:}
    [ -z "${!var:-}" ] || continue
    list=""
    for cpu in $(expand_cpus "$allowed"); do
      [ "$count" = rest ] || [ "$count" -gt 0 ] || break
      [[ $taken == *" $cpu "* ]] && continue
      list+="${list:+,}$cpu"
      taken+="$cpu "
      [ "$count" = rest ] || count=$((count - 1))
    done
    [ "$count" = 0 ] || { [ "$count" = rest ] && [ -n "$list" ]; } ||
      bench_fail "too few CPUs ($allowed) for $*: set ${var} (and the others) by hand"
    printf -v "$var" '%s' "$list"
  done
}
