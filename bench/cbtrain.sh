#!/usr/bin/env bash
# cbtrain's training pass, in process, beside the double-precision multiply-add floor of this
# machine's widest vectors and beside scikit-learn's Lloyd k-means and FAISS k-means, also in
# process, on the same feature vectors and the same starting codebook (vectors 1 .. numcv), at
# 1, 4, 8 and all threads (the peers pinned through threadpoolctl and faiss.omp_set_num_threads,
# checked and printed). N = 100,000 and 1,000,000; D = 39 with 256 codevectors and D = 13 with
# 64. Every figure is the median of three runs. Then the whole program's peak memory against
# the feature array plus the codebook, at one thread and at all threads.
#   BIN   built programs        BUILD  the bench build (for cbtrain_bench)
set -euo pipefail
REPO=${REPO:-$(cd "$(dirname "$0")/.." && pwd)}
BIN=${BIN:-$REPO/build/bench/bin}
BUILD=${BUILD:-$REPO/build/bench}
PY=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# OpenMP threads that wait by sleeping: on a shared machine spinning ones slow FAISS down.
export OMP_WAIT_POLICY=PASSIVE

"$PY" - "$work" "$BIN/cbtrain" "$BUILD/bench/cbtrain_bench" <<'PYEOF'
import json, os, statistics, subprocess, sys, time

work, cbtrain, bench = sys.argv[1:4]
ALL = len(os.sched_getaffinity(0))
THREADS = sorted({1, 4, 8, ALL})
SIZES = [(100000, 39, 256), (100000, 13, 64), (1000000, 39, 256), (1000000, 13, 64)]
RUNS = 3

import numpy as np

def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"

def write_features(path, N, D):
    x = np.random.default_rng(1).normal(0.0, 1.0, (N, D)).astype(np.float32)
    with open(path, "wb") as f:
        f.write(b"%d\n%d\n%c" % (N, D, 1 if sys.byteorder == "little" else 0) + x.tobytes())
    return x

