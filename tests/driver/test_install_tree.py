"""`cmake --install` into a scratch prefix: the binary, the man page, and
the cap_net_raw file capability where setcap works.

usage: test_install_tree.py CMAKE BUILD_DIR [unittest arguments]

Needs no root: without it the install must say that the binary is left
without the capability. That the capability works for a user without
privileges is tests/e2e/test_install_unprivileged.py.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CMAKE = BUILD_DIR = None  # set from the command line


def find_tool(name):
    return shutil.which(name) or next((p for p in (f"/usr/sbin/{name}", f"/sbin/{name}") if os.path.exists(p)),
                                      None)


class InstallTreeTest(unittest.TestCase):
    prefix = None

    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="gt-install-")
        cls.installed = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix],
                                       capture_output=True, text=True, timeout=120)
        cls.binary = os.path.join(cls.prefix, "bin", "geotrace")
        cls.manpage = os.path.join(cls.prefix, "share", "man", "man1", "geotrace.1")

    @classmethod
    def tearDownClass(cls):
        if cls.prefix:
            shutil.rmtree(cls.prefix, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.installed.returncode, 0, self.installed.stdout + self.installed.stderr)

    def test_binary_and_man_page_are_installed(self):
        self.assertTrue(os.access(self.binary, os.X_OK), "bin/geotrace is installed and executable")
        self.assertTrue(os.path.isfile(self.manpage), "share/man/man1/geotrace.1 is installed")
        # geotrace-map beside it, with its page.
        self.assertTrue(os.access(os.path.join(self.prefix, "bin", "geotrace-map"), os.X_OK))
        self.assertTrue(os.path.isfile(os.path.join(self.prefix, "share", "man", "man1", "geotrace-map.1")))
        run = subprocess.run([os.path.join(self.prefix, "bin", "geotrace-map"), "--help"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual((run.returncode, run.stdout.splitlines()[0]), (0, "usage: geotrace-map FILE.html"))

    def test_man_page_covers_synopsis_exit_status_environment_and_flags(self):
        with open(self.manpage, encoding="utf-8") as f:
            text = f.read()
        for needle in (".SH SYNOPSIS", ".SH EXIT STATUS", "HTTPS_PROXY", "no_proxy", "SSL_CERT_DIR",
                       "CAP_NET_RAW", r"\-m", r"\-f", r"\-q", r"\-w"):
            with self.subTest(needle=needle):
                self.assertIn(needle, text)

    def test_capability_is_given_or_its_absence_explained(self):
        out = self.installed.stdout
        if "cap_net_raw" in out and "Gave" in out:
            getcap = find_tool("getcap")
            self.assertIsNotNone(getcap, "getcap is available to verify")
            caps = subprocess.run([getcap, self.binary], capture_output=True, text=True).stdout
            self.assertIn("cap_net_raw=ep", caps)
        else:
            # Where setcap is missing or refused, the install says so and goes on.
            self.assertIn("left without", out)

    def test_installed_binary_answers_help(self):
        run = subprocess.run([self.binary, "-h"], capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0)
        self.assertTrue(run.stderr.startswith(f"Usage of {self.binary}:\n"), run.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: test_install_tree.py CMAKE BUILD_DIR [unittest arguments]")
    CMAKE, BUILD_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
