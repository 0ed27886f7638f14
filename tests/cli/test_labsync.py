"""Program tests of labsync: the command line, the change-log checks and the merge, on
databases made with labload. After every run that may change a database, labcheck must pass it
and a walk of its chains here and labdump must show exactly the expected labels and durations."""

import os
import random
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clitest  # noqa: E402
from clitest import Case, run, run_cases  # noqa: E402

sys.path.insert(0, os.path.join(clitest.DATA_DIR, "labdb"))
import labexcerpt  # noqa: E402

sys.path.insert(0, os.path.join(clitest.DATA_DIR, "labdb"))
from labdbtools import excerpt_text as excerpts  # noqa: E402
from labdbtools import snapshot  # noqa: E402
from labdbtools import utterance_text as utterance  # noqa: E402

HEAD = "MillisecondsPerFrame: 1.000000\nEND OF HEADER\n"
USAGE = ("Usage: labsync [options] {dbname}\n"
         "\n"
         "dbname: name of data base to search\n"
         "\n"
         "\t -f [log filename] Sets the input log file name   [dbname.log]\n"
         "\t -l [vavo filename] Sets the vavo input file      [dbname.vavo]\n"
         "\n"
         "\t -h Help. This help message\n")
MISMATCH = "Mismatch between log file and vavo file\n"
NOT_MATCHING = "Lab_Sync : Log file and vavo file do not match\n"
UNCHANGED = "labsync: database db left unchanged\n"  # after a failure that follows validation
DB_FILES = ("db.ndx", "db.dbf", "db.id")


def require_programs(*names):
    """The checks below run these programs: a missing one fails the tests, never skips them."""
    missing = [n for n in names if not os.access(clitest.program(n), os.X_OK)]
    assert not missing, "not built: " + ", ".join(missing)


def change_log(pre, post, centers, names=(["u"], ["v"], ["w"])):
    text = f"{len(names[0])}  {len(names[1])}  {len(names[2])}\n{pre}  {post}\n"
    text += "".join(" ".join(n) + "\n" for n in names if n)
    return text + "".join(f"{n}\n" for n in centers)


# Utterance one holds records 0-4 (sil 0-100, u 100-150, v 150-200, w 200-260, sil 260-300);
# utterance two records 5-7. Record 2 (v) is the center of the span u, v, w (100 to 260).
ONE = [("sil", 100), ("u", 50), ("v", 50), ("w", 60), ("sil", 40)]
TWO = [("u", 50), ("x", 30), ("u", 40)]
CORPUS = {"one.vavo": ONE, "two.vavo": TWO}


def load(folder, corpus):
    for name, pairs in corpus.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(utterance(*pairs))
    r = run(["labload", "db"] + list(corpus), folder)
    assert r.status == 0, r.stderr.decode()


def walk(folder):
    """The utterances of the database in folder as lists of (label, duration) in file-ID order,
    read along their chains (labcheck checks the invariants)."""
    index, records, fileids = labexcerpt.read_database(os.path.join(folder, "db"))
    utterances = []
    for f in fileids:
        n, pairs, steps = f["start_point"], [], 0
        while n >= 0:
            assert n < len(records) and steps <= len(records), f"bad link {n}"
            r = records[n]
            pairs.append((index[r["ph_curr"] - 1][0], r["endloc"] - r["startloc"]))
            n, steps = r["ph_nextlink"], steps + 1
        utterances.append(pairs)
    return utterances


def dumped(folder, count):
    """The utterances as labdump writes them, as lists of (label, duration)."""
    out = os.path.join(folder, "dump")
    os.makedirs(out, exist_ok=True)
    r = run(["labdump", "../db"], out)
    assert r.status == 0, r.stderr.decode()
    result = []
    for line in r.stdout.decode().splitlines()[:count]:
        with open(os.path.join(out, line.split(" -- ")[1])) as f:
            body = f.read().split("END OF HEADER\n")[1]
        pairs = []
        for seg in body.splitlines():
            start, end, label = seg.split()
            pairs.append((label, int(end) - int(start)))
        result.append(pairs)
    shutil.rmtree(out)
    return result


