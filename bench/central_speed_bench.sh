#!/usr/bin/env bash
# The service beside the agent, in one run on this machine: GET capabilities,
# POST /sessions/validate and POST /sessions/logout (distinct sessions), each
# over 100 Apps at 64 connections on the service and on the agent's one App at
# its 16 App slots; password logins over 50 Apps at 8 connections on the
# service against the ceiling 2 / (one Argon2id computation) of the two-slot
# password gate. The service's PostgreSQL runs with fsync on. For each service
# run: PostgreSQL sessions held at rest and at peak, and new sessions started
# per second. Prints Markdown.
# Usage: bench/central_speed_bench.sh [seconds-per-run]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}
apps=100
login_apps=50
login_accounts=6  # per App: each login name may try 5 times in 15 minutes
validate_tokens=20

scripts/setup
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_TESTS=OFF \
  -DVELKIN_BENCH=ON >/dev/null
ninja -C build-release velkin-app-service velkin-app-agent argon2_bench >/dev/null

. bench/service_pair.sh
pair_setup '-c fsync=on -c synchronous_commit=on -c log_connections=on'
pg_log=$VELKIN_TEST_PG_DIR/log
password=bench-password-1234

# The service: Apps s000..s099, prefixes aa..dv, one token variable each.
service_port=$((20000 + RANDOM % 10000))
{
  letters=({a..z})
  printf '{"mode":"central","listen":"127.0.0.1:%d","databaseUrlEnv":"BENCH_DB","apps":[' "$service_port"
  for i in $(seq 0 $((apps - 1))); do
    prefix=${letters[i / 26]}${letters[i % 26]}
    printf '%s{"id":"s%03d","prefix":"%s","tokenEnv":"T%03d","requestsPerMinute":1000000}' \
      "$([[ $i -gt 0 ]] && echo ,)" "$i" "$prefix" "$i"
    echo "T$(printf %03d "$i")=$(token)" >>"$work/env"
  done
  echo ']}'
} >"$work/service.json"
agent_port=$((30000 + RANDOM % 10000))
echo "AGENT_TOKEN=$(token)" >>"$work/env"
cat >"$work/agent.json" <<JSON
{"mode":"local","listen":"127.0.0.1:$agent_port","databasePath":"agent.db",
 "apps":[{"id":"agent","prefix":"ag","tokenEnv":"AGENT_TOKEN","requestsPerMinute":1000000}]}
JSON
pair_start "$service_port" "$agent_port"

# One account per App ("seed", whose session the session rows below copy),
# and the login accounts of the first 50 service Apps. One at a time: the
# password gate refuses a third computation.
register() {  # port app token login-name
  local answer
  if ! answer=$(curl -sS --fail-with-body -H "Authorization: Bearer $3" \
    -H "Content-Type: application/json" \
    -d "{\"loginName\":\"$4\",\"password\":\"$password\"}" \
    "http://127.0.0.1:$1/v1/apps/$2/auth/register"); then
    echo "register $2 $4: $answer" >&2
    exit 1
  fi
}
register "$agent_port" agent "$AGENT_TOKEN" seed
for i in $(seq 0 $((apps - 1))); do
  var=$(printf 'T%03d' "$i")
  register "$service_port" "$(printf 's%03d' "$i")" "${!var}" seed
  if [[ $i -lt $login_apps ]]; then
    for j in $(seq 1 "$login_accounts"); do
      register "$service_port" "$(printf 's%03d' "$i")" "${!var}" "login$j"
    done
  fi
done

