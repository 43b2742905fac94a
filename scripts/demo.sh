#!/usr/bin/env bash
# Shows geotrace at work without touching any outside network: installs what
# is missing, builds a release binary, brings up a small test network in
# network namespaces (routers with names and link delays, one of them
# silent) with geotrace-geod as the geolocation service over HTTPS, its
# overlay naming the test network's ranges, traces through it and removes
# everything again, however it ends. The trace also goes through geotrace-map,
# which writes its map (one self-contained HTML file, drawn by the lab's
# geotrace-geod) to build/release/demo-map.html.
#
#   sudo scripts/demo.sh [geotrace flags, e.g. -q 2 -w 300]
#
# The exit status is geotrace's.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then exec sudo -- "$0" "$@"; fi
  echo "demo.sh: the test network needs root; run it as root or with sudo" >&2
  exit 1
fi

say() { printf '== %s\n' "$*" >&2; }

work=$(mktemp -d /tmp/geotrace-demo.XXXXXX)

# labtrace.py removes the lab itself on every ordinary path; this also
# catches what a killed helper left behind: its namespaces are named
# gt-ROLE-PID-RANDOM after its pid, and its temporary files live in $work.
cleanup() {
  local pid ns p
  pid=$(cat "$work/helper.pid" 2>/dev/null || true)
  if [ -n "$pid" ]; then
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^gt-[a-z0-9]+-${pid}-[0-9a-f]+$" || true); do
      for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
      ip netns delete "$ns" 2>/dev/null || true
      rm -rf "/etc/netns/$ns"
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

say "installing missing packages"
scripts/install-deps.sh

build=build/release
say "building $build (log: $build/demo-build.log)"
mkdir -p "$build"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" -j"$(nproc)" --target geotrace geotrace-geod geotrace-map delay_relay; } >"$build/demo-build.log" 2>&1; then
  tail -n 40 "$build/demo-build.log" >&2
  echo "demo.sh: build failed; see $build/demo-build.log" >&2
  exit 1
fi

# The lab gives the service the name this build asks, whatever it is.
base=$(sed -n 's/^GEOTRACE_GEO_SERVICE_BASE:[A-Z]*=//p' "$build/CMakeCache.txt")

# The map's land comes with the open data (fetched once into build/geodata,
# as the tests do); without it the trace runs, but no map is drawn.
geodata=build/geodata
map_args=()
if [ ! -s "$geodata/land-110m.json" ] || [ ! -s "$geodata/topojson-client.min.js" ]; then
  say "fetching the open data and the map's land into $geodata (once)"
  scripts/fetch-geodata.sh "$geodata" >/dev/null 2>"$work/fetch.log" || tail -n 3 "$work/fetch.log" >&2
fi
map="$(pwd)/$build/demo-map.html"
if [ -s "$geodata/land-110m.json" ] && [ -s "$geodata/topojson-client.min.js" ]; then
  rm -f "$map"
  map_args=(--geotrace-map "$build/cmd/map/geotrace-map" --map "$map" --map-dir "$geodata")
else
  say "no land for the map: the trace is not drawn"
fi

say "bringing up the test network and the geolocation service"
set +e
TMPDIR="$work" bash -c 'echo $$ >"$1/helper.pid"; shift; exec "$@"' helper "$work" \
  python3 tests/e2e/labtrace.py --topology scripts/demo-topology.json \
  --geotrace "$build/cmd/main/geotrace" --geod "$build/cmd/geod/geotrace-geod" \
  --relay "$build/tests/lab/delay_relay" ${base:+--service-base "$base"} "${map_args[@]}" -- "$@"
status=$?
set -e
say "test network removed"
if [ -s "$map" ]; then say "the map of this trace: $map (open it in a browser)"; fi
exit $status
