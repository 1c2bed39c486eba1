#!/usr/bin/env bash
# Prepares the catalogue example: one star folder per line of stars.csv under CATALOGUE, each
# band's time series folded and normalised by cbfit-prepare, with starting data.json and
# Par_input.csv (t1 fixed at the catalogue's value). Further options go to every cbfit-prepare
# call, e.g. the sampler's size for the starting data.json:
#
#   examples/catalogue/prepare.sh CATALOGUE [cbfit-prepare options...]
#
# cbfit-prepare is taken from $CBFIT_PREPARE (default: build/cbfit-prepare of this repository).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 CATALOGUE [cbfit-prepare options...]" >&2; exit 2; }
catalogue=$1
shift
prepare=${CBFIT_PREPARE:-$repo/build/cbfit-prepare}
mkdir -p "$catalogue"
tail -n +2 "$here/stars.csv" | while IFS=, read -r star period epoch t1; do
  for series in "$here/timeseries/${star}"_*.csv; do
    band=$(basename "$series" .csv)
    band=${band#"${star}_"}
    "$prepare" --input "$series" --band "$band" --period "$period" --epoch "$epoch" --refine-epoch \
      --t1 "$t1" --out "$catalogue/$star" "$@"
  done
done
