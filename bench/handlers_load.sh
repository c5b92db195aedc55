#!/usr/bin/env bash
# Load on the gateway's hooked website routes next to a route without hooks, on loopback
# only, stopping by itself. In one run, against a loopback upstream (bench/handlers_load/):
#   a. SearchWebsite (GET /v1.0/website): a reply of WEBSITES websites filtered through the
#      gateway, each completed with its stored load-balancer settings;
#   b. EditWebsite (PUT /v1.0/website/{domain}) with a JSON payload: address checks, the
#      payload forwarded without its load-balancer part, the record saved (and queued), the
#      reply filtered;
#   c. GetDeviceStatistics (GET /v1.0/device/{id}/statistics): no hooks.
# SearchWebsite runs a second time with one connection, for the reply's own latency.
# For each it prints wrk's requests/s and p99 latency, and the store commands per request
# from INFO commandstats deltas (so a reply of 1,000 websites shows its one MGET).
#
# Usage: bench/handlers_load.sh [build-dir]   (default: build/ at the repository's root)
# Settings from the environment, with their defaults:
#   DURATION=10 WRK_THREADS=2 WRK_CONNECTIONS=16 WEBSITES=1000 GATEWAY_LOG=/dev/null
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=handlers_load
source "$root/bench/lib.sh"
build=$(cd "${1:-$root/build}" && pwd)
DURATION=${DURATION:-10}
WRK_THREADS=${WRK_THREADS:-2}
WRK_CONNECTIONS=${WRK_CONNECTIONS:-16}
WEBSITES=${WEBSITES:-1000}
GATEWAY_LOG=${GATEWAY_LOG:-/dev/null}

need_tools wrk redis-server redis-cli curl
build_targets "$build" zenfa handlers_load_upstream
upstream_bin="$build/bench/handlers_load/handlers_load_upstream"
gateway_bin="$build/zenfa"

start_scratch

read -r up_port redis_port gw_port <<<"$("$upstream_bin" --free-ports 3 | tr '\n' ' ')"

"$upstream_bin" "$up_port" "$WEBSITES" >"$tmp/upstream.out" 2>&1 &
pids+=($!)
wait_port "$up_port" upstream

start_redis "$redis_port"
rcli() { redis-cli -p "$redis_port" "$@"; }
token=$(new_token bench)
rcli HSET settings api-key "$token" >/dev/null
rcli SADD settings:cluster:ipv4 10.200.0.1 >/dev/null
rcli SADD settings:cluster:ipv6 2001:db8::200 >/dev/null
# Stored records for every listed website, so each one's settings are real reads.
for ((i = 0; i < WEBSITES; i++)); do
  printf "SET ic:domain:site-%d.example '%s'\n" "$i" \
    '{"domain":"site-'"$i"'.example","options":{"force_https":"1","certs_issuer":"1"},"version":1}'
done | rcli >/dev/null

REDIS_HOST="127.0.0.1:$redis_port" VANTORIX_URL="http://127.0.0.1:$up_port/" \
  ZENFA_LISTEN="127.0.0.1:$gw_port" "$gateway_bin" 2>>"$GATEWAY_LOG" &
pids+=($!)
wait_port "$gw_port" gateway
base="http://127.0.0.1:$gw_port"

cat >"$tmp/edit.lua" <<EOF
wrk.method = "PUT"
wrk.headers["Authorization"] = "Bearer $token"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"domain":"bench.example","subdomain":["www.bench.example"],"ip":["10.0.0.7:443","[2001:db8::7]:443"],"settings":{"rulesets":{"r1":true},"loadbalancer":{"force_https":true,"cache_static_files":true,"certs_issuer":"letsencrypt","webhook":"https://hook.example/x"}}}'
EOF
cat >"$tmp/get.lua" <<EOF
wrk.headers["Authorization"] = "Bearer $token"
EOF

# Each route once by hand first: a wrong reply must stop the run, not be measured.
payload=$(sed -n "s/^wrk.body = '\(.*\)'$/\1/p" "$tmp/edit.lua")
check() {  # method path expected-status
  local code
  code=$(curl -s -o "$tmp/reply" -w '%{http_code}' -X "$1" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' ${4:+--data-binary "$4"} "$base$2")
  if [ "$code" != "$3" ]; then
    echo "handlers_load: $1 $2 answered $code: $(head -c 300 "$tmp/reply")" >&2
    exit 1
  fi
}
check GET /v1.0/website 200
grep -q '"certs_issuer":"zerossl"' "$tmp/reply" || {
  echo "handlers_load: the websites lack their stored settings" >&2
  exit 1
}
check PUT /v1.0/website/bench.example 200 "$payload"
check GET /v1.0/device/bench-1/statistics 200

calls() {  # "command calls" lines, sorted by command
  rcli INFO commandstats | tr -d '\r' |
    sed -n 's/^cmdstat_\([a-z|]*\):calls=\([0-9]*\),.*/\1 \2/p' | sort
}

printf '%-22s %10s %9s %9s  %s\n' route "requests/s" p50 p99 "store commands per request"
run() {  # name path lua [connections]
  local before after out requests rps p50 p99 per conns=${4:-$WRK_CONNECTIONS}
  before=$(calls)
  out=$(wrk -t"$((conns < WRK_THREADS ? conns : WRK_THREADS))" -c"$conns" -d"${DURATION}s" \
    --latency -s "$3" "$base$2")
  after=$(calls)
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q 'Non-2xx' <<<"$out"; then echo "handlers_load: $1: $(grep Non-2xx <<<"$out")" >&2; fi
  per=$(join -a2 -e0 -o 0,1.2,2.2 <(echo "$before") <(echo "$after") |
    awk -v n="$requests" '$3 > $2 && $1 != "info" {printf "%s %.2f  ", toupper($1), ($3 - $2) / n}')
  printf '%-22s %10s %9s %9s  %s\n' "$1" "$rps" "$p50" "$p99" "$per"
}
run SearchWebsite /v1.0/website "$tmp/get.lua"
# The same reply for one client at a time: its own latency, without the queue that 16
# connections of 2 ms of work each build on 2 cores.
run "SearchWebsite, 1 conn" /v1.0/website "$tmp/get.lua" 1
run EditWebsite /v1.0/website/bench.example "$tmp/edit.lua"
run GetDeviceStatistics /v1.0/device/bench-1/statistics "$tmp/get.lua"
echo "($WEBSITES websites per SearchWebsite reply; $WRK_CONNECTIONS connections, ${DURATION}s each;" \
  "gateway, upstream, redis and wrk share $(nproc) cores)"
