#!/usr/bin/env bash
# netscore's whole run beside a NumPy peer's whole run (interpreter start and imports
# included): 100,000 and 1,000,000 test vectors of 40 features and 40 classes, a 41-256-40
# network. The peer parses with the fastest NumPy reader found here (numpy.fromstring over the
# whole text, and numpy.loadtxt for reference) and runs a blocked float32 forward pass in
# 2,048-row blocks, its BLAS pinned to the same thread count (OPENBLAS_NUM_THREADS,
# OMP_NUM_THREADS, checked with threadpoolctl and printed). netscore runs with
# SPEECHKIT_THREADS=1 and with every CPU. Medians of three runs, taken in turns. Also netscore's
# peak memory against the vectors it holds.
set -euo pipefail
BIN=${BIN:?folder of the built programs}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
PY=/usr/bin/python3

"$PY" - "$work" <<'PYEOF'
import struct, sys
import numpy as np
work = sys.argv[1]
rng = np.random.default_rng(1993)
n, features, hidden, classes = 100_000, 40, 256, 40
centres = rng.normal(0, 1, (classes, features))
labels = np.arange(n) % classes
x = centres[labels] + rng.normal(0, 0.8, (n, features))
rows = np.column_stack([labels + 1, x])
body = "\n".join(" ".join(["%d" % r[0]] + ["%.6f" % v for v in r[1:]]) for r in rows) + "\n"
with open(f"{work}/t100k.vec", "w") as f:
    f.write(f"{n}\n" + body)
with open(f"{work}/t1m.vec", "w") as f:
    f.write(f"{10 * n}\n")
    for _ in range(10):
        f.write(body)
layers = [features + 1, hidden, classes]
weights = rng.uniform(-0.3, 0.3, sum(layers[l] * layers[l + 1] for l in range(2)))
with open(f"{work}/bench.net", "wb") as f:
    f.write(struct.pack(">5i", 500, 3, *layers))
    f.write(weights.astype(">f4").tobytes())
PYEOF

cat >"$work/peer.py" <<'PYEOF'
import struct, sys
import numpy as np
from threadpoolctl import threadpool_info
net, vec, reader = sys.argv[1], sys.argv[2], sys.argv[3]
raw = open(net, "rb").read()
its, nl = struct.unpack(">2i", raw[:8])
sizes = struct.unpack(f">{nl}i", raw[8:8 + 4 * nl])
w = np.frombuffer(raw[8 + 4 * nl:], dtype=">f4").astype(np.float32)
mats, at = [], 0
for l in range(nl - 1):
    mats.append(w[at:at + sizes[l] * sizes[l + 1]].reshape(sizes[l + 1], sizes[l]).T.copy())
    at += sizes[l] * sizes[l + 1]
if reader == "fromstring":
    with open(vec) as f:
        n = int(f.readline())
        data = np.fromstring(f.read(), dtype=np.float32, sep=" ").reshape(n, sizes[0])
else:
    data = np.loadtxt(vec, dtype=np.float32, skiprows=1)
labels = data[:, 0].astype(np.int64)
feats = data[:, 1:]
k = sizes[-1]
confusion = np.zeros((k, k), np.int64)
ones = np.ones((2048, 1), np.float32)
for b in range(0, len(data), 2048):
    act = np.hstack([feats[b:b + 2048], ones[:min(2048, len(data) - b)]])
    for m in mats:
        s = np.clip(act @ m, np.float32(-50), np.float32(50))
        act = np.float32(1) / (np.float32(1) + np.exp(-s))
    np.add.at(confusion, (labels[b:b + 2048] - 1, act.argmax(axis=1)), 1)
pools = sorted({(i["user_api"], i["num_threads"]) for i in threadpool_info()})
print(", ".join("%s %d" % p for p in pools), int(np.trace(confusion)))
PYEOF

"$PY" - "$BIN/netscore" "$work" <<'PYEOF'
import os, statistics, subprocess, sys, time
netscore, work = sys.argv[1], sys.argv[2]
ALL = len(os.sched_getaffinity(0))
RUNS = 3

def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()

def kernel():
    flags = open("/proc/cpuinfo").read()
    if all(" " + x in flags for x in ("avx512f", "avx512dq", "avx512bw", "avx512vl")):
        return "avx512"
    return "avx2" if " avx2" in flags and " fma" in flags else "portable"

def timed(args, env):
    start = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + args, env=env, capture_output=True,
                       text=True)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit("%s failed: %s" % (args[0], p.stderr))
    return elapsed, p.stdout.strip(), int(p.stderr.split()[-1])

def threads_env(t):
    return dict(os.environ, SPEECHKIT_THREADS=str(t), OPENBLAS_NUM_THREADS=str(t),
                OMP_NUM_THREADS=str(t))

print("CPU: %s, %d CPUs; netscore's kernel: %s (the widest this CPU runs); load average %.1f"
      % (cpu_model(), ALL, kernel(), os.getloadavg()[0]))
# The resident size of a run that holds next to nothing: the program and its libraries.
with open(f"{work}/tiny.vec", "w") as f:
    f.write("2\n" + "1" + " 0" * 40 + "\n" + "2" + " 1" * 40 + "\n")
_, _, baseline = timed([netscore, f"{work}/bench.net", f"{work}/tiny.vec", f"{work}/r.txt"],
                       threads_env(1))
for name, n in (("t100k.vec", 100_000), ("t1m.vec", 1_000_000)):
    vec = f"{work}/{name}"
    size = os.path.getsize(vec) / 2**20
    print(f"workload: {n} test vectors x 40 features, 40 classes, network 41-256-40, "
          f"{size:.0f} MiB of text; medians of {RUNS} whole runs")
    times = {}
    readers = ("fromstring", "loadtxt")
    for t in sorted({1, ALL}):
        ours, peers = [], {r: [] for r in readers}
        notes = {}
        for _ in range(RUNS):
            e, _, peak = timed([netscore, f"{work}/bench.net", vec, f"{work}/r.txt"],
                               threads_env(t))
            ours.append(e)
            for r in readers:
                e, out, _ = timed(["/usr/bin/python3", f"{work}/peer.py", f"{work}/bench.net",
                                   vec, r], threads_env(t))
                peers[r].append(e)
                notes[r] = out
        mine = statistics.median(ours)
        times[t] = mine
        held_kb = n * 41 * 4 / 1024 + n * 4 / 1024
        print(f"  {t:2d} thread(s): netscore {mine:.3f} s; peak {peak - baseline} KB above an "
              f"empty run, vectors held {held_kb:.0f} KB: ratio {(peak - baseline) / held_kb:.2f}"
              f" (target at most 1.3)")
        best = min(statistics.median(peers[r]) for r in readers)
        for r in readers:
            theirs = statistics.median(peers[r])
            print(f"      numpy {r} + blocked float32 ({notes[r]}): {theirs:.3f} s; "
                  f"netscore / numpy = {mine / theirs:.3f}")
        print(f"      netscore / fastest numpy = {mine / best:.3f}" +
              (" (target at most 0.4)" if t == 1 else ""))
    if ALL > 1:
        print(f"  all threads / one thread: {times[1] / times[ALL]:.2f}x" +
              (" (target at least 5x)" if n >= 1_000_000 else ""))
PYEOF
