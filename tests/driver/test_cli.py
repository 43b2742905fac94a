"""The geotrace binary seen from outside: argv[0] in the usage, which stream
gets what, exit statuses, one write per line, SIGPIPE.

usage: test_cli.py GEOTRACE [unittest arguments, e.g. a TestCase name]

How each flag is read is the unit table's business (tests/driver/flags_test.cc);
here one complaint and one help request stand for all of them.
CommandLineTest ends before any network access. NamespaceTest runs the banner
and error-line cases inside a fresh network namespace with no routes and its
own hosts file; it needs root: asked for by name it exits with status 77
without, and a run of everything skips it.
"""

import codecs
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
import netns  # noqa: E402

GEOTRACE = None  # set from the command line

USAGE_BODY = (
    "  -f int\n"
    "    \tSet the first used time-to-live, default 1 (default 1)\n"
    "  -m int\n"
    "    \tSet the max time-to-live (max number of hops) used in outgoing probe packets, default 30 (default 30)\n"
    "  -q int\n"
    "    \tSet the number of probes per \"ttl\" to nqueries, default 1 (default 1)\n"
    "  -w int\n"
    "    \tSet the query timeout(ms), default 500 (default 500)\n"
)
NO_ROUTE = "Error: You do not appear to be connected to the Internet"


def run(argv, executable, timeout=60):
    """Runs `executable` with argv[0] exactly as given; returns (status, stdout, stderr) as bytes."""
    proc = subprocess.run(argv, executable=executable, capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout, proc.stderr


class CommandLineTest(unittest.TestCase):
    def test_complaint_and_help_go_to_stderr_with_the_name_as_invoked(self):
        cases = [
            # args, status, message line before the usage (None for help)
            (["-x", "192.0.2.1"], 2, "flag provided but not defined: -x"),
            (["-h"], 0, None),
        ]
        for args, status, message in cases:
            for argv0 in (GEOTRACE, "./some dir/geo trace"):
                with self.subTest(argv0=argv0, args=args):
                    got_status, out, err = run([argv0] + args, GEOTRACE)
                    usage = f"Usage of {argv0}:\n" + USAGE_BODY
                    self.assertEqual(got_status, status)
                    self.assertEqual(out, b"")
                    self.assertEqual(err.decode("utf-8", "replace"),
                                     usage if message is None else message + "\n" + usage)

    def test_closed_stdout_pipe_ends_the_process_by_sigpipe(self):
        # Also when the parent ignores the signal (Python does;
        # restore_signals=False passes that on). The empty destination needs
        # no lookup: the banner is the first write.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            proc = subprocess.run([GEOTRACE, ""], stdout=write_end, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, restore_signals=False, timeout=60)
        finally:
            os.close(write_end)
        self.assertEqual(proc.returncode, -13, proc.stderr)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip"), "network namespaces need root and iproute2")
class NamespaceTest(unittest.TestCase):
    ns = None

    @classmethod
    def setUpClass(cls):
        hosts = [("2001:db8::5", "dual.test"), ("192.0.2.7", "dual.test"), ("2001:db8::6", "v6only.test")]
        cls.ns = netns.Namespace("drvcli", hosts)

    @classmethod
    def tearDownClass(cls):
        if cls.ns:
            cls.ns.remove()

    def in_ns(self, args, prefix=()):
        cmd = self.ns.argv([*prefix, GEOTRACE, *args])
        return run(cmd, cmd[0])

    def test_banner_and_error_line_on_stdout_status_one(self):
        cases = [
            # args, exact stdout, or (banner, None) when only the banner is fixed
            (["192.0.2.1"], "traceroute to 192.0.2.1 (192.0.2.1), 31 hops max, 52 byte packets\n" + NO_ROUTE),
            ([], "traceroute to  (), 31 hops max, 52 byte packets\nError: lookup : no such host"),
            (["nosuch.invalid"], "Error: lookup nosuch.invalid: no such host"),
            (["dual.test"], ("traceroute to dual.test (192.0.2.7), 31 hops max, 52 byte packets\n", None)),
            # The banner shows an IPv6 address; the trace, which needs IPv4, then fails.
            (["v6only.test"], "traceroute to v6only.test (2001:db8::6), 31 hops max, 52 byte packets\n"
                              "Error: lookup v6only.test: no IPv4 address"),
            (["2001:DB8:0:0::5"], "traceroute to 2001:DB8:0:0::5 (2001:db8::5), 31 hops max, 52 byte packets\n"
                                  "Error: lookup 2001:DB8:0:0::5: no IPv4 address"),
            (["fe80::1%lo"], "traceroute to fe80::1%lo (fe80::1%lo), 31 hops max, 52 byte packets\n"
                             "Error: lookup fe80::1%lo: no IPv4 address"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                status, out, err = self.in_ns(args)
                text = out.decode("utf-8", "replace")
                self.assertEqual(status, 1)
                self.assertEqual(err, b"")
                if isinstance(want, tuple):
                    banner = want[0]
                    self.assertEqual(text[:len(banner)], banner)
                    rest = text[len(banner):]
                    self.assertTrue(rest.startswith("Error: ") and "\n" not in rest, rest)
                else:
                    self.assertEqual(text, want)

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_banner_and_error_line_are_one_write_each(self):
        with tempfile.NamedTemporaryFile("r", prefix="gt-cli-strace-", suffix=".txt") as calls:
            status, out, _ = self.in_ns(["192.0.2.1"], prefix=["strace", "-f", "-qq", "-s", "4096", "-e",
                                                                "trace=write,writev", "-o", calls.name])
            traced = calls.read()
        self.assertEqual(status, 1)
        writes = [codecs.escape_decode(m.group(1))[0]
                  for m in re.finditer(r'^(?:\d+ +)?write\(1, "(.*)", \d+\) = \d+$', traced, re.MULTILINE)]
        self.assertEqual(writes, [b"traceroute to 192.0.2.1 (192.0.2.1), 31 hops max, 52 byte packets\n",
                                  NO_ROUTE.encode()], traced)
        self.assertNotRegex(traced, r"writev\(1,")
        self.assertEqual(out, b"".join(writes))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_cli.py GEOTRACE [unittest arguments]")
    GEOTRACE = os.path.abspath(sys.argv[1])
    selected = sys.argv[2:]
    if any(a.startswith("NamespaceTest") for a in selected):
        netns.require_root_or_skip()
    unittest.main(argv=[sys.argv[0], *selected], verbosity=2)
