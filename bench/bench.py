#!/usr/bin/env python3
"""geotrace against the sequential limit and against the usual traceroutes.

    bench.py --geotrace PATH --relay PATH --measure PATH [--probe PATH] [--micro PATH]
             [--other-geotrace PATH [--other-service-cert PATH]] [--runs N] [--out DIR]

Brings up five lab topologies in turn (10 routers and a destination, 2 ms per
link each way; the same with three silent routers; with the geolocation
service answering after 20 ms; with it answering at once; with it answering
at once behind a link of 10 ms each way, the system's trust store in force),
runs every case --runs times in one run (interleaved, after one unmeasured
warm-up), and writes DIR/results.md, DIR/plot.png (time per TTL against the
limit) and DIR/raw.json. Needs root. Every namespace, process and file it
makes is removed on every path, Ctrl-C and SIGTERM included.

The system's trust store (T5) is a copy of /etc/ssl/certs with the lab's CA
added, bind-mounted over /etc/ssl/certs in a mount namespace of each measured
command's own; the machine's store is checked unchanged after every topology.
With --other-service-cert PATH, the file the --other-geotrace build names as
its service certificate (GEOTRACE_GEO_SERVICE_CERT), T5 also runs that build
trusting the lab's CA through that file alone: the CA is copied to PATH for
the run (and removed after), under a copy of the store without it.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "lab"))
import lab as L  # noqa: E402
from netns import require_root_or_skip  # noqa: E402
from delayed_service import BenchGeoService  # noqa: E402

ROUTERS = 10
LINK_DELAY_MS = 2
SILENT_TTLS = (3, 6, 9)
TIMEOUT_MS = 500
LOOKUP_DELAY_MS = 20
SERVICE_LINK_MS = 10
SYSTEM_CERT_DIR = "/etc/ssl/certs"
SYSTEM_BUNDLE = "ca-certificates.crt"
# Trust variables this machine exports: every geotrace run sets or unsets them.
TRUST_VARIABLES = ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE")
# Trusted roots per geotrace case: "ca-file" is the service's one-certificate
# CA in SSL_CERT_FILE, "system" the system's store (no variable set).
PROBE_MODES = (("builtin", "system store, libcurl's built-in bundle and directory (before)", "system", {}),
               ("hashed-dir", "system store, the hashed directory alone (after)", "system", {}),
               ("hashed-dir-no-cnf", "the same with OPENSSL_CONF=/dev/null", "system",
                {"OPENSSL_CONF": "/dev/null"}),
               ("ca-file", "one-certificate CA file (SSL_CERT_FILE)", "ca-file", {}),
               ("hashed-dir-warm", "the hashed directory, the TLS library's first use done before (as geotrace does)",
                "system", {}),
               ("ca-file-warm", "one-certificate CA file, the TLS library's first use done before", "ca-file", {}))


class Interrupted(Exception):
    pass


def _raise_interrupted(signum, frame):
    raise Interrupted(signum)


# ---- topologies and cases ----------------------------------------------------

def topology(silent=(), service=False, service_link_ms=0):
    routers = [L.Router(f"r{i}.lab.test", delay_ms=LINK_DELAY_MS, silent=(i in silent))
               for i in range(1, ROUTERS + 1)]
    return L.Topology(routers=routers, destination=L.Host("dest.lab.test", delay_ms=LINK_DELAY_MS),
                      service=L.Service(delay_ms=service_link_ms) if service else None)


TOPOLOGIES = [
    {"key": "T1", "title": "10 routers + destination, 2 ms per link each way, all answering",
     "topology": topology(), "service_delay_ms": None, "peers": True},
    {"key": "T2", "title": f"T1 with routers {', '.join(map(str, SILENT_TTLS))} silent",
     "topology": topology(silent=SILENT_TTLS), "service_delay_ms": None, "peers": True},
    {"key": "T3", "title": f"T1 with the geolocation service answering each lookup after {LOOKUP_DELAY_MS} ms",
     "topology": topology(service=True), "service_delay_ms": LOOKUP_DELAY_MS, "peers": False},
    {"key": "T4", "title": "T1 with the geolocation service answering at once",
     "topology": topology(service=True), "service_delay_ms": 0, "peers": False},
    {"key": "T5", "title": f"T4 with the service behind a link of {SERVICE_LINK_MS} ms each way, the system's "
                           f"trust store in force",
     "topology": topology(service=True, service_link_ms=SERVICE_LINK_MS), "service_delay_ms": 0,
     "service_link_ms": SERVICE_LINK_MS, "system_store": True, "peers": False},
]


def cases(geotrace, dest, with_peers, other_geotrace=None, service=False, system_store=False,
          other_named=False):
    """The geotrace cases first: this build, then the --other-geotrace build.
    With the system's store, each build also runs with the CA file, the
    benchmark's usual trust, for comparison, and the other build with the CA
    as its named service certificate when `other_named`."""
    builds = [("geotrace", "geotrace -q 1 -w 500", geotrace)]
    if other_geotrace:
        builds.append(("geotrace-other", "geotrace -q 1 -w 500 (--other-geotrace build)", other_geotrace))
    trusts = [("system", "", "system store")] if system_store else []
    if service:
        trusts.append(("ca-file", "-cafile" if system_store else "", "CA file"))
    out = []
    for key, label, path in builds:
        named = [("named", "-named", "named certificate")] if other_named and key == "geotrace-other" else []
        for trust, suffix, trust_label in (trusts + named) or [(None, "", "")]:
            out.append({"key": key + suffix,
                        "label": label + (f", {trust_label}" if system_store else ""),
                        "argv": [path, "-q", "1", "-w", str(TIMEOUT_MS), dest], "same_mode": True,
                        "trust": trust, "build": key})
    if with_peers:
        out += [
            {"key": "tr-seq", "label": "traceroute -q 1 -N 1 -w 0.5",
             "argv": ["traceroute", "-q", "1", "-N", "1", "-w", "0.5", dest], "same_mode": True},
            {"key": "tr-default", "label": "traceroute (default: -q 3 -N 16 -w 5,3,10)",
             "argv": ["traceroute", dest]},
            {"key": "tracepath", "label": "tracepath", "argv": ["tracepath", dest]},
            {"key": "mtr", "label": "mtr --report -c 1", "argv": ["mtr", "--report", "-c", "1", dest]},
        ]
    return out


# ---- limits ------------------------------------------------------------------

def answered_ttls(topo):
    total = len(topo.routers) + 1
    return [t for t in range(1, total + 1) if not (t <= len(topo.routers) and topo.routers[t - 1].silent)]


def ttl_costs_ms(lab, topo):
    """What a sequential tracer spends at each TTL: the round trip, or one timeout."""
    answered = set(answered_ttls(topo))
    return [(t, lab.expected_rtt_ms(t) if t in answered else TIMEOUT_MS, t in answered)
            for t in range(1, len(topo.routers) + 2)]


def sequential_limit_ms(costs, lookup_ms):
    """Round trips of the answered TTLs, one timeout per unanswered attempt,
    one lookup for the last answered hop."""
    return sum(c for _, c, _ in costs) + lookup_ms


def cumulative_limit_ms(costs, lookup_ms):
    """When each TTL's line can appear at the earliest: probing so far, plus the
    hop's own lookup for an answered hop."""
    out, spent = [], 0.0
    for t, cost, answered in costs:
        spent += cost
        out.append((t, spent + (lookup_ms if answered else 0)))
    return out


