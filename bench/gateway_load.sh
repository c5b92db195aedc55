#!/usr/bin/env bash
# Load comparison of the gateway with nginx, on loopback only, stopping by itself. Each proxy
# runs pinned to the same CPUs (PROXY_CPUS), the gateway with one serving thread per CPU of
# them and nginx with as many workers; wrk runs on WRK_CPUS, and the upstream, the HTTPS
# upstream's TLS end (a second nginx) and redis-server on UPSTREAM_CPUS, so that the figures
# compare the proxies on a machine of any size.
#
# Starts a fast upstream (bench/gateway_load/upstream.cpp), a redis-server holding the
# access key, the gateways and nginx as the peer (proxy_pass with a keep-alive pool of 64
# upstream connections), then prints:
#   1. wrk requests/s, p50 and p99 for the upstream alone, nginx and the gateway on a route
#      without hooks with a valid token, and the gateway/nginx ratios of requests/s and p99:
#      with a plain HTTP upstream and with an HTTPS one (nginx answering the same body over
#      TLS, with a self-signed certificate made here and trusted by both proxies), each with the
#      gateway's access-key cache off and on (ZENFA_AUTH_CACHE=on);
#   2. the system calls per request of the gateway and of nginx, by call, over SYSCALL_SECONDS
#      of the same load each (perf stat counting the syscalls tracepoints of the pinned
#      processes: every call counted, none sampled), divided by the requests wrk made then;
#      with the reads that failed with EAGAIN, the calls on the store's connections and the
#      request-log lines' write(2) on standard error beside;
#   3. the requests/s and the gateway's CPU time per request of the plain route with metrics
#      counted (ZENFA_ADMIN_LISTEN set) and without, twice each, alternately, and the ratios;
#   4. the gateway's VmRSS before and with IDLE_CONNECTIONS idle keep-alive connections
#      open, each after one complete request (a fresh gateway);
#   5. the gateway's peak RSS (VmHWM) and the throughput while one STREAM_BYTES reply is
#      streamed through it (a fresh gateway).
# With BASELINE set to another gateway executable (one built from an earlier commit, say),
# its rows in 1 and 2 are measured beside, in the same run.
#
# Usage: bench/gateway_load.sh [build-dir]   (default: build/ at the repository's root)
# Settings from the environment, with their defaults:
#   PROXY_CPUS=(the first two CPUs)  WRK_CPUS=(the next one)  UPSTREAM_CPUS=(the next one)
#       lists such as "0,1" or "4-5"; those not set are chosen from the CPUs this script may
#       run on, after the ones set; too few CPUs stop the script
#   DURATION=10 WARMUP=2 WRK_THREADS=(CPUs of WRK_CPUS) WRK_CONNECTIONS=64
#   SYSCALL_SECONDS=5  0 leaves section 2 out
#   METRICS=1 IDLE_CONNECTIONS=10000 STREAM_BYTES=1073741824   0 leaves section 3, 4 or 5 out
#   UPSTREAM_THREADS=1 BASELINE=
#   GATEWAY_LOG=/dev/null   the gateway writes one line per request to standard error; set a
#                           file name to include the cost of a real file (it grows by about
#                           100 bytes per request)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=gateway_load
source "$root/bench/lib.sh"
build=$(cd "${1:-$root/build}" && pwd)
DURATION=${DURATION:-10}
WARMUP=${WARMUP:-2}
WRK_CONNECTIONS=${WRK_CONNECTIONS:-64}
SYSCALL_SECONDS=${SYSCALL_SECONDS:-5}
METRICS=${METRICS:-1}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-10000}
STREAM_BYTES=${STREAM_BYTES:-1073741824}
UPSTREAM_THREADS=${UPSTREAM_THREADS:-1}
GATEWAY_LOG=${GATEWAY_LOG:-/dev/null}
BASELINE=${BASELINE:-}
choose_cpus PROXY_CPUS:2 WRK_CPUS:1 UPSTREAM_CPUS:1
proxy_threads=$(count_cpus "$PROXY_CPUS")
WRK_THREADS=${WRK_THREADS:-$(count_cpus "$WRK_CPUS")}
[ -z "$BASELINE" ] || [ -x "$BASELINE" ] || bench_fail "BASELINE=$BASELINE is not an executable"

