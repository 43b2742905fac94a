#!/usr/bin/env python3
"""The test network itself: routing, delays, silent routers, names, teardown.

Checked with independent probes (probe.py, ping, getent) so that a fault in
the network is not mistaken for a fault of the tracer. Needs root.
"""

import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lab as L  # noqa: E402
from netns import require_root_or_skip  # noqa: E402

PROBE = os.path.join(HERE, "probe.py")
# What one relayed traversal may add, plus a fixed allowance for the probing
# process's own wake-up on this shared machine.
PER_TRAVERSAL_MS = 0.1
WAKE_ALLOWANCE_MS = 0.6

TOPOLOGY = L.Topology(
    routers=[L.Router("r1.lab.test", delay_ms=1), L.Router("r2.lab.test", delay_ms=2, silent=True),
             L.Router("r3.lab.test", delay_ms=0)],
    destination=L.Host("dest.lab.test", delay_ms=3),
    extra_source_interface_first=True,
    service=L.Service("geo.geotrace.invalid", delay_ms=2),
    extra_hosts={"192.0.2.9": "extra.lab.test"},
)


def lab_namespaces(marker):
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in listed.splitlines() if marker in line]


def probes(lab, dest, ttl, count=15, timeout_ms=300):
    out = lab.source.exec([sys.executable, PROBE, dest, str(ttl), "--count", str(count),
                           "--timeout-ms", str(timeout_ms), "--interval-ms", "3"]).stdout
    return [json.loads(line) for line in out.splitlines()]


