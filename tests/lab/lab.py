#!/usr/bin/env python3
"""A routed test network in namespaces: source, routers, destination, service.

    topology = Topology(routers=[Router("r1.lab.test", delay_ms=2),
                                 Router("r2.lab.test", delay_ms=3, silent=True)],
                        destination=Host("dest.lab.test", delay_ms=2))
    with Lab(topology) as lab:
        lab.source.exec(["ping", "-c1", lab.destination_address])

`delay_ms` is the one-way delay of the link in front of a node (from the
previous node towards the source), the same in both directions. Links with a
delay go through one relay process (delay_relay) in a hub namespace; links
without one are plain veth pairs. Every link is a /30 from 198.51.100.0/24;
the service link is 203.0.113.0/30, the extra source interface 192.0.2.0/30.

Command line (for shell scripts):

    lab.py run --topology FILE.json [--relay PATH] -- CMD ARGS...
    lab.py describe --topology FILE.json

`run` brings the lab up, runs CMD inside the source namespace with GT_LAB_*
variables describing the lab, and tears everything down however CMD ends.
"""

import argparse
import dataclasses
import glob
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns import Namespace, SKIP_EXIT_CODE, require_root_or_skip, run  # noqa: E402

LINK_NET = (198, 51, 100)   # router chain: /30 per link
SERVICE_NET = (203, 0, 113)  # service link: first /30
EXTRA_NET = (192, 0, 2)      # extra source interface: first /30
VOID_ADDRESS = "203.0.113.77"  # routed to the destination, dropped there unanswered
MAX_LINKS = 63


@dataclasses.dataclass
class Router:
    name: str
    delay_ms: float = 0
    silent: bool = False


@dataclasses.dataclass
class Host:
    name: str
    delay_ms: float = 0


def build_service_base():
    """The geolocation service base address of the build under test: CMake
    hands it to the tests in GEOTRACE_GEO_SERVICE_BASE; run by hand (or by
    the benchmark), the build's default from the top CMakeLists.txt."""
    base = os.environ.get("GEOTRACE_GEO_SERVICE_BASE")
    if base:
        return base
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    with open(top) as f:
        found = re.search(r'set\(GEOTRACE_GEO_SERVICE_BASE "([^"]+)"', f.read())
    if not found:
        raise RuntimeError(f"no GEOTRACE_GEO_SERVICE_BASE default in {top}")
    return found.group(1)


def build_service_host():
    """The host name of build_service_base()."""
    return urllib.parse.urlsplit(build_service_base()).hostname


@dataclasses.dataclass
class Service:
    name: str = dataclasses.field(default_factory=build_service_host)
    delay_ms: float = 0


@dataclasses.dataclass
class Topology:
    routers: list
    destination: Host
    extra_source_interface_first: bool = False
    service: Service = None
    extra_hosts: dict = dataclasses.field(default_factory=dict)  # {address: name} in the source's hosts file

    @staticmethod
    def from_dict(data):
        return Topology(
            routers=[Router(**r) for r in data.get("routers", [])],
            destination=Host(**data["destination"]),
            extra_source_interface_first=bool(data.get("extra_source_interface_first", False)),
            service=Service(**data["service"]) if data.get("service") else None,
            extra_hosts=dict(data.get("extra_hosts", {})),
        )

    @staticmethod
    def load(path):
        with open(path) as f:
            return Topology.from_dict(json.load(f))


def _address(net, host):
    return f"{net[0]}.{net[1]}.{net[2]}.{host}"


def _mac(link, side):
    return f"02:67:74:00:{link:02x}:{side:02x}"


def address_plan(topology):
    """The addresses a lab of `topology` gets; fixed by the topology alone."""
    routers = len(topology.routers)
    return {
        "source_address": _address(LINK_NET, 1),
        "router_addresses": [_address(LINK_NET, 4 * (k - 1) + 2) for k in range(1, routers + 1)],
        "destination_address": _address(LINK_NET, 4 * routers + 2),
        "service_address": _address(SERVICE_NET, 2) if topology.service else None,
        "extra_source_address": _address(EXTRA_NET, 1) if topology.extra_source_interface_first else None,
        "void_address": VOID_ADDRESS,
    }


def expected_rtt_ms(topology, ttl):
    """Round trip from the configured delays to the node at `ttl` (1 = first router)."""
    delays = [r.delay_ms for r in topology.routers] + [topology.destination.delay_ms]
    return 2 * sum(delays[:ttl])


