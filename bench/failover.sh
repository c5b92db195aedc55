#!/usr/bin/env bash
# What a Redis Sentinel failover costs the gateway's clients, on loopback only, stopping by
# itself.
#
# Starts a fast upstream (bench/gateway_load/upstream.cpp), a Redis primary with one replica,
# three sentinels (down-after 1 s), and the gateway finding the primary through them
# (REDIS_SENTINELS). CLIENTS loops send authenticated requests one after another (the
# access-key check reads the store on each); after WARMUP seconds the script asks a
# sentinel for SENTINEL FAILOVER, waits until every sentinel names the new primary, lets
# the clients go on for SETTLE seconds, and prints:
#   1. the requests sent and failed, and how long requests failed: from the first failure
#      to the first success after it (zero when none failed), and the slowest request;
#   2. the sentinels' own failover time: from +try-failover to +switch-master in the log of
#      the sentinel that led it.
#
# Usage: bench/failover.sh [build-dir]   (default: build/ at the repository's root)
# Settings from the environment, with their defaults:
#   CLIENTS=4 WARMUP=3 SETTLE=5 MAX_SECONDS=120
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=failover
source "$root/bench/lib.sh"
build=$(cd "${1:-$root/build}" && pwd)
CLIENTS=${CLIENTS:-4}
WARMUP=${WARMUP:-3}
SETTLE=${SETTLE:-5}
MAX_SECONDS=${MAX_SECONDS:-120}
master=zenfa-bench

need_tools redis-server redis-sentinel redis-cli curl
build_targets "$build" zenfa gateway_load_upstream
upstream_bin="$build/bench/gateway_load/gateway_load_upstream"
gateway_bin="$build/zenfa"

start_scratch
# The clients' loops stop at the stop file.
before_cleanup() { touch "$tmp/stop" 2>/dev/null; }
# Polls a condition (a command) every 0.1 s for at most $1 seconds.
wait_until() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

read -r up_port primary_port replica_port s1 s2 s3 gw_port <<<"$("$upstream_bin" --free-ports 7 | tr '\n' ' ')"
sentinel_ports=("$s1" "$s2" "$s3")

"$upstream_bin" "$up_port" 1 >"$tmp/upstream.out" 2>&1 &
pids+=($!)
wait_port "$up_port" upstream

start_redis "$primary_port"
start_redis "$replica_port" --replicaof 127.0.0.1 "$primary_port"

for i in 0 1 2; do
  port=${sentinel_ports[$i]}
  cat >"$tmp/sentinel-$i.conf" <<EOF
port $port
bind 127.0.0.1
daemonize no
dir $tmp
logfile $tmp/sentinel-$i.log
sentinel monitor $master 127.0.0.1 $primary_port 2
sentinel down-after-milliseconds $master 1000
sentinel failover-timeout $master 3000
sentinel parallel-syncs $master 1
EOF
  redis-sentinel "$tmp/sentinel-$i.conf" &
  pids+=($!)
  wait_port "$port" redis-sentinel
done

# Every sentinel knows the other two and a replica in sync: a failover can be led.
sentinels_ready() {
  local port
  for port in "${sentinel_ports[@]}"; do
    [ "$(redis-cli -p "$port" SENTINEL SENTINELS "$master" | grep -c '^name$')" = 2 ] || return 1
    redis-cli -p "$port" SENTINEL REPLICAS "$master" | grep -qx 'slave' || return 1
  done
}
wait_until 30 sentinels_ready || bench_fail "the sentinels did not get ready"

token=$(new_token bench)
redis-cli -p "$primary_port" HSET settings api-key "$token" >/dev/null
redis-cli -p "$primary_port" WAIT 1 2000 >/dev/null

REDIS_HOST= REDIS_SENTINELS="127.0.0.1:$s1,127.0.0.1:$s2,127.0.0.1:$s3" \
  REDIS_MASTER_NAME="$master" VANTORIX_URL="http://127.0.0.1:$up_port/" \
  ZENFA_LISTEN="127.0.0.1:$gw_port" "$gateway_bin" 2>"$tmp/gateway.log" &
pids+=($!)
wait_port "$gw_port" gateway

# One client: requests one after another until the stop file appears (or MAX_SECONDS),
# each noted as "start-ns end-ns status".
client() {  # number
  local end=$((SECONDS + MAX_SECONDS)) start code
  while [ ! -e "$tmp/stop" ] && [ "$SECONDS" -lt "$end" ]; do
    start=$(date +%s%N)
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 \
      -H "Authorization: Bearer $token" "http://127.0.0.1:$gw_port/v1.0/device/d1/statistics" || true)
    echo "$start $(date +%s%N) ${code:-000}" >>"$tmp/client-$1.txt"
  done
}
client_pids=()
for c in $(seq "$CLIENTS"); do
  client "$c" &
  client_pids+=($!)
done

sleep "$WARMUP"
old=$(redis-cli -p "$s1" SENTINEL get-master-addr-by-name "$master" | tail -n 1)
redis-cli -p "$s1" SENTINEL FAILOVER "$master" >/dev/null
switched() {
  local port
  for port in "${sentinel_ports[@]}"; do
    [ "$(redis-cli -p "$port" SENTINEL get-master-addr-by-name "$master" | tail -n 1)" != "$old" ] || return 1
  done
}
wait_until 60 switched || bench_fail "the sentinels did not fail over"
sleep "$SETTLE"
touch "$tmp/stop"
wait "${client_pids[@]}"

cat "$tmp"/client-*.txt | sort -n >"$tmp/all.txt"
echo "failover: primary 127.0.0.1:$old -> $(redis-cli -p "$s1" SENTINEL get-master-addr-by-name "$master" | tr '\n' ':' | sed 's/:$//'), $CLIENTS clients"
awk '
  { start = $1; end = $2; ok = ($3 == 200); n++; if (!ok) failed++
    if (end - start > slowest) slowest = end - start
    if (!ok && first_fail == "") first_fail = end
    if (ok && first_fail != "" && recovered == "" && start >= first_fail) recovered = end }
  END {
    printf "  requests: %d sent, %d failed (status other than 200)\n", n, failed
    if (first_fail == "") printf "  requests failed for: 0 ms (none failed)\n"
    else if (recovered == "") printf "  requests failed for: until the end (no success after the first failure)\n"
    else printf "  requests failed for: %.0f ms (first failure to the first success after it)\n", (recovered - first_fail) / 1e6
    printf "  slowest request: %.0f ms\n", slowest / 1e6
  }' "$tmp/all.txt"

# The leader logs +try-failover when it starts and +switch-master when done; the log's time
# stamps read "DD Mon YYYY hh:mm:ss.mmm".
for i in 0 1 2; do
  log="$tmp/sentinel-$i.log"
  grep -q '+try-failover' "$log" && grep -q '+switch-master' "$log" || continue
  awk '
    function ms(t,  p) { split(t, p, ":"); return (p[1] * 3600 + p[2] * 60 + p[3]) * 1000 }
    /\+try-failover/ && from == "" { from = ms($5) }
    /\+switch-master/ && to == "" { to = ms($5) }
    END { if (to < from) to += 86400000; printf "  sentinels: failover took %.0f ms (+try-failover to +switch-master, leader)\n", to - from }
  ' "$log"
  break
done
grep -h 'Redis primary' "$tmp/gateway.log" | sed 's/^/  gateway: /' || true
