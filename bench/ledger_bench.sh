#!/usr/bin/env bash
# Grant benchmark of the running agent with wrk: POST
# /management/entitlements/grant with a new operation ID per request, spread
# over 1,000 players, at 16 connections; beside it, in the same run, the same
# transactions (one balance upsert and one operation insert each) committed
# straight through SQLite (the sqlite3 shell) with WAL and synchronous FULL.
# Prints a Markdown table and the ratio. Usage: bench/ledger_bench.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}

scripts/setup
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_TESTS=OFF >/dev/null
ninja -C build-release velkin-app-agent >/dev/null

work=$(mktemp -d)
trap 'kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
port=$((20000 + RANDOM % 20000))
token=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
management=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
cat >"$work/config.json" <<JSON
{"mode":"local","listen":"127.0.0.1:$port","databasePath":"data/bench.db",
 "apps":[{"id":"bench","prefix":"bn","tokenEnv":"BENCH_TOKEN","managementTokenEnv":"BENCH_MGMT",
  "requestsPerMinute":1000000,
  "entitlementFields":{"gems":{"unit":"gem","maxBalance":1000000000000}},
  "rewardScenes":{"drop":{"field":"gems","amount":1}}}]}
JSON
BENCH_TOKEN=$token BENCH_MGMT=$management build-release/bin/velkin-app-agent -config "$work/config.json" &
agent_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/apps/bench/capabilities" >/dev/null

players="WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<999)
  INSERT INTO users(app_user_id,app_id,created_at) SELECT 'bn'||i,'bench',0 FROM n;"
source bench/direct_rounds.sh
# The direct baseline gets the agent's schema in a file of its own, same players.
direct_setup "$players" "INSERT INTO entitlement_fields(field,definition) VALUES('gems','{}');"

round_script "$work/grant.lua" "$management"
cat >>"$work/grant.lua" <<'LUA'
request = function()
  n = n + 1
  local body = string.format('{"appUserId":"bn%d","scene":"drop","operationId":"r%s-t%d-%d"}',
                             n % 1000, round, tid, n)
  return wrk.format(nil, "/v1/apps/bench/management/entitlements/grant", nil, body)
end
LUA
# A direct grant: a balance upsert and an operation insert.
grant_sql='u = "bn" (i % 1000)
  print "INSERT INTO entitlement_balances(app_user_id,field,balance,held) VALUES(\x27" u "\x27,\x27gems\x27,1,0) ON CONFLICT(app_user_id,field) DO UPDATE SET balance=balance+1;"
  print "INSERT INTO entitlement_operations(operation_id,app_user_id,field,amount,kind,state,digest,created_at) VALUES(\x27op" r "-" i "\x27,\x27" u "\x27,\x27gems\x27,1,\x27grant\x27,\x27confirmed\x27,\x27d\x27,0);"'
direct_rounds "$duration" "$work/grant.lua" "$grant_sql"
operations=$(sqlite3 -cmd ".timeout 10000" "$work/data/bench.db" \
  "SELECT COUNT(*) FROM entitlement_operations")

echo "| measure | value |"
echo "|---|---|"
echo "| agent grants/s, 16 connections (mean of rounds) | $rps |"
echo "| agent p99 latency per round | $p99 |"
echo "| agent answers, non-200 | $total, $non2xx |"
echo "| operations stored by the agent | $operations |"
echo "| direct SQLite transactions/s | $direct_rps |"
echo
awk -v a="$rps" -v b="$direct_rps" 'BEGIN { printf "agent / direct: %.2f (target at least 0.60)\n", a/b }'
