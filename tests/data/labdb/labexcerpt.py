#!/usr/bin/env python3
"""Test and benchmark helper: an excerpt file and a change log for labsync, picked by record
number or at random, from a phonetic context database (users have labfind -x).

    tests/data/labdb/labexcerpt.py [--pre] [--post] [--out BASE] DBNAME RECORD...
    tests/data/labdb/labexcerpt.py [--pre] [--post] [--out BASE] --random N [--seed S] DBNAME

Each picked context record (the center record) stands in BASE.vavo (default DBNAME.vavo) as
one excerpt: the record before it when --pre is given, the record, and the record after it when
--post is given, each segment labelled with its phoneme and timed as in the database; the
excerpts lie one after another on the file's time axis, after a leading segment and each closed
by a separator labelled "notting". BASE.log (default DBNAME.log) lists the phoneme names of
the picked records and their neighbours, the flags, and the center record numbers in excerpt
order. --random picks N live records whose spans do not overlap and that have the neighbours
the flags promise (the workload of bench/labsync.sh and bench/journal.sh). The module's
read_database is also used by the labsync tests.
"""

import argparse
import random
import struct
import sys

SEPARATOR = "notting"
GAP = 10  # length of each separator segment; labsync does not use it
PRE_NAME_MAX, POST_NAME_MAX = 19, 9  # what fits the change log's name tables

FIELDS = ("headorder from_file_id prevlink nextlink ph_curr startloc endloc ph_prev prev_start "
          "ph_next next_end ph_prevlink ph_nextlink").split()


def _layout(order_byte):
    return ("<" if order_byte else ">") + "B3xiiih2xiih2xih2xiii"


def _records_of(path, size):
    """The whole records of size bytes in the file at path; a partial record at the end is
    left out."""
    with open(path, "rb") as f:
        data = f.read()
    return [data[off:off + size] for off in range(0, len(data) - len(data) % size, size)]


def read_index(path):
    """The index entries as (name, firstlink, lastlink); a free slot has the name ''."""
    entries = []
    for e in _records_of(path, 32):
        name = e[1:24].split(b"\0")[0].decode("latin-1")
        first, last = struct.unpack(("<" if e[0] else ">") + "ii", e[24:32])
        entries.append((name, first, last))
    return entries


def read_records(path):
    """The context records as dicts of their fields."""
    return [dict(zip(FIELDS, struct.unpack(_layout(raw[0]), raw))) for raw in _records_of(path, 52)]


def read_fileids(path):
    """The file-ID records as dicts: filename, directory, start_point."""
    out = []
    for raw in _records_of(path, 412):
        (start,) = struct.unpack(("<" if raw[400] else ">") + "i", raw[404:408])
        out.append({"filename": raw[:200].split(b"\0")[0].decode("latin-1"),
                    "directory": raw[200:400].split(b"\0")[0].decode("latin-1"),
                    "start_point": start})
    return out


def read_database(dbname):
    """(index entries, context records, file-ID records) of the database dbname."""
    return (read_index(dbname + ".ndx"), read_records(dbname + ".dbf"),
            read_fileids(dbname + ".id"))


def span_of(records, n, pre, post):
    """The record numbers an excerpt of center record n stands for, or None when the record
    lacks a neighbour that the flags promise."""
    r = records[n]
    span = [n]
    if pre:
        if r["ph_prevlink"] < 0:
            return None
        span.insert(0, r["ph_prevlink"])
    if post:
        if r["ph_nextlink"] < 0:
            return None
        span.append(r["ph_nextlink"])
    return span


def live_records(records, fileids):
    """Numbers of the records on some utterance chain."""
    live = []
    for f in fileids:
        n, steps = f["start_point"], 0
        while 0 <= n < len(records) and steps <= len(records):
            live.append(n)
            n, steps = records[n]["ph_nextlink"], steps + 1
    return live


def pick_random(records, fileids, count, pre, post, rng):
    taken, picked = set(), []
    candidates = live_records(records, fileids)
    rng.shuffle(candidates)
    for n in candidates:
        if len(picked) == count:
            break
        span = span_of(records, n, pre, post)
        if span is None or taken.intersection(span):
            continue
        taken.update(span)
        picked.append(n)
    if len(picked) < count:
        sys.exit(f"labexcerpt: only {len(picked)} records fit, {count} asked for")
    return picked


def make_excerpts(dbname, centers, pre, post, base):
    index, records, _ = read_database(dbname)
    name = lambda p: index[p - 1][0] if 1 <= p <= len(index) else f"phoneme{p}"
    lines, t = ["MillisecondsPerFrame: 1.000000", "END OF HEADER", f"0 {GAP} {SEPARATOR}"], GAP
    lists = ([], [], [])
    for n in centers:
        if not 0 <= n < len(records):
            sys.exit(f"labexcerpt: no record {n} in {dbname}.dbf")
        span = span_of(records, n, pre, post)
        if span is None:
            sys.exit(f"labexcerpt: record {n} lacks a neighbour the flags promise")
        shift = t - records[span[0]]["startloc"]
        for m in span:
            r = records[m]
            lines.append(f"{r['startloc'] + shift} {r['endloc'] + shift} {name(r['ph_curr'])}")
        t = records[span[-1]]["endloc"] + shift
        lines.append(f"{t} {t + GAP} {SEPARATOR}")
        t += GAP
        r = records[n]
        for names, p, limit in ((lists[0], r["ph_prev"], PRE_NAME_MAX),
                                (lists[1], r["ph_curr"], PRE_NAME_MAX),
                                (lists[2], r["ph_next"], POST_NAME_MAX)):
            text = name(p)
            if p > 0 and len(text) <= limit and text not in names and len(names) < 255:
                names.append(text)
    log = [f"{len(lists[0])}  {len(lists[1])}  {len(lists[2])}", f"{int(pre)}  {int(post)}"]
    log += [" ".join(names) for names in lists if names]
    log += [str(n) for n in centers]
    with open(base + ".vavo", "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(base + ".log", "w") as f:
        f.write("\n".join(log) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--pre", action="store_true", help="excerpts begin with the record before")
    ap.add_argument("--post", action="store_true", help="excerpts end with the record after")
    ap.add_argument("--out", help="base name of the two files [DBNAME]")
    ap.add_argument("--random", type=int, metavar="N", help="pick N records at random")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("dbname")
    ap.add_argument("records", nargs="*", type=int)
    a = ap.parse_args()
    centers = a.records
    if a.random is not None:
        _, records, fileids = read_database(a.dbname)
        centers = pick_random(records, fileids, a.random, a.pre, a.post, random.Random(a.seed))
    make_excerpts(a.dbname, centers, a.pre, a.post, a.out or a.dbname)


if __name__ == "__main__":
    main()
