#!/usr/bin/env bash
# HTTP benchmark of the running agent with wrk: /healthz at 16 and 64
# connections and GET capabilities of one App at 16 connections (its per-App
# slot count), plus the agent's resident memory at rest. Prints a Markdown
# table. Usage: bench/http_bench.sh [seconds-per-run]
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}

scripts/setup
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_TESTS=OFF >/dev/null
ninja -C build-release velkin-app-agent >/dev/null

source bench/agent.sh
start_agent data/bench.db
sleep 1
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status")

cat >"$work/auth.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
LUA

run() {  # name connections path [script]
  local name=$1 conns=$2 path=$3 script=${4:-}
  local out
  out=$(wrk -t2 -c"$conns" -d"${duration}s" --latency ${script:+-s "$script"} "http://127.0.0.1:$port$path")
  local rps p99 total non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  non2xx=${non2xx:-0}
  printf '| %s | %s | %s | %s | %s |\n' "$name" "$conns" "$rps" "$p99" \
    "$(awk -v n="$non2xx" -v t="$total" 'BEGIN { printf "%.3f%%", t ? 100*n/t : 0 }')"
  echo "$rps" >"$work/$name-$conns.rps"
}

echo "| route | connections | requests/s | p99 latency | non-200 share |"
echo "|---|---|---|---|---|"
run healthz 16 /healthz
run healthz 64 /healthz
run capabilities 16 /v1/apps/bench/capabilities "$work/auth.lua"
echo
ratio=$(awk -v a="$(cat "$work/capabilities-16.rps")" -v b="$(cat "$work/healthz-16.rps")" 'BEGIN { printf "%.2f", a/b }')
echo "capabilities / healthz at 16 connections: $ratio"
echo "agent resident memory at rest: $((rss_kb / 1024)) MB ($rss_kb kB)"
