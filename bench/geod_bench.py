#!/usr/bin/env python3
"""geotrace-geod against the servers a deployer would otherwise run, side by side.

    geod_bench.py --geod PATH [--geod-before PATH] --bare PATH [--lookup-bench PATH]
                  [--data-dir DIR] [--out bench/geod_results.md]
                  [--requests N] [--rounds R] [--time-limit SECONDS] [--profile]

On 127.0.0.1 only, with one throwaway certificate for all servers and the real
data of scripts/fetch-geodata.sh (DIR, default build/geodata):
  geod          geotrace-geod --threads 1 (this tree);
  geod-before   the same, built from an earlier commit (GEOD_BEFORE);
  nginx+geoip2  Debian's nginx with libnginx-mod-http-geoip2, one worker,
                answering /ip/A.B.C.D from the same city mmdb with a JSON
                body of geod's shape (no ASN fields: it does less), gzip for
                those who ask; its own configuration (-c, -p), never the
                system's instance;
  bare          the bare server of the transport answering geod's body for
                the first address: the transport's bound.
Every server runs one event loop pinned to one CPU, h2load with three threads
on three others (taskset). Each round runs h2load against every server in
turn for each load: HTTP/2 -c 10 -m 10, HTTP/2 -c 100 -m 10, HTTP/1.1 -c 100,
each with and without accept-encoding: gzip; the table gives each server's
best round (other load on the machine only ever slows a round down) and both
processes' CPU, so that it shows which side was saturated. Latency
percentiles come from h2load's per-request log. Then geod's start-up time
with the data, its resident memory and one lookup's cost. Everything started
here is stopped by its pid on every path; the temporary directory is removed.
"""

import argparse
import contextlib
import http.client
import ipaddress
import os
import random
import re
import resource
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "geo"))

from geoservice import TestPki, read_log, start_nginx, stop_process  # noqa: E402

HOST = "127.0.0.1"
ADDRESSES = 65536
LOADS = {  # name: h2load flags
    "HTTP/2 -c 10 -m 10": ["-c", "10", "-m", "10"],
    "HTTP/2 -c 100 -m 10": ["-c", "100", "-m", "10"],
    "HTTP/1.1 -c 100": ["--h1", "-c", "100", "-m", "1"],
}
GZIP_HEADER = ["-H", "accept-encoding: gzip"]
SERVERS = ["geod", "geod-before", "nginx+geoip2", "bare"]
CLIENT_THREADS = 3
# All of h2load's connections come from 127.0.0.1: at the default cap of 64
# per address its 100 connections took each other's slots (the bare server
# has no cap).
PER_ADDRESS_ARGS = ["--max-connections-per-address", "1024"]


def has_per_address_cap(binary):
    """Whether geotrace-geod `binary` knows --max-connections-per-address."""
    usage = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=30)
    return PER_ADDRESS_ARGS[0] in usage.stdout + usage.stderr
SATURATED = 0.9  # of a core (the server) or of all the client's cores
# What scripts/fetch-geodata.sh leaves in its directory: the IPv4 files are
# needed, the IPv6 ones loaded too when there, as a deployment would.
REAL_DATA = ["dbip-city-ipv4.mmdb", "asn-ipv4.csv"]
REAL_DATA_IPV6 = ["dbip-city-ipv6.mmdb", "asn-ipv6.csv"]
TLS13_CIPHER = "TLS_AES_128_GCM_SHA256"
TARGETS = {"gzip_h2_vs_nginx": 3.0, "gzip_h1_vs_nginx": 1.5, "h2_vs_nginx": 2.5, "h2_vs_bare": 0.9,
           "p99_ms": 2.0, "lookup_us": 2.0, "startup_s": 1.0, "rss_mb": 64.0}


class Stopped(Exception):
    pass


def _stop_on_signal(signum, frame):
    raise Stopped(signum)


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def cpus():
    return sorted(os.sched_getaffinity(0))


class Pinned:
    """Starts commands on a given CPU set (the popen that start_nginx wants)."""

    def __init__(self, cpu):
        cpu_list = ",".join(map(str, cpu)) if isinstance(cpu, (list, tuple)) else cpu
        self.prefix = ["taskset", "-c", str(cpu_list)] if cpu is not None and shutil.which("taskset") else []

    def popen(self, argv, **kwargs):
        return subprocess.Popen([*self.prefix, *argv], **kwargs)


def public_addresses(count, seed=1):
    """Random global unicast IPv4 addresses, the same list in every run."""
    rng = random.Random(seed)
    found = []
    while len(found) < count:
        address = ipaddress.IPv4Address(rng.randrange(1 << 24, 224 << 24))
        if address.is_global and not address.is_multicast:
            found.append(str(address))
    return found


