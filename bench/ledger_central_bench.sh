#!/usr/bin/env bash
# Grants and full rewarded ads on the service beside the agent, in one run on
# this machine. Grants: POST /management/entitlements/grant with a new
# operation ID per request, over 100 Apps at 64 connections on the service
# (PostgreSQL with fsync on) and on the agent's one App at 16 connections.
# Full rewarded ads at 16 connections on both: create, display and complete
# (with its grant), each step sent once the previous one answered; an ad
# counts once, when its completion answers 200 with the reward given.
# Every App has 100 players, written straight into its store.
# Prints Markdown. Usage: bench/ledger_central_bench.sh [seconds-per-run]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-8}
apps=100
players=100

scripts/setup
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_TESTS=OFF >/dev/null
ninja -C build-release velkin-app-service velkin-app-agent >/dev/null

. bench/service_pair.sh
pair_setup '-c fsync=on -c synchronous_commit=on'

# One App's features: a gem field, scene "drop" (1 gem), rewarded placement "reward".
# Each App has its own ad key, named by the argument.
features() {
  printf '"requestsPerMinute":1000000,
  "entitlementFields":{"gems":{"unit":"gem","maxBalance":1000000000000}},
  "rewardScenes":{"drop":{"field":"gems","amount":1}},
  "adPlacements":{"reward":{"provider":"csj","type":"rewarded","rewardScene":"drop","keyEnv":"%s"}}' "$1"
}
letters=({a..z})
prefix() { echo "${letters[$1 / 26]}${letters[$1 % 26]}"; }
service_port=$((20000 + RANDOM % 10000))
{
  printf '{"mode":"central","listen":"127.0.0.1:%d","databaseUrlEnv":"BENCH_DB","apps":[' "$service_port"
  for i in $(seq 0 $((apps - 1))); do
    printf '%s{"id":"s%03d","prefix":"%s","tokenEnv":"T%03d","managementTokenEnv":"M%03d",%s}' \
      "$([[ $i -gt 0 ]] && echo ,)" "$i" "$(prefix "$i")" "$i" "$i" "$(features "$(printf K%03d "$i")")"
    echo "T$(printf %03d "$i")=$(token)" >>"$work/env"
    echo "M$(printf %03d "$i")=$(token)" >>"$work/env"
    echo "K$(printf %03d "$i")=$(token)" >>"$work/env"
  done
  echo ']}'
} >"$work/service.json"
agent_port=$((30000 + RANDOM % 10000))
{
  echo "AGENT_TOKEN=$(token)"
  echo "AGENT_MGMT=$(token)"
  echo "AGENT_AD_KEY=$(token)"
} >>"$work/env"
cat >"$work/agent.json" <<JSON
{"mode":"local","listen":"127.0.0.1:$agent_port","databasePath":"agent.db",
 "apps":[{"id":"agent","prefix":"ag","tokenEnv":"AGENT_TOKEN","managementTokenEnv":"AGENT_MGMT",
  $(features AGENT_AD_KEY)}]}
JSON
pair_start "$service_port" "$agent_port"

# Players <prefix>0..99 of every App; a first request per App opens its store.
curl -fs -H "Authorization: Bearer $AGENT_TOKEN" \
  "http://127.0.0.1:$agent_port/v1/apps/agent/capabilities" >/dev/null
sqlite3 -cmd ".timeout 10000" "$work/agent.db" \
  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<$((players - 1)))
   INSERT INTO users(app_user_id,app_id,created_at) SELECT 'ag'||i,'agent',0 FROM n;"
for i in $(seq 0 $((apps - 1))); do
  app=$(printf 's%03d' "$i")
  var=$(printf 'T%03d' "$i")
  curl -fs -H "Authorization: Bearer ${!var}" \
    "http://127.0.0.1:$service_port/v1/apps/$app/capabilities" >/dev/null
  schema=vkn_$(printf '%s' "$app" | sha256sum | cut -c1-32)
  echo "INSERT INTO $schema.users(app_user_id,app_id,created_at)
        SELECT '$(prefix "$i")'||g,'$app',0 FROM generate_series(0,$((players - 1))) g;"
done | sql >/dev/null

