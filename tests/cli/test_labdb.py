"""The database layer as the programs meet it: concurrent runs under the database lock.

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

sys.path.insert(0, os.path.join(clitest.SOURCE_DIR, "scripts"))
import labexcerpt  # noqa: E402

sys.path.insert(0, os.path.join(clitest.DATA_DIR, "labdb"))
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
        name = f"{tag}/u{u}.vavo"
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
    return [f"{tag}/u{u}.vavo" for u in range(count)]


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


run_cases("labdb", [], extra_tests=[
    test_two_updaters, test_two_creators, test_two_syncs_and_an_updater,
    test_updater_and_readers, test_a_waiting_update_says_what_it_waits_for])
