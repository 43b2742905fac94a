"""geotrace-geod's event loop: what one connection may take of a turn, work
that no event announces, and a process out of descriptors. One loop
(--threads 1) on 127.0.0.1 in each case, so that every client shares it.

  test_geod_loop.py GEOD [unittest arguments, e.g. a TestCase name]
"""

import multiprocessing
import os
import socket
import ssl
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import test_geod  # noqa: E402
from geod_process import OSAKA, SERVICE_HOST, TOKYO, Geod  # noqa: E402
from test_geod import Scratch, curl, start_geod  # noqa: E402

# A legitimate request is never this slow beside one busy connection.
SLOW = 0.5
REQUEST = f"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: {SERVICE_HOST}\r\n\r\n".encode()
LAST = REQUEST.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")
H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def one_request(port, timeout=5):
    """A new plain connection, one HTTP/1.1 request; (seconds, body or error)."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(LAST)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError as e:
        return time.monotonic() - start, f"error: {e}"
    return time.monotonic() - start, data.partition(b"\r\n\r\n")[2].decode(errors="replace")


def priority_flood(port, seconds, started, sent_bytes):
    """One plain HTTP/2 connection from 127.0.0.2 sending PRIORITY frames,
    which the session takes without a word, faster than the loop can take
    them, for `seconds`."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=("127.0.0.2", 0))
    chunk = b"".join(h2_frame(0x2, 0, 2 * k + 1, b"\x00\x00\x00\x00\x0f") for k in range(18000))
    s.sendall(H2_PREFACE + h2_frame(0x4, 0, 0, b""))
    started.set()
    deadline = time.monotonic() + seconds
    sent = 0
    try:
        while time.monotonic() < deadline:
            s.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    finally:
        s.close()
    sent_bytes.value = sent


