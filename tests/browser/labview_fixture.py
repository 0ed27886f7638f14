"""A small corpus for labview's tests: two utterances with their audio, a database made by
labload, an excerpt pair for labsync, and a labview server started on them.

The excerpt pair is the one that `labfind -x -B -A` writes, as a user makes it.
"""

import math
import os
import struct
import subprocess
import sys
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("TOOLKIT_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BIN_DIR = os.environ.get("TOOLKIT_BIN_DIR", "")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "data", "labdb"))
import labdbtools  # noqa: E402

RATE = 16000
# Frames of 10 ms: each utterance is one second long.
UTTERANCES = {
    "utt/hello.vavo": [("sil", 0, 20), ("h", 20, 30), ("e", 30, 45), ("l", 45, 55),
                       ("o", 55, 80), ("sil", 80, 100)],
    "utt/world.vavo": [("sil", 0, 15), ("w", 15, 30), ("er", 30, 60), ("l", 60, 70),
                       ("d", 70, 85), ("sil", 85, 100)],
}
CENTERS = ("e", "er")  # one span per utterance: the centre with its neighbours


def program(name):
    return os.path.join(BIN_DIR, name)


def run(args, folder, check=True):
    p = subprocess.run([program(args[0])] + [str(a) for a in args[1:]], cwd=folder,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check and p.returncode != 0:
        raise AssertionError(f"{args} ended with {p.returncode}: {p.stderr.decode()}")
    return p


def write_wav(path, segments):
    """One second of buzz, a pitch of its own per segment (eight harmonics falling off as 1/h,
    so the spectrogram shows more than one line), silence for sil."""
    frames = bytearray()
    for label, start, end in segments:
        pitch = 0 if label == "sil" else 120 + 20 * (sum(map(ord, label)) % 10)
        for i in range(start * RATE // 100, end * RATE // 100):
            v = sum(math.sin(2 * math.pi * h * pitch * i / RATE) / h for h in range(1, 9))
            frames += struct.pack("<h", int(5000 * v))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))


def make_corpus(folder, audio=True):
    """Writes the utterances (and their audio) and loads them into the database folder/db."""
    os.makedirs(os.path.join(folder, "utt"), exist_ok=True)
    for path, segments in UTTERANCES.items():
        with open(os.path.join(folder, path), "w") as f:
            f.write("MillisecondsPerFrame: 10.000000\nEND OF HEADER\n")
            f.writelines(f"{s} {e} {label}\n" for label, s, e in segments)
        if audio:
            write_wav(os.path.join(folder, path[:-len(".vavo")] + ".wav"), segments)
    run(["labload", "db"] + list(UTTERANCES), folder)


def utterance_segments(folder, u):
    """(label, start, end) of utterance u's records in the database, in chain order."""
    db = labdbtools.read_database(os.path.join(folder, "db"))
    names = [e.name.rstrip(b"\0").decode() for e in db.index]
    out, n = [], db.fileids[u].start_point
    while n >= 0:
        r = db.records[n]
        out.append((names[r.ph_curr - 1], r.startloc, r.endloc))
        n = r.ph_nextlink
    return out


def make_excerpt(folder):
    """Writes folder/db.vavo and folder/db.log with labfind: one span per utterance (the centre
    of CENTERS with its previous and next record)."""
    run(["labfind", "-x", "-B", "-A", "db", "|".join(CENTERS)], folder)


class Server:
    """A labview process on folder's files; stop() ends it by its process id. -i makes it stop
    by itself should a test die before stopping it."""

    def __init__(self, folder, args, idle=60):
        self.proc = subprocess.Popen([program("labview"), "-i", str(idle)] + list(args),
                                     cwd=folder, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("http://127.0.0.1:"):
            self.proc.wait(timeout=10)
            raise AssertionError(f"labview printed {line!r}: {self.proc.stderr.read().decode()}")
        self.url = line.strip()
        self.port = int(line.split(":")[2].split("/")[0])
        self.token = line.split("token=")[1].strip()

    def stop(self):
        """Ends the server with SIGTERM and returns its exit status and standard error."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        err = self.proc.stderr.read().decode()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, err