def verify(folder, expected):
    """labcheck passes the database without a warning, and the walk and labdump agree that it
    holds exactly expected."""
    r = run(["labcheck", "db"], folder)
    assert r.status == 0, "labcheck: " + r.stdout.decode()
    assert b" 0 warnings" in r.stdout, "labcheck: " + r.stdout.decode()
    got = walk(folder)
    assert got == expected, f"database holds {got}\nexpected {expected}"
    assert dumped(folder, len(expected)) == expected, "labdump differs"


def records_of(folder):
    return labexcerpt.read_database(os.path.join(folder, "db"))[1]


def merged(expected, more=None):
    """A check that the database holds the expected utterances (and passes more(folder))."""
    def check(result):
        verify(result.folder, expected)
        if more:
            more(result.folder)
    return check


_before = {}


def loaded(corpus=CORPUS):
    def setup(folder):
        load(folder, corpus)
        _before[folder] = snapshot(folder)
    return setup


def untouched(result):
    assert snapshot(result.folder) == _before[result.folder], "the database was changed"


def merged_once(folder):
    """Loads the corpus and merges the span u, v, w into u, w, which deletes record 2; then
    leaves a change log and excerpt file that name record 2 again."""
    load(folder, CORPUS)
    for name, text in (("db.vavo", excerpts([("u", 50), ("w", 110)])),
                       ("db.log", change_log(1, 1, [2]))):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    r = run(["labsync", "db"], folder)
    assert r.status == 0, r.stderr.decode()
    with open(os.path.join(folder, "db.vavo"), "w") as f:
        f.write(excerpts([("v", 50)]))
    with open(os.path.join(folder, "db.log"), "w") as f:
        f.write(change_log(0, 0, [2]))
    _before[folder] = snapshot(folder)


def with_span(segments, rest_before=ONE[:1], rest_after=ONE[4:]):
    """Utterance one with the span u, v, w replaced by segments."""
    return [rest_before + list(segments) + rest_after, TWO]


def merge_case(name, groups, expected, pre=1, post=1, centers=(2,), more=None, corpus=CORPUS):
    return Case(name, ["labsync", "db"],
                files={"db.vavo": excerpts(*groups), "db.log": change_log(pre, post, centers)},
                setup=loaded(corpus), stdout="", stderr="", status=0,
                check=merged(expected, more))


def failure_case(name, files, stdout, stderr, status=255, args=("labsync", "db")):
    return Case(name, list(args), files=files, setup=loaded(), stdout=stdout, stderr=stderr,
                status=status, check=untouched)


SPAN = [("u", 50), ("v", 50), ("w", 60)]


def fields(n, **want):
    def more(folder):
        r = records_of(folder)[n]
        got = {k: r[k] for k in want}
        assert got == want, f"record {n}: {got}, expected {want}"
    return more


def entry_point(u, n):
    def more(folder):
        got = labexcerpt.read_fileids(os.path.join(folder, "db.id"))[u]["start_point"]
        assert got == n, f"utterance {u} is entered at record {got}, not {n}"
    return more


def phoneme_name(k, name):
    def more(folder):
        got = labexcerpt.read_index(os.path.join(folder, "db.ndx"))[k - 1][0]
        assert got == name, f"phoneme {k} is {got!r}, not {name!r}"
    return more


def all_of(*checks):
    def more(folder):
        for c in checks:
            c(folder)
    return more


def record_count(count):
    def more(folder):
        assert len(records_of(folder)) == count, f"{len(records_of(folder))} records"
    return more


