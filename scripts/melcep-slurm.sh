#!/usr/bin/env bash
# One shard of a corpus through melcep, as a task of a Slurm job array: task K of an array
# 1-N runs `melcep -L LIST -S K/N -d DIR`, which writes DIR/K.list beside the feature files.
#   jid=$(sbatch --parsable --array=1-64 scripts/melcep-slurm.sh corpus.list feats)
#   sbatch --dependency=afterok:$jid --ntasks=16 \
#     --wrap 'cat feats/{1..64}.list >feats/all.list && srun cbtrain-mpi -n 256 @feats/all.list'
# The shard lists concatenated in shard order name the same files, in the same order, as one
# run over the whole list would.
#SBATCH --job-name=melcep
#SBATCH --cpus-per-task=1
#SBATCH --output=melcep-%A_%a.out
set -euo pipefail
list=${1:?usage: sbatch --array=1-N melcep-slurm.sh LIST DIR [melcep options]}
dir=${2:?usage: sbatch --array=1-N melcep-slurm.sh LIST DIR [melcep options]}
shift 2
: "${SLURM_ARRAY_TASK_ID:?run as a Slurm job array: sbatch --array=1-N}"
: "${SLURM_ARRAY_TASK_COUNT:?run as a Slurm job array: sbatch --array=1-N}"
if [ "${SLURM_ARRAY_TASK_MIN:-1}" != 1 ] || [ "${SLURM_ARRAY_TASK_MAX:-$SLURM_ARRAY_TASK_COUNT}" != "$SLURM_ARRAY_TASK_COUNT" ]; then
  echo "melcep-slurm: the array must be 1-N with no gaps" >&2
  exit 1
fi
exec melcep "$@" -L "$list" -S "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" -d "$dir"
