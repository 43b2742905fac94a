#!/usr/bin/env python3
"""The installed binary works for a user without privileges.

    install_test.py BUILD_DIR

Installs the build tree with `cmake --install` into a temporary prefix
(removed afterwards), checks that the installed binary carries cap_net_raw,
and runs it as an unprivileged user in a test namespace: with the capability
it traces, a plain copy without it may not open its raw socket. Needs root
(for setcap and the namespace) and setcap; skipped otherwise. That the files
are installed at all, and the message where setcap is refused, are checked by
the driver's install test.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))

from netns import SKIP_EXIT_CODE, Namespace, require_root_or_skip  # noqa: E402

NOBODY = "65534"
BANNER = "traceroute to 127.0.0.1 (127.0.0.1), 1 hops max, 52 byte packets\n"


def find_tool(name):
    return shutil.which(name) or next((p for p in (f"/usr/sbin/{name}", f"/sbin/{name}") if os.path.exists(p)),
                                      None)


def main(build_dir):
    require_root_or_skip()
    getcap = find_tool("getcap")
    if find_tool("setcap") is None or getcap is None:
        print("SKIPPED: setcap/getcap not installed (libcap2-bin)", file=sys.stderr)
        return SKIP_EXIT_CODE
    failures = []
    prefix = tempfile.mkdtemp(prefix="gt-install-")
    try:
        os.chmod(prefix, 0o755)  # the unprivileged user must reach the binary
        installed = subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix],
                                   capture_output=True, text=True, timeout=120)
        if installed.returncode != 0:
            print(f"FAIL cmake --install: {installed.stdout}{installed.stderr}")
            return 1
        binary = os.path.join(prefix, "bin", "geotrace")
        capabilities = subprocess.run([getcap, binary], capture_output=True, text=True).stdout
        if not re.search(r"cap_net_raw[=+]ep", capabilities):
            failures.append(f"installed binary lacks cap_net_raw: getcap says {capabilities!r}; "
                            f"install said {installed.stdout!r}")

        without = os.path.join(prefix, "geotrace-plain-copy")
        shutil.copy(binary, without)  # a plain copy carries no file capability
        as_nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]
        with Namespace("inst") as ns:
            traced = ns.exec([*as_nobody, binary, "-m", "0", "127.0.0.1"], check=False, timeout=60)
            refused = ns.exec([*as_nobody, without, "-m", "0", "127.0.0.1"], check=False, timeout=60)
        hop_line = re.escape(BANNER) + r"1  : \S+ \(127\.0\.0\.1\)  \S+ .*\n\n"
        if traced.returncode != 0 or not re.fullmatch(hop_line, traced.stdout):
            failures.append(f"installed binary as an unprivileged user: status {traced.returncode}, "
                            f"stdout {traced.stdout!r}, stderr {traced.stderr!r}")
        if (refused.stdout, refused.returncode) != (BANNER + "Error: operation not permitted", 1):
            failures.append(f"copy without the capability: status {refused.returncode}, stdout {refused.stdout!r}")
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
    for failure in failures:
        print("FAIL", failure)
    print("ok" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
