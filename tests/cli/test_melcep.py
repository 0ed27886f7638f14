"""melcep: mel-band cepstra of speech files written as cbtrain vector files."""

import math
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clitest import (Case, GOLDEN, GOLDEN_DIR, SANITIZED, UPDATE, data, program, run,  # noqa: E402
                     run_cases)

WAV = data("frontend/speech.wav")
SPH = data("frontend/speech.sph")
SAMPLES = 49268
FRAMES = SAMPLES // 160   # one row per 10 ms step, the silent ones included
RAW = WAV[44:]            # the same samples without a header
RAW_NOTE = ("melcep: {}: no header; read as 16-bit little-endian samples at 16000 Hz "
            "(-r sets the rate)\n")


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


def absent_or_unchanged(folder_file, content):
    def check(r):
        assert r.file(folder_file) == content, f"{folder_file} changed"
    return check


def symlink_to(target, link):
    return lambda folder: os.symlink(target, os.path.join(folder, link))


cases = [
    Case("no-operand", ["melcep"], stdout=""),
    Case("help", ["melcep", "-h"], stderr="", status=0),
    Case("long-help", ["melcep", "--help"], stdout=None, stderr="", status=0,
         check=lambda r: starts_with(r.stdout, b"usage: melcep ")),
    Case("version", ["melcep", "--version"], stdout=None, stderr="", status=0,
         check=lambda r: starts_with(r.stdout, b"melcep (speechkit) ")),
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
    Case("bad-rate", ["melcep", "-r", "0", "a.raw"], stdout="",
         stderr='melcep: -r needs a sampling rate from 1 to 1000000 Hz, not "0"\n', status=1),
    Case("bad-shard", ["melcep", "-S", "3/2", "a.wav"], stdout="",
         stderr='melcep: -S needs k/n with 1 <= k <= n, not "3/2"\n', status=1),
    Case("o-and-d", ["melcep", "-o", "x.vec", "-d", "out", "a.wav"], stdout="", status=1,
         stderr=None, check=lambda r: starts_with(r.stderr, b"melcep: -o and -d exclude")),
    # The default analysis: 25 ms every 10 ms, 24 bands, 13 coefficients; every frame is a
    # row, the pauses (digital silence) dithered.
    Case("wav-to-stdout", ["melcep", "speech.wav"], files={"speech.wav": WAV}, stdout=None,
         stderr="", status=0, check=stdout_close_to("speech.vec")),
    Case("sphere-to-file", ["melcep", "-o", "out.vec", "speech.sph"], files={"speech.sph": SPH},
         stdout="", stderr="", status=0, check=file_close_to("out.vec", "speech.vec")),
    Case("sphere-on-stdin", ["melcep", "-o", "out.vec", "-"], stdin=SPH, stdout="",
         stderr="", status=0, check=file_close_to("out.vec", "speech.vec")),
    # Headerless samples: the assumed rate is named unless -r gives it.
    Case("raw-assumed-rate", ["melcep", "-o", "out.vec", "speech.raw"],
         files={"speech.raw": RAW}, stdout="", stderr=RAW_NOTE.format("speech.raw"), status=0,
         check=file_close_to("out.vec", "speech.vec")),
    Case("raw-on-stdin", ["melcep", "-r", "16000", "-o", "out.vec", "-"], stdin=RAW, stdout="",
         stderr="", status=0, check=file_close_to("out.vec", "speech.vec")),
    # At 8000 Hz a 10 ms step is 80 samples: twice the frames.
    Case("raw-other-rate", ["melcep", "-r", "8000", "speech.raw"], files={"speech.raw": RAW},
         stdout=None, stderr="", status=0,
         check=lambda r: starts_with(r.stdout, f"{SAMPLES // 80}\n13\n".encode())),
    Case("text-refused", ["melcep", "-o", "out.vec", "notes.txt"],
         files={"notes.txt": "speech.wav 0.0 1.5 hello\nspeech.wav 1.5 3.1 w\u00f6rld\n"},
         stdout="", status=1, absent=["out.vec"],
         stderr="melcep: notes.txt: looks like text, not speech samples; refused\n"),
    # 49268 samples every 16 ms (256 samples): 192 frames.
    Case("other-settings", ["melcep", "-w", "32", "-s", "16", "-b", "20", "-n", "8", "-o",
                            "out.vec", "speech.wav"], files={"speech.wav": WAV}, stdout="",
         stderr="", status=0, check=file_close_to("out.vec", "speech-w32-s16-b20-n8.vec")),
    Case("fewer-samples-than-a-step", ["melcep", "-o", "out.vec", "short.wav"],
         files={"short.wav": WAV[:44] + b"\x01\x00" * 100}, stdout="", stderr="", status=0,
         outputs={"out.vec": b"0\n13\n\x01"}),
    Case("missing-file", ["melcep", "-o", "out.vec", "speech.wav", "missing.wav"],
         files={"speech.wav": WAV}, stdout="", status=1, absent=["out.vec"],
         stderr="melcep: missing.wav: No such file or directory\n"),
    Case("file-below-seven-bytes", ["melcep", "tiny"], files={"tiny": b"abc"}, stdout="",
         stderr="melcep: tiny: fread failed\n", status=1),
    Case("empty-band", ["melcep", "-b", "200", "speech.wav"], files={"speech.wav": WAV},
         stdout="", stderr="melcep: speech.wav: BandCepstrum: band without spectral bins\n",
         status=1),
    Case("unwritable-output", ["melcep", "-o", "no/such/dir/out.vec", "speech.wav"],
         files={"speech.wav": WAV}, stdout="", status=1,
         stderr="melcep: no/such/dir/out.vec: No such file or directory\n"),
    # Outputs that are not melcep's to replace.
    Case("output-is-the-input", ["melcep", "-o", "s2.wav", "s2.wav"], files={"s2.wav": WAV},
         stdout="", status=1, stderr="melcep: s2.wav: is the input s2.wav; refused\n",
         check=absent_or_unchanged("s2.wav", WAV)),
    Case("output-is-the-input-by-link", ["melcep", "-o", "other.wav", "s2.wav"],
         files={"s2.wav": WAV}, setup=lambda f: os.link(os.path.join(f, "s2.wav"),
                                                        os.path.join(f, "other.wav")),
         stdout="", status=1, stderr="melcep: other.wav: is the input s2.wav; refused\n",
         check=absent_or_unchanged("s2.wav", WAV)),
    Case("output-is-a-symlink", ["melcep", "-o", "link.vec", "speech.wav"],
         files={"speech.wav": WAV, "kept.vec": b"keep"}, setup=symlink_to("kept.vec", "link.vec"),
         stdout="", status=1,
         stderr="melcep: link.vec: is a symbolic link; not written through\n",
         check=absent_or_unchanged("kept.vec", b"keep")),
    Case("old-output-kept-on-failure", ["melcep", "-o", "out.vec", "speech.wav", "missing.wav"],
         files={"speech.wav": WAV, "out.vec": b"old"}, stdout="", status=1,
         stderr="melcep: missing.wav: No such file or directory\n",
         outputs={"out.vec": b"old"}),
    Case("per-file-refuses-dotdot", ["melcep", "-d", "out", "../x.wav"], stdout="", status=1,
         stderr='melcep: ../x.wav: no feature file name under -d ("-" or "..")\n',
         absent=["out"]),
    Case("per-file-refuses-two-inputs-one-name",
         ["melcep", "-d", "out", "speech.wav", "speech.sph"],
         files={"speech.wav": WAV, "speech.sph": SPH}, stdout="", status=1, absent=["out"],
         stderr="melcep: speech.sph: feature file out/speech.vec is made for an earlier input "
                "already\n"),
]


