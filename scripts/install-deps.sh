#!/usr/bin/env bash
# Installs everything geotrace needs to build, test and run its lab on a
# fresh Debian 12 machine. Safe to run again; needs root (or sudo).
set -euo pipefail

packages=(
  build-essential cmake g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev zlib1g-dev
  clang libclang-rt-14-dev
  iproute2 nftables ethtool iputils-ping procps util-linux libcap2-bin strace
  nginx-light openssl python3
  nlohmann-json3-dev
  clang-format clang-tidy
  libnghttp2-dev libssl-dev libmaxminddb-dev mmdb-bin libmaxmind-db-writer-perl iso-codes
  nghttp2-client curl python3-h2
)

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