# Session tokens are 64 characters: token g is g in decimal, zero-padded.
# Tokens 1..20 are validated; logouts take 21, 22, ... (each once).
service_sessions=$((validate_tokens + 800))
agent_sessions=$((validate_tokens + 150000))
copy_sessions() {  # schema-qualified table, count: copies of the table's first session
  cat <<SQL
INSERT INTO $1(token_hash,app_user_id,login_method,expires_at,created_at,credential_version,
  session_epoch)
SELECT encode(sha256(convert_to(lpad(g::text,64,'0'),'UTF8')),'hex'),s.app_user_id,
  s.login_method,s.expires_at,s.created_at,s.credential_version,s.session_epoch
FROM (SELECT * FROM $1 ORDER BY created_at LIMIT 1) s, generate_series(1,$2) g;
SQL
}
for i in $(seq 0 $((apps - 1))); do
  schema=$(sql -c "SELECT 'vkn_'||left(encode(sha256(convert_to('$(printf 's%03d' "$i")','UTF8')),'hex'),32)")
  copy_sessions "$schema.sessions" "$service_sessions"
done | sql >/dev/null
sql -F, -c "SELECT encode(sha256(convert_to(lpad(g::text,64,'0'),'UTF8')),'hex')
            FROM generate_series(1,$agent_sessions) g" >"$work/agent-hashes.csv"
sqlite3 "$work/agent.db" <<SQL
.timeout 10000
CREATE TEMP TABLE hashes(token_hash TEXT);
.import --csv $work/agent-hashes.csv hashes
INSERT INTO sessions(token_hash,app_user_id,login_method,expires_at,created_at,credential_version,
  session_epoch)
SELECT h.token_hash,s.app_user_id,s.login_method,s.expires_at,s.created_at,s.credential_version,
  s.session_epoch FROM hashes h, (SELECT * FROM sessions ORDER BY created_at LIMIT 1) s;
SQL