def fetch(port, path, timeout=2.0):
    """(status, body) of one GET over TLS, certificate not checked (it is ours)."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    connection = http.client.HTTPSConnection(HOST, port, timeout=timeout, context=context)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def wait_answering(process, port, path, deadline, log=None):
    """Seconds until the server answers 200 at path; raises if it ends or the deadline passes."""
    start = time.monotonic()
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"server ended with {process.returncode} at start: {read_log(*log) if log else ''}")
        try:
            status, _ = fetch(port, path, timeout=1.0)
            if status == 200:
                return time.monotonic() - start
        except (OSError, http.client.HTTPException):
            pass
        time.sleep(0.002)
    raise RuntimeError(f"server not answering on {port} in time: {read_log(*log) if log else ''}")


# ---- data -------------------------------------------------------------------

def real_data(directory):
    if not directory:
        return None
    directory = os.path.abspath(directory)
    paths = [os.path.join(directory, name) for name in REAL_DATA]
    if not all(os.path.isfile(p) and os.path.getsize(p) > 0 for p in paths):
        return None
    paths += [p for p in (os.path.join(directory, name) for name in REAL_DATA_IPV6) if os.path.isfile(p)]
    sizes = ", ".join(f"{os.path.basename(p)} ({os.path.getsize(p) / 1e6:.0f} MB)" for p in paths)
    return {"data": paths, "overlay": None, "what": f"real: {sizes} from {directory}"}


# ---- servers ----------------------------------------------------------------

_NGINX_CONF = """\
load_module {module};
daemon off;
master_process off;
worker_processes 1;
error_log {dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {dir}/tmp/body;
  proxy_temp_path {dir}/tmp/proxy;
  fastcgi_temp_path {dir}/tmp/fastcgi;
  uwsgi_temp_path {dir}/tmp/uwsgi;
  scgi_temp_path {dir}/tmp/scgi;
  types {{ }}
  default_type application/json;
  # Compressed for those who ask, with nginx's own defaults (zlib level 1,
  # bodies from 20 bytes on): what a deployer writes.
  gzip on;
  gzip_types application/json;
  gzip_min_length 20;
  gzip_comp_level 1;
  gzip_vary on;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
  geoip2 {mmdb} {{
    $geo_country source=$addr country_code;
    $geo_city source=$addr city;
    $geo_prov source=$addr state1;
    $geo_zipcode source=$addr postcode;
    $geo_timezone source=$addr timezone;
  }}
  server {{
    listen {host}:{port} ssl http2;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    location ~ ^/ip/(?<addr>[0-9.]+)$ {{
      return 200 '{body}';
    }}
  }}
}}
"""
GEOIP2_MODULE = "/usr/lib/nginx/modules/ngx_http_geoip2_module.so"
# geod's shape; nginx has no JSON escaping for variables in `return` (a city
# with a quote would break it) and no ASN data.
NGINX_BODY = ('{"error":0,"error_message":"","data":{"country":"$geo_country","city":"$geo_city",'
              '"prov":"$geo_prov","isp":"","asNumber":"","continent":"","owner":"","zipcode":"$geo_zipcode",'
              '"timezone":"$geo_timezone","areaCode":""}}')


class Servers:
    """The servers; stop() ends each by its pid."""

    def __init__(self, work, args, data, cert, key, server_cpu):
        self.work, self.args, self.data, self.cert, self.key = work, args, data, cert, key
        self.pinned = Pinned(server_cpu)
        self.processes = {}
        self.ports = {}

    def geod_argv(self, port, binary=None):
        argv = [binary or self.args.geod, "--listen", f"{HOST}:{port}", "--tls-cert", self.cert,
                "--tls-key", self.key, "--threads", "1"]
        # The transport has a per-address cap; an earlier build may have none
        # (the libh2o one) or have it too.
        if binary in (None, self.args.geod) or has_per_address_cap(binary):
            argv += PER_ADDRESS_ARGS
        for path in self.data["data"]:
            argv += ["--data", path]
        if self.data["overlay"]:
            argv += ["--overlay", self.data["overlay"]]
        return argv

    def start_geod(self, probe_path, deadline, name="geod", binary=None):
        """Starts geod; returns (seconds to the first answer, its start-up log line)."""
        port = free_port()
        log_name = f"{name}.log"
        with open(os.path.join(self.work, log_name), "wb") as err:
            process = self.pinned.popen(self.geod_argv(port, binary), stdout=subprocess.DEVNULL, stderr=err)
        self.processes[name], self.ports[name] = process, port
        seconds = wait_answering(process, port, probe_path, deadline, (self.work, log_name))
        return seconds, read_log(self.work, log_name).strip()

    def start_others(self, body, probe_path, deadline):
        if self.args.geod_before:
            self.start_geod(probe_path, deadline, "geod-before", self.args.geod_before)
        prefix = os.path.join(self.work, "nginx")
        os.makedirs(os.path.join(prefix, "tmp"))
        port = free_port()
        conf = os.path.join(prefix, "nginx.conf")
        mmdb = next(p for p in self.data["data"] if p.endswith("ipv4.mmdb"))
        with open(conf, "w") as f:
            f.write(_NGINX_CONF.format(module=GEOIP2_MODULE, dir=prefix, host=HOST, port=port, cert=self.cert,
                                       key=self.key, mmdb=mmdb, body=NGINX_BODY))
        self.ports["nginx+geoip2"] = port
        self.processes["nginx+geoip2"] = start_nginx(NginxPopen(self.pinned, prefix), conf, prefix)
        wait_answering(self.processes["nginx+geoip2"], port, probe_path, deadline, (prefix, "error.log"))

        body_file = os.path.join(self.work, "body.json")
        with open(body_file, "wb") as f:
            f.write(body)
        port = free_port()
        with open(os.path.join(self.work, "bare.log"), "wb") as err:
            process = self.pinned.popen([self.args.bare, "--listen", f"{HOST}:{port}", "--tls-cert", self.cert,
                                         "--tls-key", self.key, "--body-file", body_file],
                                        stdout=subprocess.DEVNULL, stderr=err)
        self.processes["bare"], self.ports["bare"] = process, port
        wait_answering(process, port, probe_path, deadline, (self.work, "bare.log"))

    def stop(self, name=None):
        for key in [name] if name else list(self.processes):
            process = self.processes.pop(key, None)
            if process is not None:
                stop_process(process)


class NginxPopen:
    """nginx's pid file named on its command line (-g), as start_nginx expects it."""

    def __init__(self, pinned, prefix):
        self.pinned, self.prefix = pinned, prefix

    def popen(self, argv, **kwargs):
        return self.pinned.popen([*argv, "-g", f"pid {self.prefix}/nginx.pid;"], **kwargs)


