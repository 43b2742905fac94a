"""`cmake --install` into a scratch prefix: geotrace-geod beside geotrace, its
man page, and a systemd unit that names the installed binary and passes
systemd's own check.

  test_install.py CMAKE BUILD_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CMAKE = BUILD_DIR = None


class InstallTest(unittest.TestCase):
    def test_install_puts_binary_man_page_and_unit_in_place(self):
        prefix = tempfile.mkdtemp(prefix="gt-geod-install-")
        try:
            result = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix],
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            binary = os.path.join(prefix, "bin", "geotrace-geod")
            self.assertTrue(os.access(binary, os.X_OK))
            self.assertTrue(os.access(os.path.join(prefix, "bin", "geotrace"), os.X_OK))
            version = subprocess.run([binary, "--version"], capture_output=True, text=True,
                                     timeout=30)
            self.assertEqual(version.returncode, 0)
            self.assertTrue(version.stdout.startswith("geotrace-geod "), version.stdout)

            page = os.path.join(prefix, "share", "man", "man1", "geotrace-geod.1")
            rendered = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True,
                                      text=True, timeout=30)
            self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))

            unit = os.path.join(prefix, "lib", "systemd", "system", "geotrace-geod.service")
            with open(unit) as f:
                text = f.read()
            self.assertIn(f"ExecStart={binary} \\\n", text)
            self.assertNotIn("@CMAKE_", text)
            for setting in ["DynamicUser=yes", "ProtectSystem=strict", "NoNewPrivileges=yes",
                            "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
                            "AmbientCapabilities=CAP_NET_BIND_SERVICE",
                            "ExecReload=/bin/kill -HUP $MAINPID"]:
                self.assertIn(f"\n{setting}\n", text)
            analyze = shutil.which("systemd-analyze")
            if analyze is None:
                self.skipTest("systemd-analyze is not installed")
            verify = subprocess.run([analyze, "verify", "--man=no", unit], capture_output=True,
                                    text=True, timeout=60)
            self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        finally:
            shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    CMAKE, BUILD_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
