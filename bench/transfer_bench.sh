#!/usr/bin/env bash
# Store transfer of one App holding 1,000,000 rows (bench/transfer_fill.cpp:
# users, sessions, entitlement balances and operations, ad contexts and
# reports, events), in both directions, on a throwaway PostgreSQL 15 with
# fsync and synchronous_commit on. Each round:
#   1. velkin-app-transfer sqlite-to-postgres, then postgres-to-sqlite into a
#      new file: elapsed time, rows/s, CPU and peak resident memory of each
#      run, and the CPU of the PostgreSQL backends meanwhile; both reports
#      must say "verified": true and list the same tables;
#   2. the same rows moved by the databases' own bulk paths, as the ceiling:
#      the SQLite file exported to CSV and loaded with psql \copy (COPY FROM
#      STDIN) into an empty twin schema in one transaction; and back, the App
#      schema read with \copy ... TO (COPY TO STDOUT), beside SQLite's own
#      INSERT ... SELECT of the same rows into a new file with the agent's
#      schema.
# Prints Markdown. Usage: bench/transfer_bench.sh [rounds] [rows]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-1}
rows=${2:-1000000}

scripts/setup
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_TESTS=OFF \
  -DVELKIN_BENCH=ON >/dev/null
ninja -C build-release velkin-app-transfer transfer_fill >/dev/null

. bench/service_pair.sh
pair_setup '-c fsync=on -c synchronous_commit=on'
bin=$root/build-release/bin

# Tables in the tool's copy order: parents before children.
tables=(authentication_bindings users login_identities id_formula_binding password_accounts
  auth_buckets sessions promotion_codes promotion_claims events code_commands
  account_operations login_tombstones entitlement_fields entitlement_balances
  entitlement_operations ad_contexts ad_transactions ad_reports ad_completion_transactions)

# The agent's configuration of the App, its store under $1/data.
config() {
  mkdir -p "$1"
  cat >"$1/config.json" <<JSON
{"mode":"local","listen":"127.0.0.1:18080","databasePath":"data/bench.db",
 "apps":[{"id":"bench","prefix":"bn","tokenEnv":"BENCH_TOKEN","managementTokenEnv":"BENCH_MGMT",
  "entitlementFields":{"coins":{"unit":"coin","maxBalance":100000000},
                       "gems":{"unit":"gem","maxBalance":1000000000000}},
  "rewardScenes":{"ad_gems":{"field":"gems","amount":10}},
  "adPlacements":{"rewarded_main":{"provider":"csj","type":"rewarded","rewardScene":"ad_gems",
                                   "keyEnv":"BENCH_CSJ_KEY"}}}]}
JSON
}
export BENCH_TOKEN=$(token) BENCH_MGMT=$(token) BENCH_CSJ_KEY=$(token) VELKIN_APP_DATABASE_URL=$VELKIN_TEST_PG_URL

