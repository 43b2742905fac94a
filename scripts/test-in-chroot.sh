#!/usr/bin/env bash
# Builds and tests the committed HEAD in a fresh minimal Debian system of
# another release, as root:
#   scripts/test-in-chroot.sh [--prepare] RELEASE      (bookworm or trixie)
# --prepare only makes the system and installs the packages the tree needs
# there, so that another step can overlap with the downloads.
# Makes build/chroot/RELEASE with debootstrap --variant=minbase (kept and
# reused once complete; the downloaded packages stay in build/chroot/archives/
# so a second run fetches nothing new), clones HEAD into it, installs the
# packages with scripts/install-deps.sh there, and runs the plain build and
# its whole ctest inside it. The chroot runs in mount and PID namespaces of its
# own: its mounts (proc, sys, dev, a tmpfs /run, the package cache) never
# reach the machine's mount table, and everything it started dies with it,
# also when interrupted. Exit status: the inner ctest's (or the failed step's).
# GEOTRACE_DEBIAN_MIRROR names another Debian mirror (default deb.debian.org);
# GEOTRACE_CHROOT_CTEST_ARGS adds ctest arguments (e.g. -L package).
set -euo pipefail

usage() {
  echo "usage: $0 [--prepare] bookworm|trixie" >&2
  exit 2
}
prepare_only=0
if [ "${1:-}" = --prepare ]; then
  prepare_only=1
  shift
fi
[ $# -eq 1 ] || usage
release=$1
case "$release" in
  bookworm | trixie) ;;
  *) usage ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root (debootstrap, chroot, network namespaces)" >&2
  exit 2
fi
for tool in debootstrap unshare chroot git; do
  command -v "$tool" >/dev/null || {
    echo "$0: $tool is missing (apt-get install -y debootstrap util-linux git)" >&2
    exit 2
  }
done

cd "$(dirname "$0")/.."
top=$PWD
dir=$top/build/chroot/$release
archives=$top/build/chroot/archives/$release
mirror=${GEOTRACE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$archives"

# Mounts made by this run live only in its own namespace; one still listed
# in the machine's table under $dir is not ours, and nothing is removed then.
mounted_below() {
  findmnt -rn -o TARGET | grep -q -E "^$1(/|$)"
}
if mounted_below "$dir"; then
  echo "$0: something is mounted under $dir; leaving it alone" >&2
  exit 1
fi

inner=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  if [ -n "$inner" ] && kill -0 "$inner" 2>/dev/null; then
    # unshare blocks SIGTERM while it waits; killed, --kill-child passes
    # SIGKILL on to the namespace's first process, and the kernel then ends
    # every process of the PID namespace and drops its mounts.
    kill -KILL "$inner" 2>/dev/null || true
    wait "$inner" 2>/dev/null || true
  fi
  rm -rf "$top/build/chroot/.debootstrap-$release"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

elapsed() { # STEP START
  echo "== time: $1 $(($(date +%s) - $2)) s"
}

if [ ! -f "$dir/.geotrace-complete" ]; then
  # A half-made system from an interrupted run is made again from scratch.
  rm -rf "$dir"
  tmp=$top/build/chroot/.debootstrap-$release
  rm -rf "$tmp"
  echo "== debootstrap $release into $dir"
  start=$(date +%s)
  # In namespaces of its own too: the proc and sys it mounts in the new
  # system stay out of the machine's table, also when it is interrupted.
  unshare --mount --propagation private --pid --kill-child -- \
    debootstrap --variant=minbase --cache-dir="$archives" "$release" "$tmp" "$mirror" \
    >"$top/build/chroot/debootstrap-$release.log" 2>&1 &
  inner=$!
  if ! wait "$inner"; then
    inner=""
    echo "$0: debootstrap failed; see build/chroot/debootstrap-$release.log" >&2
    exit 1
  fi
  inner=""
  # No service a package installs may start in the chroot: it would run on
  # the machine's network.
  printf '#!/bin/sh\nexit 101\n' >"$tmp/usr/sbin/policy-rc.d"
  chmod 755 "$tmp/usr/sbin/policy-rc.d"
  touch "$tmp/.geotrace-complete"
  mv "$tmp" "$dir"
  elapsed debootstrap "$start"
fi

# A fresh clone of the committed HEAD each run; the system itself is reused.
head=$(git rev-parse HEAD)
src=$dir/root/geotrace
rm -rf "$src"
git clone --quiet --no-checkout "$top" "$src"
git -C "$src" checkout --quiet --detach "$head"
echo "== cloned $(git log -1 --format='%h %s' "$head") into $src"
# The open data the machine already fetched, so that the tests that need it
# (the real-data lookups, the packages' install test) do not fetch it again.
if [ -f "$top/build/geodata/MANIFEST.sha256" ]; then
  mkdir -p "$src/build"
  cp -al "$top/build/geodata" "$src/build/geodata" 2>/dev/null ||
    cp -a "$top/build/geodata" "$src/build/geodata"
  echo "== open data from build/geodata"
fi

# The test's own settings cross; the machine's environment (SSL_CERT_FILE and
# the like) does not.
envs=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
  TERM="${TERM:-dumb}" DEBIAN_FRONTEND=noninteractive)
