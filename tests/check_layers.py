#!/usr/bin/env python3
"""Checks that every project include follows the layering of the libraries.

Each library may include only itself and the libraries beneath it; the
tracer's internal/ folder is for the tracer and its own tests alone, and the
client and the service share nothing beyond base/.

  check_layers.py PROJECT_ROOT
"""
import os
import re
import sys
import unittest

from fixture_tree import fixture_tree

ROOT = None
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# Folder of the including file -> folders its project includes may name.
# Longest folder prefix wins.
ALLOWED = {
    "base": ["base/"],
    "tracer": ["base/", "tracer/"],
    "cmd/main/json": ["base/", "cmd/main/json/"],
    "cmd/main/geo": ["base/", "cmd/main/json/", "cmd/main/geo/"],
    "cmd/main": ["base/", "tracer/", "cmd/main/"],
    "cmd/map": ["base/", "cmd/main/geo/", "cmd/map/"],
    "geodb": ["base/", "geodb/"],
    "cmd/geod": ["base/", "geodb/", "cmd/geod/"],
    "tests/tracer": ["base/", "tracer/", "tests/tracer/"],
    "tests/geodb": ["base/", "geodb/", "tests/geodb/"],
    "tests/geod": ["base/", "geodb/", "cmd/geod/", "tests/geod/"],
}
# Only these may reach into the tracer's internals.
INTERNAL = "tracer/internal/"
INTERNAL_USERS = ("tracer/", "tests/tracer/", "tests/lab/", "bench/")


def source_files(root):
    for top in ("base", "tracer", "cmd", "geodb", "tests", "bench"):
        for folder, _, names in os.walk(os.path.join(root, top)):
            if "/fuzz/clang" in folder:
                continue
            for name in names:
                if name.endswith((".h", ".cc", ".c")):
                    path = os.path.join(folder, name)
                    yield os.path.relpath(path, root)


def includes(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        return INCLUDE.findall(f.read())


def rule_for(path):
    best = None
    for folder in ALLOWED:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def violations(root):
    found = []
    for path in source_files(root):
        rule = rule_for(path)
        for included in includes(root, path):
            if not os.path.exists(os.path.join(root, included)):
                continue  # a system or generated header
            if included.startswith(INTERNAL) and not path.startswith(INTERNAL_USERS):
                found.append(f"{path}: includes the tracer's internal {included}")
            elif rule and not included.startswith(tuple(ALLOWED[rule])):
                found.append(f"{path}: {rule}/ may not include {included}")
    return found


class LayersTest(unittest.TestCase):
    def test_every_include_follows_the_layers(self):
        self.assertEqual(violations(ROOT), [])

    def test_reaches_across_the_layers_are_found(self):
        files = {
            "base/error.h": "",
            "tracer/hop.h": '#include "base/error.h"\n',
            "tracer/internal/icmp.h": '#include "tracer/hop.h"\n',
            "cmd/main/report.h": '#include "tracer/hop.h"\n',
            "cmd/main/json/response.h": '#include "base/error.h"\n',
            "cmd/main/geo/lookup.h": '#include "cmd/main/json/response.h"\n',
            "geodb/database.h": '#include "base/error.h"\n',
            # The faults: upwards, into the internals, and across client and service.
            "tracer/traceroute.h": '#include "cmd/main/report.h"\n',
            "cmd/main/driver.cc": '#include "tracer/internal/icmp.h"\n',
            "cmd/main/json/scanner.cc": '#include "tracer/hop.h"\n',
            "cmd/geod/router.cc": '#include "cmd/main/json/response.h"\n',
            "cmd/main/geo/transfer.cc": '#  include "geodb/database.h"\n',
            "cmd/map/map_command.cc": '#include "cmd/main/report.h"\n',
        }
        with fixture_tree(files, prefix="gt-layers-") as root:
            self.assertEqual(sorted(violations(root)), sorted([
                "tracer/traceroute.h: tracer/ may not include cmd/main/report.h",
                "cmd/main/driver.cc: includes the tracer's internal tracer/internal/icmp.h",
                "cmd/main/json/scanner.cc: cmd/main/json/ may not include tracer/hop.h",
                "cmd/geod/router.cc: cmd/geod/ may not include cmd/main/json/response.h",
                "cmd/main/geo/transfer.cc: cmd/main/geo/ may not include geodb/database.h",
                "cmd/map/map_command.cc: cmd/map/ may not include cmd/main/report.h",
            ]))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: check_layers.py PROJECT_ROOT")
    ROOT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
