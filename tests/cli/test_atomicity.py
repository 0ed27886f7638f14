"""labsync and labload are all-or-nothing. Each run is repeated with its n-th write, sync,
rename, truncation or removal failing (EIO, ENOSPC) or killed (before, after, or half-way
through a write), for n = 1, 2, ... up to the number of such operations of a complete run, by
the fault-injection shim preloaded into the program. After every run the next database program
(labcheck or labdump) recovers, and the three files must then be byte for byte as they were
before the run, or as the complete run left them, with labcheck agreeing."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clitest  # noqa: E402
from clitest import run  # noqa: E402

sys.path.insert(0, os.path.join(clitest.DATA_DIR, "labdb"))
from labdbtools import excerpt_text as excerpts  # noqa: E402
from labdbtools import snapshot  # noqa: E402
from labdbtools import utterance_text as utterance  # noqa: E402

SHIM = os.path.join(os.path.dirname(clitest.BIN_DIR.rstrip("/")), "tests", "libfaultinject.so")
DB_FILES = ("db.ndx", "db.dbf", "db.id")
LITTER = ("db.jnl", "db.ndx.tmp")
RESTORED = b"Recover_Database: db restored to its state before an interrupted run\n"
UNCHANGED = b"labsync: database db left unchanged\n"
ACTIONS = ("eio", "enospc", "kill", "kill-after", "torn")


def change_log(centers):
    return "1  1  1\n1  1\nu\nv\nw\n" + "".join(f"{n}\n" for n in centers)


# Records 0-4 are utterance one, 5-7 utterance two.
ONE = [("sil", 100), ("u", 50), ("v", 50), ("w", 60), ("sil", 40)]
TWO = [("u", 50), ("x", 30), ("u", 40)]
THREE = [("sil", 30), ("y", 70), ("u", 20), ("sil", 30)]
# Record 2 (v) split with a new phoneme, record 6 (x) retimed: the index grows a name, the
# context base changes in place and grows.
MERGE = {"db.vavo": excerpts([("u", 50), ("v", 25), ("z", 25), ("w", 60)],
                             [("u", 40), ("x", 40), ("u", 40)]),
         "db.log": change_log([2, 6])}


def preload_env():
    """LD_PRELOAD for the shim; behind the sanitizer runtime in a sanitized build, which must
    come first."""
    libs = [SHIM]
    if clitest.SANITIZED:
        out = subprocess.run(["ldd", clitest.program("labsync")], capture_output=True, text=True)
        runtime = re.search(r"(\S*libasan\.so\S*) => (\S+)", out.stdout)
        if runtime:
            libs.insert(0, runtime.group(2))
    return {"LD_PRELOAD": ":".join(libs)}


def write_files(folder, files):
    for name, text in files.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)


def state(folder):
    """The database files and any litter, as bytes (None for a missing file)."""
    return snapshot(folder, DB_FILES + LITTER)


def copy_state(folder, files):
    for name, data in files.items():
        path = os.path.join(folder, name)
        if data is None:
            if os.path.exists(path):
                os.remove(path)
        else:
            with open(path, "wb") as f:
                f.write(data)


class Scenario:
    def __init__(self, name, prepare, args):
        self.name, self.prepare, self.args = name, prepare, args

    def fresh(self):
        folder = tempfile.mkdtemp(prefix=f"atomicity-{self.name}-")
        self.prepare(folder)
        return folder


def loaded(*corpus):
    def prepare(folder):
        names = []
        for i, pairs in enumerate(corpus):
            names.append(f"u{i}.vavo")
            write_files(folder, {names[-1]: utterance(*pairs)})
        if names:
            r = run(["labload", "db"] + names, folder)
            assert r.status == 0, r.stderr.decode()
        write_files(folder, MERGE)
        write_files(folder, {"three.vavo": utterance(*THREE), "one.vavo": utterance(*ONE),
                             "two.vavo": utterance(*TWO)})
    return prepare


SCENARIOS = [
    Scenario("labsync_merge", loaded(ONE, TWO), ["labsync", "db"]),
    Scenario("labload_add", loaded(ONE, TWO), ["labload", "db", "three.vavo"]),
    Scenario("labload_create", loaded(), ["labload", "db", "one.vavo", "two.vavo"]),
]


def count_operations(scenario, folder, before):
    log = os.path.join(folder, "ops.log")
    r = run(scenario.args, folder, env=dict(preload_env(), FAULTINJECT_LOG=log))
    assert r.status == 0, f"{scenario.name}: {r.stderr.decode()}"
    with open(log) as f:
        n = sum(1 for line in f if not line.startswith("fired"))
    os.remove(log)
    after = state(folder)
    copy_state(folder, before)
    return n, after


def labcheck_agrees(folder, files):
    if files["db.ndx"] is None:
        return
    r = run(["labcheck", "db"], folder)
    assert r.status == 0, "labcheck: " + r.stdout.decode()


def recover(folder, n):
    """Runs the next database program, labcheck or labdump by turns; returns its stderr."""
    if not os.path.exists(os.path.join(folder, "db.ndx")) and \
            not os.path.exists(os.path.join(folder, "db.jnl")):
        return b""
    if n % 2:
        return run(["labcheck", "db"], folder).stderr
    out = os.path.join(folder, "dump")
    os.makedirs(out, exist_ok=True)
    err = run(["labdump", "../db"], out).stderr
    shutil.rmtree(out)
    return err


def check_every_fault(scenario):
    """Fails or kills every operation of the run in turn."""
    folder = scenario.fresh()
    try:
        before = state(folder)
        total, after = count_operations(scenario, folder, before)
        assert total >= 6, f"{scenario.name}: only {total} operations"
        assert after != before and all(after[n] is None for n in LITTER), after
        for action in ACTIONS:
            for n in range(1, total + 1):
                where = f"{scenario.name}, {action} at operation {n} of {total}"
                copy_state(folder, before)
                r = run(scenario.args, folder,
                        env=dict(preload_env(), FAULTINJECT_AT=str(n), FAULTINJECT_ACTION=action))
                left = state(folder)
                if action.startswith("kill") or action == "torn":
                    assert r.status == -9, f"{where}: status {r.status}: {r.stderr.decode()}"
                    had_journal = left["db.jnl"] is not None
                    err = recover(folder, n)
                    left = state(folder)
                    assert RESTORED not in err or had_journal, f"{where}: {err.decode()}"
                    assert left in (before, after), f"{where}: neither before nor after"
                    if had_journal:
                        assert left == before, f"{where}: a journal was left, not rolled back"
                else:
                    if r.status == 0:
                        # Only the sync of the folder after the commit point may fail so late.
                        assert left == after, f"{where}: reported success"
                    else:
                        assert r.status == 1, f"{where}: status {r.status}: {r.stderr.decode()}"
                        assert left == before, f"{where}: changed after a failure"
                        if scenario.args[0] == "labsync":
                            assert r.stderr.endswith(UNCHANGED), f"{where}: {r.stderr.decode()}"
                            want = b"Input/output error" if action == "eio" else \
                                b"No space left on device"
                            assert want in r.stderr, f"{where}: {r.stderr.decode()}"
                labcheck_agrees(folder, left)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_labsync_faults():
    check_every_fault(SCENARIOS[0])


def test_labload_add_faults():
    check_every_fault(SCENARIOS[1])


def test_labload_create_faults():
    check_every_fault(SCENARIOS[2])


def test_index_that_cannot_be_written():
    """ENOSPC on the index's first write: Write_Index_File fails, status 1, nothing changed."""
    folder = SCENARIOS[0].fresh()
    try:
        before = state(folder)
        r = run(["labsync", "db"], folder,
                env=dict(preload_env(), FAULTINJECT_AT="1", FAULTINJECT_ACTION="enospc",
                         FAULTINJECT_OPS="write"))
        assert r.status == 1, r.stderr.decode()
        assert r.stderr == (b"Write_Index_File: No space left on device\n" + UNCHANGED), r.stderr
        assert state(folder) == before
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_labsync_failure_after_validation_changes_nothing():
    """The first excerpt merges, the second fails: numbered lines, status 255, files as before."""
    folder = SCENARIOS[0].fresh()
    try:
        write_files(folder, {
            "db.vavo": excerpts([("u", 50), ("v", 25), ("z", 25), ("w", 60)],
                                [("u", 40), ("x" * 23, 40), ("u", 40)])})
        before = state(folder)
        r = run(["labsync", "db"], folder)
        assert r.status == 255, r.stderr.decode()
        assert r.stderr == (b"Change_Context_Segment -> 7: Phoneme name longer than 22 characters\n"
                            b"Lab_Sync -> 9: Phoneme name longer than 22 characters\n"
                            b"Lab_Sync : Phoneme name longer than 22 characters\n" + UNCHANGED), \
            r.stderr
        assert state(folder) == before
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_next_run_recovers_then_runs():
    """labsync or labload killed just before its commit point: the next run of the same program
    restores the database, says so, and then does its work."""
    for scenario in SCENARIOS[:2]:
        folder = scenario.fresh()
        try:
            before = state(folder)
            total, after = count_operations(scenario, folder, before)
            r = run(scenario.args, folder, env=dict(preload_env(), FAULTINJECT_AT=str(total - 1),
                                                    FAULTINJECT_ACTION="kill"))
            assert r.status == -9 and state(folder)["db.jnl"] is not None, scenario.name
            assert state(folder)["db.dbf"] != before["db.dbf"], scenario.name
            r = run(scenario.args, folder)
            assert r.status == 0 and r.stderr == RESTORED, f"{scenario.name}: {r.stderr.decode()}"
            assert state(folder) == after, scenario.name
        finally:
            shutil.rmtree(folder, ignore_errors=True)



