#!/usr/bin/env bash
# netscore's whole run on N = 100,000 test vectors of 40 features and 40 classes with a
# 41-256-40 network, beside NumPy reading the same file with loadtxt and computing the same
# forward pass in float32 (both on one core). The workload is generated here (fixed seed) in
# a scratch folder.
set -euo pipefail
BIN=${BIN:?folder of the built programs}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=${NETSCORE_BENCH_RUNS:-5}

python3 - "$work" <<'PY'
import random, struct, sys
work = sys.argv[1]
rng = random.Random(1993)
n, features, hidden, classes = 100_000, 40, 256, 40
centres = [[rng.gauss(0, 1) for _ in range(features)] for _ in range(classes)]
with open(f"{work}/test.vec", "w") as f:
    f.write(f"{n}\n")
    for j in range(n):
        k = j % classes
        x = " ".join("%.6f" % (c + rng.gauss(0, 0.8)) for c in centres[k])
        f.write(f"{k + 1} {x}\n")
layers = [features + 1, hidden, classes]
weights = [rng.uniform(-0.3, 0.3) for l in range(2) for _ in range(layers[l] * layers[l + 1])]
with open(f"{work}/bench.net", "wb") as f:
    f.write(struct.pack(">5i", 500, 3, *layers))
    f.write(struct.pack(f">{len(weights)}f", *weights))
PY

echo "workload: netscore on $(head -n1 "$work/test.vec") vectors x 40 features, network 41-256-40," \
  "$(du -h "$work/test.vec" | cut -f1) of text; best of $runs runs"

best_of() {  # best wall time in seconds of $runs runs of the command
  local times=""
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    times="$times $t0 $t1"
  done
  echo "$times" | awk '{ best = -1; for (k = 1; k < NF; k += 2) { t = $(k + 1) - $k;
                         if (best < 0 || t < best) best = t } printf "%.3f", best }'
}

ours=$(best_of "$BIN/netscore" "$work/bench.net" "$work/test.vec" "$work/report.txt")
echo "netscore:                 ${ours} s  ($(head -n1 "$work/report.txt" | sed 's/^ *//'))"

peer=/usr/bin/python3
if [ -x "$peer" ] && "$peer" -c 'import numpy' 2>/dev/null; then
  # The peer's figure is its own loadtxt and forward pass, timed inside the interpreter (its
  # start-up and the NumPy import are left out), best of the runs.
  cat >"$work/peer.py" <<'PY'
import struct, sys, time
import numpy as np
net, vec, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
raw = open(net, "rb").read()
its, nl = struct.unpack(">2i", raw[:8])
sizes = struct.unpack(f">{nl}i", raw[8:8 + 4 * nl])
w = np.frombuffer(raw[8 + 4 * nl:], dtype=">f4").astype(np.float32)
mats, at = [], 0
for l in range(nl - 1):
    mats.append(w[at:at + sizes[l] * sizes[l + 1]].reshape(sizes[l + 1], sizes[l]).T.copy())
    at += sizes[l] * sizes[l + 1]
best = None
for _ in range(runs):
    t0 = time.perf_counter()
    data = np.loadtxt(vec, dtype=np.float32, skiprows=1)
    t1 = time.perf_counter()
    labels = data[:, 0].astype(np.int64)
    act = np.hstack([data[:, 1:], np.ones((len(data), 1), np.float32)])
    for m in mats:
        s = np.clip(act @ m, np.float32(-50), np.float32(50))
        act = np.float32(1) / (np.float32(1) + np.exp(-s))
    win = act.argmax(axis=1)
    t2 = time.perf_counter()
    if best is None or t2 - t0 < best[0]:
        best = (t2 - t0, t1 - t0, t2 - t1)
correct = 100.0 * np.mean(win == labels - 1)
print("%.3f %.3f %.3f %.2f" % (best + (correct,)))
PY
  peer_run() {  # total parse maths correct
    "$peer" "$work/peer.py" "$work/bench.net" "$work/test.vec" "$runs"
  }
  read -r theirs parse maths correct < <(OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 peer_run)
  echo "numpy loadtxt + float32:  ${theirs} s  (one core; loadtxt ${parse} s, forward pass ${maths} s; correct ${correct})"
  echo "ratio netscore / numpy:   $(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')  (target at most 0.4)"
  read -r all _ all_maths _ < <(peer_run)
  echo "  for reference, numpy with BLAS on every core: ${all} s (forward pass ${all_maths} s)," \
    "ratio $(awk -v a="$ours" -v b="$all" 'BEGIN { printf "%.3f", a / b }')"
else
  echo "numpy: peer not installed"
fi
