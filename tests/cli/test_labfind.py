"""Program tests of labfind: queries on the three shipped utterances in both byte orders, the
excerpt pair against what labsync reads, damaged databases, and randomised queries over random
corpora checked against a reference computed from the label files themselves, through both the
chain walk and the full scan."""

import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clitest  # noqa: E402
from clitest import GOLDEN, Case, run, run_cases, with_folder  # noqa: E402

sys.path.insert(0, os.path.join(clitest.DATA_DIR, "labdb"))
import labdbtools as t  # noqa: E402
import labexcerpt  # noqa: E402

HEADER = "record\tutterance\tlabel\tstart\tend\tprev\tnext\n"
# The shipped utterances as labload stores them: records 0-5 utt1, 6-11 utt2, 12-18 utt3.
SHIPPED = []
for _path in ("utt1.vavo", "utt2.vavo", "spk2/utt3.vavo"):
    _lines = clitest.data(f"labdb/{_path}").decode().splitlines()[2:]
    SHIPPED.append((f"corpus/{_path}", t.directory_of(f"corpus/{_path}"),
                    [(lab, int(s), int(e)) for s, e, lab in (x.split() for x in _lines)]))
ROW = {  # the segment-list line of each record of SHIPPED
    n: f"{n}\t{path}\t{lab}\t{s}\t{e}\t{segs[j - 1][0] if j else '-'}\t"
       f"{segs[j + 1][0] if j + 1 < len(segs) else '-'}\n"
    for n, (path, j, lab, s, e, segs) in enumerate(
        (p, j, lab, s, e, segs) for p, _, segs in SHIPPED for j, (lab, s, e) in enumerate(segs))}


def rows(*records):
    return HEADER + "".join(ROW[n] for n in records)


def shipped(change=None, big=False):
    return t.database_files(SHIPPED, change, big)


def setter(items, position, field, value):
    def change(db):
        setattr(getattr(db, items)[position], field, value)
    return change


USAGE_START = "usage: labfind [-l LEFT]"

# name, arguments, standard output, standard error, status; run on both byte orders.
QUERIES = [
    ("every_record", ["db"], rows(*range(19)), "", 0),
    ("one_label", ["db", "er"], rows(8), "", 0),
    ("alternatives", ["db", "er|b|w"], rows(7, 8, 16), "", 0),
    ("alternatives_in_parentheses", ["db", "(er|b)"], rows(8, 16), "", 0),
    ("negation", ["db", "!sil"], rows(1, 2, 3, 4, 7, 8, 9, 10, 13, 14, 15, 16, 17), "", 0),
    ("negated_alternatives", ["db", "!(sil|l|d|ou)"], rows(1, 2, 7, 8, 13, 16, 17), "", 0),
    ("star", ["-d", ":65", "db", "*"], rows(1, 3, 7, 9), "", 0),
    ("left_context", ["-l", "w", "db", "er"], rows(8), "", 0),
    ("left_context_two_records", ["-l", "sil w", "db"], rows(8), "", 0),
    ("left_context_fails", ["-l", "h w", "db", "er"], "", "", 2),
    ("right_context_two_records", ["-r", "l d", "db"], rows(8), "", 0),
    ("both_contexts", ["-l", "!sil", "-r", "sil", "db"], rows(4, 10, 17), "", 0),
    # At an utterance edge no context matches, a negated one included.
    ("negated_context_at_edge", ["-l", "!ou", "db", "sil"], rows(11, 18), "", 0),
    ("any_context_needs_a_neighbour", ["-r", "*", "db", "sil"], rows(0, 6, 12), "", 0),
    ("duration_range", ["-d", "110:130", "db"], rows(0, 4, 8, 11, 14), "", 0),
    ("duration_lower_bound", ["-d", "150:", "db"], rows(18), "", 0),
    ("duration_bounds_included", ["-d", "60:60", "db"], rows(3, 7, 9), "", 0),
    ("utterance_pattern", ["-u", "*/spk2/*", "db", "d|b"], rows(15, 16), "", 0),
    ("utterance_pattern_no_match", ["-u", "spk2/*", "db"], "", "", 2),
    ("unknown_label", ["db", "zz"], "", "labfind: db: no label zz in the phoneme index\n", 2),
    ("unknown_among_alternatives", ["db", "er|zz"], rows(8),
     "labfind: db: no label zz in the phoneme index\n", 0),
    ("unknown_in_context", ["-l", "zz", "db"], "",
     "labfind: db: no label zz in the phoneme index\n", 2),
    ("count_only", ["-n", "db", "!sil"], "13\n", "", 0),
    ("contexts", ["-c", "-r", "sil", "db"], GOLDEN, "", 0),
    ("contexts_ties_by_names", ["-c", "db", "d|l"],
     "1\te\tl\tou\n1\ter\tl\td\n1\tl\td\tsil\n1\tou\td\tb\n", "", 0),
    ("first_hits", ["-m", "2", "db", "sil"], rows(0, 5), "", 0),
    ("sample", ["-m", "4", "-s", "11", "db"], GOLDEN, "", 0),
    ("sample_larger_than_hits", ["-m", "9", "-s", "11", "db", "sil"], rows(0, 5, 6, 11, 12, 18),
     "", 0),
]

