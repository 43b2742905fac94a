#!/usr/bin/env bash
# Installs what is missing, builds geotrace twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test in each
# build with one ctest run. Network lab tests need root.
# GEOTRACE_STYLE_CHECK=1 also runs scripts/check-style.sh on the plain build
# (off until the tree has been formatted once).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

GEOTRACE_STYLE_CHECK=${GEOTRACE_STYLE_CHECK:-0}
jobs=$(nproc)
status=0
for flavour in release asan; do
  dir="build/test-$flavour"
  extra=()
  [ "$flavour" = asan ] && extra=(-DGEOTRACE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DGEOTRACE_GEO_SERVICE_BASE=https://geo.example.test)
  cmake -S . -B "$dir" -DGEOTRACE_WERROR=ON "${extra[@]}"
  cmake --build "$dir" -j"$jobs"
  if [ "$flavour" = release ] && [ "$GEOTRACE_STYLE_CHECK" = 1 ]; then
    echo "== style"
    scripts/check-style.sh "$dir" || status=1
  fi
  echo "== ctest ($flavour)"
  ctest --test-dir "$dir" --output-on-failure -j1 || status=1
done
exit $status
