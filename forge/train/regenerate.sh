#!/usr/bin/env bash
# Regenerates the shipped surrogates from seeds in one command:
#   1. builds the synthesiser and the training pipeline (build-train, training enabled),
#   2. synthesises the held-out set (seed 2) and the training design (seed 1) into forge/data/,
#   3. trains every model, exports O_model/*.onnx, checks each file with ONNX Runtime against
#      LibTorch, and writes O_model/ACCURACY.md.
# Usage: forge/train/regenerate.sh [--reuse-data] [--out DIR] [extra cbfit-train flags...]
#   --reuse-data  keep existing forge/data/train.h5 and holdout.h5 (skip step 2)
#   --out DIR     write the models to DIR instead of O_model/ of the source tree
# Environment: TRAIN_SETS (default 60000), HOLDOUT_SETS (default 1000), THREADS (default 2).
# The training flags default to those of the shipped models (see TRAIN_FLAGS below); flags given
# on the command line come later and override them.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build-train"
data="$root/forge/data"
out="$root/O_model"
reuse=0
extra=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --reuse-data) reuse=1; shift ;;
    --out) out="$2"; shift 2 ;;
    *) extra+=("$1"); shift ;;
  esac
done
train_sets="${TRAIN_SETS:-60000}"
holdout_sets="${HOLDOUT_SETS:-1000}"
threads="${THREADS:-2}"
# The flags of the shipped models. Their synthesis run was stopped after 51,253 of the 60,000
# sets; --max-rows 51200 trains a full regeneration on the same rows.
TRAIN_FLAGS=(--max-rows 51200 --lc-epochs 450 --pblum-width 128 --pblum-depth 2 --pblum-epochs 400
  --r1r2-epochs 800)

# LibTorch's OpenMP threads must sleep, not spin, when they wait: on a shared two-core machine
# spinning threads slow training tenfold.
export OMP_WAIT_POLICY=PASSIVE

cmake -S "$root" -B "$build" -G Ninja -DCBFIT_BUILD_TRAINING=ON > /dev/null
cmake --build "$build" --target cbfit-synth cbfit-train

mkdir -p "$data"
if [[ $reuse -eq 0 ]]; then
  synth="$build/forge/synth/cbfit-synth"
  echo "== synthesising $holdout_sets held-out sets and $train_sets training sets" >&2
  "$synth" generate --n "$holdout_sets" --seed 2 --out "$data/holdout.h5" --threads "$threads"
  "$synth" generate --n "$train_sets" --seed 1 --out "$data/train.h5" --threads "$threads"
fi

echo "== training into $out" >&2
"$build/forge/train/cbfit-train" --train "$data/train.h5" --holdout "$data/holdout.h5" --out "$out" \
  --threads "$threads" "${TRAIN_FLAGS[@]}" "${extra[@]}"
