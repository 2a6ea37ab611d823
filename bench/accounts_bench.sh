#!/usr/bin/env bash
# Account benchmarks of the running agent (Release build):
#  - the Argon2id libraries compared (bench/argon2_bench.cpp);
#  - POST /sessions/validate against GET /capabilities with wrk, 16
#    connections each, in the same run;
#  - password logins (bench/login_bench.cpp): 16 clients for 2 s, then one
#    client's latency beside one Argon2id computation;
#  - the same logins without HTTP, on a store in tmpfs and on disk;
#  - the agent's resident memory after those logins.
# The agent's store lies on tmpfs: a login commits twice (its attempt count,
# then its session), and on a slow disk the two flushes would be measured
# instead of the code. The disk's cost of one flushed write is printed too.
# Usage: bench/accounts_bench.sh [seconds-per-wrk-run]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}

scripts/setup
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_TESTS=OFF \
  -DVELKIN_BENCH=ON >/dev/null
ninja -C build-release velkin-app-agent argon2_bench login_bench >/dev/null

source bench/agent.sh
store=$(mktemp -d /dev/shm/velkin-bench.XXXXXX)
cleanup+=("$store")
start_agent "$store/bench.db"

flush_ms=$(dd if=/dev/zero of="$work/flush" bs=4k count=200 oflag=dsync 2>&1 |
  awk '/copied/ { for (i = 1; i <= NF; i++) if ($i == "s,") print $(i-1) * 1000 / 200 }')
echo "one flushed 4 KiB write on this machine's disk: $flush_ms ms"
echo

echo "## Argon2id libraries"
echo
build-release/bin/argon2_bench --benchmark_min_time=2 2>/dev/null | grep -E "^(Benchmark|Lib)"
echo

session=$(curl -fs -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
  -d '{"loginName":"bench_player","password":"password1"}' \
  "http://127.0.0.1:$port/v1/apps/bench/auth/register" |
  sed -E 's/.*"sessionToken":"([0-9a-f]{64})".*/\1/')
[[ ${#session} -eq 64 ]] || { echo "registration failed" >&2; exit 1; }

cat >"$work/auth.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
LUA
cat >"$work/validate.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"sessionToken":"$session"}'
wrk.headers["Authorization"] = "Bearer $token"
wrk.headers["Content-Type"] = "application/json"
LUA

run() {  # name path script
  local name=$1 path=$2 script=$3 out rps p99 non2xx
  out=$(wrk -t2 -c16 -d"${duration}s" --latency -s "$script" "http://127.0.0.1:$port$path")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  printf '| %s | 16 | %s | %s | %s |\n' "$name" "$rps" "$p99" "${non2xx:-0}"
  echo "$rps" >"$work/$name.rps"
}

echo "## Session validation"
echo
echo "| route | connections | requests/s | p99 latency | non-2xx answers |"
echo "|---|---|---|---|---|"
run capabilities /v1/apps/bench/capabilities "$work/auth.lua"
run validate /v1/apps/bench/sessions/validate "$work/validate.lua"
echo
echo "validate / capabilities: $(awk -v a="$(cat "$work/validate.rps")" \
  -v b="$(cat "$work/capabilities.rps")" 'BEGIN { printf "%.2f", a/b }') (target at least 0.50)"
echo

echo "## Password logins"
echo
status=0
build-release/bin/login_bench "$port" "$token" bench_player password1 "$store" "$work" || status=$?
echo
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status")
echo "agent resident memory after these logins (200 or more answered 200): $((rss_kb / 1024)) MB ($rss_kb kB; target under 80 MB)"
exit "$status"
