#!/usr/bin/env bash
# Load comparison of the gateway with nginx, on loopback only, stopping by itself.
#
# Starts a fast upstream (bench/gateway_load/upstream.cpp), a redis-server holding the
# access key, the gateway and nginx as the peer (proxy_pass with a keep-alive pool of 64
# upstream connections), then prints:
#   1. wrk requests/s, p50 and p99 for the upstream alone, nginx and the gateway on a route
#      without hooks with a valid token, and the gateway/nginx ratios: once with a plain
#      HTTP upstream, once with an HTTPS one (nginx terminating TLS in front of the same
#      upstream, with a self-signed certificate made here and trusted by both proxies);
#   2. the requests/s and the gateway's CPU time per request of the plain route with metrics
#      counted (ZENFA_ADMIN_LISTEN set) and without, twice each, alternately, and the ratios;
#   3. the gateway's VmRSS before and with IDLE_CONNECTIONS idle keep-alive connections
#      open, each after one complete request (a fresh gateway);
#   4. the gateway's peak RSS (VmHWM) and the throughput while one STREAM_BYTES reply is
#      streamed through it (a fresh gateway).
#
# Usage: bench/gateway_load.sh [build-dir]   (default: build/ at the repository's root)
# Settings from the environment, with their defaults:
#   DURATION=10 WARMUP=2 WRK_THREADS=2 WRK_CONNECTIONS=64 IDLE_CONNECTIONS=10000
#   STREAM_BYTES=1073741824 UPSTREAM_THREADS=1
#   GATEWAY_LOG=/dev/null   the gateway writes one line per request to standard error: one
#                           write(2) per request; set a file name to include the cost of a
#                           real file (it grows by about 100 bytes per request)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=gateway_load
source "$root/bench/lib.sh"
build=$(cd "${1:-$root/build}" && pwd)
DURATION=${DURATION:-10}
WARMUP=${WARMUP:-2}
WRK_THREADS=${WRK_THREADS:-2}
WRK_CONNECTIONS=${WRK_CONNECTIONS:-64}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-10000}
STREAM_BYTES=${STREAM_BYTES:-1073741824}
UPSTREAM_THREADS=${UPSTREAM_THREADS:-1}
GATEWAY_LOG=${GATEWAY_LOG:-/dev/null}
threads=$(nproc)  # the gateway runs one thread per core; nginx gets as many workers

need_tools wrk nginx redis-server redis-cli curl openssl
build_targets "$build" zenfa gateway_load_upstream gateway_load_idle
upstream_bin="$build/bench/gateway_load/gateway_load_upstream"
idle_bin="$build/bench/gateway_load/gateway_load_idle"
gateway_bin="$build/zenfa"

# Both ends of 10,000 connections live in this process tree (the gateway and the opener).
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((IDLE_CONNECTIONS + 200)) ]; then
  echo "gateway_load: open-file limit $(ulimit -n) is too low for $IDLE_CONNECTIONS connections" >&2
  exit 1
fi

start_scratch

kb() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN {printf "%.1f MB", k / 1024}'; }

read -r up_port redis_port nginx_port gw1_port gw2_port gw3_port tls_port nginx_tls_port gw4_port \
  gw5_port admin_port <<<"$("$upstream_bin" --free-ports 11 | tr '\n' ' ')"

"$upstream_bin" "$up_port" "$UPSTREAM_THREADS" >"$tmp/upstream.out" 2>&1 &
pids+=($!)
wait_port "$up_port" upstream

start_redis "$redis_port"
token=$(new_token bench)
redis-cli -p "$redis_port" HSET settings api-key "$token" >/dev/null

mkdir -p "$tmp/nginx"
# The HTTPS upstream's certificate, for the name the proxies use.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -keyout "$tmp/nginx/upstream.key" -out "$tmp/nginx/upstream.crt" 2>/dev/null
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"  # workers as the current user, not nobody
cat >"$tmp/nginx/nginx.conf" <<EOF
$user_line
worker_processes $threads;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/client_body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  upstream plain_upstream { server 127.0.0.1:$up_port; keepalive 64; }
  upstream tls_upstream { server 127.0.0.1:$tls_port; keepalive 64; }
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  # The peer, plain HTTP upstream.
  server {
    listen 127.0.0.1:$nginx_port;
    location / { proxy_pass http://plain_upstream; }
  }
  # The peer, HTTPS upstream: verified, sessions reused (nginx's default).
  server {
    listen 127.0.0.1:$nginx_tls_port;
    location / {
      proxy_pass https://tls_upstream;
      proxy_ssl_name localhost;
      proxy_ssl_server_name on;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $tmp/nginx/upstream.crt;
    }
  }
  # The HTTPS upstream itself: TLS in front of the fast upstream.
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $tmp/nginx/upstream.crt;
    ssl_certificate_key $tmp/nginx/upstream.key;
    keepalive_requests 100000;
    location / { proxy_pass http://plain_upstream; }
  }
}
EOF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
pids+=($!)
wait_port "$nginx_port" nginx
wait_port "$tls_port" nginx

