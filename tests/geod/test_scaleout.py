"""geotrace-geod scaled out behind HAProxy, one instance restarted under load.

    h2load --h1 ──> HAProxy (127.0.0.1, its own config, stats socket, temp dir)
                     │  option httpchk GET /healthz, inter 500 ms, fall 2, rise 2
                     │  retries + option redispatch
                     ├──> geod0  --plain --threads 1
                     ├──> geod1  --plain --threads 1   SIGTERM, started again on its port
                     └──> geod2  --plain --threads 1

  test_scaleout.py GEOD [unittest arguments]

Exits 77 when haproxy or h2load is not installed.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from geod_process import Geod, write_fixtures  # noqa: E402
from test_geod import h2load_counts  # noqa: E402

GEOD = None

CHECK_INTERVAL_S = 0.5
FALL = 2
RISE = 2
# HAProxy's own latency in marking a state plus this test's polling of the
# stats socket (every 20 ms).
MARGIN_S = 0.3

CONFIG = """\
global
    nbthread 2
    stats socket {directory}/admin.sock mode 600 level admin
    log stderr format raw daemon

defaults
    mode http
    log global
    option httplog
    # Only requests that went wrong (a 5xx, a retry, a broken connection).
    option dontlog-normal
    timeout connect 1s
    timeout client 10s
    timeout server 10s
    timeout check 1s
    # A connection that a stopping instance refuses (its checks have not
    # failed yet) is tried again on another server, also under persistence
    # (cookies, hash balancing). Only failed connections are retried
    # (retry-on's default): a request dropped while draining fails the test.
    retries 3
    option redispatch 1

frontend geo
    bind fd@{frontend_fd}
    default_backend geod

