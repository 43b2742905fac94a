"""The geolocation lookup against real local HTTPS services.

Runs geo_lookup_tool inside a test namespace whose hosts file sends the
service's name to the services started there: nginx for the well-behaved
service, hostile_server.py for broken answers, connect_proxy.py as a proxy.

  test_geo_lookup.py TOOL [unittest arguments, e.g. a TestCase name]
"""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unicodedata
import urllib.parse
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lab"))

import netns  # noqa: E402
from connect_proxy import ConnectProxy  # noqa: E402
from geoservice import SERVICE_BASE, SERVICE_HOST, GeoService, TestPki  # noqa: E402
from hostile_server import HostileServer  # noqa: E402

TOOL = None
BASE = SERVICE_BASE
# Built with the tests (tests/geo/slow_load_shim.cc); ctest names it.
SLOW_LOAD_SHIM = os.environ.get("GEOTRACE_SLOW_LOAD_SHIM")
EMPTY_SUMMARY = ", ,   as"
STALL_SECONDS = 2

CERT_AND_PROXY_VARIABLES = ["SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "HTTPS_PROXY", "https_proxy",
                            "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"]

JAPAN = json.dumps({"error": 0, "data": {"country": "Japan", "city": "Tokyo", "isp": "Example Net",
                                         "asNumber": "64500", "continent": "Asia", "prov": "Kanto"}})
JAPAN_SUMMARY = "Japan, Tokyo, Example Net  as64500"


def lookup(ns, addresses, env=None, extra=(), wrapper=()):
    """Runs the tool in `ns` (under `wrapper`, a command prefix, if given);
    returns its output lines and the seconds it took."""
    lines, _, elapsed = lookup_with_stderr(ns, addresses, env, extra, wrapper)
    return lines, elapsed


def lookup_with_stderr(ns, addresses, env=None, extra=(), wrapper=()):
    """As lookup(), with what the tool wrote on stderr: lines, stderr, seconds."""
    environment = {k: v for k, v in os.environ.items() if k not in CERT_AND_PROXY_VARIABLES}
    environment.update(env or {})
    start = time.monotonic()
    # Bytes that are not UTF-8 come back as lone surrogates, which no
    # expected text holds.
    result = ns.exec([*wrapper, TOOL, *extra, *addresses], env=environment, check=False, timeout=120,
                     errors="surrogateescape")
    elapsed = time.monotonic() - start
    if result.returncode != 0:
        raise AssertionError(f"tool failed ({result.returncode}): {result.stderr}")
    lines = result.stdout.split("\n")
    assert lines[-1] == "", result.stdout
    return lines[:-1], result.stderr, elapsed


def terminal_safe(raw):
    """What a text of these bytes must show: every sequence that is not UTF-8
    and every control character replaced by U+FFFD."""
    text = raw.decode("utf-8", "replace")
    return "".join("\ufffd" if unicodedata.category(c) == "Cc" else c for c in text)


def request_failure(path, cause_start=""):
    return f'Get "{BASE}{path}": {cause_start}'


