"""nettrain: networks that netscore scores as trained, the same weight file for every thread
count, the held-out run, and every way a run is refused."""

import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clitest import SOURCE_DIR, Case, program, run, run_cases, with_folder  # noqa: E402

# Two classes by the sign of the second feature; the first is noise.
TWO = "8\n1 0.3 -1\n2 -0.2 1\n1 0.1 -2\n2 0.4 2\n1 -0.5 -1.5\n2 0.2 0.5\n1 0.0 -0.5\n2 -0.1 3\n"


def write(folder, name, text):
    with open(os.path.join(folder, name), "w") as f:
        f.write(text)


def layout(blob):
    """The weight file's iterations, layer sizes and weights."""
    iterations, layers = struct.unpack(">2i", blob[:8])
    sizes = list(struct.unpack(f">{layers}i", blob[8:8 + 4 * layers]))
    count = sum(a * b for a, b in zip(sizes, sizes[1:]))
    assert len(blob) == 4 * (2 + layers + count), "the file holds more or less than its weights"
    return iterations, sizes, struct.unpack(f">{count}f", blob[8 + 4 * layers:])


def score(folder, net, vectors):
    r = run(["netscore", net, vectors, "report.txt"], folder)
    assert r.status == 0, r.stderr
    with open(os.path.join(folder, "report.txt")) as f:
        return float(f.readline().split("=")[1])


@with_folder
def test_trains_what_netscore_scores(folder):
    write(folder, "two.vec", TWO)
    r = run(["nettrain", "-H", "3", "-e", "200", "-b", "4", "two.vec", "two.net"], folder)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b""), r.stderr
    with open(os.path.join(folder, "two.net"), "rb") as f:
        iterations, sizes, _ = layout(f.read())
    assert (iterations, sizes) == (200, [3, 3, 2]), (iterations, sizes)
    assert score(folder, "two.net", "two.vec") == 100.0
    assert [n for n in os.listdir(folder) if n.startswith("two.net.")] == [], "temporary left"


@with_folder
def test_normalisation_is_folded_into_the_first_layer(folder):
    # The same set with features scaled by 1000 and shifted: the trained network sees the same
    # normalised inputs, so it decides the same, on the raw features.
    scaled = "8\n" + "".join(
        f"{line.split()[0]} {float(line.split()[1]) * 1000 + 5e4} {float(line.split()[2]) * 1000 - 7e3}\n"
        for line in TWO.splitlines()[1:])
    write(folder, "big.vec", scaled)
    r = run(["nettrain", "-H", "3", "-e", "200", "-b", "4", "big.vec", "big.net"], folder)
    assert r.status == 0, r.stderr
    assert score(folder, "big.net", "big.vec") == 100.0


