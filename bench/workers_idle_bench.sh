#!/usr/bin/env bash
# Background workers at rest in central mode: a service with N Apps (default
# 18000), each with a platform URL (a local HTTPS stand-in answering empty
# code pages) and a splash ad placement, none ever used. Measures CPU of the
# service and of PostgreSQL together over IDLE seconds, resident memory, and
# that no App schema was created; then sends one request to each of the first
# USED Apps (default 2000) and measures again.
# Usage: bench/workers_idle_bench.sh [apps] [idle-seconds] [used]
set -euo pipefail
cd "$(dirname "$0")/.."
apps=${1:-18000}
idle=${2:-60}
used=${3:-2000}

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_TESTS=OFF >/dev/null
nice ninja -C build-release -j2 velkin-app-service >/dev/null

root=$(pwd)
eval "$(scripts/pg-start)"
work=$(mktemp -d)
service_pid=
platform_pid=
cleanup() {
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  [[ -n "$platform_pid" ]] && kill "$platform_pid" 2>/dev/null && wait "$platform_pid" 2>/dev/null
  "$root/scripts/pg-stop" "$VELKIN_TEST_PG_DIR"
  rm -rf "$work"
}
trap cleanup EXIT
port=$((20000 + RANDOM % 20000))
platform_port=$((port + 1))

# The platform stand-in: HTTPS on 127.0.0.1 with a throwaway certificate.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat >"$work/platform.py" <<'PY'
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"items":[],"nextAfterId":0,"hasMore":false}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
python3 "$work/platform.py" "$platform_port" "$work/cert.pem" "$work/key.pem" &
platform_pid=$!

# Configuration: per App a token and a platform secret variable.
awk -v n="$apps" -v port="$port" -v pport="$platform_port" -v envfile="$work/env" -f bench/central_apps.awk >"$work/config.json"

set -a
. "$work/env"
BENCH_DB=$VELKIN_TEST_PG_URL
SSL_CERT_FILE=$work/cert.pem
set +a

build-release/bin/velkin-app-service -config "$work/config.json" 2>"$work/err" &
service_pid=$!
until curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; do
  if ! kill -0 "$service_pid" 2>/dev/null; then cat "$work/err" >&2; exit 1; fi
  sleep 0.05
done
sleep 2

# PostgreSQL: the postmaster with its ended children, plus the live ones.
pg_ticks() {
  local master
  master=$(head -1 "$VELKIN_TEST_PG_DIR/data/postmaster.pid")
  {
    awk '{print $14 + $15 + $16 + $17}' "/proc/$master/stat"
    for pid in $(ps -o pid= --ppid "$master"); do
      awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || true
    done
  } | awk '{ s += $1 } END { print s + 0 }'
}
service_ticks() { awk '{print $14 + $15}' "/proc/$service_pid/stat"; }
hz=$(getconf CLK_TCK)
measure() {
  local s0 p0 s1 p1
  s0=$(service_ticks); p0=$(pg_ticks)
  sleep "$idle"
  s1=$(service_ticks); p1=$(pg_ticks)
  awk -v a="$((s1 - s0))" -v b="$((p1 - p0))" -v hz="$hz" -v s="$idle" \
    'BEGIN { printf "service %.2f%%, PostgreSQL %.2f%%, together %.2f%% of one core", 100 * a / hz / s, 100 * b / hz / s, 100 * (a + b) / hz / s }'
}
schemas() {
  psql "$VELKIN_TEST_PG_URL" -Atc "SELECT count(*) FROM pg_namespace WHERE nspname LIKE 'vkn\\_%'"
}

rest=$(measure)
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$service_pid/status")
before=$(schemas)

for i in $(seq 0 $((used - 1))); do
  id=$(printf 'app%05d' "$i")
  var=$(printf 'T%05d' "$i")
  curl -fs -H "Authorization: Bearer ${!var}" "http://127.0.0.1:$port/v1/apps/$id/capabilities" >/dev/null
done
sleep 5
after_use=$(measure)
rss_used_kb=$(awk '/VmRSS/ {print $2}' "/proc/$service_pid/status")
after=$(schemas)

echo "| measure | value |"
echo "|---|---|"
echo "| Apps | $apps |"
echo "| CPU at rest, none used, ${idle} s | $rest |"
echo "| App schemas after that | $before |"
echo "| resident memory | $((rss_kb / 1024)) MB |"
echo "| CPU at rest after one request to $used Apps, ${idle} s | $after_use |"
echo "| App schemas after that | $after |"
echo "| resident memory | $((rss_used_kb / 1024)) MB |"