cases = [
    # The command line.
    Case("no_operand", ["labsync"], stdout="", stderr=USAGE, status=1),
    Case("two_operands", ["labsync", "a", "b"], stdout="", stderr=USAGE, status=1),
    Case("help", ["labsync", "-h", "db"], stdout="", stderr=USAGE, status=1),
    Case("unknown_option", ["labsync", "-x", "db"], stdout="", stderr=USAGE, status=1),
    Case("option_without_argument", ["labsync", "db", "-f"], stdout="", stderr=USAGE, status=1),
    Case("no_index", ["labsync", "db"], stdout="",
         stderr="Read_Index_File: No such file or directory\n", status=1, absent=list(DB_FILES)),
    Case("no_context_base", ["labsync", "db"], setup=lambda f: (load(f, CORPUS),
                                                               os.remove(os.path.join(f, "db.dbf"))),
         stdout="", stderr="Open_Contextual_Base: No such file or directory\n", status=1,
         absent=["db.dbf"]),
    Case("no_fileid_base", ["labsync", "db"], setup=lambda f: (load(f, CORPUS),
                                                               os.remove(os.path.join(f, "db.id"))),
         stdout="", stderr="Open_FileID_Base: No such file or directory\n", status=1,
         absent=["db.id"]),
    Case("name_too_long", ["labsync", "d" * 196], stdout="",
         stderr=f"labsync: file name too long (at most 199 characters): {'d' * 196}.log\n",
         status=1),
    Case("log_name_too_long", ["labsync", "-f", "f" * 196, "db"], stdout="",
         stderr=f"labsync: file name too long (at most 199 characters): {'f' * 196}.log\n",
         status=1),
    Case("names_from_options", ["labsync", "-f", "edits", "-l", "words", "-d", "db"],
         files={"words.vavo": excerpts([("u", 40), ("v", 60), ("w", 60)]),
                "edits.log": change_log(1, 1, [2])},
         setup=loaded(), stdout="", stderr="", status=0,
         check=merged(with_span([("u", 40), ("v", 60), ("w", 60)]))),
    Case("log_option_adds_extension", ["labsync", "-f", "edits.log", "db"],
         files={"edits.log": change_log(1, 1, [2]), "db.vavo": excerpts(SPAN)},
         setup=loaded(), stdout="",
         stderr="Lab_Sync -> 4: No such file or directory\nLab_Sync : No such file or directory\n",
         status=255, check=untouched),
    failure_case("no_excerpt_file", {"db.log": change_log(1, 1, [2])}, "",
                 "Lab_Sync -> 3: db.vavo -- No such file or directory\n"
                 "Lab_Sync : No such file or directory\n"),

    # The merge, span u, v, w around record 2.
    merge_case("retime", [[("u", 70), ("v", 30), ("w", 60)]],
               with_span([("u", 70), ("v", 30), ("w", 60)]),
               more=all_of(record_count(8), fields(2, startloc=170, endloc=200, prev_start=100),
                           fields(3, startloc=200, prev_start=170))),
    merge_case("relabel", [[("u", 50), ("x", 50), ("w", 60)]],
               with_span([("u", 50), ("x", 50), ("w", 60)]),
               more=all_of(record_count(8), fields(6, nextlink=2),
                           fields(2, ph_curr=5, prevlink=6, nextlink=-1))),
    merge_case("split", [[("u", 50), ("v", 30), ("y", 20), ("w", 60)]],
               with_span([("u", 50), ("v", 30), ("y", 20), ("w", 60)]),
               more=all_of(record_count(9),
                           fields(8, startloc=180, endloc=200, ph_prevlink=2, ph_nextlink=3),
                           fields(3, startloc=200, ph_prevlink=8))),
    merge_case("merge", [[("u", 50), ("w", 110)]], with_span([("u", 50), ("w", 110)]),
               more=all_of(record_count(8), fields(3, startloc=150, ph_prevlink=1),
                           fields(2, from_file_id=-1, ph_prevlink=-1, ph_nextlink=-1,
                                  startloc=150, endloc=200))),
    merge_case("last_segment_gone", [[("u", 50), ("v", 110)]], with_span([("u", 50), ("v", 110)]),
               more=all_of(fields(3, ph_nextlink=-1, from_file_id=-1),
                           fields(4, startloc=260, ph_prevlink=2))),
    merge_case("one_segment_for_three", [[("z", 160)]], with_span([("z", 160)]),
               more=record_count(8)),
    merge_case("two_excerpts", [[("u", 60), ("v", 40), ("w", 60)], [("x", 20), ("u", 100)]],
               [ONE[:1] + [("u", 60), ("v", 40), ("w", 60)] + ONE[4:], [("x", 20), ("u", 100)]],
               centers=(2, 6), more=entry_point(1, 6)),
    merge_case("pre_only", [[("u", 20), ("y", 30), ("v", 50)]],
               with_span([("u", 20), ("y", 30), ("v", 50)], rest_after=ONE[3:]), pre=1, post=0),
    merge_case("post_only", [[("v", 10), ("w", 100)]],
               with_span([("v", 10), ("w", 100)], rest_before=ONE[:2]), pre=0, post=1),
    merge_case("center_only", [[("v", 20), ("v", 30)]],
               with_span([("v", 20), ("v", 30)], rest_before=ONE[:2], rest_after=ONE[3:]),
               pre=0, post=0),
    merge_case("nothing_to_merge", [], [ONE, TWO], centers=()),
    merge_case("new_label_joins_index", [[("u", 50), ("brandnew", 50), ("w", 60)]],
               with_span([("u", 50), ("brandnew", 50), ("w", 60)]),
               more=phoneme_name(6, "brandnew")),
    # A split that outgrows the span never takes over the record after it, even when that
    # record carries the new segment's label.
    merge_case("split_beyond_span", [[("u", 50), ("v", 50), ("w", 30), ("sil", 30)]],
               with_span([("u", 50), ("v", 50), ("w", 30), ("sil", 30)])),
    # The edges of an utterance: a new first record, deleting the first and the last record,
    # and a split past the last record.
    merge_case("insert_before_first", [[("y", 10), ("sil", 90), ("u", 50)]],
               [[("y", 10), ("sil", 90), ("u", 50)] + ONE[2:], TWO], pre=0, post=1, centers=(0,),
               more=entry_point(0, 8)),
    merge_case("delete_first", [[("x", 80)]], [ONE, [("x", 80), ("u", 40)]], pre=0, post=1,
               centers=(5,),
               more=entry_point(1, 6)),
    merge_case("delete_last", [[("u", 50), ("x", 70)]], [ONE, [("u", 50), ("x", 70)]],
               centers=(6,)),
    # A second excerpt of the same center, whose following record the first one deleted: once
    # the utterance's last record is gone, no record is deleted twice.
    merge_case("last_gone_before_left_over", [[("p", 10), ("a", 20)], [("p", 30)]],
               [[("p", 30)], [("a", 10)]], centers=(1, 1),
               corpus={"u.vavo": [("p", 10), ("a", 10), ("z", 10)], "v.vavo": [("a", 10)]}),
    merge_case("split_after_last", [[("x", 30), ("u", 20), ("u", 20)]],
               [ONE, [("u", 50), ("x", 30), ("u", 20), ("u", 20)]], pre=0, post=1, centers=(6,)),

    # Only durations are merged: spans whose segments overlap, leave a gap or run backwards are
    # refused at validation (the window length alone would let the first two through).
    failure_case("overlapping_segments_in_a_span",
                 {"db.vavo": HEAD + "0 10 notting\n10 60 u\n50 110 v\n110 170 w\n170 180 notting\n",
                  "db.log": change_log(1, 1, [2])},
                 "Excerpt 1: segment 2 starts before the segment before it ends\n" + MISMATCH,
                 NOT_MATCHING),
    failure_case("gap_in_a_span",
                 {"db.vavo": HEAD + "0 10 notting\n10 60 u\n70 110 v\n110 170 w\n170 180 notting\n",
                  "db.log": change_log(1, 1, [2])},
                 "Excerpt 1: segment 2 does not start where the segment before it ends\n" + MISMATCH,
                 NOT_MATCHING),
    failure_case("reversed_segment_in_a_span",
                 {"db.vavo": HEAD + "0 10 notting\n10 60 u\n60 110 v\n170 110 w\n170 180 notting\n",
                  "db.log": change_log(1, 1, [2])},
                 "Excerpt 1: segment 3 ends before it starts\n" + MISMATCH, NOT_MATCHING),

    # Change logs and excerpt files that do not belong together change nothing.
    failure_case("record_number_missing",
                 {"db.vavo": excerpts(SPAN, SPAN), "db.log": change_log(1, 1, [2])},
                 "file length mismacth\n" + MISMATCH, NOT_MATCHING),
    failure_case("record_number_too_many",
                 {"db.vavo": excerpts(SPAN), "db.log": change_log(1, 1, [2, 2])},
                 MISMATCH, NOT_MATCHING),
    failure_case("text_after_record_numbers",
                 {"db.vavo": excerpts(SPAN), "db.log": change_log(1, 1, [2]) + "end\n"},
                 MISMATCH, NOT_MATCHING),
    # The first excerpt is one unit too long; the second is still checked.
    failure_case("excerpt_longer_than_window",
                 {"db.vavo": excerpts([("u", 51), ("v", 50), ("w", 60)], [("x", 30)]),
                  "db.log": change_log(1, 1, [2, 7])},
                 "Record 7 has no following record in its utterance\n" + MISMATCH,
                 NOT_MATCHING),
    failure_case("pre_window_is_prev_start_to_endloc",
                 {"db.vavo": excerpts([("u", 50), ("v", 60)]), "db.log": change_log(1, 0, [2])},
                 MISMATCH, NOT_MATCHING),
    failure_case("no_predecessor_for_pre",
                 {"db.vavo": excerpts([("u", 80)]), "db.log": change_log(1, 0, [5])},
                 "Record 5 has no previous record in its utterance\n" + MISMATCH, NOT_MATCHING),
    failure_case("no_successor_for_post",
                 {"db.vavo": excerpts([("u", 40)]), "db.log": change_log(0, 1, [7])},
                 "Record 7 has no following record in its utterance\n" + MISMATCH, NOT_MATCHING),
    failure_case("record_past_the_end",
                 {"db.vavo": excerpts(SPAN), "db.log": change_log(1, 1, [8])},
                 MISMATCH, "Validate_LogFile -> 1: Read_Context_Record -- read file io error\n"
                 "Lab_Sync : Read_Context_Record -- read file io error\n"),
    failure_case("record_number_not_decimal",
                 {"db.vavo": excerpts(SPAN), "db.log": change_log(1, 1, ["2x"])},
                 "Record number of excerpt 1 is not a decimal integer\n" + MISMATCH, NOT_MATCHING),
    failure_case("record_number_too_large",
                 {"db.vavo": excerpts(SPAN), "db.log": change_log(1, 1, ["4294967298"])},
                 "Record number of excerpt 1 is not a decimal integer\n" + MISMATCH, NOT_MATCHING),
    failure_case("excerpt_file_without_segments",
                 {"db.vavo": HEAD, "db.log": change_log(1, 1, [])},
                 "Excerpt file holds no segments\n" + MISMATCH, NOT_MATCHING),
    failure_case("empty_excerpt",
                 {"db.vavo": excerpts([], SPAN), "db.log": change_log(1, 1, [2, 2])},
                 "Excerpt 1 holds no segments\n" + MISMATCH, NOT_MATCHING),
    failure_case("segments_after_last_separator",
                 {"db.vavo": excerpts(SPAN) + "200 210 u\n", "db.log": change_log(1, 1, [2, 2])},
                 "Segments after the last separator\n" + MISMATCH, NOT_MATCHING),
    failure_case("header_not_integers",
                 {"db.vavo": excerpts(SPAN), "db.log": "1 1 x\n1 1\nu\nv\nw\n2\n"},
                 "", "Lab_Sync -> 10: Could not parse log file header\n"
                 "Lab_Sync : Could not parse log file header\n"),
    failure_case("header_short",
                 {"db.vavo": excerpts(SPAN), "db.log": "1 1 1\n1\n"},
                 "", "Lab_Sync -> 10: Could not parse log file header\n"
                 "Lab_Sync : Could not parse log file header\n"),
    failure_case("name_count_above_255",
                 {"db.vavo": excerpts(SPAN), "db.log": "256 1 1\n1 1\n" + "u\n" * 258 + "2\n"},
                 "", "Lab_Sync -> 10: Log file name list count outside 0 to 255\n"
                 "Lab_Sync : Log file name list count outside 0 to 255\n"),
    failure_case("log_ends_in_center_list",
                 {"db.vavo": excerpts(SPAN), "db.log": "1 3 1\n1 1\nu v\n"},
                 "", "Lab_Sync -> 6: Could not parse log file\nLab_Sync : Could not parse log file\n"),
    failure_case("center_name_too_long",
                 {"db.vavo": excerpts(SPAN),
                  "db.log": change_log(1, 1, [2], (["u"], ["v" * 20], ["w"]))},
                 "", "Lab_Sync -> 6: Phoneme name in log file too long for its table\n"
                 "Lab_Sync : Phoneme name in log file too long for its table\n"),
    failure_case("post_name_too_long",
                 {"db.vavo": excerpts(SPAN),
                  "db.log": change_log(1, 1, [2], (["u"], ["v" * 19], ["w" * 10]))},
                 "", "Lab_Sync -> 7: Phoneme name in log file too long for its table\n"
                 "Lab_Sync : Phoneme name in log file too long for its table\n"),
    failure_case("excerpt_file_not_vavo", {"db.vavo": "0 10 a\n", "db.log": change_log(1, 1, [])},
                 "", "Lab_Sync -> 3: db.vavo -- Read Segment List failed\n"
                 "Lab_Sync : Read Segment List failed\n"),
    # A deleted record cannot be the center of a later excerpt.
    failure_case("center_deleted_by_earlier_excerpt",
                 {"db.vavo": excerpts([("u", 50), ("w", 110)], [("v", 160)]),
                  "db.log": change_log(1, 1, [2, 2])},
                 "", "Lab_Sync -> 8: Center record is no longer in the data base\n"
                 "Lab_Sync : Center record is no longer in the data base\n" + UNCHANGED,
                 status=255),
    # A record that an earlier run deleted cannot be the center of an excerpt.
    Case("center_deleted_by_earlier_run", ["labsync", "db"], setup=merged_once,
         stdout="Record 2 is not in the data base\n" + MISMATCH, stderr=NOT_MATCHING,
         status=255, check=untouched),
    failure_case("label_too_long_for_index",
                 {"db.vavo": excerpts([("u", 50), ("v" * 23, 50), ("w", 60)]),
                  "db.log": change_log(1, 1, [2])},
                 "", "Change_Context_Segment -> 7: Phoneme name longer than 22 characters\n"
                 "Lab_Sync -> 9: Phoneme name longer than 22 characters\n"
                 "Lab_Sync : Phoneme name longer than 22 characters\n" + UNCHANGED),
]


