"""`cmake --install` into a scratch prefix: geotrace-geod beside geotrace, its
man page, and its systemd units (the service, the data refresh and the
certificate's renewal with their timers) that name the installed binary and
programs and pass systemd's own check.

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
                            "Type=notify", "ExecReload=/bin/sh -c 'kill -HUP $$MAINPID'"]:
                self.assertIn(f"\n{setting}\n", text)
            self.assertIn(" --listen localhost:443 --wait-for-data \\\n", text)

            # The refresh and renewal units run the programs installed beside it.
            libexec = os.path.join(prefix, "libexec", "geotrace-geod")
            units = [unit]
            for name, command in [("geotrace-geod-refresh", "fetch-geodata /var/lib/geotrace-geod"),
                                 ("geotrace-geod-cert", "local-cert --restart")]:
                self.assertTrue(os.access(os.path.join(libexec, command.split()[0]), os.X_OK), command)
                service = os.path.join(prefix, "lib", "systemd", "system", f"{name}.service")
                with open(service) as f:
                    self.assertIn(f"\nExecStart={libexec}/{command}\n", f.read())
                timer = os.path.join(prefix, "lib", "systemd", "system", f"{name}.timer")
                with open(timer) as f:
                    self.assertIn("\nPersistent=true\n", f.read())
                units += [service, timer]
            # A failed refresh schedules its retry, outside the refresh's sandbox.
            self.assertTrue(os.access(os.path.join(libexec, "refresh-retry"), os.X_OK))
            with open(os.path.join(prefix, "lib", "systemd", "system", "geotrace-geod-refresh.service")) as f:
                self.assertIn(f"\nExecStopPost=+{libexec}/refresh-retry\n", f.read())
            analyze = shutil.which("systemd-analyze")
            if analyze is None:
                self.skipTest("systemd-analyze is not installed")
            verify = subprocess.run([analyze, "verify", "--man=no", *units], capture_output=True,
                                    text=True, timeout=60)
            self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))
        finally:
            shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    CMAKE, BUILD_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
