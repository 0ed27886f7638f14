"""Program tests of labload: the command line, the database it makes (compared field by field
with a reference built here), loading into an existing database, the checks that refuse a run
without touching the database, and labcheck's verdict after every run."""

import os
import re
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clitest  # noqa: E402
from clitest import Case, run, run_cases, with_folder  # noqa: E402

sys.path.insert(0, os.path.join(clitest.DATA_DIR, "labdb"))
import labdbtools as t  # noqa: E402
from labdbtools import snapshot  # noqa: E402

USAGE = ("Usage: labload {dbname} {vavofile...}\n"
         "\n"
         "dbname: name of data base to add to (made when it does not exist)\n"
         "vavofile: label file of one utterance\n"
         "\n"
         " \t -h Help. This help message\n"
         " \t -f Format of every file: vavo, textgrid, phn or lab (default: by extension)\n")
CREATED = ("Assuming file does not exist --> attempting to create\n"
           "Assuming database does not exist --> attempting to create\n"
           "Assuming ID File does not exist --> attempting to create\n")
DB_FILES = ("db.ndx", "db.dbf", "db.id")
U1 = t.vavo_text([("sil", 0, 5), ("a", 5, 12), ("b", 12, 20), ("sil", 20, 30)], 10.0)
U2 = t.vavo_text([("a", 0, 50), ("c", 50, 60)])


def expect_consistent(folder, base="db"):
    r = run(["labcheck", base], folder)
    assert r.status == 0, r.stdout.decode() + r.stderr.decode()
    assert b"consistent" in r.stdout, r.stdout.decode()


def expect_database(folder, utterances, big=False):
    """The database in folder holds exactly what labload makes of utterances, byte for byte."""
    expected = t.database_bytes(t.build_database(utterances), big)
    for name, content in zip(DB_FILES, expected):
        actual = open(os.path.join(folder, name), "rb").read()
        assert actual == content, f"{name} differs from the reference"


def write(folder, files):
    for name, content in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content)


def assert_usage_after_complaint(stderr):
    """The option parser names the bad option first; the usage text follows."""
    assert stderr.endswith(USAGE.encode()) and b"invalid option" in stderr, stderr


def expect_version(r):
    assert re.fullmatch(rb"labload \(speechkit\) \d+\.\d+\.\d+\n", r.stdout), r.stdout


def usage_case(name, args):
    return Case(name, args=["labload"] + args, files={"u.vavo": U2}, stdout="", stderr=USAGE,
                status=1, absent=list(DB_FILES))


def check_fresh(r):
    expect_consistent(r.folder)
    expect_database(r.folder, [
        ("u1.vavo", ".", [("sil", 0, 50), ("a", 50, 120), ("b", 120, 200), ("sil", 200, 300)]),
        ("sub/u2.vavo", "sub", [("a", 0, 50), ("c", 50, 60)])])


def check_rounding(r):
    db = t.read_database(os.path.join(r.folder, "db"))
    times = [(x.startloc, x.endloc) for x in db.records]
    # 2.5 ms frames: 1 -> 2.5 -> 3, 3 -> 7.5 -> 8, -1 -> -2.5 -> -3, 5 -> 12.5 -> 13; halves
    # away from 0.
    assert times == [(-3, 3), (3, 8), (8, 13)], times


def check_empty_utterance(r):
    expect_consistent(r.folder)
    db = t.read_database(os.path.join(r.folder, "db"))
    assert [f.start_point for f in db.fileids] == [-1, 0], db.fileids
    assert [x.from_file_id for x in db.records] == [2, 2]


def check_gaps_kept(r):
    db = t.read_database(os.path.join(r.folder, "db"))
    assert [(x.startloc, x.endloc) for x in db.records] == [(100, 150), (160, 200), (200, 260)]
    c = run(["labcheck", "db"], r.folder)
    assert c.status == 0, c.stdout
    assert c.stdout == (b"warning: utterance 1: gap of 10 ms between records 0 and 1\n"
                        b"db: consistent: 2 phonemes, 3 context records (0 detached), "
                        b"1 utterance, 1 warning\n"), c.stdout