tools=(wrk nginx redis-server redis-cli curl openssl taskset)
[ "$SYSCALL_SECONDS" = 0 ] || tools+=(perf ss)
need_tools "${tools[@]}"
build_targets "$build" zenfa gateway_load_upstream gateway_load_idle
upstream_bin="$build/bench/gateway_load/gateway_load_upstream"
idle_bin="$build/bench/gateway_load/gateway_load_idle"
gateway_bin="$build/zenfa"

# Both ends of 10,000 connections live in this process tree (the gateway and the opener).
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((IDLE_CONNECTIONS + 200)) ]; then
  bench_fail "open-file limit $(ulimit -n) is too low for $IDLE_CONNECTIONS connections"
fi
if [ "$SYSCALL_SECONDS" != 0 ] &&
  ! perf stat -e syscalls:sys_enter_getpid -o /dev/null true 2>/dev/null; then
  bench_fail "perf cannot count the syscalls tracepoints here (SYSCALL_SECONDS=0 leaves them out)"
fi

start_scratch

kb() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN {printf "%.1f MB", k / 1024}'; }

read -r up_port redis_port nginx_port tls_port nginx_tls_port admin_port <<<"$(
  "$upstream_bin" --free-ports 6 | tr '\n' ' ')"

taskset -c "$UPSTREAM_CPUS" "$upstream_bin" "$up_port" "$UPSTREAM_THREADS" \
  >"$tmp/upstream.out" 2>&1 &
pids+=($!)
wait_port "$up_port" upstream

start_redis "$redis_port"
taskset -pc "$UPSTREAM_CPUS" "$redis_pid" >/dev/null
token=$(new_token bench)
redis-cli -p "$redis_port" HSET settings api-key "$token" >/dev/null

mkdir -p "$tmp/nginx" "$tmp/tls"
# The HTTPS upstream's certificate, for the name the proxies use.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -keyout "$tmp/tls/upstream.key" -out "$tmp/tls/upstream.crt" 2>/dev/null
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"  # workers as the current user, not nobody
nginx_conf() {  # directory workers servers: an nginx's whole configuration
  cat <<EOF
$user_line
worker_processes $2;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $1/client_body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  upstream plain_upstream { server 127.0.0.1:$up_port; keepalive 64; }
  upstream tls_upstream { server 127.0.0.1:$tls_port; keepalive 64; }
  proxy_http_version 1.1;
  proxy_set_header Connection "";
$3
}
EOF
}
nginx_conf "$tmp/nginx" "$proxy_threads" "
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
      proxy_ssl_trusted_certificate $tmp/tls/upstream.crt;
    }
  }" >"$tmp/nginx/nginx.conf"
# The HTTPS upstream itself, on the upstream's CPUs: nginx answering with the fast upstream's
# body. It answers itself rather than proxying to the fast upstream, which would double the
# work on those CPUs and make them, not the proxies, the limit of the HTTPS rows.
body=$(curl -s "http://127.0.0.1:$up_port/v1.0/device/bench-1/statistics")
nginx_conf "$tmp/tls" "$(count_cpus "$UPSTREAM_CPUS")" "
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $tmp/tls/upstream.crt;
    ssl_certificate_key $tmp/tls/upstream.key;
    keepalive_requests 1000000;
    location / { default_type application/json; return 200 '$body'; }
  }" >"$tmp/tls/nginx.conf"
taskset -c "$UPSTREAM_CPUS" nginx -p "$tmp/tls" -c "$tmp/tls/nginx.conf" -e "$tmp/tls/error.log" &
pids+=($!)
taskset -c "$PROXY_CPUS" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" \
  -e "$tmp/nginx/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$nginx_port" nginx
wait_port "$tls_port" nginx

