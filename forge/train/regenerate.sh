#!/usr/bin/env bash
# Regenerates the surrogates from seeds in one command:
#   1. builds the synthesiser, the training pipeline and the model-file tool (build-train,
#      training enabled),
#   2. synthesises into the design's data folder (forge/data/round4/ for the shipped design) the
#      held-out set (seed 2), the hard-corner held-out sets (seeds 101-111), the training design
#      and, except for round 2, the radius model's geometry-only set,
#   3. trains every model, exports O_model/*.onnx (each file with its validity box, each
#      light-curve file with its held-out error across phase), checks each file with ONNX Runtime
#      against LibTorch, and writes O_model/ACCURACY.md with the uniform and the corner sets.
# Every synthesis resumes: a stopped run, started again, keeps the finished sets of each file and
# the finished files, and computes only the rest. Training resumes too, from each network's
# checkpoint in the design's data folder (checkpoints/); `--time-limit S` (passed on to
# cbfit-train) pauses it after S seconds with exit status 3.
#
# Usage: forge/train/regenerate.sh [--design shipped|round4|round5|round3|round2] [--tables DIR] [--reuse-data]
#                                  [--out DIR] [cbfit-train flags...]
#   --design shipped  (default; also round5) the design of the shipped models (round 5): the round-4
#                     design below synthesised with the model-atmosphere physics (--atmosphere
#                     wd2003 --ld-law power2 --ld-table cs2022, forge/synth/atmosphere.h), read from
#                     the tables' folder (--tables), all under forge/data/round5/, and trained in the
#                     gated form (cbfit-train --form gated --lc-width 181 --pblum-width 90: each
#                     file costs what a round-4 file costs). Reproduces O_model/ up to the
#                     rounding of LibTorch's sums, which depends on the threads (the shipped
#                     networks trained with one to six; TRAIN_THREADS=1 is the fastest).
#   --design round4   the design of the previous models (round 4): 240,000 uniform sets in
#                     30 chunks of 8,000 (seeds 1001-1030) and 41,600 sets in seven corners measured
#                     to be hard (seeds 2001-2007), 281,600 in all, trained on every set; its own
#                     held-out sets (the round-3 seeds, and an eleventh corner of hot spots, seed
#                     111), all under forge/data/round4/. The radius model trains on 200,000
#                     geometry-only sets of its own (seed 3001, r1, r2 and pot alone, about 2 ms per
#                     set), grey physics. About 5.3 core-hours of synthesis at the idle rate
#                     (68 ms per set and core).
#   --tables DIR      the published atmosphere tables (round5; default ../shared/reference/atmospheres
#                     beside the repository)
#   --design round3   the design of the previous models: 120,000 uniform sets in 15 chunks of 8,000
#                     (seeds 1001-1015), 6,400 sets in each of five corners and 3,200 where q near
#                     1, f near 0 and incl near 90 meet (seeds 2001-2006), 155,200 in all, with the
#                     held-out sets under forge/data/.
#   --design round2   the design of the models before (round 2): 60,000 uniform sets (seed 1),
#                     of which the first 51,200 are trained on.
#                     round3 and round2 synthesise with --outline cell_ramp, the eclipse-outline
#                     treatment their data were made with (forge/synth/outline_treatment.h); the
#                     shipped design takes the default (projected), which converges with the mesh
#                     where both stars' outlines coincide.
#   --reuse-data      skip step 2 (the files must exist), except the geometry-only set, which is
#                     made or completed when it is not (a few minutes)
#   --out DIR         write the models to DIR instead of O_model/ of the source tree
# Environment: THREADS (default 2): the synthesiser's threads, and LibTorch's unless TRAIN_THREADS
# (default THREADS) says otherwise. Training is fastest with TRAIN_THREADS=1: on a 16-band gated
# network (8,000 round-5 sets, 20 epochs) one thread took 5.9 s, two 10.9 s, three 13.2 s and six
# 19.0 s (load 10 on 15 cores), the threads waiting on each other more than they compute; to use
# more cores, train the networks side by side (forge/train/README.md).
# The training flags default to those of the shipped models (TRAIN_FLAGS below); flags given on
# the command line come later and override them.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build-train"
data="$root/forge/data"
out="$root/O_model"
design=shipped
tables="$root/../shared/reference/atmospheres"
reuse=0
extra=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --design) design="$2"; shift 2 ;;
    --tables) tables="$2"; shift 2 ;;
    --reuse-data) reuse=1; shift ;;
    --out) out="$2"; shift 2 ;;
    *) extra+=("$1"); shift ;;
  esac
