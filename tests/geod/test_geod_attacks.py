"""geotrace-geod against hostile clients: reset floods, memory held by
blocked streams, connection slots, HTTP/1.1 framing, error bodies and log
lines. Each attack is bounded in time and count; where an attack is about
starving others, a legitimate client is measured beside it.

  test_geod_attacks.py GEOD [unittest arguments, e.g. a TestCase name]

Needs Debian's python3-h2 (its hpack) with /usr/bin/python3; exits 77 without.
"""

import json
import multiprocessing
import os
import re
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

try:
    import hpack
except ImportError:
    print("python3-h2 (hpack) is not installed for this interpreter; "
          "scripts/install-deps.sh installs it", file=sys.stderr)
    sys.exit(77)

import test_geod  # noqa: E402
from geod_process import SERVICE_HOST, TOKYO  # noqa: E402
from test_geod import Scratch, curl, start_geod  # noqa: E402

# Frame types and error codes (RFC 9113).
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = \
    0x0, 0x1, 0x3, 0x4, 0x6, 0x7, 0x8, 0x9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
PROTOCOL_ERROR, FLOW_CONTROL_ERROR, STREAM_CLOSED, CANCEL, ENHANCE_YOUR_CALM = 0x1, 0x3, 0x5, 0x8, 0xb
CONNECTION_ERRORS = (PROTOCOL_ERROR, FLOW_CONTROL_ERROR, STREAM_CLOSED)
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

# A legitimate request is never this slow while others attack.
SLOW = 0.5
# What blocked streams of two connections may add to the service's memory.
MEMORY_BOUND = 64 << 20


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def settings(**values):
    ids = {"initial_window_size": SETTINGS_INITIAL_WINDOW_SIZE}
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", ids[k], v) for k, v in values.items()))


def request_fields(path="/ip/192.0.2.1", method="GET", extra=()):
    return [(":method", method), (":scheme", "https"), (":path", path),
            (":authority", SERVICE_HOST), *extra]


def connect(port, alpn, source=None, timeout=10):
    """A TLS client socket to 127.0.0.1:port, from `source` if given."""
    context = ssl.create_default_context(cafile=SCRATCH.ca)
    context.set_alpn_protocols(alpn)
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                   source_address=(source, 0) if source else None)
    try:
        return context.wrap_socket(raw, server_hostname=SERVICE_HOST)
    except BaseException:
        raw.close()
        raise