def find_relay():
    """The delay_relay binary: $GT_DELAY_RELAY, else the newest one under build/."""
    explicit = os.environ.get("GT_DELAY_RELAY")
    if explicit:
        return explicit
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    found = glob.glob(os.path.join(root, "build", "*", "tests", "lab", "delay_relay"))
    if not found:
        raise RuntimeError("delay_relay not built: build the 'delay_relay' target or set GT_DELAY_RELAY")
    return max(found, key=os.path.getmtime)


class Lab:
    """Builds the topology on enter, removes everything it made on exit."""

    def __init__(self, topology, relay=None):
        if len(topology.routers) + 2 > MAX_LINKS:
            raise ValueError("too many routers for the link address plan")
        self.topology = topology
        self._relay_path = relay
        self._namespaces = []
        self._relay = None
        self.source = None
        self.routers = []          # Namespace per router
        self.destination = None
        self.service = None
        self.hub = None
        self.router_addresses = []  # address each router answers from (its source-facing side)
        self.destination_address = None
        self.source_address = None  # source's address on the uplink
        self.extra_source_address = None
        self.service_address = None
        self.void_address = VOID_ADDRESS
        self._relayed = []          # (hub_iface_a, hub_iface_b, delay_us)

    # ---- what callers read -------------------------------------------------

    def expected_rtt_ms(self, ttl):
        return expected_rtt_ms(self.topology, ttl)

    @property
    def names(self):
        """{address: name} of every router and the destination."""
        out = {a: r.name for a, r in zip(self.router_addresses, self.topology.routers)}
        out[self.destination_address] = self.topology.destination.name
        return out

    def environment(self):
        env = {
            "GT_LAB_SOURCE_NS": self.source.name,
            "GT_LAB_DEST": self.destination_address,
            "GT_LAB_DEST_NAME": self.topology.destination.name,
            "GT_LAB_DEST_NS": self.destination.name,
            "GT_LAB_VOID": self.void_address,
            "GT_LAB_ROUTERS": " ".join(self.router_addresses),
            "GT_LAB_ROUTER_NAMES": " ".join(r.name for r in self.topology.routers),
            "GT_LAB_SILENT_TTLS": " ".join(str(i + 1) for i, r in enumerate(self.topology.routers) if r.silent),
            "GT_LAB_RTTS_MS": " ".join(f"{self.expected_rtt_ms(t):g}" for t in range(1, len(self.topology.routers) + 2)),
            "GT_LAB_SOURCE_ADDR": self.source_address,
        }
        if self.service:
            env.update({"GT_LAB_SERVICE_NS": self.service.name, "GT_LAB_SERVICE_ADDR": self.service_address,
                        "GT_LAB_SERVICE_NAME": self.topology.service.name})
        return env

    # ---- building ----------------------------------------------------------

    def __enter__(self):
        try:
            self._build()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _namespace(self, role):
        ns = Namespace(role)
        self._namespaces.append(ns)
        # No IPv6 chatter (solicitations, MLD) through the links and the relay.
        self._sysctl(ns, {"net.ipv6.conf.all.disable_ipv6": 1, "net.ipv6.conf.default.disable_ipv6": 1})
        return ns

    def _build(self):
        topo = self.topology
        self.source = self._namespace("lsrc")
        self.hub = self._namespace("lhub")
        if topo.extra_source_interface_first:
            # Created before the uplink so it is listed first in the source.
            self.extra_source_address = _address(EXTRA_NET, 1)
            self._veth(self.source, "gtx0", self.hub, "x0b", link=0xfe)
            self._ip(self.source, [f"addr add {self.extra_source_address}/30 dev gtx0", "link set gtx0 up"])
            self._ip(self.hub, ["link set x0b up"])
        nodes = [self.source]
        for i, _ in enumerate(topo.routers):
            nodes.append(self._namespace(f"lr{i + 1}"))
        self.routers = nodes[1:]
        self.destination = self._namespace("ldst")
        nodes.append(self.destination)
        delays = [r.delay_ms for r in topo.routers] + [topo.destination.delay_ms]

        # Link k joins nodes[k-1] (side A, "gtn") and nodes[k] (side B, "gtp").
        for k in range(1, len(nodes)):
            self._link(k, nodes[k - 1], "gtn", nodes[k], "gtp", delays[k - 1],
                       _address(LINK_NET, 4 * (k - 1) + 1), _address(LINK_NET, 4 * (k - 1) + 2))
        plan = address_plan(topo)
        self.source_address = plan["source_address"]
        self.router_addresses = plan["router_addresses"]
        self.destination_address = plan["destination_address"]

        if topo.service:
            self.service = self._namespace("lsvc")
            self.service_address = _address(SERVICE_NET, 2)
            self._link(0x40, self.source, "gts", self.service, "gtp", topo.service.delay_ms,
                       _address(SERVICE_NET, 1), self.service_address, prefix=30)

        self._routes(nodes)
        for i, r in enumerate(topo.routers):
            if r.silent:
                self._silence(self.routers[i])
        self._start_relay()

        hosts = [(a, n) for a, n in self.names.items()]
        if self.service:
            hosts.append((self.service_address, topo.service.name))
        hosts += list(topo.extra_hosts.items())
        self.source.write_hosts(hosts)
        self._warm_up()

    def _ip(self, ns, commands):
        if commands:
            subprocess.run(["ip", "-n", ns.name, "-batch", "-"], input="\n".join(commands) + "\n",
                           check=True, text=True, capture_output=True)

    def _sysctl(self, ns, settings):
        ns.exec(["sysctl", "-q", "-w"] + [f"{k}={v}" for k, v in settings.items()])

    def _veth(self, ns_a, name_a, ns_b, name_b, link, side_a=1, side_b=2):
        run(["ip", "link", "add", name_a, "netns", ns_a.name, "address", _mac(link, side_a), "type", "veth",
             "peer", "name", name_b, "netns", ns_b.name, "address", _mac(link, side_b)])

    def _no_offload(self, ns, iface):
        # Frames crossing the relay must carry finished checksums and MTU-sized segments.
        ns.exec(["ethtool", "-K", iface, "tx", "off", "sg", "off", "tso", "off", "gso", "off", "gro", "off"],
                check=False)

    def _link(self, k, ns_a, if_a, ns_b, if_b, delay_ms, addr_a, addr_b, prefix=30):
        if delay_ms and delay_ms > 0:
            hub_a, hub_b = f"h{k}a", f"h{k}b"
            self._veth(ns_a, if_a, self.hub, hub_a, link=k, side_a=1, side_b=3)
            self._veth(ns_b, if_b, self.hub, hub_b, link=k, side_a=2, side_b=4)
            for ns, iface in ((ns_a, if_a), (ns_b, if_b), (self.hub, hub_a), (self.hub, hub_b)):
                self._no_offload(ns, iface)
            self._ip(self.hub, [f"link set {hub_a} promisc on", f"link set {hub_b} promisc on",
                                f"link set {hub_a} up", f"link set {hub_b} up"])
            self._relayed.append((hub_a, hub_b, int(round(delay_ms * 1000))))
        else:
            self._veth(ns_a, if_a, ns_b, if_b, link=k)
        self._ip(ns_a, [f"addr add {addr_a}/{prefix} dev {if_a}", f"link set {if_a} up",
                        f"neigh replace {addr_b} lladdr {_mac(k, 2)} dev {if_a} nud permanent"])
        self._ip(ns_b, [f"addr add {addr_b}/{prefix} dev {if_b}", f"link set {if_b} up",
                        f"neigh replace {addr_a} lladdr {_mac(k, 1)} dev {if_b} nud permanent"])

    def _routes(self, nodes):
        last = len(nodes) - 1
        for i, ns in enumerate(nodes):
            # Forwarding on the last node too: its blackhole route then drops
            # the void address instead of answering "host unreachable".
            self._sysctl(ns, {"net.ipv4.ip_forward": 1 if i > 0 else 0,
                              "net.ipv4.icmp_ratelimit": 0, "net.ipv4.icmp_ratemask": 0,
                              "net.ipv4.icmp_errors_use_inbound_ifaddr": 1})
            up = _address(LINK_NET, 4 * (i - 1) + 1) if i > 0 else None   # previous node
            down = _address(LINK_NET, 4 * i + 2) if i < last else None    # next node
            commands = []
            for k in range(1, len(nodes)):
                if k in (i, i + 1):
                    continue  # connected
                via = down if k > i + 1 else up
                commands.append(f"route add {_address(LINK_NET, 4 * (k - 1))}/30 via {via}")
            if i > 0:
                # Answers to the source's other networks go back up the chain.
                commands.append(f"route add {_address(SERVICE_NET, 0)}/30 via {up}")
                commands.append(f"route add {_address(EXTRA_NET, 0)}/30 via {up}")
            if i < last:
                commands.append(f"route add {VOID_ADDRESS}/32 via {down}")
            else:
                commands.append(f"route add blackhole {VOID_ADDRESS}/32")
            self._ip(ns, commands)

    def _silence(self, ns):
        ruleset = ("table inet gtlab {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
                   "  icmp type time-exceeded drop\n }\n}\n")
        subprocess.run(["ip", "netns", "exec", ns.name, "nft", "-f", "-"], input=ruleset, text=True,
                       check=True, capture_output=True)

    def _start_relay(self):
        if not self._relayed:
            return
        path = self._relay_path or find_relay()
        argv = [path]
        for a, b, us in self._relayed:
            argv += [a, b, str(us)]
        self._relay = self.hub.popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self._relay.stdout.readline()
        if line.strip() != "ready":
            err = self._relay.stderr.read() if self._relay.poll() is not None else ""
            raise RuntimeError(f"delay relay did not start: {line!r} {err}")

    def _warm_up(self):
        # One packet end to end; neighbours are static, this settles the rest.
        targets = [self.destination_address] + ([self.service_address] if self.service else [])
        for t in targets:
            self.source.exec(["ping", "-c", "1", "-W", "2", "-q", t], check=False)

    # ---- teardown ----------------------------------------------------------

    def close(self):
        if self._relay is not None:
            if self._relay.poll() is None:
                self._relay.terminate()
                try:
                    self._relay.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    self._relay.kill()
                    self._relay.wait()
            for stream in (self._relay.stdout, self._relay.stderr):
                if stream:
                    stream.close()
            self._relay = None
        for ns in reversed(self._namespaces):
            ns.remove()
        self._namespaces = []


