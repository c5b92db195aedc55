#!/usr/bin/env bash
# Runs every benchmark of the build: the micro benchmarks (bench_* programs under
# build/bench/), the load comparisons (bench/*_load.sh), the failover measure
# (bench/failover.sh) and the memory of hostile forms (bench/form_memory.sh), which talk to
# loopback only and stop by themselves. Pass names to run a subset: scripts/bench.sh redis_hget gateway_load
set -euo pipefail
cd "$(dirname "$0")/.."
wanted=("$@")
want() { [ ${#wanted[@]} -eq 0 ] || [[ " ${wanted[*]} " == *" $1 "* ]]; }

for dir in build/bench/*/; do
  name=$(basename "$dir")
  want "$name" || continue
  for exe in "$dir"bench_*; do
    [ -x "$exe" ] || continue
    # Run by its script, which pins it and its server apart.
    [ "$name" = redis_hget ] && continue
    echo "== $name: $exe"
    "$exe"
  done
done
for script in bench/redis_hget.sh bench/*_load.sh bench/cpu_per_request.sh bench/failover.sh \
  bench/form_memory.sh; do
  name=$(basename "$script" .sh)
  want "$name" || continue
  echo "== $name: $script"
  "$script" build
done
