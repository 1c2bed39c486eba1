#!/usr/bin/env bash
# The catalogue path end to end on the tiny example catalogue (examples/catalogue, with short
# fits): cbfit-prepare for every star and band, a GNU parallel run, a resume that fits nothing, a
# failing star that is skipped until --retry-failed, the merge; then the same fits as a job array
# on a single-node Slurm started for the purpose (needs root, munge and slurm-wlm) and stopped by
# pid afterwards, also when something fails.
#
#   test-catalogue.sh BUILD_DIR      (BUILD_DIR holds cbfit and cbfit-prepare)
set -Eeuo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/cbfit-catalogue-test.XXXXXX)
slurm_state=$work/slurm
slurm_started=0
cleanup() {
  local code=$?
  if [ "$slurm_started" = 1 ]; then "$here/slurm-local.sh" stop "$slurm_state" || true; fi
  if [ "$code" != 0 ]; then
    echo "test-catalogue: FAILED (exit $code); logs follow" >&2
    for f in "$work"/*/*/cbfit.log "$work"/*/slurm/*.out "$slurm_state"/*.log; do
      [ -f "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
    done
  fi
  rm -rf "$work"
  exit "$code"
}
trap cleanup EXIT

fail() { echo "test-catalogue: $*" >&2; exit 1; }
# The value of column $2 in the row of star $3 of catalogue.csv $1.
cell() {
  /usr/bin/python3 - "$@" <<'PY'
import csv, sys
path, column, star = sys.argv[1:4]
for row in csv.DictReader(open(path, newline="")):
    if row["star"] == star:
        print(row[column])
PY
}

# Short fits: a few seconds each, one stage-2 thread.
quick=(--walkers 20 --steps1 600 --steps2 40 --threads 1 --no-plot)
make_catalogue() {
  CBFIT_PREPARE=$build/cbfit-prepare "$repo/examples/catalogue/prepare.sh" "$1" "${quick[@]}" > "$1.prepare.log"
}

echo "== catalogue: prepare and fit with GNU parallel"
cat_p=$work/parallel
make_catalogue "$cat_p"
# A star that cannot be fitted: too few stage-1 steps.
cp -r "$cat_p/cb001" "$cat_p/zz_bad"
sed -i 's/"MCMC1_run_times": 600/"MCMC1_run_times": 400/' "$cat_p/zz_bad/data.json"
start=$(date +%s.%N)
"$here/run.sh" --cbfit "$build/cbfit" "$cat_p" && fail "run.sh should report the failed star"
echo "parallel: $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s for 5 stars"
for star in cb001 cb002 cb003 cb004; do
  [ "$(bash -c "source '$here/star-state.sh'; star_state '$cat_p/$star'")" = ok ] || fail "$star has no complete result"
done
grep -qx 'status=failed' "$cat_p/zz_bad/fit.status" || fail "zz_bad is not recorded as failed"
grep -q '"MCMC1_run_times"' "$cat_p/zz_bad/fit.status" || fail "zz_bad's message does not name the key: $(cat "$cat_p/zz_bad/fit.status")"

echo "== catalogue: a second run fits nothing, --retry-failed only the failed star"
"$here/run.sh" --cbfit "$build/cbfit" "$cat_p" | tee "$work/rerun.log"
grep -q '0 to fit' "$work/rerun.log" || fail "the second run did not skip every star"
sed -i 's/"MCMC1_run_times": 400/"MCMC1_run_times": 600/' "$cat_p/zz_bad/data.json"  # would be fitted again ...
touch -d '1 hour ago' "$cat_p/zz_bad/data.json"                    # ... unless older than the failure
"$here/run.sh" --cbfit "$build/cbfit" "$cat_p" | tee "$work/rerun.log"
grep -q '0 to fit' "$work/rerun.log" || fail "a failed star was retried without --retry-failed"
"$here/run.sh" --cbfit "$build/cbfit" --retry-failed "$cat_p" | tee "$work/rerun.log"
grep -q '1 to fit' "$work/rerun.log" || fail "--retry-failed did not fit exactly the failed star"
# A stopped run: the result of cb002 goes out of date when an input changes.
touch "$cat_p/cb002/Input_Data/ZTF_g.csv"
"$here/run.sh" --cbfit "$build/cbfit" "$cat_p" | tee "$work/rerun.log"
grep -q '1 to fit' "$work/rerun.log" || fail "a star with a changed input was not fitted again"

echo "== catalogue: merge"
mkdir -p "$cat_p/zz_failed" && cp "$cat_p/cb001/"{data.json,Par_input.csv} "$cat_p/zz_failed/"
mkdir "$cat_p/zz_failed/Input_Data" && printf 'Phase,Flux\n0.1,abc\n' > "$cat_p/zz_failed/Input_Data/ZTF_g.csv"
"$here/run.sh" --cbfit "$build/cbfit" --jobs 1 "$cat_p/" >/dev/null && fail "zz_failed should fail"
rm "$cat_p/cb004/Par_output.csv"  # as if never fitted
# Every run stores its seed (attribute "seed" of the group "mcmc" in step2.h5); the table has it.
seed_cb002=$(/usr/bin/python3 -c 'import h5py, sys; print(int(h5py.File(sys.argv[1], "r")["mcmc"].attrs["seed"]))' "$cat_p/cb002/step2.h5")
/usr/bin/python3 "$here/merge.py" "$cat_p"
table=$cat_p/catalogue.csv
head -c 600 "$table"; echo
[ "$(cell "$table" status cb001)" = ok ] || fail "cb001 is not ok in catalogue.csv"
[ "$(cell "$table" status cb004)" = "not run" ] || fail "cb004 is not 'not run' in catalogue.csv"
[ "$(cell "$table" status zz_failed)" = failed ] || fail "zz_failed is not failed in catalogue.csv"
cell "$table" message zz_failed | grep -q 'ZTF_g.csv' || fail "zz_failed's message does not name the file"
[ "$(cell "$table" seed cb002)" = "$seed_cb002" ] || fail "cb002's seed is not in catalogue.csv"
[ -z "$(cell "$table" seed zz_failed)" ] || fail "zz_failed has a seed though it never sampled"
/usr/bin/python3 - "$table" <<'PY' || fail "catalogue.csv lacks values"
import csv, math, sys
rows = {r["star"]: r for r in csv.DictReader(open(sys.argv[1], newline=""))}
r = rows["cb001"]
for column in ("q", "q_plus", "q_minus", "incl", "ZTF_g_l3", "ZTF_r_l1", "r2", "pot", "r^2"):
    assert math.isfinite(float(r[column])), column
assert 0 < float(r["r2"]) < 1 and float(r["r^2"]) <= 1  # the radius of star 2 and the goodness of fit
assert float(r["r2"]) != float(r["r^2"])
assert float(r["q_plus"]) >= 0 >= float(r["q_minus"])
assert float(r["t1"]) == 6100 and float(r["t1_plus"]) == 0
PY

echo "== catalogue: the same fits as a Slurm job array on a single-node Slurm"
cat_s=$work/slurm-catalogue
make_catalogue "$cat_s"
slurm_started=1
env_line=$("$here/slurm-local.sh" start "$slurm_state")
eval "$env_line"
sinfo
start=$(date +%s.%N)
"$here/submit.sh" --cbfit "$build/cbfit" --chunk 2 --time 00:10:00 --mem 500M --prune "step1.h5 *.png" --wait "$cat_s"
echo "slurm: $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s for 4 stars"
cat "$cat_s"/slurm/*.out
/usr/bin/python3 "$here/merge.py" "$cat_s"
for star in cb001 cb002 cb003 cb004; do
  [ "$(cell "$cat_s/catalogue.csv" status "$star")" = ok ] || fail "$star is not ok after the Slurm run"
  [ ! -e "$cat_s/$star/step1.h5" ] && [ ! -e "$cat_s/$star/lc.png" ] || fail "$star's pruned outputs are still there"
  [ -e "$cat_s/$star/step2.h5" ] || fail "$star lost an output that was not pruned"
done
"$here/slurm-local.sh" stop "$slurm_state"
slurm_started=0
echo "test-catalogue: passed"