def device_output_kept():
    """A failed write to a device leaves the device alone (it is not melcep's to remove)."""
    if not os.path.exists("/dev/full"):
        return
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "speech.wav"), "wb") as f:
            f.write(WAV)
        r = run(["melcep", "-o", "/dev/full", "speech.wav"], folder)
        assert (r.status, r.stderr) == (1, b"melcep: /dev/full: No space left on device\n"), r
        assert stat.S_ISCHR(os.stat("/dev/full").st_mode), "/dev/full is gone"
        r = run(["melcep", "-o", "/dev/null", "speech.wav"], folder)
        assert (r.status, r.stderr) == (0, b""), r
        assert stat.S_ISCHR(os.stat("/dev/null").st_mode), "/dev/null is gone"
        assert sorted(os.listdir(folder)) == ["speech.wav"], os.listdir(folder)


def fifo_output_written_in_place():
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "speech.wav"), "wb") as f:
            f.write(WAV)
        fifo = os.path.join(folder, "pipe")
        os.mkfifo(fifo)
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
        r = run(["melcep", "-o", "pipe", "speech.wav"], folder)
        got = reader.communicate(timeout=60)[0]
        direct = run(["melcep", "speech.wav"], folder)
        assert r.status == 0 and got == direct.stdout, r.stderr
        assert stat.S_ISFIFO(os.stat(fifo).st_mode), "the FIFO was replaced"


