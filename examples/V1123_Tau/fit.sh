#!/usr/bin/env bash
# Fits V1123 Tau from the shared light curves with the recommended settings for a real star
# (prepare_run.py says which) and prints the convention chosen and the summary.
#
#   examples/V1123_Tau/fit.sh RUN_FOLDER [prepare_run.py options, e.g. --seed 2 --threads 4]
#
# cbfit is taken from $CBFIT (default: build/cbfit of this repository).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 RUN_FOLDER [options]" >&2; exit 2; }
run=$1
shift
cbfit=$(realpath "${CBFIT:-$repo/build/cbfit}")
/usr/bin/python3 "$here/prepare_run.py" "$run" "$@"
cd "$run"
"$cbfit"
cat convention.json
