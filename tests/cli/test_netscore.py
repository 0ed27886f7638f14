"""netscore: the report of a test run, its verbose lines, and every way the run can fail."""

import os
import resource
import struct
import subprocess
import tempfile

from clitest import GOLDEN, SANITIZED, Case, data, program, run_case, run_cases


def weights(iterations, layers, values):
    return struct.pack(f">{2 + len(layers)}i{len(values)}f", iterations, len(layers), *layers,
                       *values)


def raw(*fields):
    return struct.pack(f">{len(fields)}i", *fields)


# Two classes by the sign of the one feature: hidden neurons f(x) and f(-x), outputs
# f(10 (h2 - h1)) for class 1 and f(10 (h1 - h2)) for class 2. At x = 0 both outputs tie.
SIGN = weights(500, [2, 2, 2], [1, 0, -1, 0, -10, 10, 10, -10])
# The same decision through two hidden layers.
SIGN4 = weights(500, [2, 2, 2, 2], [1, 0, -1, 0, -10, 10, 10, -10, 10, -10, -10, 10])
# Ten vectors, the fifth of class 1 on the wrong side.
TEN = "10\n1 -1\n1 -2\n1 -3\n1 -4\n1 1\n2 1\n2 2\n2 3\n2 4\n2 5\n"
TEN_REPORT = (" # of its.: 500; % correct= 90.00\n"
              "label    1    2\n"
              "----- ---- ----\n"
              "   1:    4    1\n"
              "   2:    0    5\n")
USAGE = ("\nNETSCORE - Neural-Net classifier test program\n\n"
         "usage: netscore [-v] weightfile vectorfile outputfile\n"
         "description:\n\n"
         "weightfile : the binary weight file produced by nettrain\n"
         "vectorfile : the input vectors for testing with nettrial\n"
         "outputfile : the ASCII output file of nettrial results\n\n"
         "-v : run in verbose mode\n\n")
VERBOSE = ("\nNETSCORE - A neural-net classifier tester\n\n"
           "         Version:       May 11, 1993 \n"
           "         Weight file:   w.net \n"
           "         Vector file:   t.vec \n"
           "         Output file:   r.txt \n\n"
           "\nNETSCORE - Beginning test vector check\n\n"
           "NETSCORE - Writing confusion matrix\n\n"
           "NETSCORE - Execution completed\n\n")
RUN = ["netscore", "w.net", "t.vec", "r.txt"]


def scored(name, vectors, report, net=SIGN):
    return Case(name, RUN, files={"w.net": net, "t.vec": vectors}, stdout="", stderr="",
                status=0, outputs={"r.txt": report.encode()})


def refused(name, vectors, text, net=SIGN):
    """A run stopped by the test vectors: the message, status 1 and an empty report."""
    return Case(name, RUN, files={"w.net": net, "t.vec": vectors}, stdout="",
                stderr=text + "\n", status=1, outputs={"r.txt": b""})


def two_class_report(percent, row1, row2):
    return (f" # of its.: 500; % correct= {percent}\nlabel    1    2\n----- ---- ----\n"
            f"   1: {row1[0]:4d} {row1[1]:4d}\n   2: {row2[0]:4d} {row2[1]:4d}\n")


def getopt_then_usage(diagnostic):
    def check(r):
        err = r.stderr.decode()
        assert err.startswith("/") and err.endswith(f": {diagnostic}\n{USAGE}"), err
    return check


