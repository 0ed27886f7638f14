"""Program tests of labcheck: the command line, a consistent database in either byte order,
and one damaged database per invariant, each with the problem lines it must print."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clitest  # noqa: E402
from clitest import GOLDEN, Case, run_cases  # noqa: E402

sys.path.insert(0, os.path.join(clitest.DATA_DIR, "labdb"))
import labdbtools as t  # noqa: E402

USAGE = ("Usage: labcheck {dbname}\n"
         "\n"
         "dbname: name of data base to check\n"
         "\n"
         " \t -h Help. This help message\n")
# Two utterances; phonemes sil = 1, a = 2, b = 3. Phoneme chains: sil 0 3 5, a 1 4, b 2.
UTTERANCES = [("u1.vavo", ".", [("sil", 0, 10), ("a", 10, 20), ("b", 20, 30), ("sil", 30, 40)]),
              ("u2.vavo", ".", [("a", 0, 5), ("sil", 5, 9)])]
CONSISTENT = "db: consistent: 3 phonemes, 6 context records (0 detached), 2 utterances, 0 warnings\n"


def expect_version(r, program):
    assert re.fullmatch(rf"{program} \(speechkit\) \d+\.\d+\.\d+\n", r.stdout.decode()), r.stdout


def database(change=None, big=False, tail=b""):
    """The files of the two-utterance database, after change(db) when given."""
    files = t.database_files(UTTERANCES, change, big)
    files["db.dbf"] += tail
    return files


def setter(path, value):
    """A change that sets one field: path is (list name, position, field name)."""
    items, position, field = path

    def change(db):
        setattr(getattr(db, items)[position], field, value)
    return change


def both(*changes):
    def change(db):
        for c in changes:
            c(db)
    return change


def mixed_orders(db):
    for i, r in enumerate(db.records):
        r.headorder = i % 2
    db.fileids[0].headorder = 0
    db.index[1].headorder = 0


def add_detached(clean):
    def change(db):
        db.records.append(t.Record(ph_curr=2, startloc=3, endloc=4,
                                   ph_prevlink=-1 if clean else 2))
    return change


# name, change; each prints golden problem lines and exits 2 (warnings only: exit 0).
DAMAGE = [
    ("used_entry_after_free_slot", setter(("index", 4, "name"), b"zz")),
    ("free_slot_with_links", setter(("index", 10, "firstlink"), 3)),
    ("name_not_terminated", setter(("index", 2, "name"), b"b" * 23)),
    ("name_held_twice", setter(("index", 2, "name"), b"a")),
    ("firstlink_outside_base", setter(("index", 2, "firstlink"), 99)),
    ("firstlink_without_lastlink", setter(("index", 2, "lastlink"), -1)),
    ("chain_back_link_wrong", setter(("records", 3, "prevlink"), 1)),
    ("ph_curr_not_the_chains_phoneme", setter(("records", 2, "ph_curr"), 2)),
    ("lastlink_not_the_chain_end", setter(("index", 0, "lastlink"), 3)),
    ("phoneme_chain_cycle", setter(("records", 5, "nextlink"), 0)),
    ("utterance_back_link_wrong", setter(("records", 2, "ph_prevlink"), 0)),
    ("neighbour_prev_start", setter(("records", 2, "prev_start"), 11)),
    ("neighbour_next_end", setter(("records", 1, "next_end"), 31)),
    ("neighbour_ph_prev_and_ph_next", both(setter(("records", 2, "ph_prev"), 1),
                                           setter(("records", 0, "ph_next"), 3))),
    ("two_file_ids_in_one_utterance", setter(("records", 5, "from_file_id"), 1)),
    ("deleted_record_on_a_chain", setter(("records", 5, "from_file_id"), -1)),
    ("utterance_chain_cycle", setter(("records", 3, "ph_nextlink"), 1)),
    ("link_outside_base", setter(("records", 4, "ph_nextlink"), 70)),
    ("start_point_outside_base", setter(("fileids", 1, "start_point"), 50)),
    ("utterances_share_records", setter(("fileids", 1, "start_point"), 0)),
    ("record_on_no_phoneme_chain", both(setter(("index", 2, "firstlink"), -1),
                                        setter(("index", 2, "lastlink"), -1))),
    ("detached_record_with_a_link", add_detached(clean=False)),
    ("first_record_with_ph_prev", setter(("records", 4, "ph_prev"), 1)),
    ("last_record_with_ph_next", setter(("records", 3, "ph_next"), 2)),
    # A record that ends before it starts is a problem, not a gap to the record after it.
    ("reversed_record", both(setter(("records", 2, "endloc"), -5),
                             setter(("records", 1, "next_end"), -5))),
]
WARNINGS = [
    ("gap_between_neighbours", both(setter(("records", 2, "startloc"), 22),
                                    setter(("records", 3, "prev_start"), 22))),
    ("edge_fields", both(setter(("records", 4, "prev_start"), 3),
                         setter(("records", 5, "next_end"), 12))),
]

cases = [
    Case("usage_no_operand", args=["labcheck"], stdout="", stderr=USAGE, status=1),
    Case("usage_two_operands", args=["labcheck", "db", "db"], files=database(), stdout="",
         stderr=USAGE, status=1),
    Case("usage_help", args=["labcheck", "-h", "db"], files=database(), stdout=USAGE,
         stderr="", status=0),
    Case("usage_help_long", args=["labcheck", "--help"], stdout=USAGE, stderr="", status=0),
    Case("version", args=["labcheck", "--version"], stdout=None, stderr="", status=0,
         check=lambda r: expect_version(r, "labcheck")),
    Case("usage_base_name_too_long", args=["labcheck", "x" * 196], stdout="", stderr=USAGE,
         status=1),
    Case("missing_index", args=["labcheck", "db"], stdout="",
         stderr="labcheck: db.ndx: Read_Index_File: No such file or directory\n", status=1,
         absent=["db.ndx", "db.dbf", "db.id"]),
    Case("missing_context_base", args=["labcheck", "db"],
         files={"db.ndx": database()["db.ndx"]}, stdout="",
         stderr="labcheck: db.dbf: Open_Contextual_Base: No such file or directory\n", status=1,
         absent=["db.dbf", "db.id"]),
    Case("missing_file_id_base", args=["labcheck", "db"],
         files={k: v for k, v in database().items() if k != "db.id"}, stdout="",
         stderr="labcheck: db.id: Open_FileID_Base: No such file or directory\n", status=1, absent=["db.id"]),
    Case("consistent", args=["labcheck", "db"], files=database(), stdout=CONSISTENT, stderr="",
         status=0),
    Case("consistent_big_endian", args=["labcheck", "db"], files=database(big=True),
         stdout=CONSISTENT, stderr="", status=0),
    Case("consistent_mixed_orders", args=["labcheck", "db"], files=database(mixed_orders),
         stdout=CONSISTENT, stderr="", status=0),
    Case("consistent_with_a_deleted_record", args=["labcheck", "db"],
         files=database(add_detached(clean=True)),
         stdout="db: consistent: 3 phonemes, 7 context records (1 detached), 2 utterances, "
                "0 warnings\n", stderr="", status=0),
    Case("empty_database", args=["labcheck", "db"],
         files={"db.ndx": b"", "db.dbf": b"", "db.id": b""},
         stdout="db: consistent: 0 phonemes, 0 context records (0 detached), 0 utterances, "
                "0 warnings\n", stderr="", status=0),
    Case("trailing_bytes", args=["labcheck", "db"], files=database(tail=b"0123456789"),
         stdout=GOLDEN, stderr="", status=2),
] + [Case(name, args=["labcheck", "db"], files=database(change), stdout=GOLDEN, stderr="",
          status=2) for name, change in DAMAGE] + [
    Case(name, args=["labcheck", "db"], files=database(change), stdout=GOLDEN, stderr="",
         status=0) for name, change in WARNINGS]

run_cases("labcheck", cases)