# name, arguments, message after "labfind: " (the usage text follows on standard error).
USAGE_ERRORS = [
    ("no_database", [], "one database and at most one CENTER"),
    ("two_centres", ["db", "a", "b"], "one database and at most one CENTER"),
    ("duration_without_colon", ["-d", "20", "db"], "-d 20: not a duration range MIN:MAX"),
    ("duration_not_a_number", ["-d", "1x:5", "db"], "-d 1x:5: not a duration range MIN:MAX"),
    ("duration_reversed", ["-d", "9:3", "db"], "-d 9:3: MIN is greater than MAX"),
    ("empty_alternative", ["db", "s||z"], "s||z: not a label pattern"),
    ("unbalanced_parenthesis", ["-l", "(s|z", "db"], "-l (s|z: not a label pattern"),
    ("double_negation", ["-r", "!!s", "db"], "-r !!s: not a label pattern"),
    ("empty_context", ["-l", " ", "db"], "-l  : not a label pattern"),
    ("count_and_contexts", ["-n", "-c", "db"], "-n and -c exclude each other"),
    ("seed_without_count", ["-s", "3", "db"], "-s needs -m"),
    ("negative_count", ["-m", "-1", "db"], "-m -1: not a number of hits"),
    ("flags_without_excerpt", ["-B", "db"], "-B, -A and -w go with -x"),
    ("missing_argument", ["db", "-l"], "-l needs an argument"),
    ("unknown_option", ["-q", "db"], "unknown option -q"),
]


def stdout_starts(prefix):
    def check(r):
        assert r.stdout.decode().startswith(prefix), r.stdout
    return check


def same_as_golden(name):
    def check(r):
        with open(os.path.join(clitest.GOLDEN_DIR, "labfind", f"{name}.out"), "rb") as f:
            assert r.stdout == f.read(), r.stdout
    return check


def usage_check(message):
    def check(r):
        err = r.stderr.decode()
        assert err.startswith(f"labfind: {message}\n{USAGE_START}"), err
    return check


# Damaged databases: name, change, forced plan, arguments, message after "labfind: db: ".
DAMAGE = [
    ("firstlink_outside_base", setter("index", 1, "firstlink", 99), "walk", ["db", "h"],
     "phoneme 2 (h): firstlink 99 outside the context base"),
    ("nextlink_outside_base", setter("records", 0, "nextlink", 70), "walk", ["db", "sil"],
     "record 0: nextlink 70 outside the context base"),
    ("phoneme_chain_cycle", setter("records", 11, "nextlink", 0), "walk", ["db", "sil"],
     "record 0: met twice on the chain of phoneme 1 (sil): a cycle"),
    ("chains_share_a_record", setter("records", 2, "nextlink", 1), "walk", ["db", "h|e"],
     "record 1: on the chains of phonemes 2 and 3"),
    ("ph_curr_outside_index", setter("records", 3, "ph_curr", 40), "scan", ["db"],
     "record 3: ph_curr 40 outside the phoneme index"),
    ("ph_curr_not_the_chains", setter("records", 3, "ph_curr", 2), "walk", ["db", "l"],
     "record 3: ph_curr 2 on the chain of phoneme 4 (l)"),
    ("ph_prev_outside_index", setter("records", 8, "ph_prev", -7), "scan", ["db", "er"],
     "record 8: ph_prev -7 outside the phoneme index"),
    ("context_link_outside_base", setter("records", 7, "ph_prevlink", 1000), "scan",
     ["-l", "* * *", "db", "er"], "record 7: ph_prevlink 1000 outside the context base"),
    ("start_point_outside_base", setter("fileids", 1, "start_point", 50), "scan", ["db"],
     "utterance 2: start_point 50 outside the context base"),
    ("deleted_record_on_a_chain", setter("records", 5, "from_file_id", -1), "walk", ["db", "sil"],
     "record 5: on the chain of phoneme 1 but in no utterance"),
    ("record_of_no_utterance", setter("records", 5, "from_file_id", 9), "scan", ["db"],
     "record 5: from_file_id 9 names no utterance"),
]


