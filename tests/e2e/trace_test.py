#!/usr/bin/env python3
"""geotrace end to end: the real binary through the lab with a local service.

    trace_test.py GEOTRACE RELAY GEOD SERVICE_BASE [unittest arguments]

One lab serves every test here; it is built before the first test and
removed after the last, also when a test fails or the run is interrupted.
"""

import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import labtrace  # noqa: E402
from labtrace import lablib, summary_of  # noqa: E402
from netns import require_root_or_skip  # noqa: E402

# Path: r1 r2 r3 (r4 silent) dest, served by geotrace-geod from an overlay.
# r2's address has no overlay row, so geod answers for its documentation
# range; r3 has no reverse name; the destination's row names nothing.
TOPOLOGY = [
    lablib.Router("r1.lab.test", delay_ms=1),
    lablib.Router("r2.lab.test", delay_ms=5),
    lablib.Router("r3.lab.test", delay_ms=8),
    lablib.Router("r4.lab.test", delay_ms=1, silent=True),
]
DESTINATION = lablib.Host("dest.lab.test", delay_ms=2)
SILENT_TTL = 4
LOCATIONS = {
    "r1.lab.test": {"country": "Testland", "city": "Alpha City", "isp": "Example Access", "asNumber": "64496",
                    "continent": "Europe", "zipcode": "12345"},
    "r3.lab.test": {"country": "Korea, Republic of", "city": "Seoul", "isp": "Net, Inc.", "asNumber": "64511"},
    "r4.lab.test": {"country": "Nowhere", "city": "Silent", "isp": "Never Asked", "asNumber": "64499"},
    "dest.lab.test": {},
}
SPECIAL_PURPOSE_SUMMARY = "Documentation (TEST-NET-2), special-purpose address, RFC 5737  as"

# The elapsed-time text: below a second one unit with an exact, trimmed
# fraction; from a second on, hour/minute/second groups.
DURATION = (r"(?:[1-9]\d{0,2}ns"
            r"|[1-9]\d{0,2}(?:\.\d{0,2}[1-9])?µs"
            r"|[1-9]\d{0,2}(?:\.\d{0,5}[1-9])?ms"
            r"|(?:[1-9]\d*h[1-5]?\dm|(?:[1-5]\d|[1-9])m)?[1-5]?\d(?:\.\d{0,8}[1-9])?s)")
_UNIT_NS = {"ns": 1, "µs": 1_000, "ms": 1_000_000}


def duration_ns(text):
    """Nanoseconds of an elapsed-time text that matched DURATION."""
    for unit, scale in _UNIT_NS.items():
        if text.endswith(unit):
            whole, _, fraction = text[:-len(unit)].partition(".")
            digits = 3 if unit != "ms" else 6
            return int(whole) * scale + (int(fraction.ljust(digits, "0")) if fraction else 0)
    match = re.fullmatch(r"(?:(\d+)h)?(?:(\d+)m)?(\d+)(?:\.(\d+))?s", text)
    hours, minutes, seconds, fraction = match.groups()
    total = (int(hours or 0) * 60 + int(minutes or 0)) * 60 + int(seconds)
    return total * 1_000_000_000 + (int(fraction.ljust(9, "0")) if fraction else 0)


LAB = None  # the TraceLab of this run


def slack_ms(configured_ms):
    # Sanitizer builds and a busy machine add time; a hop that took twice
    # its round trip plus 60 ms in every one of its runs has lost its timing.
    return 2 * configured_ms + 60


TIMING_RUNS = 3


class TooSlow(AssertionError):
    """An upper time bound missed: scheduling noise unless it repeats."""


def banner(max_hops=31):
    return (f"traceroute to {DESTINATION.name} ({LAB.lab.destination_address}), {max_hops} hops max, "
            f"52 byte packets")


def hop_pattern(ttl):
    """Regex of the whole line of `ttl` in this lab, the time captured."""
    if ttl == SILENT_TTL:
        return re.escape(f"{ttl:<3d}: *")
    if ttl <= len(TOPOLOGY):
        node = TOPOLOGY[ttl - 1]
        address = LAB.lab.router_addresses[ttl - 1]
    else:
        node = DESTINATION
        address = LAB.lab.destination_address
    shown = address if node.name == "r3.lab.test" else node.name + "."
    location = LOCATIONS.get(node.name)
    summary = SPECIAL_PURPOSE_SUMMARY if location is None else summary_of(location)
    return (re.escape(f"{ttl:<3d}: {shown} ({address})  ") + f"(?P<time>{DURATION})"
            + re.escape(f" {summary}"))