# ---- command line ----------------------------------------------------------

LAB_ROLES = ("lsrc", "lhub", "ldst", "lsvc", "lr")


def stale_lab_namespaces():
    """Lab namespaces (gt-ROLE-PID-RANDOM) whose creating process is gone."""
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    stale = []
    for line in listed.splitlines():
        parts = line.split()[0].split("-") if line.strip() else []
        if len(parts) != 4 or parts[0] != "gt" or not parts[1].startswith(LAB_ROLES) or not parts[2].isdigit():
            continue
        if not os.path.exists(f"/proc/{parts[2]}"):
            stale.append("-".join(parts))
    return stale


class _Interrupted(Exception):
    pass


def _raise_interrupted(signum, frame):
    raise _Interrupted(signum)


def _cli_run(args):
    topology = Topology.load(args.topology)
    child = None
    signal.signal(signal.SIGTERM, _raise_interrupted)
    signal.signal(signal.SIGINT, _raise_interrupted)
    signal.signal(signal.SIGHUP, _raise_interrupted)
    status = 1
    try:
        with Lab(topology, relay=args.relay) as lab:
            env = dict(os.environ)
            env.update(lab.environment())
            child = lab.source.popen(args.command, env=env)
            status = child.wait()
            child = None
    except _Interrupted as e:
        print(f"lab: interrupted by signal {e.args[0]}, tearing down", file=sys.stderr)
        status = 128 + e.args[0]
    finally:
        if child is not None and child.poll() is None:
            child.terminate()
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
    return status


