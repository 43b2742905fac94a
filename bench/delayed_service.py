#!/usr/bin/env python3
"""The geolocation service for the benchmark: nginx (TLS, HTTP/2, gzip) in the
lab's service namespace, answering every lookup either at once from files or
after a fixed delay added on the server side.

    with BenchGeoService(ns, answers, delay_ms=20, listen="203.0.113.2") as svc:
        env SSL_CERT_FILE=svc.ca_file for the client
        svc.log_mark() -> position;  svc.entries_since(position) -> [entry]

For a delay, nginx passes /ip/ to a small upstream in this same file (run as
`delayed_service.py upstream PORT DIR DELAY_MS` on the namespace's loopback)
that sleeps DELAY_MS before it answers; nginx keeps its upstream connections
alive, so the delay is the only extra cost of a lookup. The access log counts
TCP connections ($connection) and full TLS handshakes ($ssl_session_reused
is "." for a handshake that did not resume a session).

The PKI comes from the tests' geolocation fixture; everything lives in a
temporary directory removed by stop(), and each process is ended by its pid.
"""

import http.server
import os
import shutil
import signal
import socketserver
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "geo"))
from geoservice import SERVICE_HOST, TestPki, start_nginx, stop_process  # noqa: E402

UPSTREAM_PORT = 8020

_CONF = """\
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
  log_format bench '$connection $connection_requests $ssl_session_reused $server_protocol '
                   '$request_time "$request" $status';
  access_log {dir}/access.log bench;
  client_body_temp_path {dir}/tmp/body;
  proxy_temp_path {dir}/tmp/proxy;
  fastcgi_temp_path {dir}/tmp/fastcgi;
  uwsgi_temp_path {dir}/tmp/uwsgi;
  scgi_temp_path {dir}/tmp/scgi;
  types {{ }}
  default_type application/json;
  gzip on;
  gzip_types application/json;
  gzip_min_length 0;
  gzip_proxied any;
  keepalive_timeout 300s;
  keepalive_requests 10000;
  upstream delayed {{ server 127.0.0.1:{port}; keepalive 4; }}
  server {{
    listen {listen}:443 ssl http2;
    server_name {host};
    ssl_certificate {cert};
    ssl_certificate_key {key};
    # nginx 1.22 offers TLS 1.3 only when asked: a handshake of one round trip, as services give it.
    ssl_protocols TLSv1.2 TLSv1.3;
    root {dir}/www;
    location /ip/ {{
{location}
    }}
  }}
}}
"""

_STATIC = "      try_files $uri =404;"
_PROXIED = """\
      proxy_pass http://delayed;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;"""


class BenchGeoService:
    def __init__(self, ns, answers, delay_ms=0, listen="127.0.0.1", host=SERVICE_HOST):
        self.ns = ns
        self.answers = dict(answers)
        self.delay_ms = delay_ms
        self.listen = listen
        self.host = host
        self.directory = None
        self.nginx = None
        self.upstream = None

    def start(self):
        self.directory = tempfile.mkdtemp(prefix="gt-bench-geo-")
        try:
            www = os.path.join(self.directory, "www", "ip")
            os.makedirs(www)
            os.makedirs(os.path.join(self.directory, "tmp"))
            for address, body in self.answers.items():
                with open(os.path.join(www, address), "w") as f:
                    f.write(body)
            pki = TestPki(os.path.join(self.directory, "pki"))
            self.ca_file = pki.make_ca("geotrace-bench-ca")
            cert, key = pki.issue(self.ca_file, self.host)
            if self.delay_ms > 0:
                self.upstream = self.ns.popen(
                    [sys.executable, os.path.abspath(__file__), "upstream", str(UPSTREAM_PORT),
                     os.path.join(self.directory, "www"), str(self.delay_ms)],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                if self.upstream.stdout.readline().strip() != "ready":
                    raise RuntimeError("delaying upstream did not start")
            conf = os.path.join(self.directory, "nginx.conf")
            with open(conf, "w") as f:
                f.write(_CONF.format(dir=self.directory, port=UPSTREAM_PORT, listen=self.listen,
                                     host=self.host, cert=cert, key=key,
                                     location=_PROXIED if self.delay_ms > 0 else _STATIC))
            # The pid file comes before nginx takes connections on its port.
            self.nginx = start_nginx(self.ns, conf, self.directory, ready=self._accepts)
        except BaseException:
            self.stop()
            raise
        return self

    def _accepts(self):
        """True once nginx takes TCP connections on its port."""
        probe = ("import socket,sys\ns=socket.socket()\ns.settimeout(1)\n"
                 f"sys.exit(0 if s.connect_ex(({self.listen!r}, 443)) == 0 else 1)\n")
        return self.ns.exec([sys.executable, "-c", probe], check=False).returncode == 0

    def log_mark(self):
        try:
            return os.path.getsize(os.path.join(self.directory, "access.log"))
        except OSError:
            return 0

    def entries_since(self, mark):
        """Access-log entries written after `mark` (a log_mark())."""
        entries = []
        try:
            with open(os.path.join(self.directory, "access.log"), "rb") as f:
                f.seek(mark)
                text = f.read().decode()
        except OSError:
            return entries
        for line in text.splitlines():
            connection, requests, reused, protocol, request_time, rest = line.split(" ", 5)
            request, status = rest.rsplit(" ", 1)
            entries.append({"connection": int(connection), "requests": int(requests),
                            "full_handshake": reused != "r", "protocol": protocol,
                            "request_time_s": float(request_time), "request": request.strip('"'),
                            "status": int(status)})
        return entries

    def stop(self):
        for attr in ("nginx", "upstream"):
            process = getattr(self, attr)
            if process is not None:
                stop_process(process)
                setattr(self, attr, None)
        if self.directory:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


# ---- the delaying upstream ---------------------------------------------------

class _ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def _upstream_main(port, root, delay_ms):
    delay_s = delay_ms / 1000.0

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body go out in two writes; with Nagle on, the second one
        # would wait for nginx's delayed ACK (40 ms) on top of the delay.
        disable_nagle_algorithm = True

        def do_GET(self):
            time.sleep(delay_s)
            path = os.path.normpath(self.path.split("?", 1)[0]).lstrip("/")
            try:
                with open(os.path.join(root, path), "rb") as f:
                    body, status = f.read(), 200
            except OSError:
                body, status = b'{"error":1,"error_message":"not found"}', 404
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = _ThreadingServer(("127.0.0.1", port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready", flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "upstream":
        _upstream_main(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]))
    else:
        print("usage: delayed_service.py upstream PORT DIR DELAY_MS", file=sys.stderr)
        sys.exit(2)
