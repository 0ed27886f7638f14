"""netshow: the listing of a weight file, its options, and every way the run can fail."""

import os
import struct
import subprocess
import tempfile

from clitest import Case, data, program, run_cases


def weights(iterations, layers, values, order=">"):
    """A weight file (order ">"), or an old-layout one written on a little-endian host ("<")."""
    return struct.pack(f"{order}{2 + len(layers)}i{len(values)}f", iterations, len(layers),
                       *layers, *values)


def raw(*fields):
    """Big-endian 4-byte integer fields, for headers no network could have."""
    return struct.pack(f">{len(fields)}i", *fields)


EXAMPLE = weights(500, [3, 2, 1], [0.5, -0.25, 1, 2, 3, 4, 0.125, -8])
EXAMPLE_LISTING = (
    "\n"
    "Layers: 3\n"
    "\n"
    "layer 1 has 3 neurons\n"
    "layer 2 has 2 neurons\n"
    "layer 3 has 1 neurons\n"
    "\n"
    "Weights:\n"
    "\n"
    "*** layer 1 to layer 2 ***\n"
    "to neuron 1:\n"
    " 0.500000 -0.250000 1.000000\n"
    "to neuron 2:\n"
    " 2.000000 3.000000 4.000000\n"
    "\n"
    "*** layer 2 to layer 3 ***\n"
    "to neuron 1:\n"
    " 0.125000 -8.000000\n")
USAGE = "usage: netshow [-o file] wieghtfile\n"


def getopt_then_usage(diagnostic):
    """getopt names the program by its full path, so only the rest is compared."""
    def check(r):
        err = r.stderr.decode()
        assert err.endswith(f": {diagnostic}\n{USAGE}"), err
    return check


cases = [
    Case("example", ["netshow", "w.net"], files={"w.net": EXAMPLE},
         stdout=EXAMPLE_LISTING, stderr="", status=0),
    Case("to_file", ["netshow", "-o", "list.txt", "w.net"], files={"w.net": EXAMPLE},
         stdout="", stderr="", status=0, outputs={"list.txt": EXAMPLE_LISTING.encode()}),
    Case("last_o_counts", ["netshow", "-o", "first.txt", "-o", "list.txt", "w.net"],
         files={"w.net": EXAMPLE, "list.txt": "old contents that are replaced"},
         stdout="", stderr="", status=0, outputs={"list.txt": EXAMPLE_LISTING.encode()},
         absent=["first.txt"]),
    Case("two_layers", ["netshow", "w.net"], files={"w.net": weights(0, [2, 1], [1.5, -2])},
         stdout="\nLayers: 2\n\nlayer 1 has 2 neurons\nlayer 2 has 1 neurons\n\nWeights:\n"
                "\n*** layer 1 to layer 2 ***\nto neuron 1:\n 1.500000 -2.000000\n",
         stderr="", status=0),
    # The shipped demonstration network, reviewed against its training script.
    Case("demo", ["netshow", "demo.net"], files={"demo.net": data("net/demo.net")},
         stderr="", status=0),

    Case("no_operand", ["netshow"], stdout="", stderr=USAGE, status=1),
    Case("two_operands", ["netshow", "a", "b"], stdout="", stderr=USAGE, status=1),
    Case("unknown_option", ["netshow", "-x", "w.net"], files={"w.net": EXAMPLE}, stdout="",
         stderr=None, status=1, check=getopt_then_usage("invalid option -- 'x'")),
    Case("o_without_file", ["netshow", "-o"], stdout="", stderr=None, status=1,
         check=getopt_then_usage("option requires an argument -- 'o'")),

    # The weight file is opened first: when it is missing, the listing file is left alone.
    Case("missing_weights", ["netshow", "-o", "list.txt", "none.net"],
         files={"list.txt": "kept"}, stdout="",
         stderr="Error reading input weight file: No such file or directory\n", status=1,
         outputs={"list.txt": b"kept"}),
    Case("output_unopenable", ["netshow", "-o", "no/such/dir/list.txt", "w.net"],
         files={"w.net": EXAMPLE}, stdout="",
         stderr="Error opening output results file: No such file or directory\n", status=1),
    # Whatever errno held before, a file that ends early reads "fread failed", and nothing
    # of the listing is printed.
    Case("cut_in_weights", ["netshow", "w.net"], files={"w.net": EXAMPLE[:40]}, stdout="",
         stderr="netshow: w.net: fread failed\n", status=1),
    Case("cut_in_counts", ["netshow", "w.net"], files={"w.net": EXAMPLE[:14]}, stdout="",
         stderr="netshow: w.net: fread failed\n", status=1),
    Case("empty", ["netshow", "w.net"], files={"w.net": b""}, stdout="",
         stderr="netshow: w.net: fread failed\n", status=1),
    Case("one_layer", ["netshow", "w.net"], files={"w.net": raw(1, 1, 4)}, stdout="",
         stderr="netshow: w.net: fewer than two layers\n", status=1),
    Case("negative_layers", ["netshow", "w.net"], files={"w.net": raw(1, -7, 4)}, stdout="",
         stderr="netshow: w.net: fewer than two layers\n", status=1),
    Case("empty_layer", ["netshow", "w.net"], files={"w.net": raw(1, 3, 3, 0, 1)}, stdout="",
         stderr="netshow: w.net: a layer without neurons\n", status=1),
    Case("weights_overflow", ["netshow", "w.net"],
         files={"w.net": raw(1, 3, 65536, 65536, 1)}, stdout="",
         stderr="netshow: w.net: too many weights\n", status=1),
    Case("absurd_but_short", ["netshow", "w.net"],
         files={"w.net": raw(1, 3, 40000, 50000, 1) + b"\0" * 64}, stdout="",
         stderr="netshow: w.net: fread failed\n", status=1),
    # A read the system refuses names the system's reason.
    Case("weights_are_a_folder", ["netshow", "dir"], setup=lambda d: os.mkdir(f"{d}/dir"),
         stdout="", stderr="netshow: dir: Is a directory\n", status=1),
    # The listing is never written over the weights it lists, whatever name leads to them.
    Case("output_is_the_weights", ["netshow", "-o", "w.net", "w.net"], files={"w.net": EXAMPLE},
         stdout="", stderr="netshow: w.net: the output is the same file as the input w.net\n",
         status=1, outputs={"w.net": EXAMPLE}),
    Case("output_links_to_the_weights", ["netshow", "-o", "l", "./w.net"],
         files={"w.net": EXAMPLE}, setup=lambda d: os.symlink("w.net", f"{d}/l"), stdout="",
         stderr="netshow: l: the output is the same file as the input ./w.net\n", status=1,
         outputs={"w.net": EXAMPLE}),
    # The exit status is that of the last close: the listing file's, when it fails.
    Case("listing_to_full_disk", ["netshow", "-o", "/dev/full", "w.net"],
         files={"w.net": EXAMPLE}, stdout="", stderr="", status=255),
]


def weights_through_a_pipe():
    """A weight file read from a pipe, where its length cannot be known in advance."""
    with tempfile.TemporaryDirectory() as d:
        for content, out, err in ((EXAMPLE, EXAMPLE_LISTING, ""),
                                  (EXAMPLE[:30], "", "netshow: /dev/stdin: fread failed\n")):
            p = subprocess.run([program("netshow"), "/dev/stdin"], cwd=d, input=content,
                               capture_output=True)
            assert (p.stdout.decode(), p.stderr.decode()) == (out, err), (p.stdout, p.stderr)


run_cases("netshow", cases, extra_tests=[weights_through_a_pipe])
