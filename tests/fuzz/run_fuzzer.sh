#!/usr/bin/env bash
# Builds one libFuzzer target with clang and runs it for a bounded time.
# usage: run_fuzzer.sh NAME SECONDS OUTDIR SOURCE...
# Sources are paths relative to the project root; the root is the include path.
set -euo pipefail
name=$1 seconds=$2 out=$3
shift 3
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out/$name-corpus"
sources=()
for s in "$@"; do sources+=("$root/$s"); done
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" "${sources[@]}" -o "$out/$name" -lpthread
seed="$root/tests/fuzz/corpus/$name"
dirs=("$out/$name-corpus")
[ -d "$seed" ] && dirs+=("$seed")
"$out/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "${dirs[@]}"