cases = [
    scored("ten_vectors", TEN, TEN_REPORT),
    Case("verbose", ["netscore", "-v", "-v", "w.net", "t.vec", "r.txt"],
         files={"w.net": SIGN, "t.vec": TEN}, stdout=VERBOSE, stderr="", status=0,
         outputs={"r.txt": TEN_REPORT.encode()}),
    scored("four_layers", TEN, TEN_REPORT, net=SIGN4),
    # x = 0 ties the two outputs: the vector counts for the first one.
    scored("tie_goes_to_first", "2\n2 0\n1 0\n", two_class_report("50.00", (1, 0), (1, 0))),
    # A label equal to the number of outputs is the last class; nothing after N records is read.
    scored("label_k_and_trailing_text", "2\n2 3\n2 -3\nnot read\n",
           two_class_report("50.00", (0, 0), (1, 1))),
    # Any white space separates tokens; numbers take a plus sign and an exponent.
    scored("free_format", "  3\r\n\t1\n-2.5e0 +2 \f+1E1\v2\t-1e-3\r\n",
           two_class_report("66.67", (1, 0), (1, 1))),
    # A feature too large for a float reads as infinity, as C's input reads it.
    scored("huge_feature", "2\n2 1e60\n1 -1e60\n", two_class_report("100.00", (1, 0), (0, 1))),
    # The shipped toy network on its shipped test set (97% of 200 vectors).
    Case("demo", ["netscore", "demo.net", "toy.vec", "r.txt"],
         files={"demo.net": data("net/demo.net"), "toy.vec": data("net/toy-test.vec")},
         stdout="", stderr="", status=0, outputs={"r.txt": GOLDEN}),

    Case("no_operands", ["netscore"], stdout="", stderr=USAGE, status=2),
    Case("two_operands", ["netscore", "w.net", "t.vec"], stdout="", stderr=USAGE, status=2),
    Case("unknown_option", ["netscore", "-q", "w.net", "t.vec", "r.txt"], stdout="",
         stderr=None, status=2, check=getopt_then_usage("invalid option -- 'q'"),
         absent=["r.txt"]),

    # The report file is created after the weight file is opened and before the vectors are.
    Case("missing_weights", RUN, files={"t.vec": TEN}, stdout="",
         stderr="Error opening input file for weights: No such file or directory\n", status=1,
         absent=["r.txt"]),
    Case("report_uncreatable", ["netscore", "w.net", "t.vec", "no/dir/r.txt"],
         files={"w.net": SIGN, "t.vec": TEN}, stdout="",
         stderr="Error opening output file for results: No such file or directory\n", status=1),
    Case("missing_vectors", RUN, files={"w.net": SIGN}, stdout="",
         stderr="Error opening input file for test vectors: No such file or directory\n",
         status=1, outputs={"r.txt": b""}),
    Case("weights_cut_short", RUN, files={"w.net": SIGN[:40], "t.vec": TEN}, stdout="",
         stderr="netscore: w.net: fread failed\n", status=1, outputs={"r.txt": b""}),
    Case("weights_empty", RUN, files={"w.net": b"", "t.vec": TEN}, stdout="",
         stderr="netscore: w.net: fread failed\n", status=1, outputs={"r.txt": b""}),
    Case("weights_absurd", RUN, files={"w.net": raw(5, 3, 2, 0, 2), "t.vec": TEN}, stdout="",
         stderr="netscore: w.net: a layer without neurons\n", status=1, outputs={"r.txt": b""}),
    Case("two_layers", RUN, files={"w.net": weights(1, [2, 2], [1, 0, -1, 0]), "t.vec": TEN},
         stdout="", stderr="netscore: w.net: fewer than three layers\n", status=1,
         outputs={"r.txt": b""}),
    # The report, opened before the inputs are read, is never one of them.
    Case("report_is_the_weights", ["netscore", "w.net", "t.vec", "w.net"],
         files={"w.net": SIGN, "t.vec": TEN}, stdout="",
         stderr="netscore: w.net: the output is the same file as the input w.net\n", status=1,
         outputs={"w.net": SIGN, "t.vec": TEN.encode()}),
    Case("report_links_to_the_vectors", ["netscore", "w.net", "t.vec", "r.txt"],
         files={"w.net": SIGN, "t.vec": TEN}, setup=lambda d: os.symlink("t.vec", f"{d}/r.txt"),
         stdout="", stderr="netscore: r.txt: the output is the same file as the input t.vec\n",
         status=1, outputs={"w.net": SIGN, "t.vec": TEN.encode()}),
    # A full disk under the report is a failure, not a success.
    Case("report_on_full_disk", ["netscore", "w.net", "t.vec", "/dev/full"],
         files={"w.net": SIGN, "t.vec": TEN}, stdout="",
         stderr="netscore: /dev/full: No space left on device\n", status=1),

    refused("one_vector", "1\n1 1\n", "Suspicious value for number of input vectors"),
    refused("zero_vectors", "0\n", "Suspicious value for number of input vectors"),
    refused("no_count", "", "Suspicious value for number of input vectors"),
    refused("count_not_a_number", "ten\n1 1\n", "Suspicious value for number of input vectors"),
    refused("count_not_an_integer", "2.5\n1 1\n2 2\n",
            "Suspicious value for number of input vectors"),
    refused("label_above_k", "3\n1 1\n3 2\n2 1\n", "More classes than output neurons"),
    refused("label_far_above_k", "2\n99999999999 1\n1 1\n", "More classes than output neurons"),
    # Too many digits for any integer type is still a label above K, or below 1.
    refused("label_of_twenty_digits", "2\n1 1\n99999999999999999999 1\n",
            "More classes than output neurons"),
    refused("label_of_twenty_digits_negative", "2\n1 1\n-99999999999999999999 1\n",
            "Class label below 1 in test vector 2"),
    refused("count_of_twenty_digits", "99999999999999999999\n1 1\n2 1\n",
            "Suspicious value for number of input vectors"),
    refused("label_zero", "3\n1 1\n0 2\n2 1\n", "Class label below 1 in test vector 2"),
    refused("label_negative", "2\n1 1\n-1 2\n", "Class label below 1 in test vector 2"),
    refused("label_not_a_number", "3\n1 1\n2 1\nx 2\n", "Unreadable label in test vector 3"),
    refused("label_not_an_integer", "2\n1.0 1\n2 1\n", "Unreadable label in test vector 1"),
    refused("feature_not_a_number", "2\n1 1\n2 abc\n", "Unreadable feature 1 in test vector 2"),
    refused("feature_with_junk", "2\n1 1.5x\n2 1\n", "Unreadable feature 1 in test vector 1"),
    refused("ends_in_features", "3\n1 1\n2\n", "Insufficient data"),
    refused("ends_at_label", "3\n1 1\n2 2\n", "Insufficient data"),
    # A read the system refuses names the system's reason.
    Case("vectors_are_a_folder", ["netscore", "w.net", "d", "r.txt"], files={"w.net": SIGN},
         setup=lambda f: os.mkdir(f"{f}/d"), stdout="",
         stderr="Suspicious value for number of input vectors: Is a directory\n", status=1),
]


