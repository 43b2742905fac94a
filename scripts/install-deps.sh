#!/usr/bin/env bash
# Installs everything geotrace needs to build, test and run its lab on a
# fresh Debian 12 (bookworm) or 13 (trixie) machine. Safe to run again; needs
# root (or sudo).
set -euo pipefail

# Packages both releases name alike; libclang-rt-dev follows the release's
# own clang (14 in bookworm, 19 in trixie).
packages=(
  build-essential cmake g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev zlib1g-dev
  clang libclang-rt-dev
  iproute2 nftables ethtool iputils-ping procps util-linux libcap2-bin strace
  nginx-light openssl python3
  nlohmann-json3-dev
  clang-format clang-tidy
  libnghttp2-dev libssl-dev libmaxminddb-dev mmdb-bin libmaxmind-db-writer-perl iso-codes
  nghttp2-client curl haproxy python3-h2 python3-geojson
  git debootstrap groff-base jq
  debhelper dpkg-dev lintian
  libsystemd-dev systemd-container
  libjs-leaflet chromium
)

# Releases whose package names are known to match the list above.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case "$codename" in
  bookworm | trixie) ;;
  *)
    echo "$0: Debian release '${codename:-unknown}' is not supported (bookworm or trixie)" >&2
    exit 1
    ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y "${missing[@]}"
fi