def list_file(*lines):
    return "".join(line + "\n" for line in lines)


def excerpt_pair_check(centres, pre, post):
    """The pair matches, byte for byte, what the test helper writes for the same centres (the
    header's Excerpts block aside), and labsync validates and merges it."""
    def check(r):
        folder = r.folder
        os.rename(os.path.join(folder, "db.vavo"), os.path.join(folder, "found.vavo"))
        os.rename(os.path.join(folder, "db.log"), os.path.join(folder, "found.log"))
        flags = (["--pre"] if pre else []) + (["--post"] if post else [])
        subprocess.run([sys.executable, labexcerpt.__file__, *flags, "--out", "ref",
                        os.path.join(folder, "db"), *map(str, centres)], check=True, cwd=folder)
        found = r.file("found.vavo").decode().split("\n")
        start, end = found.index("Begin"), found.index("End")
        assert found[start - 1] == "Excerpts:", found
        assert "\n".join(found[:start - 1] + found[end + 1:]).encode() == r.file("ref.vavo")
        assert r.file("found.log") == r.file("ref.log")
        s = run(["labsync", "-f", "found", "-l", "found", "db"], folder)
        assert s.status == 0, s.stderr
    return check


cases = [
    Case("help", args=["labfind", "-h"], stdout=None, stderr="", status=0,
         check=stdout_starts(USAGE_START)),
    Case("help_long", args=["labfind", "--help"], stdout=None, stderr="", status=0,
         check=stdout_starts(USAGE_START)),
    Case("version", args=["labfind", "--version"], stdout=None, stderr="", status=0,
         check=stdout_starts("labfind (speechkit) ")),
    Case("missing_database", args=["labfind", "db", "er"], stdout="",
         stderr="labfind: db.ndx: Read_Index_File: No such file or directory\n", status=1,
         absent=["db.ndx", "db.dbf", "db.id"]),
    # A journal left behind goes through the layer's recovery, as for every database program.
    Case("journal_refused", args=["labfind", "db", "er"],
         files={**shipped(), "db.jnl": "not a journal\n"}, stdout="",
         stderr="Recover_Database: db.jnl: not a database journal; kept as db.jnl.refused, "
                "nothing restored\nlabfind: db: Lock_Database_For_Reading: the database journal "
                "was refused\n", status=1,
         outputs={"db.jnl.refused": b"not a journal\n"}, absent=["db.jnl"]),
    Case("empty_database", args=["labfind", "db"], files={n: b"" for n in t.DB_FILES},
         stdout="", stderr="", status=2),
] + [
    Case(f"mixed_byte_orders_{plan}", args=["labfind", "-l", "sil", "db", "w|h"],
         files=shipped(lambda db: [setattr(r, "headorder", i % 2)
                                   for i, r in enumerate(db.records + db.fileids)]),
         env={"LABFIND_PLAN": plan}, stdout=rows(1, 7), stderr="", status=0)
    for plan in ("walk", "scan")
] + [
    Case(f"{name}_{order}", args=["labfind", *args], files=shipped(big=order == "big"),
         stdout=out if out is not GOLDEN else GOLDEN, stderr=err, status=status)
    for name, args, out, err, status in QUERIES for order in ("little", "big")
    if out is not GOLDEN or order == "little"
] + [
    Case(f"{name}_big", args=["labfind", *args], files=shipped(big=True), stderr=err,
         status=status, stdout=None, check=same_as_golden(f"{name}_little"))
    for name, args, out, err, status in QUERIES if out is GOLDEN and not clitest.UPDATE
] + [
    Case(f"usage_{name}", args=["labfind", *args], files=shipped(), stdout="", stderr=None,
         status=1, check=usage_check(message))
    for name, args, message in USAGE_ERRORS
] + [
    Case(f"damage_{name}", args=["labfind", *args], files=shipped(change), env={"LABFIND_PLAN": plan},
         stdout="", stderr=f"labfind: db: {message}\n", status=1, timeout=20)
    for name, change, plan, args, message in DAMAGE
] + [
    # Segment lists: the header line and comment lines are skipped, the other selections apply.
    Case("list_from_standard_input", args=["labfind", "-i", "-", "db", "!sil"], files=shipped(),
         stdin=(rows(16, 0, 8) + "# a comment\n8\t(repeated)\n").encode(), stdout=rows(8, 16),
         stderr="", status=0),
    Case("list_from_file", args=["labfind", "-i", "picked.txt", "-d", ":80", "db"],
         files={**shipped(), "picked.txt": list_file("3", "10", "4")}, stdout=rows(3, 10),
         stderr="", status=0),
    Case("list_with_crlf_line_ends", args=["labfind", "-i", "-", "db"], files=shipped(),
         stdin=rows(3, 10).replace("\n", "\r\n").encode() + b"4\r\n", stdout=rows(3, 4, 10),
         stderr="", status=0),
    Case("list_record_outside_base", args=["labfind", "-i", "picked.txt", "db"],
         files={**shipped(), "picked.txt": list_file("record", "3", "19")}, stdout="",
         stderr="labfind: picked.txt:3: record 19 is not a live record of db\n", status=1),
    Case("list_deleted_record", args=["labfind", "-i", "-", "db"],
         files=shipped(lambda db: db.records.append(t.Record())), stdin=b"19\n", stdout="",
         stderr="labfind: standard input:1: record 19 is not a live record of db\n", status=1),
    Case("list_not_a_number", args=["labfind", "-i", "-", "db"], files=shipped(),
         stdin=b"# picked by hand\n4\nfour\n", stdout="",
         stderr="labfind: standard input:3: not a record number: four\n", status=1),
    Case("list_missing", args=["labfind", "-i", "none.txt", "db"], files=shipped(), stdout="",
         stderr="labfind: none.txt: No such file or directory\n", status=1),
    # The excerpt pair.
    Case("excerpt_pre_post", args=["labfind", "-x", "-B", "-A", "db", "e|er|b"], files=shipped(),
         stdout=rows(2, 8, 16), stderr="", status=0,
         outputs={"db.vavo": GOLDEN, "db.log": GOLDEN}),
    Case("excerpt_matches_helper_pre_post", args=["labfind", "-x", "-B", "-A", "db", "!sil"],
         files=shipped(), stderr="labfind: 7 hits left out of db.vavo: they overlap an earlier "
         "excerpt\n", stdout=None, status=0, check=excerpt_pair_check([1, 4, 7, 10, 13, 16], 1, 1)),
    Case("excerpt_matches_helper_pre", args=["labfind", "-x", "-B", "db", "ou|er"],
         files=shipped(big=True), stdout=None, stderr="", status=0,
         check=excerpt_pair_check([4, 8, 14], 1, 0)),
    Case("excerpt_matches_helper_post", args=["labfind", "-x", "-A", "-l", "sil", "db"],
         files=shipped(), stdout=None, stderr="", status=0,
         check=excerpt_pair_check([1, 7, 13], 0, 1)),
    Case("excerpt_refuses_existing_pair", args=["labfind", "-x", "db", "er"],
         files={**shipped(), "db.log": "edits\n"}, stdout="",
         stderr="labfind: db.log: exists (it may hold edits not yet merged); -w replaces it\n",
         status=1, outputs={"db.log": b"edits\n"}, absent=["db.vavo"]),
    Case("excerpt_replaces_with_w", args=["labfind", "-x", "-w", "-B", "-A", "db", "e|er|b"],
         files={**shipped(), "db.vavo": "old\n", "db.log": "old\n"}, stdout=rows(2, 8, 16),
         stderr="", status=0,
         outputs={"db.vavo": clitest.data("../golden/labfind/excerpt_pre_post.file.db.vavo")
                  if not clitest.UPDATE else None,
                  "db.log": clitest.data("../golden/labfind/excerpt_pre_post.file.db.log")
                  if not clitest.UPDATE else None}),
    Case("excerpt_no_hit_writes_nothing", args=["labfind", "-x", "db", "zz"], files=shipped(),
         stdout="", stderr="labfind: db: no label zz in the phoneme index\n", status=2,
         absent=["db.vavo", "db.log"]),
    Case("excerpt_none_fits", args=["labfind", "-x", "-B", "db", "sil"],
         files=shipped(lambda db: [setattr(db.records[n], "startloc", db.records[n].startloc + 1)
                                   for n in (5, 11, 18)]), stdout="",
         stderr="labfind: 3 hits left out of db.vavo: they lack the neighbour that -B or -A "
                "asks for\nlabfind: 3 hits left out of db.vavo: they have a gap, an overlap or a "
                "reversed segment in their span\nlabfind: no hit fits an excerpt; db.vavo and "
                "db.log not written\n", status=1, absent=["db.vavo", "db.log"]),
]


