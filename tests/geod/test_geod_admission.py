"""geotrace-geod against clients that hold a loop or its slots: KeyUpdate
floods, every slot held by slow requests from many addresses, raw sockets
from the legitimate client's own address; and the memory given back after
thousands of connections. Each attack is bounded in time and count, with a
legitimate client beside it: curl, a new connection every 0.25 s, never
retried.

  test_geod_admission.py GEOD KEY_UPDATE_FLOOD [unittest arguments]

Needs Debian's python3-h2 (its hpack) with /usr/bin/python3; exits 77 without.
"""

import concurrent.futures
import multiprocessing
import os
import re
import resource
import selectors
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

try:
    import hpack  # noqa: F401  (test_geod_attacks drives HTTP/2 with it)
except ImportError:
    print("python3-h2 (hpack) is not installed for this interpreter; "
          "scripts/install-deps.sh installs it", file=sys.stderr)
    sys.exit(77)

import test_geod  # noqa: E402
import test_geod_attacks as attacks  # noqa: E402
from geod_process import SERVICE_HOST, TOKYO  # noqa: E402
from test_geod import Scratch, start_geod  # noqa: E402
from test_geod_attacks import (END_HEADERS, END_STREAM, HEADERS, PREFACE, frame,  # noqa: E402
                               request_fields, settings, vm_rss)

KEY_UPDATE_FLOOD = None
SCRATCH = None
SANITIZER = None

# No legitimate request waits longer than this.
SLOW = 0.5
# The loop cap of the packaged unit (--max-connections' default) and a small
# one that keeps the test small.
PACKAGED_CAP, PACKAGED_PER_ADDRESS = 1024, 64
SMALL_CAP, SMALL_PER_ADDRESS = 50, 10


def is_sanitizer_build():
    global SANITIZER
    if SANITIZER is None:
        SANITIZER = "libasan" in subprocess.run(["ldd", test_geod.GEOD], capture_output=True,
                                                text=True).stdout
    return SANITIZER


class LegitimateClient:
    """curl, one new connection per request every `interval` s (HTTP/2 and
    HTTP/1.1 in turn), in a thread, until stopped; no retries."""

    def __init__(self, port, interval=0.25):
        self.port, self.interval = port, interval
        self.results = []  # (status, seconds, curl's complaint)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def one(self, protocol):
        command = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                   "--max-time", "5", protocol, "--cacert", SCRATCH.ca,
                   "--resolve", f"{SERVICE_HOST}:{self.port}:127.0.0.1",
                   f"https://{SERVICE_HOST}:{self.port}/ip/192.0.2.1"]
        started = time.monotonic()
        result = subprocess.run(command, capture_output=True, text=True, timeout=30)
        status, _, seconds = result.stdout.partition(" ")
        took = float(seconds) if seconds else time.monotonic() - started
        return int(status or 0), took, result.stderr.strip()

    def run(self):
        k = 0
        while not self.stopping.is_set():
            began = time.monotonic()
            self.results.append(self.one(["--http2", "--http1.1"][k % 2]))
            k += 1
            self.stopping.wait(max(0.0, self.interval - (time.monotonic() - began)))

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.thread.join(60)
        return self.results


def summary(results):
    if not results:
        return "no request"
    times = sorted(t for _, t, _ in results)
    failed = [(s, c) for s, _, c in results if s != 200]
    return (f"{len(results)} requests, {len(failed)} failed {failed[:3]}, median "
            f"{times[len(times) // 2] * 1000:.0f} ms, slowest {times[-1] * 1000:.0f} ms")


def slow_bound():
    # The sanitizer build does the same work three to five times slower (its
    # legitimate requests took a median of 100-300 ms beside these attacks on
    # a loaded machine, against 5-50 ms for the plain build).
    return 3 * SLOW if is_sanitizer_build() else SLOW


def assert_served(test, results, what):
    test.assertGreaterEqual(len(results), 5, f"{what}: {summary(results)}")
    test.assertEqual([s for s, _, _ in results if s != 200], [], f"{what}: {summary(results)}")
    test.assertLess(max(t for _, t, _ in results), slow_bound(), f"{what}: {summary(results)}")


# ---- KeyUpdate floods ------------------------------------------------------------------------

FLOOD_LINE = re.compile(r"sent (\d+) key updates on (\d+) connections in [\d.]+ s; "
                        r"closed by the service: (\d+)")


