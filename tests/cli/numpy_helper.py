"""Runs NumPy snippets in a Python that has NumPy (Debian's python3-numpy), whichever Python
runs the tests themselves."""

import os
import subprocess
import sys


def numpy_python() -> str:
    for candidate in (sys.executable, "/usr/bin/python3"):
        if candidate and os.path.exists(candidate) and subprocess.run(
                [candidate, "-c", "import numpy"], capture_output=True).returncode == 0:
            return candidate
    raise AssertionError("no Python with NumPy (install python3-numpy)")


def numpy_run(code: str, folder: str) -> str:
    """Runs code (with numpy imported as np) in folder; returns its standard output."""
    p = subprocess.run([numpy_python(), "-c", "import numpy as np\n" + code], cwd=folder,
                       capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    return p.stdout