LONG = "x" * 196  # with ".ndx" this would not fit the 200-byte file names
cases = [
    usage_case("usage_no_operand", []),
    usage_case("usage_database_only", ["db"]),
    Case("usage_help", args=["labload", "-h", "db", "u.vavo"], files={"u.vavo": U2},
         stdout=USAGE, stderr="", status=0, absent=list(DB_FILES)),
    Case("usage_help_long", args=["labload", "--help"], stdout=USAGE, stderr="", status=0),
    Case("version", args=["labload", "--version"], stdout=None, stderr="", status=0,
         check=lambda r: expect_version(r)),
    Case("usage_unknown_option", args=["labload", "-x", "db", "u.vavo"], files={"u.vavo": U2},
         stdout="", stderr=None, status=1, absent=list(DB_FILES),
         check=lambda r: assert_usage_after_complaint(r.stderr)),
    usage_case("usage_base_name_too_long", [LONG, "u.vavo"]),
    Case("fresh_database", args=["labload", "db", "u1.vavo", "sub/u2.vavo"],
         files={"u1.vavo": U1, "sub/u2.vavo": U2},
         stdout="db: 2 utterances, 6 context records added\n", stderr=CREATED, status=0,
         check=check_fresh),
    Case("rounds_to_nearest_millisecond",
         args=["labload", "db", "r.vavo"],
         files={"r.vavo": t.vavo_text([("a", -1, 1), ("b", 1, 3), ("c", 3, 5)], 2.5)},
         stdout=None, stderr=CREATED, status=0, check=check_rounding),
    Case("utterance_without_segments", args=["labload", "db", "empty.vavo", "u2.vavo"],
         files={"empty.vavo": t.vavo_text([]), "u2.vavo": U2}, stdout=None, stderr=CREATED,
         status=0, check=check_empty_utterance),
    Case("gaps_kept", args=["labload", "db", "g.vavo"],
         files={"g.vavo": t.vavo_text([("a", 100, 150), ("b", 160, 200), ("a", 200, 260)])},
         stdout=None, stderr=CREATED, status=0, check=check_gaps_kept),
    Case("frame_length_missing", args=["labload", "db", "f.vavo"],
         files={"f.vavo": "END OF HEADER\n0 10 a\n10 20 b\n"},
         stdout="db: 1 utterance, 2 context records added\n",
         stderr="labload: f.vavo: no MillisecondsPerFrame in the header: 3 ms frames assumed\n"
                + CREATED, status=0),
]


REFUSALS = [
    # name, files, arguments after db, standard error
    ("missing_file", {}, ["nothere.vavo"], None),
    ("not_a_vavo_file", {"bad.vavo": "0 10 a\n"}, ["bad.vavo"], None),
    ("format_error", {"bad.vavo": "END OF HEADER\n0 10 a\n\n"}, ["bad.vavo"], None),
    ("label_too_long", {"long.vavo": t.vavo_text([("a" * 22, 0, 1), ("b" * 23, 1, 2)])},
     ["long.vavo"], "labload: long.vavo: label longer than 22 characters: " + "b" * 23 + "\n"),
    ("same_file_twice", {}, ["u2.vavo", "u2.vavo"], "labload: u2.vavo: utterance already present\n"),
    ("already_present", {}, ["new.vavo", "old.vavo"],
     "labload: old.vavo: utterance already present\n"),
    ("path_too_long", {"d" * 190 + "/name.vavo": U2}, ["d" * 190 + "/name.vavo"],
     "labload: " + "d" * 190 + "/name.vavo: path longer than 199 characters\n"),
    # Segments in time order (the reader sorts them by start); the line is the file's.
    ("reversed_segment", {"r.vavo": t.vavo_text([("a", 0, 10), ("b", 30, 20), ("c", 30, 40)])},
     ["r.vavo"], "labload: r.vavo: line 4: segment ends before it starts\n"),
    ("overlapping_segment",
     {"o.vavo": t.vavo_text([("c", 20, 160), ("a", 0, 10), ("b", 10, 75)])},
     ["o.vavo"], "labload: o.vavo: line 3: segment starts before the segment before it ends\n"),
    ("time_out_of_range", {"big.vavo": t.vavo_text([("a", 0, 2000000000)], 10.0)}, ["big.vavo"],
     "labload: big.vavo: segment time out of range\n"),
]


