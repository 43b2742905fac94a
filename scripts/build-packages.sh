#!/usr/bin/env bash
# Builds the Debian packages geotrace and geotrace-geod from this tree into
# OUTDIR and checks them with lintian (an error, or a warning without its
# override in debian/*.lintian-overrides, fails the build).
#
#   scripts/build-packages.sh OUTDIR [--service-base URL] [--service-cert FILE | --no-service-cert]
#
# --service-base: the geolocation service geotrace asks (https://localhost,
#   the geotrace-geod package on the same host).
# --service-cert: the one certificate geotrace trusts for that service beside
#   the system's roots (/etc/geotrace-geod/tls.crt, the one geotrace-geod's
#   package makes); --no-service-cert: the system's roots alone.
#
# Installs the build dependencies it lacks (needs root for that), builds in
# a copy of the tree under build/packages/ with dpkg-buildpackage -b, and
# leaves the .deb files in OUTDIR. The package version is debian/changelog's,
# which must equal the project VERSION in CMakeLists.txt; the build time
# stamped into the packages (SOURCE_DATE_EPOCH) is that changelog entry's
# date, so the same tree gives the same .deb files byte for byte.
set -euo pipefail

usage() {
  echo "usage: $0 OUTDIR [--service-base URL] [--service-cert FILE | --no-service-cert]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
outdir=$1
shift
service_base=https://localhost
service_cert=/etc/geotrace-geod/tls.crt
while [ $# -gt 0 ]; do
  case $1 in
    --service-base) [ $# -ge 2 ] || usage; service_base=$2; shift 2 ;;
    --service-cert) [ $# -ge 2 ] || usage; service_cert=$2; shift 2 ;;
    --no-service-cert) service_cert=; shift ;;
    *) usage ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
say() { printf '== %s\n' "$*" >&2; }

project_version=$(sed -n 's/^project(geotrace VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
changelog_version=$(sed -n '1s/^geotrace (\([^)]*\)).*/\1/p' "$root/debian/changelog")
if [ -z "$project_version" ] || [ "$project_version" != "$changelog_version" ]; then
  echo "$0: debian/changelog is at ${changelog_version:-?}, CMakeLists.txt at ${project_version:-?}:" \
       "add a changelog entry (dch -v $project_version) before building" >&2
  exit 1
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# The packaging tools first, then what debian/control names.
tools=(dpkg-dev debhelper lintian pkg-config)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
updated=no
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  $SUDO apt-get update
  updated=yes
  $SUDO apt-get install -y "${missing[@]}"
fi
if ! (cd "$root" && dpkg-checkbuilddeps >/dev/null 2>&1); then
  say "installing the build dependencies of debian/control"
  [ "$updated" = yes ] || $SUDO apt-get update
  $SUDO apt-get build-dep -y "$root"
fi

# A copy of the tree without build products and history; dpkg-buildpackage
# writes its results beside it.
work=$root/build/packages
src=$work/geotrace-$project_version
rm -rf "$work"
mkdir -p "$src"
tar -C "$root" --exclude=./build --exclude=./.git --exclude=__pycache__ -cf - . | tar -C "$src" -xf -

say "building the packages in $src (log: $work/build.log)"
start=$(date +%s)
if ! (cd "$src" &&
      GEOTRACE_SERVICE_BASE=$service_base GEOTRACE_SERVICE_CERT=$service_cert \
      DEB_BUILD_OPTIONS="parallel=${GEOTRACE_BUILD_JOBS:-3} ${DEB_BUILD_OPTIONS:-}" \
      dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  echo "$0: dpkg-buildpackage failed; see $work/build.log" >&2
  exit 1
fi
say "built in $(($(date +%s) - start)) s"

mkdir -p "$outdir"
debs=("$work"/*.deb)
changes=("$work"/*.changes)
cp -f "${debs[@]}" "$outdir"/
for deb in "${debs[@]}"; do
  printf '%s  %s\n' "$(sha256sum <"$deb" | cut -d' ' -f1)" "$(basename "$deb")"
done

say "lintian"
# As root lintian warns that it runs as root; its findings follow.
lintian --info --display-info --fail-on error,warning "${changes[@]}"
