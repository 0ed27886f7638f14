"""Reading, writing and reshaping phonetic context databases (db.ndx, db.dbf, db.id) in tests.

Used by the program tests of labload, labcheck and labdump, and usable by any other database
test: it makes databases of either byte order without the programs, so that a database written
on a host of the other order can be tried, and it decodes databases so that tests can look at
every field.

    read_database(base)            -> Database (index entries, context records, file-ID records)
    write_database(base, db, big)  writes every record in the order asked for
    swap_database(base)            rewrites a database with every record in the other order
    build_database(utterances)     -> Database made the way labload makes one
    database_files(utterances)     -> {file name: bytes} of such a database
    random_corpus(rng, ...)        -> {file name: vavo text}
    utterance_text(*pairs)         -> vavo text of contiguous (label, duration) segments
    excerpt_text(*groups)          -> an excerpt file for labsync of such groups
    snapshot(folder)               -> {file name: bytes or None} of the database files
"""

import dataclasses
import os
import random
import struct
from typing import List, Optional

DB_FILES = ("db.ndx", "db.dbf", "db.id")
INDEX_BYTES = 32
CONTEXT_BYTES = 52
FILEID_BYTES = 412

CONTEXT_FIELDS = ("from_file_id", "prevlink", "nextlink", "ph_curr", "startloc", "endloc",
                  "ph_prev", "prev_start", "ph_next", "next_end", "ph_prevlink", "ph_nextlink")
# Offsets and widths of the numeric fields of a context record, in record order.
_CONTEXT_LAYOUT = ((4, "i"), (8, "i"), (12, "i"), (16, "h"), (20, "i"), (24, "i"), (28, "h"),
                   (32, "i"), (36, "h"), (40, "i"), (44, "i"), (48, "i"))


@dataclasses.dataclass
class Entry:
    name: bytes           # the 23 bytes of the name field, or a shorter name (padded with NULs)
    firstlink: int = -1
    lastlink: int = -1
    headorder: Optional[int] = None  # None: the writer's own


@dataclasses.dataclass
class Record:
    from_file_id: int = -1
    prevlink: int = -1
    nextlink: int = -1
    ph_curr: int = 0
    startloc: int = 0
    endloc: int = 0
    ph_prev: int = 0
    prev_start: int = 0
    ph_next: int = 0
    next_end: int = 0
    ph_prevlink: int = -1
    ph_nextlink: int = -1
    headorder: Optional[int] = None


@dataclasses.dataclass
class FileID:
    filename: bytes
    directory: bytes
    start_point: int
    reserved: float = 0.0
    headorder: Optional[int] = None


@dataclasses.dataclass
class Database:
    index: List[Entry]
    records: List[Record]
    fileids: List[FileID]


def _order(flag: int) -> str:
    return "<" if flag != 0 else ">"


def _order_byte(headorder, big: bool) -> int:
    return headorder if headorder is not None else (0 if big else 1)


def _big(headorder, big: bool) -> bool:
    # A record with an order byte of its own is written in the order that byte names.
    return big if headorder is None else headorder == 0


def encode_entry(e: Entry, big: bool) -> bytes:
    big = _big(e.headorder, big)
    o = ">" if big else "<"
    return (bytes([_order_byte(e.headorder, big)]) + e.name.ljust(23, b"\0")[:23] +
            struct.pack(o + "ii", e.firstlink, e.lastlink))


def encode_record(r: Record, big: bool) -> bytes:
    big = _big(r.headorder, big)
    o = ">" if big else "<"
    out = bytearray(CONTEXT_BYTES)
    out[0] = _order_byte(r.headorder, big)
    for (offset, kind), name in zip(_CONTEXT_LAYOUT, CONTEXT_FIELDS):
        struct.pack_into(o + kind, out, offset, getattr(r, name))
    return bytes(out)


def encode_fileid(f: FileID, big: bool) -> bytes:
    big = _big(f.headorder, big)
    o = ">" if big else "<"
    out = bytearray(FILEID_BYTES)
    out[0:200] = f.filename.ljust(200, b"\0")[:200]
    out[200:400] = f.directory.ljust(200, b"\0")[:200]
    out[400] = _order_byte(f.headorder, big)
    struct.pack_into(o + "if", out, 404, f.start_point, f.reserved)
    return bytes(out)


def decode_entry(b: bytes) -> Entry:
    o = _order(b[0])
    first, last = struct.unpack_from(o + "ii", b, 24)
    return Entry(bytes(b[1:24]).split(b"\0")[0] if b"\0" in b[1:24] else bytes(b[1:24]),
                 first, last, b[0])


def decode_record(b: bytes) -> Record:
    o = _order(b[0])
    values = [struct.unpack_from(o + kind, b, offset)[0] for offset, kind in _CONTEXT_LAYOUT]
    return Record(*values, headorder=b[0])


def decode_fileid(b: bytes) -> FileID:
    o = _order(b[400])
    start, reserved = struct.unpack_from(o + "if", b, 404)
    return FileID(bytes(b[0:200]).split(b"\0")[0], bytes(b[200:400]).split(b"\0")[0], start,
                  reserved, b[400])


def _read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def read_database(base: str) -> Database:
    ndx, dbf, fid = _read(base + ".ndx"), _read(base + ".dbf"), _read(base + ".id")
    return Database(
        [decode_entry(ndx[i:i + INDEX_BYTES]) for i in range(0, len(ndx) - INDEX_BYTES + 1, INDEX_BYTES)],
        [decode_record(dbf[i:i + CONTEXT_BYTES]) for i in range(0, len(dbf) - CONTEXT_BYTES + 1, CONTEXT_BYTES)],
        [decode_fileid(fid[i:i + FILEID_BYTES]) for i in range(0, len(fid) - FILEID_BYTES + 1, FILEID_BYTES)])


