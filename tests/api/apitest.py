"""Shared pieces of the API tests written in Python: a plain HTTP/1.1 client
over a socket (so that bodies, paths and headers go out exactly as written),
the loopback fakes of the outside services, an agent process on a free port,
and the platform's signature."""

import hashlib
import hmac
import json
import os
import socket
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> value (last one wins)
        self.body = body  # bytes

    def header(self, name):
        return self.headers.get(name.lower())

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"{self.status} {self.headers} {self.body[:300]!r}"


def request(port, method, target, headers=None, body=b"", timeout=30):
    """Sends one request on a fresh connection and reads the whole answer."""
    if isinstance(body, str):
        body = body.encode()
    lines = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close"]
    for name, value in (headers or {}).items():
        lines.append(f"{name}: {value}")
    if body or method in ("POST", "PUT", "PATCH"):
        lines.append(f"Content-Length: {len(body)}")
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may answer before it has read everything
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
    return parse_answer(data, method)


def parse_answer(data, method):
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if method == "HEAD":
        return Answer(status, headers, b"")
    length = headers.get("content-length")
    body = rest[: int(length)] if length is not None else rest
    return Answer(status, headers, body)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def platform_headers(secret, machine_id, body, timestamp=None):
    """The platform's signature of `body`: HMAC-SHA-256 over machine ID,
    timestamp and body."""
    if isinstance(body, str):
        body = body.encode()
    ts = str(int(time.time()) if timestamp is None else timestamp)
    mac = hmac.new(secret.encode(), machine_id.encode() + ts.encode() + body, hashlib.sha256)
    return {
        "Content-Type": "application/json",
        "X-Game-Id": machine_id,
        "X-Game-Type": "self_app",
        "X-Game-Timestamp": ts,
        "X-Event-Id": "push-1",
        "X-Game-Signature": mac.hexdigest(),
    }


class Fakes:
    """tests/api/api_fakes: the platform and the mini-program endpoints."""

    def __init__(self, bin_dir, secret, machine_id):
        self.proc = subprocess.Popen(
            [os.path.join(bin_dir, "api_fakes"), secret, machine_id],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.urls = json.loads(self.proc.stdout.readline())

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "ok", line

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class Agent:
    """The agent program on a free loopback port with one App, `app`
    (members of the App's JSON besides the port-independent ones given)."""

    def __init__(self, bin_dir, app, env):
        self.dir = tempfile.TemporaryDirectory(prefix="velkin-api-")
        self.port = free_port()
        config = {
            "mode": "local",
            "listen": f"127.0.0.1:{self.port}",
            "databasePath": os.path.join(self.dir.name, "data", "app.db"),
            "apps": [app],
        }
        path = os.path.join(self.dir.name, "config.json")
        with open(path, "w") as f:
            json.dump(config, f)
        self.stderr = open(os.path.join(self.dir.name, "stderr"), "w+")
        self.proc = subprocess.Popen(
            [os.path.join(bin_dir, "velkin-app-agent"), "-config", path],
            env={**os.environ, **env}, stdout=subprocess.DEVNULL, stderr=self.stderr)
        deadline = time.monotonic() + 60
        while True:
            try:
                if request(self.port, "GET", "/healthz", timeout=5).status == 200:
                    break
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("agent did not start: " + self.errors())
            time.sleep(0.05)

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def close(self):
        self.proc.terminate()
        code = self.proc.wait(timeout=60)
        errors = self.errors()
        self.stderr.close()
        self.dir.cleanup()
        if code != 0:
            raise RuntimeError(f"agent exited {code}: {errors}")
