"""Program tests of cbtrain-mpi: the same codebook for any number of ranks and threads, the exact
sums against Python's exact fractions, and the failures of one rank ending the whole job."""

import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clitest import SANITIZED, program  # noqa: E402

MPIRUN = shutil.which("mpirun")
PROBE = os.path.join(os.path.dirname(os.environ.get("TOOLKIT_BIN_DIR", "")), "tests", "exactsum_probe")


def environment(threads=None):
    env = dict(os.environ)
    if os.geteuid() == 0:  # Open MPI refuses to run as root unless told twice
        env["OMPI_ALLOW_RUN_AS_ROOT"] = "1"
        env["OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"] = "1"
    env["OMPI_MCA_rmaps_base_oversubscribe"] = "1"
    env["OMPI_MCA_btl"] = "self,vader"  # one machine: shared memory, no network probing
    if SANITIZED:
        env["ASAN_OPTIONS"] = "detect_leaks=0"  # Open MPI keeps what it allocates until exit
    if threads is not None:
        env["SPEECHKIT_THREADS"] = str(threads)
    return env


def vec(rows, order=1):
    """A feature file of the given rows (1: little-endian floats, 0: big-endian)."""
    dim = len(rows[0])
    fmt = ("<" if order else ">") + "%df" % dim
    return b"%d\n%d\n" % (len(rows), dim) + bytes([order]) + b"".join(struct.pack(fmt, *r) for r in rows)


