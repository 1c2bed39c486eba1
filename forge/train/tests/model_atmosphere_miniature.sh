#!/usr/bin/env bash
# The forge end to end on the shipped physics, in miniature: cbfit-synth synthesises a small
# training set and a held-out set with the model-atmosphere intensities and limb darkening (read
# from the published tables), cbfit-train trains the gated networks for two bands on them and
# exports the files, cbfit-model-files measures what the files make up for an unused spot, and
# cbfit fits a curve with them. Exit 77 (skipped) when the tables are not beside the repository.
#
# usage: model_atmosphere_miniature.sh SOURCE_DIR SYNTH TRAIN MODEL_FILES CBFIT
set -euo pipefail
source_dir=$1 synth=$2 train=$3 model_files=$4 cbfit=$5

tables=${CBFIT_ATMOSPHERE_TABLES:-}
if [[ -z $tables ]]; then
  for up in ../shared/reference/atmospheres ../../shared/reference/atmospheres; do
    [[ -f $source_dir/$up/SOURCE.md ]] && { tables=$source_dir/$up; break; }
  done
fi
[[ -n $tables ]] || { echo "the published atmosphere tables are not beside the repository: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
physics=(--atmosphere wd2003 --ld-law power2 --ld-table cs2022 --tables "$tables" --ns 12 --nphi 24)
"$synth" generate --n 240 --seed 11 --threads 2 --out "$work/train.h5" "${physics[@]}" > /dev/null 2>&1
"$synth" generate --n 200 --seed 12 --threads 2 --out "$work/holdout.h5" "${physics[@]}" > /dev/null 2>&1

small=(--lc-width 16 --lc-depth 2 --lc-epochs 3 --pblum-width 16 --pblum-depth 2 --pblum-epochs 3
  --r1r2-width 16 --r1r2-depth 2 --r1r2-epochs 3 --pca 6 --check-rows 16)
"$train" --train "$work/train.h5" --holdout "$work/holdout.h5" --out "$work/O_model" --bands SDSS_g,SDSS_r \
  --threads 1 --form gated "${small[@]}" > "$work/train.log" 2>&1 || { cat "$work/train.log"; exit 1; }

fail() { echo "model_atmosphere_miniature: $*" >&2; exit 1; }
for f in SDSS_g_lc SDSS_g_pblum SDSS_r_lc SDSS_r_pblum model_r1_r2; do
  [[ -s $work/O_model/$f.onnx ]] || fail "$f.onnx not written"
done
grep -q 'Claret & Southworth 2022' "$work/O_model/ACCURACY.md" || fail "ACCURACY.md does not name the limb-darkening table"
grep -aq 'atmosphere=wd2003' "$work/O_model/SDSS_g_lc.onnx" || fail "SDSS_g_lc.onnx does not record the physics"

# The gated form: an unused spot changes nothing and spot-free curves are symmetric, exactly.
"$model_files" spot-free --models "$work/O_model" --set "$work/holdout.h5" --bands SDSS_g > "$work/spot_free.txt" 2>&1
awk -F, 'NR > 1 && $1 == "SDSS_g" { for (i = 2; i <= NF; ++i) if ($i + 0 != 0) bad = 1; seen = 1 }
         END { exit !(seen && !bad) }' "$work/spot_free.txt" || { cat "$work/spot_free.txt"; fail "spot-free check"; }

# A fit with the new files: the curve from the synthesiser, a short refine run.
run=$work/run
mkdir -p "$run/Input_Data"
ln -s "$work/O_model" "$run/O_model"
phases=$(awk 'BEGIN { for (i = 0; i < 120; ++i) printf "%s%.6f", (i ? "," : ""), (i + 0.5) / 120 }')
"$synth" curve --q 0.4 --t1 6000 --incl 80 --t2_t1 0.97 --f 0.3 --colat 90 --long 90 --radius 0 --relteff 1 \
  --l3 0 --bands SDSS_g,SDSS_r --phases "$phases" "${physics[@]}" > "$work/curve.csv"
for b in SDSS_g SDSS_r; do
  col=$([[ $b == SDSS_g ]] && echo 2 || echo 3)
  awk -F, -v c="$col" 'NR == 1 { print "Phase,Flux,err" } NR > 1 { printf "%s,%s,0.002\n", $1, $c }' \
    "$work/curve.csv" > "$run/Input_Data/$b.csv"
done
cp "$source_dir/examples/contact_binary/Par_input.csv" "$run/Par_input.csv"
printf 'SDSS_g\nSDSS_r\n' > "$run/bandpass.txt"
sed -e 's/"MCMC1_run_times": [0-9]*/"MCMC1_run_times": 600/' -e 's/"MCMC2_run_times": [0-9]*/"MCMC2_run_times": 50/' \
  "$source_dir/examples/contact_binary/data.json" | sed -e "s/^{/{\"seed\": 1, \"threads\": 1,/" > "$run/data.json"
(cd "$run" && "$cbfit" > "$work/fit.log" 2>&1) || { tail -n 20 "$work/fit.log"; fail "the fit failed"; }
[[ -s $run/Par_output.csv ]] || fail "the fit wrote no Par_output.csv"
echo "model_atmosphere_miniature: passed"