done
[[ $design == shipped ]] && design=round5
threads="${THREADS:-2}"
train_threads="${TRAIN_THREADS:-$threads}"

# The hard corners: name, slice of the validity box (the other parameters span the whole box).
corners=(
  "q_low|q=0.05:0.12"
  "q_near_1|q=0.95:1"
  "f_near_0|f=0:0.05"
  "f_high|f=0.9:1"
  "incl_high|incl=85:90"
  "spot_large|radius=45:60"
  "t1_near_4000|t1=4000:4250"
  "t1_near_8000|t1=7750:8000"
  "l3_near_0.6|l3=0.55:0.6"
  "q1_f0_edge_on|q=0.95:1,f=0:0.05,incl=87:90"
)
corner_holdout_sets=120

# The training files and flags of each design, the synthesiser's options, and where the design's
# held-out sets and geometry-only set lie.
train_files=()
SYNTH_FLAGS=()
heldout="$data"
geometry_file="$data/geometry.h5"
# The corners that training should see more of (shipped and round3): those whose held-out flux p99
# stood above the uniform set's (O_model/ACCURACY.md, "Hard corners"; round-2 models, range over
# bands): spot radius > 45 deg 2.0-2.5x, q < 0.12 1.7-2.2x, t1 near 4000 K 1.3-1.5x, incl > 85 deg
# 1.3-1.6x, f > 0.9 1.0-1.4x (the red bands), and where q near 1, f near 0 and incl near 90 meet
# 1.6-1.9x. Left out, measured at 0.7-1.1x: q near 1, f near 0, t1 near 8000 K, l3 near 0.6 each
# on its own. Each corner figure rests on 120 sets; the bootstrap ranges in the report are about
# +-30 %, so f > 0.9 is the least certain choice. About a fifth of the shipped design goes to the
# corners, the rest stays uniform.
training_corners=("spot_large|radius=45:60|6400" "q_low|q=0.05:0.12|6400" "t1_near_4000|t1=4000:4250|6400"
  "incl_high|incl=85:90|6400" "f_high|f=0.9:1|6400" "q1_f0_edge_on|q=0.9:1,f=0:0.1,incl=85:90|3200")
# The radius model depends on q and f alone: a dense geometry-only set costs minutes, not hours.
geometry_sets=200000
case "$design" in
  round4|round5)
    round=round4
    if [[ $design == round5 ]]; then
      round=round5
      [[ -f "$tables/SOURCE.md" ]] || { echo "regenerate.sh: no atmosphere tables at $tables (--tables DIR)" >&2; exit 2; }
      SYNTH_FLAGS=(--atmosphere wd2003 --ld-law power2 --ld-table cs2022 --tables "$tables")
    fi
    heldout="$data/$round"
    chunk_dir="$data/$round"
    uniform_chunks=30
    geometry_file="$data/$round/geometry.h5"
    # Hot spots as well: among the 2 % of the round-3 models' training sets with the largest
    # Johnson_B error (8,000 sets of seed 1001), relteff above 1.18 was 3.1 times as common as in
    # the whole set, ahead of incl above 78 deg (2.6x), t1 below 4800 K (2.1x) and radius above
    # 48 deg (1.8x).
    training_corners+=("spot_hot|relteff=1.15:1.3|6400")
    # ... and measured apart too (seed 111): there the round-3 models' flux p99 was 1.3-1.4 times
    # the uniform figure in every band (Johnson_B 5.4e-3, Cousins_I 3.0e-3).
    corners+=("spot_hot|relteff=1.15:1.3")
    # The three bands furthest from the median goal get a network of their own: it lowered their
    # held-out median by 5-8 % on 40,000 sets (forge/train/README.md, "Light curves").
    TRAIN_FLAGS=(--lc-epochs 450 --lc-group Johnson_B,SDSS_g,ZTF_g --pblum-width 128 --pblum-depth 2 --pblum-epochs 400
      --r1r2-train "$geometry_file" --r1r2-epochs 1500 --r1r2-lbfgs 0 --r1r2-pot-weight 3)
    # Round 5 trains the gated form: a spot of radius 0 or relteff 1 changes no output, and
    # spot-free curves are symmetric about phase 0, exactly (forge/train/README.md). Its two
    # branches are 181 (light curves) and 90 (light fractions) wide, so that a file costs what a
    # round-4 file costs (2 x 181^2 ~ 256^2); on the miniature of the README, 181 matched 256.
    if [[ $design == round5 ]]; then TRAIN_FLAGS+=(--form gated --lc-width 181 --pblum-width 90); fi
    ;;
  round3)
    chunk_dir="$data/round3"
    uniform_chunks=15
    TRAIN_FLAGS=(--lc-epochs 450 --pblum-width 128 --pblum-depth 2 --pblum-epochs 400
      --r1r2-train "$geometry_file" --r1r2-epochs 1500 --r1r2-lbfgs 0 --r1r2-pot-weight 3)
    SYNTH_FLAGS=(--outline cell_ramp)
    ;;
  round2)
    train_files=("$data/train.h5")
    geometry_sets=  # none: the radius model trains on the training set
    # The synthesis of round 2's design was stopped after 51,253 of the 60,000 sets;
    # --max-rows 51200 trains a regeneration on the same rows.
    TRAIN_FLAGS=(--max-rows 51200 --lc-epochs 450 --pblum-width 128 --pblum-depth 2 --pblum-epochs 400
      --r1r2-epochs 800)
    SYNTH_FLAGS=(--outline cell_ramp)
    ;;
  *) echo "regenerate.sh: --design must be shipped, round4, round5, round3 or round2, not '$design'" >&2; exit 2 ;;