def test_wide_phoneme_numbers():
    """Phoneme numbers above 127 (and above 255) are stored whole."""
    folder = tempfile.mkdtemp(prefix="labsync-wide-")
    try:
        pairs = [(f"p{i}", 10) for i in range(300)]
        load(folder, {"wide.vavo": pairs})
        # Record 150 (p150) with its neighbours becomes p149 q p151 with a new label q.
        with open(os.path.join(folder, "db.vavo"), "w") as f:
            f.write(excerpts([("p149", 10), ("q", 10), ("p151", 10)]))
        with open(os.path.join(folder, "db.log"), "w") as f:
            f.write(change_log(1, 1, [150], (["p149"], ["p150"], ["p151"])))
        r = run(["labsync", "db"], folder)
        assert (r.status, r.stdout, r.stderr) == (0, b"", b""), r.stderr.decode()
        pairs[150] = ("q", 10)
        verify(folder, [pairs])
        rec = records_of(folder)[150]
        assert (rec["ph_curr"], rec["ph_prev"], rec["ph_next"]) == (301, 150, 152), rec
    finally:
        shutil.rmtree(folder, ignore_errors=True)


LABELS = ["a", "b", "c", "d", "e"]


def edit(pairs, rng, fresh):
    """Applies one to three random edits to an excerpt's (label, duration) list, keeping its
    total length."""
    pairs = list(pairs)
    for _ in range(rng.randint(1, 3)):
        kind = rng.choice(["relabel", "retime", "split", "merge", "delete"])
        i = rng.randrange(len(pairs))
        label = rng.choice(LABELS + [fresh])
        if kind == "relabel":
            pairs[i] = (label, pairs[i][1])
        elif kind == "split" and pairs[i][1] >= 2:
            cut = rng.randint(1, pairs[i][1] - 1)
            old, rest = pairs[i][0], pairs[i][1] - cut
            pairs[i:i + 1] = [(old, cut), (label, rest)] if rng.random() < 0.5 else \
                [(label, cut), (old, rest)]
        elif len(pairs) >= 2 and kind in ("retime", "merge", "delete"):
            i = min(i, len(pairs) - 2)
            (la, da), (lb, db) = pairs[i], pairs[i + 1]
            if kind == "retime" and da + db >= 2:
                cut = rng.randint(1, da + db - 1)
                pairs[i:i + 2] = [(la, cut), (lb, da + db - cut)]
            elif kind == "merge":
                pairs[i:i + 2] = [(rng.choice([la, lb]), da + db)]
            elif kind == "delete":
                pairs[i:i + 2] = [(lb, da + db)] if rng.random() < 0.5 else [(la, da + db)]
    return pairs


