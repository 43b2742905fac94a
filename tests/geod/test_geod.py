"""geotrace-geod against real clients: curl, h2load, raw sockets and
geotrace's own lookup.

Each group starts its own service on 127.0.0.1 with a port the kernel picks
(GeotraceLookupTest: port 443 in a network namespace of its own, root only),
with a throwaway CA and the overlay and ASN fixtures of geod_process.py.

  test_geod.py GEOD LOOKUP_TOOL [unittest arguments, e.g. a TestCase name]
"""

import calendar
import gzip
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import geod_process  # noqa: E402
from geod_process import (ANSWERS, OSAKA, SERVICE_HOST, TOKYO, Geod, TestPki,  # noqa: E402
                          answer_body, error_body, sanitizer_environment, write_fixtures)

GEOD = None
LOOKUP_TOOL = None

# Bodies shorter than this are sent as they are, gzip accepted or not
# (kMinGzipBodyBytes in cmd/geod/transport.h).
MIN_GZIP_BODY = 1024

NOT_FOUND = error_body(404, "not found: the service answers GET /ip/ADDRESS")
NOT_ALLOWED = error_body(405, "method not allowed: use GET or HEAD")


class Scratch:
    """A temporary directory with a CA, a server certificate and the fixtures."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="gt-geod-")
        self.pki = TestPki(os.path.join(self.directory, "pki"))
        self.ca = self.pki.make_ca("geod-test-ca")
        self.cert, self.key = self.pki.issue(self.ca, SERVICE_HOST)
        self.files = write_fixtures(self.directory)

    def path(self, name):
        return os.path.join(self.directory, name)

    def tls_args(self):
        return ["--tls-cert", self.cert, "--tls-key", self.key]

    def data_args(self):
        return ["--data", self.files["asn"], "--overlay", self.files["overlay"]]

    def remove(self):
        shutil.rmtree(self.directory, ignore_errors=True)


def start_geod(scratch, *extra, listen=("127.0.0.1:0",), threads=2):
    args = [a for address in listen for a in ("--listen", address)]
    args += scratch.tls_args() + scratch.data_args() + ["--threads", str(threads), *extra]
    return Geod(GEOD, args).start()


def curl(scratch, port, paths, *options, host="127.0.0.1"):
    """One curl run over one connection where it can; returns per path
    (status, http version, headers {name: value}, body bytes, connections made,
    body bytes received); with -I the body file holds the headers."""
    directory = tempfile.mkdtemp(dir=scratch.directory)
    try:
        command = ["curl", "-sS", "--path-as-is", "--cacert", scratch.ca,
                   "--resolve", f"{SERVICE_HOST}:{port}:{host}", *options]
        for i, path in enumerate(paths):
            if i:
                command.append("--next")
                command += ["-sS", "--path-as-is", "--cacert", scratch.ca,
                            "--resolve", f"{SERVICE_HOST}:{port}:{host}", *options]
            command += ["-o", f"{directory}/{i}.body", "-D", f"{directory}/{i}.head",
                        "-w", "%{http_code} %{http_version} %{num_connects} %{size_download}\\n",
                        f"https://{SERVICE_HOST}:{port}{path}"]
        result = subprocess.run(command, capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise AssertionError(f"curl failed ({result.returncode}): {result.stderr}")
        replies = []
        for i, line in enumerate(result.stdout.splitlines()):
            status, version, connects, size = line.split()
            headers = {}
            with open(f"{directory}/{i}.head") as f:
                for header in f.read().splitlines()[1:]:
                    if ":" in header:
                        name, value = header.split(":", 1)
                        headers[name.strip().lower()] = value.strip()
            body = b""
            if os.path.exists(f"{directory}/{i}.body"):
                with open(f"{directory}/{i}.body", "rb") as f:
                    body = f.read()
            replies.append((int(status), version, headers, body, int(connects), int(size)))
        return replies
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def tls_client(scratch, port, alpn=("http/1.1",), source="127.0.0.1"):
    context = ssl.create_default_context(cafile=scratch.ca)
    context.set_alpn_protocols(list(alpn))
    raw = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    return context.wrap_socket(raw, server_hostname=SERVICE_HOST)


def read_until_closed(sock, timeout):
    """Reads until the peer closes; returns the bytes, or None on timeout."""
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, TimeoutError):
            return None
        except (ConnectionError, ssl.SSLError, OSError):
            return data
        if not chunk:
            return data
        data += chunk
    return None


def h2load(scratch, port, *options, seconds=3):
    command = ["h2load", "-D", str(seconds), "-c", "10", "-m", "10", *options,
               f"https://127.0.0.1:{port}/ip/192.0.2.1"]
    env = {**os.environ, "SSL_CERT_FILE": scratch.ca}
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=env)


def h2load_counts(output):
    requests = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                         r"(\d+) failed, (\d+) errored, (\d+) timeout", output)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", output)
    assert requests and codes, output
    names = ["total", "started", "done", "succeeded", "failed", "errored", "timeout"]
    counts = dict(zip(names, map(int, requests.groups())))
    counts.update(zip(["2xx", "3xx", "4xx", "5xx"], map(int, codes.groups())))
    return counts


def utc_seconds(text):
    """Seconds since the epoch of "2026-12-17T18:40:00Z"."""
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


def rewrite(path, text):
    """Writes `text` over `path` in place, as a copy in place would."""
    with open(path, "w") as f:
        f.write(text)


class CommandLineTest(unittest.TestCase):
    """Complaints (status 2), load failures (status 1), --version, --help, the start line."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = Scratch()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.remove()

    def run_geod(self, *args):
        return subprocess.run([GEOD, *args], capture_output=True, text=True, timeout=60,
                              env=sanitizer_environment())

    def test_command_line_mistakes_print_the_complaint_and_usage_and_exit_2(self):
        cases = [
            ([], "no --listen ADDRESS:PORT given"),
            (["--listen", "127.0.0.1:0", "--plain"], "no --data FILE or --overlay FILE given"),
            (["--bogus"], "unknown option --bogus"),
            (["--listen", "example.test:443", "--plain", "--data", "x"],
             "--listen example.test:443: not an IPv4 address (host names are not looked up)"),
        ]
        for args, complaint in cases:
            result = self.run_geod(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertEqual(result.stdout, "", args)
            first, second = result.stderr.split("\n")[:2]
            self.assertEqual(first, f"geotrace-geod: {complaint}", args)
            self.assertTrue(second.startswith("usage: geotrace-geod --listen ADDRESS:PORT"), args)

    def test_version_shows_the_data_attribution_and_help_the_usage(self):
        version = self.run_geod("--version")
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^geotrace-geod \d+\.\d+\.\d+\n")
        for credit in ["DB-IP (https://db-ip.com)", "RouteViews", "CC BY 4.0"]:
            self.assertIn(credit, version.stdout)
        for flag in ["-h", "--help"]:
            usage = self.run_geod(flag)
            self.assertEqual(usage.returncode, 0)
            self.assertTrue(usage.stdout.startswith("usage: geotrace-geod"), usage.stdout)
            self.assertEqual(usage.stderr, "")

    def test_files_that_do_not_load_name_the_file_and_exit_1(self):
        broken = self.scratch.path("broken-overlay.csv")
        with open(broken, "w") as f:
            f.write("network,country\n192.0.2.0/33,Japan\n")
        other = TestPki(self.scratch.path("other")).make_ca("other-ca")
        listen = ["--listen", "127.0.0.1:0"]
        cases = [
            ([*listen, "--plain", "--data", self.scratch.path("missing.mmdb")],
             self.scratch.path("missing.mmdb")),
            ([*listen, "--plain", "--overlay", broken], broken + ": line 2: "),
            # Waiting is for files that do not exist yet, not for broken ones.
            ([*listen, "--plain", "--wait-for-data", "--data", self.scratch.files["asn"],
              "--overlay", broken], broken + ": line 2: "),
            ([*listen, "--tls-cert", self.scratch.path("no.pem"), "--tls-key", self.scratch.key,
              "--overlay", self.scratch.files["overlay"]],
             f"--tls-cert {self.scratch.path('no.pem')}: No such file or directory"),
            ([*listen, "--tls-cert", other, "--tls-key", self.scratch.key,
              "--overlay", self.scratch.files["overlay"]],
             f"--tls-key {self.scratch.key} does not belong to the certificate in {other}"),
        ]
        for args, named in cases:
            result = self.run_geod(*args)
            self.assertEqual(result.returncode, 1, result.stderr)
            lines = result.stderr.splitlines()
            self.assertEqual(len(lines), 1, result.stderr)
            self.assertTrue(lines[0].startswith("geotrace-geod: " + named), result.stderr)

    def test_a_port_in_use_is_a_start_failure(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        try:
            result = self.run_geod("--listen", f"127.0.0.1:{port}", *self.scratch.tls_args(),
                                   *self.scratch.data_args())
        finally:
            taken.close()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         f"geotrace-geod: cannot listen on 127.0.0.1:{port}: bind: "
                         "Address already in use\n")

    def test_localhost_serves_the_loopbacks_the_host_has(self):
        # In a namespace of its own (root): with IPv6 on, both loopbacks on
        # one port; with IPv6 off, 127.0.0.1 alone and one line saying why;
        # [::1] named as such still fails the start there.
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
        import netns
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")
        with netns.Namespace("geod") as ns:
            ns.exec(["sysctl", "-q", "-w", "net.ipv6.conf.lo.disable_ipv6=0"])
            args = ["--listen", "localhost:0", "--plain", "--threads", "2", *self.scratch.data_args()]
            with Geod(GEOD, args, ns=ns) as geod:
                self.assertEqual(len(geod.addresses), 2, geod.log())
                self.assertEqual(geod.addresses, [f"127.0.0.1:{geod.port}", f"[::1]:{geod.port}"])
                self.assertEqual(len(geod.log()), 1, geod.log())
            ns.exec(["sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.lo.disable_ipv6=1"])
            with Geod(GEOD, args, ns=ns) as geod:
                self.assertEqual(geod.addresses, [f"127.0.0.1:{geod.port}"], geod.log())
                self.assertEqual(geod.log()[0],
                                 f"geotrace-geod: [::1]:{geod.port} left out of localhost:0: IPv6 is disabled or absent "
                                 "on this host (bind: Cannot assign requested address)")
                answered = ns.exec(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                    f"http://127.0.0.1:{geod.port}/ip/192.0.2.1"], check=False)
                self.assertEqual(answered.stdout, "200", answered.stderr)
            named = subprocess.run(ns.argv([GEOD, "--listen", "[::1]:0", "--plain", *self.scratch.data_args()]),
                                   capture_output=True, text=True, timeout=60, env=sanitizer_environment())
            self.assertEqual((named.returncode, named.stderr),
                             (1, "geotrace-geod: cannot listen on [::1]:0: bind: Cannot assign requested address\n"))
            # And without 127.0.0.1 either: neither loopback, a start failure that says so.
            ns.exec(["ip", "addr", "del", "127.0.0.1/8", "dev", "lo"])
            neither = subprocess.run(ns.argv([GEOD, *args]), capture_output=True, text=True, timeout=60,
                                     env=sanitizer_environment())
            self.assertEqual(neither.returncode, 1, neither.stderr)
            self.assertEqual(neither.stderr.splitlines()[-1],
                             "geotrace-geod: cannot listen on localhost:0: this host has neither loopback address "
                             "(cannot listen on 127.0.0.1:0: bind: Cannot assign requested address; "
                             "cannot listen on [::1]:0: bind: Cannot assign requested address)")

    def test_start_line_names_addresses_loops_and_data(self):
        with start_geod(self.scratch, threads=3) as geod:
            line = geod.log()[0]
            self.assertRegex(line, r"^geotrace-geod: listening on 127\.0\.0\.1:\d+ \(TLS, 3 event "
                                   r"loops\); data: ")
            self.assertIn(self.scratch.files["asn"], line)
            self.assertIn(self.scratch.files["overlay"] + " (overlay: 3 networks)", line)
            self.assertEqual(len(geod.log()), 1)
        # Without --threads: one loop per CPU this process may use.
        with Geod(GEOD, ["--listen", "127.0.0.1:0", "--plain", *self.scratch.data_args()]) as geod:
            cpus = len(os.sched_getaffinity(0))
            self.assertIn(f"(plain HTTP, {cpus} event loop{'s' if cpus > 1 else ''})",
                          geod.log()[0])

    def test_log_requests_gives_one_escaped_line_per_request_answered(self):
        def h2_request(geod, path):
            # A HEADERS frame by hand: curl would not send these bytes.
            with tls_client(self.scratch, geod.port, alpn=["h2"]) as s:
                self.assertEqual(s.selected_alpn_protocol(), "h2")
                host = SERVICE_HOST.encode()
                before = len(geod.log())
                block = b"\x82\x87" + b"\x04" + bytes([len(path)]) + path + \
                    b"\x01" + bytes([len(host)]) + host
                s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b"") +
                          h2_frame(1, 0x5, 1, block))
                geod.wait_for_log("geotrace-geod: request HTTP/2 GET /ip/\\x9b", after=before)

        def http11_request(geod, path):
            with tls_client(self.scratch, geod.port) as s:
                s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                reply = read_until_closed(s, 10)
            return int(reply.split(b" ", 2)[1])

        long_path = "/ip/" + "1" * 600
        with start_geod(self.scratch, "--log-requests") as geod:
            h2 = curl(self.scratch, geod.port, ["/ip/192.0.2.1", "/favicon.ico"], "--http2")
            h1 = curl(self.scratch, geod.port, ["/ip/198.51.100.7", long_path], "--http1.1")
            head = curl(self.scratch, geod.port, ["/ip/192.0.2.200"], "--http1.1", "-I")
            post = curl(self.scratch, geod.port, ["/ip/192.0.2.1"], "--http2", "-X", "POST")
            self.assertEqual([r[0] for r in h2 + h1 + head + post], [200, 404, 200, 400, 200, 405])
            # A fake line after a C1 line break, a terminal control sequence
            # and a fake escape stay inside one field. (C0 controls, DEL and
            # the space in a path are refused before routing: nghttp2 resets
            # such a stream.)
            h2_request(geod, b"/ip/\x9b2J\x85geotrace-geod:\x85request\x85HTTP/2\x85GET")
            self.assertEqual(http11_request(geod, b"/ip/31m\\x0a"), 400)
            # A target beyond ASCII is refused by the HTTP/1.1 parser, which
            # gives no method or target to log.
            self.assertEqual(http11_request(geod, b"/ip/\x9b31m\xff"), 400)
            geod.wait_for_log("geotrace-geod: request HTTP/1.1 - - 400")
            lines = geod.log()[1:]
        self.assertEqual(lines, [
            "geotrace-geod: request HTTP/2 GET /ip/192.0.2.1 200",
            "geotrace-geod: request HTTP/2 GET /favicon.ico 404",
            "geotrace-geod: request HTTP/1.1 GET /ip/198.51.100.7 200",
            f"geotrace-geod: request HTTP/1.1 GET {long_path[:512]}... 400",
            "geotrace-geod: request HTTP/1.1 HEAD /ip/192.0.2.200 200",
            "geotrace-geod: request HTTP/2 POST /ip/192.0.2.1 405",
            "geotrace-geod: request HTTP/2 GET /ip/\\x9b2J\\x85geotrace-geod:\\x85request\\x85HTTP/2"
            "\\x85GET 400",
            "geotrace-geod: request HTTP/1.1 GET /ip/31m\\x5cx0a 400",
            "geotrace-geod: request HTTP/1.1 - - 400",
        ])
        # Without the flag no request is logged.
        with start_geod(self.scratch) as geod:
            replies = curl(self.scratch, geod.port, ["/ip/192.0.2.1", "/favicon.ico"], "--http2")
            self.assertEqual([r[0] for r in replies], [200, 404])
            self.assertEqual(len(geod.log()), 1, geod.log())


