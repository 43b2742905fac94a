"""The local certificate's maker (cmd/geod/local-cert.sh, installed as
libexec/geotrace-geod/local-cert): made when absent, kept while it has more
than 30 days left, renewed once it has fewer, and one it did not make left
alone whatever its age.

  test_local_cert.py LOCAL_CERT_SCRIPT
"""

import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None


def openssl(*args, **kwargs):
    return subprocess.run(["openssl", *args], check=True, capture_output=True, text=True, **kwargs).stdout


def fingerprint(path):
    return openssl("x509", "-in", path, "-noout", "-fingerprint", "-sha256")


def days_left(path):
    """Whole days before the certificate expires."""
    end = openssl("x509", "-in", path, "-noout", "-enddate").strip().split("=", 1)[1]
    expires = datetime.datetime.strptime(end, "%b %d %H:%M:%S %Y %Z").replace(tzinfo=datetime.timezone.utc)
    return (expires - datetime.datetime.now(datetime.timezone.utc)).days


def short_lived(directory, days, mark_as_ours):
    """Replaces the pair in `directory` with one valid for `days`."""
    crt, key = os.path.join(directory, "tls.crt"), os.path.join(directory, "tls.key")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", str(days),
            "-subj", "/CN=localhost", "-keyout", key, "-out", crt)
    mark = os.path.join(directory, "local-cert.sha256")
    if mark_as_ours:
        with open(mark, "w") as f:
            f.write(fingerprint(crt))
    elif os.path.exists(mark):
        os.unlink(mark)


class LocalCertTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.join(tempfile.mkdtemp(prefix="gt-local-cert-"), "etc")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.dir))

    def run_script(self, *args):
        result = subprocess.run(["sh", SCRIPT, "--dir", self.dir, *args], capture_output=True, text=True,
                                timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        return result.stdout

    def test_made_once_then_kept(self):
        out = self.run_script()
        self.assertIn(f"made the local certificate {self.dir}/tls.crt", out)
        crt = os.path.join(self.dir, "tls.crt")
        text = openssl("x509", "-in", crt, "-noout", "-text")
        self.assertRegex(text, r"Basic Constraints: critical\s+CA:FALSE")
        self.assertRegex(text, r"DNS:localhost, IP Address:127\.0\.0\.1, IP Address:0:0:0:0:0:0:0:1\s")
        self.assertIn("NIST CURVE: P-256", text)
        self.assertIn(days_left(crt), (364, 365))
        self.assertEqual(oct(os.stat(os.path.join(self.dir, "tls.key")).st_mode & 0o777), "0o600")
        self.assertEqual(oct(os.stat(crt).st_mode & 0o777), "0o644")
        # The key belongs to the certificate.
        self.assertEqual(openssl("x509", "-in", crt, "-noout", "-pubkey"),
                         openssl("pkey", "-in", os.path.join(self.dir, "tls.key"), "-pubout"))
        before = fingerprint(crt)
        self.assertEqual(self.run_script(), "")
        self.assertEqual(fingerprint(crt), before)

    def test_renewal_by_days_left_and_maker(self):
        # (days left, made by the script, renewed)
        cases = [(10, True, True), (29, True, True), (45, True, False), (10, False, False)]
        for days, ours, renewed in cases:
            with self.subTest(days=days, ours=ours):
                self.run_script()
                short_lived(self.dir, days, ours)
                crt = os.path.join(self.dir, "tls.crt")
                before = fingerprint(crt)
                out = self.run_script()
                if renewed:
                    self.assertIn("renewed the local certificate", out)
                    self.assertNotEqual(fingerprint(crt), before)
                    self.assertIn(days_left(crt), (364, 365))
                else:
                    self.assertEqual(out, "")
                    self.assertEqual(fingerprint(crt), before)
                shutil.rmtree(self.dir)

    def test_leaves_no_temporary_files(self):
        self.run_script()
        short_lived(self.dir, 5, True)
        self.run_script()
        self.assertEqual(sorted(os.listdir(self.dir)), ["local-cert.sha256", "tls.crt", "tls.key"])


if __name__ == "__main__":
    SCRIPT = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