@with_folder
def test_weight_file_is_the_same_for_every_thread_count(folder):
    # Batches of 128, 128 and 44 vectors: four parts (the last of 32), then two, then four again.
    lines = [f"{1 + (k % 3)} {(k * 7919) % 101 / 10} {(k * 104729) % 89 / 10} {k % 5}"
             for k in range(300)]
    write(folder, "many.vec", f"{len(lines)}\n" + "\n".join(lines) + "\n")
    blobs = set()
    for threads in ("1", "2", "5", "16"):
        r = run(["nettrain", "-j", threads, "-H", "6,4", "-b", "128", "-e", "5", "many.vec",
                 f"j{threads}.net"], folder)
        assert r.status == 0, r.stderr
        with open(os.path.join(folder, f"j{threads}.net"), "rb") as f:
            blobs.add(f.read())
    r = run(["nettrain", "-H", "6,4", "-b", "128", "-e", "5", "many.vec", "env.net"], folder,
            env={"SPEECHKIT_THREADS": "3"})
    with open(os.path.join(folder, "env.net"), "rb") as f:
        blobs.add(f.read())
    assert len(blobs) == 1, "thread counts gave different weight files"

    # Odd sizes everywhere: 1,001 vectors of 13 features (past one vector register, padded),
    # layers of 11 and 5, batches of 37, seven classes.
    lines = [f"{1 + k % 7} " + " ".join(f"{((k * 31 + j * 17) % 97) / 7 - 6:.3f}" for j in range(13))
             for k in range(1001)]
    write(folder, "odd.vec", f"{len(lines)}\n" + "\n".join(lines) + "\n")
    odd = set()
    for threads in ("1", "3", "7", "64"):
        r = run(["nettrain", "-j", threads, "-H", "11,5", "-b", "37", "-e", "3", "odd.vec",
                 f"odd{threads}.net"], folder)
        assert r.status == 0, r.stderr
        with open(os.path.join(folder, f"odd{threads}.net"), "rb") as f:
            odd.add(f.read())
    assert len(odd) == 1, "thread counts gave different weight files on odd sizes"

    # A batch of more parts than are computed at once (64 parts of 32 vectors).
    lines = [f"{1 + (k % 3)} {(k * 7919) % 101 / 10} {k % 5}" for k in range(2100)]
    write(folder, "more.vec", f"{len(lines)}\n" + "\n".join(lines) + "\n")
    blobs = set()
    for threads in ("1", "4"):
        r = run(["nettrain", "-j", threads, "-H", "5", "-b", "2100", "-e", "2", "more.vec",
                 "more.net"], folder)
        assert r.status == 0, r.stderr
        with open(os.path.join(folder, "more.net"), "rb") as f:
            blobs.add(f.read())
    assert len(blobs) == 1, "thread counts gave different weight files for a large batch"


@with_folder
def test_heldout_keeps_the_best_epoch(folder):
    write(folder, "two.vec", TWO)
    write(folder, "held.vec", "2\n1 0 -1\n2 0 1\n")
    r = run(["nettrain", "-p", "-H", "3", "-e", "40", "-b", "4", "-V", "held.vec", "two.vec",
             "two.net"], folder)
    assert r.status == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert len(lines) == 41, lines
    rates = [float(line.split("held-out ")[1].split("%")[0]) for line in lines[:40]]
    best = rates.index(max(rates)) + 1
    assert lines[40] == f"two.net: the network of epoch {best}, 3 layers", lines[40]
    with open(os.path.join(folder, "two.net"), "rb") as f:
        assert layout(f.read())[0] == best
    assert score(folder, "two.net", "held.vec") == max(rates)


@with_folder
def test_digits_reach_95_percent(folder):
    # scikit-learn's handwritten digits, split by the script's fixed seed.
    subprocess.run(["/usr/bin/python3", os.path.join(SOURCE_DIR, "scripts", "make_digits.py"),
                    os.path.join(folder, "digits")], check=True)
    r = run(["nettrain", "-H", "64", "digits.train.vec", "digits.net"], folder)
    assert r.status == 0, r.stderr
    rate = score(folder, "digits.net", "digits.test.vec")
    assert rate >= 95.0, rate


@with_folder
def test_a_failed_standard_output_fails_the_run(folder):
    write(folder, "two.vec", TWO)
    with open("/dev/full", "wb") as full:
        p = subprocess.run([program("nettrain"), "-p", "-H", "3", "-e", "3", "-b", "4", "two.vec",
                            "two.net"], cwd=folder, stdout=full, stderr=subprocess.PIPE)
    assert (p.returncode, p.stderr) == (1, b"nettrain: standard output: No space left on device\n")



def refused(name, args, files, stderr):
    return Case(name, ["nettrain"] + args, files=files, stdout="", stderr=stderr, status=1,
                absent=["out.net"])


USAGE_START = b"usage: nettrain [-H h1,h2,...]"


def starts_with_usage(stream):
    assert stream.startswith(USAGE_START), stream


