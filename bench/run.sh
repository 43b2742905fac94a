#!/usr/bin/env bash
# The benchmark in one command (as root): installs the peer traceroutes and
# gnuplot and perf from Debian, builds the release binary with the microbenchmarks in
# build/bench, runs every topology and case, and writes bench/results.md and
# bench/plot.png. Extra arguments go to bench/bench.py (e.g. --runs 9).
# With --geod first, it then also runs bench/geod_bench.sh (the service
# against nginx and a bare server on its own transport: bench/geod_results.md).
set -euo pipefail
cd "$(dirname "$0")/.."

with_geod=0
if [ "${1:-}" = "--geod" ]; then
  with_geod=1
  shift
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/run.sh: needs root (network namespaces, raw sockets)" >&2
  exit 1
fi

scripts/install-deps.sh
bench_packages=(traceroute iputils-tracepath mtr-tiny gnuplot-nox linux-perf)
missing=()
for p in "${bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y "${missing[@]}"
fi

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DGEOTRACE_BUILD_BENCH=ON -DGEOTRACE_BUILD_TESTS=OFF
cmake --build build/bench -j2 --target geotrace geotrace_micro_bench bench_delay_relay bench_measure \
  bench_startup_plain bench_startup_curl bench_handshake_probe

python3 bench/bench.py \
  --geotrace build/bench/cmd/main/geotrace \
  --relay build/bench/bench/bench_delay_relay \
  --measure build/bench/bench/bench_measure \
  --probe build/bench/bench/bench_handshake_probe \
  --micro build/bench/bench/geotrace_micro_bench \
  --out bench "$@"
# Where geotrace's own CPU goes (start-up and one trace under perf).
if command -v perf >/dev/null 2>&1; then
  python3 bench/profile.py --build build/bench --out bench
else
  echo "bench/run.sh: perf not installed (Debian linux-perf); bench/profile.md not written" >&2
fi

if [ "$with_geod" -eq 1 ]; then
  bench/geod_bench.sh
fi