class KeyUpdateFloodTest(unittest.TestCase):
    """TLS 1.3 KeyUpdate messages asking for an update in return, from one
    and from two connections (two loops), at 40,000 a second and as fast as
    the client can, reading the service's own KeyUpdates or not: the loops
    go on answering, and each flooding connection is closed."""

    SECONDS = 4.0
    FORMS = [(40000, "read"), (40000, "noread"), (0, "read"), (0, "noread")]

    def test_key_update_floods_neither_hold_a_loop_nor_go_on(self):
        with start_geod(SCRATCH, threads=2) as geod:
            for connections in (1, 2):
                for rate, mode in self.FORMS:
                    what = (f"{connections} connection(s), {rate or 'as fast as possible'}/s, "
                            f"{'reading' if mode == 'read' else 'not reading'}")
                    with self.subTest(what):
                        floods = [subprocess.Popen([KEY_UPDATE_FLOOD, "127.0.0.1", str(geod.port),
                                                    str(rate), str(self.SECONDS), mode],
                                                   stdout=subprocess.PIPE, text=True)
                                  for _ in range(connections)]
                        try:
                            time.sleep(0.3)
                            client = LegitimateClient(geod.port).start()
                            time.sleep(self.SECONDS - 0.8)
                            results = client.stop()
                            outputs = [p.communicate(timeout=self.SECONDS + 30)[0] for p in floods]
                        finally:
                            for p in floods:
                                if p.poll() is None:
                                    p.kill()
                                    p.wait()
                        print(f"KeyUpdate flood, {what}: {[o.strip() for o in outputs]}; "
                              f"legitimate: {summary(results)}", file=sys.stderr)
                        assert_served(self, results, what)
                        for output in outputs:
                            match = FLOOD_LINE.search(output)
                            self.assertIsNotNone(match, output)
                            sent, opened, closed = map(int, match.groups())
                            self.assertGreater(sent, 0, output)
                            # Every connection but the one the time ended.
                            self.assertGreaterEqual(closed, max(1, opened - 1), output)
            self.assertTrue(any("over the KeyUpdate budget" in line for line in geod.log()),
                            geod.log()[-5:])


# ---- slots held by slow requests ----------------------------------------------------------------

# A TLS record header promising a ClientHello of 512 bytes, and its start.
PARTIAL_HELLO = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03])
SLOW_HEAD = b"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\nX-Slow: "


def tls(port, alpn, source):
    context = ssl.create_default_context(cafile=SCRATCH.ca)
    context.set_alpn_protocols(alpn)
    raw = socket.create_connection(("127.0.0.1", port), timeout=2, source_address=(source, 0))
    try:
        return context.wrap_socket(raw, server_hostname=SERVICE_HOST)
    except BaseException:
        raw.close()
        raise


def open_holder(port, kind, source):
    """One connection of `kind` from `source` that holds its slot; None if
    the service would not have it."""
    try:
        if kind == "raw TCP":
            s = socket.create_connection(("127.0.0.1", port), timeout=2, source_address=(source, 0))
        elif kind == "partial handshake":
            s = socket.create_connection(("127.0.0.1", port), timeout=2, source_address=(source, 0))
            s.sendall(PARTIAL_HELLO)
        elif kind == "slow HTTP/1.1 head":
            s = tls(port, ["http/1.1"], source)
            s.sendall(SLOW_HEAD)
        elif kind == "HTTP/2 preface only":
            s = tls(port, ["h2"], source)
            s.sendall(PREFACE + settings())
        elif kind == "unfinished HTTP/2 requests":
            s = tls(port, ["h2"], source)
            block = attacks.hpack.Encoder().encode(request_fields(method="POST"), huffman=False)
            # Three streams whose bodies never come.
            s.sendall(PREFACE + settings() + b"".join(frame(HEADERS, END_HEADERS, 1 + 2 * k, block)
                                                     for k in range(3)))
        else:
            raise ValueError(kind)
        s.setblocking(False)
        return s
    except (OSError, ssl.SSLError):
        return None


