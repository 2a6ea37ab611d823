#!/usr/bin/env bash
# Event intake benchmark of the running agent with wrk: POST /events (a
# progress event) with a new event ID per request, spread over 1,000 players
# who each hold a confirmed promotion claim, at 16 connections; beside it, in
# the same run, the same event inserts (one a transaction) committed straight
# through SQLite (the sqlite3 shell) with WAL and synchronous FULL. The App
# has no platform, so nothing is delivered and the backlog grows through the
# run. With HISTORY, the agent's store first gets that many events already
# delivered (an App with a long past). Prints a Markdown table and the ratio.
# Usage: bench/events_bench.sh [seconds] [history]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}
history=${2:-0}

scripts/setup
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_TESTS=OFF >/dev/null
nice ninja -C build-release -j2 velkin-app-agent >/dev/null

source bench/agent.sh
start_agent data/bench.db
curl -fs -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/apps/bench/capabilities" >/dev/null

players="WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<999)
  INSERT INTO users(app_user_id,app_id,created_at) SELECT 'bn'||i,'bench',0 FROM n;
  INSERT INTO promotion_codes(code,enabled,updated_at) VALUES('CODE-1',1,0);
  INSERT INTO promotion_claims(id,app_user_id,code,idempotency_key,status,filled_at,confirmed_at)
    SELECT 'c'||app_user_id,app_user_id,'CODE-1','k'||app_user_id,'confirmed',0,0 FROM users;"
sqlite3 -cmd ".timeout 10000" "$work/data/bench.db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL
  SELECT i+1 FROM n WHERE i<$history) INSERT INTO events(app_id,event_id,payload,digest,state,
  created_at) SELECT 'bench','h'||i,'{}',printf('%064d',i),'delivered',i FROM n WHERE $history>0;"
source bench/direct_rounds.sh
# The direct baseline gets the agent's schema in a file of its own, same players.
direct_setup "$players"

round_script "$work/events.lua" "$token"
cat >>"$work/events.lua" <<'LUA'
request = function()
  n = n + 1
  local body = string.format('{"schemaVersion":1,"eventId":"r%s-t%d-%d","appUserId":"bn%d",'
    .. '"cdkey":"CODE-1","occurredAt":"2026-01-01T00:00:00Z","data":{"level":%d},'
    .. '"fieldLabels":{"level":"Level"}}', round, tid, n, n % 1000, n)
  return wrk.format(nil, "/v1/apps/bench/events", nil, body)
end
LUA
# A direct event insert, with a canonical payload like the agent's.
event_sql='id = "d" r "-" i
  payload = "{\"appId\":\"bench\",\"appUserId\":\"bn" (i % 1000) "\",\"cdkey\":\"CODE-1\",\"data\":{\"level\":" i "},\"eventId\":\"" id "\",\"fieldLabels\":{\"level\":\"Level\"},\"occurredAt\":\"2026-01-01T00:00:00Z\",\"schemaVersion\":1}"
  print "INSERT INTO events(app_id,event_id,payload,digest,created_at) VALUES(\x27bench\x27,\x27" id "\x27,\x27" payload "\x27,\x27" sprintf("%064d", i) "\x27,0);"'
direct_rounds "$duration" "$work/events.lua" "$event_sql"
stored=$(sqlite3 -cmd ".timeout 10000" "$work/data/bench.db" "SELECT COUNT(*) FROM events")

echo "| measure | value |"
echo "|---|---|"
echo "| agent events/s, 16 connections (mean of rounds) | $rps |"
echo "| agent p99 latency per round | $p99 |"
echo "| agent answers, non-2xx | $total, $non2xx |"
echo "| events stored by the agent (undelivered backlog) | $stored |"
echo "| direct SQLite transactions/s | $direct_rps |"
echo
awk -v a="$rps" -v b="$direct_rps" 'BEGIN { printf "agent / direct: %.2f (target at least 0.60)\n", a/b }'