backend geod
    balance roundrobin
    option httpchk GET /healthz
    http-check expect status 200
    default-server inter {inter_ms}ms fall {fall} rise {rise}
{servers}
"""


class Haproxy:
    """HAProxy in the foreground on a listening socket this test made (so no
    port is picked and lost), with its stats socket and log in `directory`."""

    def __init__(self, directory, servers):
        self.directory = directory
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.config = os.path.join(directory, "haproxy.cfg")
        lines = [f"    server {name} {address} check" for name, address in servers]
        with open(self.config, "w") as f:
            f.write(CONFIG.format(directory=directory, frontend_fd=self.listener.fileno(),
                                  inter_ms=int(CHECK_INTERVAL_S * 1000), fall=FALL, rise=RISE,
                                  servers="\n".join(lines)))
        self.log_path = os.path.join(directory, "haproxy.log")
        self.process = None

    def start(self):
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(["haproxy", "-f", self.config, "-db"],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            pass_fds=[self.listener.fileno()])
        return self

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def command(self, text):
        path = os.path.join(self.directory, "admin.sock")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(5)
            sock.connect(path)
            sock.sendall(text.encode() + b"\n")
            reply = b""
            while chunk := sock.recv(65536):
                reply += chunk
        return reply.decode()

    def servers(self):
        """{server name: its `show stat` row as {column: value}} of backend geod."""
        lines = self.command("show stat").splitlines()
        columns = lines[0].lstrip("# ").split(",")
        rows = {}
        for line in lines[1:]:
            row = dict(zip(columns, line.split(",")))
            if row.get("pxname") == "geod" and row.get("svname") not in ("BACKEND", None):
                rows[row["svname"]] = row
        return rows

    def wait_for_status(self, name, status, since, timeout):
        """Seconds from `since` (time.monotonic()) until `name` shows exactly
        `status` ("UP 1/2" is not "UP")."""
        start = since
        seen = []
        while True:
            if self.process.poll() is not None:
                raise AssertionError(f"haproxy ended ({self.process.returncode}): {self.log()}")
            try:
                current = self.servers()[name]["status"]
            except (OSError, KeyError, IndexError):  # the socket is not there yet
                current = None
            if not seen or seen[-1] != current:
                seen.append(current)
            elapsed = time.monotonic() - start
            if current == status:
                return elapsed
            if elapsed > timeout:
                raise AssertionError(f"{name} not {status} within {timeout} s, it went through "
                                     f"{seen}; haproxy's log: {self.log()}")
            time.sleep(0.02)

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.listener.close()


class Load:
    """h2load --h1 through HAProxy in rounds of ROUND_REQUESTS, one after
    another until stop(). Run for a duration, h2load counts a request that
    was in flight on a connection that broke in no column and goes on with
    one client less; a round of a fixed count has to finish all of them."""

    ROUND_REQUESTS = 10000
    MAX_SECONDS = 60

    def __init__(self, port):
        self.command = ["h2load", "--h1", "-t", "1", "-c", "8", "-n", str(self.ROUND_REQUESTS),
                        f"http://127.0.0.1:{port}/ip/192.0.2.1"]
        self.rounds = []  # (started, ended, h2load's output) by time.monotonic()
        self.process = None
        self._stopping = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        deadline = time.monotonic() + self.MAX_SECONDS
        while not self._stopping.is_set() and time.monotonic() < deadline:
            with self._lock:
                if self._stopping.is_set():
                    return
                self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                                text=True)
            started = time.monotonic()
            try:
                output, _ = self.process.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                output, _ = self.process.communicate()
                output += "\n(killed: the round took more than 30 s)"
            self.rounds.append((started, time.monotonic(), output))

    def wait_for_round_started_after(self, moment, timeout=30):
        """Blocks until a round that began after `moment` has ended."""
        deadline = time.monotonic() + timeout
        while not any(started > moment for started, _, _ in self.rounds):
            if time.monotonic() > deadline or not self._thread.is_alive():
                raise AssertionError(f"no load round ran after {moment}: {self.rounds}")
            time.sleep(0.05)

    def stop(self):
        """Lets the round under way finish; returns the rounds."""
        self._stopping.set()
        self._thread.join(timeout=60)
        return self.rounds

    def close(self):
        self._stopping.set()
        with self._lock:
            if self.process is not None and self.process.poll() is None:
                self.process.kill()
        self._thread.join(timeout=60)


class ScaleOutTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="gt-scaleout-")
        self.started = []  # everything with a close(), stopped in reverse
        # Written once: the instances watch them and would reload on a rewrite.
        self.files = write_fixtures(self.directory)

    def tearDown(self):
        for thing in reversed(self.started):
            thing.close()
        shutil.rmtree(self.directory, ignore_errors=True)

    def start_geod(self, port=0):
        geod = Geod(GEOD, ["--plain", "--listen", f"127.0.0.1:{port}", "--threads", "1",
                           "--data", self.files["asn"], "--overlay", self.files["overlay"]])
        self.started.append(geod)
        return geod.start()

    def start_load(self, port):
        load = Load(port)
        self.started.append(load)
        return load.start()

    def test_an_instance_stopped_and_started_again_under_load_costs_no_request(self):
        geods = [self.start_geod() for _ in range(3)]
        names = [f"geod{i}" for i in range(3)]
        haproxy = Haproxy(self.directory, [(name, geod.addresses[0])
                                           for name, geod in zip(names, geods)])
        self.started.append(haproxy)
        haproxy.start()
        for name in names:
            haproxy.wait_for_status(name, "UP", time.monotonic(), timeout=10)
        # Each server's first check has passed, not only its starting state.
        for name, row in haproxy.servers().items():
            self.assertEqual(row["check_status"], "L7OK", (name, row))

        load = self.start_load(haproxy.port)
        time.sleep(1)
        stopped, port = geods[1], geods[1].port
        stopped_at = time.monotonic()
        self.assertEqual(stopped.stop(signal.SIGTERM), 0, stopped.log())
        exited_after = time.monotonic() - stopped_at
        down_after = haproxy.wait_for_status("geod1", "DOWN", stopped_at, timeout=10)

        again = self.start_geod(port)
        listening_at = time.monotonic()
        self.assertEqual(again.port, port)
        up_after = haproxy.wait_for_status("geod1", "UP", listening_at, timeout=10)
        served_before_up = int(haproxy.servers()["geod1"]["stot"])

        load.wait_for_round_started_after(time.monotonic())
        rounds = load.stop()
        served = {name: int(row["stot"]) for name, row in haproxy.servers().items()}
        print(f"geod1: exited {exited_after:.3f} s after SIGTERM, DOWN after {down_after:.3f} s; "
              f"UP {up_after:.3f} s after listening again; {len(rounds)} rounds of "
              f"{Load.ROUND_REQUESTS} requests; streams per server {served}", file=sys.stderr)
        self.assertTrue(any(started < stopped_at < ended for started, ended, _ in rounds),
                        "no load while geod1 stopped")
        for _, _, output in rounds:
            counts = h2load_counts(output)
            context = f"{output}\nhaproxy's log:\n{haproxy.log()}"
            self.assertEqual(counts["done"], Load.ROUND_REQUESTS, context)
            self.assertEqual(counts["succeeded"], Load.ROUND_REQUESTS, context)
            self.assertEqual(counts["2xx"], Load.ROUND_REQUESTS, context)
            self.assertEqual((counts["failed"], counts["errored"], counts["timeout"]), (0, 0, 0),
                             context)
        self.assertGreater(served["geod1"], served_before_up,
                           f"geod1 took no connection once UP again: {served}")

        self.assertLessEqual(down_after, CHECK_INTERVAL_S * FALL + MARGIN_S)
        self.assertLessEqual(up_after, CHECK_INTERVAL_S * RISE + MARGIN_S)


if __name__ == "__main__":
    missing = [tool for tool in ("haproxy", "h2load") if shutil.which(tool) is None]
    if missing:
        print(f"skipped: {' and '.join(missing)} not installed (scripts/install-deps.sh)")
        sys.exit(77)
    GEOD = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
