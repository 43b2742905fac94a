"""geotrace-geod run by tests: fixtures, the process, and clients.

API (small; the end-to-end tests and the demo may use it too):

  pki = TestPki(directory)                      (from tests/geo/geoservice.py)
  write_fixtures(directory) -> {"overlay": path, "asn": path}
      a small overlay CSV and ASN range CSV, and the package record that
      dates them (FIXTURE_PUBLISHED); ANSWERS holds what they give.

  with Geod(binary, args, ns=None) as geod:
      starts `binary args...` (in namespace `ns`, a tests/lab/netns.py
      Namespace, if given) and returns once it has logged that it listens.
      geod.addresses      ["127.0.0.1:PORT", ...] as bound
      geod.port           the port of the first address
      geod.log()          the lines logged so far
      geod.wait_for_log(text, after=0, timeout=10) -> index of the first
                          line from `after` on that holds `text`
      geod.wait_for_lines(count, timeout=10) -> the lines, once `count` are
                          logged (or at the timeout, or the end of the log)
      geod.send_signal(signal.SIGHUP)
      geod.stop(sig=signal.SIGTERM, timeout=15) -> exit status

Leaving the context (or geod.close()) ends the process by its pid (SIGKILL if it does not stop
by itself). Sanitizer builds get the suppressions of lsan.supp.
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "geo"))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))

from geoservice import SERVICE_HOST, TestPki  # noqa: E402,F401

SUPPRESSIONS = os.path.join(HERE, "lsan.supp")

FIELDS = ["country", "city", "prov", "isp", "asNumber", "continent", "owner", "zipcode",
          "timezone", "areaCode"]

OVERLAY = """\
# The deployer's own networks (documentation ranges in the tests).
network,country,city,prov,isp,asNumber,continent,owner,zipcode,timezone,areaCode
192.0.2.0/24,Japan,Tokyo,Kanto,Example Net,64500,Asia,Example Owner,100-0001,Asia/Tokyo,03
192.0.2.128/25,Japan,Osaka,Kansai,Example Net West,64501,Asia,Example Owner,530-0001,Asia/Tokyo,06
2001:db8::/32,Germany,Berlin,Berlin,Example Six,64502,Europe,,10115,Europe/Berlin,030
"""

# The third range's organisation is long enough for its answer to be sent
# gzipped to a client that accepts it (geod leaves short bodies as they are).
LONG_ORGANISATION = "Doc Net Three, " + ", ".join(f"documentation block {i}" for i in range(36))

ASN = """\
198.51.100.0,198.51.100.255,64496,"Doc Net, Two"
203.0.113.0,203.0.113.127,64497,"{}"
""".format(LONG_ORGANISATION)


# The record fetch-geodata.sh would write beside the fixtures: their package,
# version and publish time, which the answers' "source" names.
FIXTURE_PACKAGE = "geotrace-test-fixtures"
FIXTURE_VERSION = "1.0.0"
FIXTURE_PUBLISHED = "2026-12-01T00:00:00Z"


def package_record(*files):
    return (f"package {FIXTURE_PACKAGE}\nversion {FIXTURE_VERSION}\n"
            f"published {FIXTURE_PUBLISHED}\nfiles {' '.join(files)}\n")


def source_of(*files):
    """The answers' "source" for fixture files of that record."""
    return [{"file": name, "package": FIXTURE_PACKAGE, "version": FIXTURE_VERSION,
             "built_at": FIXTURE_PUBLISHED} for name in files]


def answer_body(files=(), latitude=None, longitude=None, **fields):
    """The exact JSON of a found answer holding `fields` (others empty),
    from the fixture files `files`."""
    data = {name: fields.get(name, "") for name in FIELDS}
    if latitude is not None:
        data["latitude"], data["longitude"] = latitude, longitude
    return json.dumps({"error": 0, "error_message": "", "data": data, "source": source_of(*files)},
                      separators=(",", ":"), ensure_ascii=False)


def not_covered_body(message, files=()):
    return json.dumps({"error": 1, "error_message": message, "source": source_of(*files)},
                      separators=(",", ":"))


def error_body(code, message):
    return json.dumps({"error": code, "error_message": message}, separators=(",", ":"))


TOKYO = answer_body(["overlay.csv"], country="Japan", city="Tokyo", prov="Kanto", isp="Example Net",
                    asNumber="64500", continent="Asia", owner="Example Owner", zipcode="100-0001",
                    timezone="Asia/Tokyo", areaCode="03")
