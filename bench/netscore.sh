#!/usr/bin/env bash
# netscore's whole run on N = 100,000 test vectors of 40 features and 40 classes with a
# 41-256-40 network, beside NumPy reading the same file with loadtxt and computing the same
# forward pass in float32 (on one core, as netscore runs). The workload is generated here
# (fixed seed) in a scratch folder. The two are timed in turns, so that both see the same load
# on a shared machine, and the best of the runs counts for each.
set -euo pipefail
BIN=${BIN:?folder of the built programs}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=${NETSCORE_BENCH_RUNS:-7}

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

# The peer's figure is its own loadtxt and forward pass, timed inside the interpreter (its
# start-up and the NumPy import are left out).
cat >"$work/peer.py" <<'PY'
import struct, sys, time
import numpy as np
net, vec = sys.argv[1], sys.argv[2]
raw = open(net, "rb").read()
its, nl = struct.unpack(">2i", raw[:8])
sizes = struct.unpack(f">{nl}i", raw[8:8 + 4 * nl])
w = np.frombuffer(raw[8 + 4 * nl:], dtype=">f4").astype(np.float32)
mats, at = [], 0
for l in range(nl - 1):
    mats.append(w[at:at + sizes[l] * sizes[l + 1]].reshape(sizes[l + 1], sizes[l]).T.copy())
    at += sizes[l] * sizes[l + 1]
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
print(t2 - t0, t1 - t0, t2 - t1, 100.0 * np.mean(win == labels - 1))
PY

python3 - "$BIN/netscore" "$work" "$runs" <<'PY'
import os, subprocess, sys, time
netscore, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
peer = "/usr/bin/python3"
have_peer = os.access(peer, os.X_OK) and subprocess.run(
    [peer, "-c", "import numpy"], capture_output=True).returncode == 0
one_core = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")

def run_peer(env):
    out = subprocess.run([peer, f"{work}/peer.py", f"{work}/bench.net", f"{work}/test.vec"],
                         env=env, check=True, capture_output=True, text=True).stdout
    return [float(x) for x in out.split()]

ours, theirs = None, None
for _ in range(runs):
    t0 = time.perf_counter()
    subprocess.run([netscore, f"{work}/bench.net", f"{work}/test.vec", f"{work}/report.txt"],
                   check=True)
    t = time.perf_counter() - t0
    ours = t if ours is None else min(ours, t)
    if have_peer:
        p = run_peer(one_core)
        theirs = p if theirs is None or p[0] < theirs[0] else theirs

with open(f"{work}/test.vec") as f:
    n = f.readline().strip()
size = os.path.getsize(f"{work}/test.vec") / 2**20
with open(f"{work}/report.txt") as f:
    report = f.readline().strip()
print(f"workload: {n} test vectors x 40 features, 40 classes, network 41-256-40, "
      f"{size:.1f} MiB of text; best of {runs} runs")
print(f"netscore (whole run):            {ours:.3f} s  ({report})")
if not have_peer:
    print("numpy loadtxt + float32: peer not installed")
    sys.exit(0)
total, parse, maths, correct = theirs
print(f"numpy loadtxt + float32, 1 core: {total:.3f} s  (loadtxt {parse:.3f} s, "
      f"forward pass {maths:.3f} s; {correct:.2f}% correct)")
print(f"ratio netscore / numpy:          {ours / total:.3f}  (target at most 0.4)")
every = run_peer(dict(os.environ))
print(f"  for reference, numpy with its BLAS on every core: {every[0]:.3f} s "
      f"(forward pass {every[2]:.3f} s), ratio {ours / every[0]:.3f}")
PY
