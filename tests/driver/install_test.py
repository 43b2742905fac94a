"""`cmake --install` into a scratch prefix: the binary, the man page, and
the cap_net_raw file capability where setcap works.

usage: install_test.py CMAKE BUILD_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile


def main():
    cmake, build_dir = sys.argv[1], sys.argv[2]
    failures = []
    checks = 0

    def check(what, ok):
        nonlocal checks
        checks += 1
        if not ok:
            failures.append(what)

    prefix = tempfile.mkdtemp(prefix="gt-install-")
    try:
        proc = subprocess.run([cmake, "--install", build_dir, "--prefix", prefix], capture_output=True, text=True,
                              timeout=120)
        check(f"install succeeds: {proc.stdout}{proc.stderr}", proc.returncode == 0)
        binary = os.path.join(prefix, "bin", "geotrace")
        manpage = os.path.join(prefix, "share", "man", "man1", "geotrace.1")
        check("bin/geotrace is installed and executable", os.access(binary, os.X_OK))
        check("share/man/man1/geotrace.1 is installed", os.path.isfile(manpage))
        if os.path.isfile(manpage):
            text = open(manpage, encoding="utf-8").read()
            for needle in (".SH SYNOPSIS", ".SH EXIT STATUS", "HTTPS_PROXY", "no_proxy", "SSL_CERT_DIR",
                           "CAP_NET_RAW", r"\-m", r"\-f", r"\-q", r"\-w"):
                check(f"man page mentions {needle}", needle in text)

        getcap = shutil.which("getcap") or ("/usr/sbin/getcap" if os.path.exists("/usr/sbin/getcap") else None)
        if "cap_net_raw" in proc.stdout and "Gave" in proc.stdout:
            check("getcap is available to verify", getcap is not None)
            if getcap:
                caps = subprocess.run([getcap, binary], capture_output=True, text=True).stdout
                check(f"installed binary carries cap_net_raw=ep ({caps.strip()!r})", "cap_net_raw=ep" in caps)
        else:
            # Where setcap is missing or refused, the install says so and goes on.
            check(f"install explains the missing capability: {proc.stdout}", "left without" in proc.stdout)

        if os.access(binary, os.X_OK):
            run = subprocess.run([binary, "-h"], capture_output=True, text=True, timeout=30)
            check("installed binary answers -h with status 0", run.returncode == 0)
            check("installed binary prints usage", run.stderr.startswith(f"Usage of {binary}:\n"))
    finally:
        shutil.rmtree(prefix, ignore_errors=True)

    for failure in failures:
        print("FAIL", failure)
    print(f"{checks - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