def refusal_test(name, files, args, stderr):
    """A refused run prints one line, exits 1, and leaves an existing database byte for byte."""
    @with_folder
    def test(folder):
        write(folder, {"u2.vavo": U2, "old.vavo": U2, "new.vavo": U2, **files})
        first = run(["labload", "db", "old.vavo"], folder)
        assert first.status == 0, first.stderr
        before = snapshot(folder)
        r = run(["labload", "db", "u2.vavo"] + args, folder)
        assert r.status == 1, (r.status, r.stderr)
        assert r.stdout == b"", r.stdout
        lines = r.stderr.decode().splitlines()
        assert len(lines) == 1 and lines[0].startswith("labload: "), r.stderr
        if stderr is not None:
            assert r.stderr.decode() == stderr, r.stderr
        assert snapshot(folder) == before, "the database changed"
        assert not os.path.exists(os.path.join(folder, "db.ndx.tmp"))
    test.__name__ = "refused_" + name
    return test


@with_folder
def test_refusal_on_fresh_database_creates_nothing(folder):
    write(folder, {"u.vavo": U2, "long.vavo": t.vavo_text([("b" * 23, 1, 2)])})
    r = run(["labload", "db", "u.vavo", "long.vavo"], folder)
    assert r.status == 1 and r.stderr.startswith(b"labload: long.vavo: "), r.stderr
    assert snapshot(folder) == {n: None for n in DB_FILES}
    r = run(["labload", "db", "u.vavo", "./u.vavo", "u.vavo"], folder)
    assert (r.status, r.stderr) == (1, b"labload: u.vavo: utterance already present\n"), r
    assert snapshot(folder) == {n: None for n in DB_FILES}


@with_folder
def test_unreadable_file_message(folder):
    r = run(["labload", "db", "nothere.vavo"], folder)
    assert r.stderr == b"labload: nothere.vavo: No such file or directory\n", r.stderr


@with_folder
def test_second_load_links_behind_the_old_chains(folder):
    """A second run appends: new records join the tails of existing phoneme chains, new
    phonemes take the next free slots, and file-ID positions go on counting."""
    a = [("sil", 0, 10), ("a", 10, 20), ("sil", 20, 30)]
    b = [("a", 0, 7), ("x", 7, 9), ("sil", 9, 12)]
    write(folder, {"one.vavo": t.vavo_text(a), "two/b.vavo": t.vavo_text(b)})
    assert run(["labload", "db", "one.vavo"], folder).status == 0
    r = run(["labload", "db", "two/b.vavo"], folder)
    assert r.status == 0 and r.stderr == b"", r.stderr
    assert r.stdout == b"db: 1 utterance, 3 context records added\n", r.stdout
    expect_consistent(folder)
    expect_database(folder, [("one.vavo", ".", a), ("two/b.vavo", "two", b)])


@with_folder
def test_same_name_other_directory_is_a_new_utterance(folder):
    write(folder, {"x/u.vavo": U2, "y/u.vavo": U2})
    assert run(["labload", "db", "x/u.vavo"], folder).status == 0
    assert run(["labload", "db", "y/u.vavo"], folder).status == 0
    assert [f.directory for f in t.read_database(os.path.join(folder, "db")).fileids] == [b"x", b"y"]


@with_folder
def test_directory_parts(folder):
    paths = ["u.vavo", "a/u.vavo", "a//b/u.vavo", os.path.join(folder, "abs.vavo")]
    write(folder, {"u.vavo": U2, "a/u.vavo": U2, "a/b/u.vavo": U2, "abs.vavo": U2})
    assert run(["labload", "db"] + paths, folder).status == 0
    db = t.read_database(os.path.join(folder, "db"))
    assert [f.filename.decode() for f in db.fileids] == paths
    assert [f.directory.decode() for f in db.fileids] == [".", "a", "a//b", folder]
    assert [t.directory_of(p) for p in paths] == [".", "a", "a//b", folder]


@with_folder
def test_index_grows_past_twenty_phonemes(folder):
    labels = [f"p{i}" for i in range(45)]
    segs = [(label, 10 * i, 10 * i + 10) for i, label in enumerate(labels)]
    write(folder, {"many.vavo": t.vavo_text(segs)})
    assert run(["labload", "db", "many.vavo"], folder).status == 0
    assert os.path.getsize(os.path.join(folder, "db.ndx")) == 60 * 32
    expect_consistent(folder)
    expect_database(folder, [("many.vavo", ".", segs)])


