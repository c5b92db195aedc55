#!/bin/sh
# Builds and runs the HGET benchmark: our client against redis-benchmark at 1, 16 and 64
# concurrent requests. Usage: bench/redis_hget.sh [build-dir] [--port N] [--seconds S]
set -e
build=${1:-build}
[ $# -gt 0 ] && shift
cmake --build "$build" --target bench_redis_hget -j2
exec "$build/bench/redis_hget/bench_redis_hget" "$@"
