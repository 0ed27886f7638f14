"""Table-driven program tests.

A test script lists Case rows and hands them to run_cases(program, cases). Each case runs one
built program in a fresh temporary folder and compares standard output, standard error, the
exit status and any files it names against expectations given inline or against golden files:

    tests/golden/<program>/<case>.out      standard output
    tests/golden/<program>/<case>.err      standard error
    tests/golden/<program>/<case>.status   exit status, as text
    tests/golden/<program>/<case>.file.<name>  the bytes of output file <name>

Run a script with UPDATE_GOLDEN=1 to write the golden files of every expectation that is not
inline, then review the diff before committing it.
"""

import dataclasses
import os
import shutil
import subprocess
import sys
import tempfile
from typing import Callable, Optional, Union

BIN_DIR = os.environ.get("TOOLKIT_BIN_DIR", "")
SOURCE_DIR = os.environ.get(
    "TOOLKIT_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
DATA_DIR = os.path.join(SOURCE_DIR, "tests", "data")
GOLDEN_DIR = os.path.join(SOURCE_DIR, "tests", "golden")
SANITIZED = os.environ.get("TOOLKIT_SANITIZED", "0") in ("1", "ON", "TRUE", "true")
UPDATE = os.environ.get("UPDATE_GOLDEN") == "1"
GOLDEN = object()  # expectation read from (or written to) the golden files


def data(name: str) -> bytes:
    """The bytes of a fixture in tests/data."""
    with open(os.path.join(DATA_DIR, name), "rb") as f:
        return f.read()


def program(name: str) -> str:
    return os.path.join(BIN_DIR, name)


@dataclasses.dataclass
class Result:
    stdout: bytes
    stderr: bytes
    status: int
    folder: str

    def file(self, name: str) -> Optional[bytes]:
        path = os.path.join(self.folder, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()


Text = Union[str, bytes, object, None]


@dataclasses.dataclass
class Case:
    name: str
    args: list                      # args[0] is a program name in the build's bin folder
    files: dict = dataclasses.field(default_factory=dict)  # name -> bytes or str, made first
    stdin: Optional[bytes] = None
    stdout: Text = GOLDEN           # None: not compared
    stderr: Text = GOLDEN
    status: Union[int, object, None] = GOLDEN
    outputs: dict = dataclasses.field(default_factory=dict)  # name -> bytes, or GOLDEN
    absent: list = dataclasses.field(default_factory=list)   # files that must not exist after
    setup: Optional[Callable[[str], None]] = None            # called with the folder first
    check: Optional[Callable[[Result], None]] = None         # extra assertions, raise on failure
    env: dict = dataclasses.field(default_factory=dict)
    timeout: float = 120


def run(args, folder, stdin=None, env=None, timeout=120) -> Result:
    """Runs a built program (args[0] names it) in folder and returns what it did."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    argv = [program(args[0])] + [str(a) for a in args[1:]]
    p = subprocess.run(argv, cwd=folder, input=stdin if stdin is not None else b"",
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env,
                       timeout=timeout)
    return Result(p.stdout, p.stderr, p.returncode, folder)


def with_folder(fn):
    """Makes fn(folder) an extra test for run_cases: it runs fn in a fresh temporary folder,
    removed afterwards, and keeps fn's name."""
    def test():
        folder = tempfile.mkdtemp(prefix=f"{fn.__name__}-")
        try:
            fn(folder)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    test.__name__ = fn.__name__
    return test


def _as_bytes(x) -> bytes:
    return x.encode() if isinstance(x, str) else x


def _golden_path(prog: str, case: str, suffix: str) -> str:
    return os.path.join(GOLDEN_DIR, prog, f"{case}.{suffix}")


def _compare(prog, case, what, suffix, expected, actual: bytes, problems):
    if expected is None:
        return
    if expected is GOLDEN:
        path = _golden_path(prog, case, suffix)
        if UPDATE:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(actual)
            return
        if not os.path.exists(path):
            problems.append(f"{what}: no golden file {os.path.relpath(path, SOURCE_DIR)} "
                            "(run with UPDATE_GOLDEN=1)")
            return
        with open(path, "rb") as f:
            expected = f.read()
    expected = _as_bytes(expected)
    if expected != actual:
        problems.append(f"{what} differs\n--- expected\n{_show(expected)}\n--- actual\n{_show(actual)}")


def _show(b: bytes, limit=3000) -> str:
    text = b.decode("utf-8", "backslashreplace")
    return text if len(text) <= limit else text[:limit] + f"... ({len(b)} bytes)"


def run_case(prog: str, c: Case) -> list:
    problems = []
    folder = tempfile.mkdtemp(prefix=f"{prog}-{c.name}-")
    try:
        for name, content in c.files.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(_as_bytes(content))
        if c.setup:
            c.setup(folder)
        r = run(c.args, folder, c.stdin, c.env, c.timeout)
        _compare(prog, c.name, "standard output", "out", c.stdout, r.stdout, problems)
        _compare(prog, c.name, "standard error", "err", c.stderr, r.stderr, problems)
        if c.status is not None:
            expected = c.status
            _compare(prog, c.name, "exit status", "status",
                     expected if expected is GOLDEN else f"{expected}\n", f"{r.status}\n".encode(),
                     problems)
        for name, expected in c.outputs.items():
            actual = r.file(name)
            if actual is None:
                problems.append(f"output file {name} was not written")
            else:
                _compare(prog, c.name, f"output file {name}", f"file.{name}", expected, actual,
                         problems)
        for name in c.absent:
            if os.path.exists(os.path.join(folder, name)):
                problems.append(f"file {name} exists but must not")
        if c.check and not problems:
            try:
                c.check(r)
            except AssertionError as e:
                problems.append(f"check failed: {e}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return problems


def run_cases(prog: str, cases, extra_tests=()) -> None:
    """Runs every case and every extra test (plain functions that raise AssertionError), prints
    a line per failure and a summary, and exits with 1 when anything failed."""
    names = [c.name for c in cases]
    duplicates = {n for n in names if names.count(n) > 1}
    if duplicates:
        sys.exit(f"duplicate case names: {sorted(duplicates)}")
    passed = failed = 0
    for c in cases:
        problems = run_case(prog, c)
        if problems:
            failed += 1
            print(f"FAIL {prog}/{c.name}")
            for p in problems:
                print("  " + p.replace("\n", "\n  "))
        else:
            passed += 1
    for t in extra_tests:
        try:
            t()
            passed += 1
        except AssertionError as e:
            failed += 1
            print(f"FAIL {prog}/{t.__name__}: {e}")
    print(f"{prog}: {passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
