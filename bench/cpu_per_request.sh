#!/usr/bin/env bash
# CPU time per request of the gateway beside nginx, on loopback only, stopping by itself.
# Each proxy runs pinned to PROXY_CPUS with one serving thread (nginx: one worker) per CPU;
# wrk, the fast upstream and redis-server run on LOAD_CPUS. For each proxy, in ROUNDS
# alternating rounds, wrk loads a route without hooks with a valid token for DURATION
# seconds (after a 2 s warm-up) and the proxy's user and system time over that load, read
# from /proc, is divided by the requests wrk made. At saturation a proxy's requests/s is the
# inverse of this figure, so the ratio to nginx is what a pinned requests/s comparison tends
# to, and unlike requests/s it holds when the load shares its CPUs with the upstream (a
# 2-CPU machine: PROXY_CPUS=0 LOAD_CPUS=1).
#
# Usage: bench/cpu_per_request.sh [build-dir]   (default: build/ at the repository's root)
# Settings from the environment, with their defaults:
#   PROXY_CPUS=(the first CPU)  LOAD_CPUS=(the next one)  DURATION=8  ROUNDS=2
#   WRK_CONNECTIONS=64  BASELINE=   another gateway executable measured beside
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=cpu_per_request
source "$root/bench/lib.sh"
build=$(cd "${1:-$root/build}" && pwd)
DURATION=${DURATION:-8}
ROUNDS=${ROUNDS:-2}
WRK_CONNECTIONS=${WRK_CONNECTIONS:-64}
BASELINE=${BASELINE:-}
choose_cpus PROXY_CPUS:1 LOAD_CPUS:1
threads=$(count_cpus "$PROXY_CPUS")
[ -z "$BASELINE" ] || [ -x "$BASELINE" ] || bench_fail "BASELINE=$BASELINE is not an executable"
need_tools wrk nginx redis-server redis-cli taskset
build_targets "$build" zenfa gateway_load_upstream
upstream_bin="$build/bench/gateway_load/gateway_load_upstream"
start_scratch

read -r up_port redis_port nginx_port <<<"$("$upstream_bin" --free-ports 3 | tr '\n' ' ')"
taskset -c "$LOAD_CPUS" "$upstream_bin" "$up_port" 1 >"$tmp/upstream.out" 2>&1 &
pids+=($!)
wait_port "$up_port" upstream
start_redis "$redis_port"
taskset -pc "$LOAD_CPUS" "$redis_pid" >/dev/null
token=$(new_token bench)
redis-cli -p "$redis_port" HSET settings api-key "$token" >/dev/null

mkdir -p "$tmp/nginx"
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
worker_processes $threads; daemon off; pid $tmp/nginx/nginx.pid; error_log $tmp/nginx/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/cb; proxy_temp_path $tmp/nginx/px;
  fastcgi_temp_path $tmp/nginx/fc; uwsgi_temp_path $tmp/nginx/uw; scgi_temp_path $tmp/nginx/sc;
  upstream plain_upstream { server 127.0.0.1:$up_port; keepalive 64; }
  server { listen 127.0.0.1:$nginx_port;
    location / { proxy_pass http://plain_upstream; proxy_http_version 1.1; proxy_set_header Connection ""; } }
}
CONF
taskset -c "$PROXY_CPUS" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$nginx_port" nginx

declare -A port_of pids_of
port_of[nginx]=$nginx_port
names=(nginx)
start_gateway() {  # name executable [NAME=value...]
  local name=$1 bin=$2 port
  shift 2
  port=$("$upstream_bin" --free-ports 1)
  env REDIS_HOST="127.0.0.1:$redis_port" VANTORIX_URL="http://127.0.0.1:$up_port/" \
    ZENFA_LISTEN="127.0.0.1:$port" ZENFA_THREADS="$threads" "$@" \
    taskset -c "$PROXY_CPUS" "$bin" 2>/dev/null &
  pids+=($!)
  pids_of[$name]=$!
  port_of[$name]=$port
  names+=("$name")
  wait_port "$port" "$name"
}
start_gateway gateway "$build/zenfa"
start_gateway "gateway, key cache" "$build/zenfa" ZENFA_AUTH_CACHE=on
if [ -n "$BASELINE" ]; then
  start_gateway baseline "$BASELINE"
  start_gateway "baseline, key cache" "$BASELINE" ZENFA_AUTH_CACHE=on
fi
pids_of[nginx]=$(pgrep -d' ' -P "$nginx_pid")

ticks() {  # the user and system clock ticks of the processes given
  local pid total=0
  for pid in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
  echo "$total"
}
hz=$(getconf CLK_TCK)
declare -A cpu_of
echo "proxies on CPUs $PROXY_CPUS ($threads gateway threads, $threads nginx workers); wrk, upstream and redis-server on $LOAD_CPUS"
echo "wrk: $WRK_CONNECTIONS connections, ${DURATION}s a row after 2s, GET /v1.0/device/bench-1/statistics with a bearer token"
printf '%-22s %10s %9s %9s %14s\n' target requests/s p50-ms p99-ms cpu-us/request
url_path="/v1.0/device/bench-1/statistics"
for round in $(seq "$ROUNDS"); do
  for name in "${names[@]}"; do
    url="http://127.0.0.1:${port_of[$name]}$url_path"
    taskset -c "$LOAD_CPUS" wrk -t1 -c"$WRK_CONNECTIONS" -d2s -H "Authorization: Bearer $token" "$url" >/dev/null
    # shellcheck disable=SC2086  # the list of pids splits on purpose
    before=$(ticks ${pids_of[$name]})
    out=$(taskset -c "$LOAD_CPUS" wrk -t1 -c"$WRK_CONNECTIONS" -d"${DURATION}s" --latency \
      -H "Authorization: Bearer $token" "$url")
    # shellcheck disable=SC2086
    after=$(ticks ${pids_of[$name]})
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    cpu=$(awk -v t=$((after - before)) -v n="$requests" -v hz="$hz" 'BEGIN {printf "%.1f", t * 1e6 / hz / n}')
    cpu_of[$name]="${cpu_of[$name]:-} $cpu"
    printf '%-22s %10s %9s %9s %14s\n' "$name" "$(awk '/Requests\/sec/ {print int($2)}' <<<"$out")" \
      "$(awk '$1 == "50%" {print $2}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")" "$cpu"
  done
done
mean() { awk '{s = 0; for (i = 1; i <= NF; i++) s += $i; printf "%.2f", s / NF}' <<<"$1"; }
for name in "${names[@]}"; do
  [ "$name" = nginx ] && continue
  awk -v n="$name" -v a="$(mean "${cpu_of[nginx]}")" -v b="$(mean "${cpu_of[$name]}")" \
    'BEGIN {printf "  nginx CPU / %s CPU per request: %.2f\n", n, a / b}'
done
