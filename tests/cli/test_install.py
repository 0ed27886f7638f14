"""make install: the build installed into a temporary DESTDIR, a C program built against the
installed headers and libraries through pkg-config and run, every installed program's usage."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clitest import BIN_DIR, SANITIZED, data, run_cases  # noqa: E402

PREFIX = "/usr/local"

# Only the base library: needs neither FFTW nor libsndfile, so plain --libs links it.
BASE_PROGRAM = r"""
#include <stdio.h>
#include <speechkit/multidim.h>
#include "hostorder.h"
#include "sampzip.h"
int main(void) {
  short in[4] = {5, -1, -32768, 32767}, out[4] = {0, 0, 0, 0};
  FILE* f = tmpfile();
  float** a = (float**)Alloc2d(2, 3, sizeof(float));
  if (f == NULL || a == NULL || WriteShortpackedData(in, 4, f) != 4) return 1;
  rewind(f);
  if (ReadShortpackedData(out, 4, f) != 4) return 1;
  a[1][2] = 1.5f;
  printf("host order %d, samples %d %d %d %d, a[1][2] %.1f\n", HostOrder(), out[0], out[1],
         out[2], out[3], a[1][2]);
  Free2d((void**)a);
  fclose(f);
  return 0;
}
"""

# The front end: the loader and the cepstra, linked with the shared FFTW and libsndfile named
# beside speechkit (--static would want the static forms of every library libsndfile uses).
FRONT_END_PROGRAM = r"""
#include <stdio.h>
#include <stdlib.h>
#include "bandcep.h"
#include "errorstr.h"
#include "multidim.h"
#include "waveload.h"
int main(int argc, char** argv) {
  short* samples = NULL;
  float rate = 0, **cepstra = NULL;
  int n = argc > 1 ? WaveLoad(argv[1], &samples, &rate) : -1;
  if (n < 0) { fprintf(stderr, "%s\n", ErrorString); return 1; }
  int rows = BandCepstrum(samples, n, 25, 10, rate, 24, &cepstra, 13);
  if (rows < 0) { fprintf(stderr, "%s\n", ErrorString); return 1; }
  printf("%d samples at %.0f Hz, %d frames\n", n, rate, rows);
  Free2d((void**)cepstra);
  free(samples);
  return 0;
}
"""


def installs_and_links():
    build = os.path.dirname(os.path.abspath(BIN_DIR))
    dest = tempfile.mkdtemp(prefix="install-")
    try:
        env = dict(os.environ, DESTDIR=dest)
        p = subprocess.run(["cmake", "--install", build, "--prefix", PREFIX], env=env,
                           capture_output=True, text=True)
        assert p.returncode == 0, p.stderr
        root = dest + PREFIX
        for path in ("include/speechkit/bandcep.h", "include/speechkit/waveload.h",
                     "lib/speechkit/libtoolkit.a", "lib/speechkit/libfrontend.a",
                     "share/man/man1/melcep.1", "share/man/man3/speechkit.3"):
            assert os.path.exists(os.path.join(root, path)), f"{path} is not installed"
        assert not [h for h in os.listdir(os.path.join(root, "include/speechkit"))
                    if h.endswith(".hh")], "a private header is installed"
        pcs = [os.path.join(dp, f) for dp, _, fs in os.walk(root) for f in fs
               if f == "speechkit.pc"]
        assert len(pcs) == 1, pcs
        pc_env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pcs[0]))
        extra = ["-fsanitize=address,undefined"] if SANITIZED else []
        with open(os.path.join(dest, "speech.wav"), "wb") as f:
            f.write(data("frontend/speech.wav"))
        for name, source, static, args, want in (
                ("base", BASE_PROGRAM, [], [],
                 f"host order {1 if sys.byteorder == 'little' else 0}, samples 5 -1 -32768 "
                 "32767, a[1][2] 1.5\n"),
                ("frontend", FRONT_END_PROGRAM, ["fftw3f", "sndfile"], [os.path.join(dest, "speech.wav")],
                 "49268 samples at 16000 Hz, 307 frames\n")):
            flags = subprocess.run(["pkg-config", "--cflags", "--libs", "speechkit", *static],
                                   env=pc_env, capture_output=True, text=True)
            assert flags.returncode == 0, flags.stderr
            includes = [os.path.realpath(f[2:]) for f in flags.stdout.split() if f.startswith("-I")]
            assert os.path.realpath(os.path.join(root, "include/speechkit")) in includes, \
                flags.stdout
            c_file = os.path.join(dest, f"{name}.c")
            with open(c_file, "w") as f:
                f.write(source)
            exe = os.path.join(dest, name)
            cc = subprocess.run(["cc", "-std=c99", "-Wall", "-Werror", c_file, "-o", exe, *extra,
                                 *flags.stdout.split()], capture_output=True, text=True)
            assert cc.returncode == 0, cc.stderr
            r = subprocess.run([exe, *args], capture_output=True, text=True)
            assert (r.returncode, r.stdout) == (0, want), (name, r.stdout, r.stderr)
        # Every installed program answers -h with its usage text, without crashing.
        programs = sorted(os.listdir(os.path.join(root, "bin")))
        assert {"melcep", "veccat", "cbencode", "spconv", "cbtrain"} <= set(programs), programs
        pages = set(os.listdir(os.path.join(root, "share/man/man1")))
        assert not [p for p in programs if p + ".1" not in pages], \
            f"programs without a manual page: {[p for p in programs if p + '.1' not in pages]}"
        for prog in programs:
            r = subprocess.run([os.path.join(root, "bin", prog), "-h"], capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=30)
            text = (r.stdout + r.stderr).lower()
            assert r.returncode in (0, 1, 2) and (b"usage" in text or b"cb_train" in text), \
                (prog, r.returncode, text[:200])
    finally:
        shutil.rmtree(dest, ignore_errors=True)


run_cases("install", [], extra_tests=[installs_and_links])
