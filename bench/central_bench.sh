#!/usr/bin/env bash
# Central-mode benchmark against a throwaway local PostgreSQL: a service with
# N Apps (default 18000; prefixes are the unique two- and three-letter words,
# so one file holds at most 18252 Apps). Measures start-up time to a ready
# listener, resident memory with all tenants, CPU use of the idle process over
# IDLE seconds, and GET capabilities spread over 100 Apps at 64 connections.
# Usage: bench/central_bench.sh [apps] [idle-seconds] [wrk-seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
apps=${1:-18000}
idle=${2:-60}
duration=${3:-10}

scripts/setup
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_TESTS=OFF >/dev/null
ninja -C build-release velkin-app-service >/dev/null

root=$(pwd)
eval "$(scripts/pg-start)"
work=$(mktemp -d)
service_pid=
cleanup() {
  # A killed program's status must not end the clean-up before PostgreSQL stops.
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  "$root/scripts/pg-stop" "$VELKIN_TEST_PG_DIR"
  rm -rf "$work"
}
trap cleanup EXIT
port=$((20000 + RANDOM % 20000))

# Configuration and one token variable per App (tokens are 40 hex digits).
awk -v n="$apps" -v port="$port" -v envfile="$work/env" -f bench/central_apps.awk >"$work/config.json"

set -a
. "$work/env"
BENCH_DB=$VELKIN_TEST_PG_URL
set +a

start=$(date +%s.%N)
build-release/bin/velkin-app-service -config "$work/config.json" 2>"$work/err" &
service_pid=$!
until curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; do
  if ! kill -0 "$service_pid" 2>/dev/null; then cat "$work/err" >&2; exit 1; fi
  sleep 0.05
done
ready=$(date +%s.%N)
startup=$(awk -v a="$start" -v b="$ready" 'BEGIN { printf "%.2f", b - a }')
sleep 2
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$service_pid/status")

ticks() { awk '{print $14 + $15}' "/proc/$service_pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
sleep "$idle"
t1=$(ticks)
cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$idle" 'BEGIN { printf "%.3f", 100 * (b - a) / hz / s }')

# wrk rotates over the first 100 Apps, each with its own token.
{
  echo 'local targets = {}'
  for i in $(seq 0 99); do
    id=$(printf 'app%05d' "$i")
    var=$(printf 'T%05d' "$i")
    echo "targets[#targets + 1] = {\"/v1/apps/$id/capabilities\", \"Bearer ${!var}\"}"
  done
  cat <<'LUA'
local i = 0
request = function()
  i = i % #targets + 1
  return wrk.format("GET", targets[i][1], { ["Authorization"] = targets[i][2] })
end
LUA
} >"$work/spread.lua"
# Each App's schema is created and migrated on its first request: do that
# before measuring, so the run shows the steady state.
for i in $(seq 0 99); do
  id=$(printf 'app%05d' "$i")
  var=$(printf 'T%05d' "$i")
  curl -fs -H "Authorization: Bearer ${!var}" "http://127.0.0.1:$port/v1/apps/$id/capabilities" >/dev/null
done
out=$(wrk -t2 -c64 -d"${duration}s" --latency -s "$work/spread.lua" "http://127.0.0.1:$port")
rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
p99=$(awk '$1=="99%" {print $2}' <<<"$out")
non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")

echo "| measure | value |"
echo "|---|---|"
echo "| Apps | $apps |"
echo "| start-up to ready listener | ${startup} s |"
echo "| resident memory with all tenants | $((rss_kb / 1024)) MB |"
echo "| CPU of the idle process over ${idle} s | ${cpu}% of one core |"
echo "| capabilities over 100 Apps, 64 connections | ${rps} requests/s, p99 ${p99}, non-2xx ${non2xx:-0} |"
