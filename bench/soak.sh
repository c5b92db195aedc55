#!/usr/bin/env bash
# Soak of the gateway executable: growth of memory, descriptors and connections over a long
# run of mixed traffic, on loopback only, stopping by itself. Not run by CI or ctest.
#
# Starts a redis-server (data in a temp dir, the access key set), the soak's own upstream
# and traffic driver (bench/soak/) and the gateway with its admin listener, then for
# DURATION seconds sends CONNECTIONS clients' mixed traffic at about RATE requests/s:
# routes without hooks, filtered replies (device and website lists, a website, the version),
# website saves (PUT and POST JSON: the record is written and the domain queued), website
# deletions (record deleted, deletion published), failures (wrong token 403, unknown path
# 404, a loopback address refused with 409, an upstream answering 500 or resetting the
# connection) and clients that leave mid-request, before the reply and mid-reply. Websites
# are drawn from a hundred names, so the store stays small; "website_queue" is trimmed to
# its QUEUE_KEEP newest entries at every sample (its length before trimming is shown).
# Half-way through, the store is killed (-9) and started again on the same port, its data
# gone, and the key set again.
#
# Every SAMPLE seconds the driver pauses until no request is in flight, and a line gives
# the elapsed time, the gateway's VmRSS, its open descriptors (/proc/PID/fd), its open
# client connections (zenfa_http_connections_open) and idle upstream connections
# (zenfa_upstream_connections_idle) from /metrics, and the traffic counts so far. At the
# end the gateway gets SIGTERM with the driver's idle connections open and must drain and
# exit 0; the script prints its exit status, the growth of each figure from the first
# sample after WARMUP seconds to the last (aim: at most 5 %, PASS or FAIL each; also the
# descriptors less the idle upstream connections, which follow the concurrency of the
# moment), the replies by kind and by status, and whether LeakSanitizer wrote anything to
# the gateway's standard error (a sanitizer build checks for leaks when the drain ends; a
# leak makes it exit 1, AddressSanitizer's status, which only that text tells apart from
# the gateway's own).
#
# Usage: bench/soak.sh [build-dir]   (default: build/ at the repository's root)
# The driver comes from the build dir when it builds the benchmarks (ZENFA_BENCH=ON), else
# from build/ (so build-asan, configured without them, runs the same driver).
# Settings from the environment, with their defaults:
#   DURATION=600 SAMPLE=10 WARMUP=60 CONNECTIONS=16 RATE=400 QUEUE_KEEP=1000
#   GATEWAY_LOG=   a file to keep the gateway's standard error in (one line per request);
#                  by default it is read for LeakSanitizer and deleted
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=soak
source "$root/bench/lib.sh"
build=$(cd "${1:-$root/build}" && pwd)
DURATION=${DURATION:-600}
SAMPLE=${SAMPLE:-10}
WARMUP=${WARMUP:-60}
CONNECTIONS=${CONNECTIONS:-16}
RATE=${RATE:-400}
QUEUE_KEEP=${QUEUE_KEEP:-1000}
GATEWAY_LOG=${GATEWAY_LOG:-}

need_tools redis-server redis-cli curl
cache_has() { grep -qs "^$2:BOOL=ON" "$1/CMakeCache.txt"; }
driver_build=$build
cache_has "$build" ZENFA_BENCH || driver_build=$root/build
cache_has "$driver_build" ZENFA_BENCH || {
  echo "soak: $driver_build does not build the benchmarks (configure it with -DZENFA_BENCH=ON)" >&2
  exit 1
}
sanitized=no
cache_has "$build" ZENFA_SANITIZE && sanitized=yes
build_targets "$build" zenfa
build_targets "$driver_build" soak_traffic
traffic_bin="$driver_build/bench/soak/soak_traffic"
gateway_bin="$build/zenfa"

start_scratch

read -r up_port redis_port gw_port admin_port <<<"$("$traffic_bin" --free-ports 4 | tr '\n' ' ')"

