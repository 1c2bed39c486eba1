#!/usr/bin/env bash
# Fits every star of a catalogue that has no complete result yet, on this machine, with GNU
# parallel. A catalogue is a folder of star folders, each a normal cbfit run folder.
#
#   run.sh [--jobs N] [--retry-failed] [--cbfit PATH] CATALOGUE
#
#   --jobs N         stars fitted at once. Default: the machine's cores divided by the stage-2
#                    threads of one fit, i.e. the largest "threads" value in the pending stars'
#                    data.json (a star without that key may use every core: then one at a time).
#   --retry-failed   fit again the stars whose last run failed (otherwise they are skipped)
#   --prune "FILES"  delete these outputs of each successful fit, e.g. "step1.h5 MCMC_result.csv"
#                    (see fit-star.sh; Par_output.csv always stays)
#   --cbfit PATH     the cbfit executable (default: $CBFIT, else build/cbfit of this repository,
#                    else cbfit on the PATH)
#
# Stopping it (Ctrl-C, or a killed job) loses nothing: the next call fits the stars that are still
# without a complete result. GNU parallel's job log (one line per fit: start, run time, exit
# status) goes to CATALOGUE/parallel.joblog. A star that another runner is fitting is skipped
# (fit-star.sh's lock). Exit status 0 when every star is done, 1 when a fit failed or a star could
# not be examined (it is named on the error stream; the other stars are fitted), 2 for bad usage.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=scripts/catalogue/star-state.sh
source "$here/star-state.sh"

jobs=
retry=
cbfit=${CBFIT:-}
while [ $# -gt 1 ]; do
  case "$1" in
    --jobs) jobs=$2; shift 2 ;;
    --retry-failed) retry=--retry-failed; shift ;;
    --prune) export CBFIT_PRUNE=$2; shift 2 ;;
    --cbfit) cbfit=$2; shift 2 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -eq 1 ] || { echo "usage: $0 [--jobs N] [--retry-failed] [--cbfit PATH] CATALOGUE" >&2; exit 2; }
catalogue=$(cd "$1" && pwd)
if [ -z "$cbfit" ]; then
  if [ -x "$repo/build/cbfit" ]; then cbfit=$repo/build/cbfit; else cbfit=$(command -v cbfit || true); fi
fi
[ -n "$cbfit" ] && [ -x "$cbfit" ] || { echo "run.sh: no cbfit executable (give --cbfit PATH)" >&2; exit 2; }
cbfit=$(cd "$(dirname "$cbfit")" && pwd)/$(basename "$cbfit")
command -v parallel >/dev/null || { echo "run.sh: GNU parallel is missing (apt-get install parallel)" >&2; exit 2; }
case "$jobs" in ''|[1-9]|[1-9][0-9]*) ;; *) echo "run.sh: option --jobs: a positive whole number, not '$jobs'" >&2; exit 2 ;; esac

# The stars to fit (one process stats every star's files), NUL-separated: a folder name may hold
# a newline. Unreadable stars are reported by catalogue_state.py and make the exit status 1.
list=$(mktemp)
counts=$(mktemp)
trap 'rm -f "$list" "$counts"' EXIT
odd=0
/usr/bin/python3 "$here/catalogue_state.py" pending -0 $retry "$catalogue" > "$list" 2> "$counts" || odd=$?
[ "$odd" -le 1 ] || { cat "$counts" >&2; exit 2; }
head -n -1 "$counts" >&2
echo "run.sh: $(tail -n 1 "$counts")"
mapfile -d '' -t pending < "$list"
[ "${#pending[@]}" -gt 0 ] || exit "$odd"

cores=$(nproc)
if [ -z "$jobs" ]; then
  threads=$(most_threads "$list")
  jobs=$(( cores / threads ))
  [ "$jobs" -ge 1 ] || jobs=1
  echo "run.sh: $jobs at once ($cores cores, up to $threads stage-2 threads per fit)"
fi

export CBFIT=$cbfit
command=("$here/fit-star.sh")
[ -z "$retry" ] || command+=(--retry-failed)
failed=0
[ ! -L "$catalogue/parallel.joblog" ] || rm -f "$catalogue/parallel.joblog"  # never written through a link
parallel --will-cite -0 -q --jobs "$jobs" --joblog "$catalogue/parallel.joblog" --line-buffer \
  "${command[@]}" {} < "$list" || failed=1
[ "$failed" = 0 ] && [ "$odd" = 0 ]
