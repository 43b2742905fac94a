#!/usr/bin/env python3
"""The route map in a real browser: Debian's chromium, headless, in a network
namespace of the test's own that has nothing but its loopback, against one
geotrace-geod on it (TLS, port 443, the build's service name) and against
the file that geotrace-map wrote from the same service.

  test_map_browser.py GEOD GEOTRACE_MAP GEODATA_DIR [unittest args]

The traces are the demo's (scripts/demo-topology.json gives the locations
and coordinates, the overlay of the service), as geotrace prints them.
Checked for each case, both on the page the service answers to POST /map and
in the file: the hops in TTL order with their coordinates, the silent one
listed, which are blamed, and that a router name holding markup is shown as
text with no script run. A screenshot is checked by pixel (land and sea
where they are, each hop's point where its coordinates project) and the
browser's network log for any request that left the page's own origin.
Last, the figures: the time to the drawn map for 30 hops, the file's size,
and POST /map in the service.

chromium runs as root here, so it needs --no-sandbox (its sandbox refuses
root); the namespace is the confinement. The land comes from GEODATA_DIR
(scripts/fetch-geodata.sh's land-110m.json and topojson-client.min.js),
fetched once there when missing. Exits 77 without root, chromium,
libjs-leaflet or the land.
"""

import html.parser
import http.client
import json
import math
import os
import re
import select
import shutil
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
sys.path.insert(0, os.path.join(HERE, "..", "geo"))
sys.path.insert(0, os.path.join(HERE, "..", "geod"))

from netns import SKIP_EXIT_CODE, Namespace, require_root_or_skip  # noqa: E402

GEOD = GEOTRACE_MAP = GEODATA = None
LEAFLET = "/usr/share/javascript/leaflet"
INSIDE = "GEOTRACE_MAP_TEST_INSIDE"

# What the page draws with (cmd/geod/map/map.css, map.js).
SEA = (169, 204, 227)
LAND = (242, 239, 230)
POINT = (176, 0, 32)  # the dot at a hop's coordinates
PIN_RISE = 20          # a pin's disc stands this far above its point


def skip(reason):
    print(f"SKIPPED: {reason}", file=sys.stderr)
    sys.exit(SKIP_EXIT_CODE)


# ---- the traces ------------------------------------------------------------

with open(os.path.join(ROOT, "scripts", "demo-topology.json")) as f:
    TOPOLOGY = json.load(f)
LOCATIONS = TOPOLOGY["locations"]

# The demo's trace as geotrace printed it (README), the fourth router silent.
DEMO = [
    (1, "gw.home.test.", "198.51.100.2", "1.450349ms"),
    (2, "bras1.access-isp.test.", "198.51.100.6", "12.030496ms"),
    (3, "core2.access-isp.test.", "198.51.100.10", "15.447299ms"),
    (4, None, None, None),
    (5, "edge7.transit.test.", "198.51.100.18", "45.602156ms"),
    (6, "www.example.test.", "198.51.100.22", "48.58911ms"),
]
SYDNEY = {"country": "Australia", "city": "Sydney", "isp": "Access ISP GmbH", "asNumber": "64497",
          "latitude": "-33.8688", "longitude": "151.2093"}
HOSTILE_NAME = "<img src=x onerror=document.body.dataset.ran=1>"
# Tokyo to Los Angeles: the shorter way crosses the antimeridian.
PACIFIC = [(1, "tokyo.transit.test.", "203.0.113.200", "1.2ms"),
           (2, "la.transit.test.", "203.0.113.201", "110.5ms")]
PACIFIC_LOCATIONS = {
    "203.0.113.200": {"country": "Japan", "city": "Tokyo", "isp": "Transit", "asNumber": "64500",
                      "latitude": "35.68", "longitude": "139.69"},
    "203.0.113.201": {"country": "United States", "city": "Los Angeles", "isp": "Transit",
                      "asNumber": "64500", "latitude": "34.05", "longitude": "-118.24"},
}


def summary(location):
    return f"{location.get('country', '')}, {location.get('city', '')}, {location.get('isp', '')}  " \
           f"as{location.get('asNumber', '')}"


def trace_text(hops, locations):
    """geotrace's lines for `hops`; locations: {address: location} as the service answers."""
    lines = ["traceroute to www.example.test (198.51.100.22), 31 hops max, 52 byte packets"]
    for ttl, name, address, rtt in hops:
        if name is None:
            lines.append(f"{ttl}  : *")
        else:
            lines.append(f"{ttl}  : {name} ({address})  {rtt} {summary(locations.get(address, {}))}")
    return "\n".join(lines) + "\n\n"


