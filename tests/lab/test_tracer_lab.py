#!/usr/bin/env python3
"""The tracer over real sockets, on namespace routers with delayed links.

Drives tests/tools/trace_tool ($GT_TRACE_TOOL) inside the lab's source
namespace; one lab per topology, shared by the tests of that topology.
Needs root.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lab as L  # noqa: E402
from netns import require_root_or_skip  # noqa: E402

TRACE_TOOL = os.environ.get("GT_TRACE_TOOL", "")

# An elapsed time may exceed the configured round trip by scheduling noise on
# this shared machine, but not by another hop's worth.
SLACK_FACTOR = 1.1
SLACK_MS = 3.0


def run_trace(lab, args, nofile=None, prefix=(), timeout=60, env=None):
    """Runs one trace in the source namespace: (list of hop dicts, final dict).

    `nofile` limits the tool's descriptors (set just before it is executed)."""
    prefix = list(prefix)
    if nofile is not None:
        prefix = ["prlimit", f"--nofile={nofile}:{nofile}", "--"] + prefix
    done = subprocess.run(lab.source.argv(prefix + [TRACE_TOOL] + [str(a) for a in args]),
                          capture_output=True, text=True, timeout=timeout, env=env)
    if done.returncode != 0:
        raise AssertionError(f"trace_tool exited {done.returncode}: {done.stderr}")
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    if not lines or "result" not in lines[-1]:
        raise AssertionError(f"no final line: {done.stdout!r} {done.stderr!r}")
    return lines[:-1], lines[-1]


class LabCase(unittest.TestCase):
    topology = None
    lab = None

    @classmethod
    def setUpClass(cls):
        cls.lab = L.Lab(cls.topology).__enter__()

    @classmethod
    def tearDownClass(cls):
        if cls.lab:
            cls.lab.close()
            cls.lab = None

    def node_address(self, ttl):
        lab = self.lab
        return lab.router_addresses[ttl - 1] if ttl <= len(lab.router_addresses) else lab.destination_address

    def node_host(self, ttl):
        return self.lab.names[self.node_address(ttl)] + "."


class FiveRouterPathTest(LabCase):
    topology = L.Topology(
        routers=[L.Router("r1.lab.test", 1), L.Router("r2.lab.test", 2), L.Router("r3.lab.test", 3),
                 L.Router("r4.lab.test", 1.5), L.Router("r5.lab.test", 0.5)],
        destination=L.Host("dest.lab.test", 2.5))

    def test_one_hop_per_ttl_ending_at_the_destination_with_fitting_times(self):
        lab = self.lab
        best_ms = {}
        for run in range(3):
            hops, final = run_trace(lab, ["--timeout-ms", 500, lab.destination_address])
            self.assertEqual(final["result"], "ok")
            self.assertEqual(final["destination"], lab.destination_address)
            self.assertEqual(final["hops"], 6)
            self.assertEqual([h["ttl"] for h in hops], [1, 2, 3, 4, 5, 6])
            for hop in hops:
                ttl = hop["ttl"]
                with self.subTest(run=run, ttl=ttl):
                    self.assertTrue(hop["success"])
                    self.assertEqual(hop["address"], self.node_address(ttl))
                    self.assertEqual(hop["host"], self.node_host(ttl))
                    self.assertEqual(hop["n"], 52)
                    elapsed_ms = hop["elapsed_ns"] / 1e6
                    self.assertGreaterEqual(elapsed_ms, lab.expected_rtt_ms(ttl))
                    best_ms[ttl] = min(best_ms.get(ttl, elapsed_ms), elapsed_ms)
            configured = sum(lab.expected_rtt_ms(t) for t in range(1, 7))
            print(f"\nwall time of the trace: {final['wall_ns'] / 1e6:.2f} ms; "
                  f"sum of configured round trips: {configured:.2f} ms", file=sys.stderr)
        # Upper bound on the best of the runs: load on this shared machine
        # delays single answers; counting from the wrong start delays all.
        for ttl, elapsed_ms in best_ms.items():
            with self.subTest(ttl=ttl):
                self.assertLessEqual(elapsed_ms, lab.expected_rtt_ms(ttl) * SLACK_FACTOR + SLACK_MS)

    def test_first_and_maximum_ttl_bound_the_probed_range(self):
        lab = self.lab
        # (first, max, TTLs delivered)
        cases = [(3, 64, [3, 4, 5, 6]), (1, 3, [1, 2, 3]), (4, 4, [4]), (2, 5, [2, 3, 4, 5])]
        for first, maximum, ttls in cases:
            with self.subTest(first=first, max=maximum):
                hops, final = run_trace(lab, ["--first", first, "--max", maximum, lab.destination_address])
                self.assertEqual(final["result"], "ok")
                self.assertEqual([h["ttl"] for h in hops], ttls)
                self.assertEqual([h["address"] for h in hops], [self.node_address(t) for t in ttls])
                self.assertTrue(all(h["success"] for h in hops))

    def test_without_raw_socket_capability_fails_and_delivers_nothing(self):
        hops, final = run_trace(self.lab, [self.lab.destination_address],
                                prefix=["setpriv", "--bounding-set", "-net_raw", "--"])
        self.assertEqual(final["result"], "operation not permitted")
        self.assertEqual(hops, [])

    def traced_sockets(self, args):
        """Runs a trace under strace: (hops, final, the socket calls it made)."""
        with tempfile.NamedTemporaryFile("r", prefix="gt-strace-", suffix=".txt") as calls:
            # The leak checker of a sanitizer build cannot run under ptrace.
            env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
            hops, final = run_trace(self.lab, args, env=env,
                                    prefix=["strace", "-f", "-qq", "-e", "trace=socket", "-o", calls.name])
            return hops, final, calls.read()

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_empty_destination_fails_before_any_socket_opens(self):
        hops, final, traced = self.traced_sockets([""])
        self.assertEqual(final["result"], "lookup : no such host")
        self.assertEqual(hops, [])
        self.assertNotIn("AF_INET,", traced, traced)
        # The same watch does see the sockets of a trace that gets going.
        _, final, traced = self.traced_sockets(["--max", 1, "--retries", 0, self.lab.destination_address])
        self.assertEqual(final["result"], "ok")
        self.assertIn("SOCK_RAW", traced, traced)

    def test_long_trace_over_silent_hops_keeps_descriptors_bounded(self):
        lab = self.lab
        started = time.monotonic()
        hops, final = run_trace(lab, ["--max", 255, "--retries", 4, "--timeout-ms", 1, lab.void_address],
                                nofile=24, timeout=90)
        self.assertEqual(final["result"], "ok")
        self.assertEqual([h["ttl"] for h in hops], list(range(1, 256)))
        # A 1 ms wait is shorter than most routers' round trip: a router may
        # or may not make it, but only a router, only at its own TTL.
        for hop in hops:
            if hop["success"]:
                self.assertLessEqual(hop["ttl"], 5)
                self.assertEqual(hop["address"], self.node_address(hop["ttl"]))
        self.assertFalse(any(h["success"] for h in hops[5:]))
        # stdio + at most one attempt's two sockets (+1 for the sampling itself)
        self.assertLessEqual(final["peak_fds"], 6)
        self.assertLessEqual(final["open_fds_after"], 3)
        # 250 silent TTLs x 5 attempts x 1 ms is the floor of the wall time.
        self.assertGreaterEqual(final["wall_ns"], 250 * 5 * 1_000_000)
        self.assertLess(time.monotonic() - started, 60)


