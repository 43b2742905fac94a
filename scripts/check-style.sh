#!/usr/bin/env bash
# Style gate: every tracked C/C++ file as .clang-format writes it, and the
# project's own sources clean under .clang-tidy, every warning an error.
# usage: scripts/check-style.sh BUILD_DIR
# BUILD_DIR is a configured build (its compile_commands.json says how each
# source is compiled; sources it does not build are not tidied).
set -euo pipefail
if [ $# -ne 1 ] || [ ! -f "$1/compile_commands.json" ]; then
  echo "usage: $0 BUILD_DIR (a configured build: it has compile_commands.json)" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
built=$(mktemp)
trap 'rm -f "$built"' EXIT
status=0

echo "== clang-format"
git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run -Werror || status=1

echo "== clang-tidy ($build)"
# The build's sources that git tracks: not generated files, not other trees.
root=$PWD
python3 -c 'import json, sys; print("\n".join(e["file"] for e in json.load(open(sys.argv[1]))))' \
  "$build/compile_commands.json" | sort -u >"$built"
# clang-tidy counts the warnings it hid in system headers on every file;
# only its findings are shown.
tidy_one() {
  clang-tidy -p "$build" --quiet -warnings-as-errors='*' "$1" 2>&1 |
    grep --line-buffered -v -E '^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$'
  return "${PIPESTATUS[0]}"
}
export -f tidy_one
export build
git ls-files -- '*.c' '*.cc' '*.cpp' | sed "s|^|$root/|" | sort -u | comm -12 - "$built" |
  tr '\n' '\0' | xargs -0 -P2 -n1 bash -c 'tidy_one "$1"' tidy || status=1

exit $status