def demo_locations():
    """{address: location} of the demo's hops, from the topology's sample locations."""
    return {address: LOCATIONS[name.rstrip(".")] for _, name, address, _ in DEMO if name}


def thirty_hops():
    """30 answered hops along a line from Lisbon to Tokyo, round trips rising so all are possible."""
    hops, locations = [], {}
    for i in range(30):
        address = f"203.0.113.{100 + i}"
        lat, lon = 38.7 + (35.7 - 38.7) * i / 29, -9.1 + (139.7 + 9.1) * i / 29
        hops.append((i + 1, f"hop{i + 1}.long-route-with-a-long-name.transit.test.", address,
                     f"{20 + 8 * i}.123456ms"))
        locations[address] = {"country": "Testland", "city": f"City {i + 1}", "isp": "Transit",
                              "asNumber": "64500", "latitude": f"{lat:.4f}", "longitude": f"{lon:.4f}"}
    return hops, locations


def overlay(locations):
    columns = ["country", "city", "isp", "asNumber", "latitude", "longitude"]
    lines = ["network," + ",".join(columns)]
    for address, location in locations.items():
        lines.append(",".join([f"{address}/32"] + [str(location.get(c, "")) for c in columns]))
    return "\n".join(lines) + "\n"


# ---- reading what the browser shows ------------------------------------------

class Dom(html.parser.HTMLParser):
    """The parts of the dumped DOM the checks read."""

    def __init__(self, text):
        super().__init__()
        self.hops = []      # {"ttl", "class", "lat", "lon", "text"} of #hops li, in order
        self.pins = []      # (ttl, class) of the markers, in order
        self.route = []     # the drawn path's SVG "d" (its stroke is the route's colour)
        self.dots = []      # SVG "d" of the dots at the hops' coordinates, in order
        self.body = {}
        self.map = {}
        self.notice = ""
        self.images = 0
        self._stack = []    # open elements: (tag, role)
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        role = None
        if tag == "body":
            self.body = a
        elif tag == "img":
            self.images += 1
        elif a.get("id") == "map":
            self.map = a
        elif a.get("id") == "notice":
            role = "notice"
        elif tag == "li" and "data-ttl" in a and any(r == "hops" for _, r in self._stack):
            self.hops.append({"ttl": int(a["data-ttl"]), "class": a.get("class", ""),
                              "lat": a.get("data-lat"), "lon": a.get("data-lon"), "text": ""})
            role = "hop"
        elif a.get("id") == "hops":
            role = "hops"
        elif "hop-pin" in a.get("class", "").split():
            self.pins.append((int(a["data-ttl"]), a["class"]))
        elif tag == "path" and a.get("stroke") == "#b00020":
            self.route.append(a.get("d", ""))
        elif tag == "path" and a.get("stroke") == "#7a0016":
            self.dots.append(a.get("d", ""))
        if tag not in ("meta", "link", "br", "input", "img"):
            self._stack.append((tag, role))

    def handle_endtag(self, tag):
        while self._stack:
            if self._stack.pop()[0] == tag:
                break

    def handle_data(self, data):
        roles = [r for _, r in self._stack]
        if "hop" in roles and self.hops:
            self.hops[-1]["text"] += data
        if "notice" in roles:
            self.notice += data


