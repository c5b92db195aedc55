#!/usr/bin/env bash
# Light requests beside heavy ones on the same serving threads, on loopback only, stopping by
# itself. The gateway is pinned to GATEWAY_CPUS (two by default) and runs one serving thread
# per CPU of those (it follows its affinity; ZENFA_THREADS says so too), so that every
# client shares the two threads; the upstream (bench/handlers_load/), redis-server and wrk
# run on the other CPUs. Prints the p50 and p99 latency, measured by wrk, of light requests
# (GetDeviceStatistics, a route without hooks, on LIGHT_CONNECTIONS connections):
#   1. alone;
#   2. while HEAVY_CONNECTIONS clients each send, one after the other, EditWebsite requests
#      with a JSON payload of PAYLOAD_BYTES (default 10 MiB: the cap on JSON bodies the
#      gateway reads), which the gateway decodes to check, to strip and to merge;
#   3. while HEAVY_CONNECTIONS clients each ask, one after the other, for SearchWebsite
#      replies of WEBSITES websites (64 MB by default, under the 64 MiB cap on the replies the
#      gateway filters), each website completed with its stored load-balancer settings.
#   4. while HEAVY_CONNECTIONS clients each send, one after the other, EditServer requests
#      with a form body of FORM_BYTES (default 9 MiB, under the 10 MiB form cap): "ip=" and
#      commas, an address list of millions of empty items, which the gateway parses and
#      cleans to check.
# Beside each it prints the heavy requests completed, so that a heavy road that simply
# stopped would show. The aim: light p99 under 20 ms under either load.
#
# Usage: bench/heavy_load.sh [build-dir]   (default: build/ at the repository's root)
# Settings from the environment, with their defaults:
#   DURATION=10 LIGHT_CONNECTIONS=16 HEAVY_CONNECTIONS=4 PAYLOAD_BYTES=10485760
#   FORM_BYTES=9437184
#   WEBSITES=270000 GATEWAY_LOG=/dev/null
#   GATEWAY_CPUS=(the first two CPUs) OTHER_CPUS=(the rest)   lists such as "0,1" or "2-7",
#            chosen from the CPUs this script may run on when not set; too few stop it
#   NICE=0   the niceness of every process the script starts: on a machine shared with other
#            work, a negative one (as root) keeps that work from disturbing the figures
#   THREADS_PER_CPU=1   0 gives the gateway one serving thread per CPU of the machine, all of
#            them on GATEWAY_CPUS: light and heavy requests then mostly run on threads of their
#            own, which the kernel's scheduler shares out
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=heavy_load
source "$root/bench/lib.sh"
build=$(cd "${1:-$root/build}" && pwd)
DURATION=${DURATION:-10}
LIGHT_CONNECTIONS=${LIGHT_CONNECTIONS:-16}
HEAVY_CONNECTIONS=${HEAVY_CONNECTIONS:-4}
PAYLOAD_BYTES=${PAYLOAD_BYTES:-10485760}
FORM_BYTES=${FORM_BYTES:-9437184}
WEBSITES=${WEBSITES:-270000}
GATEWAY_LOG=${GATEWAY_LOG:-/dev/null}
NICE=${NICE:-0}
THREADS_PER_CPU=${THREADS_PER_CPU:-1}
choose_cpus GATEWAY_CPUS:2 OTHER_CPUS:rest

need_tools wrk redis-server redis-cli curl taskset
build_targets "$build" zenfa handlers_load_upstream
upstream_bin="$build/bench/handlers_load/handlers_load_upstream"
gateway_threads=$(count_cpus "$GATEWAY_CPUS")
[ "$THREADS_PER_CPU" = 1 ] || gateway_threads=$(nproc --all)
gateway_bin="$build/zenfa"
# Run in the foreground only: in the background, $! would be a subshell, not the program.
on_others() { nice -n "$NICE" taskset -c "$OTHER_CPUS" "$@"; }

start_scratch

read -r up_port redis_port gw_port <<<"$("$upstream_bin" --free-ports 3 | tr '\n' ' ')"

nice -n "$NICE" taskset -c "$OTHER_CPUS" "$upstream_bin" "$up_port" "$WEBSITES" \
  >"$tmp/upstream.out" 2>&1 &
pids+=($!)
# Making the list takes the upstream a moment before it listens.
for _ in $(seq 300); do grep -qs listening "$tmp/upstream.out" && break; sleep 0.1; done
wait_port "$up_port" upstream

start_redis "$redis_port"
taskset -pc "$OTHER_CPUS" "$redis_pid" >/dev/null
renice -n "$NICE" -p "$redis_pid" >/dev/null
rcli() { redis-cli -p "$redis_port" "$@"; }
token=$(new_token bench)
rcli HSET settings api-key "$token" >/dev/null
rcli SADD settings:cluster:ipv4 10.200.0.1 >/dev/null
rcli SADD settings:cluster:ipv6 2001:db8::200 >/dev/null
# A stored record for every listed website, so that each one's settings are a real read.
record='{"domain":"site-%d.example","options":{"force_https":"1","certs_issuer":"1"},"version":1}'
awk -v n="$WEBSITES" -v r="$record" 'BEGIN {
  for (i = 0; i < n; i++) printf "SET ic:domain:site-%d.example \x27" r "\x27\n", i, i
}' | rcli --pipe >/dev/null

REDIS_HOST="127.0.0.1:$redis_port" VANTORIX_URL="http://127.0.0.1:$up_port/" \
  ZENFA_LISTEN="127.0.0.1:$gw_port" ZENFA_THREADS="$gateway_threads" \
  nice -n "$NICE" taskset -c "$GATEWAY_CPUS" "$gateway_bin" 2>>"$GATEWAY_LOG" &