def connect_plain(port):
    """A connection with room for every answer below in its receive buffer,
    so that the service's writes never wait for the client to read."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    return sock


class BioTls:
    """A TLS client over a plain socket through memory BIOs, so that a whole
    burst of records leaves in one send(2)."""

    def __init__(self, port):
        context = ssl.create_default_context(cafile=SCRATCH.ca)
        context.set_alpn_protocols(["http/1.1"])
        self.sock = connect_plain(port)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname=SERVICE_HOST)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.sock.sendall(self.outgoing.read())
                self.incoming.write(self.sock.recv(65536) or b"")
        self.sock.sendall(self.outgoing.read())

    def send_at_once(self, data):
        self.tls.write(data)
        self.sock.sendall(self.outgoing.read())

    def read_all(self, timeout):
        """What comes until the server closes (None at the timeout)."""
        data, deadline = b"", time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                while True:
                    chunk = self.tls.read(65536)
                    if not chunk:  # close_notify
                        return data
                    data += chunk
            except ssl.SSLWantReadError:
                pass
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return data
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                received = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                break
            except OSError:
                return data
            if not received:
                return data
            self.incoming.write(received)
        return None

    def close(self):
        self.sock.close()


class TurnTest(unittest.TestCase):
    """One connection's turn is bounded, and the answers it leaves for the
    next turn are given without an event to announce them."""

    def test_a_connection_that_never_stops_sending_does_not_hold_the_loop(self):
        with Geod(test_geod.GEOD, ["--listen", "127.0.0.1:0", "--plain", "--threads", "1",
                                   *SCRATCH.data_args()]) as geod:
            started, sent = multiprocessing.Event(), multiprocessing.Value("q", 0)
            flood = multiprocessing.Process(target=priority_flood,
                                            args=(geod.port, 3.0, started, sent), daemon=True)
            flood.start()
            try:
                self.assertTrue(started.wait(10), "the flooding connection did not start")
                time.sleep(0.3)
                results = []
                end = time.monotonic() + 2.0
                while time.monotonic() < end:
                    results.append(one_request(geod.port))
            finally:
                flood.join(15)
                if flood.is_alive():
                    flood.kill()
                    flood.join()
        times = sorted(t for t, _ in results)
        print(f"beside a flood of {sent.value >> 20} MiB in 3 s: {len(results)} requests, median "
              f"{times[len(times) // 2] * 1000:.1f} ms, slowest {times[-1] * 1000:.1f} ms", file=sys.stderr)
        # The flood did flood: more than a hundred turns' worth of input.
        self.assertGreater(sent.value, 8 << 20)
        self.assertEqual([body for _, body in results], [TOKYO] * len(results))
        self.assertLess(times[-1], SLOW)

    def burst(self, name, connect, request, count, last=LAST):
        """Sends `count` - 1 times `request` and then `last` in one send(2),
        waits a moment, then reads: all answered, none left for the
        keep-alive cut."""
        burst = request * (count - 1) + last
        conn = connect()
        try:
            start = time.monotonic()
            if isinstance(conn, BioTls):
                conn.send_at_once(burst)
                time.sleep(0.5)
                data = conn.read_all(10) or b""
            else:
                conn.sendall(burst)
                time.sleep(0.5)
                data = test_geod.read_until_closed(conn, 10) or b""
            took = time.monotonic() - start
        finally:
            conn.close()
        answered = data.count(b"HTTP/1.1 200 OK\r\n")
        print(f"{name}: {len(burst)} bytes of requests, {answered} of {count} answered in {took:.2f} s",
              file=sys.stderr)
        self.assertEqual(answered, count, f"{name}: after {took:.2f} s")
        self.assertEqual(data.count(TOKYO.encode()), count, name)
        self.assertLess(took, 2.0, name)

    def test_pipelined_requests_whose_answers_outgrow_a_turn_are_all_answered(self):
        # 2,000 requests of 47 bytes (94 KB) in one write: once the last of
        # them is read, answers for more than the five rounds of 64 KiB a
        # turn gives are still to come, and no event will say so.
        plain = Geod(test_geod.GEOD, ["--listen", "127.0.0.1:0", "--plain", "--threads", "1",
                                      *SCRATCH.data_args()])
        with start_geod(SCRATCH, threads=1) as tls_geod, plain:
            self.burst("TLS", lambda: BioTls(tls_geod.port), REQUEST, 2000)
            self.burst("plain", lambda: connect_plain(plain.port), REQUEST, 2000)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class DescriptorTest(unittest.TestCase):
    """Out of descriptors, the loop stops accepting until the next tick
    rather than spinning on a listener that stays readable."""

    LIMIT = 48

    def test_out_of_descriptors_the_loop_waits_and_then_serves_again(self):
        args = [f"--nofile={self.LIMIT}", "--", test_geod.GEOD, "--listen", "127.0.0.1:0",
                *SCRATCH.tls_args(), *SCRATCH.data_args(), "--threads", "1",
                "--max-connections-per-address", "1000"]
        with Geod("prlimit", args) as geod:
            held = []
            try:
                # Twice the limit: the rest wait in the listen backlog.
                for _ in range(2 * self.LIMIT):
                    held.append(socket.create_connection(("127.0.0.1", geod.port), timeout=5))
                time.sleep(0.5)
                before = cpu_seconds(geod.process.pid)
                time.sleep(2.0)
                spent = cpu_seconds(geod.process.pid) - before
                print(f"{len(held)} connections against {self.LIMIT} descriptors: "
                      f"{spent:.2f} s of CPU in 2 s", file=sys.stderr)
                self.assertLess(spent, 0.4)
            finally:
                for s in held:
                    s.close()
            # Descriptors free again: served from the next tick on.
            time.sleep(1.5)
            (status, _, _, body, *_), = curl(SCRATCH, geod.port, ["/ip/192.0.2.200"], "--http1.1")
            self.assertEqual((status, body.decode()), (200, OSAKA))


SCRATCH = None


def setUpModule():
    global SCRATCH
    SCRATCH = Scratch()


def tearDownModule():
    SCRATCH.remove()


if __name__ == "__main__":
    test_geod.GEOD = sys.argv[1]
    multiprocessing.set_start_method("fork")
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
