"""Network namespaces for tests: create, run commands inside, always remove.

A Namespace gets a unique name, its loopback up, and its own /etc/netns/NAME/
files: a hosts file (names for the tests), an nsswitch.conf that resolves host
names from that file alone, so a name missing from it is "not found" at once,
as a real negative DNS answer would be, and a resolv.conf pointing at a
loopback address where nothing listens, for anything that asks DNS directly.
The machine's resolver is never asked. `ip netns exec` mounts them over /etc.
"""

import os
import shutil
import subprocess
import sys
import uuid

SKIP_EXIT_CODE = 77  # ctest SKIP_RETURN_CODE for tests that need root


def require_root_or_skip():
    """Ends the test program with the skip code when namespaces can't be made."""
    if os.geteuid() != 0:
        print("SKIPPED: network namespaces need root (run the tests as root)", file=sys.stderr)
        sys.exit(SKIP_EXIT_CODE)
    if shutil.which("ip") is None:
        print("SKIPPED: iproute2 ('ip') is not installed", file=sys.stderr)
        sys.exit(SKIP_EXIT_CODE)


def run(cmd, check=True, **kwargs):
    return subprocess.run(cmd, check=check, text=True, capture_output=True, **kwargs)


class Namespace:
    def __init__(self, role="ns", hosts=None):
        self.name = f"gt-{role}-{os.getpid()}-{uuid.uuid4().hex[:6]}"
        self.etc = f"/etc/netns/{self.name}"
        self._created = False
        run(["ip", "netns", "add", self.name])
        self._created = True
        try:
            os.makedirs(self.etc, exist_ok=True)
            self.write_hosts(hosts or {})
            with open(f"{self.etc}/nsswitch.conf", "w") as f:
                f.write("hosts: files\n")
            with open(f"{self.etc}/resolv.conf", "w") as f:
                f.write("nameserver 127.0.0.53\noptions timeout:1 attempts:1\n")
            self.exec(["ip", "link", "set", "lo", "up"])
        except BaseException:
            self.remove()
            raise

    @classmethod
    def adopt(cls, name):
        """A handle on an existing namespace, e.g. to remove one left behind."""
        ns = cls.__new__(cls)
        ns.name = name
        ns.etc = f"/etc/netns/{name}"
        ns._created = True
        return ns

    def write_hosts(self, hosts):
        """hosts: {address: name} or a list of (address, name) pairs, in file order."""
        pairs = hosts.items() if isinstance(hosts, dict) else hosts
        with open(f"{self.etc}/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n")
            for address, name in pairs:
                f.write(f"{address} {name}\n")

    def argv(self, cmd):
        return ["ip", "netns", "exec", self.name] + list(cmd)

    def exec(self, cmd, check=True, **kwargs):
        return run(self.argv(cmd), check=check, **kwargs)

    def popen(self, cmd, **kwargs):
        return subprocess.Popen(self.argv(cmd), **kwargs)

    def remove(self):
        if self._created:
            # Processes still inside keep the namespace alive; the caller ends
            # the ones it started before removing.
            subprocess.run(["ip", "netns", "delete", self.name], capture_output=True)
            self._created = False
        shutil.rmtree(self.etc, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()
        return False
