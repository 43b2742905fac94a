"""Local HTTPS geolocation services for tests: a test PKI and nginx.

API (kept small; the program's end-to-end tests, demo and benchmark use it):

  pki = TestPki(directory)
      ca = pki.make_ca("name")                  -> path of the CA certificate
      cert, key = pki.issue(ca, "host.name")    -> server certificate and key
      cert, key = pki.self_signed("host.name")  -> one that is no CA, for the name,
                                                   127.0.0.1 and ::1
      pki.rehashed_dir(ca)                      -> an `openssl rehash`ed dir holding ca

  process = start_nginx(ns, conf, directory, ready=None)
      nginx -c conf -p directory inside ns; returns once its pid file is
      written (and ready(), if given, is true), or raises with its error log.
  stop_process(process)   SIGTERM, then SIGKILL after 5 s; waits for it.

  with GeoService(ns, answers, redirects=None, listen="127.0.0.1",
                  host=SERVICE_HOST, http2=True, certificate=None) as service:
      ns: a tests/lab/netns.py Namespace; nginx runs inside it on listen:443.
      answers: {address: JSON body text} served at /ip/<address>.
      redirects: {path: (status, location or None)} answered with `return`.
      certificate: (cert, key) served in place of one the run's CA issues.
      service.ca_file       the CA to put in SSL_CERT_FILE
      service.ca_dir        the same CA as a rehashed directory (SSL_CERT_DIR)
      service.access_log()  [{"connection", "requests", "protocol", "gzipped", "request", "status"}]
      service.set_answer(address, body)   changes or adds an answer while running

SERVICE_BASE and SERVICE_HOST name the build's service (see
tests/lab/lab.py build_service_base). Everything lives in a temporary
directory removed by stop(); nginx is ended by its own pid. Nothing here
needs anything but the standard library, nginx and the openssl command.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
from lab import build_service_base, build_service_host  # noqa: E402

# The build's service, as the client under test asks for it.
SERVICE_BASE = build_service_base()
SERVICE_HOST = build_service_host()


def _openssl(*args, cwd=None):
    subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=cwd)


def read_log(directory, name):
    try:
        with open(os.path.join(directory, name)) as f:
            return f.read()
    except OSError:
        return ""


def start_nginx(ns, conf, directory, ready=None):
    """Starts nginx in `ns` with its prefix and error log in `directory`."""
    process = ns.popen(["nginx", "-c", conf, "-p", directory, "-e", os.path.join(directory, "error.log")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        pid_file = os.path.join(directory, "nginx.pid")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if process.poll() is not None:
                raise RuntimeError(f"nginx ended at start: {process.stderr.read().decode()}"
                                   f"{read_log(directory, 'error.log')}")
            if os.path.exists(pid_file) and os.path.getsize(pid_file) > 0 and (ready is None or ready()):
                return process
            time.sleep(0.02)
        raise RuntimeError("nginx did not start within 10 s: " + read_log(directory, "error.log"))
    except BaseException:
        stop_process(process)
        raise


def stop_process(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    for stream in (process.stdout, process.stderr):
        if stream:
            stream.close()


class TestPki:
    """A throwaway certificate authority per run, made with the openssl CLI."""

    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self._serial = 0

    def make_ca(self, name):
        key = os.path.join(self.directory, f"{name}.key")
        cert = os.path.join(self.directory, f"{name}.pem")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={name}",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return cert

    def issue(self, ca_cert, host):
        self._serial += 1
        base = os.path.join(self.directory, f"server{self._serial}")
        ca_key = ca_cert[:-len(".pem")] + ".key"
        ext = base + ".ext"
        with open(ext, "w") as f:
            f.write(f"subjectAltName=DNS:{host}\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", base + ".key", "-out", base + ".csr", "-subj", f"/CN={host}")
        _openssl("x509", "-req", "-in", base + ".csr", "-CA", ca_cert, "-CAkey", ca_key,
                 "-set_serial", str(1000 + self._serial), "-days", "2", "-extfile", ext,
                 "-out", base + ".pem")
        return base + ".pem", base + ".key"

    def self_signed(self, host):
        self._serial += 1
        base = os.path.join(self.directory, f"self{self._serial}")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", base + ".key", "-out", base + ".pem", "-days", "2", "-subj", f"/CN={host}",
                 "-addext", f"subjectAltName=DNS:{host},IP:127.0.0.1,IP:::1",
                 "-addext", "basicConstraints=critical,CA:FALSE",
                 "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=serverAuth")
        return base + ".pem", base + ".key"

    def rehashed_dir(self, ca_cert):
        directory = ca_cert[:-len(".pem")] + ".d"
        os.makedirs(directory, exist_ok=True)
        shutil.copy(ca_cert, os.path.join(directory, os.path.basename(ca_cert)))
        _openssl("rehash", directory)
        return directory


_NGINX_CONF = """\
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log info;
events {{ worker_connections 256; }}
http {{
  log_format geotrace '$connection $connection_requests $server_protocol $gzip_ratio "$request" $status';
  access_log {dir}/access.log geotrace;
  client_body_temp_path {dir}/tmp/body;
  proxy_temp_path {dir}/tmp/proxy;
  fastcgi_temp_path {dir}/tmp/fastcgi;
  uwsgi_temp_path {dir}/tmp/uwsgi;
  scgi_temp_path {dir}/tmp/scgi;
  types {{ }}
  default_type application/json;
  charset_types application/json;
  gzip on;
  gzip_types application/json;
  gzip_min_length 0;
  gzip_proxied any;
  keepalive_timeout 300s;
  keepalive_requests 10000;
  server {{
    listen {listen}:443 ssl{http2};
    server_name {host};
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {dir}/www;
{redirects}
    location /ip/ {{ try_files $uri =404; }}
  }}
}}
"""


class GeoService:
    def __init__(self, ns, answers, redirects=None, listen="127.0.0.1", host=SERVICE_HOST, http2=True,
                 certificate=None):
        self.ns = ns
        self.listen = listen
        self.host = host
        self.http2 = http2
        self.answers = dict(answers)
        self.redirects = dict(redirects or {})
        self.certificate = certificate
        self.directory = None
        self.process = None

    def start(self):
        self.directory = tempfile.mkdtemp(prefix="gt-geoservice-")
        try:
            os.makedirs(os.path.join(self.directory, "www", "ip"))
            os.makedirs(os.path.join(self.directory, "tmp"))
            pki = TestPki(os.path.join(self.directory, "pki"))
            self.ca_file = pki.make_ca("geotrace-test-ca")
            self.ca_dir = pki.rehashed_dir(self.ca_file)
            cert, key = self.certificate or pki.issue(self.ca_file, self.host)
            for address, body in self.answers.items():
                self.set_answer(address, body)
            redirects = "".join(
                f"    location = {path} {{ return {status}{' ' + location if location else ''}; }}\n"
                for path, (status, location) in self.redirects.items())
            conf = os.path.join(self.directory, "nginx.conf")
            with open(conf, "w") as f:
                f.write(_NGINX_CONF.format(dir=self.directory, listen=self.listen, host=self.host,
                                           cert=cert, key=key, redirects=redirects,
                                           http2=" http2" if self.http2 else ""))
            self.process = start_nginx(self.ns, conf, self.directory)
        except BaseException:
            self.stop()
            raise
        return self

    def set_answer(self, address, body):
        path = os.path.join(self.directory, "www", "ip", address)
        with open(path, "wb") as f:
            f.write(body.encode() if isinstance(body, str) else body)

    def access_log(self):
        entries = []
        try:
            with open(os.path.join(self.directory, "access.log")) as f:
                lines = f.read().splitlines()
        except OSError:
            return entries
        for line in lines:
            connection, requests, protocol, gzip_ratio, rest = line.split(" ", 4)
            request, status = rest.rsplit(" ", 1)
            entries.append({"connection": int(connection), "requests": int(requests), "protocol": protocol,
                            "gzipped": gzip_ratio != "-", "request": request.strip('"'),
                            "status": int(status)})
        return entries

    def stop(self):
        if self.process is not None:
            stop_process(self.process)
            self.process = None
        if self.directory:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
