"""Fails when a ctest entry of the build has no TIMEOUT of its own.

usage: check_timeouts.py CTEST BUILD_DIR

Reads the entries as ctest itself lists them (--show-only=json-v1), so the
cases gtest_discover_tests adds at build time count too. Also checks that the
build tree carries ctest's default timeout, the safety net of
tests/CMakeLists.txt.
"""

import json
import os
import re
import subprocess
import sys


def main(ctest, build_dir):
    listed = subprocess.run([ctest, "--show-only=json-v1", "--test-dir", build_dir], capture_output=True,
                            text=True, timeout=50)
    if listed.returncode != 0:
        print(f"FAIL {ctest} --show-only=json-v1: {listed.stderr}")
        return 1
    tests = json.loads(listed.stdout)["tests"]
    if not tests:
        print(f"FAIL no ctest entries in {build_dir}")
        return 1
    without = [t["name"] for t in tests
               if not any(p["name"] == "TIMEOUT" for p in t.get("properties", []))]
    status = 0
    for name in without:
        print(f"FAIL {name} has no TIMEOUT property")
        status = 1
    try:
        with open(os.path.join(build_dir, "DartConfiguration.tcl"), encoding="utf-8") as f:
            default = re.search(r"^TimeOut: *(\d+)", f.read(), re.MULTILINE)
    except FileNotFoundError:
        default = None
    if not default or int(default.group(1)) <= 0:
        print(f"FAIL {build_dir}/DartConfiguration.tcl gives no default TimeOut")
        status = 1
    print(f"{len(tests)} ctest entries, {len(without)} without TIMEOUT")
    return status


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
