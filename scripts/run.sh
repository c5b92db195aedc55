#!/usr/bin/env bash
# Starts the gateway from build/zenfa. When REDIS_HOST is unset and nothing answers on
# localhost:6379, a redis-server is started for this run only (data in a temporary
# folder) and stopped together with the gateway.
set -euo pipefail
cd "$(dirname "$0")/.."

redis_pid=""
redis_dir=""
cleanup() {
  if [ -n "$redis_pid" ]; then
    kill "$redis_pid" 2>/dev/null || true
    wait "$redis_pid" 2>/dev/null || true
  fi
  if [ -n "$redis_dir" ]; then rm -rf "$redis_dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

redis_answers() { (exec 3<>/dev/tcp/127.0.0.1/6379) 2>/dev/null; }

if [ -n "${REDIS_HOST:-}" ]; then
  redis_cli_target="-h ${REDIS_HOST%:*} -p ${REDIS_HOST##*:}"
else
  redis_cli_target="-h 127.0.0.1 -p 6379"
  if ! redis_answers; then
    redis_dir=$(mktemp -d /tmp/zenfa-redis-XXXXXX)
    redis-server --port 6379 --bind 127.0.0.1 --save "" --appendonly no --dir "$redis_dir" \
      --logfile "$redis_dir/redis.log" --daemonize no &
    redis_pid=$!
    for _ in $(seq 1 100); do
      redis_answers && break
      sleep 0.05
    done
    echo "No Redis answered on localhost:6379: started a local redis-server for this run" \
      "(data in $redis_dir, stopped with the gateway)." >&2
  fi
fi

cat >&2 <<MSG
Clients authenticate with a bearer token that must equal the access key in Redis. Set it with:
  redis-cli $redis_cli_target HSET settings api-key '<your access key>'
MSG

# In the background so this script can stop it and then its redis-server; a background
# job of a script ignores SIGINT, so it is stopped with SIGTERM.
./build/zenfa &
gateway_pid=$!
trap 'kill -TERM $gateway_pid 2>/dev/null; wait $gateway_pid 2>/dev/null; exit 130' INT
trap 'kill -TERM $gateway_pid 2>/dev/null; wait $gateway_pid 2>/dev/null; exit 143' TERM
set +e
wait "$gateway_pid"
status=$?
set -e
exit "$status"
