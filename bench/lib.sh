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