@with_folder
def test_full_index_refuses_a_new_phoneme(folder):
    """With 32767 phonemes stored, a file bringing one more is refused before anything is
    written; a file of stored phonemes still loads."""
    db = t.Database([t.Entry(f"p{k}".encode()) for k in range(32767)], [], [])
    t.write_database(os.path.join(folder, "db"), db)
    write(folder, {"old.vavo": t.vavo_text([("p7", 0, 5), ("p32766", 5, 9)]),
                   "new.vavo": t.vavo_text([("p1", 0, 5), ("fresh", 5, 9)])})
    before = snapshot(folder)
    r = run(["labload", "db", "old.vavo", "new.vavo"], folder)
    assert (r.status, r.stderr) == (1, b"labload: new.vavo: phoneme index full (32767 phonemes)\n"), r
    assert snapshot(folder) == before
    r = run(["labload", "db", "old.vavo"], folder)
    assert r.status == 0, r.stderr
    expect_consistent(folder)
    assert [x.ph_curr for x in t.read_database(os.path.join(folder, "db")).records] == [8, 32767]


@with_folder
def test_random_corpora_in_batches(folder):
    """Random corpora loaded in several runs give the database that one reference build
    gives, and labcheck agrees after every run."""
    rng = random.Random(4)
    for trial in range(3):
        sub = os.path.join(folder, str(trial))
        os.makedirs(sub)
        corpus = t.random_corpus(rng, 25, contiguous=trial != 1)
        write(sub, {name: t.vavo_text(segs) for name, segs in corpus.items()})
        names = list(corpus)
        cut = sorted(rng.sample(range(1, len(names)), 3))
        for lo, hi in zip([0] + cut, cut + [len(names)]):
            r = run(["labload", "db"] + names[lo:hi], sub)
            assert r.status == 0, r.stderr
            expect_consistent(sub)
        expect_database(sub, [(n, t.directory_of(n), corpus[n]) for n in names])


@with_folder
def test_loads_into_a_database_of_the_other_byte_order(folder):
    """Records written by a host of the other order are read correctly: the new records link
    behind them, and the rewritten index and old tails come out in this host's order."""
    a = [("sil", 0, 10), ("a", 10, 20), ("z", 20, 25)]
    b = [("a", 0, 5), ("sil", 5, 9)]
    t.write_database(os.path.join(folder, "db"), t.build_database([("one.vavo", ".", a)]), big=True)
    write(folder, {"b.vavo": t.vavo_text(b)})
    r = run(["labload", "db", "b.vavo"], folder)
    assert r.status == 0, r.stderr
    expect_consistent(folder)
    db = t.read_database(os.path.join(folder, "db"))
    ref = t.build_database([("one.vavo", ".", a), ("b.vavo", ".", b)])
    strip = lambda items: [dataclasses_without_order(x) for x in items]  # noqa: E731
    assert strip(db.records) == strip(ref.records)
    assert strip(db.index) == strip(ref.index)
    # The old tails of sil and a are rewritten natively; z's record is left as it was.
    assert [x.headorder for x in db.records] == [1, 1, 0, 1, 1]
    assert {e.headorder for e in db.index} == {1}


@with_folder
def test_damaged_chain_tail_is_refused(folder):
    """A stored phoneme whose lastlink lies at or past the end of the context base (where the
    new records would go) is refused before anything is written."""
    db = t.build_database([("one.vavo", ".", [("a", 0, 10), ("b", 10, 20)])])
    for lastlink in (2, 5000):
        db.index[0].lastlink = lastlink
        t.write_database(os.path.join(folder, "db"), db)
        write(folder, {"v.vavo": t.vavo_text([("a", 0, 10), ("a", 10, 20)])})
        before = snapshot(folder)
        r = run(["labload", "db", "v.vavo"], folder)
        assert (r.status, r.stdout) == (1, b""), r
        assert r.stderr == (f"labload: db.ndx: lastlink {lastlink} of phoneme 1 outside the "
                            "context base\n").encode(), r.stderr
        assert snapshot(folder) == before, "the database changed"


def dataclasses_without_order(x):
    d = dict(vars(x))
    d.pop("headorder")
    return d


run_cases("labload", cases,
          extra_tests=[refusal_test(*r) for r in REFUSALS] + [
              test_refusal_on_fresh_database_creates_nothing, test_unreadable_file_message,
              test_second_load_links_behind_the_old_chains,
              test_same_name_other_directory_is_a_new_utterance, test_directory_parts,
              test_index_grows_past_twenty_phonemes, test_full_index_refuses_a_new_phoneme,
              test_random_corpora_in_batches,
              test_loads_into_a_database_of_the_other_byte_order,
              test_damaged_chain_tail_is_refused])
