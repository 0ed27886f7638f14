"""spconv: speech files between SPHERE (PCM, shortpack), WAV, FLAC and headerless samples."""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clitest import Case, data, run, run_cases, with_folder  # noqa: E402

WAV = data("frontend/speech.wav")
SPH = data("frontend/speech.sph")  # shortpack SPHERE of the same samples
RAW = WAV[44:]
PCM = bytes([0x01, 0x00, 0xff, 0xff, 0x00, 0x80, 0xff, 0x7f])  # 1, -1, -32768, 32767


def starts_with(prefix):
    def check(r):
        assert r.stdout.startswith(prefix), r.stdout[:200]
    return check


cases = [
    Case("help", ["spconv", "--help"], stdout=None, stderr="", status=0,
         check=starts_with(b"usage: spconv ")),
    Case("version", ["spconv", "--version"], stdout=None, stderr="", status=0,
         check=starts_with(b"spconv (speechkit) ")),
    Case("no-operand", ["spconv"], stdout="", stderr=None, status=1),
    # Every sample kept, whatever the way.
    Case("shortpack-sphere-to-raw", ["spconv", "-t", "raw", "speech.sph"],
         files={"speech.sph": SPH}, stdout=RAW, stderr="", status=0),
    Case("wav-on-stdin-to-raw", ["spconv", "-t", "raw", "-"], stdin=WAV, stdout=RAW, stderr="",
         status=0),
    Case("raw-to-wav", ["spconv", "-r", "16000", "-o", "out.wav", "in.raw"], files={"in.raw": RAW},
         stdout="", stderr="", status=0, outputs={"out.wav": WAV}),
    Case("raw-rate-assumed", ["spconv", "-t", "raw", "in.raw"], files={"in.raw": RAW}, stdout=RAW,
         status=0, stderr="spconv: in.raw: no header; read as 16-bit little-endian samples at "
                          "16000 Hz (-r sets the rate)\n"),
    # The SPHERE header, field by field.
    Case("pcm-sphere-header", ["spconv", "-t", "sph", "in.raw"], files={"in.raw": PCM},
         stderr=None, status=0,
         stdout=(b"NIST_1A\n   1024\nsample_count -i 4\nsample_rate -i 16000\nchannel_count -i 1\n"
                 b"sample_n_bytes -i 2\nsample_sig_bits -i 16\nsample_byte_format -s2 01\n"
                 b"sample_coding -s3 pcm\nend_head\n").ljust(1024, b" ") + PCM),
    Case("shortpack-sphere-bytes", ["spconv", "-t", "shortpack", "-r", "16000", "in.raw"],
         files={"in.raw": b"\x05\x00" * 4}, stderr="", status=0,
         stdout=(b"NIST_1A\n   1024\nsample_count -i 4\nsample_rate -i 16000\nchannel_count -i 1\n"
                 b"sample_n_bytes -i 2\nsample_sig_bits -i 16\nsample_byte_format -s2 10\n"
                 b"sample_coding -s28 pcm,embedded-shortpack-v2.00\nend_head\n").ljust(1024, b" ")
         + bytes([0x04, 0x03, 0x55, 0x55])),  # four samples of 5: one chunk, 3 bits and a sign
    # Refusals.
    Case("no-kind", ["spconv", "-o", "out.xyz", "speech.wav"], files={"speech.wav": WAV},
         stdout="", status=1, absent=["out.xyz"],
         stderr="spconv: out.xyz: no output kind: give -t, or a name ending in .wav, .flac, "
                ".raw, .pcm or .sph\n"),
    Case("bad-kind", ["spconv", "-t", "mp3", "speech.wav"], stdout="",
         stderr='spconv: -t needs wav, flac, raw, sph or shortpack, not "mp3"\n', status=1),
    Case("missing-input", ["spconv", "-t", "wav", "none.sph"], stdout="",
         stderr="spconv: none.sph: No such file or directory\n", status=1),
    Case("output-is-the-input", ["spconv", "-o", "speech.wav", "speech.wav"],
         files={"speech.wav": WAV}, stdout="", status=1, outputs={"speech.wav": WAV},
         stderr="spconv: speech.wav: is the input; refused\n"),
    Case("two-channels", ["spconv", "-t", "raw", "st.wav"], stdout="", status=1,
         setup=lambda f: subprocess.run(["sox", "-n", "-r", "8000", "-c", "2", "-b", "16",
                                         os.path.join(f, "st.wav"), "trim", "0", "0.01"]),
         stderr="spconv: st.wav: only one-channel sound files are read\n"),
]


@with_folder
def round_trips_and_sox(folder):
    """WAV -> PCM SPHERE (read by sox) -> FLAC -> shortpack SPHERE -> WAV keeps every sample;
    the shortpack output reads back through the toolkit's loader (melcep gives the same cepstra
    as from the WAV file)."""
    with open(os.path.join(folder, "speech.wav"), "wb") as f:
        f.write(WAV)
    steps = [["-o", "a.sph", "speech.wav"], ["-o", "b.flac", "a.sph"],
             ["-t", "shortpack", "-o", "c.sph", "b.flac"], ["-o", "d.wav", "c.sph"]]
    for args in steps:
        r = run(["spconv"] + args, folder)
        assert (r.status, r.stderr) == (0, b""), (args, r.stderr)
    assert open(os.path.join(folder, "d.wav"), "rb").read() == WAV
    assert shutil.which("sox"), "sox is not installed"
    sox = subprocess.run(["sox", "a.sph", "-t", "raw", "-e", "signed", "-b", "16", "-L", "-"],
                         cwd=folder, capture_output=True)
    assert sox.returncode == 0 and sox.stdout == RAW, sox.stderr
    info = subprocess.run(["soxi", "-r", "a.sph"], cwd=folder, capture_output=True, text=True)
    assert info.stdout.strip() == "16000", info.stdout
    from_wav = run(["melcep", "speech.wav"], folder)
    from_shortpack = run(["melcep", "c.sph"], folder)
    assert from_wav.status == 0 and from_wav.stdout == from_shortpack.stdout


@with_folder
def pipe_input_keeps_every_sample(folder):
    """A speech file given by the name of a pipe (as a shell's <(...) gives it) loses nothing."""
    with open(os.path.join(folder, "speech.wav"), "wb") as f:
        f.write(WAV)
    fifo = os.path.join(folder, "in.wav")
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", 'cat speech.wav >in.wav'], cwd=folder)
    r = run(["spconv", "-t", "raw", "in.wav"], folder)
    writer.wait(timeout=60)
    assert (r.status, r.stderr, r.stdout == RAW) == (0, b"", True), r.stderr


run_cases("spconv", cases, extra_tests=[round_trips_and_sox, pipe_input_keeps_every_sample])
