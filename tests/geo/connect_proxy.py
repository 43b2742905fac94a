"""A small HTTP CONNECT proxy for tests, run inside a test namespace.

  with ConnectProxy(ns, port, require_auth=None) as proxy:
      proxy.connects()  -> [{"target": "host:port", "authorization": value or None}]

As a program: connect_proxy.py --listen ADDR --port P --log FILE [--require-auth B64]
Tunnels CONNECT requests; with --require-auth a request without that
Proxy-Authorization gets 407. Anything but CONNECT gets 405.
"""

import argparse
import json
import os
import socket
import sys
import threading

from server_process import ServerProcess


def _pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def _handle(client, log_file, log_lock, require_auth):
    try:
        stream = client.makefile("rb")
        request_line = stream.readline(65536).decode("latin-1").strip()
        authorization = None
        while True:
            line = stream.readline(65536)
            if line in (b"\r\n", b"\n", b""):
                break
            name, _, value = line.decode("latin-1").partition(":")
            if name.strip().lower() == "proxy-authorization":
                authorization = value.strip()
        method, target = (request_line.split(" ") + ["", ""])[:2]
        with log_lock, open(log_file, "a") as f:
            f.write(json.dumps({"method": method, "target": target, "authorization": authorization}) + "\n")
        if method != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        if require_auth and authorization != "Basic " + require_auth:
            client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                           b"Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, port = target.rpartition(":")
        upstream = socket.create_connection((host, int(port)), timeout=10)
        upstream.settimeout(None)
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        back = threading.Thread(target=_pipe, args=(upstream, client), daemon=True)
        back.start()
        _pipe(client, upstream)
        back.join()
        upstream.close()
    except OSError:
        pass
    finally:
        client.close()


def _main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--require-auth")
    args = parser.parse_args()
    listener = socket.create_server((args.listen, args.port))
    log_lock = threading.Lock()
    print("ready", flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=_handle, args=(client, args.log, log_lock, args.require_auth), daemon=True).start()


class ConnectProxy(ServerProcess):
    scratch_prefix = "gt-proxy-"
    what = "proxy"

    def __init__(self, ns, port, listen="127.0.0.1", require_auth=None):
        super().__init__(ns)
        self.port, self.listen, self.require_auth = port, listen, require_auth

    def __enter__(self):
        directory = self._make_directory()
        try:
            self.log_file = os.path.join(directory, "connects.jsonl")
            argv = [sys.executable, os.path.abspath(__file__), "--listen", self.listen, "--port", str(self.port),
                    "--log", self.log_file]
            if self.require_auth:
                argv += ["--require-auth", self.require_auth]
            self._start(argv)
        except BaseException:
            self.__exit__()
            raise
        return self

    def connects(self):
        return self._records(self.log_file)


if __name__ == "__main__":
    _main()
