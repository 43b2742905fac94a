#!/usr/bin/env python3
"""geotrace against the sequential limit and against the usual traceroutes.

    bench.py --geotrace PATH --relay PATH [--micro PATH] [--runs N] [--out DIR]

Brings up four lab topologies in turn (10 routers and a destination, 2 ms per
link each way; the same with three silent routers; with the geolocation
service answering after 20 ms; with it answering at once), runs every case
--runs times in one run (interleaved, after one unmeasured warm-up), and
writes DIR/results.md, DIR/plot.png (time per TTL against the limit) and
DIR/raw.json. Needs root. Every namespace, process and file it makes is
removed on every path, Ctrl-C and SIGTERM included.
"""

import argparse
import datetime
import json
import os
import platform
import re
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


class Interrupted(Exception):
    pass


def _raise_interrupted(signum, frame):
    raise Interrupted(signum)


# ---- topologies and cases ----------------------------------------------------

def topology(silent=(), service=False):
    routers = [L.Router(f"r{i}.lab.test", delay_ms=LINK_DELAY_MS, silent=(i in silent))
               for i in range(1, ROUTERS + 1)]
    return L.Topology(routers=routers, destination=L.Host("dest.lab.test", delay_ms=LINK_DELAY_MS),
                      service=L.Service() if service else None)


TOPOLOGIES = [
    {"key": "T1", "title": "10 routers + destination, 2 ms per link each way, all answering",
     "topology": topology(), "service_delay_ms": None, "peers": True},
    {"key": "T2", "title": f"T1 with routers {', '.join(map(str, SILENT_TTLS))} silent",
     "topology": topology(silent=SILENT_TTLS), "service_delay_ms": None, "peers": True},
    {"key": "T3", "title": f"T1 with the geolocation service answering each lookup after {LOOKUP_DELAY_MS} ms",
     "topology": topology(service=True), "service_delay_ms": LOOKUP_DELAY_MS, "peers": False},
    {"key": "T4", "title": "T1 with the geolocation service answering at once",
     "topology": topology(service=True), "service_delay_ms": 0, "peers": False},
]


def cases(geotrace, dest, with_peers, other_geotrace=None):
    out = [{"key": "geotrace", "label": "geotrace -q 1 -w 500",
            "argv": [geotrace, "-q", "1", "-w", str(TIMEOUT_MS), dest], "same_mode": True}]
    if other_geotrace:
        out.append({"key": "geotrace-other", "label": "geotrace -q 1 -w 500 (--other-geotrace build)",
                    "argv": [other_geotrace, "-q", "1", "-w", str(TIMEOUT_MS), dest], "same_mode": True})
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


def rendezvous_lines_ms(costs, lookup_ms):
    """When each TTL's line appears when the tracer may be at most one hop ahead
    of the report (an unbuffered hand-over): probing TTL t+1 overlaps the
    lookup of t, but the hand-over of t+1 waits until that lookup is done."""
    tracer_free = report_free = 0.0
    out = []
    for t, cost, answered in costs:
        handover = max(tracer_free + cost, report_free)
        report_free = handover + (lookup_ms if answered else 0)
        tracer_free = handover
        out.append((t, report_free))
    return out


def rendezvous_model_ms(costs, lookup_ms):
    return rendezvous_lines_ms(costs, lookup_ms)[-1][1]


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


def check_run(case, result, lab, topo):
    """None when the output is a complete, correct trace; else why not."""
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

    def run(self, argv, env=None, timeout_s=60):
        full_env = dict(os.environ)
        full_env.update(env or {})
        p = subprocess.run(self.ns.argv([self.measure, str(int(timeout_s * 1000))] + list(argv)),
                           capture_output=True, env=full_env, timeout=timeout_s + 30)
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