def hold(port, kinds, sources, count, seconds, ready, counts):
    """A process: `count` connections (of `kinds` in turn, from `sources` in
    turn), each one the service closes opened again at once, the slow heads
    a byte further every second; for `seconds`."""
    selector = selectors.DefaultSelector()
    opened = 0
    held = {}

    def open_next(k):
        nonlocal opened
        s = open_holder(port, kinds[k % len(kinds)], sources[k % len(sources)])
        opened += 1
        if s is not None:
            held[s] = k
            selector.register(s, selectors.EVENT_READ)

    for k in range(count):
        open_next(k)
    ready.set()
    deadline = time.monotonic() + seconds
    next_drip = time.monotonic() + 1
    while time.monotonic() < deadline:
        for key, _ in selector.select(0.05):
            s = key.fileobj
            try:
                alive = bool(s.recv(65536))
            except (ssl.SSLWantReadError, BlockingIOError):
                alive = True
            except (OSError, ssl.SSLError):
                alive = False
            if not alive:
                selector.unregister(s)
                k = held.pop(s)
                s.close()
                open_next(k)
        # Reopen those that could not be opened.
        for k in set(range(count)) - set(held.values()):
            if time.monotonic() >= deadline:
                break
            open_next(k)
        if time.monotonic() >= next_drip:
            next_drip += 1
            for s, k in list(held.items()):
                if kinds[k % len(kinds)] == "slow HTTP/1.1 head":
                    try:
                        s.send(b"a")
                    except (OSError, ssl.SSLError):
                        pass
    counts.put((opened, len(held)))
    for s in held:
        s.close()


class SlotHoldTest(unittest.TestCase):
    """Every slot of a loop held by connections that make no progress: slow
    heads and never-finished HTTP/2 requests from 100 addresses, a mix of
    them with partial handshakes, bare HTTP/2 prefaces and raw TCP, and raw
    TCP from the legitimate client's own address reconnecting as soon as it
    is closed. The legitimate client (whose request is done in
    milliseconds) gets in every time, at once."""

    SECONDS = 4.0
    HUNDRED = [f"127.0.0.{k}" for k in range(2, 102)]
    FORMS = {
        "slow HTTP/1.1 heads from 100 addresses": (["slow HTTP/1.1 head"], HUNDRED),
        "unfinished HTTP/2 requests from 100 addresses": (["unfinished HTTP/2 requests"], HUNDRED),
        "the mixed form from 100 addresses": (["partial handshake", "slow HTTP/1.1 head",
                                                "HTTP/2 preface only", "raw TCP"], HUNDRED),
        "raw TCP from the client's own address": (["raw TCP"], ["127.0.0.1"]),
    }
    CAPS = {"packaged cap": (PACKAGED_CAP, PACKAGED_PER_ADDRESS),
            "small cap": (SMALL_CAP, SMALL_PER_ADDRESS)}

    def held_while_served(self, geod, kinds, sources, count):
        """The holder's connections, then the legitimate client beside them once
        the newest are past their grace: (opened, held, the client's results)."""
        ready, counts = multiprocessing.Event(), multiprocessing.Queue()
        holder = multiprocessing.Process(
            target=hold, args=(geod.port, kinds, sources, count, self.SECONDS + 1.5, ready, counts),
            daemon=True)
        holder.start()
        try:
            self.assertTrue(ready.wait(60), "the holder could not open its connections")
            time.sleep(1.2)  # past the grace of the newest
            client = LegitimateClient(geod.port).start()
            time.sleep(self.SECONDS - 1.2)
            results = client.stop()
            opened, held = counts.get(timeout=30)
        finally:
            holder.join(30)
            if holder.is_alive():
                holder.kill()
                holder.join()
        return opened, held, results

    def test_a_legitimate_client_gets_in_however_the_slots_are_held(self):
        for cap_name, (cap, per_address) in self.CAPS.items():
            for form, (kinds, sources) in self.FORMS.items():
                with self.subTest(form=form, cap=cap_name):
                    # More than fit: past the loop's cap, each address within its own.
                    count = cap + cap // 10 if len(sources) > 1 else 2 * cap
                    with start_geod(SCRATCH, "--max-connections", str(cap),
                                    "--max-connections-per-address", str(per_address),
                                    threads=1) as geod:
                        opened, held, results = self.held_while_served(geod, kinds, sources, count)
                        print(f"{form}, {cap_name} ({cap}): {held} held of {opened} opened; "
                              f"legitimate: {summary(results)}", file=sys.stderr)
                        assert_served(self, results, f"{form}, {cap_name}")

    def test_a_full_address_makes_room_on_any_loop(self):
        """The client's own address at its cap over eight loops: the loop
        that takes the newcomer mostly holds none of the address's few
        connections, and one on another loop must make room."""
        per_address, loops = 8, 8
        with start_geod(SCRATCH, "--max-connections-per-address", str(per_address),
                        threads=loops) as geod:
            opened, held, results = self.held_while_served(geod, ["raw TCP"], ["127.0.0.1"],
                                                           4 * per_address)
            print(f"raw TCP from the client's own address over {loops} loops: "
                  f"{held} held of {opened} opened; legitimate: {summary(results)}", file=sys.stderr)
            assert_served(self, results, f"{loops} loops")


