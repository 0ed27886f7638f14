"""Program tests of labdump: the command line, the console lines and vavo files it writes,
renumbering, damaged databases (each failing utterance reported, the others still written),
and labload -> labcheck -> labdump round trips on generated corpora in both byte orders."""

import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clitest  # noqa: E402
from clitest import Case, run, run_cases, with_folder  # noqa: E402

sys.path.insert(0, os.path.join(clitest.DATA_DIR, "labdb"))
import labdbtools as t  # noqa: E402
from labdbtools import database_files as database  # noqa: E402

USAGE = ("Usage: labdump {dbname}\n"
         "\n"
         "dbname: name of data base to search\n"
         "\n"
         " \t -h Help. This help message\n")
HEAD = "MillisecondsPerFrame: 1.000000\nEND OF HEADER\n"
DB_FILES = ["db.ndx", "db.dbf", "db.id"]


def body(*segments):
    return HEAD + "".join(f"{s} {e} {label}\n" for label, s, e in segments)


UTT7 = [("/corpus/spk1/utt7.vavo", "/corpus/spk1", [("sil", 0, 40), ("a", 40, 95), ("t", 95, 130)])]
THREE = [("/c/one.vavo", "/c", [("sil", 0, 10), ("a", 10, 20)]),
         ("/c/two.vavo", "/c", [("a", 0, 5), ("b", 5, 9), ("sil", 9, 12)]),
         ("three.vavo", ".", [("b", 3, 4)])]
ONE = body(("sil", 0, 10), ("a", 10, 20))
THREE_OUT = "1 -- one.vavo\n2 -- two.vavo\n3 -- three.vavo\n"


def record_change(position, **fields):
    def change(db):
        for name, value in fields.items():
            setattr(db.records[position], name, value)
    return change


def fileid_change(position, **fields):
    def change(db):
        for name, value in fields.items():
            setattr(db.fileids[position], name, value)
    return change


def index_change(position, name):
    def change(db):
        db.index[position].name = name
    return change


def expect_usage_last(r):
    assert r.stderr.endswith(USAGE.encode()), r.stderr


def expect_only_database(r):
    """Nothing written but the lock file, which stays beside the database once made."""
    assert sorted(os.listdir(r.folder)) == sorted(DB_FILES + ["db.lock"]), os.listdir(r.folder)


def broken_second(reason, change):
    """The second of three utterances cannot be extracted: it is listed and reported, the first
    and third are still written, and the run ends with status 1."""
    return dict(args=["labdump", "db"], files=database(THREE, change), stdout=THREE_OUT,
                stderr=f"Extract_Vavo_File: 2 -- two.vavo: {reason}\n", status=1,
                outputs={"one.vavo": ONE, "three.vavo": body(("b", 3, 4))}, absent=["two.vavo"])


