"""A minimal system of this release booted with systemd as PID 1 under
systemd-nspawn, for the packages' install test (test_packages.py).

The system (debootstrap --variant=minbase with systemd, systemd-sysv and
dbus) is kept in build/chroot/RELEASE-boot and booted from a copy. It runs
in the network namespace of the lab's source, so that its loopback, where
the service listens, and its routes through the lab's routers are the
test's alone; nothing it does reaches the machine's network. The packages'
dependencies are downloaded before the boot (through chroot, on the
machine's network, into build/chroot/archives/RELEASE) and installed from
there. Commands run inside through nsenter into its PID 1; it is powered
off by SIGRTMIN+4 to that PID, and the copy is removed, on every path.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

NSPAWN_ENV = {"SYSTEMD_NSPAWN_UNIFIED_HIERARCHY": "1"}


def log(text):
    print(text, file=sys.stderr, flush=True)


def timed(what, argv, timeout, check=True, **kwargs):
    start = time.monotonic()
    result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kwargs)
    log(f"[{time.monotonic() - start:6.1f} s] {what} (exit {result.returncode})")
    if check and result.returncode != 0:
        raise AssertionError(f"{what} failed ({result.returncode}):\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}")
    return result


def debootstrapped(chroots, name, release, archives, include=()):
    """build/chroot/NAME, a debootstrap --variant=minbase of `release` (with
    the packages `include` names), made once: in a temporary directory,
    renamed once complete, so that an interrupted run leaves nothing that
    looks finished."""
    base = os.path.join(chroots, name)
    os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
    if os.path.exists(os.path.join(base, ".geotrace-complete")):
        return base
    tmp = os.path.join(chroots, f".{name}.tmp")
    subprocess.run(["rm", "-rf", "--one-file-system", tmp, base], check=True)
    extra = [f"--include={','.join(include)}"] if include else []
    # Its own mount and PID namespaces: the proc and sys it mounts stay there,
    # and nothing it started outlives it.
    timed(" ".join(["debootstrap --variant=minbase", *extra, release]),
          ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
           "debootstrap", "--variant=minbase", *extra, f"--cache-dir={archives}",
           release, tmp, os.environ.get("GEOTRACE_DEBIAN_MIRROR", "http://deb.debian.org/debian")], timeout=900)
    open(os.path.join(tmp, ".geotrace-complete"), "w").close()
    os.rename(tmp, base)
    return base


def base_system(chroots, release, archives):
    """build/chroot/RELEASE-boot, made once."""
    return debootstrapped(chroots, f"{release}-boot", release, archives, include=("systemd", "systemd-sysv", "dbus"))


class Container:
    """One boot of `root` in network namespace `netns`; `binds`: (host, inside, read_only)."""

    def __init__(self, root, netns, binds=()):
        self.root = root
        self.netns = netns
        self.binds = binds
        self.nspawn = None
        self.pid = None
        self.console = None

    def boot(self, log_path, timeout=90):
        argv = ["systemd-nspawn", "-q", "-b", "-D", self.root, "--register=no", "--keep-unit",
                f"--network-namespace-path=/run/netns/{self.netns}", "--resolv-conf=off", "--timezone=off",
                "--link-journal=no", "--console=pipe"]
        for outside, inside, read_only in self.binds:
            argv.append(f"--bind{'-ro' if read_only else ''}={outside}:{inside}")
        self.console = open(log_path, "a")
        start = time.monotonic()
        self.nspawn = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT,
                                       env={**os.environ, **NSPAWN_ENV})
        deadline = start + timeout
        while self.pid is None and time.monotonic() < deadline and self.nspawn.poll() is None:
            self.pid = self._init_pid()
            time.sleep(0.1)
        if self.pid is None:
            self.poweroff()
            raise AssertionError(f"systemd-nspawn: no PID 1 within {timeout} s (see {log_path})")
        # Found before it has exec'ed systemd, or before systemd has its
        # socket: asked again until it says what state it is in.
        state = ""
        while time.monotonic() < deadline and self.nspawn.poll() is None:
            answer = self.run(["systemctl", "is-system-running", "--wait"],
                              timeout=max(5, deadline - time.monotonic()), check=False).stdout.strip()
            if answer not in ("", "offline", "unknown"):
                state = answer
                break
            time.sleep(0.2)
        log(f"[{time.monotonic() - start:6.1f} s] boot: {state or 'no answer'}")
        return state

    def _init_pid(self):
        # The container's init: a child of nspawn whose PID in its own namespace is 1.
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/status") as f:
                    status = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
            except OSError:
                continue
            if status.get("PPid", "").strip() == str(self.nspawn.pid) and status.get("NSpid", "").split()[-1:] == ["1"] \
                    and len(status.get("NSpid", "").split()) > 1:
                return int(entry)
        return None

    def argv(self, argv, user=None):
        out = ["nsenter", "-t", str(self.pid), "-m", "-u", "-i", "-n", "-p", "-C", "-r", "-w"]
        if user is not None:
            out += ["-S", str(user), "-G", str(user)]
        return out + ["env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                      "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive"] + list(argv)

    def run(self, argv, timeout=120, check=True, user=None, what=None):
        return timed(what or "in the container: " + " ".join(argv)[:90], self.argv(argv, user), timeout, check)

    def poweroff(self, timeout=60):
        """SIGRTMIN+4 to its PID 1, then SIGKILL to nspawn past `timeout`; True when it shut down cleanly."""
        if self.nspawn is None:
            return True
        clean = True
        if self.nspawn.poll() is None and self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGRTMIN + 4)
            except ProcessLookupError:
                pass
        try:
            self.nspawn.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            clean = False
            self.nspawn.kill()
            self.nspawn.wait()
        self.nspawn = None
        self.pid = None
        self.console.close()
        return clean
