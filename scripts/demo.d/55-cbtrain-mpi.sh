#!/usr/bin/env bash
# Codebook training over the ranks of an MPI job: the shipped feature file cut into three files
# of a list, trained alone, on 2 and on 3 ranks (and with several threads a rank); every run
# writes the same codebook bytes, since the cell sums are exact.
set -euo pipefail
DATA=${DATA:-$REPO/tests/data}
echo "cbtrain-mpi: one codebook whatever the number of ranks and threads"
if [ ! -x "$BIN/cbtrain-mpi" ] || ! command -v mpirun >/dev/null; then
  echo "  cbtrain-mpi is not built (Open MPI missing); step not run"
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
fi
export OMPI_MCA_rmaps_base_oversubscribe=1 OMPI_MCA_btl=self,vader

# Three feature files of 200, 1 and 299 vectors, in cbtrain's layout, and their list.
python3 - "$DATA/cbtrain/frames.vec" <<'PY'
import sys
with open(sys.argv[1], "rb") as f:
    n, d = int(f.readline()), int(f.readline())
    order = f.read(1)
    data = f.read()
size = 4 * d
cuts = [0, 200, 201, n]
with open("frames.list", "w") as lst:
    for k in range(3):
        name = "part%d.vec" % (k + 1)
        count = cuts[k + 1] - cuts[k]
        with open(name, "wb") as out:
            out.write(b"%d\n%d\n" % (count, d) + order + data[cuts[k] * size:cuts[k + 1] * size])
        lst.write(name + "\n")
PY
echo "--- frames.list: $(tr '\n' ' ' <frames.list)"
run() {
  local label=$1 out=$2
  shift 2
  "$@" -n 8 -p -c "$out" @frames.list >"$out.txt"
  echo "  $label: $(grep -c distortion "$out.txt") passes, last $(tail -n1 "$out.txt"), $(md5sum <"$out" | cut -c1-12)"
}
run "alone, 1 thread          " one.code env SPEECHKIT_THREADS=1 "$BIN/cbtrain-mpi"
run "2 ranks, 1 thread each   " two.code env SPEECHKIT_THREADS=1 mpirun -np 2 "$BIN/cbtrain-mpi"
run "3 ranks, 4 threads each  " three.code env SPEECHKIT_THREADS=4 mpirun -np 3 "$BIN/cbtrain-mpi"
if cmp -s one.code two.code && cmp -s one.code three.code; then
  echo "  the three codebooks are byte for byte the same"
else
  echo "  the codebooks differ" >&2
  exit 1
fi
