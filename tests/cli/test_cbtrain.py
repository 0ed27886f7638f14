"""Program tests of cbtrain: training, continued training, test runs, usage and every failure."""

import ctypes
import os
import resource
import signal
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clitest import GOLDEN, Case, data, program, run_cases  # noqa: E402

LITTLE = sys.byteorder == "little"


def vec(dim, values, order=None, gap=b""):
    """A vector file: count and dimension as text, the order byte, then the floats in the order
    the byte names (1 little-endian, 0 big-endian; default: this host's)."""
    if order is None:
        order = 1 if LITTLE else 0
    count = len(values) // dim
    fmt = ("<" if order else ">") + "%df" % len(values)
    return b"%d\n%d\n" % (count, dim) + gap + bytes([order]) + struct.pack(fmt, *values)


def floats(values):
    return struct.pack("=%df" % len(values), *values)


LIBC = ctypes.CDLL(None)


def drawn(m, n, seed):
    """The feature vectors the random start picks: the C library's generator, seeded with
    srand(seed), a draw r giving r / 2147483647 x N truncated; repeats and 0 drawn again."""
    LIBC.srand(seed)
    index = [0] * m
    for i in range(m):
        while True:
            r = LIBC.rand()
            if r == 2147483647:
                continue
            b = int(r / 2147483647 * n)
            if b not in index:
                break
        index[i] = b
    return index


USAGE = (
    "CB_TRAIN [options] {basename}\n"
    "\n"
    "{basename}: base name of feature vector and code book\n"
    "\n"
    "Where options can be any of the following:\n"
    "\t -f name of feature vector file     [basename.vec]\n"
    "\t -c name of code book file          [basename.code]\n"
    "\t -n number of vectors in codebook   [%d]\n"
    "\t -i maximum number of iterations    [%d]\n"
    "\t -s continue training               [start over]\n"
    "\t -r random number seed              [123]\n"
    "\t -p display error measure on screen [do not]\n"
    "\t -t test codebook only              [train]\n"
    "\t -h This help message\n"
)

TWO_POINTS = vec(1, [0.0, 2.0])
FOUR = vec(1, [0.0, 1.0, 10.0, 11.0])           # two clear cells
BOOK = vec(1, [0.5, 10.5])                      # their centroids
TWENTY = [float(k * k % 17) + k / 8 for k in range(40)]  # 20 distinct vectors of dimension 2
EMPTY_CELL = "Splitting caused an outlier, too much splitting\n"


def initial_codebook(m, seed):
    rows = drawn(m, 20, seed)
    values = []
    for r in rows:
        values += TWENTY[2 * r:2 * r + 2]
    return b"%d\n2\n" % m + bytes([1 if LITTLE else 0]) + floats(values)


def stderr_is_getopt_then_usage(message):
    def check(r):
        text = r.stderr.decode()
        assert text.endswith(USAGE % (64, 100)), text
        first = text[: len(text) - len(USAGE % (64, 100))]
        assert message in first and first.count("\n") == 1, first
    return check


