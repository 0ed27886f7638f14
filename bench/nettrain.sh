#!/usr/bin/env bash
# nettrain beside scikit-learn's MLPClassifier on the handwritten digits (the same hidden size,
# logistic units, batch size, epochs, learning rate and plain momentum, one thread each), then
# nettrain on all threads against one thread on 1,000,000 vectors of 39 x 9 features.
#   BIN   built programs      BIG   vectors of the large set (default 1000000)
set -euo pipefail
REPO=${REPO:-$(cd "$(dirname "$0")/.." && pwd)}
BIN=${BIN:-$REPO/build/bench/bin}
BIG=${BIG:-1000000}
PY=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1

echo "CPU: $(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), $(env -u OMP_NUM_THREADS nproc) CPUs"
if grep -q -w avx2 /proc/cpuinfo; then kernel=avx2; else kernel="baseline (SSE2)"; fi
echo "nettrain kernel: $kernel (8-lane sums, no fused multiply-add)"
if ! "$PY" -c 'import sklearn, threadpoolctl' 2>/dev/null; then
  echo "nettrain bench: needs python3-sklearn; skipped"
  exit 0
fi
"$PY" "$REPO/scripts/make_digits.py" "$work/digits"

# Mean seconds per epoch from nettrain -p's lines.
epoch_time() { awk -F', ' '/^epoch/ { s += $NF + 0; n++ } END { printf "%.6f", s / n / 1000 }' "$1"; }

EPOCHS=30 HIDDEN=64 RATE=0.1 MOMENTUM=0.9
for batch in 32 200; do
  "$BIN/nettrain" -j 1 -p -H $HIDDEN -e $EPOCHS -b $batch -r $RATE -u $MOMENTUM \
    "$work/digits.train.vec" "$work/digits.net" >"$work/train.log"
  "$BIN/netscore" "$work/digits.net" "$work/digits.test.vec" "$work/report.txt"
  ours=$(epoch_time "$work/train.log")
  rate=$(head -n 1 "$work/report.txt" | sed 's/.*= *//')
  "$PY" - "$work" "$batch" "$ours" "$rate" $EPOCHS $HIDDEN $RATE $MOMENTUM <<'PY'
import sys, time, warnings
import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits
from sklearn.exceptions import ConvergenceWarning
from sklearn.neural_network import MLPClassifier
from sklearn.preprocessing import StandardScaler

work, batch, ours, rate = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
epochs, hidden, lr, momentum = int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7]), float(sys.argv[8])

def load(path):
    t = open(path).read().split()
    a = np.array(t[1:], dtype=np.float64).reshape(int(t[0]), -1)
    return a[:, 1:], a[:, 0].astype(int)

X, y = load(f"{work}/digits.train.vec")
Xt, yt = load(f"{work}/digits.test.vec")
scaler = StandardScaler().fit(X)  # nettrain normalises the same way inside
with threadpool_limits(1):
    threads = ", ".join(f"{p['internal_api']} {p['num_threads']}" for p in threadpool_info())
    m = MLPClassifier(hidden_layer_sizes=(hidden,), activation="logistic", solver="sgd",
                      batch_size=batch, max_iter=epochs, learning_rate_init=lr, momentum=momentum,
                      nesterovs_momentum=False, n_iter_no_change=epochs + 1, tol=0,
                      random_state=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        start = time.perf_counter()
        m.fit(scaler.transform(X), y)
        theirs = (time.perf_counter() - start) / m.n_iter_
print(f"digits, -H {hidden}, batch {batch}, {epochs} epochs, one thread (scikit-learn: {threads}):")
print(f"  nettrain      {ours * 1e3:8.3f} ms an epoch, test rate {rate}% (netscore)")
print(f"  scikit-learn  {theirs * 1e3:8.3f} ms an epoch, test rate {100 * m.score(scaler.transform(Xt), yt):.2f}%")
print(f"  ratio nettrain / scikit-learn: {ours / theirs:.2f} (target at most 0.50)")
PY
done

# The large set: 40 classes of Gaussian clouds in 351 dimensions, written as fixed-width text
# straight from NumPy arrays.
"$PY" - "$work/big.vec" "$BIG" <<'PY'
import sys
import numpy as np
path, n = sys.argv[1], int(sys.argv[2])
d, classes, rng = 39 * 9, 40, np.random.default_rng(7)
centres = rng.integers(-3, 4, size=(classes, d))
with open(path, "wb") as f:
    f.write(b"%d\n" % n)
    for start in range(0, n, 50000):
        m = min(50000, n - start)
        labels = rng.integers(0, classes, size=m)
        v = np.clip(np.rint((centres[labels] + rng.standard_normal((m, d)) * 2) * 100), -999, 999)
        v = v.astype(np.int64)
        # Each feature as " sD.DD": sign, one digit, a point and two digits.
        a = np.abs(v)
        text = np.empty((m, d, 6), dtype=np.uint8)
        text[:, :, 0] = ord(" ")
        text[:, :, 1] = np.where(v < 0, ord("-"), ord("+"))
        text[:, :, 2] = ord("0") + a // 100
        text[:, :, 3] = ord(".")
        text[:, :, 4] = ord("0") + a // 10 % 10
        text[:, :, 5] = ord("0") + a % 10
        head = np.empty((m, 2), dtype=np.uint8)
        head[:, 0] = ord("0") + (labels + 1) // 10
        head[:, 1] = ord("0") + (labels + 1) % 10
        lines = np.concatenate([head, text.reshape(m, d * 6), np.full((m, 1), 10, np.uint8)], axis=1)
        f.write(lines.tobytes())
PY
all=$(env -u OMP_NUM_THREADS nproc)
counts=(1)
[ "$all" -gt 4 ] && counts+=(4)
counts+=("$all")
for threads in "${counts[@]}"; do
  "$BIN/nettrain" -j "$threads" -p -H 64 -e 1 -b 1024 "$work/big.vec" "$work/big$threads.net" \
    >"$work/big$threads.log"
done
one=$(epoch_time "$work/big1.log")
echo "$BIG vectors of 351 features, 40 classes, -H 64, batch 1024, one epoch:"
for threads in "${counts[@]}"; do
  t=$(epoch_time "$work/big$threads.log")
  awk -v n="$threads" -v a="$one" -v b="$t" 'BEGIN { printf "  %2d threads: %8.3f s an epoch, speed-up %.2f\n", n, b, a / b }'
done
echo "  target: at least 4 on all threads (load average now: $(cut -d ' ' -f 1 /proc/loadavg) on $all CPUs)"
for threads in "${counts[@]}"; do
  if ! cmp -s "$work/big1.net" "$work/big$threads.net"; then
    echo "  weight files differ between 1 and $threads threads" >&2
    exit 1
  fi
done
echo "  weight files: identical for ${counts[*]} threads"