class TimedReader:
    """Reads a child's stdout as it comes, stamping each line on arrival."""

    def __init__(self, process):
        self.process = process
        self.start = time.monotonic()
        self.lines = []      # (seconds since start, line text without "\n")
        self.tail = b""      # bytes after the last line break
        self.ended_at = None

    def read_all(self, timeout=60):
        fd = self.process.stdout.fileno()
        pending = b""
        deadline = self.start + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"geotrace still running after {timeout} s: {self.lines}")
            ready, _, _ = select.select([fd], [], [], remaining)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            now = time.monotonic() - self.start
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                self.lines.append((now, line.decode()))
        self.tail = pending
        self.process.wait(timeout=10)
        self.ended_at = time.monotonic() - self.start
        return self


@contextlib.contextmanager
def running(args):
    """geotrace with args, stdout a pipe; ended and reaped on every path."""
    process = LAB.popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdout.close()
        process.stderr.close()


class TraceOutputTest(unittest.TestCase):
    """Whole standard output of a trace, and what the flags change in it."""

    def check_hops(self, lines, ttls):
        """lines: hop lines; ttls: the TTL each must have. Returns {ttl: seconds}."""
        self.assertEqual(len(lines), len(ttls), lines)
        times = {}
        for line, ttl in zip(lines, ttls):
            match = re.fullmatch(hop_pattern(ttl), line)
            self.assertIsNotNone(match, f"TTL {ttl}: {line!r} does not match {hop_pattern(ttl)!r}")
            if ttl != SILENT_TTL:
                measured_ms = duration_ns(match["time"]) / 1e6
                configured_ms = LAB.lab.expected_rtt_ms(ttl)
                self.assertGreaterEqual(measured_ms, configured_ms, f"TTL {ttl} faster than its links: {line!r}")
                if measured_ms >= slack_ms(configured_ms):
                    raise TooSlow(f"TTL {ttl} far slower than its links ({configured_ms:g} ms): {line!r}")
                times[ttl] = measured_ms
        return times

    def until_in_time(self, attempt):
        """Runs attempt() again while it only misses an upper time bound.

        A machine shared with other builds stalls a process now and then;
        a fault in the timing shows in every run, noise seldom twice.
        """
        for run in range(TIMING_RUNS):
            try:
                return attempt()
            except TooSlow as slow:
                if run + 1 == TIMING_RUNS:
                    raise AssertionError(f"too slow in all {TIMING_RUNS} runs, last: {slow}") from None
                print(f"\nrun {run + 1} too slow, again: {slow}", file=sys.stderr)

    def test_default_trace(self):
        self.until_in_time(self.default_trace)

    def default_trace(self):
        connections_before = LAB.service.accepted_connections()
        log_before = len(LAB.service.access_log())
        start = time.monotonic()
        result = LAB.run([DESTINATION.name])
        wall_ms = (time.monotonic() - start) * 1000
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.stderr, b"")
        lines = result.stdout.decode().split("\n")
        # banner, five hop lines, the closing blank line, and the "" after its "\n"
        self.assertEqual(len(lines), 8, lines)
        self.assertEqual(lines[0], banner())
        times = self.check_hops(lines[1:6], [1, 2, 3, 4, 5])
        self.assertEqual(lines[6:], ["", ""])

        # One lookup per answered hop, in TTL order, none for the silent one,
        # all over one HTTP/2 connection.
        requests = LAB.service.access_log()[log_before:]
        answered = [LAB.lab.router_addresses[0], LAB.lab.router_addresses[1], LAB.lab.router_addresses[2],
                    LAB.lab.destination_address]
        self.assertEqual([(r["protocol"], r["method"], r["path"], r["status"]) for r in requests],
                         [("HTTP/2", "GET", f"/ip/{a}", 200) for a in answered])
        self.assertEqual(LAB.service.accepted_connections() - connections_before, 1)

        configured_ms = sum(LAB.lab.expected_rtt_ms(t) for t in times) + 500
        self.assertGreaterEqual(wall_ms, configured_ms)
        print(f"\nwall time {wall_ms:.1f} ms against configured {configured_ms:g} ms "
              f"(round trips {sorted(times.items())} ms measured, plus one 500 ms timeout)", file=sys.stderr)

    def test_flags_change_the_path(self):
        cases = [
            # flags, banner's hops max, TTLs printed
            (["-m", "2"], 3, [1, 2, 3]),
            (["-m", "3"], 4, [1, 2, 3, 4]),
            (["-f", "3"], 31, [3, 4, 5]),
            (["-f", "5", "-m", "9"], 10, [5]),
            (["-m=0"], 1, [1]),
        ]
        def attempt(flags, max_hops, ttls):
            result = LAB.run([*flags, DESTINATION.name])
            self.assertEqual(result.returncode, 0, result)
            self.assertEqual(result.stderr, b"")
            lines = result.stdout.decode().split("\n")
            self.assertEqual(lines[0], banner(max_hops))
            self.assertEqual(lines[-2:], ["", ""], lines)
            self.check_hops(lines[1:-2], ttls)

        for flags, max_hops, ttls in cases:
            with self.subTest(flags=flags):
                self.until_in_time(lambda: attempt(flags, max_hops, ttls))

    def test_silent_hop_waits_retries_times_timeout(self):
        # Starting at the silent TTL, its line follows the banner after -q
        # attempts of -w each, with no lookup in between to blur the wait.
        cases = [
            (["-w", "300"], 300),
            (["-w", "300", "-q", "2"], 600),
            (["-q", "0", "-w", "300"], 300),
            (["-w", "800"], 800),
        ]
        def attempt(flags, wait_ms):
            with running(["-f", str(SILENT_TTL), *flags, DESTINATION.name]) as process:
                reader = TimedReader(process).read_all()
            self.assertEqual(process.returncode, 0)
            texts = [text for _, text in reader.lines]
            self.assertEqual(texts[0], banner())
            self.assertEqual(texts[-1], "")
            silent_ms = (reader.lines[1][0] - reader.lines[0][0]) * 1000
            self.assertGreater(silent_ms, wait_ms - 20, texts)
            self.check_hops(texts[1:-1], [SILENT_TTL, SILENT_TTL + 1])
            if silent_ms >= wait_ms + 150:
                raise TooSlow(f"silent hop took {silent_ms:.0f} ms for {wait_ms} ms of waiting: {texts}")

        for flags, wait_ms in cases:
            with self.subTest(flags=flags):
                self.until_in_time(lambda: attempt(flags, wait_ms))


