#!/usr/bin/env bash
# cbtrain's training pass beside the arithmetic floor of this machine and beside scikit-learn's
# Lloyd k-means and FAISS k-means, each on one thread, on the same Gaussian feature file and the
# same starting codebook: N = 100,000 vectors, D = 39 with 256 codevectors and D = 13 with 64,
# 10 passes. Also the peak memory of the run against the feature array plus the codebook.
#   BIN   built programs        BUILD  the bench build (for cbtrain_bench's FMA rate)
set -euo pipefail
REPO=${REPO:-$(cd "$(dirname "$0")/.." && pwd)}
BIN=${BIN:-$REPO/build/bench/bin}
BUILD=${BUILD:-$REPO/build/bench}
PY=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1

# Double-precision multiply-adds per second of one core, measured now.
fma_rate=0
if [ -x "$BUILD/bench/cbtrain_bench" ]; then
  fma_rate=$("$BUILD/bench/cbtrain_bench" --benchmark_filter=BM_DoubleFmaPeak \
    --benchmark_format=json 2>/dev/null | "$PY" -c \
    'import json, sys; print(json.load(sys.stdin)["benchmarks"][0]["fma_per_s"])')
fi

"$PY" - "$work" "$BIN/cbtrain" "$fma_rate" <<'EOF'
import os, random, struct, subprocess, sys, time

work, cbtrain, fma_rate = sys.argv[1], sys.argv[2], float(sys.argv[3])
N, PASSES = 100000, 10

def write_features(path, D):
    try:
        import numpy as np
        x = np.random.default_rng(1).normal(0.0, 1.0, (N, D)).astype("<f4").tobytes()
    except ImportError:
        rng = random.Random(1)
        x = struct.pack("<%df" % (N * D), *(rng.gauss(0.0, 1.0) for _ in range(N * D)))
    with open(path, "wb") as f:
        f.write(b"%d\n%d\n\x01" % (N, D) + x)

def timed(args, repeats=3):
    """Best wall time of a run, its standard output and its peak resident size in KB."""
    best, out, peak = None, b"", 0
    for _ in range(repeats):
        start = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M"] + args, cwd=work,
                           capture_output=True, stdin=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        if p.returncode != 0:
            sys.exit("cbtrain failed: %s" % p.stderr.decode())
        if best is None or elapsed < best:
            best, out = elapsed, p.stdout
        peak = max(peak, int(p.stderr.split()[-1]))
    return best, out, peak

def read_vectors(path):
    import numpy as np
    with open(path, "rb") as f:
        n, d = int(f.readline()), int(f.readline())
        f.read(1)
        return np.frombuffer(f.read(), dtype="<f4").reshape(n, d).copy()

def peer_passes(fit):
    """Seconds per pass of a peer: (11 passes - 1 pass) / 10, the best of two tries each."""
    t = {}
    for iters in (1, 1 + PASSES):
        t[iters] = min(fit(iters) for _ in range(2))
    return (t[1 + PASSES] - t[1]) / PASSES

def sklearn_peer(x, init):
    try:
        from sklearn.cluster import KMeans
        from threadpoolctl import threadpool_limits
    except ImportError:
        return None
    def fit(iters):
        with threadpool_limits(1):
            km = KMeans(n_clusters=len(init), init=init, n_init=1, max_iter=iters, tol=0,
                        algorithm="lloyd")
            start = time.perf_counter()
            km.fit(x)
            return time.perf_counter() - start
    return peer_passes(fit)

def faiss_peer(x, init):
    try:
        import faiss
    except ImportError:
        return None
    faiss.omp_set_num_threads(1)
    def fit(iters):
        km = faiss.Kmeans(x.shape[1], len(init), niter=iters, max_points_per_centroid=10**7,
                          seed=1, verbose=False)
        start = time.perf_counter()
        km.train(x, init_centroids=init)
        return time.perf_counter() - start
    return peer_passes(fit)

# The resident size of a run that holds next to nothing: the program itself and its libraries.
with open(os.path.join(work, "tiny.vec"), "wb") as f:
    f.write(b"2\n1\n\x01" + struct.pack("<2f", 0, 2))
_, _, baseline = timed([cbtrain, "-i", "0", "-n", "1", "tiny"])

for D, m in ((39, 256), (13, 64)):
    base = "g%d" % D
    write_features(os.path.join(work, base + ".vec"), D)
    t0, _, _ = timed([cbtrain, "-n", str(m), "-i", "0", "-c", "start.code", base])
    t, out, peak = timed([cbtrain, "-n", str(m), "-i", str(PASSES), "-p", base])
    passes = out.count(b"distortion:")
    per_pass = (t - t0) / passes
    arrays_kb = (N * D + m * D) * 4 / 1024
    print("workload: N = %d, D = %d, numcv = %d, %d passes (one thread)" % (N, D, m, PASSES))
    print("  cbtrain             %8.2f ms per pass (%d passes in %.3f s, reading and writing "
          "%.3f s)" % (per_pass * 1e3, passes, t, t0))
    if fma_rate > 0:
        floor = N * m * D / fma_rate
        print("  arithmetic floor    %8.2f ms per pass (%.1f G double multiply-adds/s on one "
              "core); cbtrain / floor = %.2f" % (floor * 1e3, fma_rate / 1e9, per_pass / floor))
    else:
        print("  arithmetic floor    not measured (cbtrain_bench not built)")
    try:
        x = read_vectors(os.path.join(work, base + ".vec"))
        init = read_vectors(os.path.join(work, "start.code"))
    except ImportError:
        x = None
    for name, peer in (("scikit-learn Lloyd", sklearn_peer), ("FAISS k-means", faiss_peer)):
        seconds = peer(x, init) if x is not None else None
        if seconds is None:
            print("  %-19s peer not installed" % name)
        else:
            print("  %-19s %8.2f ms per pass (float32, one thread); cbtrain / peer = %.2f"
                  % (name, seconds * 1e3, per_pass / seconds))
    print("  peak memory         %8.0f KB resident, %.0f KB above an empty run; feature array + "
          "codebook %.0f KB; ratio %.2f" % (peak, peak - baseline, arrays_kb,
                                           (peak - baseline) / arrays_kb))
EOF
