#!/usr/bin/env bash
# One task of a catalogue's Slurm job array: fits its chunk of the star list. Submitted by
# submit.sh, which sets the knobs below on the sbatch command line (those win over these
# defaults) and passes through the environment:
#   STAR_LIST   file of star folders (absolute paths), each ended by a NUL byte
#   CHUNK       stars per task; task i fits entries i*CHUNK+1 .. (i+1)*CHUNK
#   FIT_STAR    path of fit-star.sh; CBFIT the cbfit executable; RETRY "--retry-failed" or empty
#SBATCH --job-name=cbfit-catalogue
#SBATCH --time=01:00:00
#SBATCH --mem=1G
#SBATCH --cpus-per-task=1
#SBATCH --ntasks=1
set -uo pipefail
: "${STAR_LIST:?}" "${FIT_STAR:?}" "${CBFIT:?}" "${SLURM_ARRAY_TASK_ID:?}"
chunk=${CHUNK:-1}
mapfile -d '' -t -s $(( SLURM_ARRAY_TASK_ID * chunk )) -n "$chunk" stars < "$STAR_LIST"
echo "task $SLURM_ARRAY_TASK_ID on $(hostname -s): ${#stars[@]} star(s), ${SLURM_CPUS_PER_TASK:-?} cpu(s)"
failed=0
retry=()
[ -z "${RETRY:-}" ] || retry=(--retry-failed)
for star in "${stars[@]}"; do
  "$FIT_STAR" "${retry[@]}" "$star" || failed=1
done
exit "$failed"