cases = [
    # The worked example: one codevector on 0.0 and 2.0 starts at 2.0 (index 0 is never drawn).
    Case("two_points", ["cbtrain", "-n", "1", "-p", "a"], files={"a.vec": TWO_POINTS},
         stdout="distortion: 2.000000\ndistortion: 1.000000\ndistortion: 1.000000\n", stderr="",
         status=0, outputs={"a.code": b"1\n1\n" + bytes([1 if LITTLE else 0]) + floats([1.0])}),
    Case("names_from_the_base_name", ["cbtrain", "-n", "1", "frames"],
         files={"frames.vec": TWO_POINTS}, stdout="", stderr="", status=0,
         outputs={"frames.code": b"1\n1\n" + bytes([1 if LITTLE else 0]) + floats([1.0])}),
    Case("explicit_names_take_no_suffix", ["cbtrain", "-f", "a.dat", "-c", "b", "-n", "1", "frames"],
         files={"a.dat": TWO_POINTS}, stdout="", stderr="", status=0,
         outputs={"b": b"1\n1\n" + bytes([1 if LITTLE else 0]) + floats([1.0])},
         absent=["frames.code", "b.code", "a.dat.code"]),
    Case("names_without_a_length_limit", ["cbtrain", "-n", "1", "x" * 150],
         files={"x" * 150 + ".vec": TWO_POINTS}, stdout="", stderr="", status=0,
         outputs={"x" * 150 + ".code": b"1\n1\n" + bytes([1 if LITTLE else 0]) + floats([1.0])}),
    # A codebook name at the file-name length limit leaves no room for a temporary name beside
    # it: the file is written in place.
    Case("names_at_the_file_name_limit", ["cbtrain", "-n", "1", "y" * 250],
         files={"y" * 250 + ".vec": TWO_POINTS, "y" * 250 + ".code": b"old"}, stdout="",
         stderr="", status=0,
         outputs={"y" * 250 + ".code": b"1\n1\n" + bytes([1 if LITTLE else 0]) + floats([1.0])}),
    Case("no_passes_write_the_random_start", ["cbtrain", "-i", "0", "-n", "5", "t"],
         files={"t.vec": vec(2, TWENTY)}, stdout="", stderr="", status=0,
         outputs={"t.code": initial_codebook(5, 123)}),
    Case("the_seed_chooses_the_start", ["cbtrain", "-i", "0", "-n", "5", "-r", "77", "t"],
         files={"t.vec": vec(2, TWENTY)}, stdout="", stderr="", status=0,
         outputs={"t.code": initial_codebook(5, 77)}),
    # The codebook never replaces the feature file it is trained on.
    Case("codebook_is_the_feature_file", ["cbtrain", "-f", "a.vec", "-c", "./a.vec", "-n", "1", "a"],
         files={"a.vec": TWO_POINTS}, stdout="",
         stderr="Error: main: the codebook file ./a.vec is the same file as the feature file "
                "a.vec\n", status=255, outputs={"a.vec": TWO_POINTS}),
    Case("test_run_measures_and_writes_nothing", ["cbtrain", "-t", "f"],
         files={"f.vec": FOUR, "f.code": BOOK},
         stdout="Number of codes: 2\nDimensionality : 1\ndistortion: 0.250000\n", stderr="",
         status=0, outputs={"f.code": BOOK}),
    Case("test_run_without_a_codebook", ["cbtrain", "-t", "f"], files={"f.vec": FOUR}, stdout="",
         stderr="Error: Load_Codebook:cdvec\n", status=1, absent=["f.code"]),
    # Continued training reads a big-endian codebook and writes it back in this host's order.
    Case("continue_from_the_other_byte_order", ["cbtrain", "-s", "-p", "f"],
         files={"f.vec": FOUR, "f.code": vec(1, [0.4, 10.4], order=0 if LITTLE else 1)},
         stdout="Number of codes: 2\nDimensionality : 1\n"
                "distortion: 0.260000\ndistortion: 0.250000\ndistortion: 0.250000\n",
         stderr="", status=0, outputs={"f.code": BOOK}),
    Case("big_endian_features_with_blank_lines", ["cbtrain", "-s", "f"],
         files={"f.vec": vec(1, [0.0, 1.0, 10.0, 11.0], order=0, gap=b"\n \n\t\n"),
                "f.code": vec(1, [0.4, 10.4])},
         stdout="", stderr="", status=0, outputs={"f.code": BOOK}),
    Case("first_distortion_of_a_thousand_stops_at_once", ["cbtrain", "-n", "1", "-p", "k"],
         files={"k.vec": vec(1, [0.0, 100.0, 100.0])}, stdout="distortion: 3333.333333\n",
         stderr="", status=0,
         outputs={"k.code": b"1\n1\n" + bytes([1 if LITTLE else 0]) + floats([100.0])}),
    # The shipped sample: distortions and codebook kept as golden files.
    Case("shipped_frames", ["cbtrain", "-n", "8", "-p", "frames"],
         files={"frames.vec": data("cbtrain/frames.vec")}, stdout=GOLDEN, stderr="", status=0,
         outputs={"frames.code": GOLDEN}),
    # Usage: the -n and -i in force when the text is printed.
    Case("usage_shows_the_count_given_before_h", ["cbtrain", "-n", "32", "-h"], stdout="",
         stderr=USAGE % (32, 100), status=1),
    Case("usage_for_two_operands", ["cbtrain", "-i", "7", "-n", "5", "a", "b"], stdout="",
         stderr=USAGE % (5, 7), status=1),
    Case("usage_for_no_operand", ["cbtrain", "-p"], stdout="", stderr=USAGE % (64, 100), status=1),
    Case("unknown_option", ["cbtrain", "-x", "a"], stdout="", stderr=None, status=1,
         check=stderr_is_getopt_then_usage("invalid option -- 'x'")),
    Case("missing_option_argument", ["cbtrain", "a", "-n"], stdout="", stderr=None, status=1,
         check=stderr_is_getopt_then_usage("option requires an argument -- 'n'")),
    # Feature file failures.
    Case("feature_file_missing", ["cbtrain", "nothing"], stdout="",
         stderr="Error: getdata: can't open input file\n\n", status=255, absent=["nothing.code"]),
    Case("three_by_two_read_whole", ["cbtrain", "-n", "1", "-i", "0", "s"],
         files={"s.vec": vec(2, [1, 2, 3, 4, 5, 6])}, stdout="", stderr="", status=0,
         outputs={"s.code": b"1\n2\n" + bytes([1 if LITTLE else 0])
                  + floats([[1, 2, 3, 4, 5, 6][2 * drawn(1, 3, 123)[0] + k] for k in (0, 1)])}),
    Case("insufficient_data", ["cbtrain", "-n", "1", "s"],
         files={"s.vec": vec(2, [1, 2, 3, 4, 5, 6])[:-4]}, stdout="",
         stderr="Error: error: Insufficient data\n", status=255, absent=["s.code"]),
    Case("no_vectors", ["cbtrain", "z"], files={"z.vec": b"0\n2\n\x01"}, stdout="",
         stderr="Error: getdata: vector count 0 and dimension 2 must both be at least 1\n",
         status=255, absent=["z.code"]),
    # A pipe's length cannot be known beforehand: an array too large to make is reported.
    Case("feature_array_too_large", ["cbtrain", "-f", "/dev/stdin", "p"],
         stdin=b"100000\n100000\n\x01", stdout="",
         stderr="Error: get_data --> data Alloc2d failed\n", status=255, absent=["p.code"]),
    Case("codebook_array_too_large", ["cbtrain", "-s", "-c", "/dev/stdin", "t"],
         files={"t.vec": vec(2, TWENTY)}, stdin=b"2000000000\n2\n\x01", stdout="",
         stderr="Error: Load_Codebook: codevect --> Alloc2d failed\n", status=255),
    # The random start needs 1 <= numcv < N.
    Case("no_codevectors", ["cbtrain", "-n", "0", "f"], files={"f.vec": FOUR}, stdout="",
         stderr="Error: main: the number of codevectors (0) must be at least 1 and below the "
                "number of feature vectors (4)\n", status=255, absent=["f.code"]),
    Case("as_many_codevectors_as_vectors", ["cbtrain", "-n", "4", "f"], files={"f.vec": FOUR},
         stdout="", stderr="Error: main: the number of codevectors (4) must be at least 1 and "
                           "below the number of feature vectors (4)\n", status=255,
         absent=["f.code"]),
    # Codebook files that cannot serve: refused, and left as they were.
    Case("codebook_of_another_dimension", ["cbtrain", "-s", "f"],
         files={"f.vec": FOUR, "f.code": vec(2, [0, 0, 1, 1])}, stdout="",
         stderr="Error: Load_Codebook: f.code holds codevectors of dimension 2, the feature "
                "vectors 1\n", status=1, outputs={"f.code": vec(2, [0, 0, 1, 1])}),
    Case("codebook_shorter_than_its_head", ["cbtrain", "-s", "f"],
         files={"f.vec": FOUR, "f.code": BOOK[:-2]}, stdout="",
         stderr="Error: Load_Codebook: f.code is shorter than its 2 codevectors of dimension 1\n",
         status=1, outputs={"f.code": BOOK[:-2]}),
    Case("codebook_without_a_head", ["cbtrain", "-s", "f"],
         files={"f.vec": FOUR, "f.code": b"none"}, stdout="",
         stderr="Error: Load_Codebook: f.code does not begin with a codevector count and "
                "dimension\n", status=1, outputs={"f.code": b"none"}),
    # A codevector that wins nothing ends the run; the codebook file stays as it was.
    Case("duplicate_codevector_wins_nothing", ["cbtrain", "-s", "f"],
         files={"f.vec": FOUR, "f.code": vec(1, [0.5, 0.5, 10.5])}, stdout="",
         stderr=EMPTY_CELL, status=1, outputs={"f.code": vec(1, [0.5, 0.5, 10.5])}),
    Case("test_run_with_an_empty_cell", ["cbtrain", "-t", "f"],
         files={"f.vec": FOUR, "f.code": vec(1, [0.5, 0.5, 10.5])},
         stdout="Number of codes: 3\nDimensionality : 1\ndistortion: 0.250000\n",
         stderr=EMPTY_CELL, status=1, outputs={"f.code": vec(1, [0.5, 0.5, 10.5])}),
    Case("equal_vectors_drawn_at_random", ["cbtrain", "-n", "2", "e"],
         files={"e.vec": vec(1, [0.0, 5.0, 5.0, 5.0])}, stdout="", stderr=EMPTY_CELL, status=1,
         absent=["e.code"]),
    Case("codebook_cannot_be_created", ["cbtrain", "-n", "1", "-c", "nodir/x.code", "a"],
         files={"a.vec": TWO_POINTS}, stdout="",
         stderr="Error: Can't open codebook file nodir/x.code\n\n", status=255),
]