cases = [
    Case("usage_no_operand", args=["labdump"], stdout="", stderr=USAGE, status=1),
    Case("usage_two_operands", args=["labdump", "db", "db"], files=database(UTT7), stdout="",
         stderr=USAGE, status=1, absent=["utt7.vavo"]),
    Case("usage_help", args=["labdump", "-h", "db"], files=database(UTT7), stdout="",
         stderr=USAGE, status=1, absent=["utt7.vavo"]),
    Case("usage_unknown_option", args=["labdump", "-q", "db"], files=database(UTT7), stdout="",
         stderr=None, status=1, absent=["utt7.vavo"], check=lambda r: expect_usage_last(r)),
    Case("usage_base_name_too_long", args=["labdump", "d" * 196], stdout="", stderr=USAGE,
         status=1),
    Case("base_name_of_195_characters_fits", args=["labdump", "d" * 195], stdout="",
         stderr="Read_Index_File: No such file or directory\n", status=1),
    Case("missing_index", args=["labdump", "db"], stdout="",
         stderr="Read_Index_File: No such file or directory\n", status=1, absent=DB_FILES),
    Case("missing_context_base", args=["labdump", "db"],
         files={"db.ndx": database(UTT7)["db.ndx"]}, stdout="",
         stderr="Open_Contextual_Base: No such file or directory\n", status=1,
         absent=["db.dbf", "db.id"]),
    Case("missing_file_id_base", args=["labdump", "db"],
         files={k: v for k, v in database(UTT7).items() if k != "db.id"}, stdout="",
         stderr="Open_FileID_Base: No such file or directory\n", status=1, absent=["db.id"]),
    Case("worked_example", args=["labdump", "db"], files=database(UTT7),
         stdout="1 -- utt7.vavo\n", stderr="", status=0,
         outputs={"utt7.vavo": "MillisecondsPerFrame: 1.000000\nEND OF HEADER\n"
                               "0 40 sil\n40 95 a\n95 130 t\n"}),
    Case("big_endian_database", args=["labdump", "db"], files=database(UTT7, big=True),
         stdout="1 -- utt7.vavo\n", stderr="", status=0,
         outputs={"utt7.vavo": body(("sil", 0, 40), ("a", 40, 95), ("t", 95, 130))}),
    Case("empty_file_id_base", args=["labdump", "db"], files=database([]), stdout="", stderr="",
         status=0, check=lambda r: expect_only_database(r)),
    Case("renumbered_end_to_end", args=["labdump", "db"],
         files=database([("g.vavo", ".", [("a", 100, 150), ("b", 160, 200), ("c", 190, 260)])]),
         stdout="1 -- g.vavo\n", stderr="", status=0,
         outputs={"g.vavo": body(("a", 100, 150), ("b", 150, 190), ("c", 190, 260))}),
    Case("chain_order_not_time_order", args=["labdump", "db"],
         files=database([("o.vavo", ".", [("a", 50, 60), ("b", 0, 20)])]),
         stdout="1 -- o.vavo\n", stderr="", status=0,
         outputs={"o.vavo": body(("a", 50, 60), ("b", 60, 80))}),
    # Two utterances with one last component: the first is kept, the second refused.
    Case("same_last_component_first_kept", args=["labdump", "db"],
         files=database([("/x/u.vavo", "/x", [("a", 0, 1)]), ("/y/u.vavo", "/y", [("b", 0, 2)])]),
         stdout="1 -- u.vavo\n2 -- u.vavo\n",
         stderr="labdump: 2 -- u.vavo: written already for utterance 1\n", status=1,
         outputs={"u.vavo": body(("a", 0, 1))}),
    # Names that are the database's own files, links and control characters.
    Case("name_of_a_database_file_refused", args=["labdump", "db"],
         files=database([("sub/db.ndx", "sub", [("a", 0, 1)]), ("sub/ok.vavo", "sub", [("b", 0, 2)])]),
         stdout="1 -- db.ndx\n2 -- ok.vavo\n",
         stderr="labdump: 1 -- db.ndx: one of the database's own files: not written\n", status=1,
         outputs={"ok.vavo": body(("b", 0, 2))}),
    Case("name_with_control_characters_escaped", args=["labdump", "db"],
         files=database([("a\x1b[2Jb\nc.vavo", ".", [("a", 0, 1)])]),
         stdout="1 -- a\\033[2Jb\\nc.vavo\n", stderr="", status=0,
         outputs={"a\x1b[2Jb\nc.vavo": body(("a", 0, 1))}),
    Case("utterance_without_records", args=["labdump", "db"],
         files=database([("/c/none.vavo", "/c", []), ("/c/one.vavo", "/c", [("sil", 0, 10), ("a", 10, 20)])]),
         stdout="1 -- none.vavo\n2 -- one.vavo\n", stderr="", status=0,
         outputs={"none.vavo": HEAD, "one.vavo": ONE}),
    Case("start_point_below_minus_one", args=["labdump", "db"],
         files=database(THREE, fileid_change(1, start_point=-7)), stdout=THREE_OUT, stderr="",
         status=0, outputs={"one.vavo": ONE, "two.vavo": HEAD, "three.vavo": body(("b", 3, 4))}),
    Case("partial_file_id_record_ends_the_list", args=["labdump", "db"],
         files={**database(THREE), "db.id": database(THREE)["db.id"] + b"/c/four.vavo" + bytes(88)},
         stdout=THREE_OUT, stderr="", status=0, absent=["four.vavo"]),
    Case("link_beyond_the_base", **broken_second(
        "link outside the context base", record_change(3, ph_nextlink=40))),
    Case("start_point_beyond_the_base", **broken_second(
        "link outside the context base", fileid_change(1, start_point=6))),
    Case("utterance_chain_cycle", **broken_second(
        "utterance chain longer than the context base", record_change(4, ph_nextlink=2))),
    # A chain that runs into an earlier utterance's records stops there, so the walk stays
    # linear however the chains of a damaged database share records.
    Case("chain_runs_into_an_earlier_utterance", **broken_second(
        "record on the chain of an earlier utterance", record_change(3, ph_nextlink=0))),
    Case("phoneme_number_zero", **broken_second(
        "phoneme number not in the phoneme index", record_change(3, ph_curr=0))),
    Case("phoneme_number_past_the_index", **broken_second(
        "phoneme number not in the phoneme index", record_change(3, ph_curr=21))),
    Case("phoneme_number_of_a_free_slot", **broken_second(
        "phoneme number not in the phoneme index", record_change(3, ph_curr=10))),
    Case("unterminated_phoneme_name", args=["labdump", "db"],
         files=database(THREE, index_change(2, b"bbbbbbbbbbbbbbbbbbbbbbb")), stdout=THREE_OUT,
         stderr="", status=0,
         outputs={"three.vavo": body(("b" * 23, 3, 4))}),
] + [
    Case(f"output_name_refused_{label}", args=["labdump", "db"],
         files=database(THREE, fileid_change(1, filename=name)),
         stdout=f"1 -- one.vavo\n2 -- {shown}\n3 -- three.vavo\n",
         stderr=f"labdump: 2 -- {shown}: not a usable output file name\n", status=1,
         outputs={"one.vavo": ONE, "three.vavo": body(("b", 3, 4))})
    for label, name, shown in [("empty", b"", ""), ("trailing_slash", b"/c/", ""),
                               ("dot", b"/c/.", "."), ("dot_dot", b"..", "..")]
]


