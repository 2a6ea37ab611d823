#!/usr/bin/env python3
"""Runs every sh block of docs/integration.md, in order and in one shell,
against a fresh agent on the demo configuration (scripts/demo-config.json),
so that the guide cannot rot. A block that fails fails the test.

Usage: walkthrough_test.py <bin dir>
"""

import json
import os
import re
import secrets
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from apitest import ROOT, Agent  # noqa: E402

GUIDE = os.path.join(ROOT, "docs", "integration.md")


def blocks():
    with open(GUIDE) as f:
        text = f.read()
    fenced = re.findall(r"^```(\w*)\n(.*?)^```", text, flags=re.S | re.M)
    runnable = [body for lang, body in fenced if lang == "sh"]
    for lang, body in fenced:
        if lang != "sh" and re.search(r"^\s*curl ", body, flags=re.M):
            sys.exit(f"FAIL: a curl block not marked sh would go untested:\n{body}")
    if sum("curl " in b for b in runnable) < 10:
        sys.exit("FAIL: the guide lost its curl walkthrough")
    return runnable


def main():
    bin_dir = sys.argv[1]
    started = time.monotonic()
    runnable = blocks()
    with open(os.path.join(ROOT, "scripts", "demo-config.json")) as f:
        app = json.load(f)["apps"][0]
    env = {name: secrets.token_hex(32) for name in (
        "VELKIN_DEMO_TOKEN", "VELKIN_DEMO_MANAGEMENT_TOKEN", "VELKIN_DEMO_AD_KEY",
        "VELKIN_DEMO_PLATFORM_SECRET")}
    agent = Agent(bin_dir, app, env)
    try:
        with tempfile.TemporaryDirectory(prefix="velkin-guide-") as cwd:
            os.makedirs(os.path.join(cwd, "demo"))
            with open(os.path.join(cwd, "demo", "secrets.env"), "w") as f:
                f.writelines(f"{k}={v}\n" for k, v in env.items())
            script = "set -euo pipefail\n" + "\n".join(runnable)
            # The guide's environment only: its secrets come from demo/secrets.env.
            clean = {k: v for k, v in os.environ.items() if not k.startswith("VELKIN_DEMO_")}
            clean["VELKIN_DEMO_URL"] = f"http://127.0.0.1:{agent.port}"
            result = subprocess.run(["bash", "-c", script], cwd=cwd, env=clean,
                                    capture_output=True, text=True, timeout=300)
            if result.returncode != 0:
                sys.exit(f"FAIL: the walkthrough stopped ({result.returncode}):\n"
                         f"{result.stdout[-3000:]}\n{result.stderr[-3000:]}")
    finally:
        agent.close()
    print(f"walkthrough: {len(runnable)} sh blocks, "
          f"{sum(b.count('curl ') for b in runnable)} curl calls passed; "
          f"{time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
