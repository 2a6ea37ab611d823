#!/usr/bin/env bash
# Background workers at rest in central mode: a service with N Apps (default
# 18000), each with a platform URL (a local HTTPS stand-in answering empty
# code pages, keeping connections open as HTTP/1.1 servers do) and a splash ad
# placement, none ever used. Measures CPU of the service and of PostgreSQL
# together over IDLE seconds, resident memory, and that no App schema was
# created; then sends one request to each of the first USED Apps (default
# 2000, six at a time), which creates their schemas, and measures again with
# the platform requests and connections seen meanwhile.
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
  # A killed program's status must not end the clean-up before PostgreSQL stops.
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  [[ -n "$platform_pid" ]] && kill "$platform_pid" 2>/dev/null && wait "$platform_pid" 2>/dev/null || true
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
import http.server, os, ssl, sys, threading
counts = {"connections": 0, "requests": 0}
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def setup(self):
        with lock:
            counts["connections"] += 1
        super().setup()
    def do_GET(self):
        with lock:
            counts["requests"] += 1
            with open(sys.argv[4] + ".new", "w") as f:
                f.write("%d %d\n" % (counts["connections"], counts["requests"]))
            os.replace(sys.argv[4] + ".new", sys.argv[4])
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
echo "0 0" >"$work/counts"
python3 "$work/platform.py" "$platform_port" "$work/cert.pem" "$work/key.pem" "$work/counts" &
platform_pid=$!

# Configuration: per App a token and a platform secret variable.
awk -v n="$apps" -v port="$port" -v pport="$platform_port" -v envfile="$work/env" -f bench/central_apps.awk >"$work/config.json"

# Only the service gets the 36,000 variables: every program started with
# them would take far longer to start.
(
  set -a
  . "$work/env"
  BENCH_DB=$VELKIN_TEST_PG_URL
  SSL_CERT_FILE=$work/cert.pem
  exec build-release/bin/velkin-app-service -config "$work/config.json" 2>"$work/err"
) &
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
uptime_now() { awk '{print $1}' /proc/uptime; }
# CPU over the time between the two readings, which a loaded machine makes
# somewhat longer than IDLE seconds.
measure() {
  local s0 p0 s1 p1 t0 t1
  t0=$(uptime_now); s0=$(service_ticks); p0=$(pg_ticks)
  sleep "$idle"
  s1=$(service_ticks); p1=$(pg_ticks); t1=$(uptime_now)
  awk -v a="$((s1 - s0))" -v b="$((p1 - p0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" \
    'BEGIN { s = t1 - t0; printf "service %.2f%%, PostgreSQL %.2f%%, together %.2f%% of one core over %.1f s", 100 * a / hz / s, 100 * b / hz / s, 100 * (a + b) / hz / s, s }'
}
schemas() {
  psql "$VELKIN_TEST_PG_URL" -Atc "SELECT count(*) FROM pg_namespace WHERE nspname LIKE 'vkn\\_%'"
}

rest=$(measure)
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$service_pid/status")
before=$(schemas)

# One curl for all first requests, six at a time, without the tokens on its
# command line or in its environment.
awk -F= -v used="$used" -v port="$port" '$1 ~ /^T/ && substr($1, 2) + 0 < used {
  printf "%surl = \"http://127.0.0.1:%d/v1/apps/app%s/capabilities\"\n", (n++ ? "next\n" : ""), port, substr($1, 2)
  printf "header = \"Authorization: Bearer %s\"\noutput = \"/dev/null\"\n", $2
}' "$work/env" >"$work/first.curl"
started=$SECONDS
env -i /usr/bin/curl -fsS --no-progress-meter -Z --parallel-max 6 -K "$work/first.curl"
first_seconds=$((SECONDS - started))
# Each used App asks about its delivery work again 5 minutes after its first
# request: the reading starts once those askings have begun, so that it holds
# some (more than the 400 a minute of the steady state, since the first
# requests came faster than that).
settle=$((SECONDS - started < 300 ? 300 - (SECONDS - started) : 5))
sleep "$settle"
read -r conns0 requests0 <"$work/counts"
after_use=$(measure)
read -r conns1 requests1 <"$work/counts"
rss_used_kb=$(awk '/VmRSS/ {print $2}' "/proc/$service_pid/status")
after=$(schemas)

echo "| measure | value |"
echo "|---|---|"
echo "| Apps | $apps |"
echo "| CPU at rest, none used | $rest |"
echo "| App schemas after that | $before |"
echo "| resident memory | $((rss_kb / 1024)) MB |"
echo "| first request to $used Apps (schemas created) | ${first_seconds} s |"
echo "| CPU at rest after one request to $used Apps | $after_use |"
echo "| platform requests, new connections meanwhile | $((requests1 - requests0)), $((conns1 - conns0)) |"
echo "| App schemas after that | $after |"
echo "| resident memory | $((rss_used_kb / 1024)) MB |"