# ---- measuring --------------------------------------------------------------

def percentile(sorted_values, fraction):
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, max(0, round(fraction * len(sorted_values)) - 1))
    return sorted_values[index]


def cpu_seconds(pid):
    """User plus system CPU time of a process (all its threads) so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def machine_busy_seconds():
    """CPU time all CPUs spent on anything but idling and waiting, so far."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def h2load(uri_file, flags, requests, log_file, client_cpu, timeout, server_pid=None):
    # One cipher for all: geod prefers its own order (AES-256-GCM first), the
    # others take h2load's (AES-128-GCM first).
    argv = [*Pinned(client_cpu).prefix, "h2load", "-t", str(CLIENT_THREADS), "-n", str(requests), *flags,
            f"--tls13-ciphers={TLS13_CIPHER}", "-i", uri_file]
    if log_file:
        argv += ["--log-file", log_file]
    children_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    server_before = cpu_seconds(server_pid) if server_pid else None
    machine_before = machine_busy_seconds()
    started = time.monotonic()
    result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    wall = time.monotonic() - started
    machine_busy = (machine_busy_seconds() - machine_before) / wall
    children_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    server_busy = (cpu_seconds(server_pid) - server_before) / wall if server_pid else None
    client_busy = (children_after.ru_utime + children_after.ru_stime - children_before.ru_utime
                   - children_before.ru_stime) / wall
    out = result.stdout
    finished = re.search(r"finished in ([\d.]+)(m?s), ([\d.]+) req/s", out)
    counts = re.search(r"requests: (\d+) total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                       r"(\d+) errored, (\d+) timeout", out)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    if result.returncode != 0 or not finished or not counts:
        raise RuntimeError(f"h2load failed ({result.returncode}): {out[-2000:]}{result.stderr[-2000:]}")
    traffic = re.search(r"traffic: .* total, .* headers .*, [\d.]+\w* \((\d+)\) data", out)
    run = {"req_s": float(finished.group(3)), "done": int(counts.group(2)), "succeeded": int(counts.group(3)),
           "failed": int(counts.group(4)) + int(counts.group(5)) + int(counts.group(6)),
           "non_2xx": sum(int(codes.group(k)) for k in (2, 3, 4)) if codes else None,
           "tls": " ".join(m.group(1) for m in re.finditer(r"(?:TLS Protocol|Cipher|Application protocol): (\S+)",
                                                             out)),
           "body_bytes": int(traffic.group(1)) / max(1, int(counts.group(2))) if traffic else float("nan"),
           "server_cpu": server_busy, "client_cpu": client_busy,
           "other_cpu": max(0.0, machine_busy - client_busy - (server_busy or 0.0))}
    if log_file:
        durations = []
        with open(log_file) as f:
            for line in f:
                columns = line.split("\t")
                if len(columns) >= 3:
                    durations.append(int(columns[2]) / 1000.0)
        durations.sort()
        run["p50_ms"], run["p99_ms"] = percentile(durations, 0.50), percentile(durations, 0.99)
        os.unlink(log_file)
    return run


def memory_of(pid, data_paths):
    """Resident memory of pid, split by where it lives (kB from /proc)."""
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem"):
                status[key] = int(value.split()[0])
    by_mapping = {}
    data_names = {os.path.realpath(p) for p in data_paths}
    page = os.sysconf("SC_PAGE_SIZE")
    # A private copy of a data file in anonymous memory is one mapping of
    # exactly the file's size, rounded up to whole pages.
    data_sizes = {-(-os.path.getsize(p) // page) * page for p in data_paths}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = head[5] if len(head) > 5 else "[anonymous]"
                start, end = (int(x, 16) for x in head[0].split("-"))
                if name == "[anonymous]" and end - start in data_sizes:
                    name = "[anonymous: copy of a data file]"
            elif head and head[0] == "Rss:":
                by_mapping[name] = by_mapping.get(name, 0) + int(head[1])
    # The data: the files themselves where mapped, and geod's private copies
    # of them (sealed memfds: RssShmem; or anonymous memory: RssAnon).
    data_kb = sum(kb for n, kb in by_mapping.items()
                  if n.split(" (deleted)")[0] in data_names or n.startswith("/memfd:")
                  or n == "[anonymous: copy of a data file]")
    top = sorted(by_mapping.items(), key=lambda item: -item[1])[:6]
    return {**status, "data_mapped_kB": data_kb, "own_kB": status["VmRSS"] - data_kb, "top": top}


def best_run(runs):
    return max(runs, key=lambda r: r["req_s"])


def per_core(run):
    """Requests per second of the server's own CPU time: its rate were it the only bound."""
    return run["req_s"] / run["server_cpu"] if run.get("server_cpu") else float("nan")


def perf_top(data):
    """Self time by object, then by object and symbol."""
    sections = []
    for sort, limit in (("dso", "0.5"), ("dso,symbol", "1.5")):
        report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", sort,
                                 "-g", "none", "--percent-limit", limit], capture_output=True, text=True,
                                timeout=120)
        lines = [re.sub(r"(\s+-)*\s*$", "", line) for line in report.stdout.splitlines()
                 if line.strip() and not line.startswith("#")]
        sections.append("\n".join(lines[:30]) or report.stderr.strip())
    return "\n\n".join(sections)


def end_recorder(recorder):
    if recorder.poll() is None:
        recorder.send_signal(signal.SIGINT)
        try:
            recorder.wait(timeout=30)
        except subprocess.TimeoutExpired:
            recorder.kill()
            recorder.wait()
    recorder.stderr.close()


def profile_load(pid, uri_file, flags, requests, client_cpu, seconds, work):
    """perf samples of the running geod under load: the top symbols."""
    data = os.path.join(work, "perf-load.data")
    recorder = subprocess.Popen(["perf", "record", "-F", "999", "-g", "-p", str(pid), "-o", data],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        time.sleep(0.3)
        h2load(uri_file, flags, requests, None, client_cpu, seconds)
    finally:
        end_recorder(recorder)
    return perf_top(data)


def profile_startup(servers, probe_path, deadline, work):
    """perf samples of one geod start, from exec to its first answer."""
    data = os.path.join(work, "perf-start.data")
    port = free_port()
    recorder = servers.pinned.popen(["perf", "record", "-F", "999", "-g", "-o", data, "--",
                                     *servers.geod_argv(port)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_answering(recorder, port, probe_path, deadline)
    finally:
        # geod is perf's child: ended by its own pid, then perf ends with it.
        with contextlib.suppress(OSError, ValueError):
            with open(f"/proc/{recorder.pid}/task/{recorder.pid}/children") as f:
                for child in f.read().split():
                    os.kill(int(child), signal.SIGTERM)
        try:
            recorder.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass
        end_recorder(recorder)
    return perf_top(data)


# ---- the run ----------------------------------------------------------------

def machine_state():
    with open("/proc/loadavg") as f:
        load = f.read().split()
    model = ""
    with contextlib.suppress(OSError), open("/proc/cpuinfo") as f:
        model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "")
    return {"load": " ".join(load[:3]), "cpus": len(cpus()), "model": model,
            "when": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())}


def version_of(argv):
    with contextlib.suppress(OSError, subprocess.SubprocessError):
        result = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        text = (result.stdout + result.stderr).strip().splitlines()
        return text[0] if text else ""
    return ""


def lookup_cost(binary):
    """ns per IPv4 lookup (and with its JSON) from geodb_lookup_bench, or None."""
    if not binary:
        return None
    result = subprocess.run([binary, "--benchmark_filter=Ipv4", "--benchmark_min_time=1"], capture_output=True,
                            text=True, timeout=300)
    found = {m.group(1): float(m.group(2)) * {"ns": 1, "us": 1000}[m.group(3)]
             for m in re.finditer(r"^(BM_\w+)\s+([\d.]+) (ns|us)", result.stdout, re.M)}
    return found or {"error": (result.stdout + result.stderr)[-500:]}


HANDSHAKE_SECONDS = 8


def handshake_rate(port, client_cpu, seconds=HANDSHAKE_SECONDS):
    """New TLS 1.3 connections a second that one server takes: one `openssl
    s_time -new` (a full handshake each, no request) per client CPU at once."""
    processes = [Pinned([cpu]).popen(["openssl", "s_time", "-connect", f"{HOST}:{port}", "-new", "-tls1_3",
                                      "-time", str(seconds)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True) for cpu in client_cpu]
    start = time.monotonic()
    total = 0
    try:
        for process in processes:
            output, _ = process.communicate(timeout=seconds + 30)
            found = re.search(r"(\d+) connections in [\d.]+s;", output)
            if process.returncode != 0 or not found:
                raise RuntimeError(f"openssl s_time failed ({process.returncode}): {output[-500:]}")
            total += int(found.group(1))
    finally:
        for process in processes:
            if process.poll() is None:
                stop_process(process)
    return total / (time.monotonic() - start)


def side_saturated(run):
    server = run["server_cpu"] >= SATURATED
    client = run["client_cpu"] >= SATURATED * CLIENT_THREADS
    return "both" if server and client else "server" if server else "h2load" if client else "neither"


def run(args, work):
    deadline = time.monotonic() + args.time_limit
    before = machine_state()
    available = cpus()
    if len(available) < CLIENT_THREADS + 1:
        raise RuntimeError(f"{CLIENT_THREADS + 1} CPUs needed (one server, {CLIENT_THREADS} h2load threads)")
    server_cpu, client_cpu = available[-1], available[-1 - CLIENT_THREADS:-1]

    pki = TestPki(os.path.join(work, "pki"))
    cert, key = pki.issue(pki.make_ca("geod-bench-ca"), "localhost")
    addresses = public_addresses(ADDRESSES)
    data = real_data(args.data_dir)
    if data is None:
        raise RuntimeError(f"no data in {args.data_dir}: run scripts/fetch-geodata.sh {args.data_dir} "
                           "(nginx+geoip2 answers from the same city mmdb)")
    servers = Servers(work, args, data, cert, key, server_cpu)
    results = {"machine_before": before, "data": data["what"], "runs": {}, "requests": args.requests,
               "rounds": args.rounds, "server_cpu": server_cpu, "client_cpus": client_cpu, "memory": {}}
    try:
        probe = f"/ip/{addresses[0]}"
        for name, binary in (("geod", args.geod), ("geod-before", args.geod_before)):
            if not binary:
                continue
            startups = []
            for _ in range(args.startups):
                seconds, line = servers.start_geod(probe, deadline, name, binary)
                startups.append(seconds)
                results.setdefault("geod_log", {})[name] = line
                servers.stop(name)
            results.setdefault("startup_s", {})[name] = startups
        servers.start_geod(probe, deadline)
        results["memory"]["geod"] = {"loaded": memory_of(servers.processes["geod"].pid, data["data"])}

        sample = [fetch(servers.ports["geod"], f"/ip/{a}") for a in addresses[:200]]
        results["found"] = sum(1 for status, body in sample if status == 200 and body.startswith(b'{"error":0'))
        body = next(b for s, b in sample if s == 200)
        results["body"] = body.decode()
        servers.start_others(body, probe, deadline)
        if "geod-before" in servers.processes:
            results["memory"]["geod-before"] = {
                "loaded": memory_of(servers.processes["geod-before"].pid, data["data"])}
        results["nginx_body"] = fetch(servers.ports["nginx+geoip2"], probe)[1].decode()

        uri_files = {}
        for name, port in servers.ports.items():
            uri_files[name] = os.path.join(work, f"uris-{name}.txt")
            with open(uri_files[name], "w") as f:
                f.writelines(f"https://{HOST}:{port}/ip/{a}\n" for a in addresses)

        names = [n for n in SERVERS if n in servers.ports]
        for load, load_flags in LOADS.items():
            for compressed in (False, True):
                flags = load_flags + (GZIP_HEADER if compressed else [])
                key_of = (load, compressed)
                for name in names:  # warm-up: caches, branch predictors, TLS sessions' code paths
                    h2load(uri_files[name], flags, max(2000, args.requests // 10), None, client_cpu,
                           max(5.0, deadline - time.monotonic()))
                for round_index in range(args.rounds):
                    for name in names:
                        remaining = deadline - time.monotonic()
                        if remaining < 5:
                            raise RuntimeError(f"time limit of {args.time_limit} s reached")
                        log_file = os.path.join(work, "h2load.log")
                        result = h2load(uri_files[name], flags, args.requests, log_file, client_cpu,
                                        min(180, remaining), server_pid=servers.processes[name].pid)
                        results["runs"].setdefault((name, key_of), []).append(result)
                        print(f"{load:20} {'gzip' if compressed else 'identity':8} {name:12} round "
                              f"{round_index + 1}: {result['req_s']:>9.0f} req/s p99 {result['p99_ms']:.3f} ms "
                              f"failed {result['failed']} body {result['body_bytes']:.0f} B "
                              f"CPU server {result['server_cpu']:.0%} h2load {result['client_cpu']:.0%} "
                              f"others {result['other_cpu']:.0%}", file=sys.stderr)
        for name in results["memory"]:
            results["memory"][name]["after_load"] = memory_of(servers.processes[name].pid, data["data"])
        # Rounds in turn, as for the loads: other work only slows one down.
        for round_index in range(args.rounds):
            for name in ("geod", "geod-before"):
                if name in servers.ports:
                    rate = handshake_rate(servers.ports[name], client_cpu)
                    results.setdefault("handshakes", {}).setdefault(name, []).append(rate)
                    print(f"handshakes {name:12} round {round_index + 1}: {rate:.0f} new connections/s",
                          file=sys.stderr)
        if args.profile and shutil.which("perf"):
            flags = LOADS["HTTP/2 -c 10 -m 10"]
            results["profile_load"] = profile_load(servers.processes["geod"].pid, uri_files["geod"], flags,
                                                   args.requests, client_cpu,
                                                   max(10.0, deadline - time.monotonic()), work)
            servers.stop("geod")
            results["profile_startup"] = profile_startup(servers, probe, deadline, work)
        elif args.profile:
            results["profile_load"] = "perf not installed (Debian linux-perf)"
    finally:
        servers.stop()
    results["lookup_ns"] = lookup_cost(args.lookup_bench)
    results["machine_after"] = machine_state()
    results["versions"] = {"geod": version_of([args.geod, "--version"]), "nginx": version_of(["nginx", "-v"]),
                           "libnginx-mod-http-geoip2": version_of(
                               ["dpkg-query", "-W", "-f=${Version}", "libnginx-mod-http-geoip2"]),
                           "h2load": version_of(["h2load", "--version"]),
                           "libnghttp2": version_of(["pkg-config", "--modversion", "libnghttp2"]),
                           "libh2o (geod-before)": version_of(["pkg-config", "--modversion", "libh2o-evloop"])}
    return results


def render(results, args):
    runs = {key: best_run(value) for key, value in results["runs"].items()}
    out = []
    add = out.append
    before, after = results["machine_before"], results["machine_after"]
    add("# geotrace-geod against nginx+geoip2, an earlier build of itself and the bare transport")
    add("")
    add(f"Run of `bench/geod_bench.sh` at {before['when']} on {before['cpus']} CPUs ({before['model']}). "
        f"Load average (1, 5, 15 min) before: {before['load']}; after: {after['load']}.")
    add("")
    add(f"- Data: {results['data']}. {results['found']} of the first 200 addresses of the list answered "
        f"with a location (`\"error\":0`).")
    for name, line in results.get("geod_log", {}).items():
        add(f"- {name}'s start-up line: `{line}`")
    add(f"- Servers: geod ({args.geod_what}: {args.geod}); geod-before ({args.geod_before or 'not given'}: "
        f"{args.before_what}); nginx+geoip2 (one worker, `geoip2` lookups of the same city mmdb into a body of "
        "geod's shape with country codes and no ASN fields: it does less than geod, which also searches the ASN "
        f"ranges); bare ({args.bare}: the transport answering geod's body for the first address to every path, "
        "nothing else).")
    add(f"- Requests: {results['requests']} per run (`-n`), {results['rounds']} rounds of all servers in turn after "
        "a warm-up; the table shows each server's best round (other load on the machine only slows a round "
        f"down), all rounds in the last column. h2load with {CLIENT_THREADS} threads (`-t {CLIENT_THREADS}`) pinned "
        f"to CPUs {','.join(map(str, results['client_cpus']))}, each server on one event loop pinned to CPU "
        f"{results['server_cpu']} (`taskset`). Paths `/ip/A.B.C.D` of {ADDRESSES} random public IPv4 "
        f"addresses (seeded), the same list for all. TLS 1.3 with {TLS13_CIPHER} for all (h2load offers only it).")
    add("- Loads: HTTP/2 `-c 10 -m 10` and `-c 100 -m 10`, HTTP/1.1 `--h1 -c 100`; each without and with "
        "`accept-encoding: gzip` (nginx compresses at zlib level 1 from 20 bytes on, its defaults; geod at level 1 from 1024 bytes on, so not these short answers; the bare server ignores it). \"body B\": "
        "response body bytes per request as received. Latency: h2load's per-request log, from sending a "
        "request to the end of its response. geod (and an earlier build that has the cap) runs with `--max-connections-per-address 1024` and the "
        "bare server has no such cap (h2load's connections all come from 127.0.0.1; at the default 64, its 100 "
        "connections took each other's slots and about 72 % of the requests failed). CPU: each process's CPU time over the run's wall time (100 % is "
        f"one core busy throughout; h2load has {CLIENT_THREADS} cores, {CLIENT_THREADS * 100} %), and what the rest "
        f"of the machine used meanwhile. \"saturated\": the side at ≥ {SATURATED:.0%} of its cores; \"req/s per "
        "server core\" (req/s over the server's CPU share) tells servers apart where the client is the bound.")
    add("- Versions: " + "; ".join(f"{k}: {v}" for k, v in results["versions"].items() if v))
    add(f"- Body ({len(results['body'])} bytes, geod's answer for the first address; the bare server answers it "
        f"for every path): `{results['body']}`; nginx+geoip2's for the same address: `{results['nginx_body']}`")
    add("")
    add("| load | accept-encoding | server | req/s | p50 ms | p99 ms | failed | non-2xx | body B | server CPU "
        "| h2load CPU | others' CPU | saturated | req/s per server core | req/s of all rounds |")
    add("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---|")
    for load in LOADS:
        for compressed in (False, True):
            for name in SERVERS:
                r = runs.get((name, (load, compressed)))
                if r:
                    every = ", ".join(f"{x['req_s']:.0f}" for x in results["runs"][(name, (load, compressed))])
                    add(f"| {load} | {'gzip' if compressed else '-'} | {name} | {r['req_s']:.0f} | "
                        f"{r['p50_ms']:.3f} | {r['p99_ms']:.3f} | {r['failed']} | {r['non_2xx']} | "
                        f"{r['body_bytes']:.0f} | {r['server_cpu']:.0%} | {r['client_cpu']:.0%} | "
                        f"{r['other_cpu']:.0%} | {side_saturated(r)} | {per_core(r):.0f} | {every} |")
    if results.get("handshakes"):
        add("")
        add(f"Handshake rate: new TLS 1.3 connections a second taken by one event loop, {len(results['client_cpus'])} "
            f"`openssl s_time -new -tls1_3` clients at once (one per client CPU, {HANDSHAKE_SECONDS} s each, "
            "a full handshake per connection and no request), best of the rounds (all rounds in brackets): " +
            "; ".join(f"{name} {max(rates):.0f} ({', '.join(f'{r:.0f}' for r in rates)})"
                      for name, rates in results["handshakes"].items()) + ".")
    add("")
    add("## Targets")
    add("")
    add("| target | measured | |")
    add("|---|---|---|")

    def mark(ok):
        return "met" if ok else "**missed**"

    def ratio_row(load, compressed, other, target):
        geod, peer = runs.get(("geod", (load, compressed))), runs.get((other, (load, compressed)))
        label = f"{load}, {'gzip asked' if compressed else 'no gzip'}: geod ≥ {target} × {other}"
        if not geod or not peer:
            add(f"| {label} | not measured | **missed** |")
            return
        ratio = geod["req_s"] / peer["req_s"]
        add(f"| {label} | {geod['req_s']:.0f} / {peer['req_s']:.0f} = {ratio:.2f} × (per server core "
            f"{per_core(geod) / per_core(peer):.2f} ×; saturated: geod {side_saturated(geod)}, {other} "
            f"{side_saturated(peer)}) | {mark(ratio >= target)} |")

    for load in ("HTTP/2 -c 10 -m 10", "HTTP/2 -c 100 -m 10"):
        ratio_row(load, True, "nginx+geoip2", TARGETS["gzip_h2_vs_nginx"])
    ratio_row("HTTP/1.1 -c 100", True, "nginx+geoip2", TARGETS["gzip_h1_vs_nginx"])
    for load in ("HTTP/2 -c 10 -m 10", "HTTP/2 -c 100 -m 10"):
        ratio_row(load, False, "nginx+geoip2", TARGETS["h2_vs_nginx"])
        ratio_row(load, False, "bare", TARGETS["h2_vs_bare"])
    for compressed in (False, True):
        r = runs.get(("geod", ("HTTP/2 -c 10 -m 10", compressed)))
        if r:
            add(f"| HTTP/2 -c 10 -m 10, {'gzip asked' if compressed else 'no gzip'}: p99 < {TARGETS['p99_ms']:g} ms "
                f"| {r['p99_ms']:.3f} ms | {mark(r['p99_ms'] < TARGETS['p99_ms'])} |")
    lookup = results.get("lookup_ns") or {}
    if "BM_LookupIpv4" in lookup:
        us = lookup["BM_LookupIpv4"] / 1000
        extra = (f"; with its JSON {lookup['BM_LookupAndJsonIpv4'] / 1000:.2f} µs"
                 if "BM_LookupAndJsonIpv4" in lookup else "")
        add(f"| one lookup < {TARGETS['lookup_us']:g} µs (bench/geodb_lookup_bench, IPv4, real data) | "
            f"{us:.2f} µs{extra} | {mark(us < TARGETS['lookup_us'])} |")
    else:
        add(f"| one lookup < {TARGETS['lookup_us']:g} µs | not measured: {lookup.get('error', 'no binary given')} "
            "| **missed** |")
    for name, startups in results.get("startup_s", {}).items():
        startup = statistics.median(startups)
        add(f"| {name}: start-up with the data < {TARGETS['startup_s']:g} s (exec to first answer, median of "
            f"{len(startups)}) | {startup * 1000:.0f} ms ({', '.join(f'{s * 1000:.0f}' for s in startups)}) | "
            f"{mark(startup < TARGETS['startup_s'])} |")
    for name, memory in results["memory"].items():
        own_mb = memory["after_load"]["own_kB"] / 1024
        add(f"| {name}: resident memory of its own < {TARGETS['rss_mb']:g} MB (after the load runs) | "
            f"{own_mb:.1f} MB | {mark(own_mb < TARGETS['rss_mb'])} |")
    add("")
    add("## Memory")
    add("")
    add("From `/proc/PID/status` and `/proc/PID/smaps` of the measured processes, kB:")
    add("")
    add("| server | when | VmRSS | VmHWM | RssAnon | RssFile | RssShmem | data files mapped | VmRSS − data files "
        "mapped |")
    add("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, memory in results["memory"].items():
        for when, m in (("loaded, idle", memory["loaded"]), ("after the load runs", memory["after_load"])):
            add(f"| {name} | {when} | {m['VmRSS']} | {m['VmHWM']} | {m['RssAnon']} | {m['RssFile']} | "
                f"{m['RssShmem']} | {m['data_mapped_kB']} | {m['own_kB']} |")
    add("")
    add("Largest resident mappings of geod after the load runs: " +
        "; ".join(f"`{name}` {kb} kB" for name, kb in results["memory"]["geod"]["after_load"]["top"]) + ".")
    add("")
    add(MEMORY_NOTE)
    for key, what in (("profile_load", "under HTTP/2 load"), ("profile_startup", "from exec to its first answer")):
        if results.get(key):
            add("")
            add(f"## Profile of geod {what} (perf: self time by object ≥ 0.5 %, then by symbol ≥ 1.5 %)")
            add("")
            add("```")
            add(results[key])
            add("```")
    return "\n".join(out) + "\n"


MEMORY_NOTE = (
    "\"Of its own\" is VmRSS less the resident pages of the data as mapped. geod copies each data file into "
    "memory of its own at load, so that a file changed or truncated under it cannot reach what it serves: a "
    "sealed memfd (shared memory, RssShmem, mappings `/memfd:...`), and for an mmdb file then a copy of that in "
    "anonymous memory that may use huge pages (RssAnon; told apart here as an anonymous mapping of exactly the "
    "file's size). Those pages are the data files' bytes and are left out, as a mapped data file's page cache "
    "would be. What remains is the process's own: the rest of RssAnon (the heap with the ASN range tables and "
    "the overlay parsed into sorted arrays, TLS and HTTP buffers, stacks) and the resident code of the binary "
    "and its libraries (RssFile). A range CSV's copy is dropped once parsed.")


def main(argv):
    parser = argparse.ArgumentParser(prog="geod_bench.py")
    parser.add_argument("--geod", required=True)
    parser.add_argument("--bare", required=True, help="the bare server of the transport")
    parser.add_argument("--geod-before", help="geotrace-geod built from an earlier commit")
    parser.add_argument("--before-what", default="an earlier commit", help="what --geod-before was built from")
    parser.add_argument("--geod-what", default="this tree", help="what --geod was built from")
    parser.add_argument("--lookup-bench", help="bench/geodb_lookup_bench, for one lookup's cost")
    parser.add_argument("--data-dir", default=os.path.join(HERE, "..", "build", "geodata"),
                        help="what scripts/fetch-geodata.sh fetched (default build/geodata; else generated data)")
    parser.add_argument("--out", default=os.path.join(HERE, "geod_results.md"))
    parser.add_argument("--requests", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--startups", type=int, default=3)
    parser.add_argument("--time-limit", type=float, default=1800)
    parser.add_argument("--profile", action="store_true", help="perf samples of geod under load into the results")
    args = parser.parse_args(argv)
    for tool in ("h2load", "nginx", "openssl"):
        if not shutil.which(tool):
            print(f"geod_bench: {tool} not found (scripts/install-deps.sh installs it)", file=sys.stderr)
            return 1
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _stop_on_signal)
    work = tempfile.mkdtemp(prefix="geod-bench-")
    try:
        results = run(args, work)
    except (Stopped, KeyboardInterrupt):
        print("geod_bench: interrupted; everything it started is stopped", file=sys.stderr)
        return 130
    finally:
        shutil.rmtree(work, ignore_errors=True)
    text = render(results, args)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
