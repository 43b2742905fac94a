#!/bin/sh
# The same tree gives the same .deb files byte for byte: a build by
# scripts/build-packages.sh compared, by sha256, with an earlier one.
#   test_reproducible.sh PROJECT_ROOT OUTDIR [EARLIER_DEBS_DIR]
# EARLIER_DEBS_DIR holds the packages of the same tree built before (the
# install test's); without it, or without packages in it (that test was
# skipped), the tree is built twice.
set -eu
root=$1
out=$2
earlier=${3:-}
rm -rf "$out"
mkdir -p "$out"
build() { # RUN: builds into $out/RUN
  if ! "$root/scripts/build-packages.sh" "$out/$1" >"$out/$1.log" 2>&1; then
    tail -n 30 "$out/$1.log"
    echo "FAIL: the $1 build failed; see $out/$1.log"
    exit 1
  fi
}
if [ -n "$earlier" ] && ls "$earlier"/*.deb >/dev/null 2>&1; then
  mkdir -p "$out/first"
  cp "$earlier"/*.deb "$out/first/"
else
  build first
fi
build second
for run in first second; do
  (cd "$out/$run" && sha256sum ./*.deb) >"$out/$run.sha256"
done
cat "$out/first.sha256"
if [ "$(wc -l <"$out/first.sha256")" -lt 2 ]; then
  echo "FAIL: fewer than two packages built"
  exit 1
fi
if ! diff -u "$out/first.sha256" "$out/second.sha256"; then
  echo "FAIL: two builds of the same tree differ"
  exit 1
fi
