#!/usr/bin/env bash
# Event delivery benchmark: how fast the background workers drain a backlog
# into a fast platform stand-in (bench/platform.py, HTTPS on loopback with a
# throwaway certificate, checking every signature, accepting every report and
# counting each event's arrivals).
#   1. The agent with one App holding SINGLE undelivered events (default
#      10000), for SECONDS (default 60): events delivered per second against
#      the ceiling of 10 items per turn and at least 3 s between turns.
#   2. The service with APPS Apps (default 100), each holding PER_APP events
#      (default 400), for SECONDS: events delivered per second against
#      APPS times that ceiling.
# Backlogs are written straight into the stores while the programs are
# stopped, so that the measured time is all delivery. Prints a Markdown
# table and the platform's count of events that arrived more than once.
# Usage: bench/delivery_bench.sh [seconds] [apps] [per-app] [single]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
apps=${2:-100}
per_app=${3:-400}
single=${4:-10000}

scripts/setup
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_TESTS=OFF >/dev/null
nice ninja -C build-release -j2 velkin-app-agent velkin-app-service >/dev/null

. bench/service_pair.sh
pair_setup '-c fsync=on -c synchronous_commit=on'
port=$((20000 + RANDOM % 20000))
pport=$((port + 1))
# stop: ends the program `start` began last.
stop() {
  kill "${pids[-1]}" && wait "${pids[-1]}" 2>/dev/null || true
  unset 'pids[-1]'
}
cpu_seconds() { awk '{ printf "%.1f", ($14 + $15) / 100 }' "/proc/$1/stat"; }
stats() { curl -fs --cacert "$work/cert.pem" "https://127.0.0.1:$pport/stats"; }
# A progress event's canonical payload as an SQL expression of the row number
# i, with :app standing for the App ID.
payload="'{\"appId\":\"' || :app || '\",\"appUserId\":\"p1\",\"cdkey\":\"CODE-1\",\"data\":{\"level\":' || i || '},\"eventId\":\"e' || i || '\",\"fieldLabels\":{\"level\":\"Level\"},\"occurredAt\":\"2026-01-01T00:00:00Z\",\"schemaVersion\":1}'"

# Configurations: the service's Apps app00000... (machine IDs m00000...),
# the agent's App "bench" with machine ID m99999.
awk -v n="$apps" -v port="$port" -v pport="$pport" -v envfile="$work/env" \
  -f bench/central_apps.awk >"$work/service.json"
echo "S99999=$(token)" >>"$work/env"
echo "BENCH_TOKEN=$(token)" >>"$work/env"
cat >"$work/agent.json" <<JSON
{"mode":"local","listen":"127.0.0.1:$port","databasePath":"data/agent.db",
 "apps":[{"id":"bench","prefix":"bn","tokenEnv":"BENCH_TOKEN","requestsPerMinute":1000000,
  "platformUrl":"https://127.0.0.1:$pport","platformMachineId":"m99999",
  "platformApplicationId":99999,"platformSecretEnv":"S99999"}]}
JSON
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/key.pem" \
  -out "$work/cert.pem" 2>/dev/null
set -a
. "$work/env"
BENCH_DB=$VELKIN_TEST_PG_URL
SSL_CERT_FILE=$work/cert.pem
set +a
python3 bench/platform.py "$pport" "$work/env" "$work/cert.pem" "$work/key.pem" &
pids+=($!)
until stats >/dev/null 2>&1; do sleep 0.05; done

# 1. The agent: create its store, stop it, write the backlog, start it again.
start velkin-app-agent "$work/agent.json" "$port"
stop
sqlite3 "$work/data/agent.db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n
  WHERE i<$single) INSERT INTO events(app_id,event_id,payload,digest,created_at)
  SELECT 'bench','e'||i,$(sed "s/' || :app || '/bench/" <<<"$payload"),
  printf('%064d',i),i FROM n;"
start velkin-app-agent "$work/agent.json" "$port"
sleep "$seconds"
agent_delivered=$(sqlite3 -cmd ".timeout 10000" "$work/data/agent.db" \
  "SELECT COUNT(*) FROM events WHERE state='delivered'")
agent_cpu=$(cpu_seconds "${pids[-1]}")
stop

# 2. The service: one request per App creates its schema; stop; backlogs.
start velkin-app-service "$work/service.json" "$port"
for ((i = 0; i < apps; i++)); do
  id=$(printf 'app%05d' "$i")
  var=$(printf 'T%05d' "$i")
  curl -fs -H "Authorization: Bearer ${!var}" \
    "http://127.0.0.1:$port/v1/apps/$id/capabilities" >/dev/null
done
stop
schemas=()
for ((i = 0; i < apps; i++)); do
  schemas+=("vkn_$(printf 'app%05d' "$i" | sha256sum | cut -c1-32)")
done
for ((i = 0; i < apps; i++)); do
  id=$(printf 'app%05d' "$i")
  echo "INSERT INTO ${schemas[i]}.events(app_id,event_id,payload,digest,created_at)
    SELECT '$id','e'||i,$(sed "s/' || :app || '/$id/" <<<"$payload"),lpad(i::text,64,'0'),i
    FROM generate_series(1,$per_app) i;"
done | sql
start velkin-app-service "$work/service.json" "$port"
sleep "$seconds"
count_sql=$(printf "SELECT count(*) FROM %s.events WHERE state='delivered' UNION ALL " "${schemas[@]}")
service_delivered=$(sql -c "SELECT sum(count) FROM (${count_sql% UNION ALL }) c")
service_cpu=$(cpu_seconds "${pids[-1]}")
stop

platform=$(stats)
ceiling=$(awk 'BEGIN { printf "%.2f", 10 / 3 }')
awk -v d="$agent_delivered" -v s="$seconds" -v c="$ceiling" -v cpu="$agent_cpu" \
  -v sd="$service_delivered" -v n="$apps" -v scpu="$service_cpu" 'BEGIN {
  print "| run | events delivered | per second | ceiling per second | share of ceiling | process CPU s |"
  print "|---|---|---|---|---|---|"
  printf "| agent, 1 App | %d | %.2f | %.2f | %.2f | %s |\n", d, d / s, c, d / s / c, cpu
  printf "| service, %d Apps | %d | %.2f | %.2f | %.2f | %s |\n", n, sd, sd / s, n * c, sd / s / (n * c), scpu
}'
echo
echo "platform: $platform (duplicates: events that arrived more than once)"