def misfit_corpus():
    """Utterances whose hits do not fit the change log or the excerpt header."""
    return [("a.vavo", ".", [("sil", 0, 10), ("a", 10, 20), ("followinglabel", 20, 30)]),
            ("b\nc.vavo", ".", [("sil", 0, 10), ("a", 10, 20), ("sil", 20, 30)]),
            ("d.vavo", ".", [("sil", 0, 10), ("a", 10, 20), ("sil", 20, 30)]),
            ("e.vavo ", ".", [("a", 0, 10), ("sil", 10, 20)])]


cases.append(Case(
    "excerpt_misfits_left_out", args=["labfind", "-x", "-A", "db", "a"],
    files=t.database_files(misfit_corpus()),
    stdout=HEADER + "1\ta.vavo\ta\t10\t20\tsil\tfollowinglabel\n"
                    "4\tb\\012c.vavo\ta\t10\t20\tsil\tsil\n7\td.vavo\ta\t10\t20\tsil\tsil\n"
                    "9\te.vavo \ta\t0\t10\t-\tsil\n",
    stderr="labfind: 1 hit left out of db.vavo: they have a label that does not fit the change "
           "log\nlabfind: 2 hits left out of db.vavo: they have an utterance path that the excerpt "
           "header cannot hold\n", status=0,
    outputs={"db.log": b"1  1  1\n0  1\nsil\na\nsil\n7\n"}))


