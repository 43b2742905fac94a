#!/usr/bin/env bash
# geotrace-geod against nginx and a bare server on its own transport on loopback
# (bench/geod_bench.py): installs what is missing (linux-perf for --profile),
# builds geotrace-geod and the bare server in build/bench and writes
# bench/geod_results.md. With the data of `scripts/fetch-geodata.sh
# build/geodata` (or --data-dir DIR) geod answers from it, else from
# generated data, and the results say which. Arguments go to geod_bench.py
# (e.g. --requests 200000 --rounds 3 --profile).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
if ! dpkg-query -W -f='${Status}' linux-perf 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y linux-perf
fi

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DGEOTRACE_BUILD_BENCH=ON -DGEOTRACE_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j2 --target geotrace-geod bench_bare_server

exec python3 bench/geod_bench.py --geod build/bench/cmd/geod/geotrace-geod \
  --bare build/bench/bench/bench_bare_server "$@"