def run(folder, args, ranks=None, threads=None, timeout=120, wdirs=None):
    command = [program("cbtrain-mpi")] + args
    if wdirs is not None:  # one working folder a rank (an MPMD launch)
        command = [MPIRUN]
        for i, w in enumerate(wdirs):
            command += (([":"] if i else []) + ["-np", "1", "--wdir", w, program("cbtrain-mpi")] + args)
    elif ranks is not None:
        command = [MPIRUN, "-np", str(ranks)] + command
    p = subprocess.run(command, cwd=folder, env=environment(threads), capture_output=True,
                       timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits_of(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def nearest_float32(q):
    """The float nearest to the fraction q, ties to even (no bits below 2^-149)."""
    if q == 0:
        return 0.0
    sign, a = (-1 if q < 0 else 1), abs(q)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    ulp = Fraction(2) ** (max(e, -126) - 23)
    n, rest = divmod(a / ulp, 1)
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and n % 2 == 1):
        n += 1
    return sign * float(n * ulp)


def corpus(seed, n, dim, scale=1.0):
    rng = random.Random(seed)
    return [[f32(rng.gauss(0, scale)) for _ in range(dim)] for _ in range(n)]


def split_into_files(folder, rows, cuts, name="feats.list"):
    names = []
    for k, (lo, hi) in enumerate(zip([0] + cuts, cuts + [len(rows)])):
        names.append("part%d.vec" % k)
        with open(os.path.join(folder, names[-1]), "wb") as f:
            f.write(vec(rows[lo:hi], order=k % 2))  # both byte orders in one list
    with open(os.path.join(folder, name), "w") as f:
        f.write("\n".join(names) + "\n")


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def test_same_codebook_for_any_rank_and_thread_count(folder):
    rows = corpus(1, 997, 5)
    split_into_files(folder, rows, [300, 301, 640])  # a file of one vector among them
    with open(os.path.join(folder, "one.vec"), "wb") as f:
        f.write(vec(rows))
    status, out, err = run(folder, ["-n", "16", "-p", "-c", "ref.code", "one"], threads=1)
    assert status == 0, err
    reference = read(folder, "ref.code")
    for ranks in (1, 2, 3, 4, 8):
        for threads in (1, 3):
            status, got_out, err = run(folder, ["-n", "16", "-p", "@feats.list"], ranks, threads)
            assert status == 0, (ranks, threads, err)
            assert got_out == out, (ranks, threads, got_out)
            assert read(folder, "feats.code") == reference, (ranks, threads)
            os.remove(os.path.join(folder, "feats.code"))
    # Ranks that hold no vector at all: six vectors over eight ranks.
    tiny = corpus(2, 6, 2)
    with open(os.path.join(folder, "tiny.vec"), "wb") as f:
        f.write(vec(tiny))
    results = set()
    for ranks in (1, 8):
        status, out, err = run(folder, ["-n", "2", "-p", "-c", "t%d.code" % ranks, "tiny"], ranks, 2)
        assert status == 0, err
        results.add((out, read(folder, "t%d.code" % ranks)))
    assert len(results) == 1, results


def test_exact_means_against_fractions(folder):
    assert os.path.exists(PROBE), "the exact-sum driver is not built: " + PROBE
    rng = random.Random(7)
    tiny = 2.0 ** -149
    sets = {
        "random": [f32(rng.uniform(-10, 10)) for _ in range(1000)],
        "cancellation": [3e38, 1.0, -3e38, 2.0 ** -24, -1.0, 1e-30] * 5,
        "largest": [3.4028234663852886e38] * 17,
        "subnormals": [tiny, 3 * tiny, -tiny, 2.0 ** -126 - tiny] * 9,
        "signed zeros": [-0.0, 0.0, -0.0],
        "all negative zero": [-0.0] * 4,
        "ties": [1.0, 1.0 + 2.0 ** -23, 2.0 ** -24] * 3,
        "magnitudes": [f32(rng.choice([-1, 1]) * 2.0 ** rng.randint(-149, 127)) for _ in range(300)],
        # A tiny sum over many values: its mean needs more quotient bits than the limbs hold.
        "tiny over many": [tiny] + [0.0] * 4999,
        "tiny over many, odd": [7 * tiny] + [0.0] * 100002,
    }

    def double_bits(q):
        return struct.unpack("<Q", struct.pack("<d", float(q)))[0]  # float(Fraction) rounds once

    for name, values in sets.items():
        values = [f32(v) for v in values]
        for c in (values[len(values) // 2], 0.0, f32(-2.5e-39), f32(1e38)):
            exact_mean = sum(Fraction(v) for v in values) / len(values)
            exact_square = sum(Fraction(v) ** 2 for v in values) / len(values)
            exact_distance = sum((Fraction(v) - Fraction(c)) ** 2 for v in values) / len(values)
            want = "%08x %016x %016x" % (bits_of(nearest_float32(exact_mean)),
                                         double_bits(exact_square), double_bits(exact_distance))
            for parts in (1, 3, 64):
                text = "%d %08x\n" % (parts, bits_of(c)) + " ".join("%08x" % bits_of(v) for v in values)
                p = subprocess.run([PROBE], input=text.encode(), capture_output=True, timeout=60)
                assert p.returncode == 0, p.stderr
                assert p.stdout.decode().strip() == want, (name, c, parts, p.stdout, want)


def test_refusals_name_the_file_and_write_nothing(folder):
    good = corpus(3, 40, 3)
    bad = [list(r) for r in good]
    bad[6][1] = float("nan")
    inf = [list(r) for r in good]
    inf[0][0] = float("inf")
    files = {"good.vec": vec(good), "nan.vec": vec(bad, order=0), "inf.vec": vec(inf),
             "flat.vec": vec([r[:2] for r in good]), "short.vec": vec(good)[:-3]}
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    cases = [
        (["good.vec", "nan.vec"], "Error: getdata: nan.vec: vector 7 is not finite"),
        (["inf.vec"], "Error: getdata: inf.vec: vector 1 is not finite"),
        (["good.vec", "flat.vec"], "Error: getdata: flat.vec: dimension 2, but good.vec has dimension 3"),
        (["good.vec", "missing.vec"], "Error: getdata: missing.vec: can't open input file: No such file or directory"),
        (["short.vec"], "Error: getdata: short.vec: error: Insufficient data"),
    ]
    for names, message in cases:
        with open(os.path.join(folder, "in.list"), "w") as f:
            f.write("\n".join(names) + "\n")
        status, out, err = run(folder, ["-n", "4", "@in.list"])
        assert status == 255, (names, status, err)
        assert message in err, (names, err)
        assert not os.path.exists(os.path.join(folder, "in.code")), names


def test_a_file_missing_on_one_rank_ends_the_job(folder):
    rows = corpus(4, 100, 2)
    seen, hidden = os.path.join(folder, "seen"), os.path.join(folder, "hidden")
    os.mkdir(seen)
    os.mkdir(hidden)
    for where in (seen, hidden):
        with open(os.path.join(where, "a.vec"), "wb") as f:
            f.write(vec(rows[:50]))
        with open(os.path.join(where, "feats.list"), "w") as f:
            f.write("a.vec\nb.vec\n")
    with open(os.path.join(seen, "b.vec"), "wb") as f:  # rank 1's half is missing where it runs
        f.write(vec(rows[50:]))
    status, out, err = run(folder, ["-n", "4", "-c", os.path.join(folder, "out.code"), "@feats.list"],
                           wdirs=[seen, hidden])
    assert status != 0, err
    assert "Error: getdata: b.vec: can't open input file: No such file or directory (rank 1)" in err, err
    assert not os.path.exists(os.path.join(folder, "out.code"))


def test_a_rank_killed_mid_pass_ends_the_job_without_a_codebook(folder):
    with open(os.path.join(folder, "big.vec"), "wb") as f:
        f.write(vec(corpus(5, 20000, 8)))
    command = [MPIRUN, "-np", "3", program("cbtrain-mpi"), "-n", "64", "-i", "1000", "-p", "big"]
    job = subprocess.Popen(command, cwd=folder, env=environment(1), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        first = job.stdout.readline()
        assert first.startswith(b"distortion: "), first
        victim = None
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    env = f.read().split(b"\0")
                with open("/proc/%s/stat" % pid) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            if parent == job.pid and b"OMPI_COMM_WORLD_RANK=1" in env:
                victim = int(pid)
        assert victim is not None, "rank 1 not found among the job's processes"
        os.kill(victim, signal.SIGKILL)
        job.communicate(timeout=60)
    finally:
        if job.poll() is None:
            os.killpg(job.pid, signal.SIGKILL)
            job.wait()
    assert job.returncode != 0
    assert not os.path.exists(os.path.join(folder, "big.code"))
    assert [n for n in os.listdir(folder) if n != "big.vec"] == [], os.listdir(folder)


def main():
    assert MPIRUN, "mpirun is not installed (scripts/bootstrap installs openmpi-bin)"
    assert os.path.exists(program("cbtrain-mpi")), "cbtrain-mpi is not built"
    tests = [v for k, v in sorted(globals().items()) if k.startswith("test_")]
    for test in tests:
        folder = tempfile.mkdtemp(prefix="cbtrain-mpi-test.")
        try:
            started = time.time()
            test(folder)
            print("ok   %s (%.1f s)" % (test.__name__, time.time() - started))
        finally:
            shutil.rmtree(folder)


if __name__ == "__main__":
    main()