while IFS= read -r name; do
  envs+=("$name=${!name}")
done < <(compgen -e | grep '^GEOTRACE_' || true)

# Runs as PID 1 of the new namespaces: mounts, then the steps in the chroot.
setup='
set -eu
dir=$1 archives=$2 systems=$3
shift 3
mount --bind "$dir" "$dir"
mount -t proc proc "$dir/proc"
mount -t sysfs sysfs "$dir/sys"
# The machine'"'"'s cgroup hierarchies, for systemd-nspawn (the packages'"'"' test
# boots a system of this release with systemd as PID 1).
[ ! -d /sys/fs/cgroup ] || mount --rbind /sys/fs/cgroup "$dir/sys/fs/cgroup"
mount --rbind /dev "$dir/dev"
mount -t tmpfs -o mode=1777 tmpfs "$dir/dev/shm"
mount -t tmpfs -o mode=755 tmpfs "$dir/run"
mount --bind "$archives" "$dir/var/cache/apt/archives"
mkdir -p "$dir/run/lock" "$dir/run/netns"
# The minimal systems the packages'"'"' test makes and keeps (build/chroot/ of
# the machine'"'"'s tree: this release'"'"'s booted base, the archives, the data
# as the registry stand-in serves it), so that a second run makes none again.
mkdir -p "$dir/root/geotrace/build/chroot"
mount --bind "$systems" "$dir/root/geotrace/build/chroot"
chroot "$dir" /usr/bin/env -i "$@" /bin/bash -c "$steps" &
wait $!
'
steps='
set -u
cd /root/geotrace
jobs=$(nproc)
# Most tests wait on the network or a child far more than they compute, so
# several run at once; the lab and package tests run alone (RUN_SERIAL).
ctest_jobs=${GEOTRACE_TEST_JOBS:-$((jobs > 4 ? jobs : 4))}
exec 3>&1  # the times, also of steps whose output goes to a log
step() {
  local name=$1 start rc
  shift
  start=$(date +%s)
  "$@"
  rc=$?
  echo "== time: $name $(($(date +%s) - start)) s" >&3
  return $rc
}
logs=$(dirname "$PWD")/logs
rm -rf "$logs"
mkdir -p "$logs"
echo "== install-deps ($(. /etc/os-release && echo "$PRETTY_NAME"))"
step deps scripts/install-deps.sh >"$logs/deps.log" 2>&1 || { tail -n 30 "$logs/deps.log"; exit 1; }
if [ "$prepare_only" = 1 ]; then
  # The minimal systems of this release that the package tests use.
  step systems python3 tests/package/test_packages.py --prepare-systems "$PWD" >"$logs/systems.log" 2>&1 ||
    { tail -n 30 "$logs/systems.log"; exit 1; }
  exit 0
fi
echo "== build"
step configure cmake -S . -B build/chroot-release -DGEOTRACE_WERROR=ON >"$logs/build.log" 2>&1 &&
  step build cmake --build build/chroot-release -j"$jobs" >>"$logs/build.log" 2>&1 ||
  { tail -n 60 "$logs/build.log"; exit 1; }
echo "== ctest"
# shellcheck disable=SC2086  # extra ctest arguments, split as given
step ctest ctest --test-dir build/chroot-release --output-on-failure -j"$ctest_jobs" ${GEOTRACE_CHROOT_CTEST_ARGS:-}
'
echo "== in the $release chroot"
start=$(date +%s)
set +e
unshare --mount --propagation private --pid --kill-child -- \
  /usr/bin/env steps="$steps" /bin/bash -c "$setup" setup "$dir" "$archives" "$top/build/chroot" \
  "${envs[@]}" prepare_only="$prepare_only" &
inner=$!
wait "$inner"
rc=$?
set -e
inner=""
elapsed "chroot total" "$start"
echo "== logs: build/chroot/$release/root/logs"
exit "$rc"
