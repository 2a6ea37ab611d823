# Sourced by the scripts that compare the agent with the same transactions
# committed straight through SQLite.
#
# `direct_setup SQL [DIRECT_SQL]` runs SQL (the players) in the agent's store
# $work/data/bench.db and creates $work/direct.db with the agent's schema, WAL,
# SQL and DIRECT_SQL.
direct_setup() {
  sqlite3 -cmd ".timeout 10000" "$work/data/bench.db" "$1"
  sqlite3 "$work/data/bench.db" .schema | grep -v '^CREATE TABLE sqlite_' | sqlite3 "$work/direct.db"
  sqlite3 "$work/direct.db" "PRAGMA journal_mode=WAL; $1 ${2:-}" >/dev/null
}

# `round_script FILE BEARER` starts the wrk script FILE: POST with JSON and
# the bearer token, and `round` (wrk's argument), `tid` (the thread) and `n`
# (the thread's request count) for the caller's `request` function to use.
round_script() {
  cat >"$1" <<LUA
local threads = 0
local round = 0
function init(args)
  round = args[1] or 0
end
function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end
local n = 0
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer $2"
wrk.headers["Content-Type"] = "application/json"
LUA
}

# Fsync latency on a shared machine drifts by the minute, so the two sides
# take turns: `direct_rounds DURATION SCRIPT STATEMENTS` runs five rounds; in
# each, 2,000 direct transactions are committed into $work/direct.db by the
# sqlite3 shell with synchronous FULL (timed), the statements of transaction
# i of round r printed by the awk code STATEMENTS; then wrk runs SCRIPT (given
# the round as its argument) against the agent on $port at 16 connections for
# a fifth of DURATION seconds. It sets `rps` (the mean of the rounds), `p99`
# (each round's), `total` (answers), `non2xx` and `direct_rps`.
direct_rounds() {
  local duration=$1 script=$2 statements=$3
  local direct_s=0 rps_sum=0 out round started finished round_non2xx
  local latencies=()
  total=0
  non2xx=0
  for round in 1 2 3 4 5; do
    awk -v r="$round" 'BEGIN {
      print "PRAGMA synchronous=FULL;"
      for (i = 0; i < 2000; i++) {
        print "BEGIN IMMEDIATE;"
        '"$statements"'
        print "COMMIT;"
      }
    }' >"$work/direct.sql"
    started=$(date +%s.%N)
    sqlite3 "$work/direct.db" <"$work/direct.sql"
    finished=$(date +%s.%N)
    direct_s=$(awk -v s="$direct_s" -v a="$started" -v b="$finished" 'BEGIN { print s + b - a }')

    out=$(wrk -t2 -c16 -d"$((duration / 5))s" --latency -s "$script" \
      "http://127.0.0.1:$port" -- "$round")
    rps_sum=$(awk -v s="$rps_sum" -v r="$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
      'BEGIN { print s + r }')
    latencies+=("$(awk '$1=="99%" {print $2}' <<<"$out")")
    total=$((total + $(awk '/requests in/ {print $1}' <<<"$out")))
    round_non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
    non2xx=$((non2xx + ${round_non2xx:-0}))
  done
  rps=$(awk -v s="$rps_sum" 'BEGIN { printf "%.2f", s / 5 }')
  p99="${latencies[*]}"
  direct_rps=$(awk -v s="$direct_s" 'BEGIN { printf "%.2f", 10000 / s }')
}
