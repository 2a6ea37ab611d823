#!/usr/bin/env bash
# What one App's clients can take from the other Apps of a service (Release
# build, 110 Apps, a throwaway local PostgreSQL with fsync on), measured with
# bench/gate_load.py and wrk:
#  1. password logins: one App's clients log in 90 times a second with ever
#     new names while another App logs in one player every 0.3 s;
#  2. slow bodies: 16 requests to each of 4 Apps send one byte of a
#     60000-byte body; a fifth App is asked every 0.1 s (at most 12 s, inside
#     the server's 15-second read timeout);
#  3. /readyz: 2,000 connections ask for readiness with wrk while another App
#     is asked every 0.02 s, beside the same asking without them and with
#     2,000 connections asking for /healthz (no database) instead;
#  4. first requests: 100 Apps never used before get their first request all
#     at once (each creates and migrates its schema) while a used App is asked
#     every 0.02 s.
# Usage: bench/gate_bench.sh [seconds-per-phase]
# VELKIN_BENCH_BIN=DIR runs the service of another build instead of building
# build-release (for a before-and-after comparison in one session).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
bin=${VELKIN_BENCH_BIN:-}
if [[ -z $bin ]]; then
  scripts/setup
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_TESTS=OFF >/dev/null
  ninja -C build-release velkin-app-service >/dev/null
  bin=build-release/bin
fi
bin=$(cd "$bin" && pwd)

source bench/service_pair.sh
# pg_stat_statements counts the readiness pings ("SELECT 1") that complete.
# Commits are flushed, as in production, so a schema takes its real time to create.
pair_setup "-c shared_preload_libraries=pg_stat_statements -c fsync=on"
sql -c "CREATE EXTENSION pg_stat_statements" >/dev/null
port=$((20000 + RANDOM % 20000))

awk -v n=110 -v port="$port" -v envfile="$work/env" -f bench/central_apps.awk >"$work/config.json"
set -a
. "$work/env"
BENCH_DB=$VELKIN_TEST_PG_URL
set +a
"$bin/velkin-app-service" -config "$work/config.json" 2>"$work/err" &
pids+=($!)
until curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; do
  if ! kill -0 "${pids[-1]}" 2>/dev/null; then cat "$work/err" >&2; exit 1; fi
  sleep 0.05
done

app() {  # ID=TOKEN of App number $1
  local var
  var=$(printf 'T%05d' "$1")
  printf 'app%05d=%s' "$1" "${!var}"
}
use() {  # first request of each App named: its schema is created now
  local a
  for a in "$@"; do
    curl -fs -o /dev/null -H "Authorization: Bearer ${a#*=}" \
      "http://127.0.0.1:$port/v1/apps/${a%%=*}/capabilities"
  done
}
load() { python3 bench/gate_load.py "$1" "$port" "${@:2}"; }

echo "service: $bin/velkin-app-service, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
use "$(app 0)" "$(app 1)" "$(app 2)" "$(app 3)" "$(app 4)" "$(app 5)" "$(app 6)"

echo "## 1. Password logins: app00001 floods at 90/s, app00000 logs in every 0.3 s, ${seconds} s"
echo
load logins "$(app 0)" "$(app 1)" "$seconds" 90
echo

# Within the server's 15-second read timeout, after which the bodies are given up.
body_seconds=$((seconds < 12 ? seconds : 12))
echo "## 2. 64 slow bodies over app00002..app00005, app00006 asked every 0.1 s, ${body_seconds} s"
echo
load bodies "$(app 6)" "$(app 2)" "$(app 3)" "$(app 4)" "$(app 5)" "$body_seconds"
echo

echo "## 3. /readyz from 2,000 connections, app00006 asked every 0.02 s, ${seconds} s each"
echo
echo "without that load:"
echo
load probe "$(app 6)" "$seconds"
echo
pings() { sql -c "SELECT COALESCE(sum(calls),0) FROM pg_stat_statements WHERE query IN ('SELECT 1', 'SELECT \$1')"; }
flood() {  # PATH: app00006 asked while 2,000 connections ask for PATH
  local before
  before=$(pings)
  wrk -t2 -c2000 -d"$((seconds + 2))s" "http://127.0.0.1:$port$1" >"$work/wrk" 2>&1 &
  local wrk_pid=$!
  sleep 1
  echo "with $1 from 2,000 connections:"
  echo
  load probe "$(app 6)" "$seconds"
  wait "$wrk_pid" || true
  echo
  echo "$1 answered: $(awk '/Requests\/sec/ {print $2}' "$work/wrk")/s, non-2xx $(awk '/Non-2xx/ {n = $5} END {print n + 0}' "$work/wrk"), $(grep -o 'Socket errors.*' "$work/wrk" || echo 'no socket errors'); readiness pings completed: $(($(pings) - before))"
  echo
}
flood /readyz
# The same number of requests that never touch a database: what answering
# them costs on this machine whatever the readiness check does.
flood /healthz

new=()
for i in $(seq 7 106); do new+=("$(app "$i")"); done
echo "## 4. First requests of 100 never-used Apps at once, app00006 asked every 0.02 s"
echo
load storm "$(app 6)" "${new[@]}"