def main(argv):
    parser = argparse.ArgumentParser(prog="lab.py", description="test network in namespaces")
    sub = parser.add_subparsers(dest="verb", required=True)
    p_run = sub.add_parser("run", help="bring the lab up, run CMD in the source namespace, tear down")
    p_run.add_argument("--topology", required=True)
    p_run.add_argument("--relay", help="path of delay_relay (default: $GT_DELAY_RELAY or build/*/)")
    p_run.add_argument("command", nargs="+")
    p_desc = sub.add_parser("describe", help="print a topology's addresses and round trips without building it")
    p_desc.add_argument("--topology", required=True)
    sub.add_parser("cleanup", help="remove namespaces left by labs whose process was killed")
    args = parser.parse_args(argv)
    if args.verb == "describe":
        topology = Topology.load(args.topology)
        plan = address_plan(topology)
        plan["rtts_ms"] = [expected_rtt_ms(topology, t) for t in range(1, len(topology.routers) + 2)]
        plan["silent_ttls"] = [i + 1 for i, r in enumerate(topology.routers) if r.silent]
        plan["names"] = [r.name for r in topology.routers] + [topology.destination.name]
        print(json.dumps(plan, indent=1))
        return 0
    if args.verb == "cleanup":
        require_root_or_skip()
        for name in stale_lab_namespaces():
            Namespace.adopt(name).remove()
            print(f"removed {name}")
        return 0
    require_root_or_skip()
    return _cli_run(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