def database_bytes(db: Database, big: bool = False):
    """The bytes of the three files (.ndx, .dbf, .id) of db, every record in one byte order."""
    return (b"".join(encode_entry(e, big) for e in db.index),
            b"".join(encode_record(r, big) for r in db.records),
            b"".join(encode_fileid(f, big) for f in db.fileids))


def database_files(utterances, change=None, big: bool = False) -> dict:
    """{file name: bytes} of the database db that labload makes of utterances, after change(db)
    when given."""
    db = build_database(utterances)
    if change:
        change(db)
    return dict(zip(DB_FILES, database_bytes(db, big)))


def write_database(base: str, db: Database, big: bool = False) -> None:
    for suffix, content in zip((".ndx", ".dbf", ".id"), database_bytes(db, big)):
        with open(base + suffix, "wb") as f:
            f.write(content)


def swap_database(base: str) -> None:
    """Rewrites the database at base with every record byte-reversed and its order byte
    flipped: the database as a host of the other byte order would have written it."""
    db = read_database(base)
    for item in db.index + db.records + db.fileids:
        item.headorder = 0 if item.headorder != 0 else 1
    write_database(base, db)


def build_database(utterances, index_size: Optional[int] = None) -> Database:
    """A database made from scratch the way labload makes one. utterances is a list of
    (filename, directory, [(label, start_ms, end_ms), ...]); phonemes are numbered in order of
    first appearance, and the index has 20 entries, or as many more as needed in steps of 20."""
    names: List[bytes] = []
    index: List[Entry] = []
    records: List[Record] = []
    fileids: List[FileID] = []
    for u, (filename, directory, segments) in enumerate(utterances):
        first = len(records)
        fileids.append(FileID(_b(filename), _b(directory), first if segments else -1))
        numbers = []
        for label, _, _ in segments:
            if _b(label) not in names:
                names.append(_b(label))
                index.append(Entry(_b(label)))
            numbers.append(names.index(_b(label)) + 1)
        for j, (label, start, end) in enumerate(segments):
            n = first + j
            k = numbers[j]
            last = j + 1 == len(segments)
            entry = index[k - 1]
            r = Record(from_file_id=u + 1, prevlink=entry.lastlink, nextlink=-1, ph_curr=k,
                       startloc=start, endloc=end,
                       ph_prev=numbers[j - 1] if j else 0,
                       prev_start=segments[j - 1][1] if j else start,
                       ph_next=0 if last else numbers[j + 1],
                       next_end=end if last else segments[j + 1][2],
                       ph_prevlink=n - 1 if j else -1, ph_nextlink=-1 if last else n + 1)
            if entry.lastlink >= 0:
                records[entry.lastlink].nextlink = n
            else:
                entry.firstlink = n
            entry.lastlink = n
            records.append(r)
    size = index_size if index_size is not None else max(20, -(-len(index) // 20) * 20)
    index += [Entry(b"") for _ in range(size - len(index))]
    return Database(index, records, fileids)


def _b(x) -> bytes:
    return x.encode() if isinstance(x, str) else x


def vavo_text(segments, frame_length: float = 1.0) -> str:
    lines = [f"MillisecondsPerFrame: {frame_length:f}", "END OF HEADER"]
    lines += [f"{s} {e} {label}" for label, s, e in segments]
    return "\n".join(lines) + "\n"


def utterance_text(*pairs, start: int = 0) -> str:
    """A vavo file (1 ms frames) of contiguous segments given as (label, duration), the first
    one beginning at start."""
    segments, t = [], start
    for label, d in pairs:
        segments.append((label, t, t + d))
        t += d
    return vavo_text(segments)


def excerpt_text(*groups) -> str:
    """An excerpt file (1 ms frames): a leading segment, then each excerpt ((label, duration),
    ...) closed by a separator, all contiguous from 0."""
    separator = ("notting", 10)
    pairs = [separator]
    for group in groups:
        pairs += list(group) + [separator]
    return utterance_text(*pairs)


def snapshot(folder: str, names=DB_FILES) -> dict:
    """The named files in folder as bytes, None for a missing one."""
    out = {}
    for name in names:
        path = os.path.join(folder, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                out[name] = f.read()
        else:
            out[name] = None
    return out


def random_segments(rng: random.Random, labels, count: int, start: int = 0, contiguous=True):
    out = []
    t = start
    for _ in range(count):
        if not contiguous:
            t += rng.choice((0, 0, 0, 5, 3))
        d = rng.randint(1, 200)
        out.append((rng.choice(labels), t, t + d))
        t += d
    return out


def random_corpus(rng: random.Random, utterances: int, labels=None, max_segments: int = 12,
                  contiguous=True):
    """{relative path: [(label, start, end), ...]} for utterances generated label files, in
    a few subfolders; times in milliseconds, starting at a random point."""
    labels = labels or ["sil", "a", "e", "i", "o", "u", "p", "t", "k", "s", "sh", "m", "n", "ng"]
    corpus = {}
    for u in range(utterances):
        folder = rng.choice(("", "spk1/", "spk2/session 3/"))
        corpus[f"{folder}utt{u}.vavo"] = random_segments(
            rng, labels, rng.randint(1, max_segments), rng.randint(0, 1000), contiguous)
    return corpus


def directory_of(path: str) -> str:
    """The directory part that labload records for a path as given."""
    if "/" not in path:
        return "."
    head = path[:path.rfind("/")].rstrip("/")
    return head or "/"