def load(folder, paths, big=False):
    r = run(["labload", "db", *paths], folder)
    assert r.status == 0, r.stderr
    if big:
        t.swap_database(os.path.join(folder, "db"))


def copy_shipped(folder):
    for path, _, _ in SHIPPED:
        os.makedirs(os.path.join(folder, os.path.dirname(path)), exist_ok=True)
        shutil.copy(os.path.join(clitest.DATA_DIR, "labdb", path[len("corpus/"):]),
                    os.path.join(folder, path))


def find(folder, *args, plan=None):
    return run(["labfind", *args], folder, env={"LABFIND_PLAN": plan} if plan else {})


def test_search_edit_merge_find_again():
    """labload, labfind -x, an edit by script, labsync, labcheck, and labfind sees the change;
    the changed database still reads the same through the chain walk and the scan."""
    for big in (False, True):
        @with_folder
        def round_trip(folder):
            copy_shipped(folder)
            load(folder, [p for p, _, _ in SHIPPED], big)
            r = find(folder, "-x", "-B", "-A", "db", "er|ou")
            assert (r.status, r.stdout.decode()) == (0, rows(4, 8, 14)), r.stderr
            vavo = os.path.join(folder, "db.vavo")
            text = open(vavo).read()
            # er becomes ir; the ou of utt3 splits into o and u.
            text = text.replace(" er\n", " ir\n")
            text = text.replace("\n660 790 ou\n", "\n660 725 o\n725 790 u\n")
            assert text.count(" ir\n") == 1 and text.count(" o\n") == 1, text
            open(vavo, "w").write(text)
            s = run(["labsync", "db"], folder)
            assert s.status == 0, s.stdout + s.stderr
            c = run(["labcheck", "db"], folder)
            assert c.status == 0, c.stdout
            again = find(folder, "db", "ir|o|u|er")
            assert again.status == 0, again.stderr
            lines = again.stdout.decode().splitlines()
            assert [line.split("\t")[1:] for line in lines[1:]] == [
                ["corpus/utt2.vavo", "ir", "150", "260", "w", "l"],
                ["corpus/spk2/utt3.vavo", "o", "170", "235", "g", "u"],
                ["corpus/spk2/utt3.vavo", "u", "235", "300", "o", "d"]], lines
            for query in (["db"], ["-l", "g", "db"], ["-r", "u|l", "db", "!sil"], ["db", "o|u|d"]):
                walked, scanned = (find(folder, *query, plan=p) for p in ("walk", "scan"))
                assert walked.status == scanned.status == 0, query
                assert walked.stdout == scanned.stdout, query
        round_trip.__name__ = f"round_trip_{'big' if big else 'little'}"
        round_trip()


def splitmix64(state):
    while True:
        state = (state + 0x9E3779B97F4A7C15) % 2**64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) % 2**64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) % 2**64
        yield z ^ (z >> 31)


