#!/usr/bin/env bash
# Sets up the machine, builds cbfit (Release) and fits the example shipped in examples/, in a
# scratch run folder (run/example by default, or the folder given as the first argument), so the
# repository itself stays clean.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
run_dir=${1:-"$here/run/example"}

bash scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCBFIT_BUILD_TESTS=OFF -DCBFIT_BUILD_BENCHMARKS=OFF -DCBFIT_BUILD_FORGE=OFF >/dev/null
cmake --build build-release --target cbfit -j "$(nproc)"

rm -rf "$run_dir"
mkdir -p "$run_dir"
cp -r examples/contact_binary/. "$run_dir/"
cd "$run_dir"
echo "== fitting the example in $run_dir"
"$here/build-release/cbfit"
