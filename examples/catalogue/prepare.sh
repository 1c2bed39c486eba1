#!/usr/bin/env bash
# Prepares the catalogue example: one star folder per line of stars.csv under CATALOGUE, each
# band's time series folded and normalised by cbfit-prepare, with starting data.json and
# Par_input.csv (t1 fixed at the catalogue's value). The star's first band fixes its ephemeris
# (the catalogue's period and epoch, the epoch refined; the periodogram's when none is listed);
# the other bands are folded with it. A table <star>_mixed.csv holds both ZTF bands (column
# filtercode: zg, zr); prepare_options.txt adds options per star (cb006: --segment-gap 100).
# Further options go to every cbfit-prepare call, e.g. the sampler's size for the starting
# data.json:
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
  ephemeris=()
  [ -n "$period" ] && ephemeris=(--period "$period" --epoch "$epoch" --refine-epoch)
  read -r -a own < <(sed -n "s/^$star //p" "$here/prepare_options.txt"; echo)
  for series in "$here/timeseries/${star}"_*.csv; do
    name=$(basename "$series" .csv)
    name=${name#"${star}_"}
    if [ "$name" = mixed ]; then
      for pair in zg:ZTF_g zr:ZTF_r; do
        "$prepare" --input "$series" --band "${pair#*:}" --filter-column filtercode --filter-value "${pair%%:*}" \
          "${ephemeris[@]}" "${own[@]}" --t1 "$t1" --out "$catalogue/$star" "$@"
      done
    else
      "$prepare" --input "$series" --band "$name" "${ephemeris[@]}" "${own[@]}" --t1 "$t1" \
        --out "$catalogue/$star" "$@"
    fi
  done
done
