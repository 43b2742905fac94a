#!/usr/bin/env python3
"""One-byte UDP probes with a chosen TTL, answered on a raw ICMP socket.

    probe.py DEST TTL [--count N] [--timeout-ms MS] [--interval-ms MS]

Prints one JSON line per probe: {"ttl", "answered", "type", "code", "source",
"rtt_ms"}. Only ICMP errors that quote this probe (UDP, to DEST port 33434,
from this socket's port) count; anything else on the raw socket is passed over.
Runs inside a lab namespace to check the lab itself, independent of the tracer.
"""

import argparse
import json
import select
import socket
import struct
import sys
import time

PORT = 33434


def quoted_probe(packet):
    """(icmp type, code, quoted destination, quoted dst port, quoted src port) or None."""
    if len(packet) < 20:
        return None
    ihl = (packet[0] & 0x0F) * 4
    if len(packet) < ihl + 8 + 20:
        return None
    icmp_type, code = packet[ihl], packet[ihl + 1]
    inner = packet[ihl + 8:]
    inner_ihl = (inner[0] & 0x0F) * 4
    if inner[9] != socket.IPPROTO_UDP or len(inner) < inner_ihl + 4:
        return None
    src_port, dst_port = struct.unpack("!HH", inner[inner_ihl:inner_ihl + 4])
    return icmp_type, code, socket.inet_ntoa(inner[16:20]), dst_port, src_port


def probe(dest, ttl, timeout_s):
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        udp.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
        udp.connect((dest, PORT))
        local_port = udp.getsockname()[1]
        start = time.monotonic()
        udp.send(b"\0")
        deadline = start + timeout_s
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return {"ttl": ttl, "answered": False}
            ready, _, _ = select.select([raw], [], [], left)
            if not ready:
                continue
            packet, (sender, _) = raw.recvfrom(2048)
            now = time.monotonic()
            parsed = quoted_probe(packet)
            if parsed and parsed[0] in (3, 11) and parsed[2] == dest and parsed[3] == PORT and parsed[4] == local_port:
                return {"ttl": ttl, "answered": True, "type": parsed[0], "code": parsed[1], "source": sender,
                        "rtt_ms": (now - start) * 1000}
    finally:
        udp.close()
        raw.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dest")
    parser.add_argument("ttl", type=int)
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--timeout-ms", type=float, default=1000)
    parser.add_argument("--interval-ms", type=float, default=0)
    args = parser.parse_args()
    for i in range(args.count):
        if i and args.interval_ms:
            time.sleep(args.interval_ms / 1000)
        print(json.dumps(probe(args.dest, args.ttl, args.timeout_ms / 1000)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
