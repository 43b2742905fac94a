#!/usr/bin/env bash
# Installs what is missing, builds geotrace twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test in each
# build with one ctest run. Network lab tests need root.
# After the plain build, scripts/check-style.sh checks the formatting of
# every C/C++ file and the build's sources under clang-tidy
# (GEOTRACE_STYLE_CHECK=0 skips it).
# Then scripts/test-in-chroot.sh builds and tests the committed HEAD in a
# fresh minimal system of the other supported release (Debian 12 bookworm
# on 13, 13 trixie on 12; GEOTRACE_OTHER_RELEASE=0 skips it), made while
# this machine builds; the fuzz targets run only here.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

GEOTRACE_STYLE_CHECK=${GEOTRACE_STYLE_CHECK:-1}
GEOTRACE_OTHER_RELEASE=${GEOTRACE_OTHER_RELEASE:-1}
timed() { # NAME COMMAND...: runs it and says how long it took
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  echo "== time: $name $((SECONDS - start)) s"
  return $rc
}
jobs=$(nproc)
# Most tests wait on the network or a child far more than they compute, so
# several run at once (GEOTRACE_TEST_JOBS); the lab's and the packages'
# tests run alone (RUN_SERIAL).
ctest_jobs=${GEOTRACE_TEST_JOBS:-$((jobs > 4 ? jobs : 4))}
export GEOTRACE_TEST_JOBS=$ctest_jobs
status=0

# The other release's system is made and its packages downloaded and
# installed while this machine builds.
mkdir -p build
other=""
prepare=""
if [ "$GEOTRACE_OTHER_RELEASE" != 0 ]; then
  case "$(. /etc/os-release && echo "$VERSION_CODENAME")" in
    bookworm) other=trixie ;;
    *) other=bookworm ;;
  esac
  scripts/test-in-chroot.sh --prepare "$other" >build/prepare-$other.log 2>&1 &
  prepare=$!
fi
# So are the minimal systems of this release that the packages' test
# installs into and boots.
# A process group of its own, so that stopping it stops its debootstrap too.
setsid python3 tests/package/test_packages.py --prepare-systems "$PWD" >build/prepare-systems.log 2>&1 &
systems=$!
stop_prepare() {
  if [ -n "$prepare" ] && kill -0 "$prepare" 2>/dev/null; then
    kill "$prepare" 2>/dev/null || true
    wait "$prepare" 2>/dev/null || true
  fi
  if [ -n "$systems" ] && kill -0 "$systems" 2>/dev/null; then
    kill -- "-$systems" 2>/dev/null || true
    wait "$systems" 2>/dev/null || true
  fi
}
trap stop_prepare EXIT

for flavour in release asan; do
  dir="build/test-$flavour"
  extra=()
  [ "$flavour" = asan ] && extra=(-DGEOTRACE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DGEOTRACE_GEO_SERVICE_BASE=https://geo.example.test)
  cmake -S . -B "$dir" -DGEOTRACE_WERROR=ON "${extra[@]}"
  timed "build ($flavour)" cmake --build "$dir" -j"$jobs"
  if [ "$flavour" = release ] && [ "$GEOTRACE_STYLE_CHECK" = 1 ]; then
    echo "== style"
    timed style scripts/check-style.sh "$dir" || status=1
  fi
  if [ -n "$systems" ]; then
    # A system that could not be made here is made again by the test itself.
    timed "minimal systems for the packages' test" wait "$systems" ||
      tail -n 20 build/prepare-systems.log
    systems=""
  fi
  echo "== ctest ($flavour)"
  timed "ctest ($flavour)" ctest --test-dir "$dir" --output-on-failure -j"$ctest_jobs" || status=1
done
if [ -n "$other" ]; then
  echo "== $other in a chroot (GEOTRACE_OTHER_RELEASE=0 skips it)"
  prepared=0
  timed "$other chroot, waiting for its preparation" wait "$prepare" || prepared=$?
  prepare=""
  if [ "$prepared" != 0 ]; then
    tail -n 40 "build/prepare-$other.log"
    echo "== the $other system could not be prepared; see build/prepare-$other.log"
    status=1
  else
    # The fuzz targets ran in this machine's build; the compiler and the
    # libraries of the other release are proven by its build and tests.
    GEOTRACE_CHROOT_CTEST_ARGS=${GEOTRACE_CHROOT_CTEST_ARGS:--LE fuzz} \
      timed "$other chroot" scripts/test-in-chroot.sh "$other" || status=1
  fi
fi
exit $status
