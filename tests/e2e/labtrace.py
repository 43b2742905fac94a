#!/usr/bin/env python3
"""The real geotrace binary in the lab, with geotrace-geod as its service.

A TraceLab brings up a lab topology (tests/lab/lab.py) with a service
namespace, starts geotrace-geod there with an overlay that gives every lab
node that has one its sample location, and runs geotrace in the source
namespace. Nodes without a location get what geod says of their
documentation range. Only the geotrace process gets SSL_CERT_FILE pointing
at the run's own CA.

    with TraceLab(topology, locations, geotrace=PATH, geod=PATH) as lab:
        result = lab.run(["-w", "300", lab.destination_name])

Command line (what scripts/demo.sh runs), output straight to the terminal:

    labtrace.py --topology FILE.json --geotrace PATH --geod PATH [--relay PATH]
                [--geotrace-map PATH --map FILE.html [--map-dir DIR]] [-- FLAGS...]

FILE.json is a lab topology with, in addition, "locations": {node name:
{"country", "city", "isp", "asNumber", ...: any of the answer's ten fields}}.
geotrace traces the topology's destination by name; its exit status becomes
this program's. With --geotrace-map and --map, geotrace's lines go through
geotrace-map, which writes the trace's map to FILE.html, the service's land
from --map-dir.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
sys.path.insert(0, os.path.join(HERE, "..", "geo"))

import lab as lablib  # noqa: E402
from geoservice import TestPki, read_log, stop_process  # noqa: E402
from netns import require_root_or_skip  # noqa: E402

# The build's service as CMake hands it to the tests, else the default of
# the top CMakeLists.txt.
DEFAULT_SERVICE_BASE = lablib.build_service_base()

# Variables that would send the lookup elsewhere or trust other roots.
_LOOKUP_VARIABLES = ["SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "HTTPS_PROXY", "https_proxy",
                     "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"]


def service_host(base):
    """The host name of a service base address such as https://geo.example."""
    host = urllib.parse.urlsplit(base).hostname
    if not host:
        raise ValueError(f"no host name in service base {base!r}")
    return host


def summary_of(location):
    """The summary geotrace prints for a location answer."""
    return f"{location.get('country', '')}, {location.get('city', '')}, {location.get('isp', '')}  " \
           f"as{location.get('asNumber', '')}"


# The answer's ten fields, in the overlay's column order.
ANSWER_FIELDS = ["country", "city", "prov", "isp", "asNumber", "continent", "owner", "zipcode", "timezone",
                 "areaCode"]
# The overlay's coordinates (both or neither), numbers in the answers.
COORDINATES = ["latitude", "longitude"]


def overlay_csv(rows):
    """The overlay file for {network: location dict}: a header, then one row per network."""
    def field(text):
        text = str(text)
        return '"' + text.replace('"', '""') + '"' if any(c in text for c in ',"\r\n') else text
    unknown = {k for location in rows.values() for k in location} - set(ANSWER_FIELDS + COORDINATES)
    if unknown:
        raise ValueError(f"not fields of an answer: {sorted(unknown)}")
    columns = ANSWER_FIELDS + (COORDINATES if any("latitude" in r for r in rows.values()) else [])
    lines = ["network," + ",".join(columns)]
    lines += [",".join([network, *(field(location.get(k, "")) for k in columns)])
              for network, location in rows.items()]
    return "\n".join(lines) + "\n"