class SilentRouterTest(LabCase):
    topology = L.Topology(
        routers=[L.Router("r1.lab.test", 1), L.Router("r2.lab.test", 1, silent=True), L.Router("r3.lab.test", 1)],
        destination=L.Host("dest.lab.test", 1))

    def test_silent_hop_costs_exactly_the_configured_attempts(self):
        lab = self.lab
        timeout_ms = 150
        # (retries, attempts)
        for retries, attempts in [(0, 1), (2, 3), (-1, 1), (1, 2)]:
            with self.subTest(retries=retries):
                hops, final = run_trace(lab, ["--retries", retries, "--timeout-ms", timeout_ms,
                                              lab.destination_address])
                self.assertEqual(final["result"], "ok")
                self.assertEqual([(h["ttl"], h["success"]) for h in hops],
                                 [(1, True), (2, False), (3, True), (4, True)])
                self.assertEqual(hops[3]["address"], lab.destination_address)
                silent_ms = (hops[1]["at_ns"] - hops[0]["at_ns"]) / 1e6
                self.assertGreaterEqual(silent_ms, attempts * timeout_ms)
                self.assertLess(silent_ms, attempts * timeout_ms + timeout_ms / 2)

    def test_echo_replies_during_a_silent_hop_are_not_answers(self):
        lab = self.lab
        pinger = lab.source.popen(["ping", "-i", "0.01", "-w", "10", lab.destination_address],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            replies = 0
            while replies < 3:  # the pinger is answered before the trace starts
                if "bytes from" in pinger.stdout.readline():
                    replies += 1
            hops, final = run_trace(lab, ["--retries", 1, "--timeout-ms", 300, lab.destination_address])
        finally:
            pinger.terminate()
            pinger.wait()
            pinger.stdout.close()
        self.assertEqual(final["result"], "ok")
        self.assertEqual([(h["ttl"], h["success"], h["address"]) for h in hops],
                         [(1, True, self.node_address(1)), (2, False, "0.0.0.0"),
                          (3, True, self.node_address(3)), (4, True, lab.destination_address)])


class ExtraInterfaceFirstTest(LabCase):
    topology = L.Topology(routers=[L.Router("r1.lab.test", 1), L.Router("r2.lab.test", 0.5)],
                          destination=L.Host("dest.lab.test", 1), extra_source_interface_first=True)

    def test_every_answer_arrives_when_another_interface_is_listed_first(self):
        lab = self.lab
        listed = lab.source.exec(["ip", "-4", "-o", "addr", "show", "scope", "global"]).stdout.split()
        self.assertLess(listed.index(lab.extra_source_address + "/30"), listed.index(lab.source_address + "/30"))
        hops, final = run_trace(lab, ["--retries", 0, "--timeout-ms", 300, lab.destination_address])
        self.assertEqual(final["result"], "ok")
        self.assertEqual([(h["ttl"], h["success"], h["address"]) for h in hops],
                         [(1, True, lab.router_addresses[0]), (2, True, lab.router_addresses[1]),
                          (3, True, lab.destination_address)])


if __name__ == "__main__":
    require_root_or_skip()
    if not TRACE_TOOL or not os.access(TRACE_TOOL, os.X_OK):
        print("trace_tool not found: set GT_TRACE_TOOL (ctest does)", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
