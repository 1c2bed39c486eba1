#!/usr/bin/env bash
# Peak memory of cbfit reading a long Par_input.csv (only its first row is used):
#   bash bench/inputs/par_input_memory.sh [CBFIT] [MiB]
# Lays out a run folder whose one band has no model, so the run ends right after the starting
# values are read (before any model is opened), and prints the peak resident set size of the
# run as GNU time measures it.
set -euo pipefail
cbfit=${1:-build/cbfit}
mib=${2:-50}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/Input_Data"
printf 'Phase,Flux,err\n0.25,0.97,0.01\n0.75,0.96,0.01\n' > "$dir/Input_Data/no_such_band.csv"
printf '{"phase_shift": false, "l3": [0, 0.5]}\n' > "$dir/data.json"
python3 - "$dir/Par_input.csv" "$mib" <<'PY'
import sys
path, mib = sys.argv[1], int(sys.argv[2])
row = "0.5,6000,80,0.9,0.1,90,0,10,0.9,0\n"
with open(path, "w") as f:
    f.write("q,t1,incl,t2_t1,f,colat,long,radius,relteff,l3\n-1,6100,-1,0.98,0.3,90,45,12,0.92,-1\n")
    f.write(row * (mib * 1024 * 1024 // len(row)))
PY
cbfit=$(realpath "$cbfit")
size=$(stat -c %s "$dir/Par_input.csv")
peak=$(cd "$dir" && { /usr/bin/time -f '%M' "$cbfit" > /dev/null 2> err.txt || true; } && tail -1 err.txt)
echo "Par_input.csv: $((size / 1048576)) MiB; peak resident set: $((peak / 1024)) MiB ($(head -1 "$dir/err.txt"))"
