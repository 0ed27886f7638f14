#!/usr/bin/env bash
# cbtrain-mpi on one machine: N = 1,000,000 vectors of D = 39, 256 codevectors, on 1, 2, 3, 4 and
# 8 ranks of one thread each. Prints whether every rank count wrote the same codebook bytes and
# the same distortion lines, the pass time on P ranks against the one-rank pass / P plus the
# reduction time, the bytes each rank contributes to the reductions per pass, and the exact
# rule's one-rank pass against cbtrain's pass at the same thread count. Pass times are medians
# of three runs; a pass is the difference of a run of 4 passes and a run of 1, divided by 3, so
# start-up and reading cancel.
#   BIN   built programs
set -euo pipefail
REPO=${REPO:-$(cd "$(dirname "$0")/.." && pwd)}
BIN=${BIN:-$REPO/build/bench/bin}
PY=/usr/bin/python3
if [ ! -x "$BIN/cbtrain-mpi" ] || ! command -v mpirun >/dev/null; then
  echo "cbtrain-mpi: not built (Open MPI missing); skipped"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$(id -u)" -eq 0 ]; then
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
fi
export OMPI_MCA_rmaps_base_oversubscribe=1 OMPI_MCA_btl=self,vader

"$PY" - "$work" "$BIN" <<'EOF'
import os, statistics, subprocess, sys, time
import numpy as np

work, bin_dir = sys.argv[1], sys.argv[2]
N, D, M = 1000000, 39, 256
x = np.random.default_rng(1).normal(0.0, 1.0, (N, D)).astype("<f4")
# Four files of unequal length, so rank shares cross file boundaries.
cuts = [0, 123457, 500000, 500001, N]
names = []
for k in range(4):
    names.append(os.path.join(work, "part%d.vec" % k))
    part = x[cuts[k]:cuts[k + 1]]
    with open(names[-1], "wb") as f:
        f.write(b"%d\n%d\n\x01" % part.shape + part.tobytes())
with open(os.path.join(work, "feats.list"), "w") as f:
    f.write("\n".join(names) + "\n")
with open(os.path.join(work, "all.vec"), "wb") as f:
    f.write(b"%d\n%d\n\x01" % x.shape + x.tobytes())

def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"

def run(command, threads=1):
    env = dict(os.environ, SPEECHKIT_THREADS=str(threads), SPEECHKIT_PASS_TIMES="1")
    start = time.perf_counter()
    p = subprocess.run(command, cwd=work, env=env, capture_output=True, stdin=subprocess.DEVNULL)
    if p.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), p.stderr.decode()))
    return time.perf_counter() - start, p.stdout, p.stderr.decode()

def mpi(ranks, passes):
    return ["mpirun", "-np", str(ranks), os.path.join(bin_dir, "cbtrain-mpi"), "-n", str(M),
            "-i", str(passes), "-p", "@feats.list"]

def pass_time(command_of):
    """Median over three rounds of (time of 4 passes - time of 1 pass) / 3, and the last run's
    standard error."""
    rounds = []
    for _ in range(3):
        one, _, _ = run(command_of(1))
        four, _, err = run(command_of(4))
        rounds.append((four - one) / 3)
    return statistics.median(rounds), err

print("cbtrain-mpi: N = %d, D = %d, %d codevectors, one thread a rank; CPU %s, kernel %s"
      % (N, D, M, cpu_model(), os.uname().release))
outputs = {}
for ranks in (1, 2, 3, 4, 8):
    _, out, _ = run(mpi(ranks, 3))
    with open(os.path.join(work, "feats.code"), "rb") as f:
        outputs[ranks] = (out, f.read())
same = len(set(outputs.values())) == 1
print("  codebook bytes and distortion lines identical for 1, 2, 3, 4 and 8 ranks: %s"
      % ("yes" if same else "NO"))

base, _ = pass_time(lambda p: mpi(1, p))
print("  one rank: %.3f s a pass" % base)
for ranks in (2, 3, 4, 8):
    t, err = pass_time(lambda p, r=ranks: mpi(r, p))
    reductions = [float(line.split("reductions ")[1].split(" s")[0])
                  for line in err.splitlines() if line.startswith("pass ")]
    exchanged = [line.split(", ")[-1] for line in err.splitlines() if line.startswith("pass ")][0]
    red = statistics.median(reductions)
    bound = 1.2 * base / ranks + red
    print("  %d ranks: %.3f s a pass; bound 1.2 x %.3f / %d + reductions %.3f = %.3f: %s (%s)"
          % (ranks, t, base, ranks, red, bound, "met" if t <= bound else "MISSED", exchanged))

cbtrain_pass, _ = pass_time(lambda p: [os.path.join(bin_dir, "cbtrain"), "-n", str(M),
                                       "-i", str(p), "-p", "all"])
exact_pass, _ = pass_time(lambda p: [os.path.join(bin_dir, "cbtrain-mpi"), "-n", str(M),
                                     "-i", str(p), "-p", "all"])
print("  exact rule, one rank alone: %.3f s a pass; cbtrain %.3f s: ratio %.2f (target <= 1.3)"
      % (exact_pass, cbtrain_pass, exact_pass / cbtrain_pass))
_, cb_out, _ = run([os.path.join(bin_dir, "cbtrain"), "-n", str(M), "-i", "3", "-p", "-c",
                    "cb.code", "all"])
_, ex_out, _ = run([os.path.join(bin_dir, "cbtrain-mpi"), "-n", str(M), "-i", "3", "-p", "-c",
                    "ex.code", "all"])
a = [float(l.split()[1]) for l in cb_out.decode().splitlines()]
b = [float(l.split()[1]) for l in ex_out.decode().splitlines()]
print("  distortions, cbtrain's rule vs the exact rule: %s vs %s (largest relative gap %.1e)"
      % (a, b, max(abs(u - v) / u for u, v in zip(a, b))))
EOF
