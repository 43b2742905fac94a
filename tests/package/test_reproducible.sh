#!/bin/sh
# The same tree gives the same .deb files byte for byte: two builds by
# scripts/build-packages.sh, their sha256 compared.
#   test_reproducible.sh PROJECT_ROOT OUTDIR
set -eu
root=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
for run in first second; do
  if ! "$root/scripts/build-packages.sh" "$out/$run" >"$out/$run.log" 2>&1; then
    tail -n 30 "$out/$run.log"
    echo "FAIL: the $run build failed; see $out/$run.log"
    exit 1
  fi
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
