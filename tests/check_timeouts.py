"""Fails when a ctest entry of the build has no TIMEOUT of its own.

usage: check_timeouts.py CTEST BUILD_DIR

Reads the entries as ctest itself lists them (--show-only=json-v1), so the
cases gtest_discover_tests adds at build time count too. Entries that ctest
would add only in another state of the tree (gtest's TARGET_NOT_BUILT, when
a test binary is missing) are not listed then, so the build tree's ctest
files are also read as written: every add_test in them, whichever branch it
stands in, must be given a TIMEOUT there. Also checks that the build tree
carries ctest's default timeout, the safety net of tests/CMakeLists.txt.
"""

import json
import os
import re
import subprocess
import sys


def commands(text):
    """(name, arguments) of each command call in CMake script text, the
    arguments unquoted; bracket arguments ([=[...]=]) and quotes respected."""
    out, at = [], 0
    while True:
        match = re.compile(r"([A-Za-z_]\w*)\s*\(").search(text, at)
        if not match:
            return out
        at, args, depth = match.end(), [], 1
        while at < len(text) and depth:
            c = text[at]
            bracket = re.compile(r"\[(=*)\[").match(text, at)
            if bracket:
                close = text.index("]" + bracket.group(1) + "]", bracket.end())
                args.append(text[bracket.end():close])
                at = close + len(bracket.group(1)) + 2
            elif c == '"':
                end = at + 1
                while text[end] != '"':
                    end += 2 if text[end] == "\\" else 1
                args.append(text[at + 1:end])
                at = end + 1
            elif c in "()":
                depth += 1 if c == "(" else -1
                at += 1
            elif c.isspace():
                at += 1
            else:
                end = re.compile(r'[^\s()"]+').match(text, at).end()
                args.append(text[at:end])
                at = end
        out.append((match.group(1).lower(), args))


def entries_without_timeout_as_written(build_dir):
    """Names that the build tree's ctest files add_test but never give a
    TIMEOUT (set_tests_properties), read from every CTestTestfile.cmake and
    the files they include."""
    added, timed, seen = set(), set(), set()
    pending = [os.path.join(root, "CTestTestfile.cmake") for root, _, files in os.walk(build_dir)
               if "CTestTestfile.cmake" in files]
    while pending:
        path = pending.pop()
        if path in seen or not os.path.isfile(path):
            continue
        seen.add(path)
        with open(path, encoding="utf-8") as f:
            text = re.sub(r"(?m)^\s*#.*$", "", f.read())
        for name, args in commands(text):
            if name == "include" and args:
                pending.append(args[0])
            elif name == "add_test" and args:
                added.add(args[0])
            elif name == "set_tests_properties" and "PROPERTIES" in args:
                split = args.index("PROPERTIES")
                if "TIMEOUT" in args[split + 1::2]:
                    timed.update(args[:split])
    return sorted(added - timed), len(seen)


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
    unwritten, files = entries_without_timeout_as_written(build_dir)
    for name in unwritten:
        print(f"FAIL {name}: added by the build tree's ctest files without a TIMEOUT")
        status = 1
    try:
        with open(os.path.join(build_dir, "DartConfiguration.tcl"), encoding="utf-8") as f:
            default = re.search(r"^TimeOut: *(\d+)", f.read(), re.MULTILINE)
    except FileNotFoundError:
        default = None
    if not default or int(default.group(1)) <= 0:
        print(f"FAIL {build_dir}/DartConfiguration.tcl gives no default TimeOut")
        status = 1
    print(f"{len(tests)} ctest entries, {len(without)} without TIMEOUT; "
          f"{len(unwritten)} added without one in {files} ctest files as written")
    return status


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