pids+=($!)
wait_port "$gw_port" gateway
base="http://127.0.0.1:$gw_port"
light_path=/v1.0/device/bench-1/statistics

# The heavy payload: a website whose subdomains and rules fill PAYLOAD_BYTES, the largest
# JSON body the gateway will read. Built once by wrk's Lua, which keeps it as its body.
cat >"$tmp/edit.lua" <<EOF
wrk.method = "PUT"
wrk.headers["Authorization"] = "Bearer $token"
wrk.headers["Content-Type"] = "application/json"
local head = '{"domain":"bench.example","ip":["10.0.0.7:443"],"subdomain":['
local parts, size, i = {head}, #head, 0
while size < $PAYLOAD_BYTES / 2 do
  local s = string.format('"w%07d.bench.example",', i)
  parts[#parts + 1] = s
  size, i = size + #s, i + 1
end
parts[#parts + 1] = '"bench.example"],"settings":{"rules":{'
size = size + #parts[#parts]
i = 0
while size < $PAYLOAD_BYTES - 64 do
  local s = string.format('"rule%07d":"on",', i)
  parts[#parts + 1] = s
  size, i = size + #s, i + 1
end
parts[#parts + 1] = '"last":"on"},"loadbalancer":{"force_https":true}}}'
wrk.body = table.concat(parts)
EOF
cat >"$tmp/form.lua" <<EOF
wrk.method = "PUT"
wrk.headers["Authorization"] = "Bearer $token"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "ip=" .. string.rep(",", $FORM_BYTES - 3)
EOF
cat >"$tmp/get.lua" <<EOF
wrk.headers["Authorization"] = "Bearer $token"
EOF

# Each road once by hand first: a wrong reply must stop the run, not be measured.
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base$light_path")
[ "$code" = 200 ] || bench_fail "GET $light_path answered $code"
read -r code size < <(curl -s -o "$tmp/list" -w '%{http_code} %{size_download}\n' --max-time 120 \
  -H "Authorization: Bearer $token" "$base/v1.0/website")
[ "$code" = 200 ] || bench_fail "GET /v1.0/website answered $code"
grep -q '"certs_issuer":"zerossl"' "$tmp/list" ||
  bench_fail "the websites lack their stored settings"
up_size=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$up_port/v1.0/website")
reply_mb=$(awk -v b="$up_size" 'BEGIN {printf "%.0f", b / 1e6}')
filtered_mb=$(awk -v b="$size" 'BEGIN {printf "%.0f", b / 1e6}')
rm -f "$tmp/list"

# Prints "requests p50-ms p99-ms" from wrk --latency output.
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
    $2 == "requests" && $3 == "in" { n = $1 }
    /Non-2xx|Socket errors/ { print "heavy_load: wrk: " $0 > "/dev/stderr" }
    END { printf "%d %.3f %.3f\n", n, p50, p99 }' "$1"
}

light() {  # name: wrk's light load for DURATION seconds; prints "requests p50 p99"
  on_others wrk -t2 -c"$LIGHT_CONNECTIONS" -d"${DURATION}s" --latency -s "$tmp/get.lua" \
    "$base$light_path" >"$tmp/light-$1.txt"
  parse_wrk "$tmp/light-$1.txt"
}

# The light load while HEAVY_CONNECTIONS clients repeat a heavy request (wrk with a script),
# from a second before the light load to a second after it.
beside() {  # name heavy-script heavy-path
  local heavy_pid
  nice -n "$NICE" taskset -c "$OTHER_CPUS" wrk -t"$HEAVY_CONNECTIONS" -c"$HEAVY_CONNECTIONS" \
    -d"$((DURATION + 2))s" \
    --timeout 60s --latency -s "$2" "$base$3" >"$tmp/heavy-$1.txt" &
  heavy_pid=$!
  pids+=("$heavy_pid")
  sleep 1
  read -r light_n light_p50 light_p99 < <(light "$1")
  wait "$heavy_pid" || true
  forget "$heavy_pid"
  read -r heavy_n _ heavy_p99 < <(parse_wrk "$tmp/heavy-$1.txt")
  printf '%-34s %9s %9s %9s   %s heavy requests (p99 %s ms)\n' "$4" "$light_n" "$light_p50" \
    "$light_p99" "$heavy_n" "$heavy_p99"
}

echo "gateway on CPUs $GATEWAY_CPUS with $gateway_threads serving threads, the rest on" \
  "$OTHER_CPUS (niceness $NICE); light: $LIGHT_CONNECTIONS connections, GET $light_path," \
  "${DURATION}s each"
printf '%-34s %9s %9s %9s\n' "light requests" requests p50-ms p99-ms
on_others wrk -t2 -c"$LIGHT_CONNECTIONS" -d2s -s "$tmp/get.lua" "$base$light_path" >/dev/null
read -r n p50 p99 < <(light alone)
printf '%-34s %9s %9s %9s\n' "alone" "$n" "$p50" "$p99"
beside payload "$tmp/edit.lua" /v1.0/website/bench.example \
  "$HEAVY_CONNECTIONS x $((PAYLOAD_BYTES / 1048576)) MiB EditWebsite"
beside reply "$tmp/get.lua" /v1.0/website \
  "$HEAVY_CONNECTIONS x $reply_mb MB SearchWebsite"
beside form "$tmp/form.lua" /v1.0/server/bench-1 \
  "$HEAVY_CONNECTIONS x $((FORM_BYTES / 1048576)) MiB form EditServer"
echo "(SearchWebsite: $WEBSITES websites, $reply_mb MB from the upstream, $filtered_mb MB filtered)"
echo "(aim: light p99 under 20 ms beside either heavy load)"
