#!/usr/bin/env bash
# Builds cbfit and runs every test, from nothing on a fresh Debian 12 machine:
#   1. set-up (Debian packages, ONNX Runtime, and what the forge's training needs);
#   2. the normal build with the forge's training pipeline, and all tests; the style and lint checks;
#   3. the Python package (python/), installed with pip into a virtual environment under build/
#      and tested with pytest against a real fit of the example;
#   4. the catalogue path on the tiny example catalogue: GNU parallel and a single-node Slurm;
#   5. the tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
#   6. the threaded tests (thread pool, sampler, concurrent model runs, the batched stage 2) under
#      ThreadSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)

bash scripts/setup.sh --with-forge

echo "== build and test (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCBFIT_BUILD_FORGE=ON -DCBFIT_BUILD_TRAINING=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== style (clang-format) and lint (clang-tidy)"
bash scripts/format.sh --check
bash scripts/lint.sh build

echo "== Python package: pip install into a virtual environment, pytest against a real fit"
bash scripts/test-python.sh build

echo "== catalogue: prepare, GNU parallel and single-node Slurm runs, merge (tiny catalogue)"
bash scripts/catalogue/test-catalogue.sh build

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCBFIT_SANITIZE=address,undefined \
  -DCBFIT_BUILD_BENCHMARKS=OFF -DCBFIT_BUILD_FORGE=ON -DCBFIT_BUILD_TRAINING=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$here/scripts/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE slow

echo "== threaded tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCBFIT_SANITIZE=thread \
  -DCBFIT_BUILD_BENCHMARKS=OFF -DCBFIT_BUILD_FORGE=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target sampler_tests model_tests likelihood_tests fitting_tests
TSAN_OPTIONS="suppressions=$here/scripts/tsan.supp halt_on_error=1" \
  ctest --test-dir build-tsan --output-on-failure -R 'ThreadPool|Sampler|Pool|OneSessionServesSeveralThreads|BatchedSampler|TheSameSeedGivesIdenticalStores|RankDiagnostics|IntegratedTime'