start_gateway() {  # port [upstream URL] [admin address]; sets gateway_pid
  REDIS_HOST="127.0.0.1:$redis_port" VANTORIX_URL="${2:-http://127.0.0.1:$up_port/}" \
    VANTORIX_URL_CA="$tmp/nginx/upstream.crt" ZENFA_ADMIN_LISTEN="${3:-}" \
    ZENFA_LISTEN="127.0.0.1:$1" "$gateway_bin" 2>>"$GATEWAY_LOG" &
  gateway_pid=$!
  pids+=("$gateway_pid")
  wait_port "$1" gateway
}

stop_gateway() {
  kill "$gateway_pid" 2>/dev/null || true
  wait "$gateway_pid" 2>/dev/null || true
}

path="/v1.0/device/bench-1/statistics"
auth="Authorization: Bearer $token"
start_gateway "$gw1_port"
plain_gateway_pid=$gateway_pid
start_gateway "$gw4_port" "https://localhost:$tls_port/"
tls_gateway_pid=$gateway_pid
for port in "$up_port" "$nginx_port" "$gw1_port" "$nginx_tls_port" "$gw4_port"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "http://127.0.0.1:$port$path")
  [ "$code" = 200 ] || bench_fail "port $port answered $code"
done

# Prints "requests/s p50-ms p99-ms" from wrk --latency output.
parse_wrk() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v
    }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 }
    /Non-2xx|Socket errors/ { print "gateway_load: wrk: " $0 > "/dev/stderr" }
    END { printf "%.0f %.3f %.3f\n", rps, p50, p99 }' "$1"
}

run_wrk() {  # name, port
  local out="$tmp/wrk-$1.txt"
  wrk -t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"${WARMUP}s" -H "$auth" \
    "http://127.0.0.1:$2$path" >/dev/null
  wrk -t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"${DURATION}s" --latency -H "$auth" \
    "http://127.0.0.1:$2$path" >"$out"
  parse_wrk "$out"
}

# Like run_wrk, and the CPU time the process `pid` spent per request of the measured run, in
# microseconds ("rps p50 p99 us"), from its utime + stime: a figure that another load on the
# machine disturbs far less than requests/s.
run_wrk_cpu() {  # name, port, pid
  local out="$tmp/wrk-$1.txt" before after requests
  wrk -t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"${WARMUP}s" -H "$auth" \
    "http://127.0.0.1:$2$path" >/dev/null
  before=$(awk '{print $14 + $15}' "/proc/$3/stat")
  wrk -t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"${DURATION}s" --latency -H "$auth" \
    "http://127.0.0.1:$2$path" >"$out"
  after=$(awk '{print $14 + $15}' "/proc/$3/stat")
  requests=$(awk '$2 == "requests" && $3 == "in" {print $1}' "$out")
  echo "$(parse_wrk "$out") $(awk -v t="$((after - before))" -v n="$requests" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f", t / hz * 1e6 / n }')"
}

echo "wrk: $WRK_THREADS threads, $WRK_CONNECTIONS connections, ${DURATION}s (after ${WARMUP}s warm-up)," \
  "GET $path with a bearer token; $threads cores; gateway log to $GATEWAY_LOG"
printf '%-16s %12s %10s %10s\n' target requests/s p50-ms p99-ms
read -r up_rps up_p50 up_p99 < <(run_wrk upstream "$up_port")
printf '%-16s %12s %10s %10s\n' upstream "$up_rps" "$up_p50" "$up_p99"
compare() {  # label, nginx port, gateway port, requests/s aim
  local ng_rps ng_p50 ng_p99 gw_rps gw_p50 gw_p99
  read -r ng_rps ng_p50 ng_p99 < <(run_wrk "nginx-$1" "$2")
  printf '%-16s %12s %10s %10s\n' "nginx, $1" "$ng_rps" "$ng_p50" "$ng_p99"
  read -r gw_rps gw_p50 gw_p99 < <(run_wrk "gateway-$1" "$3")
  printf '%-16s %12s %10s %10s\n' "gateway, $1" "$gw_rps" "$gw_p50" "$gw_p99"
  awk -v l="$1" -v a="$4" -v g="$gw_rps" -v n="$ng_rps" -v gp="$gw_p99" -v np="$ng_p99" 'BEGIN {
    printf "gateway/nginx, %s: requests/s %.2f (aim >= %s), p99 %.2f (aim <= 1.50)\n", l, g / n, a, gp / np }'
}
compare plain "$nginx_port" "$gw1_port" 0.90
compare https "$nginx_tls_port" "$gw4_port" 1.00

