#!/usr/bin/env bash
# Runs every benchmark of the build: load comparisons talk to loopback only and stop by
# themselves; micro benchmarks print Google Benchmark tables. Pass names to run a subset
# (e.g. scripts/bench.sh redis_hget).
set -euo pipefail
cd "$(dirname "$0")/.."
wanted=("$@")
for dir in build/bench/*/; do
  name=$(basename "$dir")
  if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  for exe in "$dir"bench_*; do
    [ -x "$exe" ] || continue
    echo "== $name: $exe"
    "$exe"
  done
done
