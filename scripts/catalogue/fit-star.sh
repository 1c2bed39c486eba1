#!/usr/bin/env bash
# Fits one star of a catalogue: runs cbfit in the star's folder unless its result is complete.
#
#   fit-star.sh [--retry-failed] STAR_DIR
#
# cbfit is taken from $CBFIT (default: cbfit on the PATH). A result is complete when Par_output.csv
# is newer than every input (data.json, Par_input.csv, bandpass.txt, Input_Data/*). A star whose
# last run failed (fit.status newer than its inputs, with status=failed) is skipped unless
# --retry-failed is given. Each run leaves in the star's folder:
#   cbfit.log    the run's standard output and error
#   fit.status   key=value lines: status (ok or failed), exit, seconds (wall), cpu_seconds (user +
#                system), host, message (the text of cbfit's error line when it failed)
# When $CBFIT_PRUNE names files (space-separated, relative to the star's folder, e.g.
# "step1.h5 MCMC_result.csv *.png"; patterns match inside the star's folder), they are deleted
# after a successful fit to save storage. The inputs, Par_output.csv, fit.status and cbfit.log are
# never deleted, so the result stays complete.
# Exit status: 0 when the star is done or skipped, 1 when its fit failed, 2 for bad usage.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/catalogue/star-state.sh
source "$here/star-state.sh"

retry=0
if [ "${1:-}" = --retry-failed ]; then retry=1; shift; fi
[ $# -eq 1 ] || { echo "usage: $0 [--retry-failed] STAR_DIR" >&2; exit 2; }
star=$1
[ -d "$star" ] || { echo "fit-star.sh: $star is not a folder" >&2; exit 2; }
cbfit=${CBFIT:-cbfit}

state=$(star_state "$star")
case "$state" in
  ok) echo "$star: complete, skipped"; exit 0 ;;
  failed) if [ "$retry" = 0 ]; then echo "$star: failed before, skipped (--retry-failed retries it)"; exit 0; fi ;;
esac

start=$(date +%s.%N)
# bash's time keyword reports the fit's CPU time (user + system, children included), the
# load-independent cost of the star.
TIMEFORMAT='%3U %3S'
{ time { ( cd "$star" && exec "$cbfit" ) > "$star/cbfit.log" 2> "$star/cbfit.err"; }; } 2> "$star/cbfit.cpu"
code=$?
seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
cpu_seconds=$(awk 'NF == 2 { printf "%.2f", $1 + $2 }' "$star/cbfit.cpu")
rm -f "$star/cbfit.cpu"
# The message: cbfit's error line, else the last line of the error stream that is not progress.
message=$(grep -m 1 '^cbfit: error: ' "$star/cbfit.err" | sed 's/^cbfit: error: //' || true)
[ -n "$message" ] || message=$(grep -v '^[[:space:]]*$' "$star/cbfit.err" | grep -v '%|' | tail -n 1 || true)
message=$(printf '%s' "$message" | tr -d '\r\n')
cat "$star/cbfit.err" >> "$star/cbfit.log"
rm -f "$star/cbfit.err"
if [ "$code" = 0 ] && [ "$(star_state "$star")" = ok ]; then
  status=ok
  message=
  set -f
  names=(${CBFIT_PRUNE:-})
  set +f
  for name in "${names[@]}"; do
    case "$name" in */*|..|.) continue ;; esac
    for file in "$star"/$name; do  # a pattern such as *.png matches inside the star's folder only
      case "$(basename "$file")" in
        Par_output.csv|data.json|Par_input.csv|bandpass.txt|fit.status|cbfit.log) ;;  # never these
        *) [ -f "$file" ] && rm -f -- "$file" ;;
      esac
    done
  done
else
  status=failed
  [ "$code" = 0 ] && message="cbfit ended without a complete Par_output.csv"
  [ -n "$message" ] || message="cbfit exited with status $code"
fi
{
  echo "status=$status"
  echo "exit=$code"
  echo "seconds=$seconds"
  echo "cpu_seconds=$cpu_seconds"
  echo "host=$(hostname -s)"
  echo "message=$message"
} > "$star/fit.status.tmp" && mv "$star/fit.status.tmp" "$star/fit.status"
echo "$star: $status in ${seconds} s${message:+ ($message)}"
[ "$status" = ok ]
