"""netconv: old native-order weight files (written on a little-endian host) into the current
layout, and the refusals that leave no new file behind."""

import os
import resource
import signal
import stat
import struct
import subprocess
import tempfile

from clitest import Case, data, program, run_cases


def weights(iterations, layers, values, order):
    return struct.pack(f"{order}{2 + len(layers)}i{len(values)}f", iterations, len(layers),
                       *layers, *values)


def old_raw(*fields):
    """Little-endian 4-byte integer fields, for old headers no network could have."""
    return struct.pack(f"<{len(fields)}i", *fields)


VALUES = [0.5, -0.25, 1, 2, 3, 4, 0.125, -8]
OLD = weights(500, [3, 2, 1], VALUES, "<")
NEW = weights(500, [3, 2, 1], VALUES, ">")
USAGE = "usage: netconv old_weight new_weight\n"

# The example's fields as the two layouts store them, byte for byte.
assert OLD[:20] == bytes.fromhex("F4010000 03000000 03000000 02000000 01000000")
assert NEW[:20] == bytes.fromhex("000001F4 00000003 00000003 00000002 00000001")
assert len(OLD) == len(NEW) == 52
assert all(NEW[k:k + 4] == OLD[k:k + 4][::-1] for k in range(20, 52, 4))


def refused(name, content, text):
    return Case(name, ["netconv", "w.old", "w.net"], files={"w.old": content}, stdout="",
                stderr=f"netconv: w.old: {text}\n", status=1, absent=["w.net"])


cases = [
    Case("example", ["netconv", "w.old", "w.net"], files={"w.old": OLD}, stdout="", stderr="",
         status=0, outputs={"w.net": NEW, "w.old": OLD}),
    Case("in_place", ["netconv", "w", "w"], files={"w": OLD}, stdout="", stderr="", status=0,
         outputs={"w": NEW}),
    Case("replaces_existing", ["netconv", "w.old", "w.net"],
         files={"w.old": OLD, "w.net": b"x" * 500}, stdout="", stderr="", status=0,
         outputs={"w.net": NEW}),
    Case("demo_copy", ["netconv", "demo.old", "demo.net"],
         files={"demo.old": data("net/demo.old")}, stdout="", stderr="", status=0,
         outputs={"demo.net": data("net/demo.net")}),
    # Bytes after the last weight are not part of the network.
    Case("trailing_bytes_dropped", ["netconv", "w.old", "w.net"], files={"w.old": OLD + b"xyz"},
         stdout="", stderr="", status=0, outputs={"w.net": NEW}),

    Case("no_operands", ["netconv"], stdout="", stderr=USAGE, status=1),
    Case("one_operand", ["netconv", "w.old"], files={"w.old": OLD}, stdout="", stderr=USAGE,
         status=1),
    Case("three_operands", ["netconv", "a", "b", "c"], stdout="", stderr=USAGE, status=1,
         absent=["b", "c"]),
    Case("missing_old", ["netconv", "none.old", "w.net"], stdout="",
         stderr="netconv: none.old: No such file or directory\n\n", status=1, absent=["w.net"]),
    Case("new_uncreatable", ["netconv", "w.old", "no/dir/w.net"], files={"w.old": OLD},
         stdout="", stderr="netconv: no/dir/w.net: No such file or directory\n\n", status=1),
    # The converted bytes reach the disk only when the file is closed; a full disk there is a
    # failure, not a success.
    Case("new_on_full_disk", ["netconv", "w.old", "/dev/full"], files={"w.old": OLD}, stdout="",
         stderr="netconv: /dev/full: No space left on device\n", status=1),

    refused("empty", b"", "fread failed"),
    refused("cut_in_head", OLD[:6], "fread failed"),
    refused("cut_in_counts", OLD[:14], "fread failed"),
    refused("cut_in_weights", OLD[:51], "fread failed"),
    refused("one_layer", old_raw(1, 1, 5), "fewer than two layers"),
    refused("negative_layers", old_raw(1, -3), "fewer than two layers"),
    refused("absurd_layer_count", old_raw(1, 2_000_000_000, 3), "fread failed"),
    refused("empty_layer", old_raw(1, 3, 3, 0, 1), "a layer without neurons"),
    refused("weights_overflow", old_raw(1, 3, 65536, 65536, 1), "too many weights"),
    refused("absurd_but_short", old_raw(1, 2, 40000, 50000) + b"\0" * 64, "fread failed"),
    Case("old_is_a_folder", ["netconv", "d", "w.net"], setup=lambda f: os.mkdir(f"{f}/d"),
         stdout="", stderr="netconv: d: Is a directory\n", status=1, absent=["w.net"]),
]


def converted_file_lists_as_the_old_one():
    """netshow shows the converted file with the layers and weights the old file had."""
    with tempfile.TemporaryDirectory() as d:
        with open(f"{d}/w.old", "wb") as f:
            f.write(OLD)
        subprocess.run([program("netconv"), "w.old", "w.net"], cwd=d, check=True)
        listing = subprocess.run([program("netshow"), "w.net"], cwd=d, check=True,
                                 capture_output=True).stdout.decode()
        assert "layer 1 has 3 neurons\nlayer 2 has 2 neurons\nlayer 3 has 1 neurons\n" in listing
        assert " 0.500000 -0.250000 1.000000\n" in listing
        assert " 2.000000 3.000000 4.000000\n" in listing
        assert listing.endswith(" 0.125000 -8.000000\n"), listing


def in_place_failure_keeps_the_old_file():
    """Converting in place goes through a temporary file: when its write fails (here every write
    to a regular file, under a file-size limit of 0) the old file stays whole and nothing else
    is left behind; through a link, the linked file is converted and the link stays a link."""
    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
    with tempfile.TemporaryDirectory() as d:
        w = os.path.join(d, "w")
        with open(w, "wb") as f:
            f.write(OLD)
        os.chmod(w, 0o640)
        p = subprocess.run([program("netconv"), "w", "w"], cwd=d, preexec_fn=limited,
                           capture_output=True)
        assert (p.returncode, p.stderr) == (1, b"netconv: w: File too large\n"), p
        with open(w, "rb") as f:
            assert f.read() == OLD
        assert os.listdir(d) == ["w"], os.listdir(d)
        os.symlink("w", os.path.join(d, "l"))
        p = subprocess.run([program("netconv"), "l", "l"], cwd=d, capture_output=True)
        assert (p.returncode, p.stderr) == (0, b""), p
        assert os.path.islink(os.path.join(d, "l"))
        with open(w, "rb") as f:
            assert f.read() == NEW
        assert stat.S_IMODE(os.stat(w).st_mode) == 0o640
        assert sorted(os.listdir(d)) == ["l", "w"], os.listdir(d)


run_cases("netconv", cases,
          extra_tests=[converted_file_lists_as_the_old_one, in_place_failure_keeps_the_old_file])
