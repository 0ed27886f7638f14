"""Every thread count and every kernel give the same bytes: cbtrain's codebook and distortions
and netscore's report, each run through its binary with SPEECHKIT_THREADS and SPEECHKIT_KERNEL,
compared with the one-thread portable run."""

import os
import random
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clitest import program, run, run_cases, with_folder  # noqa: E402

THREADS = ["1", "2", "3", "8", "64"]


def kernels():
    """The kernels this processor runs, asked of the programs themselves: a kernel it cannot
    run is refused by name."""
    names = ["portable"]
    with open("/proc/cpuinfo") as f:
        flags = f.read()
    if " avx2" in flags and " fma" in flags:
        names.append("avx2")
    if all(" " + x in flags for x in ("avx512f", "avx512dq", "avx512bw", "avx512vl")):
        names.append("avx512")
    return names


def each_setting():
    for kernel in kernels():
        for threads in THREADS:
            yield {"SPEECHKIT_KERNEL": kernel, "SPEECHKIT_THREADS": threads}


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def features(rng, n, dim):
    """Clustered vectors with exact duplicates (ties for every codevector) and one infinity."""
    centres = [[rng.choice([-2.0, 0.0, 1.5, 3.0]) for _ in range(dim)] for _ in range(12)]
    values = []
    for i in range(n):
        c = rng.choice(centres)
        if i % 50 == 0:
            values += c
        else:
            values += [x + rng.gauss(0, 0.5) for x in c]
    return values


def vector_file(dim, values):
    order = 1 if sys.byteorder == "little" else 0
    return (b"%d\n%d\n" % (len(values) // dim, dim) + bytes([order]) +
            struct.pack("=%df" % len(values), *values))


def same_everywhere(folder, args, outputs, env_extra=None):
    """Runs args under every setting; stdout, stderr, status and the output files must be those
    of the first (one thread, portable)."""
    first = None
    for env in each_setting():
        for name in outputs:
            path = os.path.join(folder, name)
            if os.path.exists(path):
                os.remove(path)
        r = run(args, folder, env=dict(env, **(env_extra or {})))
        got = (r.stdout, r.stderr, r.status, [r.file(name) for name in outputs])
        if first is None:
            first = got
        else:
            assert got == first, f"{args} differs under {env}: {got[:3]} vs {first[:3]}"


@with_folder
def test_cbtrain_codebooks_are_the_same_for_every_setting(folder):
    rng = random.Random(11)
    for n, dim, m in [(9, 3, 4), (40, 1, 7), (700, 13, 16), (2500, 39, 64)]:
        write(folder, "f.vec", vector_file(dim, features(rng, n, dim)))
        same_everywhere(folder, ["cbtrain", "-p", "-n", m, "-i", 8, "-r", 5, "f"], ["f.code"])
        assert os.path.exists(os.path.join(folder, "f.code")), (n, dim, m)


@with_folder
def test_cbtrain_empty_cell_ends_every_setting_alike(folder):
    # Twelve copies of one vector and one other: the third codevector can win nothing.
    write(folder, "f.vec", vector_file(1, [1.0] * 12 + [5.0]))
    first = None
    for env in each_setting():
        r = run(["cbtrain", "-p", "-n", 3, "-r", 9, "f"], folder, env=env)
        assert r.status == 1 and r.file("f.code") is None, (env, r.status)
        first = first or (r.stdout, r.stderr)
        assert (r.stdout, r.stderr) == first, env


def netscore_files(rng, n, n_in, hidden, classes, wrap, edit=None):
    layers = [n_in + 1, hidden, classes]
    count = (n_in + 1) * hidden + hidden * classes
    weights = [rng.gauss(0, 1) for _ in range(count)]
    net = struct.pack(">%di%df" % (2 + len(layers), count), 300, len(layers), *layers, *weights)
    lines = ["%d" % n]
    for j in range(n):
        tokens = [str(rng.randint(1, classes))]
        for i in range(n_in):
            x = rng.gauss(0, 2)
            tokens.append(rng.choice(["%.6g" % x, "%.3e" % x, "+%.2f" % abs(x), "0"]))
        if j == 3:
            tokens[1] = "nan"
        if j == 4:
            tokens[2] = "-inf"
        if edit and edit[0] == j:
            tokens[edit[1]] = edit[2]
        # Records run across lines and lines across records, so block edges fall anywhere.
        lines.append((wrap if j % 3 else "\n").join(tokens))
    return net, (" \n\t".join(lines) + "\n").encode()


@with_folder
def test_netscore_reports_are_the_same_for_every_setting(folder):
    rng = random.Random(3)
    for n, n_in, hidden, classes, wrap in [(2, 1, 1, 1, " "), (5, 3, 4, 2, "\n"),
                                           (997, 40, 33, 9, " "), (20000, 40, 16, 40, "  ")]:
        net, vectors = netscore_files(rng, n, n_in, hidden, classes, wrap)
        write(folder, "w.net", net)
        write(folder, "t.vec", vectors)
        same_everywhere(folder, ["netscore", "w.net", "t.vec", "r.txt"], ["r.txt"])


@with_folder
def test_netscore_errors_are_the_same_for_every_setting(folder):
    for case, edit, cut in [("short", None, 40), ("bad feature", (1500, 4, "1.5x"), 0),
                            ("label above the classes", (2100, 0, "4"), 0),
                            ("label below 1", (2999, 0, "0"), 0)]:
        net, vectors = netscore_files(random.Random(4), 3000, 6, 5, 3, " ", edit)
        write(folder, "w.net", net)
        write(folder, "t.vec", vectors[:len(vectors) - cut])
        first = None
        for env in each_setting():
            r = run(["netscore", "w.net", "t.vec", "r.txt"], folder, env=env)
            assert r.status == 1, (case, env)
            first = first or r.stderr
            assert r.stderr == first, (case, env, r.stderr, first)


@with_folder
def test_bad_settings_are_refused_by_name(folder):
    write(folder, "f.vec", vector_file(1, [0.0, 2.0, 4.0]))
    cases = [({"SPEECHKIT_KERNEL": "mmx"},
              b"SPEECHKIT_KERNEL=mmx: not a kernel (portable, avx2, avx512)"),
             ({"SPEECHKIT_THREADS": "many"},
              b"SPEECHKIT_THREADS=many: not a thread count from 1 to 1024")]
    if "avx512" not in kernels():
        cases.append(({"SPEECHKIT_KERNEL": "avx512"},
                      b"SPEECHKIT_KERNEL=avx512: this processor cannot run it"))
    for env, text in cases:
        r = run(["cbtrain", "-n", "1", "f"], folder, env=env)
        assert (r.status, r.stderr) == (255, b"Error: " + text + b"\n"), (env, r.stderr)
        r = run(["netscore", "w.net", "t.vec", "r.txt"], folder, env=env)
        assert (r.status, r.stderr) == (1, b"netscore: " + text + b"\n"), (env, r.stderr)
        assert r.file("r.txt") is None


if __name__ == "__main__":
    run_cases("threads", [], [test_cbtrain_codebooks_are_the_same_for_every_setting,
                              test_cbtrain_empty_cell_ends_every_setting_alike,
                              test_netscore_reports_are_the_same_for_every_setting,
                              test_netscore_errors_are_the_same_for_every_setting,
                              test_bad_settings_are_refused_by_name])
