"""Program tests of vavocat: a vavo file listed on standard output or written to a file, and
the failures of its command line, its reader and its writer."""

import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clitest import Case, data, run_cases  # noqa: E402

USAGE = ("usage: vavocat [-o output] vavofile\n"
         "  Reads the vavo label file vavofile and writes it again: its header, then one line\n"
         "  \"first last label\" per segment, ordered by first frame.\n"
         "  -o output  write to the file output (created or replaced, permissions 0666 less the\n"
         "             creation mask) instead of standard output\n")
UTTERANCE = data("keyhead/utterance.vavo")
# The same file with its segments in order; the two-number line stays two numbers.
LISTED = (b"MillisecondsPerFrame: 10.000000\nspeaker: f01\nlabels:\nBegin\nsil\na\nt\nEnd\n"
          b"END OF HEADER\n0 12 sil\n13 24 a\n25 40 t\n41 60\n")


def usual_permissions(result):
    mask = os.umask(0)
    os.umask(mask)
    mode = stat.S_IMODE(os.stat(os.path.join(result.folder, "out.vavo")).st_mode)
    assert mode == 0o666 & ~mask, f"mode {mode:o}, mask {mask:o}"


def make_old_output(folder):
    path = os.path.join(folder, "out.vavo")
    with open(path, "wb") as f:
        f.write(b"an older and longer file that is replaced completely\n" * 4)
    os.chmod(path, 0o600)


CASES = [
    Case("stdout", ["vavocat", "u.vavo"], files={"u.vavo": UTTERANCE},
         stdout=LISTED, stderr="", status=0),
    Case("to_file", ["vavocat", "-o", "out.vavo", "u.vavo"], files={"u.vavo": UTTERANCE},
         stdout="", stderr="", status=0, outputs={"out.vavo": LISTED}, check=usual_permissions),
    Case("replaces_file", ["vavocat", "-o", "out.vavo", "u.vavo"], files={"u.vavo": UTTERANCE},
         setup=make_old_output, stdout="", stderr="", status=0, outputs={"out.vavo": LISTED},
         check=usual_permissions),
    Case("no_operand", ["vavocat"], stdout="", stderr=USAGE, status=1),
    Case("two_operands", ["vavocat", "a", "b"], stdout="", stderr=USAGE, status=1),
    Case("unknown_option", ["vavocat", "-x", "u.vavo"], files={"u.vavo": UTTERANCE},
         stdout="", stderr=USAGE, status=1),
    Case("missing_file", ["vavocat", "none.vavo"], stdout="",
         stderr="ReadTierAndHeader: No such file or directory\n", status=1),
    Case("sphere_file", ["vavocat", "s.nist"], files={"s.nist": data("keyhead/sphere.nist")},
         stdout="", stderr="ReadTierAndHeader: Not a Vavo file\n", status=1),
    Case("blank_line", ["vavocat", "-o", "out.vavo", "b.vavo"],
         files={"b.vavo": data("keyhead/blank_line.vavo")}, stdout="",
         stderr="ReadTierAndHeader: vavo file format error\n", status=1, absent=["out.vavo"]),
    Case("no_output_folder", ["vavocat", "-o", "no/out.vavo", "u.vavo"],
         files={"u.vavo": UTTERANCE}, stdout="",
         stderr="WriteTierAndHeader: No such file or directory\n", status=1),
]

if __name__ == "__main__":
    run_cases("vavocat", CASES)