def test_readers_started_at_once_on_a_left_journal():
    """Readers started together on a database whose journal a killed run left: one of them
    rolls it back and says so, the others wait for it, and every one of them checks the
    database as it was before the killed run."""
    for scenario in SCENARIOS[:2]:
        folder = scenario.fresh()
        try:
            before = state(folder)
            expected = run(["labcheck", "db"], folder).stdout
            total, _ = count_operations(scenario, folder, before)
            r = run(scenario.args, folder, env=dict(preload_env(), FAULTINJECT_AT=str(total - 1),
                                                    FAULTINJECT_ACTION="kill"))
            assert r.status == -9 and state(folder)["db.jnl"] is not None, scenario.name
            readers = [subprocess.Popen([clitest.program("labcheck"), "db"], cwd=folder,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE) for _ in range(4)]
            said = []
            for p in readers:
                out, err = p.communicate(timeout=120)
                assert (p.returncode, out) == (0, expected), (scenario.name, out, err)
                lines = [line for line in err.splitlines(keepends=True)
                         if not re.fullmatch(rb"labcheck: db: waiting for .* to finish\n", line)]
                said += lines
            assert said == [RESTORED], (scenario.name, said)
            assert state(folder) == before, scenario.name
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def test_a_new_database_left_half_made_without_its_lock_file_is_rolled_back():
    """A new database's run killed before its commit point, its lock file then removed: a
    reader makes the lock file again and rolls the journal back instead of refusing."""
    scenario = SCENARIOS[2]
    folder = scenario.fresh()
    try:
        before = state(folder)
        total, _ = count_operations(scenario, folder, before)
        # The first kill that leaves the journal, the context base made and no index yet.
        for n in range(1, total + 1):
            r = run(scenario.args, folder, env=dict(preload_env(), FAULTINJECT_AT=str(n),
                                                    FAULTINJECT_ACTION="kill"))
            left = state(folder)
            if None not in (left["db.jnl"], left["db.dbf"]) and left["db.ndx"] is None:
                break
            run(["labcheck", "db"], folder)  # rolls back what that kill left
        assert r.status == -9 and left["db.dbf"] is not None and left["db.ndx"] is None
        os.remove(os.path.join(folder, "db.lock"))
        r = run(["labcheck", "db"], folder)
        assert r.status == 1 and r.stderr.startswith(RESTORED), r.stderr
        assert state(folder) == before
    finally:
        shutil.rmtree(folder, ignore_errors=True)

if __name__ == "__main__":
    if not os.path.exists(SHIM):
        sys.exit(f"fault-injection shim not built: {SHIM}")
    tests = [test_labsync_faults, test_labload_add_faults, test_labload_create_faults,
             test_index_that_cannot_be_written, test_labsync_failure_after_validation_changes_nothing,
             test_next_run_recovers_then_runs,
             test_readers_started_at_once_on_a_left_journal,
             test_a_new_database_left_half_made_without_its_lock_file_is_rolled_back]
    clitest.run_cases("atomicity", [], extra_tests=tests)