def rendezvous_lines_ms(costs, lookup_ms, first_extra_ms=0, first_done_ms=None):
    """When each TTL's line appears when the tracer may be at most one hop ahead
    of the report (an unbuffered hand-over): probing TTL t+1 overlaps the
    lookup of t, but the hand-over of t+1 waits until that lookup is done.
    The first lookup also opens the connection (first_extra_ms), or, with
    first_done_ms, was started with the trace and is done by then."""
    tracer_free = report_free = 0.0
    out = []
    first = True
    for t, cost, answered in costs:
        handover = max(tracer_free + cost, report_free)
        if answered and first and first_done_ms is not None:
            report_free = max(handover, first_done_ms)
        else:
            report_free = handover + (lookup_ms + (first_extra_ms if first else 0) if answered else 0)
        first = first and not answered
        tracer_free = handover
        out.append((t, report_free))
    return out


def rendezvous_model_ms(costs, lookup_ms, first_extra_ms=0, first_done_ms=None):
    return rendezvous_lines_ms(costs, lookup_ms, first_extra_ms, first_done_ms)[-1][1]


# ---- output checks and parsing -------------------------------------------------

_DURATION = re.compile(r"^(\d+(?:\.\d+)?)(ns|µs|ms|s)$")
_UNIT_MS = {"ns": 1e-6, "µs": 1e-3, "ms": 1.0, "s": 1000.0}


def parse_geotrace(lines):
    """{ttl: (answered, address, rtt_ms or None, summary)} and the rest."""
    hops = {}
    for _, text in lines:
        m = re.match(r"^(\d+)\s*: (.*)$", text)
        if not m:
            continue
        ttl, rest = int(m.group(1)), m.group(2)
        if rest == "*":
            hops[ttl] = (False, None, None, "")
            continue
        m2 = re.match(r"^(\S+) \((\d+\.\d+\.\d+\.\d+)\)  (\S+) ?(.*)$", rest)
        if not m2:
            continue
        d = _DURATION.match(m2.group(3))
        rtt = float(d.group(1)) * _UNIT_MS[d.group(2)] if d else None
        hops[ttl] = (True, m2.group(2), rtt, m2.group(4))
    return hops


def line_times_ms(case_key, lines):
    """{ttl: ms since spawn when that TTL's line arrived}."""
    out = {}
    for t_ns, text in lines:
        m = re.match(r"^\s*(\d+)[?:]?\s", text) if not case_key.startswith("geotrace") else re.match(r"^(\d+)\s*: ", text)
        if m:
            ttl = int(m.group(1))
            out.setdefault(ttl, t_ns / 1e6)
    return out


def expected_summary(index):
    """The location line of the hop answering at TTL `index` (geo_answers)."""
    return f"Deutschland, Frankfurt am Main {index}, Lab Netz GmbH  as{64500 + index}"


def check_run(case, result, lab, topo, with_service=False):
    """None when the output is a complete, correct trace (with the service:
    every answered hop with its location); else why not."""
    if result.get("error"):
        return result["error"]
    if result["timed_out"]:
        return "timed out"
    text = "\n".join(t for _, t in result["lines"])
    if case["key"].startswith("geotrace"):
        if not result["lines"] or not result["lines"][0][1].startswith("traceroute to "):
            return "no banner"
        hops = parse_geotrace(result["lines"])
        answered = set(answered_ttls(topo))
        last = len(topo.routers) + 1
        for t in range(1, last + 1):
            if t not in hops:
                return f"TTL {t} missing"
            ok, address, _, _ = hops[t]
            if ok != (t in answered):
                return f"TTL {t} {'answered' if ok else 'silent'} unexpectedly"
            expected = lab.router_addresses[t - 1] if t <= len(topo.routers) else lab.destination_address
            if ok and address != expected:
                return f"TTL {t} answered by {address}, expected {expected}"
            if ok and with_service and hops[t][3] != expected_summary(t):
                return f"TTL {t} location {hops[t][3]!r}"
        if result["lines"][-1][1] != "":
            return "no closing blank line"
        return None
    if result["status"] != 0:
        return f"exit status {result['status']}"
    if lab.destination_address not in text and lab.topology.destination.name not in text:
        return "destination not reached"
    return None


# ---- the run -------------------------------------------------------------------

class Runner:
    """Runs each measured command through bench_measure inside the source namespace."""

    def __init__(self, ns, measure):
        self.ns = ns
        self.measure = measure

    def run(self, argv, env=None, unset=(), store=None, timeout_s=60, measured=True):
        """Runs argv (through bench_measure when `measured`); `store` is a
        directory bind-mounted over the system's trust store for this command
        alone, in a mount namespace of its own."""
        full_env = {k: v for k, v in os.environ.items() if k not in unset}
        full_env.update(env or {})
        command = ([self.measure, str(int(timeout_s * 1000))] if measured else []) + list(argv)
        if store:
            command = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                       'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", store, SYSTEM_CERT_DIR] + command
        p = subprocess.run(self.ns.argv(command), capture_output=True, env=full_env, timeout=timeout_s + 30)
        try:
            result = json.loads(p.stdout.decode("utf-8", "replace"))
        except ValueError:
            return {"error": f"bench_measure gave no result (status {p.returncode}): "
                             f"{p.stderr.decode('utf-8', 'replace')[-500:]}"}
        result["stderr"] = p.stderr.decode("utf-8", "replace")[-4000:]
        return result


def geo_answers(lab):
    answers = {}
    for i, address in enumerate(lab.router_addresses + [lab.destination_address], start=1):
        answers[address] = json.dumps({
            "error": 0, "error_message": "",
            "data": {"continent": "Europe", "country": "Deutschland", "owner": "Lab Netz GmbH",
                     "isp": "Lab Netz GmbH", "zipcode": "60313", "timezone": "Europe/Berlin",
                     "areaCode": "069", "asNumber": str(64500 + i), "prov": "Hessen",
                     "city": f"Frankfurt am Main {i}"}})
    return answers


def store_fingerprint(directory=SYSTEM_CERT_DIR):
    """What must not change in the machine's trust store: every entry's name,
    kind, link target, size and times, the bundle's bytes, and that nothing
    is mounted on it in the benchmark's own mount namespace."""
    h = hashlib.sha256()
    st = os.lstat(directory)
    h.update(f"{st.st_ino} {st.st_mtime_ns} {st.st_ctime_ns}\n".encode())
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        st = os.lstat(path)
        target = os.readlink(path) if os.path.islink(path) else ""
        h.update(f"{name} {st.st_mode} {target} {st.st_size} {st.st_mtime_ns} {st.st_ctime_ns}\n".encode())
    with open(os.path.join(directory, SYSTEM_BUNDLE), "rb") as f:
        h.update(f.read())
    with open("/proc/self/mountinfo") as f:
        mounted = any(line.split()[4] == directory for line in f)
    return h.hexdigest(), mounted


class TrustStoreCopy:
    """A copy of the system's trust store with one more root: the CA file
    linked in under its hash (openssl rehash) and appended to the bundle, as
    the system's own CA tool would have it. Removed on stop()."""

    def __init__(self, ca_file):
        self.ca_file = ca_file  # None: the copy as it is
        self.top = None
        self.certs = None

    def start(self):
        self.top = tempfile.mkdtemp(prefix="gt-bench-store-")
        try:
            self.certs = os.path.join(self.top, "certs")
            shutil.copytree(SYSTEM_CERT_DIR, self.certs, symlinks=True)
            if self.ca_file:
                shutil.copy(self.ca_file, os.path.join(self.certs, "geotrace-bench-ca.pem"))
                with open(self.ca_file) as src, open(os.path.join(self.certs, SYSTEM_BUNDLE), "a") as bundle:
                    bundle.write(src.read())
            subprocess.run(["openssl", "rehash", self.certs], check=True, capture_output=True)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        if self.top:
            shutil.rmtree(self.top, ignore_errors=True)
            self.top = None


