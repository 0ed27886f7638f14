"""melcep: mel-band cepstra of speech files written as one cbtrain vector file."""

import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clitest import Case, GOLDEN, GOLDEN_DIR, UPDATE, data, program, run, run_cases  # noqa: E402

WAV = data("frontend/speech.wav")
SPH = data("frontend/speech.sph")
SAMPLES = 49268
NOTE = "melcep: {}: 46 of 307 frames left out (silence has no finite cepstrum)\n"


def parse(vec: bytes):
    """(count, dimension, order byte, list of rows) of a vector file."""
    first = vec.index(b"\n")
    second = vec.index(b"\n", first + 1)
    count, dim = int(vec[:first]), int(vec[first + 1:second])
    order = vec[second + 1]
    body = vec[second + 2:]
    assert len(body) == 4 * count * dim, f"{len(body)} bytes of floats for {count} x {dim}"
    values = struct.unpack(f"<{count * dim}f", body)
    return count, dim, order, [values[i * dim:(i + 1) * dim] for i in range(count)]


def close_to_golden(name: str):
    """A check comparing the vector file with a golden one, within float tolerance: the FFT's
    last bits may differ between processors, nothing else may."""
    path = os.path.join(GOLDEN_DIR, "melcep", name)

    def check(vec: bytes):
        if UPDATE:
            with open(path, "wb") as f:
                f.write(vec)
            return
        with open(path, "rb") as f:
            want = parse(f.read())
        got = parse(vec)
        assert got[:3] == want[:3], f"head {got[:3]} != {want[:3]}"
        for r, (g, w) in enumerate(zip(got[3], want[3])):
            for j, (a, b) in enumerate(zip(g, w)):
                assert abs(a - b) <= 1e-3 + 1e-4 * abs(b), f"frame {r} coefficient {j}: {a} != {b}"
    return check


def stdout_close_to(name):
    check = close_to_golden(name)
    return lambda r: check(r.stdout)


def file_close_to(file, name):
    check = close_to_golden(name)
    return lambda r: check(r.file(file))


def starts_with(text: bytes, start: bytes):
    assert text.startswith(start), text


cases = [
    Case("no-operand", ["melcep"], stdout=""),
    Case("help", ["melcep", "-h"], stdout=""),
    Case("unknown-option", ["melcep", "-x", "a.wav"], stdout=""),
    Case("missing-value", ["melcep", "a.wav", "-o"], stdout="", status=1,
         stderr=None, check=lambda r: starts_with(r.stderr, b"melcep: -o needs a value\nusage: ")),
    Case("bad-window", ["melcep", "-w", "abc", "a.wav"], stdout="",
         stderr='melcep: -w needs a positive number of milliseconds, not "abc"\n', status=1),
    Case("bad-step", ["melcep", "-s", "-10", "a.wav"], stdout="",
         stderr='melcep: -s needs a positive number of milliseconds, not "-10"\n', status=1),
    Case("bad-bands", ["melcep", "-b", "0", "a.wav"], stdout="",
         stderr='melcep: -b needs a whole number of at least 1, not "0"\n', status=1),
    Case("bad-coeffs", ["melcep", "-n", "13x", "a.wav"], stdout="",
         stderr='melcep: -n needs a whole number of at least 1, not "13x"\n', status=1),
    # The default analysis: 25 ms every 10 ms, 24 bands, 13 coefficients; the frames of the
    # pauses (digital silence) are left out and counted on standard error.
    Case("wav-to-stdout", ["melcep", "speech.wav"], files={"speech.wav": WAV}, stdout=None,
         stderr=NOTE.format("speech.wav"), status=0, check=stdout_close_to("speech.vec")),
    Case("sphere-to-file", ["melcep", "-o", "out.vec", "speech.sph"], files={"speech.sph": SPH},
         stdout="", stderr=NOTE.format("speech.sph"), status=0,
         check=file_close_to("out.vec", "speech.vec")),
    Case("sphere-on-stdin", ["melcep", "-o", "out.vec", "-"], stdin=SPH, stdout="",
         stderr=NOTE.format("-"), status=0, check=file_close_to("out.vec", "speech.vec")),
    # 49268 samples every 16 ms (256 samples): 192 frames, some of them silent.
    Case("other-settings", ["melcep", "-w", "32", "-s", "16", "-b", "20", "-n", "8", "-o",
                            "out.vec", "speech.wav"], files={"speech.wav": WAV}, stdout="",
         stderr=None, status=0, check=file_close_to("out.vec", "speech-w32-s16-b20-n8.vec")),
    Case("fewer-samples-than-a-step", ["melcep", "-o", "out.vec", "short.wav"],
         files={"short.wav": WAV[:44] + b"\x01\x00" * 100}, stdout="", stderr="", status=0,
         outputs={"out.vec": b"0\n13\n\x01"}),
    Case("missing-file", ["melcep", "-o", "out.vec", "speech.wav", "missing.wav"],
         files={"speech.wav": WAV}, stdout="", status=1, absent=["out.vec"],
         stderr=NOTE.format("speech.wav") + "melcep: missing.wav: No such file or directory\n"),
    Case("file-below-seven-bytes", ["melcep", "tiny"], files={"tiny": b"abc"}, stdout="",
         stderr="melcep: tiny: fread failed\n", status=1),
    Case("empty-band", ["melcep", "-b", "200", "speech.wav"], files={"speech.wav": WAV},
         stdout="", stderr="melcep: speech.wav: BandCepstrum: band without spectral bins\n",
         status=1),
    Case("unwritable-output", ["melcep", "-o", "no/such/dir/out.vec", "speech.wav"],
         files={"speech.wav": WAV}, stdout="", status=1,
         stderr=NOTE.format("speech.wav") + "melcep: no/such/dir/out.vec: No such file or directory\n"),
]


def same_frames_from_wav_and_sphere():
    """Both fixtures hold the same samples; two files give their frames one after the other."""
    with tempfile.TemporaryDirectory() as folder:
        for name, content in (("speech.wav", WAV), ("speech.sph", SPH)):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)
        wav = run(["melcep", "speech.wav"], folder)
        sph = run(["melcep", "speech.sph"], folder)
        both = run(["melcep", "speech.wav", "speech.sph"], folder)
        assert wav.status == sph.status == both.status == 0
        assert wav.stdout == sph.stdout, "WAV and SPHERE copies give different cepstra"
        n, dim, _, _ = parse(wav.stdout)
        head = f"{n}\n{dim}\n".encode()
        body = wav.stdout[len(head) + 1:]
        assert both.stdout == f"{2 * n}\n{dim}\n".encode() + b"\x01" + body + body


def cbtrain_trains_on_the_output():
    if not os.path.exists(program("cbtrain")):
        return  # not built in this tree
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "speech.wav"), "wb") as f:
            f.write(WAV)
        made = run(["melcep", "-o", "speech.vec", "speech.wav"], folder)
        assert made.status == 0, made.stderr
        trained = run(["cbtrain", "-n", "8", "speech"], folder)
        assert trained.status == 0, trained.stderr
        code = open(os.path.join(folder, "speech.code"), "rb").read()
        count, dim, _, rows = parse(code)
        assert (count, dim) == (8, 13), (count, dim)
        assert all(abs(v) < 1e6 for row in rows for v in row)


run_cases("melcep", cases, extra_tests=[same_frames_from_wav_and_sphere, cbtrain_trains_on_the_output])
