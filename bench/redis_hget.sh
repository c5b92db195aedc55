#!/usr/bin/env bash
# HGET round trips per second through our store client beside redis-benchmark at 1, 16 and
# 64 requests in flight, on loopback only, stopping by itself. redis-server runs on
# SERVER_CPUS; our client and redis-benchmark, one after the other, both on CLIENT_CPUS, so
# the two sides of each figure are pinned alike. Prints, at each depth, both figures and the
# ratio (bench/redis_hget/main.cpp says what is compared with what).
#
# Usage: bench/redis_hget.sh [build-dir]   (default: build/ at the repository's root)
# Settings from the environment, with their defaults:
#   CLIENT_CPUS=(the first CPU) SERVER_CPUS=(the next one)   CPU lists as taskset takes them;
#                                 those not set are chosen after the ones set
#   SECONDS_EACH=2.5              how long each figure runs
#   ROUNDS=1                      the whole table again, to see the noise of a shared machine
#   DEPTHS="1 16 64"              requests in flight
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=redis_hget
source "$root/bench/lib.sh"
build=$(cd "${1:-$root/build}" && pwd)
choose_cpus CLIENT_CPUS:1 SERVER_CPUS:1
SECONDS_EACH=${SECONDS_EACH:-2.5}
ROUNDS=${ROUNDS:-1}
DEPTHS=${DEPTHS:-1 16 64}

need_tools taskset redis-server redis-benchmark
build_targets "$build" bench_redis_hget
start_scratch
port=$((20000 + RANDOM % 20000))
mkdir -p "$tmp/redis"
taskset -c "$SERVER_CPUS" redis-server --bind 127.0.0.1 --port "$port" --save '' \
  --appendonly no --dir "$tmp/redis" --daemonize no >"$tmp/redis.log" 2>&1 &
pids+=("$!")
wait_port "$port" redis-server

echo "$bench: client and redis-benchmark on CPUs $CLIENT_CPUS, redis-server on CPUs $SERVER_CPUS"
for round in $(seq "$ROUNDS"); do
  [ "$ROUNDS" -gt 1 ] && echo "round $round"
  args=(--port "$port" --seconds "$SECONDS_EACH")
  for depth in $DEPTHS; do args+=(--concurrency "$depth"); done
  taskset -c "$CLIENT_CPUS" "$build/bench/redis_hget/bench_redis_hget" "${args[@]}"
done
