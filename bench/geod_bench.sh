#!/usr/bin/env bash
# geotrace-geod against nginx+geoip2, geotrace-geod as of an earlier commit
# (default: main) and the transport's bare server on loopback
# (bench/geod_bench.py): installs what only the benchmark needs (nginx's
# geoip2 module; linux-perf for --profile; libh2o, which the earlier
# commit's build needs), fetches the data into
# build/geodata unless there, builds geotrace-geod, the bare server and the
# lookup benchmark in build/bench and the earlier commit in a worktree under
# build/ with its own build directory, and writes bench/geod_results.md.
#   GEOD_BEFORE=COMMIT (default main)   arguments go to geod_bench.py
#   (e.g. --requests 200000 --rounds 3 --profile).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
bench_packages=(libnginx-mod-http-geoip2 linux-perf libh2o-evloop-dev)
missing=()
for p in "${bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y "${missing[@]}"
fi

[ -f build/geodata/dbip-city-ipv4.mmdb ] || scripts/fetch-geodata.sh build/geodata

bare_target=bench_bare_server
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DGEOTRACE_BUILD_BENCH=ON -DGEOTRACE_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j3 --target geotrace-geod "$bare_target" geodb_lookup_bench

before=$(git rev-parse "${GEOD_BEFORE:-main}")
if [ ! -e build/before/.git ]; then
  git worktree add --detach build/before "$before" >/dev/null
else
  git -C build/before checkout -q --detach "$before"
fi
cmake -S build/before -B build/bench-before -DCMAKE_BUILD_TYPE=Release -DGEOTRACE_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench-before -j3 --target geotrace-geod

exec python3 bench/geod_bench.py --geod build/bench/cmd/geod/geotrace-geod \
  --geod-what "commit $(git rev-parse --short=12 HEAD)$(git diff --quiet HEAD -- cmd geodb || echo ' with changes')" \
  --geod-before build/bench-before/cmd/geod/geotrace-geod \
  --before-what "commit ${before:0:12} (${GEOD_BEFORE:-main})" \
  --bare "build/bench/bench/$bare_target" --lookup-bench build/bench/bench/geodb_lookup_bench "$@"
