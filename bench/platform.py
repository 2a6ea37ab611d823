"""A fast stand-in for the promotion platform, HTTPS on 127.0.0.1 (platform
URLs must be https) with the given certificate, for the delivery benchmark.

Checks every request's signature against the App's secret (read from an env
file of NAME=value lines: the secret of machine ID mNNNNN is SNNNNN, as
bench/central_apps.awk writes them), answers event reports with a receipt
that accepts them, ad reports with a receipt for their version, and code
pulls with an empty last page. Counts every event report per App and event
ID, so that a second arrival of one event shows. GET /stats (unsigned)
answers the counts as JSON.

Usage: python3 bench/platform.py PORT ENVFILE CERT KEY
"""
import hashlib
import hmac
import http.server
import json
import ssl
import sys
import threading

REPORT = "/api/bounty/app/report"
ADS = "/api/bounty/app/advertisements"
CODES = "/api/bounty/app/promotion-codes"


def load_secrets(path):
    secrets = {}
    with open(path) as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            if name.startswith("S"):
                secrets["m" + name[1:]] = value.encode()
    return secrets


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.seen = set()
        self.reports = 0
        self.duplicates = 0
        self.refused = 0

    def report(self, machine, event_id):
        with self.lock:
            self.reports += 1
            key = (machine, event_id)
            if key in self.seen:
                self.duplicates += 1
            self.seen.add(key)

    def as_json(self):
        with self.lock:
            return {
                "reports": self.reports,
                "unique": len(self.seen),
                "duplicates": self.duplicates,
                "refused": self.refused,
            }


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body leave in separate writes: without this the body waits
    # for the client's delayed acknowledgement of the headers (40 ms).
    disable_nagle_algorithm = True

    def answer(self, status, document):
        body = json.dumps(document, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def signed(self, body):
        machine = self.headers.get("X-Game-Id", "")
        secret = self.server.secrets.get(machine)
        stamp = self.headers.get("X-Game-Timestamp", "")
        given = self.headers.get("X-Game-Signature", "")
        if secret is None:
            return None
        want = hmac.new(secret, machine.encode() + stamp.encode() + body, hashlib.sha256)
        if not hmac.compare_digest(want.hexdigest(), given):
            return None
        return machine

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/stats":
            return self.answer(200, self.server.counts.as_json())
        if self.signed(b"") is None:
            with self.server.counts.lock:
                self.server.counts.refused += 1
            return self.answer(401, {"code": "INVALID_SIGNATURE"})
        if path == CODES:
            return self.answer(200, {"items": [], "nextAfterId": 0, "hasMore": False})
        self.answer(404, {"code": "NOT_FOUND"})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        machine = self.signed(body)
        if machine is None:
            with self.server.counts.lock:
                self.server.counts.refused += 1
            return self.answer(401, {"code": "INVALID_SIGNATURE"})
        document = json.loads(body)
        if self.path == REPORT:
            self.server.counts.report(machine, self.headers.get("X-Event-Id", ""))
            redeemed = 1 if "redeemedAt" in document["players"][0] else 0
            return self.answer(200, {"total": 1, "redemptions": redeemed, "matched": 1,
                                     "skipped": 0, "invalid": 0})
        if self.path == ADS:
            return self.answer(200, {"accepted": True, "contextId": document["contextId"],
                                     "version": document["version"]})
        self.answer(404, {"code": "NOT_FOUND"})

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    server.secrets = load_secrets(sys.argv[2])
    server.counts = Counts()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = tls.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