esac
if [[ $design != round2 ]]; then  # uniform chunks, then the corners
  for i in $(seq 1 "$uniform_chunks"); do train_files+=("$(printf '%s/uniform_%02d.h5' "$chunk_dir" "$i")"); done
  for c in "${training_corners[@]}"; do train_files+=("$chunk_dir/corner_${c%%|*}.h5"); done
fi

# LibTorch's OpenMP threads must sleep, not spin, when they wait: on a shared two-core machine
# spinning threads slow training tenfold.
export OMP_WAIT_POLICY=PASSIVE

cmake -S "$root" -B "$build" -G Ninja -DCBFIT_BUILD_FORGE=ON -DCBFIT_BUILD_TRAINING=ON > /dev/null
cmake --build "$build" --target cbfit-synth cbfit-train
synth="$build/forge/synth/cbfit-synth"

# Synthesises (or continues) one file of a design: n sets, seed, optional box slice.
synthesise() {
  local file="$1" n="$2" seed="$3" box="${4:-}"
  local args=(generate --n "$n" --seed "$seed" --out "$file" --threads "$threads" --resume "${SYNTH_FLAGS[@]}")
  [[ -n "$box" ]] && args+=(--box "$box")
  "$synth" "${args[@]}"
}

mkdir -p "$heldout/corners" "${chunk_dir:-$data}"
if [[ $reuse -eq 0 ]]; then
  echo "== synthesising the held-out sets" >&2
  synthesise "$heldout/holdout.h5" 1000 2
  seed=101
  for c in "${corners[@]}"; do
    synthesise "$heldout/corners/${c%%|*}.h5" "$corner_holdout_sets" "$seed" "${c#*|}"
    seed=$((seed + 1))
  done
  echo "== synthesising the training design ($design)" >&2
  if [[ $design == round2 ]]; then
    synthesise "$data/train.h5" 60000 1
  else
    for i in $(seq 1 "$uniform_chunks"); do synthesise "$(printf '%s/uniform_%02d.h5' "$chunk_dir" "$i")" 8000 $((1000 + i)); done
    seed=2001
    for c in "${training_corners[@]}"; do
      IFS='|' read -r name box sets <<< "$c"
      synthesise "$chunk_dir/corner_$name.h5" "$sets" "$seed" "$box"
      seed=$((seed + 1))
    done
  fi
fi

if [[ -n "${geometry_sets:-}" ]]; then  # minutes, so made (or completed) even with --reuse-data
  "$synth" generate --n "$geometry_sets" --seed 3001 --out "$geometry_file" --threads "$threads" --resume \
    --geometry-only "${SYNTH_FLAGS[@]}"
fi

corner_flags=()
for c in "${corners[@]}"; do corner_flags+=(--corner "${c%%|*}=$heldout/corners/${c%%|*}.h5:${c#*|}"); done
train_list=$(IFS=,; echo "${train_files[*]}")

echo "== training into $out" >&2
"$build/forge/train/cbfit-train" --train "$train_list" --holdout "$heldout/holdout.h5" "${corner_flags[@]}" \
  --out "$out" --threads "$train_threads" --checkpoint-dir "${chunk_dir:-$data}/checkpoints" "${TRAIN_FLAGS[@]}" "${extra[@]}"