# ---- memory ------------------------------------------------------------------------------------

class MemoryTest(unittest.TestCase):
    """After 3,000 connections (HTTP/2 and HTTP/1.1, one request each) have
    been open at once and gone, resident memory comes back within 16 MiB of
    where it was, within 60 s."""

    CONNECTIONS = 3000
    BOUND = 16 << 20
    SOURCES = [f"127.0.0.{k}" for k in range(2, 102)]  # 30 each, under the per-address cap

    def open_answered(self, k):
        """Connection k (HTTP/2 or HTTP/1.1 in turn) with one request answered,
        or None."""
        source = self.SOURCES[k % len(self.SOURCES)]
        h2 = k % 2 == 1
        try:
            s = tls(self.port, ["h2" if h2 else "http/1.1"], source)
        except (OSError, ssl.SSLError):
            return None
        try:
            s.settimeout(10)
            if h2:
                block = attacks.hpack.Encoder().encode(request_fields(), huffman=False)
                s.sendall(PREFACE + settings() + frame(HEADERS, END_STREAM | END_HEADERS, 1, block))
            else:
                s.sendall(b"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\n\r\n")
            reply = b""
            while TOKYO.encode() not in reply:
                chunk = s.recv(65536)
                if not chunk:
                    raise OSError("closed")
                reply += chunk
            return s
        except (OSError, ssl.SSLError):
            s.close()
            return None

    def test_memory_returns_after_thousands_of_connections(self):
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != resource.RLIM_INFINITY and soft < self.CONNECTIONS + 256:
            self.skipTest(f"{self.CONNECTIONS} sockets need a higher open-file limit than {soft}")
        with start_geod(SCRATCH, "--max-connections", str(self.CONNECTIONS + 100),
                        threads=1) as geod:
            pid, self.port = geod.process.pid, geod.port
            for protocol in ["--http2", "--http1.1"]:
                replies = test_geod.curl(SCRATCH, geod.port, ["/ip/192.0.2.1"] * 3, protocol)
                self.assertEqual([r[0] for r in replies], [200] * 3)
            start = vm_rss(pid)
            conns = []
            try:
                # Sixteen at a time: each waits a few round trips for its answer.
                with concurrent.futures.ThreadPoolExecutor(16) as pool:
                    for conn in pool.map(self.open_answered, range(self.CONNECTIONS)):
                        conns.append(conn)
                peak = vm_rss(pid)
            finally:
                for conn in conns:
                    if conn is not None:
                        conn.close()
            self.assertNotIn(None, conns, "a connection got no answer")
            deadline = time.monotonic() + 60
            after = vm_rss(pid)
            while after - start > self.BOUND and time.monotonic() < deadline:
                time.sleep(0.5)
                after = vm_rss(pid)
            waited = 60 - max(0.0, deadline - time.monotonic())
            print(f"{self.CONNECTIONS} connections: VmRSS {start >> 20} MiB at the start, "
                  f"+{(peak - start) >> 20} MiB with all open, +{(after - start) / (1 << 20):.1f} MiB "
                  f"{waited:.1f} s after they closed", file=sys.stderr)
            # The served answer after the burst is as before.
            (status, _, _, body, *_), = test_geod.curl(SCRATCH, geod.port, ["/ip/192.0.2.1"], "--http2")
            self.assertEqual((status, body.decode()), (200, TOKYO))
            self.assertGreater(peak - start, self.BOUND, "the burst held too little to tell")
            # AddressSanitizer's quarantine keeps what was freed.
            if not is_sanitizer_build():
                self.assertLess(after - start, self.BOUND)


def setUpModule():
    global SCRATCH
    # The holders and the memory test keep thousands of sockets open.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 16384 if hard == resource.RLIM_INFINITY else min(hard, 16384)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    SCRATCH = Scratch()
    attacks.SCRATCH = SCRATCH


def tearDownModule():
    SCRATCH.remove()


if __name__ == "__main__":
    test_geod.GEOD = sys.argv[1]
    KEY_UPDATE_FLOOD = sys.argv[2]
    multiprocessing.set_start_method("fork")
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