@with_folder
def test_unwritable_output_is_reported(folder):
    files = database(THREE)
    for name, content in files.items():
        open(os.path.join(folder, name), "wb").write(content)
    os.mkdir(os.path.join(folder, "two.vavo"))  # a folder where the file should go
    r = run(["labdump", "db"], folder)
    assert r.status == 1 and r.stdout == THREE_OUT.encode(), r
    assert r.stderr.startswith(b"WriteTier: 2 -- two.vavo: "), r.stderr
    assert open(os.path.join(folder, "three.vavo")).read() == body(("b", 3, 4))


@with_folder
def test_links_and_special_files_are_not_written_through(folder):
    files = database(THREE)
    for name, content in files.items():
        open(os.path.join(folder, name), "wb").write(content)
    open(os.path.join(folder, "target"), "w").write("keep")
    os.symlink("target", os.path.join(folder, "one.vavo"))
    os.mkfifo(os.path.join(folder, "two.vavo"))
    r = run(["labdump", "db"], folder)
    assert r.status == 1 and r.stdout == THREE_OUT.encode(), r
    assert r.stderr == (b"labdump: 1 -- one.vavo: a symbolic link: not written through\n"
                        b"labdump: 2 -- two.vavo: not a regular file: not written\n"), r.stderr
    assert open(os.path.join(folder, "target")).read() == "keep"
    assert os.path.islink(os.path.join(folder, "one.vavo"))
    assert open(os.path.join(folder, "three.vavo")).read() == body(("b", 3, 4))


@with_folder
def test_database_left_unchanged(folder):
    files = database(THREE)
    for name, content in files.items():
        open(os.path.join(folder, name), "wb").write(content)
    assert run(["labdump", "db"], folder).status == 0
    for name, content in files.items():
        assert open(os.path.join(folder, name), "rb").read() == content, name


def round_trip(folder, seed, big, frame_length, contiguous):
    """Generated vavo files go through labload, labcheck and labdump; every dumped file is the
    original laid end to end in milliseconds, and the console lists every utterance."""
    rng = random.Random(seed)
    corpus = t.random_corpus(rng, 40, contiguous=contiguous)
    src = os.path.join(folder, "src")
    out = os.path.join(folder, "out")
    os.makedirs(out)
    for name, segs in corpus.items():
        path = os.path.join(src, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "w").write(t.vavo_text(segs, frame_length))
    names = list(corpus)
    half = len(names) // 2
    for part in (names[:half], names[half:]):
        r = run(["labload", "db"] + part, src)
        assert r.status == 0, r.stderr
    if big:
        t.swap_database(os.path.join(src, "db"))
        assert t.read_database(os.path.join(src, "db")).records[0].headorder == 0
    c = run(["labcheck", "db"], src)
    assert c.status == 0, c.stdout.decode()
    d = run(["labdump", os.path.join(src, "db")], out)
    assert d.status == 0 and d.stderr == b"", d.stderr
    assert d.stdout.decode() == "".join(
        f"{i + 1} -- {os.path.basename(n)}\n" for i, n in enumerate(names)), d.stdout
    for name, segs in corpus.items():
        expected, end = [], None
        for label, s, e in segs:
            s, e = s * int(frame_length), e * int(frame_length)
            if end is not None:
                s, e = end, end + (e - s)
            expected.append((label, s, e))
            end = e
        got = open(os.path.join(out, os.path.basename(name))).read()
        assert got == body(*expected), (name, got)
        if contiguous and frame_length == 1.0:
            assert got == open(os.path.join(src, name)).read()


def round_trip_test(seed, big, frame_length=1.0, contiguous=True):
    @with_folder
    def test(folder):
        round_trip(folder, seed, big, frame_length, contiguous)
    test.__name__ = (f"round_trip_{'big' if big else 'little'}_endian_frames_{frame_length:g}"
                     f"{'' if contiguous else '_with_gaps'}")
    return test


run_cases("labdump", cases, extra_tests=[
    test_unwritable_output_is_reported, test_database_left_unchanged,
    test_links_and_special_files_are_not_written_through,
    round_trip_test(1, big=False), round_trip_test(2, big=True),
    round_trip_test(3, big=False, frame_length=10.0, contiguous=False),
    round_trip_test(4, big=True, frame_length=10.0, contiguous=False)])
