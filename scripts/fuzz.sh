#!/usr/bin/env bash
# Runs each libFuzzer target built in build-fuzz/ (make fuzz) for FUZZ_SECONDS seconds
# (default 60) on a copy of its seed corpus in tests/fuzz/<name>/corpus, with its dictionary
# and the extra libFuzzer flags of tests/fuzz/<name>/options. New inputs and crashes go to a
# scratch directory, never into the tree; copy a crash into the corpus by hand once fixed.
# Ends with a table of executions and coverage per target; fails when a target found a fault.
# FUZZ_TARGETS="csv resp" runs only those.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
build="${FUZZ_BUILD:-build-fuzz}"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/zenfa-fuzz.XXXXXX")"
echo "fuzz: ${seconds}s per target; new inputs, crashes and logs in ${scratch}"

names=()
if [[ -n "${FUZZ_TARGETS:-}" ]]; then
  read -ra names <<<"${FUZZ_TARGETS}"
else
  for dir in tests/fuzz/*/; do names+=("$(basename "$dir")"); done
fi

rows=()
failed=0
for name in "${names[@]}"; do
  dir="tests/fuzz/${name}"
  binary="${build}/tests/fuzz/${name}/${name}_fuzz"
  if [[ ! -x "$binary" ]]; then
    echo "fuzz: ${binary} is missing (make fuzz builds it)" >&2
    exit 1
  fi
  work="${scratch}/${name}"
  mkdir -p "${work}/corpus" "${work}/artifacts"
  cp -R "${dir}/corpus/." "${work}/corpus/"
  args=(-max_total_time="${seconds}" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="${work}/artifacts/")
  [[ -f "${dir}/${name}.dict" ]] && args+=(-dict="${dir}/${name}.dict")
  if [[ -f "${dir}/options" ]]; then
    read -ra extra <"${dir}/options"
    args+=("${extra[@]}")
  fi
  echo "fuzz: ${name} ..."
  result=ok
  if ! "$binary" "${args[@]}" "${work}/corpus" >"${work}/log" 2>&1; then
    result="FAULT (see ${work}/log and ${work}/artifacts)"
    failed=1
  fi
  executions="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "${work}/log" | tail -n1 |
    grep -o '[0-9]*$' || true)"
  coverage="$(grep -oE 'cov: [0-9]+' "${work}/log" | tail -n1 | grep -o '[0-9]*$' || true)"
  rows+=("$(printf '%-16s %12s %8s  %s' "$name" "${executions:-?}" "${coverage:-?}" "$result")")
done

echo
printf '%-16s %12s %8s  %s\n' target executions coverage result
for row in "${rows[@]}"; do echo "$row"; done
exit "$failed"