def run_topology(plan, args, log):
    topo = plan["topology"]
    results = {}
    with L.Lab(topo, relay=args.relay) as lab:
        service = None
        try:
            env = {}
            if plan["service_delay_ms"] is not None:
                service = BenchGeoService(lab.service, geo_answers(lab), delay_ms=plan["service_delay_ms"],
                                          listen=lab.service_address).start()
                env["SSL_CERT_FILE"] = service.ca_file
            runner = Runner(lab.source, args.measure)
            lookup_ms = plan["service_delay_ms"] or 0
            costs = ttl_costs_ms(lab, topo)
            spec_out = {"key": plan["key"], "title": plan["title"], "dest": lab.destination_address,
                        "costs": costs, "lookup_ms": lookup_ms,
                        "limit_ms": sequential_limit_ms(costs, lookup_ms),
                        "cumulative_limit_ms": cumulative_limit_ms(costs, lookup_ms),
                        "rendezvous_model_ms": rendezvous_model_ms(costs, lookup_ms),
                        "cases": {}}
            case_list = cases(args.geotrace, lab.destination_address, plan["peers"], args.other_geotrace)
            for case in case_list:
                spec_out["cases"][case["key"]] = {"label": case["label"], "argv": case["argv"],
                                                  "same_mode": case.get("same_mode", False), "runs": [],
                                                  "warmup_error": None}
            for round_index in range(args.runs + 1):
                for case in case_list:
                    mark = service.log_mark() if service else 0
                    is_geotrace = case["key"].startswith("geotrace")
                    result = runner.run(case["argv"], env=env if is_geotrace else {}, timeout_s=90)
                    problem = check_run(case, result, lab, topo)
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
                    record = spec_out["cases"][case["key"]]
                    if round_index == 0:
                        record["warmup_error"] = problem
                    else:
                        record["runs"].append(result)
                    log(f"{plan['key']} {case['key']:<10} run {round_index}{' (warm-up)' if round_index == 0 else ''}: "
                        f"{result.get('wall_ns', 0) / 1e6:8.1f} ms{'  ' + problem if problem else ''}")
            results = spec_out
        finally:
            if service:
                service.stop()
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


def phases(topo_result):
    """Where geotrace's time goes, medians over its correct runs: exec to banner;
    banner to the first hop line less that hop's printed round trip (and
    lookup delay); and per later TTL, the gap between two lines less the
    round trip (or timeout) of the later TTL."""
    banner, before_first, per_ttl, after_last = [], [], [], []
    lookup = topo_result["lookup_ms"]
    for r in topo_result["cases"]["geotrace"]["runs"]:
        if r["problem"]:
            continue
        hops = parse_geotrace(r["lines"])
        times = line_times_ms("geotrace", r["lines"])
        banner_ms = r["first_byte_ns"] / 1e6
        banner.append(banner_ms)
        ttls = sorted(t for t in times if t in hops)
        first = ttls[0]
        ok, _, rtt, _ = hops[first]
        before_first.append(times[first] - banner_ms - (rtt + lookup if ok else TIMEOUT_MS))
        gaps = []
        for a, b in zip(ttls, ttls[1:]):
            ok, _, rtt, _ = hops[b]
            gaps.append(times[b] - times[a] - (rtt if ok else TIMEOUT_MS))
        per_ttl.append(statistics.mean(gaps))
        after_last.append(r["wall_ns"] / 1e6 - times[ttls[-1]])
    return {"banner": med(banner), "before_first": med(before_first), "per_ttl": med(per_ttl),
            "after_last": med(after_last)}


