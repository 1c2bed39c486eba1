#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: the bugprone and performance checks) over every C++ source file
# of a configured build (but the LibTorch training, whose headers this clang cannot parse), and
# fails on any warning or error.
#   scripts/lint.sh BUILD_DIR   (a build configured by CMake, which writes compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/lint.sh BUILD_DIR}
[ -f "$build/compile_commands.json" ] || { echo "lint.sh: $build/compile_commands.json is missing" >&2; exit 2; }
mapfile -t files < <(python3 -c '
import json, os, sys
root = os.getcwd()
for entry in json.load(open(sys.argv[1])):
    f = os.path.relpath(entry["file"], root)
    # forge/train builds on LibTorch, whose headers this clang cannot parse.
    if f.startswith(("src/", "tests/", "bench/", "forge/synth/", "forge/onnx_export/")) and f.endswith(".cpp"):
        print(f)' "$build/compile_commands.json" | sort -u)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet >"$log" 2>/dev/null || true
if grep -q -E 'warning:|error:' "$log"; then
  grep -E 'warning:|error:' "$log" | sort -u >&2
  echo "lint: $(grep -E 'warning:|error:' "$log" | sort -u | wc -l) findings in ${#files[@]} files" >&2
  exit 1
fi
echo "lint: ${#files[@]} files, no warnings"