class AnswerTest(unittest.TestCase):
    """Exact statuses and bodies over HTTP/2 and HTTP/1.1, with and without gzip."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = Scratch()
        listen = ["127.0.0.1:0"]
        cls.ipv6 = socket.has_ipv6 and cls.loopback6()
        if cls.ipv6:
            listen.append("[::1]:0")
        try:
            cls.geod = start_geod(cls.scratch, listen=listen)
        except BaseException:
            cls.scratch.remove()
            raise
        cls.port = cls.geod.port

    @staticmethod
    def loopback6():
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::1", 0))
            return True
        except OSError:
            return False

    @classmethod
    def tearDownClass(cls):
        cls.geod.close()
        cls.scratch.remove()

    CASES = [
        # (method, path, status, body)
        *[("GET", f"/ip/{address}", 200, body) for address, body in ANSWERS.items()],
        ("GET", "/index.html", 404, NOT_FOUND),
        ("GET", "/ip", 404, NOT_FOUND),
        ("GET", "/favicon.ico", 404, NOT_FOUND),
        ("POST", "/ip/192.0.2.1", 405, NOT_ALLOWED),
        ("DELETE", "/ip/192.0.2.1", 405, NOT_ALLOWED),
        ("GET", "/ip/192.0.2.1?lang=en", 400, error_body(400, "a query is not accepted")),
        ("GET", "/ip/192.0.2.1/city", 400, error_body(400, "extra path segments after the address")),
        ("GET", "/ip/192.0.2.%31", 400, error_body(
            400, "percent-encoding is not accepted: send the address as it is written")),
        ("GET", "/ip/256.0.0.1", 400, error_body(400, "not an IP address")),
        ("GET", "/ip/192.0.2", 400, error_body(400, "not an IP address")),
        ("GET", "/ip/", 400, error_body(400, "no address after /ip/")),
    ]

    def check_replies(self, options, protocol, compressed):
        paths = [path for _, path, _, _ in self.CASES]
        replies = []
        # curl sends one method per run; group the cases by method.
        for method in sorted({m for m, _, _, _ in self.CASES}):
            cases = [c for c in self.CASES if c[0] == method]
            got = curl(self.scratch, self.port, [c[1] for c in cases], *options, "-X", method)
            replies += list(zip(cases, got))
            # All of one run's requests travel over one connection.
            self.assertEqual(sum(r[4] for r in got), 1, (method, options))
        self.assertEqual(len(replies), len(paths))
        for (method, path, status, body), (got_status, version, headers, got_body, *_) in replies:
            where = f"{method} {path} {options}"
            self.assertEqual(version, protocol, where)
            self.assertEqual(got_status, status, where)
            self.assertEqual(headers.get("content-type"), "application/json", where)
            gzipped = headers.get("content-encoding") == "gzip"
            # Only answers long enough to gain are compressed; error bodies are short.
            self.assertEqual(gzipped, compressed and status == 200 and len(body) >= MIN_GZIP_BODY,
                             where)
            self.assertEqual(headers.get("vary"), "accept-encoding" if status == 200 else None,
                             where)
            text = gzip.decompress(got_body) if gzipped and "--compressed" not in options \
                else got_body
            self.assertEqual(text.decode(), body, where)
            if status == 405:
                self.assertEqual(headers.get("allow"), "GET, HEAD", where)

    # curl's own decoding, and the raw gzip stream decoded here.
    GZIP = [["--compressed"], ["-H", "Accept-Encoding: gzip"]]

    def test_http2_plain_and_gzip(self):
        self.check_replies(["--http2"], "2", False)
        for gzip_options in self.GZIP:
            self.check_replies(["--http2", *gzip_options], "2", True)

    def test_http11_plain_and_gzip(self):
        self.check_replies(["--http1.1"], "1.1", False)
        for gzip_options in self.GZIP:
            self.check_replies(["--http1.1", *gzip_options], "1.1", True)

    def test_head_gives_the_headers_of_get_without_a_body(self):
        for protocol in ["--http2", "--http1.1"]:
            for address in ["192.0.2.1", "8.8.8.8", "203.0.113.9"]:
                for gzip_options in [[], ["-H", "Accept-Encoding: gzip"]]:
                    where = (protocol, address, gzip_options)
                    path = [f"/ip/{address}"]
                    (status, _, headers, _, _, received), = curl(self.scratch, self.port, path,
                                                                 protocol, "-I", *gzip_options)
                    (_, _, get_headers, get_body, *_), = curl(self.scratch, self.port, path,
                                                              protocol, *gzip_options)
                    self.assertEqual((status, received), (200, 0), where)
                    self.assertEqual(headers["content-length"], str(len(get_body)), where)
                    for name in ["content-type", "content-encoding", "vary"]:
                        self.assertEqual(headers.get(name), get_headers.get(name), where)
                    long_body = len(ANSWERS[address]) >= MIN_GZIP_BODY
                    self.assertEqual(headers.get("content-encoding"),
                                     "gzip" if gzip_options and long_body else None, where)

    def test_healthz_names_the_files_in_service_and_is_never_compressed(self):
        now = time.time()
        for protocol in ["--http2", "--http1.1"]:
            for gzip_options in [[], ["-H", "Accept-Encoding: gzip"]]:
                where = (protocol, gzip_options)
                (status, _, headers, body, *_), = curl(self.scratch, self.port, ["/healthz"],
                                                       protocol, *gzip_options)
                self.assertEqual(status, 200, where)
                self.assertEqual(headers.get("content-type"), "application/json", where)
                self.assertIsNone(headers.get("content-encoding"), where)
                health = json.loads(body)
                self.assertEqual(health["status"], "ok", where)
                self.assertEqual([f["path"] for f in health["files"]],
                                 [self.scratch.files["asn"], self.scratch.files["overlay"]], where)
                # Dated by the record of their package, not by their files' times.
                published = utc_seconds(geod_process.FIXTURE_PUBLISHED)
                for f in health["files"]:
                    self.assertEqual(
                        {k: f[k] for k in ("package", "version", "built_at", "built_from")},
                        {"package": geod_process.FIXTURE_PACKAGE,
                         "version": geod_process.FIXTURE_VERSION,
                         "built_at": geod_process.FIXTURE_PUBLISHED, "built_from": "published"},
                        where)
                    self.assertEqual(f["age_days"], int((time.time() - published) // 86400), where)
                loaded = utc_seconds(health["loaded_at"])
                self.assertLess(abs(loaded - now), 120, health)
                (status, _, head_headers, _, _, received), = curl(
                    self.scratch, self.port, ["/healthz"], protocol, "-I", *gzip_options)
                self.assertEqual((status, received), (200, 0), where)
                self.assertEqual(head_headers["content-length"], str(len(body)), where)
        # A health check is no event of the log.
        self.assertEqual(len(self.geod.log()), 1, self.geod.log())

    def test_ipv6_listener_answers_like_the_ipv4_one(self):
        if not self.ipv6:
            self.skipTest("no IPv6 loopback here")
        port6 = int(self.geod.addresses[1].rsplit(":", 1)[1])
        self.assertTrue(self.geod.addresses[1].startswith("[::1]:"), self.geod.addresses)
        (status, version, _, body, *_), = curl(self.scratch, port6, ["/ip/2001:db8::1"], "--http2",
                                              host="[::1]")
        self.assertEqual((status, version, body.decode()), (200, "2", ANSWERS["2001:db8::1"]))

    def test_tls_12_and_13_only(self):
        for flags, works in [(["--tlsv1.2", "--tls-max", "1.2"], True),
                             (["--tlsv1.3", "--tls-max", "1.3"], True),
                             (["--tlsv1.1", "--tls-max", "1.1"], False),
                             (["--tlsv1.0", "--tls-max", "1.0"], False)]:
            command = ["curl", "-sS", "-o", os.devnull, "-w", "%{http_code}", "--cacert",
                       self.scratch.ca, "--resolve", f"{SERVICE_HOST}:{self.port}:127.0.0.1",
                       *flags, f"https://{SERVICE_HOST}:{self.port}/ip/192.0.2.1"]
            result = subprocess.run(command, capture_output=True, text=True, timeout=30)
            self.assertEqual(result.returncode == 0, works, (flags, result.stderr))
            if works:
                self.assertEqual(result.stdout, "200")

    def test_header_fields_over_the_limit_get_431(self):
        big = "X-Filler: " + "a" * 8200
        for protocol in ["--http2", "--http1.1"]:
            (status, _, _, body, *_), = curl(self.scratch, self.port, ["/ip/192.0.2.1"], protocol,
                                            "-H", big)
            self.assertEqual(status, 431, protocol)
            self.assertEqual(body.decode(), error_body(
                431, "request header fields too large: at most 8192 bytes in all"))
            # Just under the limit is answered.
            (status, _, _, body, *_), = curl(self.scratch, self.port, ["/ip/192.0.2.1"], protocol,
                                            "-H", "X-Filler: " + "a" * 7000)
            self.assertEqual((status, body.decode()), (200, TOKYO), protocol)

    def test_plain_http_with_and_without_http2_prior_knowledge(self):
        with Geod(GEOD, ["--listen", "127.0.0.1:0", "--plain", "--threads", "1",
                         *self.scratch.data_args()]) as geod:
            for options, version in [([], "1.1"), (["--http2-prior-knowledge"], "2")]:
                result = subprocess.run(
                    ["curl", "-sS", "-w", "\n%{http_code} %{http_version}", *options,
                     f"http://127.0.0.1:{geod.port}/ip/192.0.2.200"],
                    capture_output=True, text=True, timeout=30)
                body, status = result.stdout.rsplit("\n", 1)
                self.assertEqual((body, status), (OSAKA, f"200 {version}"), options)
            # Without TLS a reload is one of the data alone.
            geod.send_signal(signal.SIGHUP)
            index = geod.wait_for_log("reloaded on SIGHUP")
            self.assertTrue(geod.log()[index].startswith("geotrace-geod: reloaded on SIGHUP: "),
                            geod.log())

    @staticmethod
    def send_while_reading(sock, payload, timeout, read_after=0):
        """Sends `payload` and reads until the peer closes, one thread (an SSL
        socket is not for two), reading nothing for the first `read_after`
        seconds; the bytes read, or None on timeout."""
        sock.setblocking(False)
        data, sent = b"", 0
        start = time.monotonic()
        deadline = start + timeout
        while time.monotonic() < deadline:
            writing = [sock] if sent < len(payload) else []
            if time.monotonic() - start < read_after:
                select.select([], writing, [], 0.1)
                if writing:
                    try:
                        sent += sock.send(payload[sent:sent + 16384])
                    except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                        pass
                continue
            select.select([sock], writing, [], 0.1)
            if sent < len(payload):
                try:
                    sent += sock.send(payload[sent:sent + 16384])
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                    pass
            try:
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return data
                    data += chunk
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                pass
            except (ConnectionError, ssl.SSLError, OSError):
                return data
        return None

    def test_requests_in_small_records_are_all_answered_when_the_client_only_reads(self):
        """Each request in a TLS record of its own, 2,000 in one burst (over
        160 KiB on the wire), then only reading: OpenSSL reads ahead records
        that the socket no longer has once a turn's reads are spent, and
        those must be taken on the next turn without an event."""
        request = b"GET /ip/192.0.2.200 HTTP/1.1\r\nHost: " + SERVICE_HOST.encode() + b"\r\n\r\n"
        last = request.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")
        with tls_client(self.scratch, self.port) as s:
            for _ in range(1999):
                s.sendall(request)
            s.sendall(last)
            data = read_until_closed(s, timeout=15)
        self.assertIsNotNone(data, "no close within 15 s: requests left unanswered")
        self.assertEqual(data.count(b"HTTP/1.1 200 OK\r\n"), 2000)

    def test_pipelined_requests_beyond_one_turns_reading_are_all_answered(self):
        request = b"GET /ip/192.0.2.200 HTTP/1.1\r\nHost: " + SERVICE_HOST.encode() + b"\r\n\r\n"
        last = request.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")
        # Answers many times the output bound (64 KiB) for what one read
        # brings: they go out over several turns with no event to ask for them.
        for count in (2000, 20000):
            with self.subTest(count=count), tls_client(self.scratch, self.port) as s:
                data = self.send_while_reading(s, request * (count - 1) + last, timeout=20)
                self.assertIsNotNone(data, "no close within 20 s: requests left unanswered")
                self.assertEqual(data.count(b"HTTP/1.1 200 OK\r\n"), count)
                self.assertEqual(data.count(OSAKA.encode()), count)
        # A client that reads its answers late, past the request timeout
        # (10 s), while megabytes of them wait in the kernel's buffers: the
        # connection is not cut under them.
        with tls_client(self.scratch, self.port) as s:
            data = self.send_while_reading(s, request * 19999 + last, timeout=40, read_after=12)
            self.assertIsNotNone(data, "no close within 40 s: requests left unanswered")
            self.assertEqual(data.count(b"HTTP/1.1 200 OK\r\n"), 20000)
        # The client done sending (half-closed) long before its answers are
        # out: every one still comes, then the close.
        with Geod(GEOD, ["--listen", "127.0.0.1:0", "--plain", "--threads", "1",
                         *self.scratch.data_args()]) as geod, \
                socket.create_connection(("127.0.0.1", geod.port), timeout=30) as s:
            count = 20000

            def send_all_then_half_close():
                s.sendall(request * count)
                s.shutdown(socket.SHUT_WR)
            sender = threading.Thread(target=send_all_then_half_close)
            sender.start()
            data = read_until_closed(s, timeout=20)
            sender.join(timeout=20)
            self.assertIsNotNone(data, "no close within 20 s")
            self.assertEqual(data.count(b"HTTP/1.1 200 OK\r\n"), count)


def h2_frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
H2_DATA, H2_HEADERS, H2_SETTINGS, H2_GOAWAY = 0, 1, 4, 7


def h2_get(stream, path):
    """A HEADERS frame (END_STREAM, END_HEADERS) for GET `path`, HPACK by hand."""
    host = SERVICE_HOST.encode()
    block = b"\x82\x87" + b"\x04" + bytes([len(path)]) + path + b"\x01" + bytes([len(host)]) + host
    return h2_frame(H2_HEADERS, 0x5, stream, block)


class H2FrameReader:
    """Reads whole frames from a socket: next(deadline) gives (type, flags,
    stream, payload), None once the peer has closed; raises on timeout."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.closed = False

    def next(self, deadline):
        while True:
            if len(self.buffer) >= 9:
                length = int.from_bytes(self.buffer[:3], "big")
                if len(self.buffer) >= 9 + length:
                    kind, flags = self.buffer[3], self.buffer[4]
                    stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
                    payload = self.buffer[9:9 + length]
                    self.buffer = self.buffer[9 + length:]
                    return kind, flags, stream, payload
            if self.closed:
                return None
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no frame and no close before the deadline")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, TimeoutError):
                continue
            except (ConnectionError, ssl.SSLError, OSError):
                chunk = b""
            if not chunk:
                self.closed = True
            self.buffer += chunk