OSAKA = answer_body(["overlay.csv"], country="Japan", city="Osaka", prov="Kansai", isp="Example Net West",
                    asNumber="64501", continent="Asia", owner="Example Owner", zipcode="530-0001",
                    timezone="Asia/Tokyo", areaCode="06")
BERLIN = answer_body(["overlay.csv"], country="Germany", city="Berlin", prov="Berlin", isp="Example Six",
                     asNumber="64502", continent="Europe", zipcode="10115",
                     timezone="Europe/Berlin", areaCode="030")
DOC_NET_TWO = answer_body(["asn.csv"], isp="Doc Net, Two", asNumber="64496")
DOC_NET_THREE = answer_body(["asn.csv"], isp=LONG_ORGANISATION, asNumber="64497")
PRIVATE_USE = answer_body(country="Private-Use", city="special-purpose address", isp="RFC 1918")

# What the fixtures give for each address.
ANSWERS = {
    "192.0.2.1": TOKYO,
    "192.0.2.200": OSAKA,       # the longer prefix wins
    "2001:db8::1": BERLIN,
    "198.51.100.7": DOC_NET_TWO,  # from the ASN ranges alone
    "203.0.113.9": DOC_NET_THREE,  # long enough to be gzipped
    "10.1.2.3": PRIVATE_USE,    # special-purpose, no data
    "8.8.8.8": not_covered_body("no data covers 8.8.8.8"),
    # The overlay's 2001:db8::/32 is IPv6 data, though the ranges are IPv4 only.
    "2606:4700::1": not_covered_body("no data covers 2606:4700::1"),
}


def write_fixtures(directory):
    paths = {"overlay": os.path.join(directory, "overlay.csv"),
             "asn": os.path.join(directory, "asn.csv")}
    with open(paths["overlay"], "w") as f:
        f.write(OVERLAY)
    with open(paths["asn"], "w") as f:
        f.write(ASN)
    with open(os.path.join(directory, "fixtures.package"), "w") as f:
        f.write(package_record("overlay.csv", "asn.csv"))
    return paths


def sanitizer_environment(env=None):
    environment = dict(os.environ if env is None else env)
    lsan = environment.get("LSAN_OPTIONS", "")
    environment["LSAN_OPTIONS"] = ":".join(filter(None, [lsan, f"suppressions={SUPPRESSIONS}",
                                                         "print_suppressions=0"]))
    return environment


class Geod:
    def __init__(self, binary, args, ns=None, env=None):
        self.argv = [binary, *args]
        if ns is not None:
            self.argv = ns.argv(self.argv)
        self.env = sanitizer_environment(env)
        self.process = None
        self._lines = []
        self._changed = threading.Condition()
        self._reader = None
        self.addresses = []
        self.port = None

    def start(self):
        self.process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True, env=self.env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            index = self.wait_for_log("geotrace-geod: listening on ", timeout=30)
        except AssertionError:
            self.kill()
            raise
        line = self._lines[index]
        self.addresses = line.split("listening on ", 1)[1].split(" (", 1)[0].split(" ")
        self.port = int(self.addresses[0].rsplit(":", 1)[1])
        return self

    def _read(self):
        for line in self.process.stderr:
            with self._changed:
                self._lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._lines.append(None)  # end of the log
            self._changed.notify_all()

    def log(self):
        with self._changed:
            return [line for line in self._lines if line is not None]

    def wait_for_log(self, text, after=0, timeout=10):
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for index in range(after, len(self._lines)):
                    line = self._lines[index]
                    if line is None:
                        raise AssertionError(f"geotrace-geod ended without logging {text!r}: "
                                             f"{self.log()}")
                    if text in line:
                        return index
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {text!r} logged within {timeout} s: {self.log()}")
                self._changed.wait(left)

    def wait_for_lines(self, count, timeout=10):
        """Waits until `count` lines have been logged; returns them."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self.log()) < count and None not in self._lines:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._changed.wait(left)
        return self.log()

    def send_signal(self, sig):
        self.process.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"geotrace-geod did not stop within {timeout} s: {self.log()}")
        self._reader.join(timeout=5)
        return status

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        if self._reader is not None:
            self._reader.join(timeout=5)

    def __enter__(self):
        return self if self.process is not None else self.start()

    def close(self):
        """Ends the process if it still runs."""
        if self.process is not None:
            self.kill()
            self.process.stderr.close()

    def __exit__(self, *exc):
        self.close()
        return False