def fifo_input_read_once():
    """A speech file that is a FIFO is read from its one stream (not opened twice)."""
    with tempfile.TemporaryDirectory() as folder:
        fifo = os.path.join(folder, "in.wav")
        os.mkfifo(fifo)
        writer = subprocess.Popen(["sh", "-c", 'cat >"$1"', "sh", fifo], stdin=subprocess.PIPE)
        r = subprocess.Popen([program("melcep"), "in.wav"], cwd=folder, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        writer.communicate(WAV, timeout=60)
        out, err = r.communicate(timeout=60)
        with open(os.path.join(folder, "speech.wav"), "wb") as f:
            f.write(WAV)
        direct = run(["melcep", "speech.wav"], folder)
        assert (r.returncode, err) == (0, b"") and out == direct.stdout, err


def one_row_per_frame_and_silence_dithered():
    """Row r belongs to time r x step: the row count is samples / step, every value is finite,
    the silent rows differ from one another, and the dither is the same on every run."""
    with tempfile.TemporaryDirectory() as folder:
        silent = b"\x00\x00" * 1600 + RAW[:3200] + b"\x00\x00" * 1600  # 100 ms, speech, 100 ms
        with open(os.path.join(folder, "s.raw"), "wb") as f:
            f.write(silent)
        a = run(["melcep", "-r", "16000", "s.raw"], folder)
        b = run(["melcep", "-r", "16000", "s.raw"], folder)
        assert a.status == 0 and a.stdout == b.stdout, a.stderr
        n, dim, _, rows = parse(a.stdout)
        assert (n, dim) == (len(silent) // 2 // 160, 13), (n, dim)
        assert all(math.isfinite(v) for row in rows for v in row)
        # Frames 0 to 7 hold nothing but zeros (a 25 ms window from 0 to 70 ms).
        silent_rows = rows[:8]
        assert len(set(silent_rows)) == len(silent_rows), "silent rows are not distinct"


def shards_reproduce_one_machine():
    """-L, -d and -S: each shard's feature files equal a one-machine run's, its list names them
    in input order, the shards' lists together are the whole list, and the files' rows in list
    order are the rows of one vector file over the same inputs."""
    with tempfile.TemporaryDirectory() as folder:
        names = []
        for k, content in enumerate([WAV, SPH, WAV[:20044], RAW, WAV]):
            name = f"{'ab'[k % 2]}/utt{k}." + ("sph" if content is SPH else
                                             "raw" if content is RAW else "wav")
            os.makedirs(os.path.join(folder, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)
            names.append(name)
        with open(os.path.join(folder, "in.list"), "w") as f:
            f.write("\n".join(names) + "\n")
        whole = run(["melcep", "-r", "16000", "-L", "in.list", "-d", "one"], folder)
        assert (whole.status, whole.stderr) == (0, b""), whole.stderr
        listed = open(os.path.join(folder, "one", "all.list")).read().split("\n")[:-1]
        assert listed == ["one/" + n.rsplit(".", 1)[0] + ".vec" for n in names], listed
        single = run(["melcep", "-r", "16000", "-L", "in.list"], folder)
        body = b"".join(open(os.path.join(folder, p), "rb").read().split(b"\n", 2)[2][1:]
                        for p in listed)
        assert single.stdout.split(b"\n", 2)[2][1:] == body, "per-file rows differ from one file"
        for shards in (1, 2, 3, 7):
            lists = []
            for k in range(1, shards + 1):
                r = run(["melcep", "-r", "16000", "-L", "in.list", "-S", f"{k}/{shards}",
                         "-d", f"s{shards}"], folder)
                assert r.status == 0, r.stderr
                lists += open(os.path.join(folder, f"s{shards}", f"{k}.list")).read().split()
            sizes = [len(open(os.path.join(folder, f"s{shards}", f"{k}.list")).read().split())
                     for k in range(1, shards + 1)]
            assert sizes == sorted(sizes, reverse=True) and max(sizes) - min(sizes) <= 1, sizes
            assert [p.split("/", 1)[1] for p in lists] == [p.split("/", 1)[1] for p in listed]
            for p in lists:
                mine = open(os.path.join(folder, p), "rb").read()
                theirs = open(os.path.join(folder, "one", p.split("/", 1)[1]), "rb").read()
                assert mine == theirs, f"{p} differs from the one-machine run"


def progress_line_on_a_terminal():
    """On a terminal (a pseudo-terminal made by script(1)) a run over several files shows its
    progress on one line; without a terminal nothing of it is written."""
    if not shutil.which("script"):
        return
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "a.wav"), "wb") as f:
            f.write(WAV)
        command = f"{program('melcep')} -o out.vec a.wav a.wav"
        p = subprocess.run(["script", "-qec", command, "/dev/null"], cwd=folder,
                           capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        assert p.returncode == 0, p.stdout
        assert p.stdout.replace(b"\r\n", b"\n") == \
            b"\rmelcep: 1 of 2 files\rmelcep: 2 of 2 files\n", p.stdout
        quiet = run(["melcep", "-o", "out.vec", "a.wav", "a.wav"], folder)
        assert (quiet.status, quiet.stderr) == (0, b""), quiet.stderr


def out_of_memory_is_a_message():
    """Under an address-space limit too small for the input, a message and status 1."""
    if SANITIZED:
        return  # the sanitizers reserve more address space than any limit would leave
    import resource
    with tempfile.TemporaryDirectory() as folder:
        big = os.path.join(folder, "big.raw")
        with open(big, "wb") as f:
            f.write(RAW * 2000)  # about 200 MB
        limit = 120 << 20

        def cap():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        p = subprocess.run([program("melcep"), "-r", "16000", "-o", "out.vec", "big.raw"],
                           cwd=folder, preexec_fn=cap, capture_output=True, timeout=120)
        assert p.returncode == 1, (p.returncode, p.stderr)
        assert p.stderr in (b"melcep: big.raw: malloc failed\n", b"melcep: out of memory\n",
                            b"melcep: big.raw: Cannot allocate memory\n"), p.stderr
        assert sorted(os.listdir(folder)) == ["big.raw"], os.listdir(folder)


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
        trained = run(["cbtrain", "-n", "64", "speech"], folder)
        assert trained.status == 0, trained.stderr
        code = open(os.path.join(folder, "speech.code"), "rb").read()
        count, dim, _, rows = parse(code)
        assert (count, dim) == (64, 13), (count, dim)
        assert all(abs(v) < 1e6 for row in rows for v in row)


def synthesized_wav(path, seconds, rate, seed, silent=()):
    """A WAV file of a few tones in noise; (start, end) second spans in silent are digital
    silence, which melcep dithers."""
    import random
    import wave
    rng = random.Random(seed)
    freqs = [rng.uniform(100, rate / 3) for _ in range(3)]
    n = int(seconds * rate)
    samples = []
    for i in range(n):
        t = i / rate
        if any(a <= t < b for a, b in silent):
            samples.append(0)
            continue
        v = sum(3000 * math.sin(2 * math.pi * f * t) for f in freqs) + rng.gauss(0, 800)
        samples.append(max(-32768, min(32767, int(v))))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack(f"<{n}h", *samples))


THREAD_RUNS = [({"SPEECHKIT_THREADS": t}, []) for t in ("1", "2", "3", "8")] + \
    [({"SPEECHKIT_THREADS": "1"}, ["-j", "5"]), ({}, ["-j", "64"])]


def same_bytes_for_every_thread_count():
    """Many small files (two sampling rates, so two window lengths, and silent stretches) and
    one long file give the same output bytes, one file or one per input, and the same messages
    for every thread count."""
    with tempfile.TemporaryDirectory() as folder:
        small = []
        for k in range(20):
            name = f"s{k:02}.wav"
            rate = 8000 if k % 7 == 3 else 16000
            silent = [(0.1, 0.4)] if k % 4 == 1 else []
            synthesized_wav(os.path.join(folder, name), 0.3 + 0.05 * k, rate, k, silent)
            small.append(name)
        with open(os.path.join(folder, "r05.raw"), "wb") as f:  # headerless: a note in order
            f.write(open(os.path.join(folder, "s05.wav"), "rb").read()[44:])
        small.insert(9, "r05.raw")
        # Long enough for its frames to be spread over threads; silence across part boundaries.
        synthesized_wav(os.path.join(folder, "long.wav"), 12.0, 16000, 99,
                        [(2.0, 2.5), (2.95, 3.1), (5.9, 6.2), (8.9, 9.3)])
        for inputs in (small, ["long.wav"], small[:3] + ["long.wav"]):
            first = None
            for env, args in THREAD_RUNS:
                one = run(["melcep"] + args + inputs, folder, env=env)
                assert one.status == 0, one.stderr
                shutil.rmtree(os.path.join(folder, "out"), ignore_errors=True)
                per = run(["melcep", "-d", "out"] + args + inputs, folder, env=env)
                assert per.status == 0, per.stderr
                files = {n: open(os.path.join(folder, "out", n), "rb").read()
                         for n in sorted(os.listdir(os.path.join(folder, "out")))}
                got = (one.stdout, one.stderr, per.stderr, files)
                if first is None:
                    first = got
                    count = parse(one.stdout)[0]
                    assert count == sum(parse(v)[0] for n, v in files.items()
                                        if n.endswith(".vec")), "rows of -d differ"
                else:
                    assert got == first, f"{inputs[0]}.. with {env} {args} differs from one thread"
            assert (b"r05.raw: no header" in first[1]) == ("r05.raw" in inputs), first[1]


def same_failure_for_every_thread_count():
    """A run that fails part way says the same, with the same status, and leaves the same
    feature files, for every thread count: the inputs before the first bad one are done, the
    ones after it are not written."""
    with tempfile.TemporaryDirectory() as folder:
        names = []
        for k in range(10):
            names.append(f"f{k}.wav")
            synthesized_wav(os.path.join(folder, names[-1]), 0.4, 16000, 50 + k)
        with open(os.path.join(folder, "text.raw"), "w") as f:
            f.write("this is a note, not speech samples\n" * 40)
        with open(os.path.join(folder, "early.raw"), "wb") as f:
            f.write(open(os.path.join(folder, "f1.wav"), "rb").read()[44:])
        middle = names[:3] + ["early.raw"] + names[3:6] + ["missing.wav", "text.raw"] + names[6:]
        # The bad input in the middle, and first (where the threads have no window length yet).
        wanted = {"missing.wav": (b"missing.wav: No such file or directory\n",
                                  ["early.vec"] + [f"f{k}.vec" for k in range(6)]),
                  "text.raw": (b"text.raw: looks like text, not speech samples; refused\n", [])}
        for inputs in (middle, ["text.raw"] + names):
            first = None
            for env, args in THREAD_RUNS:
                one = run(["melcep", "-o", "all.vec"] + args + inputs, folder, env=env)
                shutil.rmtree(os.path.join(folder, "out"), ignore_errors=True)
                per = run(["melcep", "-d", "out"] + args + inputs, folder, env=env)
                got = (one.status, one.stderr, os.path.exists(os.path.join(folder, "all.vec")),
                       per.status, per.stderr, sorted(os.listdir(os.path.join(folder, "out"))))
                if first is None:
                    first = got
                assert got == first, f"{env} {args}: {got} != {first}"
            text, files = wanted[next(n for n in inputs if n in wanted)]
            assert (first[0], first[2], first[3]) == (1, False, 1), first
            assert first[1].endswith(text) and first[4].endswith(text), first
            assert first[5] == files, first[5]



run_cases("melcep", cases, extra_tests=[
    same_frames_from_wav_and_sphere, cbtrain_trains_on_the_output, device_output_kept,
    fifo_output_written_in_place, fifo_input_read_once, one_row_per_frame_and_silence_dithered,
    shards_reproduce_one_machine, progress_line_on_a_terminal, out_of_memory_is_a_message,
    same_bytes_for_every_thread_count, same_failure_for_every_thread_count])
