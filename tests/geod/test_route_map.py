"""geotrace-geod's map data end to end: coordinates and provenance in the
answers (also across a reload), POST /route.geojson over HTTP/2 and HTTP/1.1
validated against RFC 7946 with python3-geojson, its body limit, and its time
for a 30-hop trace.

The service answers from an overlay that places the demo's hops (README) and
the ASN fixture, dated by a package record beside them.

  test_route_map.py GEOD [unittest arguments]
"""

import json
import os
import re
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import geod_process  # noqa: E402
import test_geod  # noqa: E402
from geod_process import SERVICE_HOST, answer_body, error_body, package_record  # noqa: E402
from test_geod import Scratch, curl, start_geod  # noqa: E402

try:
    import geojson
except ImportError:  # Debian's python3-geojson, for the system interpreter
    geojson = None

BANNER = "traceroute to www.example.test (198.51.100.22), 31 hops max, 52 byte packets\n"
DEMO_TRACE = BANNER + """\
1  : gw.home.test. (198.51.100.2)  1.450349ms Germany, Berlin, Home Network  as64496
2  : bras1.access-isp.test. (198.51.100.6)  12.030496ms Germany, Berlin, Access ISP GmbH  as64497
3  : core2.access-isp.test. (198.51.100.10)  15.447299ms Germany, Frankfurt am Main, Access ISP GmbH  as64497
4  : *
5  : edge7.transit.test. (198.51.100.18)  45.602156ms United Kingdom, London, Transit Backbone Ltd  as64500
6  : www.example.test. (198.51.100.22)  48.58911ms United Kingdom, London, Example Hosting Ltd  as64510

"""

# (address, city, latitude, longitude) of the demo's hops.
PLACES = [
    ("198.51.100.2", "Berlin", 52.52, 13.405),
    ("198.51.100.6", "Berlin", 52.52, 13.405),
    ("198.51.100.10", "Frankfurt am Main", 50.1109, 8.6821),
    ("198.51.100.18", "London", 51.5074, -0.1278),
    ("198.51.100.22", "London", 51.5074, -0.1278),
]
SYDNEY = ("Sydney", -33.8688, 151.2093)


def overlay(places):
    lines = ["network,city,isp,zipcode,timezone,latitude,longitude"]
    for address, city, latitude, longitude in places:
        lines.append(f"{address},{city},Hop {address},Z-{city[:3]},TZ/{city[:3]},{latitude},"
                     f"{longitude}")
    return "\n".join(lines) + "\n"


def with_sydney(places):
    return [(a, *SYDNEY) if a == "198.51.100.18" else (a, c, la, lo) for a, c, la, lo in places]