# CPU seconds the server's backends used so far: the postmaster collects
# them as each connection ends, so first wait for the last ones to end.
server_cpu() {
  for _ in $(seq 100); do
    [[ $(sql -c "SELECT COUNT(*) FROM pg_stat_activity WHERE backend_type='client backend'
                 AND pid<>pg_backend_pid()") == 0 ]] && break
    sleep 0.1
  done
  sleep 0.2
  awk -v tck="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15 + $16 + $17) / tck }' \
    "/proc/$(head -1 "$VELKIN_TEST_PG_DIR/data/postmaster.pid")/stat"
}
# measure NAME COMMAND...: runs COMMAND under GNU time; sets NAME_s (elapsed
# seconds), NAME_mb (peak resident memory in MB), NAME_cpu (the command's CPU
# seconds) and NAME_pg (CPU seconds of the PostgreSQL backends meanwhile).
# Standard output goes to $work/NAME.out.
measure() {
  local name=$1 before kb user sys
  shift
  before=$(server_cpu)
  if ! /usr/bin/time -f '%e %M %U %S' -o "$work/$name.time" "$@" >"$work/$name.out" \
    2>"$work/$name.err"; then
    echo "$name failed:" >&2
    cat "$work/$name.err" >&2
    exit 1
  fi
  read -r "${name}_s" kb user sys <"$work/$name.time"
  printf -v "${name}_mb" '%.1f' "$(awk -v k="$kb" 'BEGIN { print k / 1024 }')"
  printf -v "${name}_cpu" '%.2f' "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')"
  printf -v "${name}_pg" '%.2f' "$(awk -v a="$before" -v b="$(server_cpu)" 'BEGIN { print b - a }')"
}
rate() { awk -v n="$rows_copied" -v s="$1" 'BEGIN { printf "%.0f", n / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
tables_of() { sed -e 's/.*"tables": *{//' -e 's/} *, *"verified".*//' "$1"; }

config "$work/source"
measure fill "$bin/transfer_fill" sqlite "$work/source/data/bench.db" bench bn "$rows"
source_db=$work/source/data/bench.db
# The App's schema (made by the tool each round) and its twin for COPY, made
# as the service makes a schema: same tables, keys and indexes.
app_schema=$("$bin/transfer_fill" postgres "$VELKIN_TEST_PG_URL" bench)
twin_schema=$("$bin/transfer_fill" postgres "$VELKIN_TEST_PG_URL" bench-copy)
# The agent's schema for SQLite's own bulk insert.
sqlite3 "$source_db" .schema | grep -v '^CREATE TABLE sqlite_' >"$work/schema.sql"
psql_file=(psql -qAt -v ON_ERROR_STOP=1 "$VELKIN_TEST_PG_URL" -1 -f)

echo "| round | run | seconds | rows/s | CPU s, program | CPU s, PostgreSQL | peak RSS |"
echo "|---|---|---|---|---|---|---|"
for round in $(seq "$rounds"); do
  sql -c "SET client_min_messages=warning; DROP SCHEMA IF EXISTS $app_schema CASCADE"
  sql -c "TRUNCATE $(printf "$twin_schema.%s," "${tables[@]}" | sed 's/,$//')"
  config "$work/back"
  rm -rf "$work/back/data" "$work/csv" "$work/copy.db"*
  mkdir -p "$work/csv"

  measure to_pg "$bin/velkin-app-transfer" -direction sqlite-to-postgres -offline-confirm \
    -config "$work/source/config.json"
  measure to_sqlite "$bin/velkin-app-transfer" -direction postgres-to-sqlite -offline-confirm \
    -config "$work/back/config.json"
  for run in to_pg to_sqlite; do
    if ! grep -q '"verified": *true' "$work/$run.out"; then
      echo "$run: report not verified" >&2
      cat "$work/$run.out" >&2
      exit 1
    fi
  done
  if [[ "$(tables_of "$work/to_pg.out")" != "$(tables_of "$work/to_sqlite.out")" ]]; then
    echo "the two reports differ" >&2
    exit 1
  fi
  rows_copied=$(grep -o '"rows": *[0-9]*' "$work/to_pg.out" | awk -F: '{ n += $2 } END { print n }')

  # Ceiling, SQLite to PostgreSQL: CSV out of SQLite, COPY FROM into the twin.
  {
    echo ".mode csv"
    for t in "${tables[@]}"; do printf '.once %s\nSELECT * FROM %s;\n' "$work/csv/$t.csv" "$t"; done
  } >"$work/export.sql"
  measure csv_out sqlite3 "$source_db" ".read $work/export.sql"
  {
    echo "SET search_path=$twin_schema;"
    for t in "${tables[@]}"; do echo "\\copy $t FROM '$work/csv/$t.csv' CSV"; done
  } >"$work/import.sql"
  measure copy_in "${psql_file[@]}" "$work/import.sql"
  # Ceiling, PostgreSQL to SQLite: COPY TO out of the App schema, and
  # SQLite's own bulk insert of the same rows into a new file.
  {
    echo "SET search_path=$app_schema;"
    for t in "${tables[@]}"; do echo "\\copy $t TO '$work/csv/$t.back.csv' CSV"; done
  } >"$work/export_pg.sql"
  measure copy_out "${psql_file[@]}" "$work/export_pg.sql"
  {
    echo "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
    echo ".read $work/schema.sql"
    echo "ATTACH '$source_db' AS src; BEGIN;"
    for t in "${tables[@]}"; do echo "INSERT INTO main.$t SELECT * FROM src.$t;"; done
    echo "COMMIT;"
  } >"$work/bulk.sql"
  measure sqlite_in sqlite3 "$work/copy.db" ".read $work/bulk.sql"

  copied=$(sql -c "SELECT (SELECT COUNT(*) FROM $twin_schema.users)+(SELECT COUNT(*) FROM $twin_schema.events)")
  expected=$(sql -c "SELECT (SELECT COUNT(*) FROM $app_schema.users)+(SELECT COUNT(*) FROM $app_schema.events)")
  [[ "$copied" == "$expected" ]] || { echo "COPY moved $copied of $expected rows" >&2; exit 1; }

  sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'; }
  pg_ceiling=$(sum "$csv_out_s" "$copy_in_s")
  sqlite_ceiling=$(sum "$copy_out_s" "$sqlite_in_s")
  line() { echo "| $round | $1 | $2 | $(rate "$2") | $3 | $4 | ${5:-} |"; }
  line "velkin-app-transfer sqlite-to-postgres" "$to_pg_s" "$to_pg_cpu" "$to_pg_pg" "$to_pg_mb MB"
  line "velkin-app-transfer postgres-to-sqlite" "$to_sqlite_s" "$to_sqlite_cpu" "$to_sqlite_pg" \
    "$to_sqlite_mb MB"
  line "sqlite3 CSV export" "$csv_out_s" "$csv_out_cpu" -
  line "psql \\copy FROM (COPY FROM STDIN)" "$copy_in_s" "$copy_in_cpu" "$copy_in_pg"
  line "CSV export + COPY FROM" "$pg_ceiling" "$(sum "$csv_out_cpu" "$copy_in_cpu")" "$copy_in_pg"
  line "psql \\copy TO (COPY TO STDOUT)" "$copy_out_s" "$copy_out_cpu" "$copy_out_pg"
  line "sqlite3 INSERT ... SELECT into a new file" "$sqlite_in_s" "$sqlite_in_cpu" -
  line "COPY TO + SQLite bulk insert" "$sqlite_ceiling" "$(sum "$copy_out_cpu" "$sqlite_in_cpu")" \
    "$copy_out_pg"
  summary+=("- round $round: sqlite-to-postgres $(rate "$to_pg_s") rows/s (target 50000), \
$(ratio "$to_pg_s" "$pg_ceiling") times the COPY path; postgres-to-sqlite $(rate "$to_sqlite_s") \
rows/s (target 100000), $(ratio "$to_sqlite_s" "$sqlite_ceiling") times the bulk path; peak RSS \
$to_pg_mb MB and $to_sqlite_mb MB (target under 200 MB).")
done
echo
echo "- Store: $rows_copied rows copied (written by transfer_fill in ${fill_s} s); both reports \
\"verified\": true with equal tables in every round."
printf '%s\n' "${summary[@]}"
