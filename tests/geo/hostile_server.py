"""A scriptable HTTPS server (HTTP/1.1 only) for answers nginx will not give.

Run inside a test namespace through HostileServer; as a program it serves:

  hostile_server.py (--cert C --key K | --plain) --listen ADDR --port P --script FILE --record FILE [--tls-stall]

The script is JSON, {path: behaviour}; a path not in it, as sent or
percent-decoded as latin-1, gets a 404 with the service's error JSON. A behaviour is an object with any of:
  status, headers [[name, value]...], body (text), gzip (true: encode the body),
  mangle ("truncate" | "corrupt": spoil the gzip data), repeat (body * N),
  content_length (announced length, larger than sent; connection then closed),
  chunked_close (send half the body chunked, then close),
  stall_headers (seconds before anything is sent),
  stall_after (seconds to wait after half the body, which is announced whole),
  trickle_headers (seconds between the bytes of the status line and fields),
  trickle_body ([seconds, n]: the body, announced whole, n bytes at a time with
    that pause before each piece),
  trickle_trailers (seconds between trailer lines, without end, after a whole
    chunked body),
  endless ("x" | "gzip_members": a chunked body of x's, or of empty gzip
    members, sent as fast as it is read, without end).
Header names and values are sent as latin-1, so "\u009b" is the raw byte 0x9B.
Each request's line and exact header fields go to the record file, one JSON
object a line. --tls-stall accepts connections and never speaks TLS.
"""

import argparse
import gzip
import itertools
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

from server_process import ServerProcess

NOT_FOUND_JSON = '{"error":404,"error_message":"no such address"}'


def _read_request(stream):
    lines = []
    while True:
        line = stream.readline(65536)
        if not line:
            return None
        if line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.decode("latin-1").rstrip("\r\n"))


def _chunk(data):
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


def _respond(conn, stream, behaviour, record_lock, record_file, request):
    path = request[0].split(" ")[1] if len(request[0].split(" ")) > 1 else "/"
    headers = [line.split(":", 1) for line in request[1:]]
    with record_lock, open(record_file, "a") as f:
        f.write(json.dumps({"request": request[0], "path": path,
                            "headers": [[n, v.strip()] for n, v in headers]}) + "\n")
    if behaviour is None:
        behaviour = {"status": 404, "body": NOT_FOUND_JSON,
                     "headers": [["Content-Type", "application/json"]]}
    if behaviour.get("stall_headers"):
        time.sleep(behaviour["stall_headers"])
        return False
    body = behaviour.get("body", "").encode() * behaviour.get("repeat", 1)
    if behaviour.get("gzip"):
        body = gzip.compress(body)
        if behaviour.get("mangle") == "truncate":
            body = body[: len(body) // 2]
        elif behaviour.get("mangle") == "corrupt":
            middle = len(body) // 2
            body = body[:middle] + bytes(b ^ 0x5A for b in body[middle:middle + 4]) + body[middle + 4:]
    status = behaviour.get("status", 200)
    head = [f"HTTP/1.1 {status} {behaviour.get('reason', 'Status')}"]
    for name, value in behaviour.get("headers", []):
        head.append(f"{name}: {value}")
    if behaviour.get("gzip") or behaviour.get("endless") == "gzip_members":
        head.append("Content-Encoding: gzip")
    if behaviour.get("chunked_close") or behaviour.get("endless") or behaviour.get("trickle_trailers"):
        head.append("Transfer-Encoding: chunked")
        head_bytes = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
        if behaviour.get("chunked_close"):
            conn.sendall(head_bytes + _chunk(body[: len(body) // 2]))
            return False
        if behaviour.get("trickle_trailers"):
            conn.sendall(head_bytes + _chunk(body) + b"0\r\n")
            for n in itertools.count():
                time.sleep(behaviour["trickle_trailers"])
                conn.sendall(f"X-Trailer-{n}: more\r\n".encode())
        piece = gzip.compress(b"") if behaviour["endless"] == "gzip_members" else b"x" * 16384
        conn.sendall(head_bytes)
        while True:
            conn.sendall(_chunk(piece * 64))
    announced = behaviour.get("content_length", len(body))
    head.append(f"Content-Length: {announced}")
    payload = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
    if behaviour.get("trickle_headers"):
        for i in range(len(payload)):
            conn.sendall(payload[i:i + 1])
            time.sleep(behaviour["trickle_headers"])
        payload = b""
    if behaviour.get("trickle_body"):
        pause, size = behaviour["trickle_body"]
        conn.sendall(payload)
        for at in range(0, len(body), size):
            time.sleep(pause)
            conn.sendall(body[at:at + size])
        return True
    if behaviour.get("stall_after"):
        conn.sendall(payload + body[: len(body) // 2])
        time.sleep(behaviour["stall_after"])
        return False
    conn.sendall(payload + body)
    return announced == len(body) and not behaviour.get("close")


def _serve_connection(raw, context, script, record_lock, record_file):
    try:
        with (context.wrap_socket(raw, server_side=True) if context else raw) as conn:
            stream = conn.makefile("rb")
            while True:
                request = _read_request(stream)
                if not request:
                    return
                path = request[0].split(" ")[1] if len(request[0].split(" ")) > 1 else "/"
                # A path of raw bytes arrives percent-encoded.
                behaviour = script.get(path, script.get(urllib.parse.unquote(path, encoding="latin-1")))
                if not _respond(conn, stream, behaviour, record_lock, record_file, request):
                    return
    except (OSError, ssl.SSLError):
        pass
    finally:
        raw.close()


def _main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--script")
    parser.add_argument("--record")
    parser.add_argument("--tls-stall", action="store_true")
    parser.add_argument("--plain", action="store_true", help="plain HTTP, no TLS")
    args = parser.parse_args()
    with open(args.script) as f:
        script = json.load(f)
    context = None
    if not args.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        context.set_alpn_protocols(["http/1.1"])
    listener = socket.create_server((args.listen, args.port), reuse_port=False)
    record_lock = threading.Lock()
    print("ready", flush=True)
    held = []
    while True:
        raw, _ = listener.accept()
        if args.tls_stall:
            held.append(raw)  # never answered; the client must give up by itself
            continue
        threading.Thread(target=_serve_connection, args=(raw, context, script, record_lock, args.record),
                         daemon=True).start()


class HostileServer(ServerProcess):
    """Starts the server above inside namespace `ns`; a context manager."""

    scratch_prefix = "gt-hostile-"
    what = "hostile server"

    def __init__(self, ns, script, cert=None, key=None, listen="127.0.0.1", port=443, tls_stall=False,
                 plain=False):
        super().__init__(ns)
        self.plain = plain
        self.script = script
        self.cert, self.key = cert, key
        self.listen, self.port = listen, port
        self.tls_stall = tls_stall

    def __enter__(self):
        self._make_directory()
        try:
            script_file = os.path.join(self.directory, "script.json")
            self.record_file = os.path.join(self.directory, "requests.jsonl")
            with open(script_file, "w") as f:
                json.dump(self.script, f)
            argv = [sys.executable, os.path.abspath(__file__), "--listen", self.listen,
                    "--port", str(self.port), "--script", script_file, "--record", self.record_file]
            argv += ["--plain"] if self.plain else ["--cert", self.cert, "--key", self.key]
            if self.tls_stall:
                argv.append("--tls-stall")
            self._start(argv)
        except BaseException:
            self.__exit__()
            raise
        return self

    def requests(self):
        return self._records(self.record_file)


if __name__ == "__main__":
    _main()