# wrk scripts: targets are {app id, app bearer, management bearer, prefix};
# each wrk thread numbers its requests k = id, id+2, ...
lua_targets() {  # service | agent
  echo 'local targets = {}'
  if [[ $1 == agent ]]; then
    echo "targets[1] = {\"agent\", \"Bearer $AGENT_TOKEN\", \"Bearer $AGENT_MGMT\", \"ag\"}"
    return
  fi
  for i in $(seq 0 $((apps - 1))); do
    var=$(printf 'T%03d' "$i")
    mvar=$(printf 'M%03d' "$i")
    echo "targets[#targets + 1] = {\"$(printf 's%03d' "$i")\", \"Bearer ${!var}\"," \
      "\"Bearer ${!mvar}\", \"$(prefix "$i")\"}"
  done
}
lua_common="
local threads = {}
function setup(thread) thread:set(\"id\", #threads); table.insert(threads, thread) end
local function next_k() local n = k; k = k + 2; return n end
local function post(t, bearer, route, body)
  return wrk.format(\"POST\", \"/v1/apps/\" .. t[1] .. route,
    { [\"Authorization\"] = bearer, [\"Content-Type\"] = \"application/json\" }, body)
end
local function player(n) return targets[n % #targets + 1][4] .. math.floor(n / #targets) % $players end
"
lua_grant='
function init(args) k = id end
request = function()
  local n = next_k()
  local t = targets[n % #targets + 1]
  return post(t, t[3], "/management/entitlements/grant",
    string.format("{\"appUserId\":\"%s\",\"scene\":\"drop\",\"operationId\":\"g%d\"}", player(n), n))
end
'
# An ad's next step waits in its thread's queue until a connection is free.
lua_ad='
local by_prefix = {}
for _, t in ipairs(targets) do by_prefix[t[4]] = t end
function init(args) k = id; queue = {}; full = 0 end
request = function()
  local step = table.remove(queue, 1)
  if step then
    local t = by_prefix[step.user:sub(1, 2)]
    if step.display then return post(t, t[2], "/ads/contexts/" .. step.id .. "/display", "{}") end
    return post(t, t[2], "/ads/contexts/" .. step.id .. "/complete",
      "{\"appUserId\":\"" .. step.user .. "\"}")
  end
  local n = next_k()
  local t = targets[n % #targets + 1]
  return post(t, t[2], "/ads/contexts", string.format(
    "{\"appUserId\":\"%s\",\"placement\":\"reward\",\"idempotencyKey\":\"a%d\"}", player(n), n))
end
response = function(status, headers, body)
  if status ~= 200 then return end
  local id = body:match("\"contextId\":\"([^\"]+)\"")
  local user = body:match("\"appUserId\":\"([^\"]+)\"")
  local state = body:match("\"state\":\"([^\"]+)\"")
  if state == "created" then table.insert(queue, { id = id, user = user, display = true })
  elseif state == "displayed" then table.insert(queue, { id = id, user = user })
  elseif state == "rewarded" and body:find("\"rewarded\":true") then full = full + 1 end
end
function done(summary, latency, requests)
  local sum = 0
  for _, t in ipairs(threads) do sum = sum + t:get("full") end
  print("FULL " .. sum)
end
'
for side in service agent; do
  { lua_targets "$side"; echo "$lua_common"; echo "$lua_grant"; } >"$work/$side-grant.lua"
  { lua_targets "$side"; echo "$lua_common"; echo "$lua_ad"; } >"$work/$side-ad.lua"
done

# run name port connections script -> one table row; ads also count full ads.
run() {
  local name=$1 port=$2 conns=$3 script=$4
  local out rps p99 total non2xx full rate
  out=$(wrk -t2 -c"$conns" -d"${duration}s" --latency -s "$script" "http://127.0.0.1:$port")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  non2xx=${non2xx:-0}
  full=$(awk '$1=="FULL" {print $2}' <<<"$out")
  if [[ -n $full ]]; then
    rate=$(awk -v f="$full" -v d="$duration" 'BEGIN { printf "%.1f", f / d }')
  else
    full=-
    rate=$(awk -v t="$total" -v n="$non2xx" -v d="$duration" 'BEGIN { printf "%.1f", (t - n) / d }')
  fi
  echo "$rate" >"$work/$name.rate"
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$conns" "$rps" "$non2xx" "$p99" \
    "$full" "$rate"
}

echo "| run | connections | requests/s | non-2xx | p99 | full ads | grants/s or full ads/s |"
echo "|---|---|---|---|---|---|---|"
run agent-grant "$agent_port" 16 "$work/agent-grant.lua"
run service-grant "$service_port" 64 "$work/service-grant.lua"
run agent-ad "$agent_port" 16 "$work/agent-ad.lua"
run service-ad "$service_port" 16 "$work/service-ad.lua"
echo
ratio() { awk -v a="$(cat "$work/$1.rate")" -v b="$(cat "$work/$2.rate")" 'BEGIN { printf "%.2f", a / b }'; }
echo "- grants, service (64 connections) / agent (16 connections): $(ratio service-grant agent-grant) (target at least 1.0)"
echo "- full rewarded ads, service / agent: $(ratio service-ad agent-ad)"
echo "- operations stored: agent $(sqlite3 -cmd '.timeout 10000' "$work/agent.db" \
  'SELECT COUNT(*) FROM entitlement_operations'), service $(for i in $(seq 0 $((apps - 1))); do
  echo "SELECT COUNT(*) FROM vkn_$(printf 's%03d' "$i" | sha256sum | cut -c1-32).entitlement_operations;"
done | sql | awk '{ s += $1 } END { print s }')"
echo "- service CPU time: $(awk '{printf "%.1f s", ($14 + $15) / 100}' "/proc/$service_pid/stat")"