class LimitsTest(unittest.TestCase):
    """Slow, idle, oversized and surplus clients are cut off within the bounds."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = Scratch()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.remove()

    def test_slow_clients_are_cut_off_and_others_still_served(self):
        # Bounds: TLS handshake 10 s (however much of it has come), HTTP/1.1
        # request header and keep-alive wait 10 s, any connection without an
        # answered request 30 s.
        with start_geod(self.scratch) as geod:
            results = {}

            def silent_tcp():
                start = time.monotonic()
                with socket.create_connection(("127.0.0.1", geod.port)) as s:
                    read_until_closed(s, 40)
                results["no TLS handshake"] = time.monotonic() - start

            def stalled_handshake(name, whole_hello):
                # A real ClientHello, in part or whole, then silence.
                context = ssl.create_default_context(cafile=self.scratch.ca)
                incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
                tls = context.wrap_bio(incoming, outgoing, server_hostname=SERVICE_HOST)
                with self.assertRaises(ssl.SSLWantReadError):
                    tls.do_handshake()
                hello = outgoing.read()
                start = time.monotonic()
                with socket.create_connection(("127.0.0.1", geod.port)) as s:
                    s.sendall(hello if whole_hello else hello[:len(hello) // 2])
                    read_until_closed(s, 40)
                results[name] = time.monotonic() - start

            def keep_alive_every_3_s():
                # One connection, a request every 3 s for 15 s: each answer
                # starts a new keep-alive wait.
                answered = 0
                with tls_client(self.scratch, geod.port) as s:
                    for k in range(6):
                        if k:
                            time.sleep(3)
                        try:
                            s.sendall(b"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\n\r\n")
                            reply = b""
                            while not reply.endswith(TOKYO.encode()):
                                chunk = s.recv(65536)
                                if not chunk:
                                    break
                                reply += chunk
                        except (ConnectionError, ssl.SSLError, OSError):
                            break
                        if not reply.endswith(TOKYO.encode()):
                            break
                        answered += 1
                keep_alive["answered"] = answered

            def http11_header_trickle():
                with tls_client(self.scratch, geod.port) as s:
                    start = time.monotonic()
                    s.sendall(b"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\nX-Slow: ")
                    results["HTTP/1.1 header at 1 byte/s"] = self.trickle(s, b"a" * 60, start)

            def http2_header_trickle():
                with tls_client(self.scratch, geod.port, alpn=["h2"]) as s:
                    self.assertEqual(s.selected_alpn_protocol(), "h2")
                    start = time.monotonic()
                    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b""))
                    # A HEADERS frame announced whole, its block sent a byte a second.
                    block = b"\x82\x87\x84" + b"\x40\x01x\x01y" * 20
                    s.sendall(h2_frame(1, 0x5, 1, block)[:9])
                    results["HTTP/2 header block at 1 byte/s"] = self.trickle(s, block[:60], start)

            keep_alive = {}
            threads = [threading.Thread(target=f) for f in
                       (silent_tcp, http11_header_trickle, http2_header_trickle, keep_alive_every_3_s)]
            threads += [threading.Thread(target=stalled_handshake, args=args) for args in
                        [("half a ClientHello", False), ("a ClientHello and no more", True)]]
            for t in threads:
                t.start()
            time.sleep(2)
            # Meanwhile others are answered at once.
            (status, _, _, body, *_), = curl(self.scratch, geod.port, ["/ip/192.0.2.1"], "--http2")
            self.assertEqual((status, body.decode()), (200, TOKYO))
            for t in threads:
                t.join(60)
            bounds = {"no TLS handshake": (9, 13), "half a ClientHello": (9, 13),
                      "a ClientHello and no more": (9, 13), "HTTP/1.1 header at 1 byte/s": (9, 13),
                      "HTTP/2 header block at 1 byte/s": (29, 34)}
            print(", ".join(f"{name}: cut after {seconds:.1f} s" for name, seconds in results.items()),
                  file=sys.stderr)
            for name, (low, high) in bounds.items():
                self.assertIn(name, results)
                self.assertTrue(low <= results[name] <= high, f"{name}: cut after {results[name]:.1f} s")
            self.assertEqual(keep_alive, {"answered": 6}, "a request every 3 s on one connection")

    def test_an_idle_http2_connection_gets_goaway_at_the_idle_limit_then_the_close(self):
        # One request answered, then silence: the HTTP/2 idle limit (30 s)
        # ends the connection with a GOAWAY, where a mere cut would not.
        with start_geod(self.scratch, threads=1) as geod:
            with tls_client(self.scratch, geod.port, alpn=["h2"]) as s:
                self.assertEqual(s.selected_alpn_protocol(), "h2")
                s.sendall(H2_PREFACE + h2_frame(H2_SETTINGS, 0, 0, b""))
                frames = H2FrameReader(s)
                deadline = time.monotonic() + 10
                while (frame := frames.next(deadline)) is not None and \
                        (frame[0], frame[1]) != (H2_SETTINGS, 0):
                    pass
                self.assertIsNotNone(frame, "closed before the server's SETTINGS")
                s.sendall(h2_frame(H2_SETTINGS, 0x1, 0, b"") + h2_get(1, b"/ip/192.0.2.1"))
                while (frame := frames.next(deadline)) is not None and \
                        not (frame[0] == H2_DATA and frame[2] == 1 and frame[1] & 0x1):
                    pass
                self.assertIsNotNone(frame, "closed before the answer")
                self.assertEqual(frame[3].decode(), TOKYO)
                answered = time.monotonic()
                deadline = answered + 45
                seen = []
                while (frame := frames.next(deadline)) is not None and frame[0] != H2_GOAWAY:
                    seen.append(frame[:3])
                goaway_after = time.monotonic() - answered
                self.assertIsNotNone(frame, f"closed after {goaway_after:.1f} s without a GOAWAY "
                                            f"(frames meanwhile: {seen})")
                last_stream = int.from_bytes(frame[3][:4], "big") & 0x7FFFFFFF
                error_code = int.from_bytes(frame[3][4:8], "big")
                self.assertEqual((last_stream, error_code), (1, 0), frame)
                deadline = time.monotonic() + 5
                while frames.next(deadline) is not None:
                    pass
                closed_after = time.monotonic() - answered
            print(f"HTTP/2 idle: GOAWAY after {goaway_after:.1f} s, closed after "
                  f"{closed_after:.1f} s", file=sys.stderr)
            self.assertTrue(29 <= goaway_after <= 33, f"GOAWAY after {goaway_after:.1f} s")

    @staticmethod
    def trickle(s, data, start):
        """Sends `data` a byte a second; returns the seconds from `start`
        until the server closed the connection (reading what it sends)."""
        for byte in data:
            try:
                s.sendall(bytes([byte]))
            except (ConnectionError, ssl.SSLError, OSError):
                return time.monotonic() - start
            deadline = time.monotonic() + 1
            while (left := deadline - time.monotonic()) > 0:
                readable, _, _ = select.select([s], [], [], left)
                if not readable:
                    continue
                try:
                    if not s.recv(65536):
                        return time.monotonic() - start
                except ssl.SSLWantReadError:
                    continue
                except (ConnectionError, ssl.SSLError, OSError):
                    return time.monotonic() - start
        return float("inf")

    def test_oversized_request_head_and_body_are_refused(self):
        with start_geod(self.scratch) as geod:
            # A head that does not end within the limit: the JSON 431 as soon
            # as the limit is passed, and the end of the connection, even
            # though more of the head follows.
            with tls_client(self.scratch, geod.port) as s:
                head = b"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\nX-Big: "
                s.sendall(head + b"a" * (64 * 1024))
                answer = read_until_closed(s, 10)
            self.assertIsNotNone(answer, "the connection stayed open")
            head, _, body = answer.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 431 "), answer[:100])
            self.assertIn(b"connection: close", head.lower())
            self.assertEqual(body.decode(), error_body(
                431, "request header fields too large: at most 8192 bytes in all"))
            # A request body beyond 64 KiB: 413 before routing.
            result = subprocess.run(
                ["curl", "-sS", "-o", os.devnull, "-w", "%{http_code}", "--cacert", self.scratch.ca,
                 "--resolve", f"{SERVICE_HOST}:{geod.port}:127.0.0.1", "--http1.1",
                 "--data-binary", "x" * 70000, f"https://{SERVICE_HOST}:{geod.port}/ip/192.0.2.1"],
                capture_output=True, text=True, timeout=30)
            self.assertEqual(result.stdout, "413", result.stderr)

    REQUEST = b"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"

    def assert_served(self, s, rest=REQUEST):
        s.sendall(rest)
        answer = read_until_closed(s, 10)
        self.assertIsNotNone(answer)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"), answer)
        self.assertTrue(answer.endswith(TOKYO.encode()), answer)

    KEEP_ALIVE = b"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\n\r\n"

    def keep_alive(self, port):
        """A connection with one request answered, now idle between requests."""
        s = tls_client(self.scratch, port)
        s.sendall(self.KEEP_ALIVE)
        s.settimeout(10)
        reply = b""
        while not reply.endswith(TOKYO.encode()):
            chunk = s.recv(65536)
            self.assertTrue(chunk, reply)
            reply += chunk
        return s

    def answering(self, port, source="127.0.0.1"):
        """An HTTP/2 connection whose request is complete and whose answer
        waits: the client gave it a window of 0."""
        s = tls_client(self.scratch, port, alpn=["h2"], source=source)
        self.assertEqual(s.selected_alpn_protocol(), "h2")
        s.sendall(H2_PREFACE + h2_frame(H2_SETTINGS, 0, 0, struct.pack(">HI", 4, 0)) +
                  h2_get(1, b"/ip/192.0.2.1"))
        s.settimeout(10)
        self.assertTrue(s.recv(65536))  # the service's SETTINGS, and the answer's head
        return s

    def test_at_the_cap_the_connection_with_least_progress_makes_room(self):
        # One loop of 3 slots: a request head just begun keeps its slot, the
        # idle keep-alive quiet the longest gives its own to a newcomer; with
        # every slot answering a newcomer is closed at once.
        with start_geod(self.scratch, "--max-connections", "3", threads=1) as geod:
            oldest, idle = self.keep_alive(geod.port), self.keep_alive(geod.port)
            busy = tls_client(self.scratch, geod.port)
            busy.sendall(self.REQUEST[:20])
            held = [busy, oldest, idle]
            try:
                start = time.monotonic()
                with tls_client(self.scratch, geod.port) as newcomer:
                    self.assert_served(newcomer)
                self.assertLess(time.monotonic() - start, 2)
                self.assertIsNotNone(read_until_closed(oldest, 2), "the idlest was not closed")
                self.assert_served(busy, self.REQUEST[20:])
                self.assert_served(idle, self.REQUEST)
                # Now every slot answering a request whose answer waits.
                held += [self.answering(geod.port) for _ in range(3)]
                time.sleep(0.2)
                start = time.monotonic()
                with self.assertRaises((ConnectionError, ssl.SSLError, OSError)):
                    with tls_client(self.scratch, geod.port) as s:
                        s.sendall(self.REQUEST)
                        if not s.recv(65536):
                            raise ConnectionResetError("closed")
                self.assertLess(time.monotonic() - start, 2)
                for s in held[3:]:
                    self.assertIsNone(read_until_closed(s, 0.2), "an answering connection was closed")
            finally:
                for s in held:
                    s.close()

    def test_one_address_cannot_take_every_slot(self):
        # Two connections per address: a third from the same address takes
        # the slot of that address's older one; with both answering it is
        # closed at once, while another address is served meanwhile.
        with start_geod(self.scratch, "--max-connections-per-address", "2", threads=1) as geod:
            held = [tls_client(self.scratch, geod.port) for _ in range(2)]
            try:
                with tls_client(self.scratch, geod.port) as s:
                    self.assert_served(s)
                self.assertIsNotNone(read_until_closed(held[0], 2), "the older one was not closed")
                held[1].close()
                held = [self.answering(geod.port) for _ in range(2)]
                time.sleep(0.2)
                with self.assertRaises((ConnectionError, ssl.SSLError, OSError)):
                    with tls_client(self.scratch, geod.port) as s:
                        s.sendall(self.REQUEST)
                        if not s.recv(65536):
                            raise ConnectionResetError("closed")
                with tls_client(self.scratch, geod.port, source="127.0.0.2") as other:
                    self.assert_served(other)
                for s in held:
                    self.assertIsNone(read_until_closed(s, 0.2), "an answering connection was closed")
            finally:
                for s in held:
                    s.close()


class ReloadTest(unittest.TestCase):
    """SIGHUP and changed files: all or nothing, and nothing fails meanwhile."""

    def setUp(self):
        self.scratch = Scratch()
        self.geod = start_geod(self.scratch)

    def tearDown(self):
        self.geod.close()
        self.scratch.remove()

    def answer(self, address, *options):
        (status, _, _, body, *_), = curl(self.scratch, self.geod.port, [f"/ip/{address}"],
                                        "--http2", *options)
        return status, body.decode()

    def overlay_with_city(self, city):
        return geod_process.OVERLAY.replace(",Tokyo,", f",{city},")

    def tokyo_as(self, city):
        return TOKYO.replace('"Tokyo"', json.dumps(city))

    def test_sighup_reloads_and_a_failed_reload_keeps_what_is_served(self):
        overlay = self.scratch.files["overlay"]
        rewrite(overlay, self.overlay_with_city("Kyoto"))
        mark = len(self.geod.log())
        self.geod.send_signal(signal.SIGHUP)
        self.geod.wait_for_log("reloaded on SIGHUP (data and certificate): ", after=mark)
        self.assertEqual(self.answer("192.0.2.1"), (200, self.tokyo_as("Kyoto")))

        rewrite(overlay, "network,country\n192.0.2.0/24,Japan\n192.0.2.0/24,Japan\n")
        mark = len(self.geod.log())
        self.geod.send_signal(signal.SIGHUP)
        index = self.geod.wait_for_log("reload on SIGHUP failed", after=mark)
        self.assertEqual(self.geod.log()[index],
                         "geotrace-geod: reload on SIGHUP failed, still serving what was loaded "
                         f"before: {overlay}: line 3: network given twice (first on line 2)")
        self.assertEqual(self.answer("192.0.2.1"), (200, self.tokyo_as("Kyoto")))
        self.assertEqual(self.answer("198.51.100.7"), (200, ANSWERS["198.51.100.7"]))

    def test_a_failed_certificate_reload_keeps_tls_and_the_data(self):
        # The data would load, the certificate does not: nothing changes,
        # and the listener never answers plain text.
        rewrite(self.scratch.files["overlay"], self.overlay_with_city("Kyoto"))
        with open(self.scratch.cert) as f:
            good = f.read()
        try:
            rewrite(self.scratch.cert, "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n")
            mark = len(self.geod.log())
            self.geod.send_signal(signal.SIGHUP)
            index = self.geod.wait_for_log("reload on SIGHUP failed", after=mark)
            self.assertIn(self.scratch.cert, self.geod.log()[index])
            self.assertEqual(self.answer("192.0.2.1"), (200, TOKYO))
            with socket.create_connection(("127.0.0.1", self.geod.port), timeout=10) as s:
                s.sendall(b"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\n\r\n")
                reply = read_until_closed(s, 12)
            self.assertFalse((reply or b"").startswith(b"HTTP/"), reply)
        finally:
            rewrite(self.scratch.cert, good)

    def test_sighup_replaces_the_certificate(self):
        other = TestPki(self.scratch.path("pki2"))
        ca2 = other.make_ca("second-ca")
        cert2, key2 = other.issue(ca2, SERVICE_HOST)
        shutil.copy(cert2, self.scratch.cert)
        shutil.copy(key2, self.scratch.key)
        mark = len(self.geod.log())
        self.geod.send_signal(signal.SIGHUP)
        self.geod.wait_for_log("reloaded on SIGHUP", after=mark)
        command = ["curl", "-sS", "-o", os.devnull, "-w", "%{http_code}",
                   "--resolve", f"{SERVICE_HOST}:{self.geod.port}:127.0.0.1",
                   f"https://{SERVICE_HOST}:{self.geod.port}/ip/192.0.2.1"]
        old = subprocess.run(command + ["--cacert", self.scratch.ca], capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(old.returncode, 60, old.stderr)  # no longer trusted
        new = subprocess.run(command + ["--cacert", ca2], capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(new.stdout, "200", new.stderr)

    def test_a_connection_accepted_before_a_certificate_reload_still_gets_its_handshake(self):
        # Connected before the reload, silent until the context it was
        # accepted with has been replaced and every other user of it is gone.
        early = socket.create_connection(("127.0.0.1", self.geod.port), timeout=10)
        try:
            # A socket that sends nothing is handed to the service after 1 s
            # (deferred accept): accepted, then, before the reload.
            time.sleep(1.5)
            mark = len(self.geod.log())
            self.geod.send_signal(signal.SIGHUP)
            self.geod.wait_for_log("reloaded on SIGHUP (data and certificate): ", after=mark)
            # A whole request on a new connection: the loop has moved on.
            self.assertEqual(self.answer("192.0.2.1"), (200, TOKYO))
            context = ssl.create_default_context(cafile=self.scratch.ca)
            with context.wrap_socket(early, server_hostname=SERVICE_HOST) as tls:
                tls.sendall(f"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: {SERVICE_HOST}\r\n"
                            "Connection: close\r\n\r\n".encode())
                reply = b""
                while chunk := tls.recv(65536):
                    reply += chunk
        finally:
            early.close()
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply[:200])
        self.assertTrue(reply.endswith(TOKYO.encode()), reply[-200:])
        self.assertIsNone(self.geod.process.poll(), "\n".join(self.geod.log()[-40:]))
        self.assertEqual(self.answer("192.0.2.128"), (200, OSAKA))

    def test_changed_files_reload_once_complete(self):
        overlay = self.scratch.files["overlay"]
        reloaded = "reloaded after a data file changed: "
        # Copied over in place, in two writes half a second apart: one reload,
        # of the whole file.
        mark = len(self.geod.log())
        text = self.overlay_with_city("Nagoya")
        with open(overlay, "w") as f:
            f.write(text[:40])
            f.flush()
            time.sleep(0.5)
            f.write(text[40:])
        self.geod.wait_for_log(reloaded, after=mark)
        self.assertEqual(self.answer("192.0.2.1"), (200, self.tokyo_as("Nagoya")))
        time.sleep(1.5)
        self.assertEqual(len([line for line in self.geod.log()[mark:] if "reload" in line]), 1,
                         self.geod.log()[mark:])

        # Renamed into place.
        mark = len(self.geod.log())
        staged = self.scratch.path("overlay.csv.new")
        rewrite(staged, self.overlay_with_city("Sendai"))
        os.rename(staged, overlay)
        self.geod.wait_for_log(reloaded, after=mark)
        self.assertEqual(self.answer("192.0.2.1"), (200, self.tokyo_as("Sendai")))

        # Cut short in place: the reload fails and what was loaded stays.
        mark = len(self.geod.log())
        asn = self.scratch.files["asn"]
        with open(asn, "r+") as f:
            f.truncate(20)
        index = self.geod.wait_for_log("reload after a data file changed failed", after=mark)
        self.assertIn(asn, self.geod.log()[index])
        self.assertEqual(self.answer("198.51.100.7"), (200, ANSWERS["198.51.100.7"]))

    def test_a_file_rewritten_twice_in_quick_succession_reloads_once_when_quiet(self):
        # Two open-write-close steps 0.3 s apart, the first leaving a header
        # alone (an overlay of no networks): one reload, a second after the
        # last close, of the whole file.
        overlay = self.scratch.files["overlay"]
        mark = len(self.geod.log())
        rewrite(overlay, "network,country\n")
        time.sleep(0.3)
        rewrite(overlay, self.overlay_with_city("Kyoto"))
        closed = time.monotonic()
        index = self.geod.wait_for_log("reloaded after a data file changed: ", after=mark)
        delay = time.monotonic() - closed
        self.assertIn(f"{overlay} (overlay: 3 networks)", self.geod.log()[index])
        self.assertTrue(0.9 <= delay <= 1.8, f"reloaded {delay:.2f} s after the last close")
        time.sleep(1.5)
        reloads = [line for line in self.geod.log()[mark:] if "reload" in line]
        self.assertEqual(len(reloads), 1, reloads)
        self.assertEqual(self.answer("192.0.2.1"), (200, self.tokyo_as("Kyoto")))

    def test_a_manifest_refuses_a_file_cut_in_place_and_takes_new_files_with_theirs(self):
        asn = self.scratch.files["asn"]
        manifest = self.scratch.path("MANIFEST.sha256")

        def install(path, text):
            staged = path + ".new"
            rewrite(staged, text)
            os.rename(staged, path)

        def manifest_for(text):
            data = text.encode()
            return f"{hashlib.sha256(data).hexdigest()} {len(data)} asn.csv\n"

        doc_net_three = answer_body(["asn.csv"], isp=geod_process.LONG_ORGANISATION,
                                    asNumber="64497")
        mark = len(self.geod.log())
        install(manifest, manifest_for(geod_process.ASN))
        self.geod.wait_for_log("reloaded after a data file changed: ", after=mark)
        # Cut in place at a line end: a CSV that would load, refused.
        mark = len(self.geod.log())
        kept = geod_process.ASN.split("\n")[0] + "\n"
        with open(asn, "r+") as f:
            f.truncate(len(kept))
        index = self.geod.wait_for_log("reload after a data file changed failed", after=mark)
        self.assertEqual(self.geod.log()[index],
                         "geotrace-geod: reload after a data file changed failed, still serving "
                         f"what was loaded before: {asn}: {len(kept)} bytes, but {manifest} lists "
                         f"{len(geod_process.ASN)} (cut short or changed in place?)")
        self.assertEqual(self.answer("203.0.113.5"), (200, doc_net_three))
        # A new file and then its manifest, as fetch-geodata.sh renames them: one reload.
        mark = len(self.geod.log())
        grown = geod_process.ASN + "8.8.8.0,8.8.8.255,15169,Example Resolver\n"
        install(asn, grown)
        install(manifest, manifest_for(grown))
        self.geod.wait_for_log("reloaded after a data file changed: ", after=mark)
        self.assertEqual(self.answer("8.8.8.8"),
                         (200, answer_body(["asn.csv"], isp="Example Resolver", asNumber="15169")))
        self.assertEqual(self.answer("203.0.113.5"), (200, doc_net_three))
        time.sleep(1.2)
        self.assertEqual(len([line for line in self.geod.log()[mark:] if "reload" in line]), 1,
                         self.geod.log()[mark:])

    def test_reload_under_load_fails_no_request(self):
        runs = [h2load(self.scratch, self.geod.port), h2load(self.scratch, self.geod.port, "--h1")]
        overlay = self.scratch.files["overlay"]
        mark = len(self.geod.log())
        for city in ["Kobe", "Nara"]:
            time.sleep(0.8)
            rewrite(overlay, self.overlay_with_city(city))
            self.geod.send_signal(signal.SIGHUP)
        first = self.geod.wait_for_log("reloaded on SIGHUP", after=mark)
        self.geod.wait_for_log("reloaded on SIGHUP", after=first + 1)
        # Both reloads (and the file watcher's own) happened while the runs went on.
        self.assertTrue(all(run.poll() is None for run in runs), "load ended before the reloads")
        for run, name in zip(runs, ["HTTP/2", "HTTP/1.1"]):
            output = run.communicate(timeout=60)[0]
            counts = h2load_counts(output)
            print(f"{name}: {counts['succeeded']} requests in 3 s across reloads", file=sys.stderr)
            self.assertGreater(counts["succeeded"], 1000, output)
            self.assertEqual((counts["failed"], counts["errored"], counts["timeout"]), (0, 0, 0),
                             output)
            self.assertEqual(counts["2xx"], counts["done"], output)
        self.assertEqual(self.answer("192.0.2.1"), (200, self.tokyo_as("Nara")))


class WaitForDataTest(unittest.TestCase):
    """--wait-for-data: serving before the data files exist, then loading
    them all at once when they are all there and quiet."""

    NO_DATA = error_body(503, "no data loaded yet")

    def setUp(self):
        self.scratch = Scratch()

    def tearDown(self):
        self.scratch.remove()

    def answers(self, geod, paths, protocol="--http2"):
        return [(status, body.decode()) for status, _, _, body, *_ in
                curl(self.scratch, geod.port, paths, protocol)]

    def test_serves_503_until_every_file_is_there_then_loads_them_all(self):
        data = self.scratch.path("data")
        os.mkdir(data)
        with open(os.path.join(data, "asn.package"), "w") as f:
            f.write(geod_process.package_record("asn-ipv4.csv", "asn-ipv6.csv"))
        asn4, asn6 = os.path.join(data, "asn-ipv4.csv"), os.path.join(data, "asn-ipv6.csv")
        args = ["--listen", "127.0.0.1:0", *self.scratch.tls_args(), "--threads", "2",
                "--wait-for-data", "--data", asn4, "--data", asn6,
                "--overlay", self.scratch.files["overlay"]]
        with Geod(GEOD, args) as geod:
            self.assertTrue(geod.log()[0].endswith(f"; data: none yet, waiting for {asn4}, {asn6}"),
                            geod.log())
            for protocol in ["--http2", "--http1.1"]:
                self.assertEqual(self.answers(geod, ["/healthz", "/ip/192.0.2.1", "/ip/192.0.2"],
                                              protocol),
                                 [(503, self.NO_DATA), (503, self.NO_DATA),
                                  (400, error_body(400, "not an IP address"))], protocol)
            # One of the two, renamed into place: nothing is loaded yet (the
            # overlay neither: all or nothing).
            staged = os.path.join(data, ".asn-ipv4.csv.new")
            rewrite(staged, geod_process.ASN)
            os.rename(staged, asn4)
            mark = len(geod.log())
            geod.send_signal(signal.SIGHUP)
            geod.wait_for_log(f"reload on SIGHUP: still waiting for {asn6}", after=mark)
            time.sleep(1.5)
            self.assertEqual(len(geod.log()), mark + 1, geod.log())
            self.assertEqual(self.answers(geod, ["/ip/192.0.2.1"]), [(503, self.NO_DATA)])
            # The other, broken at first: its load fails and still nothing is served.
            rewrite(asn6, "2001:db8::,bogus\n")
            index = geod.wait_for_log("load after a data file changed failed", after=mark)
            self.assertEqual(geod.log()[index],
                             "geotrace-geod: load after a data file changed failed, still no data "
                             f"in service: {asn6}: line 1: expected 4 fields (start,end,asn,organisation), "
                             "found 2")
            self.assertEqual(self.answers(geod, ["/healthz"]), [(503, self.NO_DATA)])
            # Then whole, written in two steps: one load, of everything.
            mark = len(geod.log())
            with open(asn6, "w") as f:
                f.write("2606:4700::,2606:4700::ffff,")
                f.flush()
                time.sleep(0.3)
                f.write("13335,Example Six\n")
            geod.wait_for_log("loaded after a data file changed: ", after=mark)
            self.assertEqual(self.answers(geod, ["/ip/192.0.2.1", "/ip/198.51.100.7",
                                                 "/ip/2606:4700::1"]),
                             [(200, TOKYO),
                              (200, answer_body(["asn-ipv4.csv"], isp="Doc Net, Two",
                                                asNumber="64496")),
                              (200, answer_body(["asn-ipv6.csv"], isp="Example Six",
                                                asNumber="13335"))])
            (status, body), = self.answers(geod, ["/healthz"])
            self.assertEqual(status, 200)
            self.assertEqual([f["path"] for f in json.loads(body)["files"]],
                             [asn4, asn6, self.scratch.files["overlay"]])
            time.sleep(1.2)
            self.assertEqual(len([line for line in geod.log()[mark:] if "load" in line]), 1,
                             geod.log()[mark:])
            # From now on a failed reload keeps the data, as without the option.
            mark = len(geod.log())
            rewrite(asn6, "bogus\n")
            geod.wait_for_log("reload after a data file changed failed, still serving what was "
                              "loaded before", after=mark)
            self.assertEqual(self.answers(geod, ["/ip/2606:4700::1"]),
                             [(200, answer_body(["asn-ipv6.csv"], isp="Example Six",
                                                asNumber="13335"))])
            self.assertEqual(geod.stop(), 0, geod.log())


    def test_a_data_directory_made_after_the_start_is_waited_for(self):
        # As a package may do: the service first, its directory and the data
        # afterwards, all served without a restart.
        data = self.scratch.path("state/geotrace-geod")
        asn4, asn6 = os.path.join(data, "asn-ipv4.csv"), os.path.join(data, "asn-ipv6.csv")
        args = ["--listen", "127.0.0.1:0", *self.scratch.tls_args(), "--wait-for-data",
                "--data", asn4, "--data", asn6]
        with Geod(GEOD, args) as geod:
            self.assertTrue(geod.log()[0].endswith(f"waiting for {asn4}, {asn6} (the directory {data} first)"),
                            geod.log())
            self.assertEqual(self.answers(geod, ["/healthz"]), [(503, self.NO_DATA)])
            os.makedirs(data)
            for path, rows in ((asn4, geod_process.ASN), (asn6, "2606:4700::,2606:4700::ffff,13335,Example Six\n")):
                rewrite(path + ".part", rows)
                os.rename(path + ".part", path)
            geod.wait_for_log("loaded after a data file changed: ")
            self.assertEqual(self.answers(geod, ["/ip/192.0.2.1"])[0][0], 200)
            self.assertEqual(geod.stop(), 0, geod.log())


class ShutdownTest(unittest.TestCase):
    """SIGTERM and SIGINT: no new connections, open ones finish, exit 0."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = Scratch()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.remove()

    @staticmethod
    def idle_http2(scratch, port):
        """An HTTP/2 connection with one request answered; its frame reader."""
        s = tls_client(scratch, port, alpn=["h2"])
        s.sendall(H2_PREFACE + h2_frame(H2_SETTINGS, 0, 0, b"") + h2_get(1, b"/ip/192.0.2.1"))
        frames = H2FrameReader(s)
        deadline = time.monotonic() + 10
        while (frame := frames.next(deadline)) is not None and \
                not (frame[0] == H2_DATA and frame[2] == 1 and frame[1] & 0x1):
            pass
        assert frame is not None, "closed before the answer"
        return s, frames

    def test_idle_connections_do_not_hold_up_the_exit(self):
        for sig, name in [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")]:
            with start_geod(self.scratch) as geod:
                idle1 = tls_client(self.scratch, geod.port)
                idle1.sendall(b"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\n\r\n")
                idle1.recv(65536)
                idle2 = tls_client(self.scratch, geod.port, alpn=["h2"])
                idle3, frames = self.idle_http2(self.scratch, geod.port)
                start = time.monotonic()
                status = geod.stop(sig)
                self.assertEqual(status, 0, geod.log())
                self.assertLess(time.monotonic() - start, 3)
                self.assertEqual(geod.log()[1:], [
                    f"geotrace-geod: stopping on {name}: no new connections, finishing the open "
                    "ones",
                    "geotrace-geod: stopped"])
                for s in (idle1, idle2):
                    self.assertIsNotNone(read_until_closed(s, 1))
                    s.close()
                # HTTP/2 that has begun is told by GOAWAY (NO_ERROR, last
                # stream 1) before the close.
                goaways = []
                deadline = time.monotonic() + 2
                try:
                    while (frame := frames.next(deadline)) is not None:
                        if frame[0] == H2_GOAWAY:
                            goaways.append((int.from_bytes(frame[3][:4], "big") & 0x7FFFFFFF,
                                            int.from_bytes(frame[3][4:8], "big")))
                finally:
                    idle3.close()
                self.assertEqual(goaways, [(1, 0)], name)

    def test_a_request_under_way_is_answered_before_the_exit(self):
        with start_geod(self.scratch) as geod:
            s = tls_client(self.scratch, geod.port)
            s.sendall(b"GET /ip/192.0.2.1 HTTP/1.1\r\nHost: x\r\n")
            time.sleep(0.2)
            geod.send_signal(signal.SIGTERM)
            geod.wait_for_log("stopping on SIGTERM")
            time.sleep(0.5)
            # No new connections meanwhile.
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", geod.port), timeout=5).close()
            s.sendall(b"User-Agent: late\r\n\r\n")
            answer = read_until_closed(s, 10)
            s.close()
            self.assertIsNotNone(answer)
            head, body = answer.split(b"\r\n\r\n", 1)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
            self.assertIn(b"connection: close", head.lower())
            self.assertEqual(body.decode(), TOKYO)
            self.assertEqual(geod.stop(), 0)


    def test_no_memory_error_or_leak_under_valgrind(self):
        valgrind = shutil.which("valgrind")
        if valgrind is None:
            self.skipTest("valgrind is not installed")
        linked = subprocess.run(["ldd", GEOD], capture_output=True, text=True).stdout
        if "libasan" in linked:
            self.skipTest("the sanitizer build checks itself")
        log = self.scratch.path("valgrind.log")
        args = ["--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                f"--suppressions={os.path.join(HERE, 'valgrind.supp')}", f"--log-file={log}",
                GEOD, "--listen", "127.0.0.1:0", *self.scratch.tls_args(),
                *self.scratch.data_args(), "--threads", "2"]
        with Geod(valgrind, args) as geod:
            for protocol in ["--http2", "--http1.1"]:
                replies = curl(self.scratch, geod.port, ["/ip/192.0.2.1", "/ip/x", "/x"], protocol,
                               "--compressed")
                self.assertEqual([r[0] for r in replies], [200, 400, 404])
            mark = len(geod.log())
            geod.send_signal(signal.SIGHUP)
            geod.wait_for_log("reloaded on SIGHUP", after=mark, timeout=60)
            self.assertEqual(geod.stop(timeout=60), 0, geod.log())
        with open(log) as f:
            report = f.read()
        self.assertIn("ERROR SUMMARY: 0 errors", report, report)


class GeotraceLookupTest(unittest.TestCase):
    """geotrace's own lookup (getGeoStr) against geotrace-geod on port 443 of a
    namespace whose hosts file names the service. The service runs as nobody
    with CAP_NET_BIND_SERVICE alone, as its systemd unit runs it."""

    UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--no-new-privs",
                    "--inh-caps=-all,+net_bind_service", "--ambient-caps=-all,+net_bind_service",
                    "--bounding-set=-all,+net_bind_service"]
    NET_BIND_SERVICE = 1 << 10

    def test_summaries(self):
        import netns
        netns.require_root_or_skip()
        if BASE != f"https://{SERVICE_HOST}":
            self.skipTest(f"the lookup tool was built for {BASE}")
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv (util-linux) is not installed")
        scratch = Scratch()
        try:
            # Readable by nobody; the key is a throwaway.
            for root, dirs, files in os.walk(scratch.directory):
                os.chmod(root, 0o755)
                for name in files:
                    os.chmod(os.path.join(root, name), 0o644)
            with netns.Namespace("geod", {"127.0.0.1": SERVICE_HOST}) as ns:
                args = [*self.UNPRIVILEGED, GEOD, "--listen", "127.0.0.1:443", *scratch.tls_args(),
                        *scratch.data_args(), "--threads", "1"]
                with Geod(args[0], args[1:], ns=ns) as geod:
                    with open(f"/proc/{geod.process.pid}/status") as f:
                        status = dict(line.split(":", 1) for line in f.read().splitlines())
                    self.assertEqual(status["Uid"].split()[:2], ["65534", "65534"])
                    self.assertEqual(int(status["CapEff"], 16), self.NET_BIND_SERVICE)
                    self.assertEqual(int(status["CapBnd"], 16), self.NET_BIND_SERVICE)
                    cases = [
                        ("192.0.2.1", "Japan, Tokyo, Example Net  as64500"),
                        ("192.0.2.200", "Japan, Osaka, Example Net West  as64501"),
                        ("198.51.100.7", ", , Doc Net, Two  as64496"),
                        ("10.1.2.3", "Private-Use, special-purpose address, RFC 1918  as"),
                        ("8.8.8.8", ", ,   as"),
                    ]
                    env = {k: v for k, v in os.environ.items()
                           if not k.lower().endswith("_proxy") and not k.startswith("SSL_")}
                    env["SSL_CERT_FILE"] = scratch.ca
                    result = ns.exec([LOOKUP_TOOL, *[a for a, _ in cases]], env=env, check=False,
                                     timeout=120)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout.splitlines(), [s for _, s in cases])
                    self.assertEqual(geod.stop(), 0, geod.log())
        finally:
            scratch.remove()


BASE = None

if __name__ == "__main__":
    GEOD, LOOKUP_TOOL = sys.argv[1], sys.argv[2]
    BASE = os.environ.get("GEOTRACE_GEO_SERVICE_BASE", f"https://{SERVICE_HOST}")
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
