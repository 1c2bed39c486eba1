#!/usr/bin/env bash
# The output phase of two cbfit binaries side by side (interleaved, so that the load of the
# machine falls on both alike): everything a run does after sampling (diagnostics, figures, tables,
# summaries), and the best-fit figure lc.png alone, timed from the files the program opens
# (strace of openat only; the phase runs from opening convergence.csv to the exit, lc.png from
# the last Residual_<band>.csv to the next file opened after lc.png).
#
#   bench/output_phase.sh OLD NEW [repeats]
#
# Fits: the example (examples/contact_binary, "seed": 1234), and three bands of 100,000 points
# each (the example's curves resampled, q and the third lights free, short chains). Prints the
# median of the repeats (default 3) per binary, and whether the fixed-form outputs of the example
# (console, Par_output.csv, MCMC_result.csv, lc.png, step2_corner.png) are byte-identical.
# OLD and NEW each need an O_model folder (or link) beside them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
old=$(realpath "${1:?the previous binary}")
new=$(realpath "${2:?the new binary}")
repeats=${3:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/cbfit-output-phase.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "load: $(uptime)"

make_example() {
  mkdir -p "$1"
  cp -r "$here/examples/contact_binary/." "$1/"
  python3 - "$1/data.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1])); d["seed"] = 1234
json.dump(d, open(sys.argv[1], "w"), indent=1)
PY
}

make_dense() {
  mkdir -p "$1/Input_Data"
  python3 - "$here/examples/contact_binary" "$1" <<'PY'
import bisect, csv, json, random, sys
src, dst = sys.argv[1], sys.argv[2]
rng = random.Random(1)
for b in ["SDSS_g", "SDSS_r", "SDSS_i"]:
    with open(f"{src}/Input_Data/{b}.csv") as f:
        rows = sorted(tuple(float(v) for v in (r["Phase"], r["Flux"], r["err"])) for r in csv.DictReader(f))
    ph = [r[0] for r in rows]; fl = [r[1] for r in rows]; err = sorted(r[2] for r in rows)[len(rows) // 2]
    out = []
    for _ in range(100000):
        t = rng.random()
        j = max(1, min(len(ph) - 1, bisect.bisect_left(ph, t)))
        a = (t - ph[j - 1]) / (ph[j] - ph[j - 1]) if ph[j] > ph[j - 1] else 0.0
        out.append((t, fl[j - 1] + a * (fl[j] - fl[j - 1]) + rng.gauss(0, err), err))
    with open(f"{dst}/Input_Data/{b}.csv", "w") as f:
        f.write("Phase,Flux,err\n")
        for r in sorted(out): f.write("%.6f,%.6f,%.6f\n" % r)
open(f"{dst}/bandpass.txt", "w").write("SDSS_g\nSDSS_r\nSDSS_i\n")
d = json.load(open(f"{src}/data.json"))
d.update({"seed": 1234, "MCMC1_nwalkers": 8, "MCMC1_run_times": 501, "MCMC2_nwalkers": 8, "MCMC2_run_times": 20})
json.dump(d, open(f"{dst}/data.json", "w"), indent=1)
open(f"{dst}/Par_input.csv", "w").write("q,t1,incl,t2_t1,f,colat,long,radius,relteff,l3\n"
                                        "-1,6200,78,0.97,0.35,90,270,20,0.85,-1\n")
PY
}

# timed BINARY FOLDER -> "output_phase_seconds lc_png_seconds"
timed() {
  local binary=$1 folder=$2
  rm -f "$folder"/step1.h5 "$folder"/step2.h5
  (cd "$folder" && strace -f -tt --seccomp-bpf -e trace=openat,exit_group -o "$folder/trace.txt" "$binary" \
    >"$folder/console.txt" 2>"$folder/progress.txt")
  python3 - "$folder/trace.txt" <<'PY'
import re, sys
def seconds(stamp):
    h, m, s = stamp.split(":"); return int(h) * 3600 + int(m) * 60 + float(s)
events = []
for line in open(sys.argv[1]):
    parts = line.split(None, 2)
    if len(parts) < 3 or "ENOENT" in line: continue
    what = re.search(r'openat\([^,]*, "([^"]*)"', parts[2])
    events.append((seconds(parts[1]), what.group(1) if what else ("exit" if "exit_group" in parts[2] else "")))
start = next(t for t, f in events if f.endswith("convergence.csv"))
end = next(t for t, f in events if f == "exit")
residual = max(i for i, (t, f) in enumerate(events) if "Residual_" in f)
lc = next(i for i, (t, f) in enumerate(events) if f.endswith("lc.png"))
after = next(t for t, f in events[lc + 1:] if f and f != "exit")
print("%.3f %.3f" % (end - start, after - events[residual][0]))
PY
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for kind in example dense; do
  for tag in old new; do "make_$kind" "$work/$kind-$tag"; done
  : >"$work/$kind-old.times"; : >"$work/$kind-new.times"
  for ((r = 0; r < repeats; ++r)); do
    timed "$old" "$work/$kind-old" >>"$work/$kind-old.times"
    timed "$new" "$work/$kind-new" >>"$work/$kind-new.times"
  done
  for tag in old new; do
    phase=$(cut -d' ' -f1 "$work/$kind-$tag.times" | median)
    lc=$(cut -d' ' -f2 "$work/$kind-$tag.times" | median)
    echo "$kind ($tag): output phase $phase s, lc.png $lc s"
  done
done
for f in console.txt Par_output.csv MCMC_result.csv lc.png step2_corner.png; do
  if cmp -s "$work/example-old/$f" "$work/example-new/$f"; then echo "example $f: byte-identical"
  else echo "example $f: DIFFERS"; fi
done