class FailureTest(unittest.TestCase):
    """Ends without a trace: exact output and status 1."""

    def test_unresolvable_destination(self):
        result = LAB.run(["nosuch.invalid"])
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (b"Error: lookup nosuch.invalid: no such host", b"", 1))

    def test_without_raw_socket_privilege(self):
        drop = ["setpriv", "--inh-caps=-net_raw", "--bounding-set=-net_raw", "--"]
        result = LAB.run([DESTINATION.name], wrapper=drop)
        self.assertEqual(result.stdout.decode(), banner() + "\nError: operation not permitted")
        self.assertEqual((result.stderr, result.returncode), (b"", 1))
        # With the privilege back, the same namespace traces: the failure was the capability's.
        self.assertEqual(LAB.run(["-m", "0", DESTINATION.name]).returncode, 0)


class PipeTest(unittest.TestCase):
    """Standard output as a pipe: lines as they are known, SIGPIPE when closed."""

    def test_lines_arrive_while_tracing(self):
        with running(["-w", "1500", DESTINATION.name]) as process:
            reader = TimedReader(process).read_all()
        texts = [text for _, text in reader.lines]
        self.assertEqual(process.returncode, 0)
        self.assertEqual(texts[0], banner())
        self.assertRegex(texts[1], "^" + hop_pattern(1) + "$")
        # The silent hop holds the trace for 1.5 s after the first three
        # lines; they must be out before that wait is over.
        first_hop_at = reader.lines[1][0]
        self.assertGreater(reader.ended_at - first_hop_at, 1.3, reader.lines)
        self.assertEqual(reader.tail, b"")

    def test_closed_pipe_ends_the_trace(self):
        # head leaves after two lines; geotrace's next line kills it with
        # SIGPIPE long before the 6 s silent hop would let it finish.
        script = f'"$@" -w 6000 {DESTINATION.name} | head -n 2; echo "status=${{PIPESTATUS[0]}}" >&2'
        argv = LAB.lab.source.argv(["bash", "-c", script, "bash", LAB.geotrace])
        start = time.monotonic()
        result = subprocess.run(argv, env=LAB.environment(), capture_output=True, timeout=30)
        elapsed = time.monotonic() - start
        lines = result.stdout.decode().split("\n")
        self.assertEqual(len(lines), 3, lines)
        self.assertEqual(lines[0], banner())
        self.assertRegex(lines[1], "^" + hop_pattern(1) + "$")
        self.assertEqual(result.stderr.decode().strip(), f"status={128 + signal.SIGPIPE}")
        self.assertLess(elapsed, 3.0)


