"""veccat: vector files to and from NumPy .npy and text."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clitest import Case, run, run_cases, with_folder  # noqa: E402
from numpy_helper import numpy_run  # noqa: E402

HOST = 1 if sys.byteorder == "little" else 0
VALUES = [[0.0, -0.0, 1.5], [3.4028234663852886e38, 1.401298464324817e-45, -2.5e-10],
          [float("inf"), -float("inf"), 0.1]]


def vec(rows, order=HOST):
    """A vector file of rows in byte order `order` (1 little-endian, 0 big-endian)."""
    fmt = ("<" if order == 1 else ">") + "f" * (len(rows) * len(rows[0]) if rows else 0)
    flat = [v for r in rows for v in r]
    return f"{len(rows)}\n{len(rows[0]) if rows else 0}\n".encode() + bytes([order]) + \
        struct.pack(fmt, *flat)


TEXT = ("0 -0 1.5\n3.40282347e+38 1.40129846e-45 -2.49999993e-10\ninf -inf 0.100000001\n")


def starts_with(prefix):
    def check(r):
        assert r.stdout.startswith(prefix), r.stdout[:200]
    return check


cases = [
    Case("help", ["veccat", "--help"], stdout=None, stderr="", status=0,
         check=starts_with(b"usage: veccat ")),
    Case("version", ["veccat", "--version"], stdout=None, stderr="", status=0,
         check=starts_with(b"veccat (speechkit) ")),
    Case("no-operand", ["veccat"], stdout="", stderr=None, status=1),
    # Text: "%.9g" of every float, so each reads back to the same bits.
    Case("vec-to-text", ["veccat", "a.vec"], files={"a.vec": vec(VALUES)}, stdout=TEXT,
         stderr="", status=0),
    Case("other-order-to-text", ["veccat", "a.vec"], files={"a.vec": vec(VALUES, 1 - HOST)},
         stdout=TEXT, stderr="", status=0),
    Case("text-to-vec", ["veccat", "-o", "b.vec", "a.txt"], files={"a.txt": TEXT}, stdout="",
         stderr="", status=0, outputs={"b.vec": vec(VALUES)}),
    Case("other-order-to-vec", ["veccat", "-t", "vec", "-"], stdin=vec(VALUES, 1 - HOST),
         stdout=vec(VALUES), stderr="", status=0),
    Case("code-extension", ["veccat", "-o", "b.code", "a.txt"], files={"a.txt": "1 2\n\n3 4\n"},
         stdout="", stderr="", status=0, outputs={"b.code": vec([[1, 2], [3, 4]])}),
    Case("empty-vector-file", ["veccat", "-t", "npy", "a.vec"], files={"a.vec": b"0\n3\n\x01"},
         stdout=None, stderr="", status=0, check=starts_with(b"\x93NUMPY\x01\x00")),
    # Refusals, each naming the file.
    Case("ragged-text", ["veccat", "-t", "vec", "a.txt"], files={"a.txt": "1 2\n3\n"},
         stdout="", stderr="veccat: a.txt: line 2: 1 values, the first vector has 2\n", status=1),
    Case("not-a-number", ["veccat", "a.txt"], files={"a.txt": "1 2\n3 x4\n"}, stdout="",
         stderr='veccat: a.txt: line 2: not a number: "x4"\n', status=1),
    Case("short-vector-file", ["veccat", "a.vec"], files={"a.vec": vec(VALUES)[:-1]},
         stdout="", stderr="veccat: a.vec: vector file shorter than its head says\n", status=1),
    Case("missing-input", ["veccat", "none.vec"], stdout="",
         stderr="veccat: none.vec: No such file or directory\n", status=1),
    Case("bad-kind", ["veccat", "-t", "csv", "a.vec"], files={"a.vec": vec(VALUES)}, stdout="",
         stderr='veccat: -t needs vec, npy or text, not "csv"\n', status=1),
    Case("no-kind-from-name", ["veccat", "-o", "b.dat", "a.vec"], files={"a.vec": vec(VALUES)},
         stdout="", status=1, absent=["b.dat"],
         stderr="veccat: b.dat: no output kind: give -t, or a name ending in .vec, .code, .npy "
                "or .txt\n"),
    Case("output-is-the-input", ["veccat", "-t", "text", "-o", "a.vec", "a.vec"],
         files={"a.vec": vec(VALUES)}, stdout="", status=1, outputs={"a.vec": vec(VALUES)},
         stderr="veccat: a.vec: is the input; refused\n"),
]


@with_folder
def numpy_reads_veccat_npy(folder):
    with open(os.path.join(folder, "a.vec"), "wb") as f:
        f.write(vec(VALUES, 1 - HOST))
    r = run(["veccat", "-o", "a.npy", "a.vec"], folder)
    assert (r.status, r.stderr) == (0, b""), r.stderr
    out = numpy_run(
        "a = np.load('a.npy')\n"
        "inf = np.inf\nwant = np.array(%r, dtype=np.float32)\n"
        "assert a.dtype == np.float32 and a.flags['C_CONTIGUOUS'], a.dtype\n"
        "assert a.shape == (3, 3), a.shape\n"
        "assert a.tobytes() == want.tobytes()\n"
        "print('ok')\n" % VALUES, folder)
    assert out == "ok\n", out


@with_folder
def veccat_reads_numpy_npy(folder):
    """Both byte orders, one and two dimensions, from NumPy's own writer; floats kept to the
    bit through text and back."""
    numpy_run(
        "rng = np.random.default_rng(7)\n"
        "a = (rng.standard_normal((50, 13)) * 10.0 ** rng.integers(-30, 30, (50, 13)))\n"
        "np.save('le.npy', a.astype('<f4'))\n"
        "np.save('be.npy', a.astype('>f4'))\n"
        "np.save('one.npy', a[:, 0].astype('<f4'))\n"
        "a.astype('<f4').tofile('le.raw')\n", folder)
    raw = open(os.path.join(folder, "le.raw"), "rb").read()
    want = b"50\n13\n" + bytes([HOST]) + (raw if HOST == 1 else
                                          b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4)))
    for name in ("le.npy", "be.npy"):
        r = run(["veccat", "-t", "vec", name], folder)
        assert (r.status, r.stdout) == (0, want), (name, r.stderr)
        text = run(["veccat", name], folder)
        with open(os.path.join(folder, "a.txt"), "wb") as f:
            f.write(text.stdout)
        back = run(["veccat", "-t", "vec", "a.txt"], folder)
        assert back.stdout == want, f"{name}: text does not read back to the same floats"
    one = run(["veccat", "one.npy"], folder)
    assert one.status == 0 and len(one.stdout.split(b"\n")) == 51, one.stderr
    numpy_run("np.save('f8.npy', np.zeros((2, 2)))\n", folder)
    r = run(["veccat", "f8.npy"], folder)
    assert (r.status, r.stderr) == (
        1, b"veccat: f8.npy: a .npy of '<f8', not float32 ('<f4' or '>f4')\n"), r.stderr


run_cases("veccat", cases, extra_tests=[numpy_reads_veccat_npy, veccat_reads_numpy_npy])