def long_token_across_buffer_edges():
    """Numbers are read straight from the buffer: tokens that straddle its refills, and one
    longer than the buffer itself, read whole."""
    n = 200000
    body = "".join(f"{1 + (j % 2)} {'-' if j % 2 == 0 else ''}{j % 7 + 1}.{'0' * (j % 13)}25\n"
                   for j in range(n))
    vectors = f"{n}\n{body}"
    half = n // 2
    report = two_class_report("100.00", (half, 0), (0, half))
    problems = run_case("netscore", scored("many_vectors", vectors, report))
    assert not problems, problems
    long_zero = "1." + "0" * (3 << 20)
    problems = run_case("netscore", scored("long_token", f"2\n2 {long_zero}\n1 -1\n",
                                           two_class_report("100.00", (1, 0), (0, 1))))
    assert not problems, problems


def tables_too_large_for_memory():
    """Each table that cannot be had names itself, with the system's reason, and the report
    stays empty. The address space is limited so that the claims fail at once; the sanitizer's
    own reservations do not fit such a limit, so sanitized builds skip this."""
    if SANITIZED:
        return
    limit = 600 << 20

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    wide_output = weights(1, [2, 1, 20000], [1.0] * 20002)  # 20000 x 20000 counts
    runs = [("confn Alloc2d error", wide_output, TEN),
            ("clas malloc error", SIGN, "1000000000\n1 1\n"),  # 4 GB of labels
            ("inact Alloc2d error", SIGN, "100000000\n1 1\n")]  # 800 MB of inputs
    for text, net, vectors in runs:
        with tempfile.TemporaryDirectory() as d:
            for name, content in (("w.net", net), ("t.vec", vectors.encode())):
                with open(os.path.join(d, name), "wb") as f:
                    f.write(content)
            p = subprocess.run([program("netscore"), "w.net", "t.vec", "r.txt"], cwd=d,
                               preexec_fn=limited, capture_output=True)
            got = (p.returncode, p.stderr.decode(), p.stdout.decode())
            assert got == (1, f"{text}: Cannot allocate memory\n", ""), got
            with open(os.path.join(d, "r.txt"), "rb") as f:
                assert f.read() == b"", text


run_cases("netscore", cases,
          extra_tests=[long_token_across_buffer_edges, tables_too_large_for_memory])