class H2:
    """One HTTP/2 connection driven frame by frame."""

    def __init__(self, port, local_settings=b"", source=None):
        self.sock = connect(port, ["h2"], source)
        assert self.sock.selected_alpn_protocol() == "h2"
        self.encoder = hpack.Encoder()
        self.cached = None
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 20
        self.pending = b""
        self.closed = False
        self.goaway_code = None
        self.frames = []  # (type, flags, stream, payload) in the order received
        self.send(PREFACE + (local_settings or settings()))

    def block(self, fields):
        # Once a field list is in the dynamic table its encoding is all
        # indexes and changes nothing: reused as it is, the flood is faster.
        if self.cached and self.cached[0] == fields and self.cached[2] > 1:
            return self.cached[1]
        encoded = self.encoder.encode(fields, huffman=False)
        count = self.cached[2] + 1 if self.cached and self.cached[0] == fields else 1
        self.cached = (fields, encoded, count)
        return encoded

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except (OSError, ssl.SSLError):
            self.closed = True
            return False

    def read(self, timeout):
        """Waits up to `timeout` s (0: not at all) for frames; returns those
        that arrived whole. Answers SETTINGS and PING as a client must."""
        got = []
        deadline = time.monotonic() + timeout
        while not self.closed:
            left = deadline - time.monotonic()
            if self.sock.pending() == 0:
                readable, _, _ = select.select([self.sock], [], [], max(0.0, left))
                if not readable:
                    break
            try:
                chunk = self.sock.recv(65536)
            except ssl.SSLWantReadError:
                continue
            except (OSError, ssl.SSLError):
                chunk = b""
            if not chunk:
                self.closed = True
                break
            self.pending += chunk
            while len(self.pending) >= 9:
                length = int.from_bytes(self.pending[:3], "big")
                if len(self.pending) < 9 + length:
                    break
                kind, flags = self.pending[3], self.pending[4]
                stream = int.from_bytes(self.pending[5:9], "big") & 0x7fffffff
                payload = self.pending[9:9 + length]
                self.pending = self.pending[9 + length:]
                got.append((kind, flags, stream, payload))
                if kind == GOAWAY and self.goaway_code is None:
                    self.goaway_code = struct.unpack(">I", payload[4:8])[0]
                if kind == SETTINGS and not flags & ACK:
                    self.send(frame(SETTINGS, ACK, 0))
                elif kind == PING and not flags & ACK:
                    self.send(frame(PING, ACK, 0, payload))
            if got and self.sock.pending() == 0:
                break
        self.frames += got
        return got

    def goaway(self):
        """The error code of the first GOAWAY received, or None."""
        return self.goaway_code

    def wait_closed(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.closed and time.monotonic() < deadline:
            self.read(deadline - time.monotonic())
        return self.closed

    def exchange(self, stream, fields, body=None, timeout=5):
        """Sends one request; returns ("reset", code) or ("answer", status,
        headers, body) or ("none", goaway code) when the stream got neither."""
        flags = END_HEADERS | (0 if body else END_STREAM)
        data = frame(HEADERS, flags, stream, self.block(fields))
        if body:
            data += frame(DATA, END_STREAM, stream, body)
        self.send(data)
        head, payload, status = None, b"", None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not self.closed:
            for kind, flags, sid, data in self.read(0.2):
                if sid != stream:
                    continue
                if kind == RST_STREAM:
                    return ("reset", struct.unpack(">I", data)[0])
                if kind == HEADERS:
                    head = dict(self.decoder.decode(self.strip_padding(flags, data)))
                    status = int(head[":status"])
                elif kind == DATA:
                    payload += self.strip_padding(flags, data)
                if kind in (HEADERS, DATA) and flags & END_STREAM:
                    return ("answer", status, head, payload)
        return ("none", self.goaway())

    @staticmethod
    def strip_padding(flags, data):
        if flags & 0x8:
            data = data[1:len(data) - data[0]]
        if flags & 0x20:
            data = data[5:]
        return data

    def close(self):
        self.sock.close()


def vm_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def timed_requests(port, seconds, per_connection=20):
    """A legitimate HTTP/2 client for `seconds`: sequential requests, a new
    connection every `per_connection`; returns [(seconds, status or error)]."""
    results = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        start = time.monotonic()
        try:
            conn = H2(port)
        except (OSError, ssl.SSLError) as e:
            results.append((time.monotonic() - start, f"connect: {e}"))
            continue
        try:
            for k in range(per_connection):
                if time.monotonic() >= deadline:
                    break
                if k:
                    start = time.monotonic()
                outcome = conn.exchange(1 + 2 * k, request_fields(), timeout=5)
                ok = outcome[0] == "answer" and outcome[1] == 200 and outcome[3] == TOKYO.encode()
                results.append((time.monotonic() - start, 200 if ok else repr(outcome)))
        finally:
            conn.close()
    return results


def summary(results):
    if not results:
        return "no request finished"
    times = sorted(t for t, _ in results)
    failed = [r for _, r in results if r != 200]
    return (f"{len(results)} requests, {len(failed)} failed, median {times[len(times) // 2] * 1000:.1f} ms, "
            f"slowest {times[-1] * 1000:.1f} ms")


# ---- reset floods ----------------------------------------------------------------------------

def client_reset(conn, stream):
    return frame(HEADERS, END_STREAM | END_HEADERS, stream, conn.block(request_fields())) + \
        frame(RST_STREAM, 0, stream, struct.pack(">I", CANCEL))


def window_update_zero(conn, stream):
    return frame(HEADERS, END_HEADERS, stream, conn.block(request_fields())) + \
        frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", 0))


def window_overflow(conn, stream):
    return frame(HEADERS, END_HEADERS, stream, conn.block(request_fields())) + \
        frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", 0x7fffffff))


def data_on_half_closed(conn, stream):
    return frame(HEADERS, END_STREAM | END_HEADERS, stream, conn.block(request_fields())) + \
        frame(DATA, END_STREAM, stream, b"x")


RESET_KINDS = {
    "client resets (Rapid Reset)": client_reset,
    "WINDOW_UPDATE of 0 on a stream": window_update_zero,
    "stream window overflow": window_overflow,
    "DATA on a half-closed stream": data_on_half_closed,
}
MAX_RESET_STREAMS = 20000  # far beyond any budget; bounds a server without one
BATCH = 100  # stream pairs per write: one TLS record, so all arrive at once


def flood_one(conn, make, streams=MAX_RESET_STREAMS):
    """Opens streams that end reset until the connection ends; returns the
    number of streams sent. Streams the server is to reset stay open until
    it does: each batch waits for its resets, within the server's 100
    concurrent streams, as an attacker keeping to the protocol would."""
    sent = 0
    batch = BATCH if make is client_reset else BATCH // 2
    while sent < streams and not conn.closed and conn.goaway() is None:
        ids = [1 + 2 * (sent + k) for k in range(batch)]
        if not conn.send(b"".join(make(conn, stream) for stream in ids)):
            break
        sent += batch
        if make is client_reset:
            conn.read(0)
            continue
        waiting, deadline = set(ids), time.monotonic() + 5
        while waiting and not conn.closed and conn.goaway() is None and time.monotonic() < deadline:
            for kind, _, stream, _ in conn.read(0.5):
                if kind == RST_STREAM:
                    waiting.discard(stream)
        if waiting and not conn.closed and conn.goaway() is None:
            break  # neither reset nor ended: the test fails on what it got
    return sent


def attacker(port, kind, connections, seconds, counts, sources):
    """A process holding `connections` connections from `sources` that flood
    resets (or plain requests) for `seconds`."""
    make = RESET_KINDS.get(kind)
    deadline = time.monotonic() + seconds
    conns = [None] * connections
    opened = streams = 0
    while time.monotonic() < deadline:
        for i in range(connections):
            if time.monotonic() >= deadline:
                break
            conn = conns[i]
            if conn is None or conn.closed or conn.goaway() is not None:
                if conn is not None:
                    conn.close()
                try:
                    conn = conns[i] = H2(port, source=sources[i % len(sources)])
                    conn.next_stream = 1
                    opened += 1
                except (OSError, ssl.SSLError):
                    conns[i] = None
                    continue
            if make is None:  # a plain flood: whole requests, answers read
                data = b"".join(frame(HEADERS, END_STREAM | END_HEADERS, conn.next_stream + 2 * k,
                                      conn.block(request_fields())) for k in range(10))
                conn.next_stream += 20
                streams += 10
            else:
                data = b"".join(make(conn, conn.next_stream + 2 * k) for k in range(BATCH))
                conn.next_stream += 2 * BATCH
                streams += BATCH
            conn.send(data)
            conn.read(0)
            conn.frames.clear()
    for conn in conns:
        if conn is not None:
            conn.close()
    counts.put((opened, streams))


class ResetFloodTest(unittest.TestCase):
    """Streams that end reset, by the client or by the server: a budget per
    connection, then GOAWAY(ENHANCE_YOUR_CALM); others are still served."""

    def setUp(self):
        self.geod = start_geod(SCRATCH, threads=1)

    def tearDown(self):
        self.geod.close()

    def test_each_kind_of_reset_flood_ends_in_enhance_your_calm(self):
        for kind, make in RESET_KINDS.items():
            with self.subTest(kind):
                conn = H2(self.geod.port)
                try:
                    start = time.monotonic()
                    sent = flood_one(conn, make)
                    closed = conn.wait_closed(5)
                    server_resets = {s for k, _, s, _ in conn.frames if k == RST_STREAM}
                    answered = []
                    reset_so_far = set()
                    for k, _, s, _ in conn.frames:
                        if k == RST_STREAM:
                            reset_so_far.add(s)
                        elif k in (HEADERS, DATA) and s and (make is client_reset or s in reset_so_far):
                            answered.append(s)
                    print(f"{kind}: {sent} streams sent in {time.monotonic() - start:.2f} s, "
                          f"{len(server_resets)} reset by the server, GOAWAY {conn.goaway()}, "
                          f"{len(set(answered))} reset streams answered", file=sys.stderr)
                    if server_resets or conn.goaway() not in CONNECTION_ERRORS:
                        # Reset streams spent the budget; a server may also
                        # end the connection at the first offending frame.
                        self.assertEqual(conn.goaway(), ENHANCE_YOUR_CALM, f"{kind}: {sent} streams")
                    self.assertLess(sent, MAX_RESET_STREAMS, kind)
                    self.assertTrue(closed, f"{kind}: the connection stayed open after GOAWAY")
                    self.assertEqual(answered[:5], [], f"{kind}: answers on reset streams")
                finally:
                    conn.close()
        # The service itself is unharmed.
        (status, _, _, body, *_), = curl(SCRATCH, self.geod.port, ["/ip/192.0.2.1"], "--http2")
        self.assertEqual((status, body.decode()), (200, TOKYO))

    def test_a_legitimate_client_is_served_beside_many_flooding_connections(self):
        # Many attacking addresses, none of them the legitimate client's.
        processes, connections, seconds, addresses = 4, 50, 4.0, 20
        sources = [f"127.0.0.{2 + k}" for k in range(addresses)]
        figures = {}
        for kind in ["plain requests", "client resets (Rapid Reset)", "WINDOW_UPDATE of 0 on a stream"]:
            counts = multiprocessing.Queue()
            attackers = [multiprocessing.Process(target=attacker,
                                                 args=(self.geod.port, kind, connections, seconds, counts,
                                                       sources[p::processes]),
                                                 daemon=True) for p in range(processes)]
            for p in attackers:
                p.start()
            try:
                time.sleep(1.0)  # all connections open and flooding
                results = timed_requests(self.geod.port, seconds - 1.5)
            finally:
                for p in attackers:
                    p.join(seconds + 10)
                    if p.is_alive():
                        p.kill()
                        p.join()
            totals = [counts.get(timeout=5) for _ in attackers]
            opened, streams = sum(t[0] for t in totals), sum(t[1] for t in totals)
            figures[kind] = (results, opened)
            print(f"beside {processes * connections} connections of {kind} ({opened} opened, "
                  f"{streams / seconds:.0f} streams/s): "
                  f"{summary(results)}", file=sys.stderr)
        for kind, (results, _) in figures.items():
            self.assertGreater(len(results), 10, f"{kind}: {summary(results)}")
            self.assertEqual([r for _, r in results if r != 200], [], kind)
            # The plain flood is the reference: what any busy service gives.
            if kind != "plain requests":
                self.assertLess(max(t for t, _ in results), SLOW, f"{kind}: {summary(results)}")


# ---- memory held by blocked streams ---------------------------------------------------------

STREAMS_PER_CONNECTION = 100
FRAMES_PER_BLOCK = 9  # HEADERS and 8 CONTINUATIONs of 16 KiB each
FRAME_SIZE = 16384
# Index 16 of the static table: "accept-encoding: gzip, deflate", one byte
# on the wire, 43 bytes decoded.
ONE_BYTE_FIELD = b"\x90"


class HeadMemoryTest(unittest.TestCase):
    """Streams that cannot be answered (window 0) holding huge header blocks
    do not grow the service's memory by more than the bound."""

    def test_blocked_streams_with_huge_heads_stay_within_the_bound(self):
        with start_geod(SCRATCH, threads=1) as geod:
            pid = geod.process.pid
            # The loaded state: a few requests of each protocol answered.
            for protocol in ["--http2", "--http1.1"]:
                replies = curl(SCRATCH, geod.port, ["/ip/192.0.2.1"] * 3, protocol)
                self.assertEqual([r[0] for r in replies], [200] * 3)
            loaded = vm_rss(pid)
            peak = loaded
            conns = []
            streams = 0
            try:
                for _ in range(2):
                    conn = H2(geod.port, settings(initial_window_size=0))
                    conns.append(conn)
                    for k in range(STREAMS_PER_CONNECTION):
                        stream = 1 + 2 * k
                        block = conn.block(request_fields()) + \
                            ONE_BYTE_FIELD * (FRAMES_PER_BLOCK * FRAME_SIZE - 64)
                        pieces = [block[i:i + FRAME_SIZE] for i in range(0, len(block), FRAME_SIZE)]
                        data = b"".join(
                            frame(HEADERS if i == 0 else CONTINUATION,
                                  (END_STREAM if i == 0 else 0) | (END_HEADERS if i == len(pieces) - 1 else 0),
                                  stream, piece) for i, piece in enumerate(pieces))
                        if not conn.send(data):
                            break
                        conn.read(0)
                        streams += 1
                        peak = max(peak, vm_rss(pid))
                        # Stop early rather than push a server without the bound into swap.
                        if peak - loaded > 2 * MEMORY_BOUND:
                            break
                    conn.read(0.5)
                time.sleep(0.5)
                peak = max(peak, vm_rss(pid))
                # Others are served meanwhile.
                (status, _, _, body, *_), = curl(SCRATCH, geod.port, ["/ip/192.0.2.1"], "--http2")
                self.assertEqual((status, body.decode()), (200, TOKYO))
            finally:
                for conn in conns:
                    conn.close()
            after = vm_rss(pid)
            deadline = time.monotonic() + 5
            while after - loaded > MEMORY_BOUND // 4 and time.monotonic() < deadline:
                time.sleep(0.2)
                after = vm_rss(pid)
            goaways = [c.goaway() for c in conns]
            print(f"{streams} streams of {FRAMES_PER_BLOCK * FRAME_SIZE} bytes of head in 2 connections "
                  f"(GOAWAY {goaways}): VmRSS loaded {loaded >> 20} MiB, peak +{(peak - loaded) >> 20} MiB, "
                  f"after closing +{(after - loaded) >> 20} MiB", file=sys.stderr)
            self.assertLess(peak - loaded, MEMORY_BOUND)
            # AddressSanitizer's quarantine keeps what was freed.
            if "libasan" not in subprocess.run(["ldd", test_geod.GEOD], capture_output=True,
                                               text=True).stdout:
                self.assertLess(after - loaded, MEMORY_BOUND // 4)


# ---- connection slots --------------------------------------------------------------------------

MAX_CONNECTIONS = 50
PER_ADDRESS = 10


class Holder:
    """Holds up to `count` idle connections of one kind from `sources`,
    opening new ones for those the server closes, until stopped."""

    def __init__(self, port, kind, sources, count):
        self.port, self.kind, self.sources, self.count = port, kind, sources, count
        self.socks = []
        self.opened = 0
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open_one(self):
        source = self.sources[self.opened % len(self.sources)]
        self.opened += 1
        try:
            if self.kind == "no TLS handshake":
                s = socket.create_connection(("127.0.0.1", self.port), timeout=2,
                                             source_address=(source, 0))
            elif self.kind == "HTTP/1.1 idle keep-alive":
                s = connect(self.port, ["http/1.1"], source, timeout=2)
                s.sendall(b"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\n\r\n")
                if not s.recv(65536):
                    raise OSError("closed")
            else:
                s = connect(self.port, ["h2"], source, timeout=2)
                s.sendall(PREFACE + settings())
                if not s.recv(65536):
                    raise OSError("closed")
            s.setblocking(False)
            return s
        except (OSError, ssl.SSLError):
            return None

    def alive(self, s):
        try:
            readable, _, _ = select.select([s], [], [], 0)
            if not readable:
                return True
            return bool(s.recv(65536))
        except ssl.SSLWantReadError:
            return True
        except (OSError, ssl.SSLError, ValueError):
            return False

    def fill(self):
        with self.lock:
            kept = []
            for s in self.socks:
                if self.alive(s):
                    kept.append(s)
                else:
                    s.close()
            self.socks = kept
            # At most count new attempts a round: a bounded load.
            for _ in range(self.count - len(self.socks)):
                s = self.open_one()
                if s is not None:
                    self.socks.append(s)

    def run(self):
        while not self.stopping.wait(0.05):
            self.fill()

    def start(self):
        self.fill()
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.thread.join(30)
        for s in self.socks:
            s.close()


def legitimate_requests(port, count=10):
    """`count` curl runs, each on its own connection from 127.0.0.1; returns
    per request (status, attempts, seconds, curl's complaints)."""
    results = []
    for _ in range(count):
        start = time.monotonic()
        status, attempts, complaints = None, 0, []
        while attempts < 3 and status != 200:
            attempts += 1
            command = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3",
                       "--cacert", SCRATCH.ca, "--resolve", f"{SERVICE_HOST}:{port}:127.0.0.1",
                       f"https://{SERVICE_HOST}:{port}/ip/192.0.2.1"]
            result = subprocess.run(command, capture_output=True, text=True, timeout=30)
            status = int(result.stdout or 0)
            if result.stderr:
                complaints.append(result.stderr.strip())
        results.append((status, attempts, time.monotonic() - start, complaints))
    return results


class SlotTest(unittest.TestCase):
    """Idle connections cannot take every slot of a loop from others."""

    SOURCES = {
        "one other address": ["127.0.0.2"],
        "40 other addresses": [f"127.0.0.{k}" for k in range(2, 42)],
        "the client's own address": ["127.0.0.1"],
    }
    KINDS = ["no TLS handshake", "HTTP/1.1 idle keep-alive", "HTTP/2 idle"]

    def test_idle_connections_do_not_lock_out_a_client(self):
        for kind in self.KINDS:
            for where, sources in self.SOURCES.items():
                with self.subTest(kind=kind, sources=where):
                    with start_geod(SCRATCH, "--max-connections", str(MAX_CONNECTIONS),
                                    "--max-connections-per-address", str(PER_ADDRESS), threads=1) as geod:
                        holder = Holder(geod.port, kind, sources, 3 * MAX_CONNECTIONS).start()
                        try:
                            time.sleep(0.3)
                            held = len(holder.socks)
                            results = legitimate_requests(geod.port)
                        finally:
                            holder.stop()
                        complaints = sorted({c for *_, cs in results for c in cs})
                        print(f"{kind} from {where}: {held} held of {holder.opened} opened; legitimate: "
                              f"{[(s, a) for s, a, _, _ in results]}, slowest "
                              f"{max(t for _, _, t, _ in results):.2f} s; curl: {complaints}", file=sys.stderr)
                        # Served, at worst at a second or third attempt: a
                        # connection just accepted can lose the race for a
                        # slot against a stream of new ones before its first
                        # bytes are read.
                        self.assertEqual([s for s, *_ in results], [200] * len(results), complaints)
                        first = sum(1 for _, a, *_ in results if a == 1)
                        self.assertGreaterEqual(first, len(results) // 2, complaints)


# ---- HTTP/1.1 framing and error bodies -------------------------------------------------------

SMUGGLED = b"GET /ip/192.0.2.200 HTTP/1.1\r\nHost: x\r\n\r\n"


def http11_exchange(request, timeout=5):
    """Sends `request` on a new TLS connection, a piece at a time so that an
    early answer is not lost to a reset; returns (bytes received, closed)."""
    with connect(PORT, ["http/1.1"]) as s:
        received = b""
        closed = False
        for i in range(0, len(request), 16384):
            try:
                s.sendall(request[i:i + 16384])
            except (OSError, ssl.SSLError):
                break
            # A moment for an early answer, so that no more is sent after it.
            readable, _, _ = select.select([s], [], [], 0.002)
            if readable or s.pending():
                break
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except (socket.timeout, TimeoutError):
                break
            except (OSError, ssl.SSLError):
                closed = True
                break
            if not chunk:
                closed = True
                break
            received += chunk
        return received, closed


def split_response(data):
    """(status, headers, body, rest) of the first HTTP/1.1 response in data."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError(f"no whole response head: {data[:300]!r}")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    return status, headers, rest[:length], rest[length:]


def check_json_error(test, status, headers, body, statuses, where):
    test.assertIn(status, statuses, where)
    test.assertEqual(headers.get("content-type"), "application/json", where)
    try:
        parsed = json.loads(body)
    except ValueError:
        test.fail(f"{where}: not JSON: {body[:200]!r}")
    test.assertEqual(parsed.get("error"), status, where)
    test.assertTrue(parsed.get("error_message"), where)


class Http11FramingTest(unittest.TestCase):
    """Requests whose framing two parsers could read differently: 400 with
    the JSON error body, the connection closed, nothing after it answered."""

    HEAD = b"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\n"
    CASES = [
        ("Content-Length with Transfer-Encoding",
         HEAD + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
        ("Transfer-Encoding with Content-Length",
         HEAD + b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"),
        ("two differing Content-Lengths", HEAD + b"Content-Length: 0\r\nContent-Length: 5\r\n\r\n"),
        ("repeated equal Content-Lengths", HEAD + b"Content-Length: 0\r\nContent-Length: 0\r\n\r\n"),
        ("a Content-Length list", HEAD + b"Content-Length: 0, 0\r\n\r\n"),
        ("obsolete line folding", HEAD + b"X-Folded: a\r\n b\r\n\r\n"),
        ("a folded Content-Length", HEAD + b"Content-Length:\r\n 0\r\n\r\n"),
        ("a bare CR in a field", HEAD + b"X-A: a\rContent-Length: 5\r\n\r\n"),
        ("a bare CR in the request line", b"GET /ip/192.0.2.1\r HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("NUL in a field", HEAD + b"X-A: a\x00b\r\n\r\n"),
        ("NUL in the request line", b"GET /ip/192.0.2.1\x00 HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("a control byte in a field", HEAD + b"X-A: a\x01b\r\n\r\n"),
        ("a blank before the colon", HEAD + b"Content-Length : 0\r\n\r\n"),
        ("Transfer-Encoding gzip", HEAD + b"Transfer-Encoding: gzip\r\n\r\n"),
        ("Transfer-Encoding chunked, gzip", HEAD + b"Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n"),
        ("Transfer-Encoding chunked twice", HEAD + b"Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"),
        ("Transfer-Encoding identity", HEAD + b"Transfer-Encoding: identity\r\n\r\n"),
    ]

    def test_ambiguous_framing_is_refused_and_the_connection_closed(self):
        for name, request in self.CASES:
            with self.subTest(name):
                data, closed = http11_exchange(request + SMUGGLED)
                status, headers, body, rest = split_response(data)
                check_json_error(self, status, headers, body, {400}, name)
                self.assertTrue(closed, f"{name}: the connection stayed open")
                self.assertEqual(rest, b"", f"{name}: a second answer")

    def test_well_framed_requests_on_one_connection_are_all_answered(self):
        # The control: the checks above see a second answer where there is one.
        data, closed = http11_exchange(self.HEAD + b"Content-Length: 0\r\n\r\n" + SMUGGLED +
                                       b"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked"
                                       b"\r\nConnection: close\r\n\r\n0\r\n\r\n")
        statuses = []
        while data:
            status, _, body, data = split_response(data)
            statuses.append((status, json.loads(body)["data"]["city"]))
        self.assertEqual(statuses, [(200, "Tokyo"), (200, "Osaka"), (200, "Tokyo")])
        self.assertTrue(closed)


class JsonErrorTest(unittest.TestCase):
    """Every malformed request gets the service's JSON error body (or, over
    HTTP/2, the stream error the protocol asks for), never text/plain."""

    HEAD = b"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\n"
    HTTP11 = [
        # (what, request, statuses)
        ("a 1 MB request line", b"GET /ip/" + b"1" * (1 << 20) + b" HTTP/1.1\r\nHost: x\r\n\r\n",
         {400, 414, 431}),
        ("101 fields", HEAD + b"".join(b"X-F%d: a\r\n" % k for k in range(101)) + b"\r\n", {400, 431}),
        ("a field over the limit", HEAD + b"X-Big: " + b"a" * 9000 + b"\r\n\r\n", {431}),
        ("a 1 MB head", HEAD + b"X-Big: " + b"a" * (1 << 20) + b"\r\n\r\n", {431}),
        ("a chunk size that is not hex", HEAD + b"Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
         {400}),
        ("a negative chunk size", HEAD + b"Transfer-Encoding: chunked\r\n\r\n-1\r\n\r\n", {400}),
        ("a chunk size that overflows", HEAD + b"Transfer-Encoding: chunked\r\n\r\n1" + b"0" * 20 +
         b"\r\n\r\n", {400, 413}),
        ("a chunk without its CRLF", HEAD + b"Transfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n", {400}),
        ("NUL in the target", b"GET /ip/192.0.2.1\x00x HTTP/1.1\r\nHost: x\r\n\r\n", {400}),
        ("ESC in the target", b"GET /ip/\x1b[2J HTTP/1.1\r\nHost: x\r\n\r\n", {400}),
        ("CR in the target", b"GET /ip/1\r2 HTTP/1.1\r\nHost: x\r\n\r\n", {400}),
        ("no version", b"GET /ip/192.0.2.1\r\nHost: x\r\n\r\n", {400}),
        ("HTTP/1.0 without a target", b"GET HTTP/1.0\r\n\r\n", {400}),
        ("an unknown version", b"GET /ip/192.0.2.1 HTTP/3.7\r\nHost: x\r\n\r\n", {400, 505}),
        ("a body over 64 KiB", b"POST /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" +
         b"x" * 70000, {413}),
        ("a chunked body over 64 KiB", b"POST /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked"
         b"\r\n\r\n11170\r\n" + b"x" * 70000 + b"\r\n0\r\n\r\n", {413}),
        ("a GET body over 1 KiB", HEAD + b"Content-Length: 2000\r\n\r\n" + b"x" * 2000, {413}),
        ("a Content-Length that is not a number", HEAD + b"Content-Length: 5x\r\n\r\n", {400}),
        ("a Content-Length beyond 64 bits", HEAD + b"Content-Length: 99999999999999999999999\r\n\r\n",
         {400, 413}),
    ]
    # (what, fields, body, statuses; a stream reset with PROTOCOL_ERROR is
    # also accepted where the protocol calls the request malformed)
    HTTP2 = [
        ("an empty :path", request_fields(path=""), None, {400}, True),
        ("an empty field name", request_fields(extra=[("", "x")]), None, {400}, True),
        ("content-length 5 without a body", request_fields(extra=[("content-length", "5")]), None,
         {400}, True),
        ("a field name in capitals", request_fields(extra=[("X-Upper", "x")]), None, {400}, True),
        ("NUL in :path", request_fields(path="/ip/192.0.2.1\x00"), None, {400}, True),
        ("ESC in :path", request_fields(path="/ip/\x1b[2J"), None, {400}, True),
        ("a connection-specific field", request_fields(extra=[("connection", "close")]), None,
         {400}, True),
        ("101 fields", request_fields(extra=[(f"x-f{k}", "a") for k in range(101)]), None, {400, 431}, False),
        ("a field over the limit", request_fields(extra=[("x-big", "a" * 9000)]), None, {431}, False),
        # A POST body beyond its 64 KiB needs more than one window: see
        # http2_session_test.cc. Other methods' bodies stop at 1 KiB.
        ("a GET body over 1 KiB", request_fields(extra=[("content-length", "2000")]), b"x" * 2000,
         {413}, False),
        ("a GET body over 1 KiB without a length", request_fields(), b"x" * 2000, {413}, False),
    ]

    def test_http11_malformed_requests_get_json_errors(self):
        for name, request, statuses in self.HTTP11:
            with self.subTest(name):
                data, _ = http11_exchange(request)
                status, headers, body, _ = split_response(data)
                check_json_error(self, status, headers, body, statuses, name)

    def test_http2_malformed_requests_get_json_errors_or_stream_errors(self):
        conn = H2(PORT)
        try:
            stream = 1
            for name, fields, body, statuses, reset_allowed in self.HTTP2:
                with self.subTest(name):
                    if conn.closed or conn.goaway() is not None:
                        conn.close()
                        conn, stream = H2(PORT), 1
                    outcome = conn.exchange(stream, fields, body)
                    stream += 2
                    if outcome[0] == "reset" and reset_allowed:
                        self.assertEqual(outcome[1], PROTOCOL_ERROR, name)
                        continue
                    self.assertEqual(outcome[0], "answer", f"{name}: {outcome}")
                    _, status, headers, payload = outcome
                    check_json_error(self, status, headers, payload, statuses, name)
        finally:
            conn.close()


class LogFieldTest(unittest.TestCase):
    """A logged request line has its four fields, whatever the request held."""

    LINE = re.compile(r"^geotrace-geod: request (HTTP/2|HTTP/1\.1|HTTP/1\.0) (\S+) (\S+) (\d{3})$")

    def test_empty_method_or_path_logs_a_dash_or_nothing(self):
        with start_geod(SCRATCH, "--log-requests", threads=1) as geod:
            mark = len(geod.log())
            conn = H2(geod.port)
            try:
                outcomes = [conn.exchange(1, request_fields(method="")),
                            conn.exchange(3, request_fields(path=""))]
                if conn.closed:
                    conn.close()
                    conn = H2(geod.port)
                    stream = 1
                else:
                    stream = 5
                for path in [" /ip/192.0.2.1", "/ip/ 192.0.2.1"]:
                    outcomes.append(conn.exchange(stream, request_fields(path=path)))
                    stream += 2
            finally:
                conn.close()
            for request in [b" GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\n\r\n",
                            b"GET  /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\n\r\n",
                            b"GET /ip/192.0.2.1  HTTP/1.1\r\nHost: x\r\n\r\n",
                            b" \r\nHost: x\r\n\r\n"]:
                data, _ = http11_exchange(request.replace(b"Host: x", b"Host: x\r\nConnection: close"),
                                          timeout=3)
                outcomes.append(data[:60])
            # The last request marks the end of the log under test.
            (status, *_), = curl(SCRATCH, geod.port, ["/ip/192.0.2.200"], "--http1.1")
            self.assertEqual(status, 200)
            end = geod.wait_for_log("GET /ip/192.0.2.200 200", after=mark)
            # The marker's own line is checked too: the pattern does match a good line.
            lines = [line for line in geod.log()[mark:end + 1] if " request " in line]
        print("\n".join(["outcomes:", *map(repr, outcomes), "logged:", *lines]), file=sys.stderr)
        for line in lines:
            self.assertRegex(line, self.LINE)


SCRATCH = None
PORT = None


def setUpModule():
    global SCRATCH, PORT, SHARED
    SCRATCH = Scratch()
    SHARED = start_geod(SCRATCH, threads=1)
    PORT = SHARED.port


def tearDownModule():
    SHARED.close()
    SCRATCH.remove()


SHARED = None

if __name__ == "__main__":
    test_geod.GEOD = sys.argv[1]
    multiprocessing.set_start_method("fork")
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