_PING_TIME = re.compile(r"time=([\d.]+) ms")


def measure_floor(runner, lab, topo, topo_out):
    """What the machine itself takes, with no program of ours in it: each
    answered hop's round trip as ping sees it (the kernel's receive stamp, so
    no wake-up of a reader is in it), and the start and exit of /bin/true
    through the same bench_measure."""
    pings = topo_out.setdefault("floor_pings_ms", {})
    addresses = lab.router_addresses + [lab.destination_address]
    for t in answered_ttls(topo):
        p = subprocess.run(lab.source.argv(["ping", "-n", "-c", "3", "-i", "0.05", addresses[t - 1]]),
                           capture_output=True, text=True, timeout=30)
        pings.setdefault(str(t), []).extend(float(x) for x in _PING_TIME.findall(p.stdout))
    result = runner.run(["/bin/true"], timeout_s=10)
    if "wall_ns" in result:
        topo_out.setdefault("floor_process_ms", []).append(result["wall_ns"] / 1e6)


def floor_model_ms(topo_result):
    """The one-hop-ahead schedule of a program that costs nothing: ping's round
    trips for the probes, the probe's warmed first request (new connection,
    libcurl already loaded) started at exec for the first lookup, its request
    on the reused connection for every later one, plus starting and ending
    a process. What is left of a bound above this is all the program has."""
    pings = topo_result.get("floor_pings_ms")
    probe = topo_result.get("probe_summary", {}).get("hashed-dir-warm")
    process = topo_result.get("floor_process_ms")
    if not pings or not probe or not probe.get("runs") or not process:
        return float("nan")
    costs = [(t, med(pings.get(str(t), [])) if answered else cost, answered)
             for t, cost, answered in topo_result["costs"]]
    return (rendezvous_model_ms(costs, probe["second_wall"], first_done_ms=probe["first_wall"])
            + med(process))


def run_topology(plan, args, log):
    topo = plan["topology"]
    results = {}
    fingerprint = store_fingerprint()
    if fingerprint[1]:
        raise RuntimeError(f"{SYSTEM_CERT_DIR} is a mount point in the benchmark's namespace")
    with L.Lab(topo, relay=args.relay) as lab:
        service = None
        store = None
        plain_store = None  # without the lab's CA, for the named certificate
        named_copy = None
        try:
            with_service = plan["service_delay_ms"] is not None
            if with_service:
                service = BenchGeoService(lab.service, geo_answers(lab), delay_ms=plan["service_delay_ms"],
                                          listen=lab.service_address).start()
            if plan.get("system_store"):
                store = TrustStoreCopy(service.ca_file).start()
                if args.other_geotrace and args.other_service_cert:
                    plain_store = TrustStoreCopy(None).start()
                    if os.path.exists(args.other_service_cert):
                        raise RuntimeError(f"{args.other_service_cert} exists: the run would overwrite it")
                    named_copy = args.other_service_cert
                    shutil.copy(service.ca_file, named_copy)
            runner = Runner(lab.source, args.measure)
            service_rtt_ms = 2 * plan.get("service_link_ms", 0)
            lookup_ms = (plan["service_delay_ms"] or 0) + service_rtt_ms
            # A new connection: TCP, then TLS 1.3, each one round trip to the service.
            first_extra_ms = 2 * service_rtt_ms
            costs = ttl_costs_ms(lab, topo)
            topo_out = {"key": plan["key"], "title": plan["title"], "dest": lab.destination_address,
                        "costs": costs, "lookup_ms": lookup_ms, "first_extra_ms": first_extra_ms,
                        "service_rtt_ms": service_rtt_ms, "system_store": bool(store),
                        "limit_ms": sequential_limit_ms(costs, lookup_ms),
                        "cumulative_limit_ms": cumulative_limit_ms(costs, lookup_ms),
                        "rendezvous_model_ms": rendezvous_model_ms(costs, lookup_ms, first_extra_ms),
                        "cases": {}, "probe": {}}
            case_list = cases(args.geotrace, lab.destination_address, plan["peers"], args.other_geotrace,
                              service=with_service, system_store=bool(store), other_named=bool(plain_store))
            for case in case_list:
                topo_out["cases"][case["key"]] = {"label": case["label"], "argv": case["argv"],
                                                  "same_mode": case.get("same_mode", False),
                                                  "trust": case.get("trust"), "build": case.get("build"),
                                                  "runs": [], "warmup_error": None}
            probe_modes = []
            if with_service and args.probe:
                probe_modes = [m for m in PROBE_MODES if store or m[2] == "ca-file"]
                for mode, label, _, _ in probe_modes:
                    topo_out["probe"][mode] = {"label": label, "runs": [], "problems": []}

            def trust_of(trust):
                """(environment, variables to unset, store to mount) for a trust choice."""
                if trust == "ca-file":
                    return {"SSL_CERT_FILE": service.ca_file}, TRUST_VARIABLES, store.certs if store else None
                if trust == "system":
                    return {}, TRUST_VARIABLES, store.certs
                if trust == "named":
                    return {}, TRUST_VARIABLES, plain_store.certs
                return {}, TRUST_VARIABLES, None

            url = f"https://{topo.service.name}/ip/{lab.router_addresses[0]}" if with_service else None
            for round_index in range(args.runs + 1):
                for case in case_list:
                    mark = service.log_mark() if service else 0
                    is_geotrace = case["key"].startswith("geotrace")
                    env, unset, mount = trust_of(case.get("trust")) if is_geotrace else ({}, (), None)
                    result = runner.run(case["argv"], env=env, unset=unset, store=mount, timeout_s=90)
                    problem = check_run(case, result, lab, topo, with_service=with_service and is_geotrace)
                    if service and is_geotrace:
                        time.sleep(0.05)  # nginx writes the log line after the answer
                        entries = service.entries_since(mark)
                        result["geo"] = {"requests": len(entries),
                                         "connections": len({e["connection"] for e in entries}),
                                         "full_handshakes": len({e["connection"] for e in entries
                                                                 if e["full_handshake"]}),
                                         "protocols": sorted({e["protocol"] for e in entries}),
                                         "request_times_ms": [e["request_time_s"] * 1000 for e in entries],
                                         "statuses": sorted({e["status"] for e in entries})}
                    result["problem"] = problem
                    record = topo_out["cases"][case["key"]]
                    if round_index == 0:
                        record["warmup_error"] = problem
                    else:
                        record["runs"].append(result)
                    log(f"{plan['key']} {case['key']:<21} run {round_index}{' (warm-up)' if round_index == 0 else ''}: "
                        f"{result.get('wall_ns', 0) / 1e6:8.1f} ms{'  ' + problem if problem else ''}")
                for mode, _, trust, extra_env in probe_modes:
                    env, unset, mount = trust_of(trust)
                    probe_mode = (["ca-file", service.ca_file] if trust == "ca-file"
                                  else [mode.replace("-no-cnf", "").replace("-warm", "")])
                    if mode.endswith("-warm"):
                        probe_mode.append("warm")
                    result = runner.run([args.probe, url] + probe_mode, env={**env, **extra_env}, unset=unset,
                                        store=mount, timeout_s=30, measured=False)
                    record = topo_out["probe"][mode]
                    if result.get("error") or result.get("status") != 200:
                        record["problems"].append(result.get("error") or f"status {result.get('status')}")
                    elif round_index > 0:
                        record["runs"].append(result)
                if plan.get("system_store") and round_index > 0:
                    measure_floor(runner, lab, topo, topo_out)
                if store_fingerprint() != fingerprint:
                    raise RuntimeError(f"the machine's {SYSTEM_CERT_DIR} changed during the run")
            results = topo_out
        finally:
            if service:
                service.stop()
            if store:
                store.stop()
            if plain_store:
                plain_store.stop()
            if named_copy and os.path.exists(named_copy):
                os.remove(named_copy)
    if store_fingerprint() != fingerprint:
        raise RuntimeError(f"the machine's {SYSTEM_CERT_DIR} changed during the run")
    results["store_unchanged"] = True
    return results


