#!/usr/bin/env python3
"""The installed binary works for a user without privileges.

    test_install_unprivileged.py BUILD_DIR [unittest arguments]

Installs the build tree with `cmake --install` into a temporary prefix
(removed afterwards), checks that the installed binary carries cap_net_raw,
and runs it as an unprivileged user in a test namespace: with the capability
it traces, a plain copy without it may not open its raw socket. Needs root
(for setcap and the namespace) and setcap; exits with status 77 otherwise.
That the files are installed at all, and the message where setcap is
refused, are tests/driver/test_install_tree.py.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))

from netns import SKIP_EXIT_CODE, Namespace, require_root_or_skip  # noqa: E402

BUILD_DIR = None  # set from the command line
NOBODY = "65534"
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]
BANNER = "traceroute to 127.0.0.1 (127.0.0.1), 1 hops max, 52 byte packets\n"


def find_tool(name):
    return shutil.which(name) or next((p for p in (f"/usr/sbin/{name}", f"/sbin/{name}") if os.path.exists(p)),
                                      None)


class UnprivilegedInstallTest(unittest.TestCase):
    prefix = ns = None

    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="gt-install-")
        try:
            os.chmod(cls.prefix, 0o755)  # the unprivileged user must reach the binary
            cls.installed = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                                           capture_output=True, text=True, timeout=120)
            cls.binary = os.path.join(cls.prefix, "bin", "geotrace")
            cls.plain_copy = os.path.join(cls.prefix, "geotrace-plain-copy")
            if cls.installed.returncode == 0:
                shutil.copy(cls.binary, cls.plain_copy)  # a plain copy carries no file capability
            cls.ns = Namespace("inst")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.ns:
            cls.ns.remove()
        if cls.prefix:
            shutil.rmtree(cls.prefix, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.installed.returncode, 0, self.installed.stdout + self.installed.stderr)

    def test_installed_binary_carries_cap_net_raw(self):
        capabilities = subprocess.run([find_tool("getcap"), self.binary], capture_output=True, text=True).stdout
        self.assertRegex(capabilities, r"cap_net_raw[=+]ep", f"install said {self.installed.stdout!r}")

    def test_installed_binary_traces_as_an_unprivileged_user(self):
        traced = self.ns.exec([*AS_NOBODY, self.binary, "-m", "0", "127.0.0.1"], check=False, timeout=60)
        hop_line = re.escape(BANNER) + r"1  : \S+ \(127\.0\.0\.1\)  \S+ .*\n\n"
        self.assertEqual(traced.returncode, 0, traced)
        self.assertIsNotNone(re.fullmatch(hop_line, traced.stdout), traced.stdout)

    def test_copy_without_the_capability_may_not_open_its_socket(self):
        refused = self.ns.exec([*AS_NOBODY, self.plain_copy, "-m", "0", "127.0.0.1"], check=False, timeout=60)
        self.assertEqual((refused.stdout, refused.returncode), (BANNER + "Error: operation not permitted", 1))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD_DIR = sys.argv[1]
    require_root_or_skip()
    if find_tool("setcap") is None or find_tool("getcap") is None:
        print("SKIPPED: setcap/getcap not installed (libcap2-bin)", file=sys.stderr)
        sys.exit(SKIP_EXIT_CODE)
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