cases = [
    refused("count does not divide", ["t.vec", "out.net"], {"t.vec": "3\n1 0.5\n2 0.25\n1\n"},
            "nettrain: t.vec: 5 numbers after the count do not make 3 vectors of a class label "
            "and the same number of features\n"),
    refused("not a finite feature", ["t.vec", "out.net"], {"t.vec": "2\n1 0.5 1\n2 nan 1\n"},
            "nettrain: t.vec: vector 2: feature 1 \"nan\" is not a finite number\n"),
    refused("infinite feature", ["t.vec", "out.net"], {"t.vec": "2\n1 0.5 1\n2 1 1e39\n"},
            "nettrain: t.vec: vector 2: feature 2 \"1e39\" is not a finite number\n"),
    refused("label not whole", ["t.vec", "out.net"], {"t.vec": "2\n1 0.5\n1.5 1\n"},
            "nettrain: t.vec: vector 2: the class label \"1.5\" is not a whole number from 1 to "
            "2147483647\n"),
    refused("class above the outputs", ["-C", "2", "t.vec", "out.net"],
            {"t.vec": "3\n1 0.5\n3 1\n2 0\n"},
            "nettrain: t.vec: training set: vector 2: class 3 above the output count 2\n"),
    refused("held-out class above the outputs", ["-V", "h.vec", "t.vec", "out.net"],
            {"t.vec": "2\n1 0.5\n2 1\n", "h.vec": "2\n1 0.5\n3 1\n"},
            "nettrain: h.vec: held-out set: vector 2: class 3 above the output count 2\n"),
    refused("held-out dimension", ["-V", "h.vec", "t.vec", "out.net"],
            {"t.vec": "2\n1 0.5\n2 1\n", "h.vec": "2\n1 0.5 2\n2 1 2\n"},
            "nettrain: h.vec: held-out set: 2 features a vector, the training set 1\n"),
    refused("diverges", ["-r", "1e30", "-u", "0", "-b", "1", "t.vec", "out.net"],
            {"t.vec": TWO},
            "nettrain: training diverged in epoch 1 (loss or weights not finite); a smaller "
            "learning rate may help; out.net not written\n"),
    Case("weight file over the training set", ["nettrain", "t.vec", "t.vec"],
         files={"t.vec": TWO}, stdout="",
         stderr="nettrain: t.vec: is a vector file of the run, not written\n", status=1,
         outputs={"t.vec": TWO.encode()}),
    Case("weight file over the held-out set", ["nettrain", "-V", "./h.vec", "t.vec", "h.vec"],
         files={"t.vec": TWO, "h.vec": TWO}, stdout="",
         stderr="nettrain: h.vec: is a vector file of the run, not written\n", status=1,
         outputs={"h.vec": TWO.encode()}),
    refused("missing file", ["none.vec", "out.net"], {},
            "nettrain: none.vec: cannot open: No such file or directory\n"),
    refused("bad hidden sizes", ["-H", "4,0", "t.vec", "out.net"], {},
            "nettrain: -H needs unit counts from 1 to 1048576, separated by commas, not \"0\"\n"),
    refused("hidden layer too large", ["-H", "8,2000000", "t.vec", "out.net"], {},
            "nettrain: -H needs unit counts from 1 to 1048576, separated by commas, not "
            "\"2000000\"\n"),
    refused("bad momentum", ["-u", "1", "t.vec", "out.net"], {},
            "nettrain: -u needs a momentum from 0 to below 1, not \"1\"\n"),
    Case("one operand", ["nettrain", "t.vec"], stdout="", stderr=None, status=1,
         check=lambda r: starts_with_usage(r.stderr)),
    Case("help", ["nettrain", "-h"], stdout=None, stderr="", status=0,
         check=lambda r: starts_with_usage(r.stdout)),
]

if __name__ == "__main__":
    run_cases("nettrain", cases, [
        test_trains_what_netscore_scores, test_normalisation_is_folded_into_the_first_layer,
        test_weight_file_is_the_same_for_every_thread_count, test_heldout_keeps_the_best_epoch,
        test_digits_reach_95_percent, test_a_failed_standard_output_fails_the_run])
