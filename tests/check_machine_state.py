#!/usr/bin/env python3
"""The project's scripts leave the machine's own services and configuration
alone: nothing under scripts/, tests/, bench/ or .ci/ stops, disables or
masks a system service, or edits the system's trust store.

  check_machine_state.py PROJECT_ROOT
"""
import os
import re
import sys
import unittest

from fixture_tree import fixture_tree

ROOT = None
FORBIDDEN = [
    (re.compile(r"\bsystemctl\s+(?:--\S+\s+)*(?:stop|disable|mask|kill)\b"), "stops or disables a service"),
    (re.compile(r"\bservice\s+[\w.-]+\s+stop\b"), "stops a service"),
    # As a command (a line's start, after ; & | ` ( or as a quoted argv word), not in prose.
    (re.compile(r"(?:^\s*|[;&|`(]\s*|[\"'])update-ca-certificates\b"), "rewrites the system's trust store"),
    (re.compile(r"/usr/local/share/ca-certificates"), "adds to the system's trust store"),
]
FOLDERS = ("scripts", "tests", "bench", ".ci")
SELF = os.path.join("tests", "check_machine_state.py")


def findings(root):
    found = []
    for top in FOLDERS:
        for folder, dirs, names in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if d not in ("__pycache__", "corpus")]
            for name in names:
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, root)
                if relative == SELF or not name.endswith((".sh", ".py", ".cmake", ".txt", "run")):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        for pattern, what in FORBIDDEN:
                            if pattern.search(line):
                                found.append(f"{relative}:{number}: {what}")
    return sorted(found)


class MachineStateTest(unittest.TestCase):
    def test_no_script_changes_what_it_did_not_create(self):
        self.assertEqual(findings(ROOT), [])

    def test_the_forbidden_forms_are_found(self):
        lines = {
            # Spelt in pieces, so that this file does not itself hold the forms.
            "scripts/install-deps.sh": "systemctl " + "disable --now nginx >/dev/null 2>&1 || true\n",
            "tests/lab/setup.py": 'run(["service", "nginx", "stop"])  # service ' + "nginx " + "stop\n",
            "bench/run.sh": "cp ca.crt /usr/local/share/ca-certificates/ && update-ca-certificates\n",
            "scripts/ok.sh": "nginx -c \"$conf\" -p \"$dir\"  # our own instance\n",
        }
        with fixture_tree(lines, prefix="gt-machine-") as root:
            self.assertEqual(findings(root), [
                "bench/run.sh:1: adds to the system's trust store",
                "bench/run.sh:1: rewrites the system's trust store",
                "scripts/install-deps.sh:1: stops or disables a service",
                "tests/lab/setup.py:1: stops a service",
            ])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: check_machine_state.py PROJECT_ROOT")
    ROOT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
