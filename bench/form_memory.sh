#!/usr/bin/env bash
# What one hostile form request costs the gateway, on loopback only, stopping by itself. For
# each body below a fresh gateway takes POST /v1.0/server/s1 with it (the server check:
# the form parsed, its ip list cleaned, the addresses looked up, the body forwarded to a
# loopback upstream, bench/handlers_load/), and the script prints how far the gateway's
# peak resident memory (VmHWM) rose over its idle peak, and the CPU time it spent:
#   commas       "ip=" and 9 MiB of commas
#   ones         "ip=1,1,1,..." of 8 MB
#   empty_pairs  10 MiB of "a&a&..."
#   in_turn      10 MiB of "a&b&a&b&..."
#   distinct     10 MiB of "n0=1&n1=1&...", every name once
# With PARALLEL=N each gateway takes N such requests at once.
#
# Usage: bench/form_memory.sh [build-dir]   (default: build/ at the repository's root)
# Settings from the environment: PARALLEL=1, GATEWAY (default: the build's zenfa, e.g. the
# binary of an older build to compare with).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=form_memory
source "$root/bench/lib.sh"
build=$(cd "${1:-$root/build}" && pwd)
PARALLEL=${PARALLEL:-1}

need_tools redis-server redis-cli curl awk
build_targets "$build" zenfa handlers_load_upstream
upstream_bin="$build/bench/handlers_load/handlers_load_upstream"
gateway_bin=${GATEWAY:-$build/zenfa}

start_scratch

# `yes` ends on a broken pipe, which pipefail would take for a failure.
repeat() { yes "$1" | tr -d '\n' | head -c "$2" || true; }
make_bodies() {
  { printf 'ip='; head -c $((9 << 20)) /dev/zero | tr '\0' ','; } >"$tmp/commas"
  { printf 'ip=1'; repeat ',1' 7999996; } >"$tmp/ones"
  repeat 'a&' $((10 << 20)) >"$tmp/empty_pairs"
  repeat 'a&b&' $((10 << 20)) >"$tmp/in_turn"
  awk -v limit=$((10 << 20)) 'BEGIN {
    for (n = 0; size + length(n) + 5 <= limit; n++) { printf "n%d=1&", n; size += length(n) + 5 }
  }' >"$tmp/distinct"
}
make_bodies

read -r up_port redis_port <<<"$("$upstream_bin" --free-ports 2 | tr '\n' ' ')"
"$upstream_bin" "$up_port" 1 >"$tmp/upstream.out" 2>&1 &
pids+=($!)
wait_port "$up_port" upstream
start_redis "$redis_port"
token=$(new_token bench)
redis-cli -p "$redis_port" HSET settings api-key "$token" >/dev/null

# VmHWM in kB, and user plus system CPU time in clock ticks, of a process.
peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

printf '%-12s %10s %12s %10s\n' body bytes "peak rise" "cpu time"
for body in commas ones empty_pairs in_turn distinct; do
  gw_port=$("$upstream_bin" --free-ports 1)
  REDIS_HOST="127.0.0.1:$redis_port" VANTORIX_URL="http://127.0.0.1:$up_port/" \
    ZENFA_LISTEN="127.0.0.1:$gw_port" "$gateway_bin" 2>/dev/null &
  gw_pid=$!
  pids+=("$gw_pid")
  wait_port "$gw_port" gateway
  before_kb=$(peak_kb "$gw_pid")
  before_cpu=$(cpu_ticks "$gw_pid")
  clients=()
  for ((i = 0; i < PARALLEL; i++)); do
    curl -s -o /dev/null --max-time 120 -X POST -H "Authorization: Bearer $token" \
      -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "@$tmp/$body" \
      "http://127.0.0.1:$gw_port/v1.0/server/s1" &
    clients+=($!)
  done
  for client in "${clients[@]}"; do wait "$client" || true; done
  after_kb=$(peak_kb "$gw_pid")
  after_cpu=$(cpu_ticks "$gw_pid")
  printf '%-12s %10d %9d MB %8.2f s\n' "$body" "$(stat -c %s "$tmp/$body")" \
    $(((after_kb - before_kb) / 1024)) \
    "$(awk -v t=$((after_cpu - before_cpu)) -v hz="$(getconf CLK_TCK)" 'BEGIN { print t / hz }')"
  kill "$gw_pid"
  wait "$gw_pid" 2>/dev/null || true
  forget "$gw_pid"
done
