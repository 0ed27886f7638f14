"""cbencode: feature vectors quantized by cbtrain's own assignment rule."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clitest import Case, data, run, run_cases, with_folder  # noqa: E402
from numpy_helper import numpy_run  # noqa: E402

HOST = 1 if sys.byteorder == "little" else 0


def vec(rows, order=HOST):
    fmt = ("<" if order == 1 else ">") + "f" * (len(rows) * len(rows[0]))
    return f"{len(rows)}\n{len(rows[0])}\n".encode() + bytes([order]) + \
        struct.pack(fmt, *[v for r in rows for v in r])


# Codevectors 0 and 2 are the same point: a vector nearest to them goes to 0, the lower index.
# The feature 1.0 lies halfway between 0.0 and 2.0: a tie, won by the lower index too.
CODE = vec([[0.0], [4.0], [0.0], [2.0]])
FEATURES = vec([[1.0], [3.9], [-1.0], [2.5], [3.0]])
LABELS = "0\n1\n0\n3\n1\n"


def starts_with(prefix):
    def check(r):
        assert r.stdout.startswith(prefix), r.stdout[:200]
    return check


cases = [
    Case("help", ["cbencode", "-h"], stdout=None, stderr="", status=0,
         check=starts_with(b"usage: cbencode ")),
    Case("version", ["cbencode", "--version"], stdout=None, stderr="", status=0,
         check=starts_with(b"cbencode (speechkit) ")),
    Case("one-operand", ["cbencode", "a.code"], stdout="", stderr=None, status=1),
    Case("ties-to-the-lowest-index", ["cbencode", "a.code", "a.vec"],
         files={"a.code": CODE, "a.vec": FEATURES}, stdout=LABELS, stderr="", status=0),
    Case("other-byte-order", ["cbencode", "a.code", "-"], files={"a.code": vec(
        [[0.0], [4.0], [0.0], [2.0]], 1 - HOST)}, stdin=vec([[1.0], [3.9], [-1.0], [2.5], [3.0]],
                                                            1 - HOST),
         stdout=LABELS, stderr="", status=0),
    Case("distances", ["cbencode", "-d", "a.code", "a.vec"],
         files={"a.code": CODE, "a.vec": FEATURES}, stderr="", status=0,
         stdout="0 1\n1 0.00999998115\n0 1\n3 0.25\n1 1\n"),
    Case("index-file", ["cbencode", "-o", "a.idx", "a.code", "a.vec"],
         files={"a.code": CODE, "a.vec": FEATURES}, stdout="", stderr="", status=0,
         outputs={"a.idx": b"5\n1\n" + bytes([HOST]) + struct.pack("=5i", 0, 1, 0, 3, 1)}),
    Case("index-file-with-distances", ["cbencode", "-d", "-t", "idx", "a.code", "a.vec"],
         files={"a.code": CODE, "a.vec": vec([[1.0], [2.5]])}, stderr="", status=0,
         stdout=b"2\n2\n" + bytes([HOST]) + struct.pack("=ifif", 0, 1.0, 3, 0.25)),
    Case("dimension-mismatch", ["cbencode", "a.code", "b.vec"],
         files={"a.code": CODE, "b.vec": vec([[1.0, 2.0]])}, stdout="", stderr=None, status=1,
         check=lambda r: r.stderr.startswith(b"cbencode: a.code: ") or
         (_ for _ in ()).throw(AssertionError(r.stderr))),
    Case("missing-features", ["cbencode", "a.code", "none.vec"], files={"a.code": CODE},
         stdout="", stderr="cbencode: none.vec: No such file or directory\n", status=1),
    Case("bad-format", ["cbencode", "-t", "csv", "a.code", "a.vec"], stdout="",
         stderr='cbencode: -t needs text, npy or idx, not "csv"\n', status=1),
    Case("bad-threads", ["cbencode", "-j", "0", "a.code", "a.vec"], stdout="",
         stderr='cbencode: -j needs a thread count from 1 to 1024, not "0"\n', status=1),
    Case("output-is-an-input", ["cbencode", "-o", "a.vec", "a.code", "a.vec"],
         files={"a.code": CODE, "a.vec": FEATURES}, stdout="", status=1,
         outputs={"a.vec": FEATURES}, stderr="cbencode: a.vec: is the input a.vec; refused\n"),
]


@with_folder
def numpy_reference_and_thread_counts(folder):
    """On random data the indices and distances equal a NumPy reference of cbtrain's rule
    (scores x.c - c.c/2 in double, stored as float, the first highest winning), and every
    thread count gives the same bytes."""
    numpy_run(
        "rng = np.random.default_rng(3)\n"
        "x = rng.standard_normal((30000, 5)).astype('<f4')\n"
        "c = rng.standard_normal((37, 5)).astype('<f4')\n"
        "c[5] = c[9]\n"  # a duplicate codevector: index 9 never wins
        "def write(name, a):\n"
        "    with open(name, 'wb') as f:\n"
        "        f.write(b'%d\\n%d\\n\\x01' % a.shape); f.write(a.tobytes())\n"
        "write('x.vec', x); write('c.code', c)\n"
        "xd, cd = x.astype(np.float64), c.astype(np.float64)\n"
        "y = (xd @ cd.T - (cd * cd).sum(1) / 2).astype(np.float32)\n"
        "w = y.argmax(1)\n"
        "d = (x - c[w]).astype(np.float64)\n"
        "np.save('want.npy', w.astype(np.int32))\n"
        "np.save('dist.npy', (d * d).sum(1).astype(np.float32))\n", folder)
    outputs = set()
    for threads in ("1", "2", "3", "8"):
        r = run(["cbencode", "-j", threads, "-o", f"i{threads}.npy", "c.code", "x.vec"], folder)
        assert (r.status, r.stderr) == (0, b""), r.stderr
        outputs.add(open(os.path.join(folder, f"i{threads}.npy"), "rb").read())
    r = run(["cbencode", "-o", "env.npy", "c.code", "x.vec"], folder, env={"SPEECHKIT_THREADS": "5"})
    outputs.add(open(os.path.join(folder, "env.npy"), "rb").read())
    assert len(outputs) == 1, "the thread count changed the output"
    r = run(["cbencode", "-d", "-o", "d.npy", "c.code", "x.vec"], folder)
    assert r.status == 0, r.stderr
    out = numpy_run(
        "got, want = np.load('i1.npy'), np.load('want.npy')\n"
        "assert got.dtype == np.int32 and got.shape == want.shape\n"
        "print((got != want).sum())\n"
        "d = np.load('d.npy')\n"
        "assert (d['index'] == want).all()\n"
        "print(np.abs(d['distance'] - np.load('dist.npy')).max())\n"
        "assert 9 not in set(got.tolist())\n", folder)
    assert out == "0\n0.0\n", out


@with_folder
def agrees_with_cbtrain(folder):
    """cbtrain -t's distortion is the mean squared distance of cbencode's winners."""
    with open(os.path.join(folder, "frames.vec"), "wb") as f:
        f.write(data("cbtrain/frames.vec"))
    assert run(["cbtrain", "-n", "8", "frames"], folder).status == 0
    tested = run(["cbtrain", "-t", "frames"], folder)
    distortion = float(tested.stdout.split(b"distortion: ")[1])
    r = run(["cbencode", "-d", "frames.code", "frames.vec"], folder)
    d = [float(line.split()[1]) for line in r.stdout.decode().splitlines()]
    dim = int(data("cbtrain/frames.vec").split(b"\n")[1])
    mean = sum(d) / len(d) / dim
    assert abs(mean - distortion) <= 1e-6 * distortion + 5e-7, (mean, distortion)


run_cases("cbencode", cases, extra_tests=[numpy_reference_and_thread_counts, agrees_with_cbtrain])