def ours(path, D, m, N, threads):
    """Median ms per pass of cbtrain's pass in process, the kernel it used and the floor."""
    env = dict(os.environ, CBTRAIN_BENCH_FEATURES=path,
               CBTRAIN_BENCH_ARGS="%d,%d,%d,%d" % (D, m, N, threads))
    p = subprocess.run([bench, "--benchmark_filter=BM_LbgPassListed",
                        "--benchmark_repetitions=%d" % RUNS, "--benchmark_min_time=0.3",
                        "--benchmark_format=json"], env=env, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit("cbtrain_bench failed: " + p.stderr)
    runs = [b for b in json.loads(p.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
    label = runs[0].get("label", "")
    return (statistics.median(b["pass_ms"] for b in runs), label,
            statistics.median(b["floor_ms"] for b in runs))

def peer_pass(fit, passes):
    """Median ms per pass: ((1 + passes) passes - 1 pass) / passes, RUNS times."""
    per = []
    for _ in range(RUNS):
        one = fit(1)
        many = fit(1 + passes)
        per.append((many - one) / passes * 1e3)
    return statistics.median(per)

def sklearn_pass(x, init, threads, passes):
    try:
        from sklearn.cluster import KMeans
        from threadpoolctl import threadpool_info, threadpool_limits
    except ImportError:
        return None, "not installed"
    def fit(iters):
        with threadpool_limits(threads):
            km = KMeans(n_clusters=len(init), init=init, n_init=1, max_iter=iters, tol=0,
                        algorithm="lloyd")
            start = time.perf_counter()
            km.fit(x)
            return time.perf_counter() - start
    with threadpool_limits(threads):
        pools = sorted({(i["user_api"], i["num_threads"]) for i in threadpool_info()})
    return peer_pass(fit, passes), "pools " + ", ".join("%s %d" % p for p in pools)

def faiss_pass(x, init, threads, passes):
    try:
        import faiss
        from threadpoolctl import threadpool_limits
    except ImportError:
        return None, "not installed"
    faiss.omp_set_num_threads(threads)
    def fit(iters):
        # FAISS's distance products go through the BLAS, whose own threads are pinned too.
        with threadpool_limits(threads):
            km = faiss.Kmeans(x.shape[1], len(init), niter=iters, max_points_per_centroid=10**7,
                              seed=1, verbose=False)
            start = time.perf_counter()
            km.train(x, init_centroids=init)
            return time.perf_counter() - start
    return peer_pass(fit, passes), "omp %d, BLAS pinned to %d" % (faiss.omp_get_max_threads(),
                                                                  threads)

print("CPU: %s, %d CPUs in the affinity mask; load average %.1f; OMP_WAIT_POLICY=%s" %
      (cpu_model(), ALL, os.getloadavg()[0], os.environ.get("OMP_WAIT_POLICY")))
summary = []
for N, D, m in SIZES:
    path = os.path.join(work, "g.vec")
    x = write_features(path, N, D)
    init = x[1:m + 1].copy()
    passes = 2 if N >= 1000000 else 8
    print("workload: N = %d, D = %d, numcv = %d (pass: assignment and update, in process)"
          % (N, D, m))
    one = None
    for t in THREADS:
        ms, label, floor = ours(path, D, m, N, t)
        one = ms if t == 1 else one
        sk, sk_note = sklearn_pass(x, init, t, passes)
        fa, fa_note = faiss_pass(x, init, t, passes)
        line = "  %2d thread(s): cbtrain %8.2f ms (%s)" % (t, ms, label)
        if t == 1:
            line += "; floor %.2f ms, cbtrain / floor = %.2f (target <= 1.3)" % (floor, ms / floor)
        else:
            line += "; %.2fx its one-thread pass" % (one / ms)
        print(line)
        for name, v, note in (("scikit-learn", sk, sk_note), ("FAISS", fa, fa_note)):
            if v is None:
                print("      %-12s %s" % (name, note))
            else:
                print("      %-12s %8.2f ms (float32, %s); cbtrain / peer = %.2f" %
                      (name, v, note, ms / v))
        best = min(v for v in (sk, fa) if v is not None) if (sk or fa) else None
        summary.append((N, D, m, t, ms, best))
        if N >= 1000000 and t == 8:
            print("      target at N = 1,000,000, 8 threads: >= 6x one thread: %.2fx" % (one / ms))

print("summary: cbtrain / best peer at the same thread count (target < 1 at every count)")
for N, D, m, t, ms, best in summary:
    print("  N=%-8d D=%-3d numcv=%-4d threads=%-3d %s" %
          (N, D, m, t, "%.2f" % (ms / best) if best else "no peer"))

# Peak memory of whole runs: ten passes of the largest workload at one and at all threads.
N, D, m = 1000000, 39, 256
write_features(os.path.join(work, "big.vec"), N, D)
arrays_kb = (N * D + m * D) * 4 / 1024
def peak_kb(args, threads):
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + args, cwd=work, capture_output=True,
                       env=dict(os.environ, SPEECHKIT_THREADS=str(threads)))
    if p.returncode != 0:
        sys.exit("cbtrain failed: " + p.stderr.decode())
    return int(p.stderr.split()[-1])
with open(os.path.join(work, "tiny.vec"), "wb") as f:
    f.write(b"2\n1\n%c" % (1 if sys.byteorder == "little" else 0) + np.float32([0, 2]).tobytes())
baseline = peak_kb([cbtrain, "-i", "0", "-n", "1", "tiny"], 1)
for t in (1, ALL):
    peak = peak_kb([cbtrain, "-n", str(m), "-i", "3", "big"], t)
    print("peak memory, N = %d, D = %d, %d thread(s): %.0f KB above an empty run, feature array "
          "+ codebook %.0f KB: ratio %.2f (target <= 1.3)" %
          (N, D, t, peak - baseline, arrays_kb, (peak - baseline) / arrays_kb))
PYEOF