def _limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))


def write_failure_keeps_the_old_codebook():
    """A codebook that cannot be written whole is reported and the one it started from stays."""
    old = vec(1, [float(k) for k in range(32)])  # 134 bytes; at most 64 may be written
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "w.vec"), "wb") as f:
            f.write(vec(1, [float(k % 40) for k in range(100)]))
        with open(os.path.join(folder, "w.code"), "wb") as f:
            f.write(old)
        p = subprocess.run([program("cbtrain"), "-s", "-i", "0", "w"], cwd=folder,
                           stdin=subprocess.DEVNULL, capture_output=True,
                           preexec_fn=_limit_file_size)
        assert p.returncode == 255, p
        assert p.stderr == b"Error: Can't write codebook file w.code: File too large\n", p.stderr
        with open(os.path.join(folder, "w.code"), "rb") as f:
            assert f.read() == old
        assert sorted(os.listdir(folder)) == ["w.code", "w.vec"], os.listdir(folder)


def both_byte_orders_train_the_same_codebook():
    values = [((k * 7919) % 101) / 10.0 for k in range(600)]
    books = []
    for order in (0, 1):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "o.vec"), "wb") as f:
                f.write(vec(3, values, order=order))
            p = subprocess.run([program("cbtrain"), "-n", "8", "-p", "o"], cwd=folder,
                               stdin=subprocess.DEVNULL, capture_output=True)
            assert p.returncode == 0, p
            with open(os.path.join(folder, "o.code"), "rb") as f:
                books.append((p.stdout, f.read()))
    assert books[0] == books[1]
    assert books[0][1].startswith(b"8\n3\n")


if __name__ == "__main__":
    run_cases("cbtrain", cases,
              extra_tests=[write_failure_keeps_the_old_codebook,
                           both_byte_orders_train_the_same_codebook])