# ---- statistics and the report -------------------------------------------------

def med(values):
    return statistics.median(values) if values else float("nan")


def summarize(case):
    runs = case["runs"]
    good = [r for r in runs if not r["problem"]]
    walls = [r["wall_ns"] / 1e6 for r in good]
    cpu = [(r["utime_s"] + r["stime_s"]) * 1000 for r in good]
    rss = [r["maxrss_kb"] / 1024 for r in good]
    first = [r["first_byte_ns"] / 1e6 for r in good if r["first_byte_ns"] is not None]
    s = {"runs": len(runs), "good": len(good), "wall_med": med(walls),
         "wall_min": min(walls) if walls else float("nan"), "wall_max": max(walls) if walls else float("nan"),
         "wall_q": statistics.quantiles(walls, n=4) if len(walls) >= 2 else [float("nan")] * 3,
         "cpu_med": med(cpu), "rss_med": med(rss), "rss_max": max(rss) if rss else float("nan"),
         "first_med": med(first), "problems": sorted({r["problem"] for r in runs if r["problem"]})}
    geo = [r["geo"] for r in good if "geo" in r]
    if geo:
        s["conn_per_trace"] = sorted({g["connections"] for g in geo})
        s["hs_per_trace"] = sorted({g["full_handshakes"] for g in geo})
        s["req_per_trace"] = sorted({g["requests"] for g in geo})
        s["protocols"] = sorted({p for g in geo for p in g["protocols"]})
        # nginx's own time per request, from its arrival to the answer (ms
        # resolution): the lookup delay the client actually met.
        s["server_ms"] = med([t for g in geo for t in g.get("request_times_ms", [])])
    return s


def phases(topo_result, case_key="geotrace"):
    """Where one geotrace case's time goes, medians over its correct runs: exec
    to banner; banner to the first hop line, as it is and less that hop's
    printed round trip, its lookup delay and the first connection's round
    trips; per later TTL, the gap between two lines less the round trip (or
    timeout) of the later TTL; and the whole run against the one-hop-ahead
    model."""
    banner, to_first, before_first, per_ttl, after_last = [], [], [], [], []
    lookup = topo_result["lookup_ms"] + topo_result.get("first_extra_ms", 0)
    case = topo_result["cases"].get(case_key)
    for r in case["runs"] if case else []:
        if r["problem"]:
            continue
        hops = parse_geotrace(r["lines"])
        times = line_times_ms("geotrace", r["lines"])
        banner_ms = r["first_byte_ns"] / 1e6
        banner.append(banner_ms)
        ttls = sorted(t for t in times if t in hops)
        first = ttls[0]
        ok, _, rtt, _ = hops[first]
        to_first.append(times[first] - banner_ms)
        before_first.append(times[first] - banner_ms - (rtt + lookup if ok else TIMEOUT_MS))
        gaps = []
        for a, b in zip(ttls, ttls[1:]):
            ok, _, rtt, _ = hops[b]
            gaps.append(times[b] - times[a] - (rtt if ok else TIMEOUT_MS))
        per_ttl.append(statistics.mean(gaps))
        after_last.append(r["wall_ns"] / 1e6 - times[ttls[-1]])
    model = topo_result["rendezvous_model_ms"]
    wall = med([r["wall_ns"] / 1e6 for r in case["runs"] if not r["problem"]]) if case else float("nan")
    return {"banner": med(banner), "to_first": med(to_first), "before_first": med(before_first),
            "per_ttl": med(per_ttl), "after_last": med(after_last), "wall": wall,
            "model_ratio": wall / model if model else float("nan")}


def summarize_probe(probe):
    out = {}
    for mode, record in probe.items():
        runs = record["runs"]

        def m(key):
            return med([r[key] / 1000 for r in runs])

        out[mode] = {"label": record["label"], "runs": len(runs), "problems": sorted(set(record["problems"])),
                     "load_wall": m("load_wall_us"), "load_cpu": m("load_cpu_us"),
                     "init_wall": m("init_wall_us"), "init_cpu": m("init_cpu_us"),
                     "first_wall": m("first_wall_us"), "first_cpu": m("first_cpu_us"),
                     "second_wall": m("second_wall_us"), "second_cpu": m("second_cpu_us"),
                     "setup_cpu": med([(r["first_cpu_us"] - r["second_cpu_us"]) / 1000 for r in runs]),
                     "tls_wall": med([(r["tls_done_us"] - r["tcp_done_us"]) / 1000 for r in runs]),
                     "load_and_init_wall": med([(r["load_wall_us"] + r["init_wall_us"]) / 1000 for r in runs]),
                     "warm_wall": med([r.get("warm_wall_us", 0) / 1000 for r in runs]),
                     "warm_cpu": med([r.get("warm_cpu_us", 0) / 1000 for r in runs])}
    return out


def summarize_all(all_results):
    for res in all_results:
        for case in res["cases"].values():
            case["summary"] = summarize(case)
        res["rendezvous_model_ms"] = rendezvous_model_ms(res["costs"], res["lookup_ms"],
                                                         res.get("first_extra_ms", 0))
        res["measured_limit_ms"] = measured_limit_ms(res)
        res["phases"] = {key: phases(res, key) for key in res["cases"] if key.startswith("geotrace")}
        res["probe_summary"] = summarize_probe(res.get("probe", {}))
        res["measured_model_ms"] = measured_model_ms(res)
        res["floor_model_ms"] = floor_model_ms(res)


def measured_limit_ms(topo_result):
    """The same limit with the round trips that geotrace itself measured (median
    per TTL): what the relayed links really took in this run."""
    case = topo_result["cases"].get("geotrace")
    per_ttl = {}
    for r in case["runs"]:
        if r["problem"]:
            continue
        for ttl, (ok, _, rtt, _) in parse_geotrace(r["lines"]).items():
            if ok and rtt is not None:
                per_ttl.setdefault(ttl, []).append(rtt)
    total = 0.0
    for t, cost, answered in topo_result["costs"]:
        total += med(per_ttl.get(t, [])) if answered else cost
    return total + topo_result["lookup_ms"]


def measured_model_ms(topo_result):
    """The one-hop-ahead model over this run's measured path: geotrace's printed
    round trips (median per TTL) in place of the configured ones, and the
    probe's request on a reused connection (median wall: relay, service and
    libcurl included) as each lookup, three of them for the first. What the
    program itself adds shows against this; the configured model also holds
    the relay's own time on every traversal."""
    probe = topo_result.get("probe_summary", {})
    reused = [p["second_wall"] for p in probe.values() if p.get("runs")]
    if not reused or topo_result.get("lookup_ms") is None:
        return float("nan")
    case = topo_result["cases"].get("geotrace")
    per_ttl = {}
    for r in case["runs"] if case else []:
        if r["problem"]:
            continue
        for ttl, (ok, _, rtt, _) in parse_geotrace(r["lines"]).items():
            if ok and rtt is not None:
                per_ttl.setdefault(ttl, []).append(rtt)
    costs = [(t, med(per_ttl.get(t, [])) if answered else cost, answered)
             for t, cost, answered in topo_result["costs"]]
    lookup = med(reused)
    first_extra = lookup * 2 if topo_result.get("first_extra_ms") else 0
    return rendezvous_model_ms(costs, lookup, first_extra)


