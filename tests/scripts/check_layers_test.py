#!/usr/bin/python3
"""scripts/check-layers on small trees: what it passes, what it names."""

import os
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-layers")


def run(files):
    """Runs the check on a tree of {path: text}; returns (exit code, stderr)."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([SCRIPT, root], capture_output=True, text=True,
                              timeout=60)
        return done.returncode, done.stderr


def inc(*headers):
    return "".join(f'#include "{h}"\n' for h in headers)


class CheckLayers(unittest.TestCase):
    def test_downward_includes_pass(self):
        code, err = run({
            "src/base/a.h": "#pragma once\n",
            "src/config/load.cpp": inc("config/config.h", "base/a.h") + "#include <net/if.h>\n",
            "src/storage/transfer.cpp": inc("storage/store.h", "base/a.h"),
            "src/host/host.cpp": inc("httpapi/x.h", "enrollment/y.h", "storage/store.h"),
            "cmd/velkin-app-transfer/main.cpp": inc("storage/transfer.h", "config/config.h"),
            "cmd/velkin-app-agent/main.cpp": inc("host/run.h"),
        })
        self.assertEqual((code, err), (0, ""))

    def test_against_the_layers(self):
        cases = [
            # (file, include, words the fault must name)
            ("src/config/config.h", "enrollment/config.h", "config (layer 1) may not include "
             "enrollment (layer 2)"),
            ("src/storage/store.cpp", "storage/transfer.h", "storage (layer 1) may not include "
             "storage_transfer (layer 2)"),
            ("src/events/event.cpp", "transport/signature.h", "events (layer 2) may not include "
             "transport (layer 2)"),
            ("cmd/velkin-app-transfer/main.cpp", "host/run.h", "cmd/velkin-app-transfer (layer "
             "3) may not include host"),
            ("src/base/log.cpp", "support/temp_dir.h", "support is not in the layer table"),
        ]
        for path, header, words in cases:
            with self.subTest(path=path, header=header):
                code, err = run({path: "// first line\n" + inc(header)})
                self.assertEqual(code, 1)
                self.assertIn(f'{path}:2: #include "{header}": {words}', err)

    def test_unknown_folder(self):
        code, err = run({"src/metrics/m.cpp": inc("base/a.h")})
        self.assertEqual(code, 1)
        self.assertIn("src/metrics/m.cpp: folder metrics is not in the layer table", err)

    def test_loop_is_named_with_its_includes(self):
        code, err = run({
            "src/events/a.h": inc("transport/b.h"),
            "src/transport/b.h": "\n" + inc("events/a.h"),
        })
        self.assertEqual(code, 1)
        self.assertIn("include loop between events, transport:", err)
        self.assertIn('src/events/a.h:1: #include "transport/b.h"', err)
        self.assertIn('src/transport/b.h:2: #include "events/a.h"', err)


if __name__ == "__main__":
    unittest.main()