def sample(items, n, seed):
    """Selection sampling over items driven by splitmix64, as the usage text promises."""
    rng, out = splitmix64(seed), []
    for i, item in enumerate(items):
        if len(out) == n:
            break
        bound = len(items) - i
        threshold = (2**64 - bound) % bound
        r = next(rng)
        while r < threshold:
            r = next(rng)
        if r % bound < n - len(out):
            out.append(item)
    return out


def reference(corpus, names, centre, left, right, duration, pattern):
    """The segment list a query should give, from the label files alone."""
    import fnmatch as fm

    def member(spec):
        if spec == "*":
            return lambda lab: True
        neg = spec.startswith("!")
        body = spec.lstrip("!").strip("()")
        wanted = set(body.split("|")) & set(names)
        return lambda lab: (lab not in wanted) if neg else (lab in wanted)

    out, n = [], 0
    for path, segments in corpus:
        for j, (lab, s, e) in enumerate(segments):
            ok = (centre is None or member(centre)(lab))
            ok = ok and (duration[0] is None or e - s >= duration[0])
            ok = ok and (duration[1] is None or e - s <= duration[1])
            ok = ok and (pattern is None or fm.fnmatchcase(path, pattern))
            for k, spec in enumerate(reversed(left)):
                ok = ok and j - 1 - k >= 0 and member(spec)(segments[j - 1 - k][0])
            for k, spec in enumerate(right):
                ok = ok and j + 1 + k < len(segments) and member(spec)(segments[j + 1 + k][0])
            if ok:
                prev = segments[j - 1][0] if j else "-"
                nxt = segments[j + 1][0] if j + 1 < len(segments) else "-"
                out.append(f"{n}\t{path}\t{lab}\t{s}\t{e}\t{prev}\t{nxt}\n")
            n += 1
    return out


def random_set(rng, labels):
    pick = rng.sample(labels + ["zz"], rng.randint(1, 3))
    return rng.choice(["*", "|".join(pick), "!" + pick[0], "!(" + "|".join(pick) + ")",
                       "(" + "|".join(pick) + ")", pick[0]])


def test_random_queries_walk_scan_and_reference():
    rng = random.Random(14)
    for round_ in range(6):
        @with_folder
        def one_corpus(folder):
            corpus = t.random_corpus(rng, rng.randint(1, 12), max_segments=15)
            for path, segments in corpus.items():
                os.makedirs(os.path.join(folder, os.path.dirname(path) or "."), exist_ok=True)
                with open(os.path.join(folder, path), "w") as f:
                    f.write(t.vavo_text(segments))
            load(folder, list(corpus), big=round_ % 2 == 1)
            names = sorted({lab for segs in corpus.values() for lab, _, _ in segs})
            for _ in range(25):
                centre = rng.choice([None, random_set(rng, names)])
                left = [random_set(rng, names) for _ in range(rng.choice((0, 0, 1, 2)))]
                right = [random_set(rng, names) for _ in range(rng.choice((0, 0, 1, 2)))]
                low = rng.choice([None, rng.randint(1, 150)])
                high = rng.choice([None, rng.randint(low or 1, 200)])
                pattern = rng.choice([None, None, "spk1/*", "*3/*", "utt1*"])
                args = []
                if left:
                    args += ["-l", " ".join(left)]
                if right:
                    args += ["-r", " ".join(right)]
                if low is not None or high is not None:
                    args += ["-d", f"{'' if low is None else low}:{'' if high is None else high}"]
                if pattern:
                    args += ["-u", pattern]
                args += ["db"] + ([centre] if centre else [])
                expected = reference(list(corpus.items()), names, centre, left, right,
                                     (low, high), pattern)
                walked, scanned = (find(folder, *args, plan=p) for p in ("walk", "scan"))
                want = (HEADER + "".join(expected)).encode() if expected else b""
                assert walked.stdout == want, (args, walked.stdout, want)
                assert scanned.stdout == want, (args, scanned.stdout)
                assert walked.status == scanned.status == (0 if expected else 2), args
                if len(expected) > 2:
                    n, seed = rng.randint(1, len(expected) - 1), rng.randrange(2**40)
                    picked = find(folder, "-m", str(n), "-s", str(seed), *args)
                    assert picked.stdout == (HEADER + "".join(sample(expected, n, seed))).encode()
        one_corpus.__name__ = f"random_corpus_{round_}"
        one_corpus()


run_cases("labfind", cases, extra_tests=[test_search_edit_merge_find_again,
                                         test_random_queries_walk_scan_and_reference])