class GeodService:
    """geotrace-geod in namespace `ns` on listen:443, answering from an overlay
    and logging every request it answers.

    locations: {address: location dict}, each an overlay row for address/32.
    Its certificate names `host` and comes from a CA of this run (ca_file).
    """

    def __init__(self, ns, geod, locations, listen, host, map_dir=None):
        self.ns, self.geod, self.listen, self.host = ns, geod, listen, host
        self.map_dir = map_dir
        self.locations = dict(locations)
        self.directory = None
        self.process = None

    def start(self):
        self.directory = tempfile.mkdtemp(prefix="gt-geod-")
        try:
            pki = TestPki(os.path.join(self.directory, "pki"))
            self.ca_file = pki.make_ca("geotrace-test-ca")
            cert, key = pki.issue(self.ca_file, self.host)
            self.overlay = os.path.join(self.directory, "overlay.csv")
            self._write_overlay()
            self._log = open(os.path.join(self.directory, "geod.log"), "wb")
            self.process = self.ns.popen([self.geod, "--listen", f"{self.listen}:443", "--tls-cert", cert,
                                          "--tls-key", key, "--overlay", self.overlay, "--threads", "1",
                                          "--log-requests",
                                          *(["--map-dir", self.map_dir] if self.map_dir else [])],
                                         stdout=subprocess.DEVNULL, stderr=self._log)
            self._wait_until(lambda: self.answer(self.listen) is not None, "answering")
        except BaseException:
            self.stop()
            raise
        return self

    def _write_overlay(self):
        # Whole or not at all: geod reloads a changed overlay by itself.
        text = overlay_csv({f"{address}/32": location for address, location in self.locations.items()})
        partial = self.overlay + ".new"
        with open(partial, "w") as f:
            f.write(text)
        os.replace(partial, self.overlay)

    def _wait_until(self, condition, what, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"geotrace-geod ended ({self.process.returncode}) before {what}: {self.log()}")
            if condition():
                return
            time.sleep(0.05)
        raise RuntimeError(f"geotrace-geod not {what} within {timeout} s: {self.log()}")

    def log(self):
        return read_log(self.directory, "geod.log") if self.directory else ""

    REQUEST = re.compile(r"geotrace-geod: request (\S+) (\S+) (\S+) (\d+)")

    def access_log(self):
        """Every request answered so far, oldest first: {"protocol", "method", "path", "status"}."""
        requests = []
        for line in self.log().splitlines():
            match = self.REQUEST.fullmatch(line)
            if match:
                protocol, method, path, status = match.groups()
                requests.append({"protocol": protocol, "method": method, "path": path, "status": int(status)})
        return requests

    def answer(self, address):
        """geod's JSON answer for address, asked from inside its namespace; None if none came."""
        result = self.ns.exec(["curl", "-sS", "--max-time", "2", "--cacert", self.ca_file, "--resolve",
                               f"{self.host}:443:{self.listen}", f"https://{self.host}/ip/{address}"],
                              check=False)
        if result.returncode != 0:
            return None
        try:
            return json.loads(result.stdout)
        except ValueError:
            return None

    def set_location(self, address, location):
        """Serves `location` for address from now on: a new overlay, reloaded on SIGHUP."""
        self.locations[address] = dict(location)
        self._write_overlay()
        self.process.send_signal(signal.SIGHUP)
        expected = {k: location.get(k, "") for k in ANSWER_FIELDS}
        expected.update({k: location[k] for k in COORDINATES if k in location})
        self._wait_until(lambda: (self.answer(address) or {}).get("data") == expected, "serving the new overlay")

    def accepted_connections(self):
        """TCP connections accepted in the service's namespace so far."""
        snmp = self.ns.exec(["cat", "/proc/net/snmp"]).stdout.splitlines()
        names, values = [line.split() for line in snmp if line.startswith("Tcp:")][:2]
        return int(values[names.index("PassiveOpens")])

    def stop(self):
        if self.process is not None:
            stop_process(self.process)
            self.process = None
        if getattr(self, "_log", None):
            self._log.close()
            self._log = None
        if self.directory:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