# Starts a gateway on PROXY_CPUS, on a free port; sets gateway_pid and gateway_port.
start_gateway() {  # executable upstream-URL [NAME=value...]
  local bin=$1 url=$2
  shift 2
  gateway_port=$("$upstream_bin" --free-ports 1)
  env REDIS_HOST="127.0.0.1:$redis_port" VANTORIX_URL="$url" \
    VANTORIX_URL_CA="$tmp/tls/upstream.crt" ZENFA_LISTEN="127.0.0.1:$gateway_port" \
    ZENFA_THREADS="$proxy_threads" "$@" taskset -c "$PROXY_CPUS" "$bin" 2>>"$GATEWAY_LOG" &
  gateway_pid=$!
  pids+=("$gateway_pid")
  wait_port "$gateway_port" gateway
}

stop_gateway() {  # pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget "$1"
}

path="/v1.0/device/bench-1/statistics"
auth="Authorization: Bearer $token"

# The targets of sections 1 and 2, by name: the port wrk loads and the processes counted.
declare -A port_of pid_of
port_of[upstream]=$up_port
port_of[nginx-plain]=$nginx_port
port_of[nginx-https]=$nginx_tls_port
for _ in $(seq 50); do
  pid_of[nginx-plain]=$(pgrep -d, -P "$nginx_pid" || true)
  [ "$(tr ',' '\n' <<<"${pid_of[nginx-plain]}" | grep -c .)" -ge "$proxy_threads" ] && break
  sleep 0.1
done
pid_of[nginx-https]=${pid_of[nginx-plain]}
gateways=(gateway)
[ -z "$BASELINE" ] || gateways+=(baseline)
for gw in "${gateways[@]}"; do
  bin=$gateway_bin
  [ "$gw" = gateway ] || bin=$BASELINE
  for upstream in plain https; do
    url="http://127.0.0.1:$up_port/"
    [ "$upstream" = plain ] || url="https://localhost:$tls_port/"
    start_gateway "$bin" "$url"
    port_of[$gw-$upstream]=$gateway_port
    pid_of[$gw-$upstream]=$gateway_pid
    start_gateway "$bin" "$url" ZENFA_AUTH_CACHE=on
    port_of[$gw-$upstream-cache]=$gateway_port
    pid_of[$gw-$upstream-cache]=$gateway_pid
  done
done
for name in "${!port_of[@]}"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "$auth" "http://127.0.0.1:${port_of[$name]}$path")
  [ "$code" = 200 ] || bench_fail "$name (port ${port_of[$name]}) answered $code"
done

# Prints "requests/s p50-ms p99-ms requests" from wrk --latency output.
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
    $2 == "requests" && $3 == "in" { n = $1 }
    /Non-2xx|Socket errors/ { print "gateway_load: wrk: " $0 > "/dev/stderr" }
    END { printf "%.0f %.3f %.3f %d\n", rps, p50, p99, n }' "$1"
}

wrk_load() {  # port seconds [wrk option...]: wrk on WRK_CPUS
  local port=$1 seconds=$2
  shift 2
  taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"${seconds}s" "$@" \
    -H "$auth" "http://127.0.0.1:$port$path"
}

run_wrk() {  # name: prints "requests/s p50 p99 requests"
  local out="$tmp/wrk-$1.txt"
  wrk_load "${port_of[$1]}" "$WARMUP" >/dev/null
  wrk_load "${port_of[$1]}" "$DURATION" --latency >"$out"
  parse_wrk "$out"
}

# Like run_wrk, and the CPU time the process `pid` spent per request of the measured run, in
# microseconds ("rps p50 p99 requests us"), from its utime + stime: a figure that another
# load on the machine disturbs far less than requests/s.
run_wrk_cpu() {  # name, port, pid
  local out="$tmp/wrk-$1.txt" before after requests
  wrk_load "$2" "$WARMUP" >/dev/null
  before=$(awk '{print $14 + $15}' "/proc/$3/stat")
  wrk_load "$2" "$DURATION" --latency >"$out"
  after=$(awk '{print $14 + $15}' "/proc/$3/stat")
  requests=$(awk '$2 == "requests" && $3 == "in" {print $1}' "$out")
  echo "$(parse_wrk "$out") $(awk -v t="$((after - before))" -v n="$requests" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f", t / hz * 1e6 / n }')"
}

