#!/usr/bin/env bash
# Installs what is missing, builds geotrace twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test in each
# build with one ctest run. Network lab tests need root.
# After the plain build, scripts/check-style.sh checks the formatting of
# every C/C++ file and the build's sources under clang-tidy
# (GEOTRACE_STYLE_CHECK=0 skips it).
# Then scripts/test-in-chroot.sh builds and tests the committed HEAD in a
# fresh minimal system of the other supported release (Debian 12 bookworm
# on 13, 13 trixie on 12; GEOTRACE_OTHER_RELEASE=0 skips it).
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
status=0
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
  echo "== ctest ($flavour)"
  timed "ctest ($flavour)" ctest --test-dir "$dir" --output-on-failure -j1 || status=1
done
if [ "$GEOTRACE_OTHER_RELEASE" != 0 ]; then
  case "$(. /etc/os-release && echo "$VERSION_CODENAME")" in
    bookworm) other=trixie ;;
    *) other=bookworm ;;
  esac
  echo "== $other in a chroot (GEOTRACE_OTHER_RELEASE=0 skips it)"
  timed "$other chroot" scripts/test-in-chroot.sh "$other" || status=1
fi
exit $status
