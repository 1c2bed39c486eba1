#!/usr/bin/env bash
# Fits every star of a catalogue that has no complete result yet, as a Slurm job array: one task
# per chunk of stars, each task running fit-star.sh on its stars one after the other.
#
#   submit.sh [options] CATALOGUE
#
#   --chunk N            stars per array task (default 1); use tens for short fits, so that the
#                        scheduler is not asked for 100,000 tasks
#   --partition NAME     partition (default: the cluster's default)
#   --time T             wall time per task, sbatch's form (default 01:00:00)
#   --mem M              memory per task, sbatch's form (default 1G)
#   --cpus-per-task C    cores per task (default: the largest "threads" value of the pending
#                        stars' data.json; set "threads" in every star so that a fit stays on its
#                        cores, since cbfit otherwise sizes its pool by the whole node)
#   --max-running M      at most M tasks at once (sbatch --array=...%M)
#   --retry-failed       fit again the stars whose last run failed
#   --prune "FILES"      delete these outputs of each successful fit (see fit-star.sh)
#   --cbfit PATH         the cbfit executable, on a file system the nodes share
#   --wait               wait until every task has left the queue, then report
#
# The star list (NUL-terminated absolute paths) and the tasks' output go to CATALOGUE/slurm/. Prints the job id. Resubmitting
# after a stop, a time-out or a node failure fits only the stars still without a complete result.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=scripts/catalogue/star-state.sh
source "$here/star-state.sh"

chunk=1 partition= time_limit=01:00:00 mem=1G cpus= max_running= retry= wait=0
cbfit=${CBFIT:-}
while [ $# -gt 1 ]; do
  case "$1" in
    --chunk) chunk=$2; shift 2 ;;
    --partition) partition=$2; shift 2 ;;
    --time) time_limit=$2; shift 2 ;;
    --mem) mem=$2; shift 2 ;;
    --cpus-per-task) cpus=$2; shift 2 ;;
    --max-running) max_running=$2; shift 2 ;;
    --retry-failed) retry=--retry-failed; shift ;;
    --prune) export CBFIT_PRUNE=$2; shift 2 ;;
    --cbfit) cbfit=$2; shift 2 ;;
    --wait) wait=1; shift ;;
    *) echo "submit.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -eq 1 ] || { echo "usage: $0 [options] CATALOGUE (see the head of this script)" >&2; exit 2; }
catalogue=$(cd "$1" && pwd)
for pair in "chunk:$chunk" "cpus-per-task:${cpus:-1}" "max-running:${max_running:-1}"; do
  case "${pair#*:}" in [1-9]|[1-9][0-9]*) ;; *) echo "submit.sh: option --${pair%%:*}: a positive whole number, not '${pair#*:}'" >&2; exit 2 ;; esac
done
if [ -z "$cbfit" ]; then
  if [ -x "$repo/build/cbfit" ]; then cbfit=$repo/build/cbfit; else cbfit=$(command -v cbfit || true); fi
fi
[ -n "$cbfit" ] && [ -x "$cbfit" ] || { echo "submit.sh: no cbfit executable (give --cbfit PATH)" >&2; exit 2; }
cbfit=$(cd "$(dirname "$cbfit")" && pwd)/$(basename "$cbfit")
command -v sbatch >/dev/null || { echo "submit.sh: sbatch is missing: no Slurm here" >&2; exit 2; }

mkdir -p "$catalogue/slurm"
list=$catalogue/slurm/stars-$(date +%Y%m%d-%H%M%S)-$$.list  # NUL-terminated absolute paths
counts=$(mktemp)
odd=0
/usr/bin/python3 "$here/catalogue_state.py" pending -0 $retry "$catalogue" > "$list" 2> "$counts" || odd=$?
[ "$odd" -le 1 ] || { cat "$counts" >&2; rm -f "$counts" "$list"; exit 2; }
sed 's/^/submit.sh: /' "$counts" >&2
rm -f "$counts"
mapfile -d '' -t pending < "$list"
count=${#pending[@]}
if [ "$count" = 0 ]; then rm -f "$list"; exit "$odd"; fi
[ -n "$cpus" ] || cpus=$(most_threads "$list")
tasks=$(( (count + chunk - 1) / chunk ))
array=0-$(( tasks - 1 ))${max_running:+%$max_running}

args=(--parsable --array="$array" --time="$time_limit" --mem="$mem" --cpus-per-task="$cpus"
      --output="$catalogue/slurm/%A_%a.out" --export=ALL)
[ -n "$partition" ] && args+=(--partition="$partition")
# The tasks' settings travel in the environment (--export=ALL), which keeps any byte of a path.
job=$(STAR_LIST=$list CHUNK=$chunk FIT_STAR=$here/fit-star.sh CBFIT=$cbfit RETRY=$retry CBFIT_PRUNE=${CBFIT_PRUNE:-} \
      sbatch "${args[@]}" "$here/array-task.sbatch")
job=${job%%;*}
echo "submit.sh: job $job, array $array, $chunk star(s) per task, $cpus cpu(s) per task" >&2
echo "$job"
[ "$wait" = 1 ] || exit "$odd"

while [ -n "$(squeue -h -j "$job" 2>/dev/null)" ]; do sleep 0.5; done
# The submitted stars that still have no complete result.
declare -A submitted=()
for star in "${pending[@]}"; do submitted[$star]=1; done
mapfile -d '' -t still < <(/usr/bin/python3 "$here/catalogue_state.py" pending -0 --retry-failed "$catalogue" 2>/dev/null)
missing=()
for star in "${still[@]}"; do [ -z "${submitted[$star]:-}" ] || missing+=("$star"); done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "submit.sh: not complete after the job:" >&2
  printf '%s\n' "${missing[@]}" >&2
  exit 1
fi
exit "$odd"
