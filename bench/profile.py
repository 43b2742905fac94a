#!/usr/bin/env python3
"""Where geotrace's own cost goes: start-up and a whole trace under perf.

    profile.py --build DIR [--out DIR]

DIR is the benchmark build (build/bench). Measures, on this machine and in
this run:
  1. start-up: the tiny probe program alone and linked against libcurl,
     `geotrace -h` and `traceroute -V`, each 30 times under `perf stat`
     (task-clock) and the dynamic loader's own statistics (LD_DEBUG);
  2. a whole trace on topology T1 of bench.py under `perf record`, CPU
     samples grouped by shared object and by function, next to
     `traceroute -q 1 -N 1 -w 0.5` under `perf stat`.
Writes DIR/profile.md. Needs root and linux-perf; the lab is removed on
every path.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "lab"))
import lab as L  # noqa: E402
from netns import require_root_or_skip  # noqa: E402
import bench  # noqa: E402

REPEAT = 30


def perf_stat(argv, prefix=(), repeat=REPEAT):
    """task-clock in ms, averaged over `repeat` runs."""
    p = subprocess.run(list(prefix) + ["perf", "stat", "-x", ",", "-e", "task-clock", "-r", str(repeat), "--"] + argv,
                       capture_output=True, text=True)
    task = None
    for line in p.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("task-clock"):
            task = float(fields[0])
    return task


def first_output_ms(measure, argv, repeat=REPEAT):
    """Median time from spawn to the first bytes on standard output (bench_measure)."""
    times = []
    for _ in range(repeat):
        p = subprocess.run([measure, "5000"] + argv, capture_output=True, text=True)
        try:
            first = json.loads(p.stdout)["first_byte_ns"]
        except (ValueError, KeyError):
            continue
        if first is not None:
            times.append(first / 1e6)
    return statistics.median(times) if times else None


def loader_stats(argv):
    env = dict(os.environ, LD_DEBUG="statistics")
    p = subprocess.run(argv, capture_output=True, text=True, env=env)
    out = {}
    for key, pattern in (("startup_cycles", r"total startup time in dynamic loader: (\d+)"),
                         ("relocation_cycles", r"time needed for relocation: (\d+)"),
                         ("load_cycles", r"time needed to load objects: (\d+)"),
                         ("relocations", r"final number of relocations: (\d+)"),
                         ("relative_relocations", r"number of relative relocations: (\d+)")):
        m = re.search(pattern, p.stderr)
        out[key] = int(m.group(1)) if m else None
    return out


def shared_objects(path):
    p = subprocess.run(["ldd", path], capture_output=True, text=True)
    return [line.split()[0] for line in p.stdout.splitlines() if "=>" in line or line.strip().startswith("/")]


def cpu_mhz():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("cpu MHz"):
                    return float(line.split(":")[1])
    except OSError:
        pass
    return None


def perf_report(data, sort, limit):
    p = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "-g", "none",
                        "--percent-limit", "0.5", "--sort", sort], capture_output=True, text=True)
    rows = []
    for line in p.stdout.splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        m = re.match(r"\s*([\d.]+)%\s+(.*)$", line)
        if m:
            rows.append((float(m.group(1)), re.sub(r"\s+", " ", m.group(2)).strip()))
    return rows[:limit]


# Inclusive CPU shares of the phases of a run, by the frame that starts each.
PHASES = [
    ("dynamic loader before main (`_dl_start`), kernel page faults beneath included", "_dl_start"),
    ("`InitGeoClient` (on the main thread)", "geotrace::InitGeoClient"),
    ("`Traceroute` (probe loop, sockets, reverse lookups)", "geotrace::Traceroute"),
    ("`reportHops` (report thread: lookups, lines)", "geotrace::reportHops"),
    ("all threads but the main one (`start_thread`: the report thread and the HTTPS client's own threads)",
     "start_thread"),
]


def inclusive_shares(data):
    p = subprocess.run(["perf", "report", "-i", data, "--stdio", "--children", "-g", "none", "--sort", "sym"],
                       capture_output=True, text=True)
    shares = {}
    for line in p.stdout.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+([\d.]+)%\s+\[[.k]\]\s+(.*?)\s*$", line)
        if not m:
            continue
        name = m.group(3)
        for _, symbol in PHASES:
            if (name == symbol or name.startswith(symbol + " ")) and symbol not in shares:
                shares[symbol] = float(m.group(1))
    return shares


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", default=HERE)
    args = parser.parse_args()
    require_root_or_skip()
    if shutil.which("perf") is None:
        print("profile.py: perf (linux-perf) is not installed", file=sys.stderr)
        return 1
    build = os.path.abspath(args.build)
    geotrace = os.path.join(build, "cmd", "main", "geotrace")
    plain = os.path.join(build, "bench", "bench_startup_plain")
    with_curl = os.path.join(build, "bench", "bench_startup_curl")
    relay = os.path.join(build, "bench", "bench_delay_relay")
    measure = os.path.join(build, "bench", "bench_measure")
    mhz = cpu_mhz()
    load_start = " ".join(open("/proc/loadavg").read().split()[:3])

    startup = []
    # The banner needs a trace to start: one probe over loopback, 1 ms wait.
    geotrace_banner = [geotrace, "-m", "0", "-w", "1", "127.0.0.1"]
    traceroute_banner = ["traceroute", "-n", "-m", "1", "-q", "1", "-w", "0.01", "127.0.0.1"]
    for label, argv, banner_argv in (
            ("tiny program (libc only)", [plain], [plain]),
            ("tiny program linked against libcurl", [with_curl], [with_curl]),
            ("`geotrace -h` (CPU); banner of `geotrace -m 0 -w 1 127.0.0.1`", [geotrace, "-h"], geotrace_banner),
            ("`traceroute -V` (CPU); header of `traceroute -n -m 1 -q 1 -w 0.01 127.0.0.1`", ["traceroute", "-V"],
             traceroute_banner)):
        path = argv[0] if os.path.isabs(argv[0]) else shutil.which(argv[0])
        startup.append((label, perf_stat(argv), loader_stats(argv), len(shared_objects(path)),
                        first_output_ms(measure, banner_argv)))

    trace_rows_dso, trace_rows_sym, trace_cpu, inclusive = [], [], {}, {}
    tmp = tempfile.mkdtemp(prefix="gt-bench-perf-")
    try:
        with L.Lab(bench.TOPOLOGIES[0]["topology"], relay=relay) as lab:
            dest = lab.destination_address
            prefix = lab.source.argv([])
            trace_cpu["geotrace"] = perf_stat([geotrace, "-q", "1", "-w", "500", dest], prefix=prefix, repeat=5)
            trace_cpu["traceroute -q 1 -N 1 -w 0.5"] = perf_stat(
                ["traceroute", "-q", "1", "-N", "1", "-w", "0.5", dest], prefix=prefix, repeat=5)
            data = os.path.join(tmp, "perf.data")
            subprocess.run(prefix + ["perf", "record", "-q", "--call-graph", "dwarf,16384", "-F", "10000",
                                     "-o", data, "--", geotrace, "-q", "1", "-w", "500", dest],
                           capture_output=True, check=True)
            trace_rows_dso = perf_report(data, "dso", 12)
            trace_rows_sym = perf_report(data, "dso,sym", 12)
            inclusive = inclusive_shares(data)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    lines = ["# geotrace profile", "",
             f"Run of `bench/profile.py` (part of `bench/run.sh`), CPU at {mhz:.0f} MHz, load average at start "
             f"{load_start}. CPU times are perf's task-clock, averaged over {REPEAT} runs for start-up and 5 runs "
             "for whole traces.", "",
             "## Start-up", "",
             "| program | CPU per run (ms) | spawn → first output, median (ms) | shared objects (ldd) | relocations at start (LD_DEBUG=statistics) |",
             "|---|---|---|---|---|"]
    for label, task, ld, nobj, first in startup:
        first_text = f"{first:.2f}" if first is not None else "n/a"
        lines.append(f"| {label} | {task:.2f} | {first_text} | {nobj} | {ld['relocations']} + "
                     f"{ld['relative_relocations']} relative |")
    lines += ["", "## One trace on T1 (10 routers + destination, 2 ms per link)", "",
              "| program | CPU per trace (ms) |", "|---|---|"]
    for label, task in trace_cpu.items():
        lines.append(f"| `{label}` | {task:.2f} |" if task is not None else f"| `{label}` | n/a |")
    geo_cpu = trace_cpu.get("geotrace")
    lines += ["", "geotrace's CPU by phase (`perf record --call-graph dwarf`, inclusive share of its samples, and that "
              "share of its CPU per trace above):", "", "| phase | share | ≈ ms |", "|---|---|---|"]
    for label, symbol in PHASES:
        share = inclusive.get(symbol)
        ms = f"{share / 100 * geo_cpu:.1f}" if share is not None and geo_cpu else "n/a"
        lines.append(f"| {label} | {share:.1f}% | {ms} |" if share is not None else f"| {label} | not seen | |")
    lines += ["", "geotrace's CPU samples by shared object (self time):", "",
              "| share | shared object |", "|---|---|"]
    lines += [f"| {share:.1f}% | {name} |" for share, name in trace_rows_dso]
    lines += ["", "Hottest functions:", "", "| share | shared object and function |", "|---|---|"]
    lines += [f"| {share:.1f}% | {name.replace('|', '/')} |" for share, name in trace_rows_sym]
    lines.append("")
    with open(os.path.join(args.out, "profile.md"), "w") as f:
        f.write("\n".join(lines))
    print(f"wrote {os.path.join(args.out, 'profile.md')}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
