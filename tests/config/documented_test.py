#!/usr/bin/env python3
"""docs/configuration.md names every configuration key the loader accepts,
every fixed message the loader can fail with, and every VELKIN_* variable
the programs read; the lists come from the code, so that a new key, message
or variable without documentation fails here."""

import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2])
doc = (root / "docs" / "configuration.md").read_text()


def sources(*folders):
    for folder in folders:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".cpp", ".h"):
                yield path, path.read_text()


# Keys: every member a configuration record declares.
keys = set()
for path, text in sources("src/config"):
    keys.update(re.findall(r'VELKIN_FIELD\(\s*\w+,\s*"(\w+)"', text))

# Fixed messages of the loader, the checks of the enrollment settings included.
messages = set()
for path, text in sources("src/config"):
    messages.update(re.findall(r'\b(?:fail|Error)\("([^"]+)"\)', text))

# Settings: every VELKIN_* name the programs spell out as a string.
variables = set()
for path, text in sources("src", "cmd"):
    variables.update(re.findall(r'"(VELKIN_[A-Z0-9_]+)"', text))

failures = []
# Far fewer than the code has would mean a scan that no longer matches it.
for what, found, least in (("keys", keys, 40), ("messages", messages, 35), ("variables", variables, 5)):
    if len(found) < least:
        failures.append(f"only {len(found)} {what} found in the code: {sorted(found)}")
for key in sorted(keys):
    if f"`{key}`" not in doc:
        failures.append(f"key `{key}` is not documented")
for message in sorted(messages):
    if f'"{message}"' not in doc:
        failures.append(f'message "{message}" is not documented')
for variable in sorted(variables):
    if f"`{variable}`" not in doc:
        failures.append(f"variable `{variable}` is not documented")

for failure in failures:
    print(failure)
print(f"{len(keys)} keys, {len(messages)} messages, {len(variables)} variables checked")
sys.exit(1 if failures else 0)