"$traffic_bin" upstream "$up_port" >"$tmp/upstream.out" 2>&1 &
pids+=($!)
wait_port "$up_port" upstream

token=$(new_token soak)
rcli() { redis-cli -p "$redis_port" "$@"; }
start_store() {
  start_redis "$redis_port"
  rcli HSET settings api-key "$token" >/dev/null
  rcli SADD settings:cluster:ipv4 10.200.0.1 >/dev/null
  rcli SADD settings:cluster:ipv6 2001:db8::200 >/dev/null
}
start_store

gateway_log=${GATEWAY_LOG:-$tmp/gateway.log}
: >"$gateway_log"
REDIS_HOST="127.0.0.1:$redis_port" VANTORIX_URL="http://127.0.0.1:$up_port/" \
  ZENFA_LISTEN="127.0.0.1:$gw_port" ZENFA_ADMIN_LISTEN="127.0.0.1:$admin_port" \
  "$gateway_bin" 2>>"$gateway_log" &
gw_pid=$!
pids+=("$gw_pid")
wait_port "$gw_port" gateway
wait_port "$admin_port" "admin listener"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$gw_port/v1.0/device/soak-1/statistics")
[ "$code" = 200 ] || bench_fail "the gateway answered $code"

# The driver stops by itself a while after DURATION should the script not stop it.
"$traffic_bin" drive "$gw_port" "$token" "$CONNECTIONS" "$RATE" $((DURATION + 120)) \
  >"$tmp/driver.out" 2>&1 &
driver_pid=$!
pids+=("$driver_pid")
start=$EPOCHREALTIME

elapsed() { awk -v s="$start" -v n="$EPOCHREALTIME" 'BEGIN {print n - s}'; }
sleep_until() { # seconds since the start
  local left
  left=$(awk -v s="$start" -v n="$EPOCHREALTIME" -v t="$1" 'BEGIN {d = s + t - n; print (d > 0 ? d : 0)}')
  sleep "$left"
}
# The value of one series of the gateway's metrics, or -1 when absent.
series() { curl -s "http://127.0.0.1:$admin_port/metrics" | awk -v n="$1" '$1 == n {v = $2} END {print v == "" ? -1 : v}'; }
paused_lines() { grep -c '^paused ' "$tmp/driver.out" || true; }

# Pauses the driver until nothing is in flight (and leaves it paused), prints one line and
# keeps its figures in samples.txt: time rss-kB fds connections idle-upstream queue counts.
sample() { # time
  local before rss fds conns idle queue counts
  before=$(paused_lines)
  kill -USR1 "$driver_pid"
  for _ in $(seq 300); do [ "$(paused_lines)" -gt "$before" ] && break; sleep 0.05; done
  [ "$(paused_lines)" -gt "$before" ] || echo "soak: the driver did not pause at $1 s" >&2
  # Clients that left may still have requests in flight in the gateway for a moment.
  for _ in $(seq 100); do [ "$(series zenfa_http_requests_in_flight)" = 0 ] && break; sleep 0.05; done
  rss=$(awk '$1 == "VmRSS:" {print $2}' "/proc/$gw_pid/status")
  fds=$(find "/proc/$gw_pid/fd" -mindepth 1 | wc -l)
  conns=$(series zenfa_http_connections_open)
  idle=$(series zenfa_upstream_connections_idle)
  queue=$(rcli LLEN website_queue 2>/dev/null || echo '?')
  rcli LTRIM website_queue 0 $((QUEUE_KEEP - 1)) >/dev/null 2>&1 || true
  counts=$(grep '^paused ' "$tmp/driver.out" | tail -n 1 | cut -d' ' -f2-)
  echo "$1 $rss $fds $conns $idle $queue $counts" >>"$tmp/samples.txt"
  printf '%6s %9.1f %5s %6s %8s %7s  %s\n' "$1" "$(awk -v k="$rss" 'BEGIN {print k / 1024}')" \
    "$fds" "$conns" "$idle" "$queue" "$counts"
}