def read_png(path):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG, as chromium writes them."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, chunks, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    step = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up = previous[i]
            corner = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append([tuple(line[x * step:x * step + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def mercator(lat, lon, zoom):
    """Web Mercator world pixel of a coordinate at `zoom` (256-pixel tiles)."""
    scale = 256 * 2 ** zoom
    lat = max(min(lat, 85.0511287798), -85.0511287798)
    x = (lon + 180) / 360 * scale
    s = math.sin(math.radians(lat))
    y = (0.5 - math.log((1 + s) / (1 - s)) / (4 * math.pi)) * scale
    return x, y


def close_to(colour, expected, tolerance=8):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


# ---- the service and the browser ---------------------------------------------

def service_base():
    base = os.environ.get("GEOTRACE_GEO_SERVICE_BASE")
    if not base:
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            base = re.search(r'set\(GEOTRACE_GEO_SERVICE_BASE "([^"]+)"', f.read()).group(1)
    return base


HOST = re.match(r"https://([^/:]+)", service_base()).group(1)
ORIGIN = f"https://{HOST}"


class Browser:
    """Headless chromium with its own profile; trusts only the test's CA's leaf (by its key)."""

    def __init__(self, directory, spki):
        self.directory = directory
        self.spki = spki
        self.runs = 0

    def run(self, url, *extra, timeout=60):
        self.runs += 1
        profile = os.path.join(self.directory, f"profile{self.runs}")
        netlog = os.path.join(self.directory, f"netlog{self.runs}.json")
        argv = [shutil.which("chromium"), "--headless", "--no-sandbox", "--disable-gpu",
                "--no-first-run", "--disable-extensions", "--disable-sync",
                "--disable-background-networking", "--disable-component-update",
                "--disable-default-apps", "--mute-audio", f"--user-data-dir={profile}",
                f"--host-resolver-rules=MAP {HOST} 127.0.0.1",
                f"--ignore-certificate-errors-spki-list={self.spki}",
                f"--log-net-log={netlog}", "--window-size=1200,800", *extra, url]
        done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                              env={**os.environ, "HOME": self.directory})
        if done.returncode != 0:
            raise AssertionError(f"chromium failed ({done.returncode}): {done.stderr[-2000:]}")
        return done.stdout, netlog

    def dom(self, url, budget_ms=5000):
        out, netlog = self.run(url, f"--virtual-time-budget={budget_ms}", "--dump-dom")
        return out, netlog

    def screenshot(self, url, path):
        self.run(url, "--virtual-time-budget=5000", f"--screenshot={path}")


class DevToolsPipe:
    """chromium driven over --remote-debugging-pipe (its fds 3 and 4, NUL-ended JSON)."""

    def __init__(self, browser, url):
        to_chrome_r, self._to_chrome = os.pipe()
        self._from_chrome, from_chrome_w = os.pipe()
        profile = os.path.join(browser.directory, f"profile-pipe{browser.runs}")
        browser.runs += 1

        def wire():
            os.dup2(to_chrome_r, 3)
            os.dup2(from_chrome_w, 4)

        self.process = subprocess.Popen(
            [shutil.which("chromium"), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-extensions", "--disable-background-networking", "--disable-component-update",
             f"--user-data-dir={profile}", f"--host-resolver-rules=MAP {HOST} 127.0.0.1",
             f"--ignore-certificate-errors-spki-list={browser.spki}", "--window-size=1200,800",
             "--remote-debugging-pipe", url],
            pass_fds=(3, 4), preexec_fn=wire, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={**os.environ, "HOME": browser.directory})
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self._buffer = b""
        self._next = 0
        self.session = None

    def call(self, method, timeout=20, **params):
        self._next += 1
        message = {"id": self._next, "method": method, "params": params}
        if self.session and not method.startswith("Target."):
            message["sessionId"] = self.session
        os.write(self._to_chrome, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self._buffer:
                raw, self._buffer = self._buffer.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self._next:
                    if "error" in reply:
                        raise AssertionError(f"{method}: {reply['error']}")
                    return reply["result"]
            if time.monotonic() > deadline:
                raise AssertionError(f"{method}: no answer within {timeout} s")
            ready = select.select([self._from_chrome], [], [], 0.5)[0]
            if ready:
                chunk = os.read(self._from_chrome, 65536)
                if not chunk:
                    raise AssertionError("chromium closed its pipe")
                self._buffer += chunk

    def attach(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            pages = [t for t in self.call("Target.getTargets")["targetInfos"] if t["type"] == "page"]
            if pages:
                self.session = self.call("Target.attachToTarget", targetId=pages[0]["targetId"],
                                         flatten=True)["sessionId"]
                return
            time.sleep(0.1)
        raise AssertionError("no page to attach to")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        return result["result"].get("value")

    def wait_for(self, expression, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                value = self.evaluate(expression)
            except AssertionError as error:
                # Right after attaching, or while a page loads, there is no
                # document to ask yet: that is a wait, not a failure.
                if "execution context" not in str(error):
                    raise
                value = None
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f"{expression} not true within {timeout} s")

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except (AssertionError, OSError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self._to_chrome)
        os.close(self._from_chrome)


def page_requests(netlog):
    """Every URL the page asked for, from the browser's network log: the
    requests with an origin as their initiator (the browser's own, such as
    its update checks, have none; they fail here in any case)."""
    with open(netlog, encoding="utf-8", errors="replace") as f:
        text = f.read().rstrip()
    if not text.endswith("}"):  # a log cut at the browser's exit
        text = text.rstrip(",") + "]}"
    log = json.loads(text)
    start = log["constants"]["logEventTypes"]["URL_REQUEST_START_JOB"]
    return {e["params"]["url"] for e in log["events"]
            if e["type"] == start and "url" in e.get("params", {})
            and e["params"].get("initiator", "not an origin") != "not an origin"}


class MapBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="gt-map-")
        from geoservice import TestPki
        pki = TestPki(os.path.join(cls.work, "pki"))
        cls.ca = pki.make_ca("geotrace-map-test-ca")
        cert, key = pki.issue(cls.ca, HOST)
        spki = subprocess.run(
            f"openssl x509 -in {cert} -pubkey -noout | openssl pkey -pubin -outform der | "
            "openssl dgst -sha256 -binary | openssl base64 -A", shell=True, check=True,
            capture_output=True, text=True).stdout.strip()
        cls.browser = Browser(cls.work, spki)
        cls.map_dir = os.path.join(cls.work, "map")
        os.makedirs(cls.map_dir)
        for name in ("land-110m.json", "topojson-client.min.js"):
            shutil.copy(os.path.join(GEODATA, name), cls.map_dir)
        locations = demo_locations()
        locations["198.51.100.110"] = SYDNEY  # the third hop, placed in Sydney
        locations.update(PACIFIC_LOCATIONS)
        cls.hops30, more = thirty_hops()
        locations.update(more)
        cls.overlay = os.path.join(cls.work, "overlay.csv")
        with open(cls.overlay, "w") as f:
            f.write(overlay(locations))
        cls.log = open(os.path.join(cls.work, "geod.log"), "w+")
        cls.geod = subprocess.Popen(
            [GEOD, "--listen", "127.0.0.1:443", "--tls-cert", cert, "--tls-key", key, "--overlay",
             cls.overlay, "--map-dir", cls.map_dir, "--threads", "1", "--log-requests"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=cls.log)
        deadline = time.monotonic() + 20
        while "listening on" not in cls.read_log():
            if cls.geod.poll() is not None or time.monotonic() > deadline:
                cls.tearDownClass()
                raise AssertionError(f"geotrace-geod did not start: {cls.read_log()}")
            time.sleep(0.05)
        cls.tls = ssl.create_default_context(cafile=cls.ca)

    @classmethod
    def read_log(cls):
        with open(cls.log.name) as f:
            return f.read()

    @classmethod
    def tearDownClass(cls):
        if cls.geod.poll() is None:
            cls.geod.terminate()
            try:
                cls.geod.wait(timeout=15)
            except subprocess.TimeoutExpired:
                cls.geod.kill()
                cls.geod.wait()
        cls.log.close()
        if os.environ.get("GEOTRACE_MAP_TEST_KEEP"):
            print(f"kept {cls.work}", file=sys.stderr)
        else:
            shutil.rmtree(cls.work, ignore_errors=True)

    # ---- helpers -----------------------------------------------------------

    def post(self, path, body, connection=None):
        conn = connection or http.client.HTTPSConnection(HOST, 443, context=self.tls, timeout=10)
        conn.sock is None and conn.connect()
        conn.request("POST", path, body=body.encode() if isinstance(body, str) else body,
                     headers={"Host": HOST, "Content-Type": "text/plain"})
        reply = conn.getresponse()
        data = reply.read()
        if connection is None:
            conn.close()
        return reply.status, dict((k.lower(), v) for k, v in reply.getheaders()), data

    def map_file(self, trace, name):
        """The file geotrace-map writes for `trace`, its output and status checked."""
        path = os.path.join(self.work, name)
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update(SSL_CERT_FILE=self.ca)
        env.pop("SSL_CERT_DIR", None)
        env.pop("CURL_CA_BUNDLE", None)
        done = subprocess.run([GEOTRACE_MAP, path], input=trace, capture_output=True, text=True,
                              timeout=60, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, trace, "the lines pass through unchanged")
        self.assertEqual(done.stderr, f"geotrace-map: the map is in {path}\n")
        return path

    def posting_page(self, trace, name):
        """A local page whose form posts `trace` to the service's /map, as a user's would."""
        path = os.path.join(self.work, name)
        escaped = trace.replace("&", "&amp;").replace("<", "&lt;")
        with open(path, "w") as f:
            f.write(f'<form id="f" method="post" action="{ORIGIN}/map"><textarea name="trace">'
                    f'{escaped}</textarea></form><script>document.getElementById("f").submit()</script>')
        return "file://" + path

    def pages(self, trace, name):
        """(form, url) of the page for `trace`: the service's answer to POST /map and the file."""
        return [("service", self.posting_page(trace, name + "-post.html")),
                ("file", "file://" + self.map_file(trace, name + ".html"))]

    # ---- the cases ---------------------------------------------------------

    def test_routes_as_the_page_and_the_file_draw_them(self):
        demo = demo_locations()
        sydney_hops = [(t, n, "198.51.100.110" if t == 3 else a, r) for t, n, a, r in DEMO]
        sydney = {**demo, "198.51.100.110": SYDNEY}
        hostile_hops = [(t, HOSTILE_NAME if t == 2 else n, a, r) for t, n, a, r in DEMO]
        # Addresses the service has no coordinates for: the empty map, the hops listed.
        unplaced_hops = [(t, n, a and a.replace("198.51.100.", "192.0.2."), r) for t, n, a, r in DEMO]

        def placed(hops, locations):
            return [(t, float(locations[a]["latitude"]), float(locations[a]["longitude"]))
                    for t, n, a, _ in hops if a]

        cases = [
            # (name, trace, located (ttl, lat, lon), silent ttls, blamed ttls); the
            # other answered hops are listed as without coordinates
            ("demo", trace_text(DEMO, demo), placed(DEMO, demo), [4], set()),
            ("sydney", trace_text(sydney_hops, sydney), placed(sydney_hops, sydney), [4], {3}),
            ("hostile", trace_text(hostile_hops, demo) + "<script>document.body.dataset.ran=2</script>\n",
             placed(hostile_hops, demo), [4], set()),
            ("unplaced", trace_text(unplaced_hops, {}), [], [4], set()),
        ]
        for name, trace, located, silent, blamed in cases:
            for form, url in self.pages(trace, name):
                with self.subTest(case=name, form=form):
                    dom = Dom(self.browser.dom(url)[0])
                    self.assertEqual(dom.body.get("data-drawn"), "route", "the script drew the route")
                    self.assertNotIn("data-ran", dom.body, "no script of the trace ran")
                    self.assertEqual(dom.images, 0, "no markup of the trace became an element")
                    self.assertEqual([h["ttl"] for h in dom.hops], [1, 2, 3, 4, 5, 6])
                    on_map = [(h["ttl"], float(h["lat"]), float(h["lon"])) for h in dom.hops if h["lat"]]
                    self.assertEqual(len(on_map), len(located))
                    for (ttl, lat, lon), (want_ttl, want_lat, want_lon) in zip(on_map, located):
                        self.assertEqual(ttl, want_ttl)
                        self.assertAlmostEqual(lat, want_lat, places=3)
                        self.assertAlmostEqual(lon, want_lon, places=3)
                    self.assertEqual([t for t, _ in dom.pins], [t for t, _, _ in located], "a marker per hop, in TTL order")
                    self.assertEqual([h["ttl"] for h in dom.hops if "silent" in h["class"]], silent)
                    for h in dom.hops:
                        if h["ttl"] in silent:
                            self.assertIn("silent: not on the map", h["text"])
                    self.assertEqual({h["ttl"] for h in dom.hops if "impossible" in h["class"]}, blamed)
                    self.assertEqual({t for t, c in dom.pins if "impossible" in c.split()}, blamed,
                                     "blamed hops have hollow markers")
                    for h in dom.hops:
                        if h["ttl"] in blamed:
                            self.assertRegex(h["text"], r"location impossible for its round trip \(distance "
                                                        r"[\d,]+ km to hop \d+, bound [\d,]+ km\)")
                    placed_ttls = {t for t, _, _ in located}
                    self.assertEqual([h["ttl"] for h in dom.hops if "unlocated" in h["class"].split()],
                                     [t for t, n, _, _ in DEMO if n and t not in placed_ttls])
                    if name == "unplaced":
                        self.assertIn("No hop of this trace has coordinates", dom.notice)
                    if name == "hostile":
                        self.assertIn(HOSTILE_NAME, dom.hops[1]["text"], "the name shown as text")
                        self.assertIn("<script>document.body.dataset.ran=2</script>", dom.notice,
                                      "a line that is not geotrace's is named as text")

    def test_a_route_across_the_antimeridian_is_drawn_in_two_pieces(self):
        """Tokyo to Los Angeles is drawn as two lines that end at the map's
        edges, not as one across the whole map; the demo, as one line."""
        for name, trace, pieces in [("pacific", trace_text(PACIFIC, PACIFIC_LOCATIONS), 2),
                                    ("demo-path", trace_text(DEMO, demo_locations()), 1)]:
            for form, url in self.pages(trace, name):
                with self.subTest(case=name, form=form):
                    dom = Dom(self.browser.dom(url)[0])
                    self.assertEqual(dom.body.get("data-drawn"), "route")
                    self.assertEqual(len(dom.route), 1, "one path drawn")
                    lines = [[tuple(map(float, xy.split())) for xy in piece.split("L")]
                             for piece in dom.route[0].split("M")[1:]]
                    # A dot's path starts at its left edge: "Mx,y a r,r ...".
                    dots = [(float(x) + float(r), float(y)) for x, y, r in
                            (re.match(r"M([-\d.]+),([-\d.]+)a([\d.]+)", d).groups() for d in dom.dots)]
                    self.assertEqual(len(lines), pieces, dom.route[0])
                    near = lambda a, b: abs(a[0] - b[0]) <= 2 and abs(a[1] - b[1]) <= 2  # noqa: E731
                    self.assertTrue(near(lines[0][0], dots[0]), f"{lines} from {dots[0]}")
                    self.assertTrue(near(lines[-1][-1], dots[-1]), f"{lines} to {dots[-1]}")
                    if pieces == 2:
                        # East from Tokyo to the right edge, then from the left edge east to Los Angeles.
                        self.assertGreater(lines[0][-1][0], lines[0][0][0])
                        self.assertLess(lines[1][0][0], lines[1][-1][0])

    def test_screenshot_shows_land_and_the_hops_where_they_project(self):
        trace = trace_text(DEMO, demo_locations())
        results = {}
        for form, url in self.pages(trace, "shot"):
            with self.subTest(form=form):
                png = os.path.join(self.work, f"map-{form}.png")
                self.browser.screenshot(url, png)
                dom, netlog = self.browser.dom(url)
                dom = Dom(dom)
                zoom = int(dom.map["data-zoom"])
                centre = mercator(float(dom.map["data-center-lat"]), float(dom.map["data-center-lon"]), zoom)
                left, top, width, _ = (int(v) for v in dom.map["data-box"].split(","))
                _, shot_height, rows = read_png(png)
                # The screenshot's window is taller than the one the DOM was
                # dumped from; Leaflet keeps the centre as the map grows, so the
                # map's height is read off the screenshot: it ends at the
                # footer's top border (#ccc).
                height = next(y for y in range(shot_height - 1, top, -1)
                              if rows[y][left + 5] == (204, 204, 204)) - top

                def pixel(lat, lon, rise=0):
                    x, y = mercator(lat, lon, zoom)
                    px = round(left + width / 2 + x - centre[0])
                    py = round(top + height / 2 + y - centre[1]) - rise
                    self.assertTrue(left <= px < left + width and top <= py < top + height, (lat, lon))
                    return rows[py][px]

                for h in dom.hops:
                    if h["lat"]:
                        self.assertTrue(close_to(pixel(float(h["lat"]), float(h["lon"])), POINT),
                                        f"hop {h['ttl']}'s point: {pixel(float(h['lat']), float(h['lon']))}")
                # Frankfurt has one hop: its pin's disc stands above its point.
                frankfurt = LOCATIONS["core2.access-isp.test"]
                disc = pixel(float(frankfurt["latitude"]), float(frankfurt["longitude"]), PIN_RISE - 7)
                self.assertTrue(close_to(disc, (31, 95, 191)), f"hop 3's pin: {disc}")
                self.assertTrue(close_to(pixel(48.85, 2.35), LAND), f"Paris is land: {pixel(48.85, 2.35)}")
                self.assertTrue(close_to(pixel(47.0, 13.0), LAND), "the Alps are land")
                self.assertTrue(close_to(pixel(55.0, 3.0), SEA), f"the North Sea: {pixel(55.0, 3.0)}")
                self.assertTrue(close_to(pixel(44.0, -5.0), SEA), "the Bay of Biscay")
                urls = page_requests(netlog)
                own = ORIGIN + "/" if form == "service" else "file://"
                elsewhere = sorted(u for u in urls if not (u.startswith(own) or u.startswith("file://")
                                                           or u.startswith("data:")))
                self.assertEqual(elsewhere, [], "no request left the page's own origin")
                if form == "service":
                    self.assertIn(ORIGIN + "/map/leaflet.js", urls, "the log holds the page's requests")
                results[form] = png
        # The service's own log: the page asked for its files and nothing else.
        with open(self.log.name) as f:
            asked = re.findall(r"request \S+ (\S+) (\S+) (\d+)", f.read())
        paths = {p for _, p, _ in asked}
        for path in ("/map", "/map/leaflet.js", "/map/leaflet.css", "/map/land.js",
                     "/map/topojson-client.js", "/map/map.js", "/map/map.css"):
            self.assertIn(path, paths)
        picture = os.environ.get("GEOTRACE_MAP_PICTURE")
        if picture and "file" in results:
            shutil.copy(results["file"], picture)

    def test_figures_for_thirty_hops(self):
        locations = thirty_hops()[1]
        trace = trace_text(self.hops30, locations)
        self.assertGreater(len(trace), 2000)
        figures = {}
        for form, url in self.pages(trace, "thirty"):
            with self.subTest(form=form):
                # Real time (no virtual-time budget): the DOM dumped once the
                # page has loaded; five runs on a machine shared with other
                # work, the best counts. From the page's first byte: the
                # service's page comes by a form's POST from another site,
                # whose navigation starts a renderer of its own first.
                runs = []
                for _ in range(5):
                    dom = Dom(self.browser.run(url, "--dump-dom")[0])
                    self.assertEqual(dom.body.get("data-drawn"), "route")
                    self.assertEqual(len(dom.pins), 30)
                    runs.append((int(dom.map["data-drawn-ms"]), int(dom.map["data-first-byte-ms"])))
                figures[f"{form} page: drawn, first byte (ms from navigation start)"] = runs
                # The target holds for the page, not for a machine whose CPUs are
                # all taken by other work: there the figure is shown, not judged.
                load = os.getloadavg()[0]
                if load < os.cpu_count():
                    self.assertLess(min(drawn - first for drawn, first in runs), 1000)
                else:
                    figures[f"{form} page: not judged, load average"] = round(load, 1)
        size = os.path.getsize(os.path.join(self.work, "thirty.html"))
        figures["file size, bytes"] = size
        self.assertLess(size, 400 * 1024)
        conn = http.client.HTTPSConnection(HOST, 443, context=self.tls, timeout=10)
        conn.connect()
        # http.client writes a request's head and body apart: without this,
        # Nagle's algorithm and the service's delayed ACK add 40 ms to each.
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        times = []
        for _ in range(60):
            start = time.perf_counter()
            status, _, body = self.post("/map", trace, conn)
            times.append((time.perf_counter() - start) * 1000)
            self.assertEqual(status, 200)
        for _ in range(20):
            start = time.perf_counter()
            status, _, body = self.post("/map?standalone=1", trace, conn)
            times.append((time.perf_counter() - start) * 1000)
        conn.close()
        served = sorted(times[10:60])
        standalone = sorted(times[60:])
        figures["POST /map, 30 hops, median ms (round trip on loopback)"] = round(statistics.median(served), 3)
        figures["POST /map?standalone=1, 30 hops, median ms"] = round(statistics.median(standalone), 3)
        figures["POST /map?standalone=1, 30 hops, fastest ms"] = round(standalone[0], 3)
        print("figures: " + json.dumps(figures), file=sys.stderr)
        # The service's own time means nothing in a sanitizer build. Other
        # work on the machine only adds to a round trip: the standalone
        # page's 240 KB through TLS and this client are judged by the fastest.
        if "libasan" not in subprocess.run(["ldd", GEOD], capture_output=True, text=True).stdout:
            self.assertLess(statistics.median(served), 5)
            self.assertLess(standalone[0], 5)

    def test_pasted_trace_is_drawn_from_route_geojson(self):
        """GET /map, the trace pasted into its box and the form sent: the page asks
        /route.geojson and draws the answer; a trace past the limit gets the
        service's 413 message in the notice."""
        pipe = DevToolsPipe(self.browser, ORIGIN + "/map")
        try:
            pipe.attach()
            pipe.wait_for("document.readyState === 'complete' && document.body.dataset.drawn === 'empty'")
            for trace, drawn in [(trace_text(DEMO, demo_locations()), True), ("x" * (64 * 1024 + 1), False)]:
                pipe.evaluate("delete document.body.dataset.drawn; document.getElementById('notice').hidden = true")
                pipe.evaluate(f"document.getElementById('trace').value = {json.dumps(trace)};"
                              "document.getElementById('paste').requestSubmit()")
                if drawn:
                    pipe.wait_for("document.body.dataset.drawn === 'route'")
                    hops = pipe.evaluate("[...document.querySelectorAll('#hops li')].map("
                                         "li => [li.dataset.ttl, li.className, li.dataset.lat || ''])")
                    self.assertEqual([h[0] for h in hops], ["1", "2", "3", "4", "5", "6"])
                    self.assertEqual([h[1] for h in hops], ["located"] * 3 + ["silent"] + ["located"] * 2)
                    self.assertEqual(pipe.evaluate("document.querySelectorAll('.hop-pin').length"), 5)
                    self.assertEqual(pipe.evaluate("location.pathname"), "/map", "drawn in place")
                    # A tap on a marker shows its hop's whole line and what the service knows.
                    pipe.evaluate("document.querySelector('.hop-pin[data-ttl=\"3\"]').click()")
                    popup = pipe.wait_for("document.querySelector('.leaflet-popup-content')?.innerText")
                    # As rendered (innerText), not only as held: the line keeps its double spaces.
                    line = "3  : core2.access-isp.test. (198.51.100.10)  15.447299ms"
                    self.assertIn(line, popup)
                    self.assertIn(line, pipe.evaluate(
                        "document.querySelector('#hops li[data-ttl=\"3\"] .line').innerText"))
                    self.assertIn("address: 198.51.100.10", popup)
                    self.assertIn("location: Germany, Frankfurt am Main", popup)
                else:
                    notice = pipe.wait_for("!document.getElementById('notice').hidden && "
                                           "document.getElementById('notice').textContent")
                    self.assertEqual(notice, "The trace could not be drawn: request body too large: "
                                             "at most 65536 bytes")
        finally:
            pipe.close()
        with open(self.log.name) as f:
            self.assertRegex(f.read(), r"request \S+ POST /route.geojson 200")

    def test_a_body_past_the_limit_gets_413_json(self):
        status, headers, body = self.post("/map", "x" * (64 * 1024 + 1))
        self.assertEqual(status, 413)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(json.loads(body)["error"], 413)
        # A trace too long for the service is passed through but not drawn.
        long_trace = trace_text(self.hops30, {}) * 30
        done = subprocess.run([GEOTRACE_MAP, os.path.join(self.work, "long.html")], input=long_trace,
                              capture_output=True, text=True, timeout=60,
                              env={**os.environ, "SSL_CERT_FILE": self.ca})
        self.assertEqual((done.returncode, done.stdout), (1, long_trace))
        self.assertIn("no map written", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.work, "long.html")))


def main():
    global GEOD, GEOTRACE_MAP, GEODATA
    if len(sys.argv) < 4:
        sys.exit("usage: test_map_browser.py GEOD GEOTRACE_MAP GEODATA_DIR [unittest args]")
    GEOD, GEOTRACE_MAP, GEODATA = (os.path.abspath(a) for a in sys.argv[1:4])
    del sys.argv[1:4]
    if os.environ.get(INSIDE):
        unittest.main()
        return
    require_root_or_skip()
    if shutil.which("chromium") is None:
        skip("Debian's chromium is not installed")
    if not os.path.isfile(os.path.join(LEAFLET, "leaflet.min.js")):
        skip("libjs-leaflet is not installed")
    if not all(os.path.isfile(os.path.join(GEODATA, n)) for n in ("land-110m.json", "topojson-client.min.js")):
        fetched = subprocess.run([os.path.join(ROOT, "scripts", "fetch-geodata.sh"), GEODATA],
                                 capture_output=True, text=True, timeout=600)
        if fetched.returncode == 3:
            skip(f"the land could not be fetched: {fetched.stderr.strip()[-300:]}")
        if fetched.returncode != 0:
            sys.exit(f"fetch-geodata.sh failed: {fetched.stderr}")
    # Everything runs in a namespace with only its loopback: whatever tried
    # to reach another host would find no route there.
    with Namespace("map", hosts={"127.0.0.1": HOST}) as ns:
        done = subprocess.run(ns.argv([sys.executable, os.path.abspath(__file__), GEOD, GEOTRACE_MAP,
                                       GEODATA, *sys.argv[1:]]),
                              env={**os.environ, INSIDE: "1"}, timeout=500)
    sys.exit(done.returncode)


if __name__ == "__main__":
    main()