echo "proxies on CPUs $PROXY_CPUS ($proxy_threads gateway threads, $proxy_threads nginx workers)," \
  "wrk on $WRK_CPUS, upstream, its TLS end and redis-server on $UPSTREAM_CPUS"
echo "wrk: $WRK_THREADS threads, $WRK_CONNECTIONS connections, ${DURATION}s (after ${WARMUP}s" \
  "warm-up), GET $path with a bearer token; gateway log to $GATEWAY_LOG"
[ -z "$BASELINE" ] || echo "baseline: $BASELINE"
row() { printf '%-28s %12s %10s %10s\n' "$@"; }
row target requests/s p50-ms p99-ms
declare -A rps_of p99_of
measure() {  # name label
  local rps p50 p99
  read -r rps p50 p99 _ < <(run_wrk "$1")
  rps_of[$1]=$rps
  p99_of[$1]=$p99
  row "$2" "$rps" "$p50" "$p99"
}
ratio() {  # label gateway-name nginx-name
  awk -v l="$1" -v g="${rps_of[$2]}" -v n="${rps_of[$3]}" -v gp="${p99_of[$2]}" \
    -v np="${p99_of[$3]}" 'BEGIN {
    printf "  %s / nginx: requests/s %.2f, p99 %.2f\n", l, g / n, gp / np }'
}
measure upstream "upstream alone"
for upstream in plain https; do
  measure "nginx-$upstream" "nginx, $upstream"
  for gw in "${gateways[@]}"; do
    measure "$gw-$upstream" "$gw, $upstream"
    measure "$gw-$upstream-cache" "$gw, $upstream, key cache"
  done
  for gw in "${gateways[@]}"; do
    ratio "$gw, $upstream" "$gw-$upstream" "nginx-$upstream"
    ratio "$gw, $upstream, key cache" "$gw-$upstream-cache" "nginx-$upstream"
  done
done

