"""The database layer as the programs meet it: concurrent runs under the database lock, journals
that recovery must not trust, databases the user may only read, and files that are links.

Each concurrency test runs real programs at once, for a bounded number of rounds. After every
round labcheck must pass the database, every run must have exited 0 (saying at most that it
waited), and the database must equal what the same runs leave when run one after another in
some order."""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clitest  # noqa: E402
from clitest import run, run_cases  # noqa: E402

sys.path.insert(0, os.path.join(clitest.DATA_DIR, "labdb"))
import labexcerpt  # noqa: E402
from labdbtools import excerpt_text as excerpts  # noqa: E402
from labdbtools import snapshot  # noqa: E402
from labdbtools import utterance_text as utterance  # noqa: E402

ROUNDS = 12
LABELS = ["sil", "a", "e", "i", "o", "u", "p", "t", "k", "s", "m", "n"]


def write(folder, name, text):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def corpus(folder, tag, count, rng):
    """count label files of 40 segments each under folder/tag/; their names."""
    names = []
    for u in range(count):
        name = f"{tag}/{tag}{u}.vavo"
        write(folder, name, utterance(*[(rng.choice(LABELS), rng.randint(5, 60))
                                        for _ in range(40)]))
        names.append(name)
    return names


def start(args, folder):
    return subprocess.Popen([clitest.program(args[0])] + args[1:], cwd=folder,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def finish(p):
    out, err = p.communicate(timeout=120)
    return p.returncode, out, err


CREATING = ["Assuming file does not exist --> attempting to create",
            "Assuming database does not exist --> attempting to create",
            "Assuming ID File does not exist --> attempting to create"]


def waited_at_most(err, program):
    """Standard error of a run that may have waited for the lock: at most one line saying so,
    then the lines of the run that made the database, if it was that one."""
    lines = err.decode().splitlines()
    if lines and re.fullmatch(rf"{program}: (\.\./)?db: waiting for .* to finish", lines[0]):
        lines = lines[1:]
    return lines in ([], CREATING)


def labcheck_passes(folder):
    r = run(["labcheck", "db"], folder)
    assert r.status == 0, "labcheck: " + r.stdout.decode() + r.stderr.decode()


def serial_outcomes(prepare, runs):
    """The database files after the runs one after another, for each order of the two."""
    outcomes = []
    for order in (runs, runs[::-1]):
        folder = tempfile.mkdtemp(prefix="labdb-serial-")
        try:
            prepare(folder)
            for args in order:
                r = run(args, folder)
                assert r.status == 0, f"serial {args}: {r.stderr.decode()}"
            outcomes.append(snapshot(folder))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return outcomes


def concurrent_rounds(name, prepare, runs):
    """Runs `runs` at once for ROUNDS rounds; each round must end as some serial order does."""
    outcomes = serial_outcomes(prepare, runs)
    for round_no in range(ROUNDS):
        folder = tempfile.mkdtemp(prefix=f"labdb-{name}-")
        try:
            prepare(folder)
            results = [finish(p) for p in [start(args, folder) for args in runs]]
            for args, (status, out, err) in zip(runs, results):
                assert status == 0 and waited_at_most(err, args[0]), \
                    f"round {round_no}: {args}: status {status}\n{err.decode()}"
            labcheck_passes(folder)
            assert snapshot(folder) in outcomes, f"round {round_no}: not a serial outcome"
            assert not os.path.exists(os.path.join(folder, "db.jnl")), f"round {round_no}"
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def prepared(base_count, extra):
    """A folder with a database of base_count utterances (none: no database) and the label
    files that the runs add (extra: {tag: count}), the same in every round."""
    def prepare(folder):
        rng = random.Random(7)
        names = corpus(folder, "base", base_count, rng) if base_count else []
        for tag, count in extra.items():
            corpus(folder, tag, count, rng)
        if names:
            r = run(["labload", "db"] + names, folder)
            assert r.status == 0, r.stderr.decode()
    return prepare


def files(tag, count):
    return [f"{tag}/{tag}{u}.vavo" for u in range(count)]


def test_two_updaters():
    concurrent_rounds("two-updaters", prepared(20, {"a": 30, "b": 30}),
                      [["labload", "db"] + files("a", 30), ["labload", "db"] + files("b", 30)])


def test_two_creators():
    concurrent_rounds("two-creators", prepared(0, {"a": 30, "b": 30}),
                      [["labload", "db"] + files("a", 30), ["labload", "db"] + files("b", 30)])


def synced(folder):
    """Two change logs and excerpt files of labsync, each retiming the first record of one of
    the first two utterances (pre and post unset)."""
    index, records, fileids = labexcerpt.read_database(os.path.join(folder, "db"))
    for tag, u in (("x", 0), ("y", 1)):
        n = fileids[u]["start_point"]
        r = records[n]
        name = index[r["ph_curr"] - 1][0]
        write(folder, f"{tag}.vavo", excerpts([(name, r["endloc"] - r["startloc"])]))
        write(folder, f"{tag}.log", f"0  1  0\n0  0\n{name}\n{n}\n")


def test_two_syncs_and_an_updater():
    def prepare(folder):
        prepared(20, {"a": 30})(folder)
        synced(folder)
    concurrent_rounds("syncs", prepare,
                      [["labsync", "-f", "x", "-l", "x", "db"],
                       ["labsync", "-f", "y", "-l", "y", "db"],
                       ["labload", "db"] + files("a", 30)])


def test_updater_and_readers():
    """labcheck and labdump started during a labload: each sees the database before or after
    the update, whole, and nothing of the update is lost."""
    prepare = prepared(20, {"a": 60})
    update = ["labload", "db"] + files("a", 60)
    after = serial_outcomes(prepare, [update])[0]
    folder = tempfile.mkdtemp(prefix="labdb-serial-")
    try:
        prepare(folder)
        before_check = run(["labcheck", "db"], folder).stdout
        run(update, folder)
        after_check = run(["labcheck", "db"], folder).stdout
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for round_no in range(ROUNDS):
        folder = tempfile.mkdtemp(prefix="labdb-readers-")
        try:
            prepare(folder)
            os.mkdir(os.path.join(folder, "out"))
            updater = start(update, folder)
            checks = [start(["labcheck", "db"], folder) for _ in range(3)]
            dump = subprocess.Popen([clitest.program("labdump"), "../db"],
                                    cwd=os.path.join(folder, "out"), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            status, _, err = finish(updater)
            assert status == 0 and waited_at_most(err, "labload"), f"round {round_no}: {err}"
            for c in checks:
                status, out, err = finish(c)
                assert status == 0 and waited_at_most(err, "labcheck"), \
                    f"round {round_no}: labcheck {status}: {out.decode()}{err.decode()}"
                assert out in (before_check, after_check), f"round {round_no}: {out.decode()}"
            status, out, err = finish(dump)
            assert status == 0 and waited_at_most(err, "labdump"), f"round {round_no}: {err}"
            assert len(out.splitlines()) in (20, 80), f"round {round_no}: {out.decode()}"
            labcheck_passes(folder)
            assert snapshot(folder) == after, f"round {round_no}: the update was lost"
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def test_a_waiting_update_says_what_it_waits_for():
    """An update that finds the database locked says once what holds it, then waits; a reader
    waits for an update; the lock file stays."""
    folder = tempfile.mkdtemp(prefix="labdb-wait-")
    try:
        prepared(2, {"a": 1})(folder)
        locker = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, struct, sys, time\n"
             "f = open('db.lock', 'r+')\n"
             "kind = fcntl.F_WRLCK if sys.argv[1] == 'w' else fcntl.F_RDLCK\n"
             "fcntl.fcntl(f, fcntl.F_OFD_SETLKW, struct.pack('hhqqii', kind, 0, 0, 0, 0, 0))\n"
             "print('locked', flush=True)\n"
             "sys.stdin.read()\n", "r"],
            cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert locker.stdout.readline() == b"locked\n"
        loader = start(["labload", "db"] + files("a", 1), folder)
        # The loader cannot finish while the reader holds the lock: let the reader go only
        # once the loader has said that it waits.
        line = loader.stderr.readline()
        assert line == b"labload: db: waiting for the programs reading it to finish\n", line
        locker.stdin.close()
        locker.wait(timeout=60)
        status, out, err = finish(loader)
        assert (status, err) == (0, b""), err
        assert out == b"db: 1 utterance, 40 context records added\n", out
        assert os.path.exists(os.path.join(folder, "db.lock"))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def as_reader():
    """Runs a program as a user who may read the database but not write it or its folder: as
    root, the program becomes nobody; otherwise the caller's folder is made read-only."""
    if os.geteuid() == 0:
        def drop():
            os.setgid(65534)
            os.setuid(65534)
        return drop
    return None


def run_read_only(args, folder, cwd=None):
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
    try:
        p = subprocess.run([clitest.program(args[0])] + args[1:], cwd=cwd or folder,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                           preexec_fn=as_reader())
    finally:
        os.chmod(folder, 0o755)
    return p.returncode, p.stdout, p.stderr


def read_only_folder(lock=True):
    folder = tempfile.mkdtemp(prefix="labdb-read-only-")
    os.chmod(folder, 0o755)
    prepared(3, {})(folder)
    if not lock:
        os.remove(os.path.join(folder, "db.lock"))
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            os.chmod(path, 0o644)
    for sub in ("base",):
        os.chmod(os.path.join(folder, sub), 0o755)
    return folder


def test_a_read_only_database_is_checked_and_dumped():
    for lock in (True, False):
        folder = read_only_folder(lock)
        out_folder = tempfile.mkdtemp(prefix="labdb-out-")
        os.chmod(out_folder, 0o777)
        try:
            expected = run(["labcheck", "db"], folder).stdout
            before = snapshot(folder, ("db.ndx", "db.dbf", "db.id", "db.lock"))
            status, out, err = run_read_only(["labcheck", "db"], folder)
            assert (status, out, err) == (0, expected, b""), (lock, status, out, err)
            status, out, err = run_read_only(["labdump", os.path.join(folder, "db")], folder,
                                             cwd=out_folder)
            assert (status, err) == (0, b""), (lock, status, err)
            assert len(out.splitlines()) == 3, out
            assert snapshot(folder, ("db.ndx", "db.dbf", "db.id", "db.lock")) == before
        finally:
            shutil.rmtree(folder, ignore_errors=True)
            shutil.rmtree(out_folder, ignore_errors=True)


def test_a_reader_that_may_not_roll_back_refuses():
    folder = read_only_folder()
    try:
        write(folder, "db.jnl", "LABDBJN1 left by a run that died")
        os.chmod(os.path.join(folder, "db.jnl"), 0o644)
        before = snapshot(folder, ("db.ndx", "db.dbf", "db.id", "db.jnl"))
        status, out, err = run_read_only(["labcheck", "db"], folder)
        assert (status, out) == (1, b""), (status, out, err)
        assert err == (b"labcheck: db.jnl: the journal of an interrupted update is there; only a "
                       b"program that may write the database can roll it back\n"
                       b"labcheck: db: Lock_Database_For_Reading: cannot roll back the journal of an "
                       b"interrupted update\n"), err
        assert snapshot(folder, ("db.ndx", "db.dbf", "db.id", "db.jnl")) == before
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_journals_recovery_does_not_trust_are_kept_aside():
    """A journal that is junk, a FIFO or a link is moved aside with a line naming it; the
    program fails and the database is as it was. One cut short is dropped with a line."""
    cases = [
        ("junk", lambda path: write(os.path.dirname(path), "db.jnl", "not a journal at all\n"),
         b"not a database journal"),
        ("fifo", lambda path: os.mkfifo(path), b"not a regular file (a link, FIFO or device)"),
        ("device link", lambda path: os.symlink("/dev/zero", path),
         b"not a regular file (a link, FIFO or device)"),
    ]
    for name, make, why in cases:
        folder = tempfile.mkdtemp(prefix="labdb-journal-")
        try:
            prepared(2, {})(folder)
            before = snapshot(folder)
            make(os.path.join(folder, "db.jnl"))
            for prog in ("labcheck", "labload"):
                args = [prog, "db"] + (["base/base0.vavo"] if prog == "labload" else [])
                r = run(args, folder)
                step = "Lock_Database_For_Reading" if prog == "labcheck" else "Begin_Database_Update"
                assert r.status == 1 and r.stdout == b"", (name, prog, r.status, r.stdout)
                assert r.stderr == (b"Recover_Database: db.jnl: " + why + b"; kept as "
                                    b"db.jnl.refused, nothing restored\n" + prog.encode() +
                                    b": db: " + step.encode() +
                                    b": the database journal was refused\n"), (name, r.stderr)
                assert snapshot(folder) == before, name
                assert os.path.lexists(os.path.join(folder, "db.jnl.refused"))
                assert not os.path.lexists(os.path.join(folder, "db.jnl"))
                os.rename(os.path.join(folder, "db.jnl.refused"), os.path.join(folder, "db.jnl"))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    folder = tempfile.mkdtemp(prefix="labdb-journal-")
    try:
        prepared(2, {})(folder)
        write(folder, "db.jnl", "LABDB")
        r = run(["labcheck", "db"], folder)
        assert r.status == 0, r.stdout
        assert r.stderr == (b"Recover_Database: db.jnl: the journal of a run cut short before it "
                            b"changed any file; dropped\n"), r.stderr
        assert not os.path.exists(os.path.join(folder, "db.jnl"))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_updates_refuse_database_files_that_are_links():
    folder = tempfile.mkdtemp(prefix="labdb-links-")
    try:
        prepared(2, {"a": 1})(folder)
        os.mkdir(os.path.join(folder, "store"))
        for ext in ("ndx", "dbf", "id"):
            os.rename(os.path.join(folder, f"db.{ext}"), os.path.join(folder, "store", f"db.{ext}"))
            os.symlink(f"store/db.{ext}", os.path.join(folder, f"db.{ext}"))
        before = snapshot(os.path.join(folder, "store"))
        r = run(["labload", "db", "a/a0.vavo"], folder)
        assert (r.status, r.stdout) == (1, b""), r.stdout
        assert r.stderr == (b"labload: db.ndx: a symbolic link; updates refuse database files "
                            b"that are links\n"
                            b"labload: db: Begin_Database_Update: a database file is a symbolic "
                            b"link\n"), r.stderr
        assert snapshot(os.path.join(folder, "store")) == before
        assert all(os.path.islink(os.path.join(folder, f"db.{e}")) for e in ("ndx", "dbf", "id"))
        r = run(["labcheck", "db"], folder)  # readers follow the links
        assert r.status == 0, r.stdout
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_the_replacement_index_keeps_its_permission_bits():
    for mode in (0o444, 0o640):
        folder = tempfile.mkdtemp(prefix="labdb-mode-")
        try:
            prepared(2, {"a": 1})(folder)
            os.chmod(os.path.join(folder, "db.ndx"), mode)
            r = run(["labload", "db", "a/a0.vavo"], folder)
            assert r.status == 0, r.stderr
            assert os.stat(os.path.join(folder, "db.ndx")).st_mode & 0o7777 == mode
        finally:
            shutil.rmtree(folder, ignore_errors=True)


run_cases("labdb", [], extra_tests=[
    test_two_updaters, test_two_creators, test_two_syncs_and_an_updater,
    test_updater_and_readers, test_a_waiting_update_says_what_it_waits_for,
    test_a_read_only_database_is_checked_and_dumped, test_a_reader_that_may_not_roll_back_refuses,
    test_journals_recovery_does_not_trust_are_kept_aside,
    test_updates_refuse_database_files_that_are_links,
    test_the_replacement_index_keeps_its_permission_bits])
