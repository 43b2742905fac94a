#!/usr/bin/env python3
"""The real geotrace binary in the lab, with a local geolocation service.

A TraceLab brings up a lab topology (tests/lab/lab.py) with a service
namespace, starts nginx there (tests/geo/geoservice.py) with one sample
location per lab node, and runs geotrace in the source namespace. Only the
geotrace process gets SSL_CERT_FILE pointing at the run's own CA.

    with TraceLab(topology, locations, geotrace=PATH) as lab:
        result = lab.run(["-w", "300", lab.destination_name])

Command line (what scripts/demo.sh runs), output straight to the terminal:

    labtrace.py --topology FILE.json --geotrace PATH [--relay PATH] [-- FLAGS...]

FILE.json is a lab topology with, in addition, "locations": {node name:
{"country", "city", "isp", "asNumber"}}. geotrace traces the topology's
destination by name; its exit status becomes this program's.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))
sys.path.insert(0, os.path.join(HERE, "..", "geo"))

import lab as lablib  # noqa: E402
from geoservice import GeoService  # noqa: E402
from netns import require_root_or_skip  # noqa: E402

DEFAULT_SERVICE_BASE = "https://geo.geotrace.invalid"

# Variables that would send the lookup elsewhere or trust other roots.
_LOOKUP_VARIABLES = ["SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "HTTPS_PROXY", "https_proxy",
                     "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"]


def service_host(base):
    """The host name of a service base address such as https://geo.example."""
    host = urllib.parse.urlsplit(base).hostname
    if not host:
        raise ValueError(f"no host name in service base {base!r}")
    return host


def location_answer(location):
    """The service's JSON answer for one sample location."""
    return json.dumps({"error": 0, "data": dict(location)})


def summary_of(location):
    """The summary geotrace prints for a location answer."""
    return f"{location.get('country', '')}, {location.get('city', '')}, {location.get('isp', '')}  " \
           f"as{location.get('asNumber', '')}"


class TraceLab:
    """A lab with a geolocation service; everything is removed on exit.

    locations: {node name: location dict, or a raw answer body (str)}; nodes
    without an entry get no answer file, so the service answers 404.
    """

    def __init__(self, topology, locations, geotrace, relay=None, service_base=DEFAULT_SERVICE_BASE):
        if topology.service is None:
            topology.service = lablib.Service(name=service_host(service_base))
        else:
            topology.service.name = service_host(service_base)
        self.topology = topology
        self.locations = dict(locations)
        self.geotrace = geotrace
        self._relay = relay or None
        self.lab = None
        self.service = None

    def __enter__(self):
        self.lab = lablib.Lab(self.topology, relay=self._relay).__enter__()
        try:
            answers = {}
            for address, name in self.lab.names.items():
                if name in self.locations:
                    answers[address] = self.answer_body(name)
            self.service = GeoService(self.lab.service, answers, listen=self.lab.service_address,
                                      host=self.topology.service.name).start()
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

    def answer_body(self, name):
        location = self.locations[name]
        return location if isinstance(location, str) else location_answer(location)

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
    parser.add_argument("--relay")
    parser.add_argument("--service-base", default=DEFAULT_SERVICE_BASE)
    parser.add_argument("flags", nargs="*")
    args = parser.parse_args(argv)
    require_root_or_skip()
    topology, locations = load_demo(args.topology)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _interrupted)
    try:
        with TraceLab(topology, locations, os.path.abspath(args.geotrace), relay=args.relay,
                      service_base=args.service_base) as trace:
            # geotrace shares the terminal: its lines appear as it writes them.
            child = trace.popen([*args.flags, trace.destination_name])
            try:
                try:
                    status = child.wait()
                except KeyboardInterrupt:
                    # The terminal's interrupt reached geotrace as well.
                    status = child.wait()
            finally:
                # Nothing may outlive the lab's namespaces.
                if child.poll() is None:
                    child.kill()
                    child.wait()
            return status if status >= 0 else 128 - status
    except (KeyboardInterrupt, _Interrupted) as e:
        signum = e.args[0] if isinstance(e, _Interrupted) else signal.SIGINT
        print(f"labtrace: interrupted by signal {int(signum)}; lab removed", file=sys.stderr)
        return 128 + int(signum)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