echo "soak: $DURATION s of mixed traffic, $CONNECTIONS clients at about $RATE requests/s;" \
  "gateway $gateway_bin (sanitizer build: $sanitized); store restart at $((DURATION / 2)) s"
printf '%6s %9s %5s %6s %8s %7s  %s\n' time-s rss-MB fds conns up-idle queue "replies so far"
restarted=no
for ((t = SAMPLE; t <= DURATION; t += SAMPLE)); do
  if [ "$restarted" = no ] && [ $((DURATION / 2)) -le "$t" ]; then
    sleep_until $((DURATION / 2))
    kill -9 "$redis_pid"
    wait "$redis_pid" 2>/dev/null || true
    forget "$redis_pid"
    start_store
    echo "store killed (-9) and started again at $(elapsed | cut -d. -f1) s"
    restarted=yes
  fi
  sleep_until "$t"
  sample "$t"
  # The last sample leaves the driver paused for the drain.
  [ $((t + SAMPLE)) -gt "$DURATION" ] || kill -USR2 "$driver_pid"
done

# The drain, with the driver's idle keep-alive connections still open.
kill -TERM "$gw_pid"
status=timeout
for _ in $(seq 1200); do kill -0 "$gw_pid" 2>/dev/null || break; sleep 0.1; done
if ! kill -0 "$gw_pid" 2>/dev/null; then
  status=0
  wait "$gw_pid" || status=$?
  forget "$gw_pid"
fi
kill -TERM "$driver_pid"
wait "$driver_pid" || true
forget "$driver_pid"

echo
echo "gateway after SIGTERM: exit status $status (aim 0)"
grep -E 'drain (started|finished|timed out)' "$gateway_log" | sed 's/^/  /' || true
echo "replies by kind (the driver's own count; 'left' = the client left on purpose):"
sed -n '/^kind /,$p' "$tmp/driver.out"

# Growth from the first sample at or after WARMUP to the last.
awk -v warmup="$WARMUP" '
  NR == 1 || (!found && $1 >= warmup) { if ($1 >= warmup) found = 1; for (i = 1; i <= 5; i++) first[i] = $i }
  { for (i = 1; i <= 5; i++) last[i] = $i }
  function row(name, i, unit, scale,   a, b, g, verdict) {
    a = first[i] / scale; b = last[i] / scale
    if (first[i] == 0) { g = last[i] == 0 ? 0 : "inf"; verdict = last[i] == 0 ? "PASS" : "FAIL" }
    else { g = (last[i] - first[i]) / first[i] * 100; verdict = g <= 5 ? "PASS" : "FAIL" }
    if (g == "inf") printf "%-28s %10.1f %10.1f %8s %%  %s\n", name unit, a, b, "inf", verdict
    else printf "%-28s %10.1f %10.1f %+8.1f %%  %s\n", name unit, a, b, g, verdict
  }
  END {
    printf "\ngrowth from the sample at %d s to the one at %d s (aim: at most 5 %% each)\n", first[1], last[1]
    printf "%-28s %10s %10s %10s\n", "figure", "first", "last", "growth"
    row("VmRSS", 2, " (MB)", 1024)
    row("open descriptors", 3, "", 1)
    first[6] = first[3] - first[5]; last[6] = last[3] - last[5]
    row("descriptors less idle upstr.", 6, "", 1)
    row("open client connections", 4, "", 1)
    row("idle upstream connections", 5, "", 1)
  }' "$tmp/samples.txt"
echo "(idle upstream connections follow the concurrency just before each sample, up to the" \
  "pool's limit; the descriptors less them count listeners, client and store connections)"

if grep -q LeakSanitizer "$gateway_log"; then
  echo "LeakSanitizer: REPORTED (gateway standard error, from its first line):"
  sed -n '/LeakSanitizer/,$p' "$gateway_log" | head -n 200
elif [ "$sanitized" = yes ]; then
  echo "LeakSanitizer: nothing reported"
else
  echo "LeakSanitizer: not a sanitizer build, nothing checked"
fi
