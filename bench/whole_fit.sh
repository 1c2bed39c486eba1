#!/usr/bin/env bash
# Whole-program figures of two cbfit binaries, timed side by side in one run (interleaved, so that
# the load of the machine falls on both alike). Each mode prints its ratio last.
#
#   bench/whole_fit.sh speedup OLD NEW [repeats]   the example fit (examples/contact_binary):
#       wall time, peak resident set, stage-1 and stage-2 evaluations per second of each binary;
#       last line "fit speed-up = OLD wall / NEW wall" (medians of the repeats, default 3).
#   bench/whole_fit.sh memory OLD NEW               peak resident set of a short fit with 1, 3, 5
#       and 10 bands (the example's curves under other bands' names), every l3 free, then every
#       l3 fixed (so that the corner plot, whose size grows with the free parameters, stays the
#       same); last line "MB per band beyond the first (NEW, 10 bands, l3 fixed) = X".
#   bench/whole_fit.sh scaling OLD NEW              stage-1 steps per second of a 3-band fit with 32
#       walkers at 300 and at 10,000 points per band; last line
#       "cost per step 10000/300 points (NEW) = R".
#
# OLD is the previous commit's binary (build it from that commit and keep a copy outside the
# tree, next to a copy or link of O_model); NEW is this tree's Release build. Every fit runs in a
# scratch folder under ${TMPDIR:-/tmp}. The load of the machine is printed first: measure when it
# is low.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:?mode: speedup, memory or scaling}
old=$(realpath "${2:?the previous binary}")
new=$(realpath "${3:?the new binary}")
repeats=${4:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/cbfit-whole-fit.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "load: $(uptime)"

# run_fit BINARY FOLDER -> prints "wall_seconds max_rss_kb stage1_it_per_s stage2_it_per_s"
run_fit() {
  local binary=$1 folder=$2
  rm -f "$folder"/step1.h5 "$folder"/step2.h5
  (cd "$folder" && /usr/bin/time -f '%e %M' -o time.txt "$binary" >console.txt 2>progress.txt)
  local rates
  # The final line of each stage's progress display ends with "<rate>it/s]".
  rates=$(tr '\r' '\n' <"$folder/progress.txt" | grep -E '^100%' | grep -oE '[0-9.]+it/s' | head -2 | tr -d 'it/s' |
    tr '\n' ' ')
  echo "$(cat "$folder/time.txt") $rates"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# make_folder FOLDER BANDS POINTS STAGE1_WALKERS STAGE1_STEPS STAGE2_WALKERS STAGE2_STEPS
make_folder() {
  local folder=$1 bands=$2 points=$3
  mkdir -p "$folder/Input_Data"
  cp "$here/examples/contact_binary/Par_input.csv" "$folder/"
  python3 - "$here/examples/contact_binary" "$folder" "$bands" "$points" "$4" "$5" "$6" "$7" <<'EOF'
import csv, json, sys, random
src, dst, nbands, points = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
w1, s1, w2, s2 = (int(v) for v in sys.argv[5:9])
names = ["SDSS_g", "SDSS_r", "SDSS_i", "SDSS_z", "Johnson_B", "Johnson_V", "Johnson_R", "Johnson_I", "Cousins_R",
         "Cousins_I", "Gaia_G", "Gaia_BP", "Gaia_RP", "TESS_T", "ZTF_g", "ZTF_r", "ZTF_i", "Kepler_mean",
         "SuperWASP_post2004"][:nbands]
curves = []
for b in ["SDSS_g", "SDSS_r", "SDSS_i"]:
    with open(f"{src}/Input_Data/{b}.csv") as f:
        rows = [tuple(float(v) for v in (r["Phase"], r["Flux"], r["err"])) for r in csv.DictReader(f)]
    curves.append(sorted(rows))
rng = random.Random(1)
for i, name in enumerate(names):
    rows = curves[i % 3]
    if points and points != len(rows):
        # Resample the curve: linear interpolation at uniform phases, noise of the typical error.
        ph = [r[0] for r in rows]; fl = [r[1] for r in rows]; err = sorted(r[2] for r in rows)[len(rows) // 2]
        out = []
        for _ in range(points):
            t = rng.random()
            j = max(1, min(len(ph) - 1, next((k for k, p in enumerate(ph) if p >= t), len(ph) - 1)))
            a = (t - ph[j - 1]) / (ph[j] - ph[j - 1]) if ph[j] > ph[j - 1] else 0.0
            out.append((t, fl[j - 1] + a * (fl[j] - fl[j - 1]) + rng.gauss(0, err), err))
        rows = sorted(out)
    with open(f"{dst}/Input_Data/{name}.csv", "w") as f:
        f.write("Phase,Flux,err\n")
        for r in rows:
            f.write("%.6f,%.6f,%.6f\n" % r)
with open(f"{dst}/bandpass.txt", "w") as f:
    f.write("\n".join(names) + "\n")
settings = json.load(open(f"{src}/data.json"))
settings.update({"MCMC1_nwalkers": w1, "MCMC1_run_times": s1, "MCMC2_nwalkers": w2, "MCMC2_run_times": s2})
json.dump(settings, open(f"{dst}/data.json", "w"))
EOF
}

case "$mode" in
speedup)
  for side in old new; do
    mkdir -p "$work/$side"
    cp -r "$here/examples/contact_binary/." "$work/$side/"
  done
  : >"$work/old.txt"
  : >"$work/new.txt"
  for ((i = 0; i < repeats; i++)); do
    run_fit "$old" "$work/old" >>"$work/old.txt"
    run_fit "$new" "$work/new" >>"$work/new.txt"
  done
  for side in old new; do
    f="$work/$side.txt"
    wall=$(cut -d' ' -f1 "$f" | median)
    rss=$(cut -d' ' -f2 "$f" | median)
    s1=$(cut -d' ' -f3 "$f" | median)
    s2=$(cut -d' ' -f4 "$f" | median)
    awk -v side="$side" -v wall="$wall" -v rss="$rss" -v s1="$s1" -v s2="$s2" 'BEGIN {
      printf "%s: whole fit %.2f s, peak RSS %.0f MB; stage 1 %.0f evaluations/s, stage 2 %.0f evaluations/s (%.2f x stage 1)\n",
        side, wall, rss / 1024, s1 * 40, s2 * 40, s2 / s1 }'
    eval "${side}_wall=$wall"
  done
  awk -v o="$old_wall" -v n="$new_wall" 'BEGIN { printf "fit speed-up = %.2f\n", o / n }'
  ;;
memory)
  for l3 in free fixed; do
    for bands in 1 3 5 10; do
      make_folder "$work/m$l3$bands" "$bands" 0 40 501 40 20
      [ "$l3" = fixed ] && sed -i 's/,-1$/,0.05/' "$work/m$l3$bands/Par_input.csv"
      for side in old new; do
        binary=$old
        [ "$side" = new ] && binary=$new
        read -r _ rss _ <<<"$(run_fit "$binary" "$work/m$l3$bands")"
        echo "$side $l3 $bands $rss" >>"$work/memory.txt"
        awk -v side="$side" -v b="$bands" -v l3="$l3" -v rss="$rss" \
          'BEGIN { printf "%s: %2d bands, l3 %s, peak RSS %.0f MB\n", side, b, l3, rss / 1024 }'
      done
    done
  done
  for l3 in free fixed; do
    for side in old new; do
      awk -v side="$side" -v l3="$l3" '$1 == side && $2 == l3 && $3 == 1 { one = $4 } $1 == side && $2 == l3 && $3 == 10 { ten = $4 }
        END { printf "%s, l3 %s: %.1f MB per band beyond the first (1 to 10 bands)\n", side, l3, (ten - one) / 9 / 1024 }' \
        "$work/memory.txt"
    done
  done
  awk '$1 == "new" && $2 == "fixed" && $3 == 1 { one = $4 } $1 == "new" && $2 == "fixed" && $3 == 10 { ten = $4 }
    END { printf "MB per band beyond the first (NEW, 10 bands, l3 fixed) = %.1f\n", (ten - one) / 9 / 1024 }' "$work/memory.txt"
  ;;
scaling)
  for points in 300 10000; do
    make_folder "$work/p$points" 3 "$points" 32 600 32 20
    for side in old new; do
      binary=$old
      [ "$side" = new ] && binary=$new
      read -r _ _ s1 _ <<<"$(run_fit "$binary" "$work/p$points")"
      echo "$side $points $s1" >>"$work/scaling.txt"
      echo "$side: 3 bands x $points points, 32 walkers: stage 1 $s1 steps/s"
    done
  done
  awk '{ r[$1 "," $2] = $3 } END {
    printf "old: cost per step 10000/300 points = %.2f\n", r["old,300"] / r["old,10000"]
    printf "cost per step 10000/300 points (NEW) = %.2f\n", r["new,300"] / r["new,10000"] }' "$work/scaling.txt"
  ;;
*)
  echo "whole_fit.sh: unknown mode $mode (speedup, memory or scaling)" >&2
  exit 2
  ;;
esac
