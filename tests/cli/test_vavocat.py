"""Program tests of vavocat: a vavo file listed on standard output or written to a file, and
the failures of its command line, its reader and its writer."""

import os
import resource
import signal
import stat
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clitest import Case, data, program, run_cases, with_folder  # noqa: E402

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


def still_a_device(result):
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode), "/dev/full is no longer a device"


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
    # A file is never written over itself, whatever name leads to it; the input stays whole.
    Case("output_is_input", ["vavocat", "-o", "u.vavo", "u.vavo"], files={"u.vavo": UTTERANCE},
         stdout="", stderr="vavocat: u.vavo: the output is the same file as the input u.vavo\n",
         status=1, outputs={"u.vavo": UTTERANCE}),
    Case("output_links_to_input", ["vavocat", "-o", "l.vavo", "./u.vavo"],
         files={"u.vavo": UTTERANCE}, setup=lambda d: os.symlink("u.vavo", os.path.join(d, "l.vavo")),
         stdout="",
         stderr="vavocat: l.vavo: the output is the same file as the input ./u.vavo\n",
         status=1, outputs={"u.vavo": UTTERANCE}),
    # A device that cannot take the lines is reported and left where it is.
    Case("full_device", ["vavocat", "-o", "/dev/full", "u.vavo"], files={"u.vavo": UTTERANCE},
         stdout="", stderr="WriteTierAndHeader: No space left on device\n", status=1,
         check=still_a_device),
    Case("no_output_folder", ["vavocat", "-o", "no/out.vavo", "u.vavo"],
         files={"u.vavo": UTTERANCE}, stdout="",
         stderr="WriteTierAndHeader: No such file or directory\n", status=1),
]

def run_limited(folder, args):
    """Runs vavocat with a file-size limit of 0 bytes: every write to a regular file fails (EFBIG)
    as on a full disk, before any line reaches the file."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
    return subprocess.run([program("vavocat")] + args, cwd=folder, preexec_fn=limit,
                          capture_output=True)


@with_folder
def test_failed_write_takes_back_only_its_own_file(folder):
    with open(os.path.join(folder, "u.vavo"), "wb") as f:
        f.write(UTTERANCE)
    # A file this run created is removed: no empty write-only file stays behind.
    r = run_limited(folder, ["-o", "new.vavo", "u.vavo"])
    assert (r.returncode, r.stderr) == (1, b"WriteTierAndHeader: File too large\n"), r
    assert not os.path.lexists(os.path.join(folder, "new.vavo")), os.listdir(folder)
    # A file that was there before is not removed, and keeps its own permissions.
    old = os.path.join(folder, "old.vavo")
    with open(old, "wb") as f:
        f.write(b"older\n")
    os.chmod(old, 0o640)
    r = run_limited(folder, ["-o", "old.vavo", "u.vavo"])
    assert r.returncode == 1, r
    assert stat.S_IMODE(os.stat(old).st_mode) == 0o640


@with_folder
def test_fifo_keeps_its_permissions(folder):
    with open(os.path.join(folder, "u.vavo"), "wb") as f:
        f.write(UTTERANCE)
    fifo = os.path.join(folder, "pipe")
    os.mkfifo(fifo, 0o640)
    os.chmod(fifo, 0o640)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    reader.start()
    r = subprocess.run([program("vavocat"), "-o", "pipe", "u.vavo"], cwd=folder,
                       capture_output=True, timeout=60)
    reader.join(60)
    assert (r.returncode, r.stderr) == (0, b""), r
    assert got == [LISTED]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert stat.S_IMODE(os.lstat(fifo).st_mode) == 0o640


if __name__ == "__main__":
    run_cases("vavocat", CASES, [test_failed_write_takes_back_only_its_own_file,
                                 test_fifo_keeps_its_permissions])
