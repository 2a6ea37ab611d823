#!/usr/bin/env bash
# Growth benchmark: latency of grants and of ad-context creation (one
# connection, so the latency is the request's own) on two agents side by
# side, one with an empty store and one whose store holds 1,000,000
# entitlement operations and 100,000 ad contexts with their reports. The two
# are measured in alternating rounds so that both see the same machine.
# Prints a Markdown table. Usage: bench/ledger_growth.sh [seconds-per-round]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-4}

scripts/setup
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_TESTS=OFF >/dev/null
ninja -C build-release velkin-app-agent >/dev/null

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
token=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
management=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
declare -A port
for store in empty full; do
  mkdir -p "$work/$store"
  port[$store]=$((20000 + RANDOM % 20000))
  cat >"$work/$store/config.json" <<JSON
{"mode":"local","listen":"127.0.0.1:${port[$store]}","databasePath":"data/bench.db",
 "apps":[{"id":"bench","prefix":"bn","tokenEnv":"BENCH_TOKEN","managementTokenEnv":"BENCH_MGMT",
  "requestsPerMinute":1000000,
  "entitlementFields":{"gems":{"unit":"gem","maxBalance":1000000000000}},
  "rewardScenes":{"drop":{"field":"gems","amount":1}},
  "adPlacements":{"opening":{"provider":"csj","type":"splash"}}}]}
JSON
  BENCH_TOKEN=$token BENCH_MGMT=$management build-release/bin/velkin-app-agent \
    -config "$work/$store/config.json" &
  pids+=($!)
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:${port[$store]}/healthz" >/dev/null 2>&1 && break
    sleep 0.1
  done
  curl -fs -H "Authorization: Bearer $token" \
    "http://127.0.0.1:${port[$store]}/v1/apps/bench/capabilities" >/dev/null
  sqlite3 -cmd ".timeout 10000" "$work/$store/data/bench.db" \
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<999)
     INSERT INTO users(app_user_id,app_id,created_at) SELECT 'bn'||i,'bench',0 FROM n;"
done

# 1,000,000 operations over the 1,000 players and 100,000 delivered contexts.
sqlite3 -cmd ".timeout 10000" "$work/full/data/bench.db" \
  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<999999)
  INSERT INTO entitlement_operations(operation_id,app_user_id,field,amount,kind,state,digest,created_at)
  SELECT printf('bulk:%07d',i),'bn'||(i%1000),'gems',1,'grant','confirmed','d',0 FROM n;
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<99999)
  INSERT INTO ad_contexts(context_id,app_user_id,placement,definition,idempotency_key,digest,state,
    created_at,expires_at,report_version)
  SELECT printf('%032x',i),NULL,'opening','{\"placement\":{\"provider\":\"csj\",\"type\":\"splash\"},\"reward\":{\"field\":\"\",\"amount\":0}}',
    printf('bulk-%06d',i),'d','created',0,1800000,1 FROM n;
  INSERT INTO ad_reports(context_id,version,payload,state)
  SELECT context_id,1,'{}','delivered' FROM ad_contexts;"

cat >"$work/calls.lua" <<LUA
local kind, round = "grant", "0"
function init(args)
  kind, round = args[1], args[2]
end
local n = 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  n = n + 1
  if kind == "grant" then
    wrk.headers["Authorization"] = "Bearer $management"
    return wrk.format(nil, "/v1/apps/bench/management/entitlements/grant", nil,
      string.format('{"appUserId":"bn%d","scene":"drop","operationId":"g%s-%d"}', n % 1000, round, n))
  end
  wrk.headers["Authorization"] = "Bearer $token"
  return wrk.format(nil, "/v1/apps/bench/ads/contexts", nil,
    string.format('{"placement":"opening","idempotencyKey":"a%s-%d"}', round, n))
end
LUA

# Mean latency in ms of one round.
measure() {  # store kind round
  local out
  out=$(wrk -t1 -c1 -d"${duration}s" --latency -s "$work/calls.lua" \
    "http://127.0.0.1:${port[$1]}" -- "$2" "$3")
  awk '$1=="Latency" { v=$2; if (v ~ /us$/) { sub(/us/,"",v); v/=1000 } else if (v ~ /ms$/) { sub(/ms/,"",v) } else { sub(/s/,"",v); v*=1000 }; print v; exit }' <<<"$out"
}

declare -A sum
for kind in grant ad; do
  measure empty "$kind" warm >/dev/null
  measure full "$kind" warm >/dev/null
  for round in 1 2 3 4; do
    for store in empty full; do
      sum[$kind-$store]=$(awk -v s="${sum[$kind-$store]:-0}" -v m="$(measure "$store" "$kind" "$round")" \
        'BEGIN { print s + m }')
    done
  done
done
rows=$(sqlite3 -cmd ".timeout 10000" "$work/full/data/bench.db" \
  "SELECT (SELECT COUNT(*) FROM entitlement_operations)||' operations, '||(SELECT COUNT(*) FROM ad_contexts)||' contexts'")

echo "full store at the end: $rows"
echo
echo "| call | mean latency, empty store | mean latency, full store | full / empty |"
echo "|---|---|---|---|"
for kind in grant ad; do
  awk -v k="$kind" -v e="${sum[$kind-empty]}" -v f="${sum[$kind-full]}" \
    'BEGIN { printf "| %s | %.3f ms | %.3f ms | %.2f |\n", k, e/4, f/4, f/e }'
done