def fmt(value, digits=1):
    if value is None or value != value:
        return "n/a"
    return f"{value:.{digits}f}"


def versions():
    def first_line(argv):
        try:
            p = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return (p.stdout or p.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "not found"

    def deb(package):
        try:
            return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True,
                                  text=True).stdout.strip() or "not installed"
        except OSError:
            return "n/a"

    return [("traceroute", deb("traceroute"), first_line(["traceroute", "--version"])),
            ("iputils-tracepath", deb("iputils-tracepath"), first_line(["tracepath", "-V"])),
            ("mtr-tiny", deb("mtr-tiny"), first_line(["mtr", "--version"])),
            ("nginx-light", deb("nginx-light"), first_line(["nginx", "-v"])),
            ("libcurl4", deb("libcurl4"), "")]


def micro_rows(micro_json):
    rows = []
    for b in micro_json.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        rows.append((b["name"], b["real_time"], b["cpu_time"], b["time_unit"], b["iterations"]))
    return rows


def write_plot(all_results, out_dir, log):
    data_path = os.path.join(out_dir, "plot.dat")
    blocks = []
    panels = []
    for res in all_results:
        key = res["key"]
        series = [("limit", {t: v for t, v in res["cumulative_limit_ms"]})]
        if res["rendezvous_model_ms"] > res["limit_ms"]:
            series.append(("model", {t: v for t, v in rendezvous_lines_ms(res["costs"], res["lookup_ms"],
                                                                          res.get("first_extra_ms", 0))}))
        for case_key in ("geotrace", "geotrace-cafile", "geotrace-other", "geotrace-other-cafile", "tr-seq"):
            case = res["cases"].get(case_key)
            if not case:
                continue
            per_ttl = {}
            for r in case["runs"]:
                if r["problem"]:
                    continue
                for ttl, t_ms in line_times_ms(case_key, r["lines"]).items():
                    per_ttl.setdefault(ttl, []).append(t_ms)
            series.append((case_key, {t: med(v) for t, v in per_ttl.items()}))
        names = []
        for name, points in series:
            rows = [f"{t} {points[t]:.3f}" for t in sorted(points) if t <= ROUTERS + 1]
            blocks.append(f"# {key} {name}\n" + "\n".join(rows) + "\n\n\n")
            names.append(name)
        panels.append((key, res["title"], names))
    with open(data_path, "w") as f:
        f.write("".join(blocks))
    labels = {"limit": "sequential limit", "model": "one-hop-ahead model", "geotrace": "geotrace (median)",
              "geotrace-other": "geotrace, other build (median)",
              "geotrace-cafile": "geotrace, CA file (median)",
              "geotrace-other-cafile": "geotrace, other build, CA file (median)",
              "tr-seq": "traceroute -q1 -N1 -w0.5 (median)"}
    styles = {"limit": "with linespoints lw 2 lc rgb '#333333' pt 7 ps 0.6",
              "model": "with linespoints lw 1 dt 3 lc rgb '#2ca02c' pt 6 ps 0.6",
              "geotrace": "with linespoints lw 1.5 lc rgb '#d62728' pt 5 ps 0.8",
              "geotrace-other": "with linespoints lw 1.5 lc rgb '#ff7f0e' pt 4 ps 0.8",
              "geotrace-cafile": "with linespoints lw 1 dt 4 lc rgb '#9467bd' pt 13 ps 0.8",
              "geotrace-other-cafile": "with linespoints lw 1 dt 4 lc rgb '#8c564b' pt 12 ps 0.8",
              "tr-seq": "with linespoints lw 1 dt 2 lc rgb '#1f77b4' pt 9 ps 0.8"}
    rows = (len(panels) + 1) // 2
    script = [f"set terminal pngcairo size 1400,{500 * rows} font 'sans,10'",
              f"set output '{os.path.join(out_dir, 'plot.png')}'",
              f"set multiplot layout {rows},2 title 'Time from exec until the line of each TTL is printed, against the sequential limit'",
              "set xlabel 'TTL'", "set ylabel 'ms since exec'", "set key left top", "set grid",
              f"set xrange [0.5:{ROUTERS + 1.5}]", "set xtics 1"]
    index = 0
    for key, title, names in panels:
        script.append(f"set title \"{key}: {title}\" noenhanced")
        plots = []
        for name in names:
            plots.append(f"'{data_path}' index {index} using 1:2 {styles[name]} title '{labels[name]}'")
            index += 1
        script.append("plot " + ", ".join(plots))
    script.append("unset multiplot")
    gp = os.path.join(out_dir, "plot.gp")
    with open(gp, "w") as f:
        f.write("\n".join(script) + "\n")
    p = subprocess.run(["gnuplot", gp], capture_output=True, text=True)
    if p.returncode != 0:
        log("gnuplot failed: " + p.stderr)
    os.remove(gp)
    os.remove(data_path)


