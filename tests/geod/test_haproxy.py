"""Three geotrace-geod instances (--plain) behind HAProxy, health-checked on
/healthz: under load one instance is stopped and started again, and no
request fails while HAProxy takes it out and back.

  test_haproxy.py GEOD HAPROXY
"""

import csv
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from geod_process import TOKYO, Geod, write_fixtures  # noqa: E402

GEOD = None
HAPROXY = None

# Health checks every 300 ms, two failures to go down, two successes to come
# back: an instance is out or back within about 0.6 s of its change.
CHECK_INTERVAL_S = 0.3
FALL = RISE = 2

CONFIG = """\
global
    stats socket {directory}/stats.sock mode 600 level admin
    log stderr format short local0 info

defaults
    mode http
    log global
    option httplog
    timeout connect 1s
    timeout client 10s
    timeout server 10s
    # A request sent to an instance that has just stopped is sent again,
    # to another one (GET is idempotent).
    retries 3
    option redispatch 1
    retry-on all-retryable-errors

frontend geo
    bind 127.0.0.1:{port}
    default_backend geod

backend geod
    balance roundrobin
    option httpchk
    http-check send meth GET uri /healthz
    http-check expect status 200
    default-server check inter {inter_ms}ms fall {fall} rise {rise}
{servers}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_states(stats_socket):
    """{server name: (status, total sessions)} of backend geod, from `show stat`."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(5)
        s.connect(stats_socket)
        s.sendall(b"show stat\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    lines = data.decode().lstrip("# ").splitlines()
    rows = csv.DictReader(line for line in lines if line)
    return {row["svname"]: (row["status"], int(row["stot"] or 0)) for row in rows
            if row["pxname"] == "geod" and row["svname"] not in ("FRONTEND", "BACKEND")}


def wait_for_status(stats_socket, name, wanted, timeout):
    """Seconds until `name` shows a status starting with `wanted`."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if server_states(stats_socket)[name][0].startswith(wanted):
            return time.monotonic() - start
        time.sleep(0.02)
    raise AssertionError(f"{name} not {wanted} within {timeout} s: {server_states(stats_socket)}")


def h2load_counts(output):
    requests = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                         r"(\d+) failed, (\d+) errored, (\d+) timeout", output)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", output)
    assert requests and codes, output
    names = ["total", "started", "done", "succeeded", "failed", "errored", "timeout"]
    counts = dict(zip(names, map(int, requests.groups())))
    counts.update(zip(["2xx", "3xx", "4xx", "5xx"], map(int, codes.groups())))
    return counts


class HaproxyTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="gt-haproxy-")
        self.files = write_fixtures(self.directory)
        self.started = []  # Geod instances and Popen objects, ended by pid on every path

    def tearDown(self):
        for thing in reversed(self.started):
            if isinstance(thing, Geod):
                thing.close()
            elif thing.poll() is None:
                thing.kill()
                thing.wait()
        shutil.rmtree(self.directory, ignore_errors=True)

    def start_geod(self, port=0, data=None):
        geod = Geod(GEOD, ["--listen", f"127.0.0.1:{port}", "--plain", "--threads", "1",
                           "--wait-for-data", "--data", data or self.files["asn"],
                           "--overlay", self.files["overlay"]])
        self.started.append(geod)
        return geod.start()

    def test_an_instance_stopped_and_started_under_load_fails_no_request(self):
        instances = [self.start_geod() for _ in range(3)]
        # A fourth that listens but has no data yet: its /healthz is 503 and
        # it must never be given a request.
        waiting = self.start_geod(data=os.path.join(self.directory, "not-fetched-yet.csv"))
        port = free_port()
        stats = os.path.join(self.directory, "stats.sock")
        servers = "\n".join(f"    server geod{i + 1} 127.0.0.1:{geod.port}"
                            for i, geod in enumerate(instances))
        servers += f"\n    server waiting 127.0.0.1:{waiting.port}"
        config = os.path.join(self.directory, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(CONFIG.format(directory=self.directory, port=port, servers=servers,
                                  inter_ms=int(CHECK_INTERVAL_S * 1000), fall=FALL, rise=RISE))
        check = subprocess.run([HAPROXY, "-c", "-f", config], capture_output=True, text=True,
                               timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        log = open(os.path.join(self.directory, "haproxy.log"), "w")
        haproxy = subprocess.Popen([HAPROXY, "-db", "-f", config], stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.started.append(haproxy)
        deadline = time.monotonic() + 10
        while not os.path.exists(stats) and time.monotonic() < deadline:
            time.sleep(0.05)
        for name in ["geod1", "geod2", "geod3"]:
            wait_for_status(stats, name, "UP", 10)
        wait_for_status(stats, "waiting", "DOWN", 10)
        answer = subprocess.run(["curl", "-sS", f"http://127.0.0.1:{port}/ip/192.0.2.1"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(answer.stdout, TOKYO, answer.stderr)

        load = subprocess.Popen(["h2load", "--h1", "-D", "8", "-c", "8", "-t", "1",
                                 f"http://127.0.0.1:{port}/ip/192.0.2.1"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.started.append(load)
        time.sleep(2)
        second = instances[1]
        second_port = second.port
        self.assertEqual(second.stop(), 0, second.log())
        out_after = wait_for_status(stats, "geod2", "DOWN", 10)
        time.sleep(1)
        restarted = self.start_geod(second_port)
        back_after = wait_for_status(stats, "geod2", "UP", 10)
        sessions_back = server_states(stats)["geod2"][1]
        self.assertIsNone(load.poll(), "the load ended before the instance was back")
        output = load.communicate(timeout=60)[0]
        counts = h2load_counts(output)
        sessions_end = server_states(stats)["geod2"][1]
        print(f"HAProxy: {counts['succeeded']} requests, geod2 out {out_after:.2f} s after its "
              f"stop, back {back_after:.2f} s after its start, {sessions_end - sessions_back} "
              "sessions to it after that", file=sys.stderr)
        self.assertGreater(counts["succeeded"], 1000, output)
        self.assertEqual((counts["failed"], counts["errored"], counts["timeout"], counts["5xx"]),
                         (0, 0, 0, 0), output)
        self.assertEqual(counts["2xx"], counts["done"], output)
        # Out and back within the checks' own detection time, with a check's
        # worth of slack; and serving again once back.
        bound = (FALL + 1) * CHECK_INTERVAL_S + 0.5
        self.assertLess(out_after, bound)
        self.assertLess(back_after, (RISE + 1) * CHECK_INTERVAL_S + 0.5)
        self.assertGreater(sessions_end, sessions_back)
        self.assertEqual(server_states(stats)["waiting"], ("DOWN", 0))
        for geod in [instances[0], restarted, instances[2], waiting]:
            self.assertEqual(geod.stop(), 0, geod.log())
        haproxy.send_signal(signal.SIGUSR1)  # soft stop
        self.assertEqual(haproxy.wait(timeout=15), 0)


if __name__ == "__main__":
    GEOD, HAPROXY = sys.argv[1], sys.argv[2]
    if not os.access(HAPROXY, os.X_OK) or shutil.which("h2load") is None:
        print("haproxy or h2load is not installed", file=sys.stderr)
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
