#!/usr/bin/env bash
# Fits one star of a catalogue: runs cbfit in the star's folder unless its result is complete.
#
#   fit-star.sh [--retry-failed] STAR_DIR
#
# cbfit is taken from $CBFIT (default: cbfit on the PATH). A star is done when Par_output.csv is
# newer than every input (data.json, Par_input.csv, bandpass.txt, Input_Data/*) and its status
# says ok (summary.json's "status" when the run wrote one, else fit.status; see
# catalogue_state.py). A star whose last run failed (fit.status newer than its inputs, with
# status=failed) is skipped unless --retry-failed is given.
#
# While it works on a star, fit-star.sh holds an flock on the star's fit.lock; a second runner
# (another run.sh, or a Slurm task beside it) that finds the lock held skips the star and touches
# none of its files. Each run leaves in the star's folder:
#   cbfit.log    the run's standard output and error
#   fit.status   key=value lines: status (running while the fit goes on, then ok or failed), exit,
#                seconds (wall), cpu_seconds (user + system), host, message (the text of cbfit's
#                error line when it failed)
# Every file it writes is created anew (a temporary file renamed into place, or the old entry
# removed first): a link planted under one of these names is replaced, never written through.
# When $CBFIT_PRUNE names files (space-separated, relative to the star's folder, e.g.
# "step1.h5 MCMC_result.csv *.png"; patterns match inside the star's folder), they are deleted
# after a successful fit to save storage. The inputs, Par_output.csv, summary.json, fit.status and
# cbfit.log are never deleted, so the result stays complete.
# Exit status: 0 when the star is done or skipped, 1 when its fit failed, 2 for bad usage.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
state_py=$here/catalogue_state.py

retry=0
if [ "${1:-}" = --retry-failed ]; then retry=1; shift; fi
[ $# -eq 1 ] || { echo "usage: $0 [--retry-failed] STAR_DIR" >&2; exit 2; }
star=$1
case "$star" in /*) ;; *) star=$PWD/$star ;; esac  # no command substitution: a name may end in a newline
[ -d "$star" ] || { echo "fit-star.sh: $star is not a folder" >&2; exit 2; }
cbfit=${CBFIT:-cbfit}

# One runner per star: the lock stays held (also by cbfit, which inherits it) until the fit ends.
lock=$star/fit.lock
if [ -L "$lock" ] || { [ -e "$lock" ] && [ ! -f "$lock" ]; }; then
  echo "$star: fit.lock is not a regular file; not fitted" >&2
  exit 1
fi
exec 9<>"$lock" || { echo "$star: cannot open fit.lock; not fitted" >&2; exit 1; }
if ! flock -n 9; then
  echo "$star: being fitted by another runner, skipped"
  exit 0
fi

state=$(/usr/bin/python3 "$state_py" state "$star")
case "$state" in
  ok) echo "$star: complete, skipped"; exit 0 ;;
  failed) if [ "$retry" = 0 ]; then echo "$star: failed before, skipped (--retry-failed retries it)"; exit 0; fi ;;
  unreadable) echo "$star: unreadable, not fitted"; exit 1 ;;
esac

tmp_files=()
file_mode=$(printf '%04o' $(( 0666 & ~$(umask) )))  # mktemp's 0600 is not what the user asked for
cleanup() { [ "${#tmp_files[@]}" -eq 0 ] || rm -f -- "${tmp_files[@]}"; }
trap cleanup EXIT
# Sets variable $2 to a new temporary file in the star's folder (mktemp creates it exclusively),
# removed at exit.
new_tmp() {
  local file
  file=$(mktemp "$star/.$1.XXXXXX") || { echo "$star: cannot create a temporary file" >&2; exit 1; }
  tmp_files+=("$file")
  printf -v "$2" '%s' "$file"
}
# Writes standard input to file $1 of the star's folder through a temporary file and a rename.
write_atomically() {
  local tmp
  new_tmp "$1" tmp
  cat >> "$tmp" && chmod "$file_mode" "$tmp" && mv -f -T -- "$tmp" "$star/$1"
}

write_atomically fit.status < <(printf 'status=running\nhost=%s\n' "$(hostname -s)") ||
  { echo "$star: cannot write fit.status" >&2; exit 1; }
new_tmp cbfit.err err
new_tmp cbfit.cpu cpu
log=$star/cbfit.log
rm -f -- "$log" 2>/dev/null
if ! (set -C; : > "$log") 2>/dev/null; then
  echo "$star: cannot create cbfit.log anew (is it a folder?)" >&2
  write_atomically fit.status < <(printf 'status=failed\nexit=\nseconds=\ncpu_seconds=\nhost=%s\nmessage=%s\n' \
    "$(hostname -s)" "cannot create cbfit.log")
  exit 1
fi

start=$(date +%s.%N)
# bash's time keyword reports the fit's CPU time (user + system, children included), the
# load-independent cost of the star.
TIMEFORMAT='%3U %3S'
{ time { ( cd "$star" && exec "$cbfit" ) >> "$log" 2>> "$err"; }; } 2>> "$cpu"
code=$?
seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
cpu_seconds=$(awk 'NF == 2 { printf "%.2f", $1 + $2 }' "$cpu")
# The message: cbfit's error line, else the last line of the error stream that is not progress.
message=$(grep -a -m 1 '^cbfit: error: ' "$err" | sed 's/^cbfit: error: //' || true)
[ -n "$message" ] || message=$(grep -a -v '^[[:space:]]*$' "$err" | grep -a -v '%|' | tail -n 1 || true)
message=$(printf '%s' "$message" | tr -d '\r\n')
cat "$err" >> "$log"
if [ "$code" = 0 ] && why=$(/usr/bin/python3 "$state_py" complete "$star"); then
  status=ok
  message=
  set -f
  names=(${CBFIT_PRUNE:-})
  set +f
  for name in "${names[@]}"; do
    case "$name" in */*|..|.) continue ;; esac
    for file in "$star"/$name; do  # a pattern such as *.png matches inside the star's folder only
      case "$(basename "$file")" in
        Par_output.csv|data.json|Par_input.csv|bandpass.txt|fit.status|fit.lock|cbfit.log|summary.json|ephemeris.json|convention.json) ;;  # never these
        *) [ -f "$file" ] && rm -f -- "$file" ;;
      esac
    done
  done
else
  status=failed
  [ "$code" = 0 ] && message="cbfit ended without a complete result: ${why:-no Par_output.csv}"
  [ -n "$message" ] || message="cbfit exited with status $code"
fi
write_atomically fit.status < <(
  echo "status=$status"
  echo "exit=$code"
  echo "seconds=$seconds"
  echo "cpu_seconds=$cpu_seconds"
  echo "host=$(hostname -s)"
  echo "message=$message"
) || { echo "$star: cannot write fit.status" >&2; exit 1; }
echo "$star: $status in ${seconds} s${message:+ ($message)}"
[ "$status" = ok ]
