"""A test server run as a child process inside a test namespace.

The child prints "ready" once it listens and appends what it saw as JSON
lines to a record file in a scratch directory; leaving the context kills the
child (by its pid) and removes the directory, on every path.
"""

import json
import shutil
import subprocess
import tempfile


class ServerProcess:
    scratch_prefix = "gt-server-"
    what = "server"

    def __init__(self, ns):
        self.ns = ns
        self.directory = None
        self.process = None

    def _make_directory(self):
        self.directory = tempfile.mkdtemp(prefix=self.scratch_prefix)
        return self.directory

    def _start(self, argv):
        self.process = self.ns.popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError(f"{self.what} did not start: " + self.process.stderr.read())

    @staticmethod
    def _records(path):
        try:
            with open(path) as f:
                return [json.loads(line) for line in f]
        except OSError:
            return []

    def __exit__(self, *exc):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.kill()
            self.process.wait()
            self.process.stdout.close()
            self.process.stderr.close()
            self.process = None
        if self.directory:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None
        return False
