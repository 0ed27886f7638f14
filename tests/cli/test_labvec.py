"""labvec: frames labelled by the record under their centre, stacking, the class map, -L, -M
and -t, and the refusals, on a database made by the built labload and feature files written
here in the vector-file layout (either byte order)."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clitest import Case, run, run_cases, with_folder  # noqa: E402

HEAD = "MillisecondsPerFrame: 1.000000\nEND OF HEADER\n"
# Utterance a: x, y, a gap from 50 to 70 ms, x. Utterance b (in spk/): y, x.
A_VAVO = HEAD + "0 30 x\n30 50 y\n70 100 x\n"
B_VAVO = HEAD + "0 20 y\n20 40 x\n"
WF = ["-w", "10", "-f", "10"]  # centres at 5, 15, 25, ... ms


def features(rows, order="<"):
    """A feature file of the given rows in the byte order order names."""
    flat = [v for row in rows for v in row]
    return (b"%d\n%d\n" % (len(rows), len(rows[0])) + bytes([1 if order == "<" else 0]) +
            struct.pack(f"{order}{len(flat)}f", *flat))


A_ROWS = [(r, 10 + r) for r in range(10)]
B_ROWS = [(100 + r, -0.5) for r in range(4)]


def corpus(a_rows=A_ROWS, b_rows=B_ROWS, b_dim_rows=None):
    files = {"a.vavo": A_VAVO, "spk/b.vavo": B_VAVO, "feats/a.vec": features(a_rows)}
    if b_rows is not None:
        files["feats/b.vec"] = features(b_dim_rows or b_rows, ">")
    return files


def load(folder):
    r = run(["labload", "db", "a.vavo", "spk/b.vavo"], folder)
    assert r.status == 0, r.stderr


ALL = ("12\n1 0 10\n1 1 11\n1 2 12\n2 3 13\n2 4 14\n1 7 17\n1 8 18\n1 9 19\n"
       "2 100 -0.5\n2 101 -0.5\n1 102 -0.5\n1 103 -0.5\n")
Y_STACKED = ("4\n1 2 12 3 13 4 14\n1 3 13 4 14 5 15\n"
             "1 100 -0.5 100 -0.5 101 -0.5\n1 100 -0.5 101 -0.5 102 -0.5\n")


def made(name, args, stdout, outputs, files=None):
    return Case(name, ["labvec"] + args, files=files or corpus(), setup=load, stdout=stdout,
                stderr="", status=0, outputs=outputs)


def refused(name, args, stderr, files=None):
    return Case(name, ["labvec"] + args, files=files or corpus(), setup=load, stdout="",
                stderr=stderr, status=1, absent=["db.vec", "new-map.txt"])


cases = [
    made("frames by their centres", WF + ["db", "feats"],
         "db.vec: 12 vectors of 2 features, 2 utterances; left out: 2 frames in gaps, "
         "0 of unlisted labels\n", {"db.vec": ALL.encode()}),
    made("stacked and listed", WF + ["-c", "1", "-L", "y", "-o", "y", "db", "feats"],
         "y.vec: 4 vectors of 6 features, 2 utterances; left out: 2 frames in gaps, "
         "8 of unlisted labels\n", {"y.vec": Y_STACKED.encode()}),
    made("class map written", WF + ["-m", "map.txt", "db", "feats"], None,
         {"map.txt": b"x\ny\n", "db.vec": ALL.encode()}),
    made("class map read", WF + ["-m", "map.txt", "db", "feats"], None,
         {"map.txt": b"y\nx\n",
          "db.vec": ALL.replace("\n1 ", "\n0 ").replace("\n2 ", "\n1 ").replace("\n0 ", "\n2 ")
          .encode()},
         files={**corpus(), "map.txt": "y\nx\n"}),
    made("class map with the listed labels", WF + ["-m", "map.txt", "-L", "x", "db", "feats"],
         None, {"db.vec": b"8\n1 0 10\n1 1 11\n1 2 12\n1 7 17\n1 8 18\n1 9 19\n"
                          b"1 102 -0.5\n1 103 -0.5\n"},
         files={**corpus(), "map.txt": "x\n"}),
    refused("class map lacks a label", WF + ["-m", "map.txt", "db", "feats"],
            "labvec: map.txt: no class for the label \"y\" (-L keeps only the labels it "
            "lists)\n", files={**corpus(), "map.txt": "x\n"}),
    refused("too few rows", WF + ["db", "feats"],
            "labvec: a.vavo: 9 rows in feats/a.vec, but its records reach 100 ms, which takes "
            "10 rows\n", files=corpus(a_rows=A_ROWS[:9])),
    refused("dimensions differ", WF + ["db", "feats"],
            "labvec: feats/b.vec: 3 features a row, but feats/a.vec has 2\n",
            files=corpus(b_dim_rows=[(1, 2, 3)] * 4)),
    refused("missing feature file", WF + ["db", "feats"],
            "labvec: feats/b.vec: cannot open: No such file or directory\n",
            files=corpus(b_rows=None)),
    refused("feature not finite", WF + ["-m", "new-map.txt", "db", "feats"],
            "labvec: feats/a.vec: row 4: a feature that is not a finite number\n",
            files=corpus(a_rows=A_ROWS[:3] + [(3, float("inf"))] + A_ROWS[4:])),
    Case("one stem twice", ["labvec"] + WF + ["db", "feats"],
         files={**corpus(), "spk/a.vavo": A_VAVO},
         setup=lambda folder: run(["labload", "db", "a.vavo", "spk/a.vavo"], folder), stdout="",
         stderr="labvec: feats/a.vec: would be the features of both a.vavo and spk/a.vavo\n", status=1,
         absent=["db.vec"]),
    refused("bad fraction", ["-t", "1", "db", "feats"],
            "labvec: -t needs a fraction above 0 and below 1, not \"1\"\n"),
]


def vectors(folder, name):
    with open(os.path.join(folder, name)) as f:
        lines = f.read().splitlines()
    assert int(lines[0]) == len(lines) - 1
    return lines[1:]


@with_folder
def test_split_keeps_utterances_whole(folder):
    for name, blob in corpus().items():
        os.makedirs(os.path.join(folder, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(folder, name), "wb" if isinstance(blob, bytes) else "w") as f:
            f.write(blob)
    load(folder)
    a, b = ALL.splitlines()[1:9], ALL.splitlines()[9:]
    sides = set()
    for seed in ("1", "2", "3", "4"):
        r = run(["labvec"] + WF + ["-t", "0.5", "-s", seed, "-o", "s", "db", "feats"], folder)
        assert r.status == 0, r.stderr
        train, test = vectors(folder, "s.train.vec"), vectors(folder, "s.test.vec")
        assert (train, test) in ((a, b), (b, a)), (train, test)
        sides.add(len(test))
    assert sides == {4, 8}, "the seed never changed the split"

    r = run(["labvec"] + WF + ["-M", "2", "-s", "5", "-o", "m", "db", "feats"], folder)
    assert r.status == 0, r.stderr
    drawn = vectors(folder, "m.vec")
    assert sorted(v[0] for v in drawn) == ["1", "1", "2", "2"], drawn
    assert drawn == [v for v in ALL.splitlines()[1:] if v in drawn], "not in file order"
    run(["labvec"] + WF + ["-M", "2", "-s", "5", "-o", "again", "db", "feats"], folder)
    assert vectors(folder, "again.vec") == drawn, "one seed, two draws"


if __name__ == "__main__":
    run_cases("labvec", cases, [test_split_keeps_utterances_whole])
