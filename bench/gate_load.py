#!/usr/bin/env python3
"""Load of one App against another's service, for bench/gate_bench.sh.

Every mode prints one Markdown table row per measure. Apps are given as
ID=TOKEN; the service listens on 127.0.0.1:PORT.

  logins PORT STEADY FLOOD SECONDS RATE   FLOOD's clients log in RATE times a
      second with ever new names while STEADY logs in one player every 0.3 s
  bodies PORT PROBE SLOW... SECONDS       16 requests per SLOW App whose bodies
      stop after one byte (Content-Length 60000); PROBE is asked every 0.1 s
  storm PORT PROBE NEW...                 one first request per NEW App, all at
      once; PROBE is asked every 0.02 s until they are answered
  probe PORT PROBE SECONDS                PROBE asked every 0.02 s
"""
import http.client
import json
import socket
import sys
import threading
import time


def split(app):
    app_id, token = app.split("=", 1)
    return app_id, token


def call(port, app, method, route, body=None, timeout=30):
    """(status, code, seconds) of one request on a new connection."""
    app_id, token = split(app)
    headers = {"Authorization": "Bearer " + token}
    if body is not None:
        headers["Content-Type"] = "application/json"
    began = time.monotonic()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request(method, "/v1/apps/%s%s" % (app_id, route), body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        c.close()
        code = ""
        try:
            code = json.loads(data).get("code", "")
        except ValueError:
            pass
        return r.status, code, time.monotonic() - began
    except OSError as e:
        return 0, type(e).__name__, time.monotonic() - began


def quantile(values, q):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * q))]


def answers(results):
    counts = {}
    for status, code, _ in results:
        key = "%d %s" % (status, code) if code else str(status)
        counts[key] = counts.get(key, 0) + 1
    return ", ".join("%s: %d" % (k, counts[k]) for k in sorted(counts))


def row(name, results):
    ms = [s * 1000 for _, _, s in results]
    print("| %s | %d | %s | %.1f ms | %.1f ms | %.1f ms |" % (
        name, len(results), answers(results), quantile(ms, 0.5), quantile(ms, 0.99), max(ms)))


def header():
    print("| requests | count | answers | median | p99 | max |")
    print("|---|---|---|---|---|---|")


def prober(port, app, every, stop, out):
    while not stop.is_set():
        out.append(call(port, app, "GET", "/capabilities"))
        stop.wait(every)


def credentials(name):
    return json.dumps({"loginName": name, "password": "password1"})


def logins(port, steady, flood, seconds, rate):
    seconds, rate = float(seconds), float(rate)
    call(port, steady, "POST", "/auth/register", credentials("steady_player"))
    stop = threading.Event()
    flooded, lock = [], threading.Lock()
    threads = 8

    def flooder(t):
        n, began = 0, time.monotonic()
        while not stop.is_set():
            result = call(port, flood, "POST", "/auth/login",
                          credentials("f%d_%d_%d" % (t, n, int(began))))
            with lock:
                flooded.append(result)
            n += 1
            # Paced: each client sends rate/threads a second.
            wait = began + n * threads / rate - time.monotonic()
            if wait > 0:
                stop.wait(wait)

    workers = [threading.Thread(target=flooder, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    steady_results, first = [], []
    began = time.monotonic()
    while time.monotonic() - began < seconds:
        result = call(port, steady, "POST", "/auth/login", credentials("steady_player"))
        steady_results.append(result)
        if time.monotonic() - began < 10:
            first.append(result)
        time.sleep(0.3)
    stop.set()
    for w in workers:
        w.join()
    header()
    row("steady App's logins, first 10 s", first)
    row("steady App's logins, all", steady_results)
    row("flooding App's logins (%.0f/s sent)" % (len(flooded) / seconds), flooded)
    busy = sum(1 for r in steady_results if r[1] == "AUTH_BUSY")
    print()
    print("steady App's logins answered AUTH_BUSY: %d of %d (%.0f%%)" % (
        busy, len(steady_results), 100.0 * busy / max(1, len(steady_results))))


def bodies(port, probe, slow, seconds):
    seconds = float(seconds)
    held = []
    for app in slow:
        app_id, token = split(app)
        for _ in range(16):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall((
                "POST /v1/apps/%s/sessions/logout HTTP/1.1\r\nHost: h\r\n"
                "Authorization: Bearer %s\r\nContent-Type: application/json\r\n"
                "Content-Length: 60000\r\n\r\n{" % (app_id, token)).encode())
            held.append(s)
    time.sleep(0.5)  # let them all through the gate
    stop, probed = threading.Event(), []
    t = threading.Thread(target=prober, args=(port, probe, 0.1, stop, probed))
    t.start()
    time.sleep(seconds)
    stop.set()
    t.join()
    for s in held:
        s.close()
    header()
    row("another App's capabilities during %d slow bodies" % len(held), probed)


def storm(port, probe, new):
    stop, probed = threading.Event(), []
    t = threading.Thread(target=prober, args=(port, probe, 0.02, stop, probed))
    t.start()
    time.sleep(0.5)
    first, lock = [], threading.Lock()
    go = threading.Barrier(len(new) + 1)

    def opener(app):
        go.wait()
        result = call(port, app, "GET", "/capabilities", timeout=120)
        with lock:
            first.append(result)

    workers = [threading.Thread(target=opener, args=(app,)) for app in new]
    for w in workers:
        w.start()
    go.wait()
    began = time.monotonic()
    for w in workers:
        w.join()
    took = time.monotonic() - began
    stop.set()
    t.join()
    header()
    row("first requests of %d new Apps" % len(new), first)
    row("a used App's capabilities meanwhile", probed)
    print()
    print("all %d new Apps answered within %.2f s" % (len(new), took))


def probe(port, app, seconds):
    stop, probed = threading.Event(), []
    t = threading.Thread(target=prober, args=(port, app, 0.02, stop, probed))
    t.start()
    time.sleep(float(seconds))
    stop.set()
    t.join()
    header()
    row("another App's capabilities", probed)


def main(argv):
    mode, port = argv[1], int(argv[2])
    if mode == "logins":
        logins(port, argv[3], argv[4], argv[5], argv[6])
    elif mode == "bodies":
        bodies(port, argv[3], argv[4:-1], argv[-1])
    elif mode == "storm":
        storm(port, argv[3], argv[4:])
    elif mode == "probe":
        probe(port, argv[3], argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
