#!/usr/bin/env bash
# Installs what is missing, builds geotrace twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test in each
# build with one ctest run. Network lab tests need root.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
status=0
for flavour in release asan; do
  dir="build/test-$flavour"
  extra=()
  [ "$flavour" = asan ] && extra=(-DGEOTRACE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DGEOTRACE_GEO_SERVICE_BASE=https://geo.example.test)
  cmake -S . -B "$dir" -DGEOTRACE_WERROR=ON "${extra[@]}"
  cmake --build "$dir" -j"$jobs"
  echo "== ctest ($flavour)"
  ctest --test-dir "$dir" --output-on-failure -j1 || status=1
done
exit $status