class NginxServiceTest(unittest.TestCase):
    """Well-formed and error answers from nginx, gzip, connection reuse."""

    ANSWERS = {
        "192.0.2.1": JAPAN,
        "192.0.2.2": json.dumps({"data": {"country": "", "city": "", "isp": "", "asNumber": ""}}),
        "192.0.2.3": json.dumps({"error": 1, "error_message": "reserved range"}),
        "192.0.2.4": json.dumps({"data": {"country": "Korea, Republic of", "city": "Seoul, Jung-gu",
                                          "isp": "Net, Inc.", "asNumber": "64501"}}),
        "192.0.2.5": json.dumps({"data": {"country": "Japan", "city": "Tokyo", "isp": "X", "asNumber": 64500}}),
        "192.0.2.6": "",
        "192.0.2.7": "{}",
        "192.0.2.8": json.dumps({"data": None}),
    }

    @classmethod
    def setUpClass(cls):
        cls.ns = netns.Namespace("geo", {"127.0.0.1": SERVICE_HOST})
        try:
            cls.service = GeoService(cls.ns, cls.ANSWERS).start()
        except BaseException:
            cls.ns.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.ns.remove()

    def env(self):
        return {"SSL_CERT_FILE": self.service.ca_file}

    def test_summaries_of_answers(self):
        cases = [
            ("192.0.2.1", JAPAN_SUMMARY),
            ("192.0.2.2", EMPTY_SUMMARY),
            ("192.0.2.3", EMPTY_SUMMARY),
            ("192.0.2.4", "Korea, Republic of, Seoul, Jung-gu, Net, Inc.  as64501"),
            ("192.0.2.6", "unexpected end of JSON input"),
            ("192.0.2.7", EMPTY_SUMMARY),
            ("192.0.2.8", EMPTY_SUMMARY),
        ]
        lines, _ = lookup(self.ns, [address for address, _ in cases], self.env())
        for (address, expected), line in zip(cases, lines, strict=True):
            self.assertEqual(line, expected, address)

    def test_number_for_as_number_is_a_mismatch_not_a_summary(self):
        (line,), _ = lookup(self.ns, ["192.0.2.5"], self.env())
        self.assertIn("asNumber", line)
        self.assertNotIn("Japan", line)

    def test_missing_address_gets_nginx_404_page(self):
        (line,), _ = lookup(self.ns, ["198.51.100.99"], self.env())
        self.assertEqual(line, "invalid character '<' looking for beginning of value")

    def test_lookups_share_one_http2_connection_and_gzip(self):
        before = len(self.service.access_log())
        addresses = ["192.0.2.1", "192.0.2.4", "192.0.2.1"]
        lines, _ = lookup(self.ns, addresses, self.env())
        self.assertEqual(lines[0], JAPAN_SUMMARY)
        self.assertEqual(lines[2], JAPAN_SUMMARY)
        entries = self.service.access_log()[before:]
        self.assertEqual([e["request"] for e in entries], [f"GET /ip/{a} HTTP/2.0" for a in addresses])
        self.assertEqual(len({e["connection"] for e in entries}), 1, entries)
        self.assertEqual([e["requests"] for e in entries], [1, 2, 3])
        self.assertTrue(all(e["gzipped"] for e in entries), entries)

    def test_reused_lookup_is_cheaper_than_the_first(self):
        lines, _ = lookup(self.ns, ["192.0.2.1"] * 6, self.env(), extra=["--time"])
        micros = [int(line.split("\t")[0]) for line in lines]
        self.assertTrue(all(line.endswith(JAPAN_SUMMARY) for line in lines), lines)
        reused = sorted(micros[1:])[len(micros[1:]) // 2]
        print(f"first lookup {micros[0]} us, reused-connection lookup median {reused} us", file=sys.stderr)
        self.assertLess(reused, micros[0])


    def test_probably_no_lookup_on_a_reused_http2_connection_stalls(self):
        # Probabilistic: a pass shows the fault absent only with high
        # likelihood. A lookup whose answer is already in hand must not wait
        # on the quiet socket: it showed as a wait of 1 s in some lookups
        # after the first. Slowing every system call of the tool (strace)
        # makes that window wide enough to be hit in most batches of runs.
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed")
        # The leak checker cannot run under ptrace; nothing else changes.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        env = {**self.env(), "ASAN_OPTIONS": asan}
        before = len(self.service.access_log())
        runs, per_run = 30, 6
        for run in range(runs):
            lines, _ = lookup(self.ns, ["192.0.2.1"] * per_run, env, extra=["--time"],
                              wrapper=[strace, "-f", "-o", os.devnull])
            self.assertEqual([line.split("\t", 1)[1] for line in lines], [JAPAN_SUMMARY] * per_run)
            reused_ms = [int(line.split("\t")[0]) / 1000 for line in lines[1:]]
            self.assertLess(max(reused_ms), 300, f"run {run}: reused-connection lookups took {reused_ms} ms")
        entries = self.service.access_log()[before:]
        self.assertEqual(len(entries), runs * per_run)
        self.assertEqual({e["protocol"] for e in entries}, {"HTTP/2.0"})
        self.assertEqual(len({e["connection"] for e in entries}), runs, "one connection per run")

    def test_idle_connection_sends_keepalive_probes_after_30_seconds(self):
        environment = {k: v for k, v in os.environ.items() if k not in CERT_AND_PROXY_VARIABLES}
        environment.update(self.env())
        tool = self.ns.popen([TOOL, "--hold-seconds", "5", "192.0.2.1"], env=environment,
                             stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(tool.stdout.readline().strip(), JAPAN_SUMMARY)
            # Right after the answer another timer (retransmission) may still be shown.
            deadline = time.monotonic() + 3
            while True:
                sockets = self.ns.exec(["ss", "-tnoH", "state", "established", "( dport = :443 )"]).stdout
                timers = re.findall(r"timer:\(keepalive,(?:(\d+)min)?(\d+)(?:\.\d+)?sec", sockets)
                if timers or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            self.assertEqual(len(timers), 1, sockets)
            minutes, seconds = timers[0]
            self.assertTrue(25 <= int(minutes or 0) * 60 + int(seconds) <= 30, sockets)
        finally:
            tool.kill()
            tool.wait()
            tool.stdout.close()


class Http11ServiceTest(unittest.TestCase):
    """nginx without HTTP/2: the client settles on HTTP/1.1 and keeps the connection."""

    def test_lookups_share_one_http11_connection(self):
        with netns.Namespace("geo11", {"127.0.0.1": SERVICE_HOST}) as ns, \
                GeoService(ns, {"192.0.2.1": JAPAN}, http2=False) as service:
            lines, _ = lookup(ns, ["192.0.2.1", "192.0.2.1"], {"SSL_CERT_FILE": service.ca_file})
            self.assertEqual(lines, [JAPAN_SUMMARY] * 2)
            entries = service.access_log()
            self.assertEqual([e["protocol"] for e in entries], ["HTTP/1.1"] * 2)
            self.assertEqual(len({e["connection"] for e in entries}), 1, entries)

    def test_service_on_another_address_of_the_namespace(self):
        with netns.Namespace("geoaddr", {"192.0.2.80": SERVICE_HOST}) as ns:
            ns.exec(["ip", "addr", "add", "192.0.2.80/32", "dev", "lo"])
            with GeoService(ns, {"192.0.2.1": JAPAN}, listen="192.0.2.80") as service:
                lines, _ = lookup(ns, ["192.0.2.1"], {"SSL_CERT_FILE": service.ca_file})
                self.assertEqual(lines, [JAPAN_SUMMARY])


class HostileServiceTest(unittest.TestCase):
    """Broken answers: each ends in its own failure text, and the client recovers."""

    BIG = 1024 * 1024
    PREFIX = '{"data":{"country":"'
    SUFFIX = '"}}'

    @classmethod
    def script(cls):
        fill = cls.BIG - len(cls.PREFIX) - len(cls.SUFFIX)
        return {
            "/ip/192.0.2.1": {"body": JAPAN},
            "/ip/192.0.2.2": {"body": JAPAN, "gzip": True},
            "/ip/192.0.2.3": {"body": JAPAN, "gzip": True, "mangle": "corrupt"},
            "/ip/192.0.2.4": {"body": JAPAN, "gzip": True, "mangle": "truncate"},
            "/ip/192.0.2.5": {"body": JAPAN, "content_length": len(JAPAN) + 50},
            "/ip/192.0.2.6": {"body": JAPAN, "chunked_close": True},
            "/ip/192.0.2.7": {"status": 500, "body": "<html><body>Internal Server Error</body></html>",
                              "headers": [["Content-Type", "text/html"]]},
            "/ip/192.0.2.8": {"status": 404, "body": '{"error":404,"error_message":"not found"}'},
            "/ip/192.0.2.9": {"body": ""},
            "/ip/192.0.2.10": {"body": cls.PREFIX + "x" * fill + cls.SUFFIX},
            "/ip/192.0.2.11": {"body": cls.PREFIX + "x" * (fill + 1) + cls.SUFFIX},
            "/ip/192.0.2.12": {"body": cls.PREFIX + "x" * (fill + 1) + cls.SUFFIX, "gzip": True},
            "/ip/192.0.2.13": {"stall_headers": 60},
            "/ip/192.0.2.14": {"body": JAPAN, "stall_after": 60},
        }

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="gt-geotest-")
        cls.ns = None
        try:
            pki = TestPki(cls.directory)
            cls.ca = pki.make_ca("hostile-ca")
            cert, key = pki.issue(cls.ca, SERVICE_HOST)
            cls.ns = netns.Namespace("geohost", {"127.0.0.1": SERVICE_HOST})
            cls.server = HostileServer(cls.ns, cls.script(), cert, key).__enter__()
        except BaseException:
            cls.cleanup()
            raise

    @classmethod
    def cleanup(cls):
        if getattr(cls, "server", None):
            cls.server.__exit__()
        if cls.ns:
            cls.ns.remove()
        shutil.rmtree(cls.directory, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls.cleanup()

    def run_tool(self, addresses):
        return lookup(self.ns, addresses, {"SSL_CERT_FILE": self.ca}, extra=["--stall-ms", str(STALL_SECONDS * 1000)])

    def test_request_carries_exactly_host_user_agent_and_gzip(self):
        before = len(self.server.requests())
        lines, _ = self.run_tool(["192.0.2.1"])
        self.assertEqual(lines, [JAPAN_SUMMARY])
        (request,) = self.server.requests()[before:]
        self.assertEqual(request["request"], "GET /ip/192.0.2.1 HTTP/1.1")
        self.assertEqual([name for name, _ in request["headers"]], ["Host", "User-Agent", "Accept-Encoding"])
        fields = dict(request["headers"])
        self.assertEqual(fields["Host"], SERVICE_HOST)
        self.assertRegex(fields["User-Agent"], r"^libcurl/\d+\.\d+\.\d+")
        self.assertEqual(fields["Accept-Encoding"], "gzip")

    def test_answers_and_their_texts(self):
        exact = {
            "192.0.2.1": JAPAN_SUMMARY,
            "192.0.2.2": JAPAN_SUMMARY,
            "192.0.2.7": "invalid character '<' looking for beginning of value",
            "192.0.2.8": EMPTY_SUMMARY,
            "192.0.2.9": "unexpected end of JSON input",
            "192.0.2.10": "x" * (self.BIG - len(self.PREFIX) - len(self.SUFFIX)) + ", ,   as",
            "192.0.2.11": "response body larger than 1048576 bytes",
            "192.0.2.12": "response body larger than 1048576 bytes",
        }
        # Body read failures: the cause alone, never the request form, and
        # never the answer the cut body began. A body cut short (of its
        # Content-Length, or mid-chunk) with no TLS close_notify is worded by
        # libcurl and its TLS library, apart by version (7.88: "transfer
        # closed with 50 bytes remaining"; 8.14 with OpenSSL 3.5: "OpenSSL
        # SSL_read: ... unexpected eof while reading"): there only that a
        # cause is given is checked; the gzip reader's words are ours.
        read_failures = {"192.0.2.3": "gzip: ", "192.0.2.4": "gzip: ", "192.0.2.5": "", "192.0.2.6": ""}
        addresses = list(exact) + list(read_failures) + ["192.0.2.1"]
        lines, _ = self.run_tool(addresses)
        self.assertEqual(len(lines), len(addresses))
        for address, line in zip(addresses, lines):
            if address in read_failures:
                self.assertTrue(line.startswith(read_failures[address]), f"{address}: {line}")
                self.assertFalse(line.startswith('Get "'), f"{address}: {line}")
                self.assertNotIn(line, ["", JAPAN_SUMMARY, EMPTY_SUMMARY], address)
            else:
                self.assertEqual(line, exact[address], address)
        self.assertEqual(lines[-1], JAPAN_SUMMARY, "the client works on after broken answers")

    def test_stalled_service_ends_within_the_bound(self):
        stalled = f"no data from the service for {STALL_SECONDS} s"
        cases = [
            ("192.0.2.13", request_failure("/ip/192.0.2.13", stalled)),  # before the headers
            ("192.0.2.14", stalled),                                    # part-way through the body
        ]
        for address, expected in cases:
            (line,), elapsed = self.run_tool([address])
            self.assertEqual(line, expected, address)
            self.assertGreaterEqual(elapsed, STALL_SECONDS - 0.5, address)
            self.assertLess(elapsed, STALL_SECONDS + 2, address)


class BoundsTest(unittest.TestCase):
    """The whole lookup's deadline and its cap on received bytes, against
    services that keep sending just enough, with short bounds so that each
    case ends in seconds; and a slow but steady answer that must get through."""

    STALL_MS, DEADLINE_MS, MAX_RECEIVED = 1000, 3000, 65536
    # Each pause is under the stall limit, so only the deadline can end these.
    PAUSE = 0.3

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="gt-geotest-")
        cls.ns = None
        try:
            pki = TestPki(cls.directory)
            cls.ca = pki.make_ca("bounds-ca")
            cert, key = pki.issue(cls.ca, SERVICE_HOST)
            cls.ns = netns.Namespace("geobound", {"127.0.0.1": SERVICE_HOST})
            steady_pieces = 6
            script = {
                "/ip/192.0.2.1": {"body": JAPAN},
                "/ip/192.0.2.20": {"body": JAPAN, "trickle_body": [cls.PAUSE, 1]},
                "/ip/192.0.2.21": {"body": JAPAN, "trickle_trailers": cls.PAUSE},
                "/ip/192.0.2.22": {"body": JAPAN, "trickle_headers": cls.PAUSE},
                "/ip/192.0.2.23": {"status": 302, "headers": [["Location", "/ip/192.0.2.1"]], "endless": "x"},
                "/ip/192.0.2.24": {"endless": "gzip_members"},
                # Pieces 0.6 of the stall limit apart, 3.6 s in all: only
                # bytes that reset the stall clock let it through.
                "/ip/192.0.2.25": {"body": JAPAN,
                                   "trickle_body": [0.6, -(-len(JAPAN) // steady_pieces)]},
            }
            cls.server = HostileServer(cls.ns, script, cert, key).__enter__()
        except BaseException:
            cls.cleanup()
            raise

    @classmethod
    def cleanup(cls):
        if getattr(cls, "server", None):
            cls.server.__exit__()
        if cls.ns:
            cls.ns.remove()
        shutil.rmtree(cls.directory, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls.cleanup()

    def run_tool(self, addresses, deadline_ms=DEADLINE_MS):
        return lookup(self.ns, addresses, {"SSL_CERT_FILE": self.ca},
                      extra=["--stall-ms", str(self.STALL_MS), "--deadline-ms", str(deadline_ms),
                             "--max-received-bytes", str(self.MAX_RECEIVED)])

    def test_trickling_service_is_cut_off_at_the_deadline_with_what_was_arriving(self):
        deadline = "lookup not done within 3 s"
        cases = [
            ("192.0.2.20", f"{deadline}, body still arriving"),
            ("192.0.2.21", f"{deadline}, trailers still arriving"),
            # Not "no data from the service": bytes did arrive, one at a time.
            ("192.0.2.22", request_failure("/ip/192.0.2.22", f"{deadline}, headers still arriving")),
        ]
        for address, expected in cases:
            lines, elapsed = self.run_tool([address, "192.0.2.1"])
            self.assertEqual(lines, [expected, JAPAN_SUMMARY], address)
            self.assertGreaterEqual(elapsed, self.DEADLINE_MS / 1000 - 0.1, address)
            self.assertLess(elapsed, self.DEADLINE_MS / 1000 + 1.5, address)

    def test_endless_input_is_cut_off_at_the_received_bytes_cap(self):
        capped = f"lookup received more than {self.MAX_RECEIVED} bytes"
        cases = [
            ("192.0.2.23", request_failure("/ip/192.0.2.23", capped)),  # a redirect's body
            ("192.0.2.24", capped),                                    # empty gzip members
        ]
        for address, expected in cases:
            lines, elapsed = self.run_tool([address, "192.0.2.1"])
            self.assertEqual(lines, [expected, JAPAN_SUMMARY], address)
            self.assertLess(elapsed, 2, address)

    def test_slow_but_steady_answer_gets_through(self):
        (line,), elapsed = self.run_tool(["192.0.2.25"], deadline_ms=10000)
        self.assertEqual(line, JAPAN_SUMMARY)
        self.assertGreater(elapsed, 2 * self.STALL_MS / 1000 + 1, "longer than twice the stall limit")


class RedirectTest(unittest.TestCase):
    """Our own redirect rules: statuses, Location, Referer and the limit."""

    # A lone C1 control (CSI in 8-bit terminals), a byte never in UTF-8, an
    # overlong "/", and a valid "é" that stays.
    RAW_BYTES = [b"\x9b", b"\xff", b"\xc0\xaf", b"\xc3\xa9"]
    BAD_LOCATIONS = {"badloc1": b"https://[::1\x9b", "badloc2": b"http://[\xff\xc0\xaf\x1b[2J"}

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="gt-geotest-")
        cls.ns = None
        cls.servers = []
        try:
            pki = TestPki(cls.directory)
            cls.ca = pki.make_ca("redirect-ca")
            cert, key = pki.issue(cls.ca, SERVICE_HOST)
            cls.ns = netns.Namespace("georedir", {"127.0.0.1": SERVICE_HOST})
            script = {"/ip/192.0.2.1": {"body": JAPAN},
                      "/ip/loop": {"status": 302, "headers": [["Location", "/ip/loop"]]},
                      "/ip/down": {"status": 302,
                                   "headers": [["Location", f"http://{SERVICE_HOST}:8080/ip/192.0.2.1"]]},
                      "/ip/final307": {"status": 307, "body": JAPAN},
                      "/ip/final308": {"status": 308, "body": JAPAN}}
            for status in (301, 302, 303, 307, 308):
                script[f"/ip/{status}"] = {"status": status, "headers": [["Location", "192.0.2.1"]],
                                           "body": "moved"}
                script[f"/ip/bare{status}"] = {"status": status, "body": JAPAN}
            for status in (300, 304, 305, 306):
                script[f"/ip/{status}"] = {"status": status, "headers": [["Location", "192.0.2.1"]],
                                           "body": "{}"}
            # Raw bytes in Location (header values go out as latin-1).
            for raw in cls.RAW_BYTES:
                path = "/ip/loop" + raw.decode("latin-1")
                script[path] = {"status": 302, "headers": [["Location", path]]}
            for name, location in cls.BAD_LOCATIONS.items():
                script[f"/ip/{name}"] = {"status": 302, "headers": [["Location", location.decode("latin-1")]]}
            cls.server = HostileServer(cls.ns, script, cert, key).__enter__()
            cls.servers.append(cls.server)
            cls.plain = HostileServer(cls.ns, {"/ip/192.0.2.1": {"body": JAPAN}}, port=8080, plain=True).__enter__()
            cls.servers.append(cls.plain)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers:
            server.__exit__()
        if cls.ns:
            cls.ns.remove()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def run_tool(self, addresses):
        return lookup(self.ns, addresses, {"SSL_CERT_FILE": self.ca})

    def test_redirect_statuses(self):
        cases = [
            ("301", JAPAN_SUMMARY), ("302", JAPAN_SUMMARY), ("303", JAPAN_SUMMARY),
            ("307", JAPAN_SUMMARY), ("308", JAPAN_SUMMARY),
            ("bare307", JAPAN_SUMMARY), ("bare308", JAPAN_SUMMARY),
            ("300", EMPTY_SUMMARY), ("304", "unexpected end of JSON input"), ("305", EMPTY_SUMMARY), ("306", EMPTY_SUMMARY),
        ]
        for status in ("301", "302", "303"):
            cases.append((f"bare{status}", request_failure(f"/ip/bare{status}")))
        lines, _ = self.run_tool([path for path, _ in cases])
        for (path, expected), line in zip(cases, lines, strict=True):
            if expected.startswith("Get "):
                self.assertTrue(line.startswith(expected), f"{path}: {line}")
                self.assertIn(path[-3:], line[len(expected):])
                self.assertIn("Location", line[len(expected):])
            else:
                self.assertEqual(line, expected, path)

    def test_followed_request_names_the_previous_address_as_referer(self):
        before = len(self.server.requests())
        lines, _ = self.run_tool(["302"])
        self.assertEqual(lines, [JAPAN_SUMMARY])
        first, second = self.server.requests()[before:]
        self.assertEqual(second["path"], "/ip/192.0.2.1")
        self.assertEqual([n for n, _ in second["headers"]], ["Host", "User-Agent", "Referer", "Accept-Encoding"])
        self.assertEqual(dict(second["headers"])["Referer"], f"{BASE}/ip/302")
        self.assertNotIn("Referer", dict(first["headers"]))

    def test_no_referer_from_https_down_to_http(self):
        before = len(self.plain.requests())
        lines, _ = self.run_tool(["down"])
        self.assertEqual(lines, [JAPAN_SUMMARY])
        (request,) = self.plain.requests()[before:]
        self.assertEqual([n for n, _ in request["headers"]], ["Host", "User-Agent", "Accept-Encoding"])

    def test_tenth_redirect_answer_stops_the_lookup(self):
        before = len(self.server.requests())
        lines, _ = self.run_tool(["loop", "192.0.2.1"])
        self.assertEqual(lines, ['Get "/ip/loop": stopped after 10 redirects', JAPAN_SUMMARY])
        paths = [r["path"] for r in self.server.requests()[before:]]
        self.assertEqual(paths, ["/ip/loop"] * 10 + ["/ip/192.0.2.1"])

    def test_raw_bytes_of_location_reach_failure_texts_replaced(self):
        loops = [("loop" + urllib.parse.quote_from_bytes(raw),
                  f'Get "/ip/loop{terminal_safe(raw)}": stopped after 10 redirects') for raw in self.RAW_BYTES]
        self.assertEqual(loops[3][1], 'Get "/ip/loop\u00e9": stopped after 10 redirects')
        lines, _ = self.run_tool([address for address, _ in loops])
        for (address, expected), line in zip(loops, lines, strict=True):
            self.assertEqual(line, expected, address)
        names = list(self.BAD_LOCATIONS)
        lines, _ = self.run_tool(names)
        for name, line in zip(names, lines, strict=True):
            shown = terminal_safe(self.BAD_LOCATIONS[name])
            expected = request_failure(f"/ip/{name}", f'failed to parse Location header "{shown}": ')
            self.assertTrue(line.startswith(expected), f"{name}: {line!r}")
            self.assertEqual(line, terminal_safe(line.encode("utf-8", "surrogateescape")), name)

    def test_nginx_return_redirects(self):
        with netns.Namespace("geongx", {"127.0.0.1": SERVICE_HOST}) as ns, \
                GeoService(ns, {"192.0.2.1": JAPAN},
                           redirects={"/ip/192.0.2.50": (301, "/ip/192.0.2.1"),
                                      "/ip/192.0.2.51": (302, "/ip/192.0.2.51")}) as service:
            lines, _ = lookup(ns, ["192.0.2.50", "192.0.2.51"], {"SSL_CERT_FILE": service.ca_file})
            self.assertEqual(lines, [JAPAN_SUMMARY, f'Get "{BASE}/ip/192.0.2.51": stopped after 10 redirects'])
            entries = service.access_log()
            self.assertEqual(len(entries), 12)
            self.assertEqual(len({e["connection"] for e in entries}), 1)


class CertificateTest(unittest.TestCase):
    """Trust through SSL_CERT_FILE and SSL_CERT_DIR; untrusted and misnamed certificates."""

    def test_trust_cases(self):
        with netns.Namespace("geocert", {"127.0.0.1": SERVICE_HOST}) as ns, \
                GeoService(ns, {"192.0.2.1": JAPAN}) as service:
            other = TestPki(os.path.join(service.directory, "other")).make_ca("other-ca")
            cases = [
                ({"SSL_CERT_FILE": service.ca_file}, JAPAN_SUMMARY),
                ({"SSL_CERT_DIR": service.ca_dir}, JAPAN_SUMMARY),
                ({"SSL_CERT_FILE": other, "SSL_CERT_DIR": service.ca_dir}, JAPAN_SUMMARY),
                ({"SSL_CERT_FILE": other}, request_failure("/ip/192.0.2.1", "SSL certificate problem")),
                ({}, request_failure("/ip/192.0.2.1", "SSL certificate problem")),
                ({"CURL_CA_BUNDLE": service.ca_file}, request_failure("/ip/192.0.2.1", "SSL certificate problem")),
            ]
            for env, expected in cases:
                (line,), _ = lookup(ns, ["192.0.2.1"], env)
                self.assertTrue(line.startswith(expected), f"{sorted(env)}: {line}")

    def test_certificate_for_another_name_is_refused(self):
        with netns.Namespace("geoname", {"127.0.0.1": SERVICE_HOST}) as ns, \
                GeoService(ns, {"192.0.2.1": JAPAN}, host="another-service.invalid") as service:
            (line,), _ = lookup(ns, ["192.0.2.1"], {"SSL_CERT_FILE": service.ca_file})
            self.assertTrue(line.startswith(request_failure("/ip/192.0.2.1")), line)
            self.assertIn(SERVICE_HOST, line[len(request_failure("/ip/192.0.2.1")):])

    def test_stalled_tls_handshake_ends_after_ten_seconds(self):
        with tempfile.TemporaryDirectory(prefix="gt-geotest-") as directory, \
                netns.Namespace("geotls", {"127.0.0.1": SERVICE_HOST}) as ns:
            pki = TestPki(directory)
            ca = pki.make_ca("tls-ca")
            cert, key = pki.issue(ca, SERVICE_HOST)
            with HostileServer(ns, {}, cert, key, tls_stall=True):
                (line,), elapsed = lookup(ns, ["192.0.2.1"], {"SSL_CERT_FILE": ca})
            self.assertEqual(line, request_failure("/ip/192.0.2.1", "TLS handshake timeout"))
            self.assertGreaterEqual(elapsed, 9.5)
            self.assertLess(elapsed, 14)


SYSTEM_CERT_DIR = "/etc/ssl/certs"
SYSTEM_BUNDLE = "ca-certificates.crt"
HASHED_NAME = re.compile(r"^[0-9a-f]{8}\.r?[0-9]+$")


def machine_store_state():
    """The machine's trust store as the tests must leave it: its entries, and
    no mount on it in this namespace."""
    entries = sorted((name, os.readlink(os.path.join(SYSTEM_CERT_DIR, name))
                      if os.path.islink(os.path.join(SYSTEM_CERT_DIR, name)) else "")
                     for name in os.listdir(SYSTEM_CERT_DIR))
    with open("/proc/self/mountinfo") as f:
        mounted = any(line.split()[4] == SYSTEM_CERT_DIR for line in f)
    return entries, mounted


def system_store_wrapper(store):
    """A command prefix that runs the tool with `store` bind-mounted over the
    system's trust store, in a mount namespace of its own."""
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", store, SYSTEM_CERT_DIR]


def store_copy(directory, ca, hashed, in_bundle, keep_hashes=True):
    """A copy of the machine's store; `ca` linked in under its hash
    (`hashed`) and appended to the bundle (`in_bundle`); with
    keep_hashes=False every hashed link is gone, the bundle stays."""
    copy = os.path.join(directory, "certs")
    shutil.copytree(SYSTEM_CERT_DIR, copy, symlinks=True)
    if not keep_hashes:
        for name in os.listdir(copy):
            if HASHED_NAME.match(name):
                os.remove(os.path.join(copy, name))
    if in_bundle:
        with open(ca) as src, open(os.path.join(copy, SYSTEM_BUNDLE), "a") as bundle:
            bundle.write(src.read())
    if hashed:
        shutil.copy(ca, os.path.join(copy, "geotrace-test-ca.pem"))
        subprocess.run(["openssl", "rehash", copy], check=True, capture_output=True)
    return copy


# Today's text for a service certificate whose issuer no trusted root is.
UNTRUSTED_ISSUER = request_failure("/ip/192.0.2.1", "SSL certificate problem: unable to get local issuer certificate")


class SystemStoreTest(unittest.TestCase):
    """No SSL_CERT_FILE or SSL_CERT_DIR: the system's roots, read from the hashed
    directory when it has hashed links, else from the bundle. Each case runs
    on a copy of the machine's store, bind-mounted over it for the tool alone."""

    UNTRUSTED = UNTRUSTED_ISSUER

    def store(self, directory, ca, hashed, in_bundle, keep_hashes=True):
        copy = store_copy(directory, ca, hashed, in_bundle, keep_hashes)
        hashes = [n for n in os.listdir(copy) if HASHED_NAME.match(n)]
        self.assertEqual(bool(hashes), keep_hashes or hashed, "the copy is not what the case needs")
        return copy

    def test_trust_of_the_system_store(self):
        before = machine_store_state()
        self.assertFalse(before[1], f"{SYSTEM_CERT_DIR} is already a mount point here")
        with netns.Namespace("geosys", {"127.0.0.1": SERVICE_HOST}) as ns, \
                GeoService(ns, {"192.0.2.1": JAPAN}) as service:
            other = TestPki(os.path.join(service.directory, "other")).make_ca("other-ca")
            # Today's text for a root outside the trusted set, from a file.
            (refused_by_file,), _ = lookup(ns, ["192.0.2.1"], {"SSL_CERT_FILE": other})
            self.assertEqual(refused_by_file, self.UNTRUSTED)
            cases = [
                # what, the store's copy (hashed, in bundle, hashed links kept), variables, answer
                ("root of the store", (True, True, True), {}, JAPAN_SUMMARY),
                ("root outside the store", (False, False, True), {}, self.UNTRUSTED),
                # Never rehashed (no hashed link at all): the bundle trusts.
                ("no hashed links, root in the bundle", (False, True, False), {}, JAPAN_SUMMARY),
                ("no hashed links, root outside", (False, False, False), {}, self.UNTRUSTED),
                # With hashed links the directory alone is read, never the bundle.
                ("root hashed only", (True, False, True), {}, JAPAN_SUMMARY),
                ("root in the bundle only", (False, True, True), {}, self.UNTRUSTED),
                # Named roots as before: libcurl's built-in directory stays behind SSL_CERT_FILE.
                ("SSL_CERT_FILE of another root, root of the store", (True, True, True),
                 {"SSL_CERT_FILE": other}, JAPAN_SUMMARY),
                ("SSL_CERT_DIR of the service's root, root outside the store", (False, False, True),
                 {"SSL_CERT_DIR": service.ca_dir}, JAPAN_SUMMARY),
                ("CURL_CA_BUNDLE is not read", (False, False, True),
                 {"CURL_CA_BUNDLE": service.ca_file}, self.UNTRUSTED),
            ]
            for what, (hashed, in_bundle, keep_hashes), env, expected in cases:
                with self.subTest(what), tempfile.TemporaryDirectory(prefix="gt-geostore-") as directory:
                    store = self.store(directory, service.ca_file, hashed, in_bundle, keep_hashes)
                    (line,), _ = lookup(ns, ["192.0.2.1"], env, wrapper=system_store_wrapper(store))
                    self.assertEqual(line, expected, what)
        self.assertEqual(machine_store_state(), before, "the machine's store changed")


class ServiceCertificateTest(unittest.TestCase):
    """The certificate file the build names (here --service-cert, "" for
    none), trusted beside the roots of every trust choice and by the lookup
    alone: a service with a self-signed certificate that is no CA, as the
    packaged one has, and one whose certificate a CA issued."""

    def lookup_one(self, ns, certificate, env=None, wrapper=()):
        (line,), _ = lookup(ns, ["192.0.2.1"], env, extra=["--service-cert", certificate], wrapper=wrapper)
        return line

    def test_self_signed_service(self):
        before = machine_store_state()
        with tempfile.TemporaryDirectory(prefix="gt-geoscert-") as directory, \
                netns.Namespace("geoscself", {"127.0.0.1": SERVICE_HOST}) as ns:
            pki = TestPki(directory)
            served, key = pki.self_signed(SERVICE_HOST)
            other, _ = pki.self_signed(SERVICE_HOST)  # the same name, another key
            other_ca = pki.make_ca("other-ca")
            with GeoService(ns, {"192.0.2.1": JAPAN}, certificate=(served, key)) as service:
                today = self.lookup_one(ns, "")
                self.assertTrue(today.startswith(request_failure("/ip/192.0.2.1", "SSL certificate problem")),
                                today)
                cases = [
                    # what, named file, variables, answer
                    ("the served certificate, system store", served, {}, JAPAN_SUMMARY),
                    ("beside SSL_CERT_FILE of another root", served, {"SSL_CERT_FILE": other_ca}, JAPAN_SUMMARY),
                    ("beside SSL_CERT_DIR", served, {"SSL_CERT_DIR": service.ca_dir}, JAPAN_SUMMARY),
                    ("another certificate for the name", other, {}, today),
                    ("a missing file", os.path.join(directory, "missing.pem"), {}, today),
                    ("a directory", directory, {}, today),
                    ("CURL_CA_BUNDLE is still not read", "", {"CURL_CA_BUNDLE": served}, today),
                ]
                for what, named, env, expected in cases:
                    with self.subTest(what):
                        self.assertEqual(self.lookup_one(ns, named, env), expected, what)

                # The connection opened ahead carries both lookups, one TLS handshake.
                mark = len(service.access_log())
                lines, _ = lookup(ns, ["192.0.2.1", "192.0.2.1"], extra=["--service-cert", served])
                self.assertEqual(lines, [JAPAN_SUMMARY] * 2)
                entries = service.access_log()[mark:]
                self.assertEqual([e["requests"] for e in entries], [1, 2], entries)
        self.assertEqual(machine_store_state(), before, "the machine's store changed")

    def test_roots_stay_beside_it(self):
        before = machine_store_state()
        with netns.Namespace("geoscca", {"127.0.0.1": SERVICE_HOST}) as ns, \
                GeoService(ns, {"192.0.2.1": JAPAN}) as service:
            unrelated, _ = TestPki(os.path.join(service.directory, "self")).self_signed(SERVICE_HOST)
            cases = [
                # what, the store's copy (hashed, in bundle, hashed links kept) or None, variables, answer
                ("the CA in the system store", (True, True, True), {}, JAPAN_SUMMARY),
                ("the CA in the bundle of a store never rehashed", (False, True, False), {}, JAPAN_SUMMARY),
                ("the CA nowhere", (False, False, True), {}, UNTRUSTED_ISSUER),
                ("the CA in SSL_CERT_FILE", None, {"SSL_CERT_FILE": service.ca_file}, JAPAN_SUMMARY),
                ("the CA in SSL_CERT_DIR", None, {"SSL_CERT_DIR": service.ca_dir}, JAPAN_SUMMARY),
            ]
            for what, copy, env, expected in cases:
                with self.subTest(what), tempfile.TemporaryDirectory(prefix="gt-geoscstore-") as directory:
                    wrapper = system_store_wrapper(store_copy(directory, service.ca_file, *copy)) if copy else ()
                    self.assertEqual(self.lookup_one(ns, unrelated, env, wrapper), expected, what)
        self.assertEqual(machine_store_state(), before, "the machine's store changed")


# Names that libcurl answers itself, with 127.0.0.1 and ::1, never asking the resolver.
LOOPBACK_NAME = SERVICE_HOST.lower() == "localhost" or SERVICE_HOST.lower().endswith(".localhost")


class NameAndConnectionTest(unittest.TestCase):
    def test_unresolvable_and_refused(self):
        with netns.Namespace("geodns") as ns:
            (line,), _ = lookup(ns, ["192.0.2.1"])
            if LOOPBACK_NAME:
                # Nothing listens on this namespace's own loopback.
                self.assertTrue(line.startswith(request_failure("/ip/192.0.2.1", "Failed to connect")), line)
            else:
                self.assertEqual(line, request_failure("/ip/192.0.2.1", f"Could not resolve host: {SERVICE_HOST}"))
            ns.write_hosts({"127.0.0.1": SERVICE_HOST})
            (line,), _ = lookup(ns, ["192.0.2.1"])
            self.assertTrue(line.startswith(request_failure("/ip/192.0.2.1", "Failed to connect")), line)


    def test_connection_set_up_gives_up_after_30_seconds(self):
        with netns.Namespace("geosyn", {"127.0.0.1": SERVICE_HOST}) as ns:
            # Every SYN to the service vanishes: the connect never completes.
            ns.exec(["nft", "add table inet geotrace_test"])
            ns.exec(["nft", "add chain inet geotrace_test out { type filter hook output priority 0 ; }"])
            ns.exec(["nft", "add rule inet geotrace_test out tcp dport 443 drop"])
            (line,), elapsed = lookup(ns, ["192.0.2.1"])
            self.assertEqual(line, request_failure("/ip/192.0.2.1", "connection not set up within 30 s"))
            self.assertGreaterEqual(elapsed, 29.5)
            self.assertLess(elapsed, 33)


class ProxyTest(unittest.TestCase):
    """Which variables choose the proxy and exempt the service; credentials never shown."""

    UPPER, LOWER, PLAIN = 3128, 3129, 3130

    @classmethod
    def setUpClass(cls):
        cls.ns = netns.Namespace("geoproxy", {"127.0.0.1": SERVICE_HOST})
        cls.running = []
        try:
            cls.service = GeoService(cls.ns, {"192.0.2.1": JAPAN}).start()
            cls.running.append(cls.service.stop)
            cls.proxies = {}
            for port in (cls.UPPER, cls.LOWER, cls.PLAIN):
                proxy = ConnectProxy(cls.ns, port).__enter__()
                cls.running.append(proxy.__exit__)
                cls.proxies[port] = proxy
            cls.guarded = ConnectProxy(cls.ns, 3131, require_auth=base64.b64encode(b"right:pass").decode())
            cls.guarded.__enter__()
            cls.running.append(cls.guarded.__exit__)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for stop in reversed(cls.running):
            stop()
        cls.ns.remove()

    def proxy_url(self, port):
        return f"http://127.0.0.1:{port}"

    def test_variable_precedence_and_exemption(self):
        up, low, plain = self.proxy_url(self.UPPER), self.proxy_url(self.LOWER), self.proxy_url(self.PLAIN)
        cases = [
            ({"HTTPS_PROXY": up, "https_proxy": low}, self.UPPER),
            ({"HTTPS_PROXY": "", "https_proxy": low}, self.LOWER),
            ({"https_proxy": low}, self.LOWER),
            ({"HTTP_PROXY": plain, "http_proxy": plain, "ALL_PROXY": plain}, None),
            ({"HTTPS_PROXY": up, "NO_PROXY": SERVICE_HOST, "no_proxy": "other.invalid"}, None),
            ({"HTTPS_PROXY": up, "NO_PROXY": "", "no_proxy": SERVICE_HOST}, None),
            ({"HTTPS_PROXY": up, "NO_PROXY": "other.invalid", "no_proxy": SERVICE_HOST}, self.UPPER),
        ]
        if "." in SERVICE_HOST:
            cases.append(({"HTTPS_PROXY": up, "NO_PROXY": "." + SERVICE_HOST.split(".", 1)[1]}, None))
        for env, expected_port in cases:
            counts = {port: len(p.connects()) for port, p in self.proxies.items()}
            lines, _ = lookup(self.ns, ["192.0.2.1", "192.0.2.1"], {"SSL_CERT_FILE": self.service.ca_file, **env})
            self.assertEqual(lines, [JAPAN_SUMMARY] * 2, env)
            for port, proxy in self.proxies.items():
                new = proxy.connects()[counts[port]:]
                if port == expected_port:
                    self.assertEqual([c["target"] for c in new], [f"{SERVICE_HOST}:443"], env)
                else:
                    self.assertEqual(new, [], f"{env} went through {port}")

    def test_environment_is_read_once(self):
        up = self.proxy_url(self.UPPER)
        other = TestPki(os.path.join(self.service.directory, "other")).make_ca("other-ca")
        before = len(self.proxies[self.UPPER].connects())
        # Trusted roots and proxy are taken when the client's settings are
        # built, as the process starts; later changes of the environment,
        # even before the first lookup, play no part.
        lines, _ = lookup(self.ns, [f"SSL_CERT_FILE={other}", f"HTTPS_PROXY={up}", "192.0.2.1", "192.0.2.1"],
                          {"SSL_CERT_FILE": self.service.ca_file})
        self.assertEqual(lines, [JAPAN_SUMMARY] * 2)
        self.assertEqual(self.proxies[self.UPPER].connects()[before:], [])
        # Proxy set at start: used, and still used once unset.
        lines, _ = lookup(self.ns, ["192.0.2.1", "HTTPS_PROXY=", "192.0.2.1"],
                          {"SSL_CERT_FILE": self.service.ca_file, "HTTPS_PROXY": up})
        self.assertEqual(lines, [JAPAN_SUMMARY] * 2)
        self.assertEqual(len(self.proxies[self.UPPER].connects()[before:]), 1, "one tunnel for both lookups")

    def test_credentials_are_never_printed(self):
        cases = [
            f"http://agent:hunter2@127.0.0.1:{3131}",        # refused with 407
            "http://agent:hunter2@127.0.0.1:9",              # nothing listens
            f"http://agent:hunter2@{SERVICE_HOST}.nowhere:1",  # does not resolve
        ]
        for proxy in cases:
            (line,), _ = lookup(self.ns, ["192.0.2.1"], {"SSL_CERT_FILE": self.service.ca_file,
                                                         "HTTPS_PROXY": proxy})
            self.assertTrue(line.startswith(request_failure("/ip/192.0.2.1")), line)
            self.assertNotIn("hunter2", line)
            self.assertNotIn("agent:", line)
        (refused,) = self.guarded.connects()[-1:]
        self.assertEqual(refused["authorization"], "Basic " + base64.b64encode(b"agent:hunter2").decode())


class ConnectAheadTest(unittest.TestCase):
    """The service's TCP connection is opened while libcurl loads and carries
    the lookups; never when a proxy applies. The slow-load shim, loaded as the
    HTTP library, holds the load until this process has an established
    connection to port 443 (at most 2 s) and says whether it had one. Each
    case has a namespace and nginx of its own, and counts the connections
    opened to port 443 there."""

    KOREA = json.dumps({"data": {"country": "Korea, Republic of", "city": "Seoul", "isp": "Net, Inc.",
                                 "asNumber": "64501"}})
    KOREA_SUMMARY = "Korea, Republic of, Seoul, Net, Inc.  as64501"
    SHIM_LINE = re.compile(r"^connected while loading: (\S+)$", re.M)
    PROXY_PORT = 3128

    def setUp(self):
        self.ns = netns.Namespace("geoahead", {"127.0.0.1": SERVICE_HOST})
        self.addCleanup(self.ns.remove)
        # Every SYN that arrives for port 443 is one connection opened to the service.
        self.ns.exec(["nft", "add table inet geotrace_count"])
        self.ns.exec(["nft", "add chain inet geotrace_count in { type filter hook input priority 0 ; }"])
        self.ns.exec(["nft", "add rule inet geotrace_count in tcp dport 443 tcp flags & (syn | ack) == syn counter"])
        self.service = GeoService(self.ns, {"192.0.2.1": JAPAN, "192.0.2.4": self.KOREA}).start()
        self.addCleanup(self.service.stop)

    def env(self):
        return {"SSL_CERT_FILE": self.service.ca_file}

    def shim(self):
        if not SLOW_LOAD_SHIM:
            self.skipTest("GEOTRACE_SLOW_LOAD_SHIM does not name the slow-load shim")
        return ["--library", SLOW_LOAD_SHIM]

    def connections_opened(self):
        rule = self.ns.exec(["nft", "list chain inet geotrace_count in"]).stdout
        counted = re.findall(r"counter packets (\d+)", rule)
        self.assertEqual(len(counted), 1, rule)
        return int(counted[0])

    def shim_said(self, stderr):
        return self.SHIM_LINE.findall(stderr)

    def assert_one_connection(self, addresses):
        entries = self.service.access_log()
        self.assertEqual([e["request"] for e in entries], [f"GET /ip/{a} HTTP/2.0" for a in addresses])
        self.assertEqual(len({e["connection"] for e in entries}), 1, entries)
        self.assertEqual([e["requests"] for e in entries], list(range(1, len(addresses) + 1)))

    def test_connection_opened_while_loading_carries_the_lookups(self):
        addresses = ["192.0.2.1", "192.0.2.4"]
        lines, stderr, _ = lookup_with_stderr(self.ns, addresses, self.env(), extra=self.shim())
        self.assertEqual(lines, [JAPAN_SUMMARY, self.KOREA_SUMMARY])
        self.assertEqual(self.shim_said(stderr), ["yes"], stderr)
        self.assert_one_connection(addresses)
        # The connection open while loading is the one the requests came on.
        self.assertEqual(self.connections_opened(), 1)

    def test_no_direct_connection_when_a_proxy_applies(self):
        addresses = ["192.0.2.1", "192.0.2.4"]
        with ConnectProxy(self.ns, self.PROXY_PORT) as proxy:
            env = {**self.env(), "HTTPS_PROXY": f"http://127.0.0.1:{self.PROXY_PORT}"}
            lines, stderr, _ = lookup_with_stderr(self.ns, addresses, env, extra=self.shim())
            connects = proxy.connects()
        self.assertEqual(lines, [JAPAN_SUMMARY, self.KOREA_SUMMARY])
        self.assertEqual(self.shim_said(stderr), ["no"], stderr)
        self.assertEqual([c["target"] for c in connects], [f"{SERVICE_HOST}:443"])
        self.assert_one_connection(addresses)
        self.assertEqual(self.connections_opened(), 1, "the proxy's tunnel alone")

    def test_an_address_that_never_answers_holds_the_lookup_no_longer_than_libcurl_would(self):
        # The name's first address (::1) drops every SYN; the service is on
        # its IPv4 address. libcurl tries the other family 200 ms after the
        # first, and so must the connection opened ahead.
        self.ns.write_hosts([("::1", SERVICE_HOST), ("127.0.0.1", SERVICE_HOST)])
        self.ns.exec(["nft", "add rule inet geotrace_count in meta nfproto ipv6 tcp dport 443 drop"])
        addresses = ["192.0.2.1", "192.0.2.4"]
        lines, elapsed = lookup(self.ns, addresses, self.env())
        self.assertEqual(lines, [JAPAN_SUMMARY, self.KOREA_SUMMARY])
        self.assertLess(elapsed, 5)
        self.assert_one_connection(addresses)

    def test_a_first_address_that_never_answers_gives_way_to_the_next_of_its_family(self):
        # Two IPv4 addresses, the first dropping every SYN: libcurl gives the
        # first half its connect time and then tries the next (some 20 s);
        # the connection opened ahead must not hold out for the whole 30 s.
        # The resolver sorts the dead address first: both are the namespace's
        # own, and the dead one is also the source address of the other.
        # The name is one that the hosts file alone resolves, whatever the
        # build's (libcurl answers localhost itself, with loopback).
        dead, live = "192.0.2.10", "192.0.2.11"
        name = "two-addresses.geotrace.test"
        for address in (dead, live):
            self.ns.exec(["ip", "address", "add", f"{address}/24", "dev", "lo"])
        self.ns.write_hosts([(dead, name), (live, name)])
        self.ns.exec(["nft", f"add rule inet geotrace_count in ip daddr {dead} tcp dport 443 drop"])
        service = GeoService(self.ns, {"192.0.2.1": JAPAN, "192.0.2.4": self.KOREA}, listen=live, host=name).start()
        self.addCleanup(service.stop)
        addresses = ["192.0.2.1", "192.0.2.4"]
        lines, elapsed = lookup(self.ns, addresses, {"SSL_CERT_FILE": service.ca_file},
                                extra=["--base", f"https://{name}"])
        self.assertEqual(lines, [JAPAN_SUMMARY, self.KOREA_SUMMARY])
        self.assertGreater(elapsed, 5, "the dead address was not tried first")
        self.assertLess(elapsed, 25)
        entries = service.access_log()
        self.assertEqual([e["request"] for e in entries], [f"GET /ip/{a} HTTP/2.0" for a in addresses])
        self.assertEqual(len({e["connection"] for e in entries}), 1, entries)

    def test_first_connection_accepted_carries_every_lookup(self):
        addresses = ["192.0.2.1", "192.0.2.4", "192.0.2.1", "192.0.2.4"]
        lines, _ = lookup(self.ns, addresses, self.env())
        self.assertEqual(lines, [JAPAN_SUMMARY, self.KOREA_SUMMARY] * 2)
        self.assert_one_connection(addresses)
        # A connection opened ahead and not handed over would be a second one.
        self.assertEqual(self.connections_opened(), 1)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_geo_lookup.py TOOL [unittest arguments]")
    TOOL = os.path.abspath(sys.argv[1])
    netns.require_root_or_skip()
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