def summarize_all(all_results):
    for res in all_results:
        for case in res["cases"].values():
            case["summary"] = summarize(case)
        res["measured_limit_ms"] = measured_limit_ms(res)
        res["phases"] = phases(res)
        res["rendezvous_model_ms"] = rendezvous_model_ms(res["costs"], res["lookup_ms"])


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
            series.append(("model", {t: v for t, v in rendezvous_lines_ms(res["costs"], res["lookup_ms"])}))
        for case_key in ("geotrace", "geotrace-other", "tr-seq"):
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
              "tr-seq": "traceroute -q1 -N1 -w0.5 (median)"}
    styles = {"limit": "with linespoints lw 2 lc rgb '#333333' pt 7 ps 0.6",
              "model": "with linespoints lw 1 dt 3 lc rgb '#2ca02c' pt 6 ps 0.6",
              "geotrace": "with linespoints lw 1.5 lc rgb '#d62728' pt 5 ps 0.8",
              "geotrace-other": "with linespoints lw 1.5 lc rgb '#ff7f0e' pt 4 ps 0.8",
              "tr-seq": "with linespoints lw 1 dt 2 lc rgb '#1f77b4' pt 9 ps 0.8"}
    script = ["set terminal pngcairo size 1400,1000 font 'sans,10'",
              f"set output '{os.path.join(out_dir, 'plot.png')}'",
              "set multiplot layout 2,2 title 'Time from exec until the line of each TTL is printed, against the sequential limit'",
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
            f"| {len(silent)} × {TIMEOUT_MS} ms | {res['lookup_ms']} ms | {fmt(res['limit_ms'])} ms "
            f"| {fmt(res['measured_limit_ms'])} ms | {fmt(res['rendezvous_model_ms'])} ms |")
    add("")
    add("The one-hop-ahead model is the time a tracer needs when the report may be at most one hop behind it "
        "(the hop hand-over has no buffer): the probing of TTL t+1 overlaps the lookup of hop t, but the hand-over "
        "of hop t+1 waits until that lookup is done. It equals the sequential limit whenever every lookup is "
        "shorter than the next TTL's round trip.")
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
    add("Medians over the correct geotrace runs, ms. *Banner → first probe answered* is the time from the banner to the "
        "first hop line less that hop's printed round trip (and the lookup delay): set-up before the first probe. "
        "*Per TTL* is the gap between two consecutive hop lines less the later TTL's printed round trip (or the "
        "timeout): what each further TTL costs beyond the network; in T3 it includes waiting for the previous "
        "lookup. *After last line* is the last hop line to the process's exit.")
    add("")
    add("| topology | exec → banner | banner → first probe answered, beyond its RTT | per TTL beyond its RTT | after last line |")
    add("|---|---|---|---|---|")
    for res in all_results:
        ph = res["phases"]
        add(f"| {res['key']} | {fmt(ph['banner'], 2)} | {fmt(ph['before_first'], 2)} | {fmt(ph['per_ttl'], 2)} "
            f"| {fmt(ph['after_last'], 2)} |")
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
    parser.add_argument("--other-geotrace", metavar="PATH",
                        help="a second geotrace build, run side by side as its own case (A/B of a change)")
    parser.add_argument("--other-note", default="",
                        help="what the --other-geotrace build is, for results.md")
    parser.add_argument("--micro")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--out", default=HERE)
    parser.add_argument("--only", help="comma-separated topology keys (T1,T2,T3,T4)")
    parser.add_argument("--from-raw", metavar="RAW_JSON",
                        help="write results.md and plot.png again from the raw.json of an earlier run, "
                             "without running anything")
    args = parser.parse_args()
    if args.from_raw:
        with open(args.from_raw) as f:
            raw = json.load(f)
        summarize_all(raw["results"])
        os.makedirs(args.out, exist_ok=True)
        raw["meta"]["targets"] = evaluate_targets(raw["results"]) if len(raw["results"]) == len(TOPOLOGIES) else []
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
    meta["targets"] = evaluate_targets(all_results) if len(selected) == len(TOPOLOGIES) else []
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "raw.json"), "w") as f:
        json.dump({"meta": meta, "results": all_results, "micro": micro}, f, indent=1)
    write_results(all_results, micro, meta, args.out)
    write_plot(all_results, args.out, log)
    log(f"wrote {os.path.join(args.out, 'results.md')} and plot.png ({meta['elapsed_s']:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