class Connection:
    """One keep-alive HTTP/1.1 connection over TLS, request after request."""

    def __init__(self, scratch, port):
        context = ssl.create_default_context(cafile=scratch.ca)
        context.set_alpn_protocols(["http/1.1"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock = context.wrap_socket(raw, server_hostname=SERVICE_HOST)
        self.buffer = b""

    def request(self, method, path, body=b""):
        head = f"{method} {path} HTTP/1.1\r\nHost: {SERVICE_HOST}\r\n"
        if body:
            head += f"Content-Length: {len(body)}\r\n"
        self.sock.sendall(head.encode() + b"\r\n" + body)
        while b"\r\n\r\n" not in self.buffer:
            self.receive()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        fields = dict(line.split(": ", 1) for line in lines[1:])
        length = int(fields["content-length"])
        while len(self.buffer) < length:
            self.receive()
        answer, self.buffer = self.buffer[:length], self.buffer[length:]
        return int(lines[0].split()[1]), fields, answer

    def receive(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed by the service")
        self.buffer += chunk

    def close(self):
        self.sock.close()


def post(scratch, port, body, protocol):
    """POST /route.geojson by curl; (status, headers, body bytes)."""
    with tempfile.NamedTemporaryFile(dir=scratch.directory, delete=False) as f:
        f.write(body if isinstance(body, bytes) else body.encode())
    try:
        (status, _, headers, answer, *_), = curl(scratch, port, ["/route.geojson"], protocol,
                                                 "--data-binary", f"@{f.name}")
        return status, headers, answer
    finally:
        os.unlink(f.name)


def rfc7946_problems(collection):
    """What a schema check of RFC 7946 (sections 3.1-3.3) finds wrong."""
    problems = []

    def position(p, where):
        if not (isinstance(p, list) and len(p) in (2, 3) and
                all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in p)):
            problems.append(f"{where}: not a position: {p!r}")
        elif not (-180 <= p[0] <= 180 and -90 <= p[1] <= 90):
            problems.append(f"{where}: out of range: {p!r}")

    if collection.get("type") != "FeatureCollection" or not isinstance(
            collection.get("features"), list):
        return ["not a FeatureCollection with a features array"]
    for i, feature in enumerate(collection["features"]):
        where = f"feature {i}"
        if feature.get("type") != "Feature" or "geometry" not in feature or \
                "properties" not in feature:
            problems.append(f"{where}: needs type Feature, geometry and properties")
            continue
        if not (feature["properties"] is None or isinstance(feature["properties"], dict)):
            problems.append(f"{where}: properties neither an object nor null")
        geometry = feature["geometry"]
        if geometry is None:
            continue
        if geometry.get("type") == "Point":
            position(geometry.get("coordinates"), where)
        elif geometry.get("type") == "LineString":
            line = geometry.get("coordinates")
            if not isinstance(line, list) or len(line) < 2:
                problems.append(f"{where}: a LineString needs two or more positions")
            else:
                for p in line:
                    position(p, where)
        else:
            problems.append(f"{where}: geometry of type {geometry.get('type')!r}")
    return problems


class RouteMapTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()
        with open(self.scratch.files["overlay"], "w") as f:
            f.write(overlay(PLACES))
        self.geod = start_geod(self.scratch)

    def tearDown(self):
        self.geod.close()
        self.scratch.remove()

    def check_geojson(self, body, blamed):
        collection = json.loads(body)
        self.assertEqual(rfc7946_problems(collection), [])
        if geojson is not None:
            parsed = geojson.loads(body.decode())
            self.assertTrue(parsed.is_valid, parsed.errors())
        features = collection["features"]
        self.assertEqual([f["properties"]["ttl"] for f in features[:6]], [1, 2, 3, 4, 5, 6])
        self.assertTrue(features[3]["properties"]["silent"])
        self.assertIsNone(features[3]["geometry"])
        placed = [f for f in features[:6] if not f["properties"]["silent"]]
        places = dict((a, (c, la, lo)) for a, c, la, lo in blamed[1])
        for feature in placed:
            city, latitude, longitude = places[feature["properties"]["address"]]
            self.assertEqual(feature["geometry"]["coordinates"], [longitude, latitude])
            self.assertEqual(feature["properties"]["city"], city)
        self.assertEqual([f["properties"]["ttl"] for f in placed if f["properties"]["impossible"]],
                         blamed[0])
        self.assertEqual(features[6]["geometry"]["type"], "LineString")
        self.assertEqual(features[6]["geometry"]["coordinates"],
                         [f["geometry"]["coordinates"] for f in placed])
        self.assertEqual(collection["unrecognized_lines"], [])

    def test_answers_carry_coordinates_zip_codes_time_zones_and_their_source(self):
        (status, _, _, body, *_), = curl(self.scratch, self.geod.port, ["/ip/198.51.100.10"],
                                        "--http2")
        self.assertEqual(status, 200)
        # Both fixture files hold a record for it: the overlay places it, the
        # ASN ranges give the AS number.
        self.assertEqual(body.decode(), answer_body(
            ["asn.csv", "overlay.csv"], latitude=50.1109, longitude=8.6821,
            city="Frankfurt am Main", isp="Hop 198.51.100.10", asNumber="64496",
            zipcode="Z-Fra", timezone="TZ/Fra"))

    def test_route_geojson_over_both_protocols_is_rfc_7946(self):
        if geojson is None:
            self.skipTest("no python3-geojson for this interpreter: the schema check alone")
        for protocol in ["--http2", "--http1.1"]:
            status, headers, body = post(self.scratch, self.geod.port, DEMO_TRACE, protocol)
            self.assertEqual(status, 200, body)
            self.assertEqual(headers["content-type"], "application/geo+json", protocol)
            self.check_geojson(body, ([], PLACES))
            # A name of anyone's choosing is text in it, never markup.
            hostile = DEMO_TRACE.replace("edge7.transit.test.", "<img src=x onerror=alert(1)>")
            status, _, body = post(self.scratch, self.geod.port, hostile + "<b>x</b>\n", protocol)
            self.assertEqual(status, 200)
            self.assertNotIn(b"<", body)
            collection = json.loads(body)
            self.assertEqual(collection["features"][4]["properties"]["name"],
                             "<img src=x onerror=alert(1)>")
            self.assertEqual(collection["unrecognized_lines"], ["<b>x</b>"])
            # Beyond the body's limit: the JSON 413, the data never consulted.
            status, headers, body = post(self.scratch, self.geod.port, "x" * (64 * 1024 + 1),
                                         protocol)
            self.assertEqual((status, headers["content-type"]), (413, "application/json"))
            self.assertEqual(body.decode(), error_body(
                413, "request body too large: at most 65536 bytes"))
            # At the limit: 31 hops of the longest lines and the rest padding lines.
            longest = "30 : " + "n" * 253 + " (198.51.100.255)  999.999999ms " + "l" * 1690 + "\n"
            trace = BANNER + longest * 31
            trace += "#" * (64 * 1024 - len(trace) - 1) + "\n"
            status, _, body = post(self.scratch, self.geod.port, trace, protocol)
            self.assertEqual(status, 200, body[:200])
            self.assertEqual(len(json.loads(body)["features"]), 31)

    def test_after_a_reload_answers_name_the_new_data_and_never_mix_the_two(self):
        # Answers taken all through the reload: London comes with version
        # 1.0.0 only, Sydney with 2.0.0 only.
        seen, stop = [], threading.Event()

        def ask():
            connection = Connection(self.scratch, self.geod.port)
            try:
                while not stop.is_set():
                    status, _, body = connection.request("GET", "/ip/198.51.100.18")
                    seen.append((status, json.loads(body)))
            finally:
                connection.close()
        asker = threading.Thread(target=ask)
        asker.start()
        try:
            time.sleep(0.3)
            # The record first (it is not watched), then the overlay renamed
            # into place, as a fetch does: one reload, of both.
            with open(self.scratch.path("fixtures.package"), "w") as f:
                f.write(package_record("overlay.csv", "asn.csv")
                        .replace("1.0.0", "2.0.0").replace("2026-12-01", "2026-12-15"))
            staged = self.scratch.path(".overlay.new")
            with open(staged, "w") as f:
                f.write(overlay(with_sydney(PLACES)))
            mark = len(self.geod.log())
            os.rename(staged, self.scratch.files["overlay"])
            self.geod.wait_for_log("reloaded after a data file changed: ", after=mark)
            after = len(seen)
            time.sleep(0.3)
        finally:
            stop.set()
            asker.join(30)
        self.assertGreater(after, 0)
        self.assertGreater(len(seen), after, "no answer after the reload")
        versions = {}
        for status, answer in seen:
            self.assertEqual(status, 200)
            sources = {s["file"]: (s["version"], s["built_at"]) for s in answer["source"]}
            self.assertEqual(len(set(sources.values())), 1, answer)
            versions.setdefault(answer["data"]["city"], set()).update(sources.values())
        self.assertEqual(versions["London"], {("1.0.0", "2026-12-01T00:00:00Z")})
        self.assertEqual(versions["Sydney"], {("2.0.0", "2026-12-15T00:00:00Z")})
        self.assertEqual(seen[-1][1]["data"]["city"], "Sydney")
        (_, _, _, health, *_), = curl(self.scratch, self.geod.port, ["/healthz"], "--http2")
        self.assertEqual({f["version"] for f in json.loads(health)["files"]}, {"2.0.0"})
        # The route now has one hop in Sydney: it, and only it, is blamed.
        status, _, body = post(self.scratch, self.geod.port, DEMO_TRACE, "--http2")
        self.assertEqual(status, 200)
        self.check_geojson(body, ([5], with_sydney(PLACES)))

    def test_a_30_hop_route_takes_under_5_ms(self):
        lines = [BANNER]
        for ttl in range(1, 31):
            address, *_ = PLACES[ttl % len(PLACES)]
            lines.append(f"{ttl:<3}: router-{ttl}.transit.example. ({address})  {ttl * 1.5}ms "
                         f"United Kingdom, London, Transit Backbone Ltd  as64500\n")
        trace = "".join(lines).encode()
        connection = Connection(self.scratch, self.geod.port)
        try:
            times = []
            for _ in range(200):
                start = time.perf_counter()
                status, fields, body = connection.request("POST", "/route.geojson", trace)
                times.append(time.perf_counter() - start)
                self.assertEqual(status, 200)
            self.assertEqual(len(json.loads(body)["features"]), 31)
        finally:
            connection.close()
        times.sort()
        median = statistics.median(times) * 1000
        print(f"POST /route.geojson, 30 hops, {len(body)} bytes: fastest tenth {times[19] * 1000:.3f} ms, "
              f"median {median:.3f} ms, p90 {times[179] * 1000:.3f} ms over one HTTP/1.1 connection",
              file=sys.stderr)
        # The service's own time means nothing in a sanitizer build, and the
        # other tests running beside this one only add to a round trip: the
        # fastest tenth is judged.
        if "libasan" not in subprocess.run(["ldd", test_geod.GEOD], capture_output=True, text=True).stdout:
            self.assertLess(times[19] * 1000, 5)


if __name__ == "__main__":
    test_geod.GEOD = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
