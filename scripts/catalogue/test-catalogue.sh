#!/usr/bin/env bash
# The catalogue path end to end on the tiny example catalogue (examples/catalogue, with short
# fits): the runners' hardening cases with a stub fit (tests/hardening.sh); cbfit-prepare for
# every star and band, a GNU parallel run, a resume that fits nothing, a failing star that is
# skipped until --retry-failed, the merge with its new columns (a star with a hand-written
# summary.json among them), catalogue.ecsv read back with astropy, catalogue.html in headless
# Chromium; then the same fits as a job array on a single-node Slurm started for the purpose
# (needs root, munge and slurm-wlm) and stopped by pid afterwards, also when something fails.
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
quick=(--walkers 28 --steps1 600 --steps2 40 --threads 1 --no-plot)
make_catalogue() {
  CBFIT_PREPARE=$build/cbfit-prepare "$repo/examples/catalogue/prepare.sh" "$1" "${quick[@]}" > "$1.prepare.log"
}

echo "== catalogue: the runners and the merge against hostile catalogues (stub fits)"
bash "$here/tests/hardening.sh"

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
# A star with an absurd "threads": cbfit refuses it; the catalogue goes on.
cp -r "$cat_p/cb001" "$cat_p/zz_threads" && rm -f "$cat_p/zz_threads/"{Par_output.csv,fit.status,summary.json}
sed -i 's/"threads": 1/"threads": 1e400/' "$cat_p/zz_threads/data.json"
grep -q '1e400' "$cat_p/zz_threads/data.json" || fail "zz_threads has no threads key to spoil"
"$here/run.sh" --cbfit "$build/cbfit" --jobs 1 "$cat_p/" >/dev/null && fail "zz_failed and zz_threads should fail"
grep -qx 'status=failed' "$cat_p/zz_threads/fit.status" || fail "zz_threads is not recorded as failed"
rm "$cat_p/cb004/Par_output.csv"  # as if never fitted
# Every run stores its seed (attribute "seed" of the group "mcmc" in step2.h5); the table has it.
seed_cb002=$(/usr/bin/python3 -c 'import h5py, sys; print(int(h5py.File(sys.argv[1], "r")["mcmc"].attrs["seed"]))' "$cat_p/cb002/step2.h5")
# A finished run that wrote summary.json (the machine-readable record of a complete run): no
# fit.status needed, and the table takes seed, ephemeris, convention, error scales and warnings
# from it. Another star has only the prepared ephemeris.json and a convention.json.
cp -a "$cat_p/cb001" "$cat_p/zz_summary" && rm "$cat_p/zz_summary/fit.status"
cat > "$cat_p/zz_summary/summary.json" <<'JSON'
{"format": "cbfit-summary", "format_version": 1, "cbfit_version": "test", "status": "ok",
 "bands": ["ZTF_g", "ZTF_r"], "seed": 18446744073709551557, "seed_drawn": true,
 "ephemeris": {"period": 0.3215472, "t0": 58921.714152, "time_system": "BJD", "method": "refined",
               "period_error": null, "t0_error": 0.00012, "bands": ["ZTF_g", "ZTF_r"]},
 "convention": {"phase_shift": true, "probability": 0.8125,
                "solutions": [{"phase_shift": true, "probability": 0.8125, "q_median": 0.31, "log_prob_best": -10.5}]},
 "parameters": [{"name": "q", "unit": "", "free": true, "value": 0.32, "median": 0.32, "q16": 0.31, "q84": 0.33,
                 "q2_5": 0.3, "q97_5": 0.34, "tau": 3.1, "rhat": 1.01, "ess_bulk": 400, "ess_tail": 380}],
 "derived": [],
 "band_fit": [{"band": "ZTF_g", "n_points": 200, "chi2": 190.5, "reduced_chi2": 0.99, "rms": 0.01, "error_scale": 1.25},
              {"band": "ZTF_r", "n_points": 200, "chi2": 210.5, "reduced_chi2": 1.09, "rms": 0.01, "error_scale": null}],
 "r2": 0.99,
 "warnings": [{"source": "prepare", "message": "warning: a phase gap of 0.12 cycles"}]}
