# Sourced by the benchmark scripts. start_agent STORE_PATH starts the Release
# agent with one App "bench" (prefix bn, requestsPerMinute 1000000) whose
# SQLite store is STORE_PATH (relative paths lie in a fresh temporary folder),
# on a random loopback port, and waits until it answers. It sets `work` (that
# folder), `port`, `token` and `agent_pid`; on exit the agent is stopped and
# `work` and every path in `cleanup` are removed.
cleanup=()

start_agent() {
  work=$(mktemp -d)
  trap 'kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true
        rm -rf "$work" "${cleanup[@]}"' EXIT
  port=$((20000 + RANDOM % 20000))
  token=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
  cat >"$work/config.json" <<JSON
{"mode":"local","listen":"127.0.0.1:$port","databasePath":"$1",
 "apps":[{"id":"bench","prefix":"bn","tokenEnv":"BENCH_TOKEN","requestsPerMinute":1000000}]}
JSON
  BENCH_TOKEN=$token build-release/bin/velkin-app-agent -config "$work/config.json" &
  agent_pid=$!
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
    sleep 0.1
  done
}