# The cost of metrics: the plain route on a gateway with the admin listener (so counting
# on), beside the one without, alternately twice so that drift falls on both.
start_gateway "$gw5_port" "" "127.0.0.1:$admin_port"
metrics_gateway_pid=$gateway_pid
off_total=0
on_total=0
off_cpu=0
on_cpu=0
for round in 1 2; do
  read -r off_rps off_p50 off_p99 off_us < <(run_wrk_cpu "metrics-off-$round" "$gw1_port" "$plain_gateway_pid")
  read -r on_rps on_p50 on_p99 on_us < <(run_wrk_cpu "metrics-on-$round" "$gw5_port" "$metrics_gateway_pid")
  printf '%-16s %12s %10s %10s %8s us/request\n' "gateway, no metrics" "$off_rps" "$off_p50" "$off_p99" "$off_us"
  printf '%-16s %12s %10s %10s %8s us/request\n' "gateway, metrics" "$on_rps" "$on_p50" "$on_p99" "$on_us"
  off_total=$((off_total + off_rps))
  on_total=$((on_total + on_rps))
  off_cpu=$(awk -v a="$off_cpu" -v b="$off_us" 'BEGIN {print a + b}')
  on_cpu=$(awk -v a="$on_cpu" -v b="$on_us" 'BEGIN {print a + b}')
done
scraped=$(curl -s "http://127.0.0.1:$admin_port/metrics" | grep -c '^zenfa_http_requests_total{' || true)
awk -v on="$on_total" -v off="$off_total" -v oc="$on_cpu" -v fc="$off_cpu" -v s="$scraped" 'BEGIN {
  printf "metrics on/off: requests/s %.3f (aim >= 0.98), CPU per request %.3f; %s request series scraped\n", on / off, oc / fc, s }'
stop_gateway
for pid in "$plain_gateway_pid" "$tls_gateway_pid"; do
  echo "gateway after the load: VmRSS $(mb "$(kb "$pid" VmRSS)"), VmHWM $(mb "$(kb "$pid" VmHWM)")"
done
stop_gateway
gateway_pid=$plain_gateway_pid
stop_gateway

# Idle connections: a fresh gateway, warmed by one request.
start_gateway "$gw2_port"
curl -s -o /dev/null -H "$auth" "http://127.0.0.1:$gw2_port$path"
before=$(kb "$gateway_pid" VmRSS)
"$idle_bin" "$gw2_port" "$IDLE_CONNECTIONS" "$path" "$token" 120 >"$tmp/idle.out" 2>&1 &
idle_pid=$!
pids+=("$idle_pid")
for _ in $(seq 1200); do
  grep -qs ready "$tmp/idle.out" && break
  kill -0 "$idle_pid" 2>/dev/null || break
  sleep 0.1
done
read -r _ opened failed <"$tmp/idle.out" || bench_fail "idle opener did not finish"
sleep 1  # let the gateway settle on the idle connections
with=$(kb "$gateway_pid" VmRSS)
kill "$idle_pid" 2>/dev/null || true
wait "$idle_pid" 2>/dev/null || true
echo "idle keep-alive connections (each after one complete request): $opened open, $failed failed"
echo "gateway VmRSS: before $(mb "$before"), with them open $(mb "$with") (aim < 100 MB)"
stop_gateway

# Streaming: a fresh gateway, one reply of STREAM_BYTES through a route without hooks.
start_gateway "$gw3_port"
read -r size seconds speed < <(curl -s -o /dev/null --max-time 300 -H "$auth" \
  -w '%{size_download} %{time_total} %{speed_download}\n' \
  "http://127.0.0.1:$gw3_port/v1.0/device/stream/statistics?bytes=$STREAM_BYTES")
[ "$size" = "$STREAM_BYTES" ] || echo "gateway_load: streamed $size of $STREAM_BYTES bytes" >&2
awk -v b="$size" -v t="$seconds" -v s="$speed" 'BEGIN {
  printf "streamed %d bytes in %.2f s: %.0f MB/s\n", b, t, s / 1048576 }'
echo "gateway VmHWM while streaming: $(mb "$(kb "$gateway_pid" VmHWM)") (aim < 64 MB)"
stop_gateway
