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
#   fit.status   key=value lines: status (ok or failed), exit, seconds, host, message (the last
#                line of the error stream when it failed)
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
( cd "$star" && exec "$cbfit" ) > "$star/cbfit.log" 2> "$star/cbfit.err"
code=$?
seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
message=$(grep -v '^[[:space:]]*$' "$star/cbfit.err" | grep -v '%|' | tail -n 1 | tr -d '\r')
cat "$star/cbfit.err" >> "$star/cbfit.log"
rm -f "$star/cbfit.err"
if [ "$code" = 0 ] && [ "$(star_state "$star")" = ok ]; then
  status=ok
  message=
else
  status=failed
  [ "$code" = 0 ] && message="cbfit ended without a complete Par_output.csv"
  [ -n "$message" ] || message="cbfit exited with status $code"
fi
{
  echo "status=$status"
  echo "exit=$code"
  echo "seconds=$seconds"
  echo "host=$(hostname -s)"
  echo "message=$message"
} > "$star/fit.status.tmp" && mv "$star/fit.status.tmp" "$star/fit.status"
echo "$star: $status in ${seconds} s${message:+ ($message)}"
[ "$status" = ok ]