def write_results(all_results, micro, meta, out_dir):
    lines = []
    add = lines.append
    add("# geotrace benchmark results")
    add("")
    add(f"Run of `bench/bench.py` (from `bench/run.sh` unless said otherwise) on {meta['date']} (machine clock), {meta['machine']}; "
        f"load average at start {meta['load_start']}, at end {meta['load_end']}. "
        f"Each case ran {meta['runs']} times after one unmeasured warm-up, cases interleaved round by round; "
        f"whole run {meta['elapsed_s']:.0f} s.")
    add("")
    add("## Setup")
    add("")
    add(f"- Lab (`tests/lab/lab.py`): source, {ROUTERS} routers and the destination in network namespaces; "
        f"every link {LINK_DELAY_MS} ms each way through the user-space delay relay, so the round trip to TTL t "
        f"is {2 * LINK_DELAY_MS}·t ms. The destination answers at TTL {ROUTERS + 1} (port unreachable).")
    add(f"- T2 silences routers at TTL {', '.join(map(str, SILENT_TTLS))} (their time-exceeded messages are dropped).")
    add(f"- T3/T4: the geolocation service (nginx-light, TLS, HTTP/2, gzip, own CA through `SSL_CERT_FILE`) in the "
        f"lab's service namespace on a link without delay. T3 adds {LOOKUP_DELAY_MS} ms on the server side to every "
        f"lookup (nginx passes `/ip/` to a local upstream that sleeps {LOOKUP_DELAY_MS} ms; upstream connections kept "
        f"alive); T4 answers from files at once. In T1/T2 there is no service: the service's name is not in the "
        f"source's hosts file and DNS fails at once, so every lookup fails immediately (the line then carries the "
        f"failure text).")
    add(f"- T5: T4 with the service's link delayed {SERVICE_LINK_MS} ms each way (through the same relay), so every "
        f"lookup takes one round trip of {2 * SERVICE_LINK_MS} ms and the first one two more (TCP, then the TLS 1.3 "
        f"handshake). geotrace trusts the system's store there: `{SYSTEM_CERT_DIR}` copied with the service's CA "
        f"added (`openssl rehash`ed, and appended to the copy of `{SYSTEM_BUNDLE}`), bind-mounted over "
        f"`{SYSTEM_CERT_DIR}` for each measured command alone (`unshare --mount --propagation private` inside the "
        f"mount namespace `ip netns exec` makes), with none of {', '.join(f'`{v}`' for v in TRUST_VARIABLES)} set. "
        f"The cases marked *CA file* run the same builds in the same topology trusting the one-certificate CA "
        f"through `SSL_CERT_FILE`, as T3/T4 do. The machine's `{SYSTEM_CERT_DIR}` (every entry, the bundle's bytes, "
        f"no mount on it) was checked unchanged after every round: "
        f"{'unchanged' if all(r.get('store_unchanged') for r in all_results) else 'NOT CHECKED'}.")
    add(f"- Trust variables: this machine exports {', '.join(f'`{v}`' for v in TRUST_VARIABLES)}; every geotrace run "
        f"had them unset, then `SSL_CERT_FILE` set to the service's CA where the case says so (T3, T4, T5 *CA file*).")
    add("- First-connection probe (`bench/handshake_probe.cc`), run in the same rounds in the source namespace: it "
        "loads libcurl at run time as geotrace does, makes two requests on one handle to the service (a new "
        "connection, then the same one again), and reports each step's wall and process CPU time "
        "(`CLOCK_PROCESS_CPUTIME_ID`, threads included). The first request's CPU less the second's is what the new "
        "connection costs: TCP, the TLS handshake and loading the trusted roots.")
    add("- Measured with `bench/measure.cc` (a small C++ program, so that the child's peak RSS is not inflated by "
        "a fat parent's) inside the source namespace: posix_spawn, then the child's standard output read as it "
        "comes, then wait4. Wall time is spawn to exit; exec to banner is spawn to the first "
        "bytes on standard output (literal destination); CPU is the child's user + system time and peak RSS its "
        "ru_maxrss, both from wait4 (threads included).")
    add("- Name resolution: every tool ran without `-n`, so each resolves the routers' addresses to names; all "
        "of them answer from the source namespace's hosts file (every router and the destination are in it), and "
        "DNS points at a loopback port where nothing listens. geotrace has no `-n`; it resolves each answered hop "
        "once.")
    add("- geotrace ran as `geotrace -q 1 -w 500 DEST`, which is also its default (one probe per TTL, 500 ms wait, "
        "30 hops); the probe loop has one probe in flight, like `traceroute -N 1`.")
    add("- Sequential limit: the round trips of the answered TTLs from the topology, plus one 500 ms timeout per "
        "unanswered attempt, plus one lookup delay for the last answered hop. \"Measured-path limit\" is the same "
        "sum with the round trips that geotrace itself printed (median per TTL): what the relayed links really "
        "took in this run, relay and scheduling included.")
    add("- One-hop-ahead model: see below the limits table; in T5 it includes the first connection's two extra "
        "round trips.")
    add("- The machine's floor (T5): the one-hop-ahead schedule of a program that costs nothing on this machine. "
        "Each probe takes the hop's round trip as `ping -c 3 -i 0.05` measures it in every round (the kernel's "
        "receive stamp, no reader's wake-up), the first lookup the probe's first request with the TLS library "
        "warmed and libcurl loaded, started at exec, every later lookup the probe's request on the reused "
        "connection, and `/bin/true` through the same bench_measure is added for starting and ending a process. "
        "A bound of 1.03 × the model leaves the program the difference between the two.")
    if meta.get("other_note"):
        add(f"- The case marked `(--other-geotrace build)` is a second geotrace build run side by side in the "
            f"same rounds: {meta['other_note']}")
    add("")
    add("Versions:")
    add("")
    add("| package | Debian version | tool says |")
    add("|---|---|---|")
    for pkg, ver, says in meta["versions"]:
        add(f"| {pkg} | {ver} | {says} |")
    add(f"| geotrace | {meta['geotrace_commit']} | Release build, build/bench |")
    add("")
    add("## Limits per topology")
    add("")
    add("| topology | answered TTLs | unanswered attempts | lookup delay | sequential limit | measured-path limit | one-hop-ahead model |")
    add("|---|---|---|---|---|---|---|")
    for res in all_results:
        answered = [t for t, _, ok in res["costs"] if ok]
        silent = [t for t, _, ok in res["costs"] if not ok]
        add(f"| {res['key']}: {res['title']} | {len(answered)} (Σ RTT {sum(c for _, c, ok in res['costs'] if ok):g} ms) "
            f"| {len(silent)} × {TIMEOUT_MS} ms | {res['lookup_ms']} ms"
            f"{' (the first ' + format(res['lookup_ms'] + res['first_extra_ms'], 'g') + ' ms)' if res.get('first_extra_ms') else ''}"
            f" | {fmt(res['limit_ms'])} ms "
            f"| {fmt(res['measured_limit_ms'])} ms | {fmt(res['rendezvous_model_ms'])} ms |")
    add("")
    add("The one-hop-ahead model is the time a tracer needs when the report may be at most one hop behind it "
        "(the hop hand-over has no buffer): the probing of TTL t+1 overlaps the lookup of hop t, but the hand-over "
        "of hop t+1 waits until that lookup is done. It equals the sequential limit whenever every lookup is "
        "shorter than the next TTL's round trip. In T5 a lookup is one round trip to the service, and the first "
        "one three (TCP, TLS 1.3, the request); the model has no cost of the program itself (no libcurl load).")
    add("")
    add("## All cases")
    add("")
    add("Times in ms; wall is the median with [min – max] and the interquartile range; ratio = median wall / "
        "sequential limit. Runs = correct runs / measured runs.")
    add("")
    add("| topology | case | runs | wall median | [min – max] | IQR | limit | ratio | CPU user+sys | peak RSS MB | exec → first stdout | geo TCP conns / TLS handshakes / lookups per trace |")
    add("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for res in all_results:
        for key, case in res["cases"].items():
            s = case["summary"]
            geo = "—"
            if "conn_per_trace" in s:
                geo = (f"{'/'.join(map(str, s['conn_per_trace']))} / {'/'.join(map(str, s['hs_per_trace']))} / "
                       f"{'/'.join(map(str, s['req_per_trace']))} ({', '.join(s['protocols'])}; nginx time per "
                       f"request, median: {fmt(s['server_ms'], 0)} ms)")
            ratio = s["wall_med"] / res["limit_ms"] if res["limit_ms"] else float("nan")
            add(f"| {res['key']} | `{case['label']}` | {s['good']}/{s['runs']} | {fmt(s['wall_med'])} "
                f"| [{fmt(s['wall_min'])} – {fmt(s['wall_max'])}] | {fmt(s['wall_q'][2] - s['wall_q'][0])} "
                f"| {fmt(res['limit_ms'])} | {fmt(ratio, 3)} | {fmt(s['cpu_med'], 2)} | {fmt(s['rss_med'], 1)} "
                f"| {fmt(s['first_med'], 2)} | {geo} |")
            if s["problems"] or case["warmup_error"]:
                add(f"|  | ↳ problems seen: {'; '.join(s['problems'] + ([('warm-up: ' + case['warmup_error'])] if case['warmup_error'] else []))} | | | | | | | | | | |")
    add("")
    add("## Where geotrace's time goes")
    add("")
    add("Medians over the correct runs of each geotrace case, ms. *Banner → first line* is the time from the banner "
        "to the first hop line; *beyond its RTT* is the same less that hop's printed round trip, the lookup delay "
        "and, in T5, the first connection's two extra round trips to the service: the program's own set-up before "
        "the first line (the client's libcurl load and, with the service, the first TLS connection's CPU). "
        "*Per TTL* is the gap between two consecutive hop lines less the later TTL's printed round trip (or the "
        "timeout): what each further TTL costs beyond the network; in T3 and T5 it includes waiting for the "
        "previous lookup. *After last line* is the last hop line to the process's exit. *Wall / model* is the "
        "median wall time against the one-hop-ahead model.")
    add("")
    add("| topology | case | exec → banner | banner → first line | beyond its RTT | per TTL beyond its RTT | after last line | wall | wall / model | TCP conns / TLS handshakes per trace |")
    add("|---|---|---|---|---|---|---|---|---|---|")
    for res in all_results:
        for key, ph in res["phases"].items():
            s = res["cases"][key]["summary"]
            geo = (f"{'/'.join(map(str, s['conn_per_trace']))} / {'/'.join(map(str, s['hs_per_trace']))}"
                   if "conn_per_trace" in s else "—")
            add(f"| {res['key']} | `{res['cases'][key]['label']}` | {fmt(ph['banner'], 2)} | {fmt(ph['to_first'], 2)} "
                f"| {fmt(ph['before_first'], 2)} | {fmt(ph['per_ttl'], 2)} | {fmt(ph['after_last'], 2)} "
                f"| {fmt(ph['wall'])} | {fmt(ph['model_ratio'], 3)} | {geo} |")
    add("")
    if any(res.get("probe_summary") for res in all_results):
        add("## The first connection (probe)")
        add("")
        add("`bench_handshake_probe` in the source namespace of the topology, trusting the roots as the row says "
            "(system store rows under the same bind-mounted copy as T5's geotrace runs); medians, ms. *Load* is "
            "dlopen of libcurl with its libraries; *global init* is `curl_global_init` (OpenSSL's set-up, its "
            "configuration file included); *set-up CPU* is the first request's CPU less the second's (the new "
            "connection: TCP, TLS handshake, loading the roots); *TLS* is libcurl's handshake time "
            "(`APPCONNECT` − `CONNECT`); *warm-up* is geotrace's `WarmUpTls` (the TLS library's first context, "
            "ClientHello and root certificate, done in memory), run before the first request in the rows that "
            "say so, as geotrace runs it beside its wait for the TCP connection.")
        add("")
        add("| topology | trusted roots | runs | load wall / CPU | global init wall / CPU | warm-up wall / CPU | first request wall / CPU | second request wall / CPU | set-up CPU | TLS wall |")
        add("|---|---|---|---|---|---|---|---|---|---|")
        for res in all_results:
            for mode, p in res.get("probe_summary", {}).items():
                add(f"| {res['key']} | {p['label']} | {p['runs']} | {fmt(p['load_wall'], 2)} / {fmt(p['load_cpu'], 2)} "
                    f"| {fmt(p['init_wall'], 2)} / {fmt(p['init_cpu'], 2)} "
                    f"| {fmt(p['warm_wall'], 2) + ' / ' + fmt(p['warm_cpu'], 2) if mode.endswith('-warm') else '—'} "
                    f"| {fmt(p['first_wall'], 2)} / {fmt(p['first_cpu'], 2)} "
                    f"| {fmt(p['second_wall'], 2)} / {fmt(p['second_cpu'], 2)} | {fmt(p['setup_cpu'], 2)} "
                    f"| {fmt(p['tls_wall'], 2)} |")
                if p["problems"]:
                    add(f"|  | ↳ problems seen: {'; '.join(p['problems'])} | | | | | | | | |")
        add("")
    add("## Targets")
    add("")
    add("| target | measured | met |")
    add("|---|---|---|")
    for target, measured, met in meta["targets"]:
        add(f"| {target} | {measured} | {met} |")
    add("")
    add("## Microbenchmarks")
    add("")
    add("Google Benchmark (`build/bench/bench/geotrace_micro_bench`, Release build); the machine was shared, so "
        "wall time per call can exceed CPU time.")
    add("")
    add("| benchmark | time per call | CPU per call | iterations |")
    add("|---|---|---|---|")
    for name, real, cpu, unit, iters in micro:
        add(f"| {name} | {real:.1f} {unit} | {cpu:.1f} {unit} | {iters} |")
    add("")
    add("## Plot")
    add("")
    add("`plot.png`: for every topology, the median time from exec until the line of each TTL is on standard "
        "output, against the cumulative sequential limit (probing up to that TTL plus that hop's lookup).")
    add("")
    if meta.get("notes"):
        add("## Notes")
        add("")
        for n in meta["notes"]:
            add(f"- {n}")
        add("")
    with open(os.path.join(out_dir, "results.md"), "w") as f:
        f.write("\n".join(lines))


def hop_rtt_ms(topo_result, case_key, ttl):
    """Median round trip geotrace printed for `ttl` in its correct runs."""
    rtts = []
    for r in topo_result["cases"][case_key]["runs"]:
        if not r["problem"]:
            ok, _, rtt, _ = parse_geotrace(r["lines"]).get(ttl, (False, None, None, ""))
            if ok and rtt is not None:
                rtts.append(rtt)
    return med(rtts)


def t5_targets(r, yes):
    out = []
    ph = r["phases"]
    probe = r.get("probe_summary", {})
    system, cafile = ph.get("geotrace"), ph.get("geotrace-cafile")
    if system and cafile:
        extra = system["to_first"] - cafile["to_first"]
        measured = (f"banner → first line {fmt(system['to_first'], 2)} ms (system store) vs "
                    f"{fmt(cafile['to_first'], 2)} ms (CA file): {extra:+.2f} ms")
        other, other_ca = ph.get("geotrace-other"), ph.get("geotrace-other-cafile")
        if other and other_ca:
            measured += (f"; --other-geotrace build {fmt(other['to_first'], 2)} vs {fmt(other_ca['to_first'], 2)} ms: "
                         f"{other['to_first'] - other_ca['to_first']:+.2f} ms")
        if "hashed-dir" in probe and "ca-file" in probe:
            measured += (f"; probe set-up CPU: hashed directory {fmt(probe['hashed-dir']['setup_cpu'], 2)}, "
                         f"CA file {fmt(probe['ca-file']['setup_cpu'], 2)}")
            if "builtin" in probe:
                measured += f", built-in bundle and directory {fmt(probe['builtin']['setup_cpu'], 2)} ms"
        out.append(("T5: first lookup with the system store ≤ 3 ms more than with a one-certificate CA file",
                    measured, yes(extra <= 3)))
    if system:
        rtt1 = hop_rtt_ms(r, "geotrace", 1)
        load = probe.get("hashed-dir", probe.get("builtin", {})).get("load_and_init_wall", float("nan"))
        bound = max(rtt1, load) + 3 * r["service_rtt_ms"] + 5
        out.append(("T5: banner → first line ≤ max(hop 1 RTT, libcurl load) + 3 service round trips + 5 ms",
                    f"{fmt(system['to_first'], 2)} ms vs max({fmt(rtt1, 2)}, {fmt(load, 2)}) + 3 × "
                    f"{r['service_rtt_ms']:g} + 5 = {fmt(bound, 2)} ms (load: the probe's dlopen + "
                    f"curl_global_init, median)", yes(system["to_first"] <= bound)))
        measured_model = r.get("measured_model_ms", float("nan"))
        out.append(("T5: wall ≤ 1.03 × one-hop-ahead model",
                    f"{fmt(system['wall'])} ms / {fmt(r['rendezvous_model_ms'])} ms = {fmt(system['model_ratio'], 3)} "
                    f"(against the same model over the measured path, {fmt(measured_model)} ms: "
                    f"{fmt(system['wall'] / measured_model, 3)}; the machine's floor, "
                    f"{fmt(r.get('floor_model_ms', float('nan')))} ms, is "
                    f"{fmt(r.get('floor_model_ms', float('nan')) / r['rendezvous_model_ms'], 3)} × the model)",
                    yes(system["model_ratio"] <= 1.03)))
        g = r["cases"]["geotrace"]["summary"]
        conns, hs = g.get("conn_per_trace", []), g.get("hs_per_trace", [])
        out.append(("T5: 1 TCP connection and 1 TLS handshake per trace",
                    f"connections {conns}, full handshakes {hs} per trace", yes(conns == [1] and hs == [1])))
    return out


def evaluate_targets(all_results):
    by = {r["key"]: r for r in all_results}
    targets = []

    def yes(ok):
        return "yes" if ok else "**no**"

    for key in ("T1", "T2"):
        r = by.get(key)
        if not r:
            continue
        g = r["cases"]["geotrace"]["summary"]
        ratio = g["wall_med"] / r["limit_ms"]
        targets.append((f"{key}: geotrace wall ≤ 1.02 × sequential limit (median)",
                        f"{fmt(g['wall_med'])} ms / {fmt(r['limit_ms'])} ms = {fmt(ratio, 3)} "
                        f"(against the measured-path limit {fmt(r['measured_limit_ms'])} ms: "
                        f"{fmt(g['wall_med'] / r['measured_limit_ms'], 3)})", yes(ratio <= 1.02)))
        seq = r["cases"]["tr-seq"]["summary"]
        ratio_seq = g["wall_med"] / seq["wall_med"]
        targets.append((f"{key}: geotrace / `traceroute -q 1 -N 1 -w 0.5` ≤ 1.0 (medians)",
                        f"{fmt(g['wall_med'])} / {fmt(seq['wall_med'])} = {fmt(ratio_seq, 3)}", yes(ratio_seq <= 1.0)))
        par = r["cases"]["tr-default"]["summary"]
        targets.append((f"{key}: geotrace / `traceroute` default parallel (reported)",
                        f"{fmt(g['wall_med'])} / {fmt(par['wall_med'])} = {fmt(g['wall_med'] / par['wall_med'], 2)}",
                        "reported"))
        targets.append((f"{key}: geotrace CPU ≤ 2 × `traceroute -q 1 -N 1 -w 0.5` CPU",
                        f"{fmt(g['cpu_med'], 2)} ms vs {fmt(seq['cpu_med'], 2)} ms = "
                        f"{fmt(g['cpu_med'] / seq['cpu_med'] if seq['cpu_med'] else float('nan'), 2)} ×",
                        yes(g["cpu_med"] <= 2 * seq["cpu_med"])))
    r = by.get("T3")
    if r:
        g = r["cases"]["geotrace"]["summary"]
        targets.append(("T3: wall ≤ probing time + one lookup delay",
                        f"{fmt(g['wall_med'])} ms vs {fmt(r['limit_ms'])} ms (ratio {fmt(g['wall_med'] / r['limit_ms'], 3)}); "
                        f"one-hop-ahead model {fmt(r['rendezvous_model_ms'])} ms",
                        yes(g["wall_med"] <= r["limit_ms"])))
        conns, hs = g.get("conn_per_trace", []), g.get("hs_per_trace", [])
        targets.append(("T3: 1 TCP connection and 1 TLS handshake per trace",
                        f"connections {conns}, full handshakes {hs} per trace", yes(conns == [1] and hs == [1])))
    r = by.get("T4")
    if r:
        g = r["cases"]["geotrace"]["summary"]
        targets.append(("T4: (no target of its own) wall against the limit",
                        f"{fmt(g['wall_med'])} ms vs {fmt(r['limit_ms'])} ms = {fmt(g['wall_med'] / r['limit_ms'], 3)}; "
                        f"connections {g.get('conn_per_trace')}, handshakes {g.get('hs_per_trace')}", "reported"))
    r = by.get("T5")
    if r:
        targets += t5_targets(r, yes)
    firsts = [c for res in all_results for c in [res["cases"]["geotrace"]["summary"]["first_med"]]]
    worst_first = max(firsts)
    targets.append(("exec → banner median < 5 ms (literal destination)",
                    "medians per topology: " + ", ".join(fmt(f, 2) for f in firsts) + " ms", yes(worst_first < 5)))
    rss = max(res["cases"]["geotrace"]["summary"]["rss_max"] for res in all_results)
    targets.append(("peak RSS < 16 MB", f"largest over all geotrace runs: {fmt(rss, 1)} MB", yes(rss < 16)))
    return targets


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--geotrace")
    parser.add_argument("--relay")
    parser.add_argument("--measure", help="path of bench_measure")
    parser.add_argument("--probe", help="path of bench_handshake_probe (the first connection's cost)")
    parser.add_argument("--other-geotrace", metavar="PATH",
                        help="a second geotrace build, run side by side as its own case (A/B of a change)")
    parser.add_argument("--other-service-cert", metavar="PATH",
                        help="the certificate file the --other-geotrace build names (GEOTRACE_GEO_SERVICE_CERT): "
                             "T5 puts the lab's CA there and runs that build trusting it alone")
    parser.add_argument("--other-note", default="",
                        help="what the --other-geotrace build is, for results.md")
    parser.add_argument("--micro")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--out", default=HERE)
    parser.add_argument("--only", help="comma-separated topology keys (T1,T2,T3,T4,T5)")
    parser.add_argument("--from-raw", metavar="RAW_JSON",
                        help="write results.md and plot.png again from the raw.json of an earlier run, "
                             "without running anything")
    args = parser.parse_args()
    if args.from_raw:
        with open(args.from_raw) as f:
            raw = json.load(f)
        summarize_all(raw["results"])
        os.makedirs(args.out, exist_ok=True)
        raw["meta"]["targets"] = evaluate_targets(raw["results"])
        write_results(raw["results"], raw["micro"], raw["meta"], args.out)
        write_plot(raw["results"], args.out, lambda message: print(message, file=sys.stderr))
        return 0
    require_root_or_skip()
    if not (args.geotrace and args.relay and args.measure):
        parser.error("--geotrace, --relay and --measure are needed for a run")
    args.geotrace = os.path.abspath(args.geotrace)
    args.relay = os.path.abspath(args.relay)
    args.measure = os.path.abspath(args.measure)
    if args.other_geotrace:
        args.other_geotrace = os.path.abspath(args.other_geotrace)
    if args.probe:
        args.probe = os.path.abspath(args.probe)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, _raise_interrupted)

    def log(message):
        print(message, file=sys.stderr, flush=True)

    started = time.monotonic()
    meta = {"date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), "runs": args.runs,
            "load_start": " ".join(open("/proc/loadavg").read().split()[:3]),
            "machine": f"{os.cpu_count()} cores, Linux {platform.release()}",
            "other_note": args.other_note if args.other_geotrace else ""}
    try:
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        meta["geotrace_commit"] = f"commit {commit}" + (" (work tree had uncommitted changes)" if dirty else "")
    except OSError:
        meta["geotrace_commit"] = "unknown"
    meta["versions"] = versions()

    selected = [t for t in TOPOLOGIES if not args.only or t["key"] in args.only.split(",")]
    all_results = []
    try:
        for plan in selected:
            log(f"== {plan['key']}: {plan['title']}")
            all_results.append(run_topology(plan, args, log))
    except Interrupted as e:
        log(f"bench: interrupted by signal {e.args[0]}; lab torn down, no results written")
        return 128 + e.args[0]

    summarize_all(all_results)

    micro = []
    if args.micro:
        log("== microbenchmarks")
        p = subprocess.run([args.micro, "--benchmark_format=json", "--benchmark_min_time=0.3"],
                           capture_output=True, text=True)
        if p.returncode == 0:
            micro = micro_rows(json.loads(p.stdout))
        else:
            log("microbenchmarks failed: " + p.stderr)

    meta["load_end"] = " ".join(open("/proc/loadavg").read().split()[:3])
    meta["elapsed_s"] = time.monotonic() - started
    meta["targets"] = evaluate_targets(all_results)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "raw.json"), "w") as f:
        json.dump({"meta": meta, "results": all_results, "micro": micro}, f, indent=1)
    write_results(all_results, micro, meta, args.out)
    write_plot(all_results, args.out, log)
    log(f"wrote {os.path.join(args.out, 'results.md')} and plot.png ({meta['elapsed_s']:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