class LabNetworkTest(unittest.TestCase):
    lab = None

    @classmethod
    def setUpClass(cls):
        cls.lab = L.Lab(TOPOLOGY).__enter__()

    @classmethod
    def tearDownClass(cls):
        if cls.lab:
            cls.lab.close()

    def test_each_ttl_answered_by_its_node_after_the_configured_delay(self):
        lab = self.lab
        relayed_links = [d > 0 for d in (1, 2, 0, 3)]
        # (ttl, expected answerer or None for silent, icmp type)
        cases = [(1, lab.router_addresses[0], 11), (2, None, None), (3, lab.router_addresses[2], 11),
                 (4, lab.destination_address, 3)]
        for ttl, answerer, icmp_type in cases:
            with self.subTest(ttl=ttl):
                results = probes(lab, lab.destination_address, ttl, count=3 if answerer is None else 15)
                if answerer is None:
                    self.assertFalse(any(r["answered"] for r in results), results)
                    continue
                self.assertTrue(all(r["answered"] for r in results), results)
                self.assertEqual({r["source"] for r in results}, {answerer})
                self.assertEqual({r["type"] for r in results}, {icmp_type})
                rtts = [r["rtt_ms"] for r in results]
                expected = lab.expected_rtt_ms(ttl)
                traversals = 2 * sum(relayed_links[:ttl])
                self.assertGreaterEqual(min(rtts), expected, rtts)
                # The best of the samples: load on the machine delays single
                # samples, a relay that holds too long delays all of them.
                self.assertLessEqual(min(rtts), expected + traversals * PER_TRAVERSAL_MS + WAKE_ALLOWANCE_MS, rtts)

    def test_expected_rtt_sums_both_directions_of_every_link_passed(self):
        self.assertEqual([self.lab.expected_rtt_ms(t) for t in (1, 2, 3, 4)], [2, 6, 6, 12])

    def test_void_address_is_answered_by_routers_only(self):
        lab = self.lab
        self.assertEqual(probes(lab, lab.void_address, 1, count=1)[0].get("source"), lab.router_addresses[0])
        for ttl in (4, 5, 9):
            with self.subTest(ttl=ttl):
                self.assertFalse(probes(lab, lab.void_address, ttl, count=1, timeout_ms=150)[0]["answered"])

    def test_names_come_from_the_source_hosts_file_and_dns_fails_at_once(self):
        lab = self.lab
        for address, name in list(lab.names.items()) + [(lab.service_address, "geo.geotrace.invalid"),
                                                         ("192.0.2.9", "extra.lab.test")]:
            with self.subTest(address=address):
                out = lab.source.exec(["getent", "hosts", address]).stdout.split()
                self.assertEqual(out[:2], [address, name])
        start = time.monotonic()
        missing = lab.source.exec(["getent", "hosts", "nothing-here.example"], check=False)
        self.assertNotEqual(missing.returncode, 0)
        self.assertLess(time.monotonic() - start, 2.0)

    def test_extra_interface_listed_before_the_uplink(self):
        lines = self.lab.source.exec(["ip", "-4", "-o", "addr", "show"]).stdout.splitlines()
        addresses = [line.split()[3].split("/")[0] for line in lines if " lo " not in line]
        self.assertEqual(addresses[:2], [self.lab.extra_source_address, self.lab.source_address])

    def test_service_reachable_over_its_delayed_link(self):
        out = self.lab.source.exec(["ping", "-c", "5", "-i", "0.05", "-q", "geo.geotrace.invalid"]).stdout
        rtt_min = float(out.strip().splitlines()[-1].split("=")[1].split("/")[0])
        self.assertGreaterEqual(rtt_min, 4.0)
        self.assertLess(rtt_min, 4.0 + 2 * PER_TRAVERSAL_MS + WAKE_ALLOWANCE_MS)


    def test_tcp_stream_crosses_the_relayed_service_link_intact(self):
        # Large segments and offloaded checksums would not survive the relay.
        lab = self.lab
        with tempfile.TemporaryDirectory(prefix="gt-lab-") as root:
            blob = os.urandom(400_000)
            with open(os.path.join(root, "blob"), "wb") as f:
                f.write(blob)
            server = lab.service.popen([sys.executable, "-u", "-m", "http.server", "--bind", lab.service_address,
                                        "--directory", root, "8080"], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
            try:
                self.assertIn("Serving HTTP", server.stdout.readline())
                fetch = ("import hashlib, urllib.request\n"
                         "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))\n"
                         "print(hashlib.sha256(opener.open('http://geo.geotrace.invalid:8080/blob', timeout=20)"
                         ".read()).hexdigest())\n")
                got = lab.source.exec([sys.executable, "-c", fetch], timeout=30).stdout.strip()
            finally:
                server.terminate()
                server.wait()
                server.stdout.close()
        self.assertEqual(got, hashlib.sha256(blob).hexdigest())


class TeardownTest(unittest.TestCase):
    def test_failure_inside_the_lab_removes_namespaces_dirs_and_relay(self):
        seen = {}
        with self.assertRaises(ZeroDivisionError):
            with L.Lab(L.Topology(routers=[L.Router("r1.lab.test", delay_ms=1)],
                                  destination=L.Host("d.lab.test"))) as lab:
                seen["ns"] = [ns.name for ns in lab._namespaces]
                seen["relay"] = lab._relay.pid
                1 / 0
        self.assertEqual(len(seen["ns"]), 3 + 1)  # source, hub, router, destination
        self.assertEqual([n for n in seen["ns"] if lab_namespaces(n)], [])
        self.assertEqual([n for n in seen["ns"] if os.path.exists(f"/etc/netns/{n}")], [])
        with self.assertRaises(ProcessLookupError):
            os.kill(seen["relay"], 0)

    def test_cli_runs_command_with_lab_variables_and_passes_its_status(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump({"routers": [{"name": "r1.lab.test", "delay_ms": 1}],
                       "destination": {"name": "d.lab.test", "delay_ms": 0}}, f)
        try:
            done = subprocess.run([sys.executable, os.path.join(HERE, "lab.py"), "run", "--topology", f.name, "--",
                                   "sh", "-c", 'ping -c1 -q "$GT_LAB_DEST" >/dev/null && echo "$GT_LAB_DEST" && exit 3'],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 3, done.stderr)
            self.assertEqual(done.stdout.strip(), "198.51.100.6")
        finally:
            os.unlink(f.name)

    def test_cli_cleanup_removes_only_namespaces_of_dead_labs(self):
        # A lab process killed outright leaves its namespaces behind.
        leave_behind = ("import os, sys; sys.path.insert(0, sys.argv[1]); from netns import Namespace; "
                        "print(Namespace('lr7').name, flush=True); os._exit(0)")
        orphan = subprocess.run([sys.executable, "-c", leave_behind, HERE], capture_output=True, text=True,
                                check=True).stdout.strip()
        with L.Namespace("lr8") as alive:
            try:
                done = subprocess.run([sys.executable, os.path.join(HERE, "lab.py"), "cleanup"],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(f"removed {orphan}", done.stdout)
                self.assertEqual(lab_namespaces(orphan), [])
                self.assertFalse(os.path.exists(f"/etc/netns/{orphan}"))
                self.assertEqual(lab_namespaces(alive.name), [alive.name])
            finally:
                L.Namespace.adopt(orphan).remove()

    def test_cli_tears_down_on_sigterm(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump({"routers": [{"name": "r1.lab.test", "delay_ms": 1}],
                       "destination": {"name": "d.lab.test", "delay_ms": 1}}, f)
        cli = subprocess.Popen([sys.executable, os.path.join(HERE, "lab.py"), "run", "--topology", f.name, "--",
                                "sh", "-c", "echo up; exec sleep 60"], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(cli.stdout.readline().strip(), "up")
            marker = f"-{cli.pid}-"
            self.assertEqual(len(lab_namespaces(marker)), 4)
            cli.send_signal(signal.SIGTERM)
            self.assertEqual(cli.wait(timeout=30), 128 + signal.SIGTERM)
            self.assertEqual(lab_namespaces(marker), [])
            self.assertEqual([d for d in os.listdir("/etc/netns") if marker in d] if os.path.isdir("/etc/netns") else [], [])
        finally:
            if cli.poll() is None:
                cli.kill()
                cli.wait()
            cli.stdout.close()
            os.unlink(f.name)


if __name__ == "__main__":
    require_root_or_skip()
    unittest.main(verbosity=2)