class ClosedStandardOutputTest(unittest.TestCase):
    """Started with descriptor 1 closed, the lines reach no socket."""

    # One write(2) as strace -y shows it: descriptor, what it refers to (if
    # open), and the start of the bytes.
    WRITE = re.compile(r'^\d+ +write\((\d+)(?:<([^>]*)>)?, "((?:[^"\\]|\\.)*)"')

    def program_writes(self, log):
        """(descriptor, target, text) of every banner, hop, blank or error line written."""
        writes = []
        for line in log.splitlines():
            match = self.WRITE.match(line)
            if not match:
                continue
            fd, target, text = match.groups()
            if (text.startswith("traceroute to ") or re.match(r"\d+ +: ", text) or text == "\\n"
                    or text.startswith("Error: ")):
                writes.append((int(fd), target, text))
        return writes

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_lines_go_to_dev_null_and_never_into_the_service_connection(self):
        # Without a descriptor 1 of its own, a socket that the lookup opens
        # takes it and receives the lines (seen: a socket pair of the lookup
        # client, or the service's connection).
        with tempfile.NamedTemporaryFile("r", prefix="gt-strace-", suffix=".txt") as calls:
            strace = ["strace", "-f", "-qq", "-y", "-s", "120", "-e", "trace=write", "-o", calls.name]
            argv = LAB.lab.source.argv([*strace, "sh", "-c", 'exec "$@" >&-', "sh", LAB.geotrace,
                                        DESTINATION.name])
            # The leak checker of a sanitizer build cannot run under ptrace.
            env = dict(LAB.environment(), ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
            log_before = len(LAB.service.access_log())
            connections_before = LAB.service.accepted_connections()
            result = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            log = calls.read()
        self.assertEqual((result.returncode, result.stderr), (0, b""), log)
        writes = self.program_writes(log)
        self.assertEqual([text.split(" (")[0] for _, _, text in writes],
                         [f"traceroute to {DESTINATION.name}", "1  : r1.lab.test.", "2  : r2.lab.test.",
                          f"3  : {LAB.lab.router_addresses[2]}", "4  : *\\n", f"5  : {DESTINATION.name}.", "\\n"],
                         log)
        into_sockets = [(target, text) for _, target, text in writes if "socket" in str(target)]
        self.assertEqual(into_sockets, [], log)
        self.assertEqual({(fd, target) for fd, target, _ in writes}, {(1, "/dev/null")}, log)
        # The lookups themselves went their way, over one connection.
        requests = LAB.service.access_log()[log_before:]
        answered = [LAB.lab.router_addresses[0], LAB.lab.router_addresses[1], LAB.lab.router_addresses[2],
                    LAB.lab.destination_address]
        self.assertEqual([(r["protocol"], r["path"], r["status"]) for r in requests],
                         [("HTTP/2", f"/ip/{a}", 200) for a in answered], requests)
        self.assertEqual(LAB.service.accepted_connections() - connections_before, 1)


class HostileSummaryTest(unittest.TestCase):
    """Control characters from the service never reach the terminal."""

    def test_control_characters_become_replacement_characters(self):
        r1 = LAB.lab.router_addresses[0]
        hostile = {"country": "Clear\u001b[2JLand", "city": "Bell\u0007Tab\tNul\u0000",
                   "isp": "Del\u007fCsi\u009b31m", "asNumber": "6449\u00856"}
        expected = "Clear\ufffd[2JLand, Bell\ufffdTab\ufffdNul\ufffd, Del\ufffdCsi\ufffd31m  as6449\ufffd6"
        # Through geod's overlay and its JSON escaping, then the client's repair.
        LAB.service.set_location(r1, hostile)
        try:
            result = LAB.run(["-m", "0", DESTINATION.name])
        finally:
            LAB.service.set_location(r1, LOCATIONS["r1.lab.test"])
        self.assertEqual(result.returncode, 0, result)
        lines = result.stdout.decode().split("\n")
        prefix = f"1  : r1.lab.test. ({r1})  "
        self.assertRegex(lines[1], f"^{re.escape(prefix)}{DURATION}{re.escape(' ' + expected)}$")
        for byte in (b"\x1b", b"\x07", b"\x00", b"\x7f", "\u009b".encode()):
            self.assertNotIn(byte, result.stdout)


def main(argv):
    global LAB
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    require_root_or_skip()
    geotrace, relay, geod, service_base = argv[1:5]

    def interrupted(signum, frame):
        raise KeyboardInterrupt(signum)
    signal.signal(signal.SIGTERM, interrupted)

    topology = lablib.Topology(routers=list(TOPOLOGY), destination=DESTINATION)
    with labtrace.TraceLab(topology, LOCATIONS, geotrace, geod, relay=relay, service_base=service_base) as lab:
        LAB = lab
        hosts = [(a, n) for a, n in lab.lab.names.items() if n != "r3.lab.test"]
        hosts.append((lab.lab.service_address, topology.service.name))
        lab.lab.source.write_hosts(hosts)
        program = unittest.main(argv=[argv[0], *argv[5:]], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
