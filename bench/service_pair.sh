# Sourced, from the checkout's root, by the scripts that run the Release
# service beside the agent. pair_setup PG_OPTIONS starts a throwaway
# PostgreSQL with those server options (exporting VELKIN_TEST_PG_URL and
# VELKIN_TEST_PG_DIR) and sets `root`, `work` (a fresh temporary folder) and
# `pids`; on exit every program `start` began is stopped, then PostgreSQL,
# and `work` is removed. start PROGRAM CONFIG PORT runs
# build-release/bin/PROGRAM with CONFIG and waits until PORT answers /healthz.
# pair_start SERVICE_PORT AGENT_PORT exports the variables of $work/env and
# BENCH_DB (the PostgreSQL URL), then starts the service with
# $work/service.json (its process ID in `service_pid`) and the agent with
# $work/agent.json.
pair_setup() {
  root=$(pwd)
  eval "$(VELKIN_PG_OPTIONS="$1" scripts/pg-start)"
  work=$(mktemp -d)
  pids=()
  trap pair_cleanup EXIT
}
pair_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  "$root/scripts/pg-stop" "$VELKIN_TEST_PG_DIR"
  rm -rf "$work"
}
sql() { psql -qAt -v ON_ERROR_STOP=1 "$VELKIN_TEST_PG_URL" "$@"; }
token() { od -An -N20 -tx1 /dev/urandom | tr -d ' \n'; }
start() {
  "$root/build-release/bin/$1" -config "$2" 2>>"$work/err" &
  pids+=($!)
  until curl -fs "http://127.0.0.1:$3/healthz" >/dev/null 2>&1; do
    if ! kill -0 "${pids[-1]}" 2>/dev/null; then cat "$work/err" >&2; exit 1; fi
    sleep 0.05
  done
}
pair_start() {
  set -a
  . "$work/env"
  BENCH_DB=$VELKIN_TEST_PG_URL
  set +a
  start velkin-app-service "$work/service.json" "$1"
  service_pid=${pids[-1]}
  start velkin-app-agent "$work/agent.json" "$2"
}