# wrk scripts. Each wrk thread numbers its requests k = id, id+2, ...
lua_targets() {  # app-count: a table of {app id, bearer} for the service's first Apps
  echo 'local targets = {}'
  for i in $(seq 0 $(($1 - 1))); do
    var=$(printf 'T%03d' "$i")
    echo "targets[#targets + 1] = {\"$(printf 's%03d' "$i")\", \"Bearer ${!var}\"}"
  done
}
lua_agent() { echo "local targets = {{\"agent\", \"Bearer $AGENT_TOKEN\"}}"; }
lua_counter='
local threads = {}
function setup(thread) thread:set("id", #threads); table.insert(threads, thread) end
function init(args) k = id end
local function next_k() local n = k; k = k + 2; return n end
local function post(n, route, body)
  local t = targets[n % #targets + 1]
  return wrk.format("POST", "/v1/apps/" .. t[1] .. route,
    { ["Authorization"] = t[2], ["Content-Type"] = "application/json" }, body)
end
local function session(g) return string.format("{\"sessionToken\":\"%064d\"}", g) end
'
lua_route() {  # kind: capabilities | validate | logout | login
  echo "$lua_counter"
  case $1 in
    capabilities) cat <<'LUA' ;;
request = function()
  local t = targets[next_k() % #targets + 1]
  return wrk.format("GET", "/v1/apps/" .. t[1] .. "/capabilities", { ["Authorization"] = t[2] })
end
LUA
    validate) cat <<LUA ;;
request = function()
  local n = next_k()
  return post(n, "/sessions/validate", session(math.floor(n / #targets) % $validate_tokens + 1))
end
LUA
    logout) cat <<LUA ;;
request = function()
  local n = next_k()
  return post(n, "/sessions/logout", session($validate_tokens + 1 + math.floor(n / #targets)))
end
LUA
    login) cat <<LUA ;;
request = function()
  local n = next_k()
  local j = math.floor(n / #targets) % $login_accounts + 1
  return post(n, "/auth/login", '{"loginName":"login' .. j .. '","password":"$password"}')
end
LUA
  esac
}

connections() {
  sql -c "SELECT count(*) FROM pg_stat_activity WHERE datname=current_database() AND
          backend_type='client backend' AND pid<>pg_backend_pid()"
}
started() { grep -c "connection authorized" "$pg_log" || true; }

# run name port connections script -> one table row; service runs add
# PostgreSQL sessions at peak and new sessions per second.
run() {
  local name=$1 port=$2 conns=$3 script=$4 service=$5
  local sampler= feeder= before= after=
  if [[ $service == yes ]]; then
    # One psql session samples; its own session is left out of the count.
    rm -f "$work/fifo" && mkfifo "$work/fifo"
    psql -qAt "$VELKIN_TEST_PG_URL" <"$work/fifo" >"$work/samples" 2>/dev/null &
    sampler=$!
    (while sleep 0.1; do
      echo "SELECT count(*) FROM pg_stat_activity WHERE datname=current_database() AND
            backend_type='client backend' AND pid<>pg_backend_pid();"
    done >"$work/fifo") &
    feeder=$!
    sleep 0.5
    before=$(started)
  fi
  local out
  out=$(wrk -t2 -c"$conns" -d"${duration}s" --latency -s "$script" "http://127.0.0.1:$port")
  local rps total non2xx ok_rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  non2xx=${non2xx:-0}
  ok_rps=$(awk -v t="$total" -v n="$non2xx" -v d="$duration" 'BEGIN { printf "%.1f", (t - n) / d }')
  echo "$ok_rps" >"$work/$name.rps"
  local peak=- starts=-
  if [[ $service == yes ]]; then
    after=$(started)
    kill "$feeder" 2>/dev/null || true
    wait "$feeder" "$sampler" 2>/dev/null || true
    peak=$(sort -n "$work/samples" | tail -1)
    starts=$(awk -v a="$before" -v b="$after" -v d="$duration" 'BEGIN { printf "%.1f", (b - a) / d }')
  fi
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$conns" "$rps" "$ok_rps" \
    "$non2xx" "$p99" "$peak" "$starts"
}

for kind in capabilities validate logout; do
  { lua_targets "$apps"; lua_route "$kind"; } >"$work/service-$kind.lua"
  { lua_agent; lua_route "$kind"; } >"$work/agent-$kind.lua"
done
{ lua_targets "$login_apps"; lua_route login; } >"$work/service-login.lua"

argon2_ms=$("$root/build-release/bin/argon2_bench" --benchmark_filter=Libsodium \
  --benchmark_format=csv 2>/dev/null | awk -F, '/Libsodium/ {printf "%.2f", $3}')
at_rest=$(connections)

echo "| run | connections | requests/s | 2xx/s | non-2xx | p99 | PostgreSQL sessions at peak | new sessions/s |"
echo "|---|---|---|---|---|---|---|---|"
for kind in capabilities validate logout; do
  run "agent-$kind" "$agent_port" 16 "$work/agent-$kind.lua" no
  run "service-$kind" "$service_port" 64 "$work/service-$kind.lua" yes
done
run service-login "$service_port" 8 "$work/service-login.lua" yes
sleep 1
after_rest=$(connections)
echo
ratio() { awk -v a="$(cat "$work/$1.rps")" -v b="$(cat "$work/$2.rps")" 'BEGIN { printf "%.2f", a / b }'; }
echo "- capabilities, service / agent: $(ratio service-capabilities agent-capabilities) (target 0.3)"
echo "- validate, service / agent: $(ratio service-validate agent-validate) (target 0.5)"
echo "- logout, service / agent: $(ratio service-logout agent-logout) (target 1.0)"
ceiling=$(awk -v ms="$argon2_ms" 'BEGIN { printf "%.1f", 2000 / ms }')
echo "- one Argon2id computation: ${argon2_ms} ms; ceiling 2 / that: ${ceiling} logins/s;" \
  "logins: $(cat "$work/service-login.rps")/s = $(awk -v a="$(cat "$work/service-login.rps")" \
  -v b="$ceiling" 'BEGIN { printf "%.2f", a / b }') of the ceiling (target 0.9)"
echo "- PostgreSQL sessions of the service at rest: $at_rest before the runs, $after_rest after"
echo "- service CPU time: $(awk '{printf "%.1f s", ($14 + $15) / 100}' "/proc/$service_pid/stat")"
