#!/bin/bash
# A Slurm job array that runs one lumocli sync per key range: task i takes
# line i + 1 of the ranges file that `lumocli bucket split --ranges` wrote.
#
#   set -euo pipefail
#   lumocli bucket split lumo://src/data/ --parts 8 --ranges | shuf > ranges
#   n=$(wc -l < ranges)
#   sbatch --array=0-$((n - 1)) docs/range-array.sbatch ranges lumo://src/data/ /srv/data
#
# The split stops the recipe when it fails (nothing is submitted); the task
# stops when the array is not exactly as long as the file, so that no range is
# left out and none runs twice. `shuf` spreads the ranges that start together
# over the key space. A task that failed or was killed runs again by itself:
#
#   scontrol requeue JOBID_INDEX
#
# and syncs only what its range still lacks.
#SBATCH --job-name=lumocli-ranges
#SBATCH --requeue
#SBATCH --cpus-per-task=1
#SBATCH --mem=64M
set -euo pipefail
ranges=$1 source=$2 destination=$3
: "${SLURM_ARRAY_TASK_ID:?run as a job array: sbatch --array=0-(N-1)}"
lines=$(wc -l < "$ranges")
if [ "${SLURM_ARRAY_TASK_MIN}" -ne 0 ] || [ "${SLURM_ARRAY_TASK_MAX}" -ne $((lines - 1)) ] ||
  [ "${SLURM_ARRAY_TASK_COUNT}" -ne "$lines" ]; then
  echo "the array must be --array=0-$((lines - 1)), one task per line of $ranges" >&2
  exit 1
fi
line=$(sed -n "$((SLURM_ARRAY_TASK_ID + 1))p" "$ranges")
tab=$'\t'
case $line in
  *"$tab"*) ;;
  *) echo "no range $SLURM_ARRAY_TASK_ID in $ranges" >&2; exit 1 ;;
esac
exec lumocli sync --jobs 16 --from="${line%%"$tab"*}" --to="${line#*"$tab"}" "$source" "$destination"