class TraceLab:
    """A lab with geotrace-geod as its service; everything is removed on exit.

    locations: {node name: location dict}; nodes without an entry have no
    overlay row, so geod answers for their documentation range.
    """

    def __init__(self, topology, locations, geotrace, geod, relay=None, service_base=DEFAULT_SERVICE_BASE,
                 map_dir=None):
        if topology.service is None:
            topology.service = lablib.Service(name=service_host(service_base))
        else:
            topology.service.name = service_host(service_base)
        self.topology = topology
        self.locations = dict(locations)
        self.geotrace = geotrace
        self.geod = geod
        self._relay = relay or None
        self.map_dir = map_dir
        self.lab = None
        self.service = None

    def __enter__(self):
        self.lab = lablib.Lab(self.topology, relay=self._relay).__enter__()
        try:
            by_address = {address: self.locations[name] for address, name in self.lab.names.items()
                          if name in self.locations}
            self.service = GeodService(self.lab.service, self.geod, by_address, listen=self.lab.service_address,
                                       host=self.topology.service.name, map_dir=self.map_dir).start()
        except BaseException:
            self.lab.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        if self.service is not None:
            self.service.stop()
            self.service = None
        if self.lab is not None:
            self.lab.close()
            self.lab = None

    # ---- what callers read -------------------------------------------------

    @property
    def destination_name(self):
        return self.topology.destination.name

    def address_of(self, name):
        return next(a for a, n in self.lab.names.items() if n == name)

    def environment(self):
        env = {k: v for k, v in os.environ.items() if k not in _LOOKUP_VARIABLES}
        env["SSL_CERT_FILE"] = self.service.ca_file
        return env

    def argv(self, args, wrapper=()):
        """geotrace with args in the source namespace, optionally under a wrapper command."""
        return self.lab.source.argv([*wrapper, self.geotrace, *args])

    def run(self, args, wrapper=(), timeout=60):
        """Runs geotrace to its end; stdout and stderr as bytes."""
        return subprocess.run(self.argv(args, wrapper), env=self.environment(), capture_output=True,
                              timeout=timeout)

    def popen(self, args, **kwargs):
        return subprocess.Popen(self.argv(args), env=self.environment(), **kwargs)

    def popen_map(self, geotrace_map, path, stdin):
        """geotrace-map writing `path` from `stdin`, in the source namespace with geotrace's trust."""
        return subprocess.Popen(self.lab.source.argv([geotrace_map, path]), env=self.environment(),
                                stdin=stdin)


def load_demo(path):
    with open(path) as f:
        data = json.load(f)
    return lablib.Topology.from_dict(data), data.get("locations", {})


class _Interrupted(Exception):
    pass


def _interrupted(signum, frame):
    raise _Interrupted(signum)


def main(argv):
    parser = argparse.ArgumentParser(prog="labtrace.py", description="geotrace through the lab")
    parser.add_argument("--topology", required=True)
    parser.add_argument("--geotrace", required=True)
    parser.add_argument("--geod", required=True)
    parser.add_argument("--relay")
    parser.add_argument("--service-base", default=DEFAULT_SERVICE_BASE)
    parser.add_argument("--geotrace-map", help="also draw the trace with this geotrace-map")
    parser.add_argument("--map", help="the HTML file geotrace-map writes")
    parser.add_argument("--map-dir", help="the service's land and TopoJSON reader")
    parser.add_argument("flags", nargs="*")
    args = parser.parse_args(argv)
    require_root_or_skip()
    topology, locations = load_demo(args.topology)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _interrupted)
    try:
        with TraceLab(topology, locations, os.path.abspath(args.geotrace), os.path.abspath(args.geod),
                      relay=args.relay, service_base=args.service_base,
                      map_dir=os.path.abspath(args.map_dir) if args.map_dir else None) as trace:
            drawing = bool(args.geotrace_map and args.map)
            # geotrace shares the terminal: its lines appear as it writes them
            # (through geotrace-map, which passes them on as they come).
            child = trace.popen([*args.flags, trace.destination_name],
                                stdout=subprocess.PIPE if drawing else None)
            drawer = None
            children = [child]
            try:
                if drawing:
                    drawer = trace.popen_map(os.path.abspath(args.geotrace_map), os.path.abspath(args.map),
                                             child.stdout)
                    child.stdout.close()  # geotrace-map holds it now
                    children.append(drawer)
                try:
                    status = child.wait()
                    if drawer is not None and drawer.wait() != 0:
                        print("labtrace: no map was drawn", file=sys.stderr)
                except KeyboardInterrupt:
                    # The terminal's interrupt reached geotrace as well.
                    status = child.wait()
            finally:
                # Nothing may outlive the lab's namespaces.
                for process in children:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
            return status if status >= 0 else 128 - status
    except (KeyboardInterrupt, _Interrupted) as e:
        signum = e.args[0] if isinstance(e, _Interrupted) else signal.SIGINT
        print(f"labtrace: interrupted by signal {int(signum)}; lab removed", file=sys.stderr)
        return 128 + int(signum)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