# System calls: perf stat counts, in the kernel, every syscalls tracepoint of the target's
# processes (all their threads) while wrk loads it for SYSCALL_SECONDS; the counts are divided
# by the requests wrk made. Besides the count of each call: the reads that failed with
# EAGAIN, the calls on the store's connections (the process's sockets to redis-server, found
# by ss; an empty filter when it has none) and the write(2)s on standard error (the
# request-log lines, several lines to a write when they come together).
count_syscalls() {  # name: writes "kind call count" lines and "requests N" to $tmp/sys-NAME
  local name=$1 pid store_fds="" call events=() kinds=() requests
  for pid in ${pid_of[$name]//,/ }; do
    store_fds+=$(ss -tnpH state established "dst 127.0.0.1:$redis_port" |
      { grep -o "pid=$pid,fd=[0-9]*" || true; } | sed 's/.*fd=/ || fd == /' | tr -d '\n')
  done
  store_fds=${store_fds# || }
  for call in read recvfrom recvmsg readv; do
    events+=(-e "syscalls:sys_exit_$call" --filter 'ret == -11')
    kinds+=(eagain)
  done
  if [ -n "$store_fds" ]; then
    for call in read write recvfrom sendto recvmsg sendmsg readv writev; do
      events+=(-e "syscalls:sys_enter_$call" --filter "$store_fds")
      kinds+=(store)
    done
  fi
  events+=(-e syscalls:sys_enter_write --filter 'fd == 2')
  kinds+=(log)
  wrk_load "${port_of[$name]}" "$WARMUP" >/dev/null
  # The window is wrk's run: perf stat counts for as long as its command runs.
  perf stat -x, "${events[@]}" -e 'syscalls:sys_enter_*' -p "${pid_of[$name]}" \
    -o "$tmp/perf-$name.csv" -- taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" \
    -c"$WRK_CONNECTIONS" -d"${SYSCALL_SECONDS}s" -H "$auth" \
    "http://127.0.0.1:${port_of[$name]}$path" >"$tmp/wrk-sys-$name.txt"
  read -r _ _ _ requests < <(parse_wrk "$tmp/wrk-sys-$name.txt")
  awk -F, -v kinds="${kinds[*]}" -v n="$requests" '
    BEGIN { split(kinds, kind, " ") }
    /^#/ || NF < 3 { next }
    {
      i++
      c = $3; sub(/^syscalls:sys_(enter|exit)_/, "", c)
      v = ($1 ~ /^[0-9]+$/) ? $1 : 0
      print (i in kind ? kind[i] : "all"), c, v
    }
    END { print "requests", n }' "$tmp/perf-$name.csv" >"$tmp/sys-$name"
}
# One column per target: each call per request, the largest first (those under 0.005 in
# every column left out), then the parts and the totals.
syscall_table() {  # name...
  local name files=()
  for name in "$@"; do files+=("$tmp/sys-$name"); done
  awk -v names="$*" '
    BEGIN { nt = split(names, name, " ") }
    FNR == 1 { t++ }
    $1 == "requests" { n[t] = $2; next }
    { count[$1, $2, t] += $3; if ($1 == "all") calls[$2] = 1 }
    END {
      printf "%-26s", "per request"
      for (t = 1; t <= nt; t++) {
        label = name[t]
        sub(/-(plain|https)/, "", label)
        sub(/-cache$/, "+cache", label)
        printf " %14s", label
      }
      printf "\n"
      m = 0
      for (c in calls) {
        top = 0
        for (t = 1; t <= nt; t++) {
          v = n[t] > 0 ? count["all", c, t] / n[t] : 0
          if (v > top) top = v
        }
        if (top >= 0.005) { m++; order[m] = c; size[c] = top }
      }
      for (i = 1; i <= m; i++)  # by size, largest first
        for (j = i + 1; j <= m; j++)
          if (size[order[j]] > size[order[i]]) { c = order[i]; order[i] = order[j]; order[j] = c }
      for (i = 1; i <= m; i++) line(order[i], "all", order[i], 1)
      line("total", "all", "", 0)
      line("  reads failing EAGAIN", "eagain", "", 0)
      line("  on the store", "store", "", 0)
      line("  log write(2)", "log", "", 0)
      printf "%-26s", "total less store and log"
      for (t = 1; t <= nt; t++) {
        v = 0
        for (c in calls) v += count["all", c, t] - count["store", c, t]
        v -= count["log", "write", t]
        printf " %14.2f", (n[t] > 0 ? v / n[t] : 0)
      }
      printf "\n"
      printf "%-26s", "requests counted"
      for (t = 1; t <= nt; t++) printf " %14d", n[t]
      printf "\n"
    }
    # One row: the calls of `kind` named `call`, or all of them when `call` is empty.
    function line(label, kind, call, one,    t, v, c) {
      printf "%-26s", label
      for (t = 1; t <= nt; t++) {
        v = 0
        if (one) v = count[kind, call, t]
        else for (c in calls) v += count[kind, c, t]
        printf " %14.2f", (n[t] > 0 ? v / n[t] : 0)
      }
      printf "\n"
    }' "${files[@]}"
}
if [ "$SYSCALL_SECONDS" != 0 ]; then
  echo
  echo "system calls per request, over ${SYSCALL_SECONDS}s of the same load each:"
  for upstream in plain https; do
    echo "$upstream upstream:"
    names=("nginx-$upstream")
    for gw in "${gateways[@]}"; do names+=("$gw-$upstream" "$gw-$upstream-cache"); done
    for name in "${names[@]}"; do count_syscalls "$name"; done
    syscall_table "${names[@]}"
  done
fi

for name in "${!pid_of[@]}"; do
  [[ $name == gateway-* ]] || continue
  echo "$name after the load: VmRSS $(mb "$(kb "${pid_of[$name]}" VmRSS)")," \
    "VmHWM $(mb "$(kb "${pid_of[$name]}" VmHWM)")"
done
for name in "${!pid_of[@]}"; do
  [[ $name == nginx-* ]] || stop_gateway "${pid_of[$name]}"
done

# The cost of metrics: the plain route on a gateway with the admin listener (so counting
# on), beside one without, alternately twice so that drift falls on both.
if [ "$METRICS" != 0 ]; then
  echo
  start_gateway "$gateway_bin" "http://127.0.0.1:$up_port/"
  plain_pid=$gateway_pid
  plain_port=$gateway_port
  start_gateway "$gateway_bin" "http://127.0.0.1:$up_port/" ZENFA_ADMIN_LISTEN="127.0.0.1:$admin_port"
  metrics_pid=$gateway_pid
  metrics_port=$gateway_port
  off_total=0
  on_total=0
  off_cpu=0
  on_cpu=0
  for round in 1 2; do
    read -r off_rps off_p50 off_p99 _ off_us < <(run_wrk_cpu "metrics-off-$round" "$plain_port" "$plain_pid")
    read -r on_rps on_p50 on_p99 _ on_us < <(run_wrk_cpu "metrics-on-$round" "$metrics_port" "$metrics_pid")
    printf '%-28s %12s %10s %10s %8s us/request\n' "gateway, no metrics" "$off_rps" "$off_p50" "$off_p99" "$off_us"
    printf '%-28s %12s %10s %10s %8s us/request\n' "gateway, metrics" "$on_rps" "$on_p50" "$on_p99" "$on_us"
    off_total=$((off_total + off_rps))
    on_total=$((on_total + on_rps))
    off_cpu=$(awk -v a="$off_cpu" -v b="$off_us" 'BEGIN {print a + b}')
    on_cpu=$(awk -v a="$on_cpu" -v b="$on_us" 'BEGIN {print a + b}')
  done
  scraped=$(curl -s "http://127.0.0.1:$admin_port/metrics" | grep -c '^zenfa_http_requests_total{' || true)
  awk -v on="$on_total" -v off="$off_total" -v oc="$on_cpu" -v fc="$off_cpu" -v s="$scraped" 'BEGIN {
    printf "metrics on/off: requests/s %.3f (aim >= 0.98), CPU per request %.3f; %s request series scraped\n", on / off, oc / fc, s }'
  stop_gateway "$metrics_pid"
  stop_gateway "$plain_pid"
fi

# Idle connections: a fresh gateway, warmed by one request.
if [ "$IDLE_CONNECTIONS" != 0 ]; then
  echo
  start_gateway "$gateway_bin" "http://127.0.0.1:$up_port/"
  curl -s -o /dev/null -H "$auth" "http://127.0.0.1:$gateway_port$path"
  before=$(kb "$gateway_pid" VmRSS)
  "$idle_bin" "$gateway_port" "$IDLE_CONNECTIONS" "$path" "$token" 120 >"$tmp/idle.out" 2>&1 &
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
  forget "$idle_pid"
  echo "idle keep-alive connections (each after one complete request): $opened open, $failed failed"
  echo "gateway VmRSS: before $(mb "$before"), with them open $(mb "$with") (aim < 100 MB)"
  stop_gateway "$gateway_pid"
fi

# Streaming: a fresh gateway, one reply of STREAM_BYTES through a route without hooks.
if [ "$STREAM_BYTES" != 0 ]; then
  echo
  start_gateway "$gateway_bin" "http://127.0.0.1:$up_port/"
  read -r size seconds speed < <(taskset -c "$WRK_CPUS" curl -s -o /dev/null --max-time 300 \
    -H "$auth" -w '%{size_download} %{time_total} %{speed_download}\n' \
    "http://127.0.0.1:$gateway_port/v1.0/device/stream/statistics?bytes=$STREAM_BYTES")
  [ "$size" = "$STREAM_BYTES" ] || echo "gateway_load: streamed $size of $STREAM_BYTES bytes" >&2
  awk -v b="$size" -v t="$seconds" -v s="$speed" 'BEGIN {
    printf "streamed %d bytes in %.2f s: %.0f MB/s\n", b, t, s / 1048576 }'
  echo "gateway VmHWM while streaming: $(mb "$(kb "$gateway_pid" VmHWM)") (aim < 64 MB)"
  stop_gateway "$gateway_pid"
fi