JSON
rm -f "$cat_p/cb003/summary.json"  # this star shows the path without a summary: the files beside the outputs
printf '%s\n' '{"period": 0.41, "t0": 1500.25, "time_system": "BTJD", "method": "periodogram", "period_error": 2e-6, "t0_error": null, "bands": ["ZTF_g"]}' > "$cat_p/cb003/ephemeris.json"
printf '%s\n' '{"phase_shift": false, "probability": 0.6, "solutions": []}' > "$cat_p/cb003/convention.json"
/usr/bin/python3 "$here/merge.py" "$cat_p"
table=$cat_p/catalogue.csv
head -c 600 "$table"; echo
[ "$(cell "$table" status cb001)" = ok ] || fail "cb001 is not ok in catalogue.csv"
[ "$(cell "$table" status cb004)" = "not run" ] || fail "cb004 is not 'not run' in catalogue.csv"
[ "$(cell "$table" status zz_failed)" = failed ] || fail "zz_failed is not failed in catalogue.csv"
[ "$(cell "$table" status zz_threads)" = failed ] || fail "zz_threads is not failed in catalogue.csv"
[ "$(cell "$table" status zz_summary)" = ok ] || fail "zz_summary (summary.json, no fit.status) is not ok"
cell "$table" message zz_failed | grep -q 'ZTF_g.csv' || fail "zz_failed's message does not name the file"
[ "$(cell "$table" seed cb002)" = "$seed_cb002" ] || fail "cb002's seed is not in catalogue.csv"
[ "$(cell "$table" seed zz_summary)" = 18446744073709551557 ] || fail "zz_summary's seed is not summary.json's, exactly"
[ -z "$(cell "$table" seed zz_failed)" ] || fail "zz_failed has a seed though it never sampled"
tau_cb001=0; grep -q -E 'autocorrelation times|split R-hat|effective sample size' "$cat_p/cb001/cbfit.log" && tau_cb001=1
[ "$(cell "$table" tau_warning cb001)" = "$tau_cb001" ] || fail "cb001's tau_warning does not match its log"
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
assert r["acceptance_warning"] in ("0", "1")
# cbfit-prepare's starting files leave the convention open and fit the error scales.
assert r["convention_phase_shift"] in ("true", "false") and 0.5 <= float(r["convention_probability"]) <= 1
assert float(r["ZTF_g_error_scale"]) > 0 and float(r["ZTF_r_error_scale"]) > 0
assert abs(float(r["period"]) - 0.3215472) < 1e-5 and r["time_system"]  # cbfit-prepare's ephemeris.json
# From summary.json: ephemeris, convention, error scales, flags.
s = rows["zz_summary"]
expected = {"period": "0.3215472", "period_error": "", "t0": "58921.714152", "t0_error": "0.00012",
            "time_system": "BJD", "ephemeris_method": "refined", "convention_phase_shift": "true",
            "convention_probability": "0.8125", "ZTF_g_error_scale": "1.25",
            "tau_warning": "0", "acceptance_warning": "0", "q": rows["cb001"]["q"]}
got = {k: s[k] for k in expected}
assert got == expected, got
# From the star's ephemeris.json and convention.json.
c = rows["cb003"]
assert (c["period"], c["t0"], c["period_error"], c["time_system"], c["ephemeris_method"]) == \
    ("0.41", "1500.25", "2e-06", "BTJD", "periodogram"), c
assert (c["convention_phase_shift"], c["convention_probability"]) == ("false", "0.6"), c
# The columns known before keep their places.
header = next(csv.reader(open(sys.argv[1], newline="")))
assert header[:10] == ["star", "status", "message", "seconds", "cpu_seconds", "seed", "r^2", "q", "q_plus", "q_minus"]
PY
echo "== catalogue: catalogue.ecsv read back with astropy"
/usr/bin/python3 - "$table" "$cat_p/catalogue.ecsv" <<'PY' || fail "catalogue.ecsv does not read back as it should"
import csv, sys
import numpy as np
from astropy.table import Table
import astropy.units as u
rows = list(csv.DictReader(open(sys.argv[1], newline="")))
t = Table.read(sys.argv[2], format="ascii.ecsv")
assert list(t["star"]) == [r["star"] for r in rows]
assert t.colnames == list(rows[0].keys()), set(t.colnames) ^ set(rows[0].keys())
assert t["seed"].dtype == np.uint64
by_star = {s: i for i, s in enumerate(t["star"])}
assert int(t["seed"][by_star["zz_summary"]]) == 18446744073709551557      # beyond double precision
assert int(t["seed"][by_star["cb002"]]) == int(rows[by_star["cb002"]]["seed"])
assert t["seed"].mask[by_star["zz_failed"]]
assert t["incl"].unit == u.deg and t["t1"].unit == u.K and t["period"].unit == u.day and t["seconds"].unit == u.s
assert t["q"].unit is None and t["q"].description.startswith("mass ratio")
assert t["tau_warning"].dtype == bool and bool(t["tau_warning"][by_star["zz_summary"]]) is False
for name in ("q", "incl", "r^2", "ZTF_g_error_scale"):
    for i, r in enumerate(rows):
        if r[name] != "":
            assert float(t[name][i]) == float(r[name]), (name, r["star"])
print(f"catalogue.ecsv: {len(t)} rows, {len(t.colnames)} columns; seed {t['seed'].dtype}, incl in {t['incl'].unit}")
PY
echo "== catalogue: catalogue.html in headless Chromium"
/usr/bin/python3 "$here/tests/overview_browser.py" "$cat_p" q || fail "catalogue.html failed in the browser"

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
daemons=$(cat "$slurm_state"/slurmd.pid "$slurm_state"/slurmctld.pid)
"$here/slurm-local.sh" stop "$slurm_state"
slurm_started=0
for pid in $daemons; do
  ! readlink "/proc/$pid/exe" >/dev/null 2>&1 || fail "slurm-local.sh stop left daemon $pid running"  # a zombie has none
done
echo "test-catalogue: passed"