def one_random_run(folder, rng, model, tag):
    """Picks spans that do not overlap, edits their excerpts, merges them and updates model."""
    _, records, fileids = labexcerpt.read_database(os.path.join(folder, "db"))
    chains = []
    for f in fileids:
        chain, n = [], f["start_point"]
        while n >= 0:
            chain.append(n)
            n = records[n]["ph_nextlink"]
        chains.append(chain)
    pre, post = rng.randint(0, 1), rng.randint(0, 1)
    taken, picked = set(), []
    for _ in range(rng.randint(1, 6)):
        u = rng.randrange(len(chains))
        lo, hi = pre, len(chains[u]) - 1 - post
        if hi < lo:
            continue
        pos = rng.randint(lo, hi)
        span = set((u, p) for p in range(pos - pre, pos + post + 1))
        if taken & span:
            continue
        taken |= span
        picked.append((u, pos))
    groups, centers = [], []
    for u, pos in picked:
        before = model[u][pos - pre:pos + post + 1]
        groups.append(edit(before, rng, f"n{tag}"))
        centers.append(chains[u][pos])
    # Replace spans from the back of each utterance so that earlier positions stay valid.
    order = sorted(range(len(picked)), key=lambda j: (picked[j][0], -picked[j][1]))
    for j in order:
        u, pos = picked[j]
        model[u][pos - pre:pos + post + 1] = groups[j]
    with open(os.path.join(folder, "db.vavo"), "w") as f:
        f.write(excerpts(*groups))
    with open(os.path.join(folder, "db.log"), "w") as f:
        f.write(change_log(pre, post, centers))
    r = run(["labsync", "db"], folder)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b""), \
        f"{tag}: status {r.status}\n{r.stdout.decode()}{r.stderr.decode()}"


def test_random_edits():
    """Random relabels, retimes, splits, merges and deletions on random corpora, merged in
    several runs: the database stays consistent and holds exactly the edited utterances."""
    for seed in range(40):
        rng = random.Random(seed)
        folder = tempfile.mkdtemp(prefix="labsync-random-")
        try:
            corpus = {}
            for u in range(rng.randint(1, 4)):
                corpus[f"u{u}.vavo"] = [(rng.choice(LABELS), rng.randint(1, 40))
                                        for _ in range(rng.randint(1, 10))]
            load(folder, corpus)
            model = [list(p) for p in corpus.values()]
            for run_no in range(3):
                one_random_run(folder, rng, model, f"{seed}_{run_no}")
                verify(folder, model)
        except AssertionError as e:
            raise AssertionError(f"seed {seed}: {e}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


require_programs("labsync", "labload", "labcheck", "labdump")
run_cases("labsync", cases, extra_tests=[test_wide_phoneme_numbers, test_random_edits])
