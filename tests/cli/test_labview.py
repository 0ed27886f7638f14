#!/usr/bin/env python3
"""labview's server over HTTP: who gets an answer, what it serves, and which saves it takes.

Every test makes a corpus (two utterances with audio, a database made by labload and an
excerpt pair) in a fresh folder, starts labview on it, and ends it by its process id.
"""

import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "browser"))
from clitest import Case, run_cases, with_folder  # noqa: E402
import labview_fixture as fx  # noqa: E402


def request(srv, method, path, body=None, token=True, host=None, chunks=None):
    """(status, body) of one request; token True sends the server's, None none, a text that."""
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
    query = {True: f"?token={srv.token}", None: ""}.get(token, f"?token={token}")
    conn.putrequest(method, path + query, skip_host=True, skip_accept_encoding=True)
    if host is not False:
        conn.putheader("Host", host or f"127.0.0.1:{srv.port}")
    try:
        if chunks is not None:
            conn.putheader("Transfer-Encoding", "chunked")
            conn.endheaders()
            for c in chunks:
                conn.send(b"%x\r\n%s\r\n" % (len(c), c))
            conn.send(b"0\r\n\r\n")
        elif body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data)
        else:
            conn.endheaders()
    except (BrokenPipeError, ConnectionResetError):
        pass  # the server stopped reading a body it will not take; its answer may follow
    try:
        r = conn.getresponse()
        return r.status, r.read()
    except (ConnectionResetError, http.client.RemoteDisconnected):
        return None, b""
    finally:
        conn.close()


def corpus(folder, audio=True):
    fx.make_corpus(folder, audio)
    fx.make_excerpt(folder)


def read(folder, name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def session(srv):
    status, body = request(srv, "GET", "/api/session")
    assert status == 200, status
    return json.loads(body)


def segments_of(srv):
    return [s["segments"] for s in session(srv)["spans"]]


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if ".labview-" in n)


def with_server(args=("db",), audio=True, make=corpus):
    """Runs fn(folder, server) on a fresh corpus with labview started on it."""
    def wrap(fn):
        def test(folder):
            make(folder, audio)
            srv = fx.Server(folder, args)
            try:
                fn(folder, srv)
            finally:
                srv.stop()
        test.__name__ = fn.__name__
        return with_folder(test)
    return wrap


@with_server()
def test_every_request_needs_the_token_and_a_loopback_host(folder, srv):
    page = request(srv, "GET", "/")
    assert page[0] == 200 and srv.token.encode() in page[1], page
    assert request(srv, "GET", "/", host=f"localhost:{srv.port}")[0] == 200
    refused = [
        ("no token", "/", None, None),
        ("empty token", "/", "", None),
        ("wrong token", "/api/session", "0" * 64, None),
        ("token one digit short", "/", srv.token[:-1], None),
        ("foreign host", "/", True, f"attacker.example:{srv.port}"),
        ("loopback without the port", "/", True, "127.0.0.1"),
        ("loopback on another port", "/", True, f"127.0.0.1:{srv.port + 1}"),
        ("no Host header", "/", True, False),
        ("audio without token", "/audio/0", None, None),
    ]
    for name, path, token, host in refused:
        status, body = request(srv, "GET", path, token=token, host=host)
        assert (status, body) == (403, b"forbidden\n"), (name, status, body)
    status, body = request(srv, "POST", "/api/save", body={"spans": []}, token=None)
    assert status == 403 and read(folder, "db.vavo.bak") is None, (status, body)


@with_server()
def test_only_its_own_files_and_span_audio_are_served(folder, srv):
    served = {p: request(srv, "GET", p)[0] for p in
              ("/app.js", "/edits.js", "/app.css", "/vendor/wavesurfer.esm.js",
               "/vendor/regions.esm.js", "/vendor/spectrogram.esm.js", "/audio/0", "/audio/1")}
    assert set(served.values()) == {200}, served
    secret = read(folder, "db.vavo")
    for path in ("/db.vavo", "/../db.vavo", "/%2e%2e/db.vavo", "/vendor/../../../../etc/passwd",
                 "/app.js/../db.log", "/..%2f..%2fetc%2fpasswd", "//etc/passwd",
                 "/audio/../db.vavo", "/audio/2", "/audio/-1", "/audio/0x1",
                 "/audio/99999999999", "/index.html", "/web/app.js", "/node_modules/x"):
        status, body = request(srv, "GET", path)
        assert status == 404, (path, status)
        assert b"root:" not in body and secret not in body, path


@with_server()
def test_span_audio_is_the_span_with_its_margin_as_wav(folder, srv):
    status, body = request(srv, "GET", "/audio/1")
    assert status == 200
    with open(os.path.join(folder, "clip.wav"), "wb") as f:
        f.write(body)
    with wave.open(os.path.join(folder, "clip.wav")) as clip, \
            wave.open(os.path.join(folder, "utt/world.wav")) as whole:
        assert (clip.getnchannels(), clip.getsampwidth(), clip.getframerate()) == (1, 2, 16000)
        samples = whole.readframes(whole.getnframes())
        # Span 1 stands for 150 to 700 ms; 300 ms either side, the start held at 0.
        assert clip.readframes(clip.getnframes()) == samples[0:16 * 1000 * 2], "clip samples"
    info = session(srv)["spans"][1]
    assert (info["origStart"], info["origEnd"], info["clipStart"]) == (150, 700, 0), info


def _sphere_audio(folder, audio):
    corpus(folder, audio)
    os.makedirs(os.path.join(folder, "sound", "utt"))
    for name in ("hello", "world"):
        subprocess.run(["sox", f"utt/{name}.wav", f"sound/utt/{name}.sph"], cwd=folder,
                       check=True)
        os.remove(os.path.join(folder, f"utt/{name}.wav"))


@with_server(args=("-a", "sound", "-e", "flac,sph", "db"), make=_sphere_audio)
def test_audio_under_a_root_with_the_first_extension_found_read_as_sphere(folder, srv):
    status, body = request(srv, "GET", "/audio/0")
    assert status == 200 and body[:4] == b"RIFF", status
    assert len(body) == 44 + 2 * 16 * 850, len(body)  # 0 to 550 ms + 300 ms


@with_server(audio=False)
def test_missing_audio_is_named_and_the_segments_still_served(folder, srv):
    status, body = request(srv, "GET", "/audio/0")
    assert status == 404
    assert json.loads(body) == {"ok": False, "message": "no audio file for utt/hello.vavo "
                                "(extensions wav,sph,flac,aiff)"}, body
    assert [s["label"] for s in segments_of(srv)[0]] == ["h", "e", "l"]


def edited(srv, change):
    spans = segments_of(srv)
    change(spans)
    return {"spans": spans}


def set_(path, value):
    def change(spans):
        span, seg, field = path
        spans[span][seg][field] = value
    return change


@with_server()
def test_refused_saves_change_nothing_and_say_why(folder, srv):
    original = read(folder, "db.vavo")

    def gap(spans):
        spans[0][1]["start"] += 5

    def overlap(spans):
        spans[0][1]["start"] -= 5

    def drop_span(spans):
        spans.pop()

    def reversed_(spans):
        spans[0][1]["start"], spans[0][1]["end"] = spans[0][1]["end"], spans[0][1]["start"]

    def moved_outer(spans):
        spans[1][-1]["end"] += 1

    cases = [
        ("reversed segment", reversed_, 409, "excerpt 1, segment 2 ends before it starts"),
        ("gap", gap, 409, "excerpt 1, segment 2 does not start where the segment before it ends"),
        ("overlap", overlap, 409, "excerpt 1, segment 2 starts before the segment before it ends"),
        ("gap after a shortened segment", set_((1, 1, "end"), 700), 409,
         "excerpt 2, segment 3 does not start where"),
        ("outer boundary moved", moved_outer, 409, "excerpt 2: the span's outer boundaries"),
        ("span left out", drop_span, 409, "the save holds 1 spans, the file 2"),
        ("label with a space", set_((0, 0, "label"), "h h"), 409, "segment 1: the label"),
        ("separator label", set_((1, 2, "label"), "notting"), 409, "segment 3: the label"),
        ("empty label", set_((0, 0, "label"), ""), 409, "the label must be"),
        ("label too long", set_((0, 0, "label"), "x" * 23), 409, "1 to 22 characters"),
        ("control character", set_((0, 0, "label"), "a\tb"), 409, "the label"),
        ("fractional time", set_((0, 1, "start"), 110.5), 400, "malformed save"),
        ("time as text", set_((0, 1, "start"), "110"), 400, "malformed save"),
        ("time out of range", set_((0, 1, "end"), 2 ** 40), 400, "out of range"),
    ]
    for name, change, status, text in cases:
        got, body = request(srv, "POST", "/api/save", body=edited(srv, change))
        assert got == status and text in json.loads(body)["message"], (name, got, body)
    for name, body in [("not JSON", b"{spans"), ("a list", b"[]"), ("no spans", b"{}"),
                       ("spans not lists", b'{"spans": [1, 2]}'), ("empty", b"")]:
        got, answer = request(srv, "POST", "/api/save", body=body)
        assert got == 400 and b"malformed save" in answer, (name, got, answer)
    # Bodies beyond the bound, with a length and in chunks.
    big = b" " * (4 << 20)
    assert request(srv, "POST", "/api/save", body=big)[0] == 413
    got, body = request(srv, "POST", "/api/save", chunks=[big[:1 << 16]] * 64)
    assert got == 413 and b"larger than labview takes" in body, (got, body)
    for method, path in [("GET", "/api/session"), ("GET", "/"), ("POST", "/api/other")]:
        got, body = request(srv, method, path, chunks=[big[:1 << 16]] * 64)
        assert got == 413, (method, path, got, body)
    assert request(srv, "GET", "/", body=b"x")[0] == 413
    assert read(folder, "db.vavo") == original and read(folder, "db.vavo.bak") is None
    assert leftovers(folder) == []
    # Still serving after all that.
    assert request(srv, "GET", "/api/session")[0] == 200


@with_server()
def test_a_save_that_labsync_would_refuse_is_refused(folder, srv):
    # The change log now names the spans' centre records the other way round: each span's
    # length no longer matches its record's window.
    log = read(folder, "db.log").decode().split("\n")
    log[-3], log[-2] = log[-2], log[-3]
    with open(os.path.join(folder, "db.log"), "w") as f:
        f.write("\n".join(log))
    original = read(folder, "db.vavo")
    got, body = request(srv, "POST", "/api/save", body=edited(srv, set_((0, 1, "label"), "E")))
    assert got == 409 and b"labsync would refuse the file" in body, (got, body)
    assert read(folder, "db.vavo") == original and leftovers(folder) == []


@with_server()
def test_a_save_writes_the_file_keeps_a_backup_and_labsync_merges_it(folder, srv):
    original = read(folder, "db.vavo")

    def change(spans):
        spans[0][0]["end"] = spans[0][1]["start"] = 130
        spans[1][1]["label"] = "\u025a"  # UTF-8 c9 9a
    got, body = request(srv, "POST", "/api/save", body=edited(srv, change))
    assert got == 200 and b"run labsync db" in body, (got, body)
    first = read(folder, "db.vavo")
    assert read(folder, "db.vavo.bak") == original
    assert b"10 130 h\n130 260 e\n" in first and b"520 820 \xc9\x9a\n" in first, first
    assert first.split(b"END OF HEADER")[0] == original.split(b"END OF HEADER")[0]
    assert segments_of(srv)[1][1]["label"] == "\u025a"
    got, _ = request(srv, "POST", "/api/save", body=edited(srv, set_((1, 1, "label"), "er")))
    assert got == 200 and read(folder, "db.vavo.bak") == first
    fx.run(["labsync", "db"], folder)
    fx.run(["labcheck", "db"], folder)
    # 10 -> 130 on the file's axis is 200 -> 320 in the utterance.
    assert fx.utterance_segments(folder, 0)[1:3] == [("h", 200, 320), ("e", 320, 450)]


@with_server()
def test_a_file_changed_on_disk_is_not_overwritten(folder, srv):
    other = fx.Server(folder, ["db"])
    try:
        ok, _ = request(other, "POST", "/api/save", body=edited(other, set_((0, 1, "label"), "E")))
        assert ok == 200
        saved = read(folder, "db.vavo")
        got, body = request(srv, "POST", "/api/save", body=edited(srv, set_((0, 1, "label"), "X")))
        assert got == 409 and b"changed on disk" in body, (got, body)
        assert read(folder, "db.vavo") == saved
    finally:
        other.stop()


@with_server()
def test_concurrent_saves_each_write_a_whole_file(folder, srv):
    bodies = [edited(srv, set_((0, 1, "label"), f"e{k}")) for k in range(8)]
    results = [None] * len(bodies)

    def save(k):
        results[k] = request(srv, "POST", "/api/save", body=bodies[k])
    threads = [threading.Thread(target=save, args=(k,)) for k in range(len(bodies))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r[0] == 200 for r in results), results
    final = read(folder, "db.vavo").decode()
    labels = [k for k in range(8) if f"110 260 e{k}\n" in final]
    assert len(labels) == 1 and final.count("\n") == read(folder, "db.vavo.bak").decode().count(
        "\n"), final
    assert leftovers(folder) == []
    fx.run(["labsync", "db"], folder)
    fx.run(["labcheck", "db"], folder)


@with_server()
def test_saves_and_labsync_runs_at_once_take_turns_on_the_database(folder, srv):
    base = segments_of(srv)
    results, syncs = [], []

    def saves():
        for k in range(12):
            spans = json.loads(json.dumps(base))
            spans[0][0]["end"] = spans[0][1]["start"] = 100 + k
            spans[1][1]["label"] = ("er", "ER")[k % 2]
            results.append(request(srv, "POST", "/api/save", body={"spans": spans}))

    def merges():
        for _ in range(6):
            syncs.append(fx.run(["labsync", "db"], folder, check=False))
    threads = [threading.Thread(target=saves), threading.Thread(target=merges)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r[0] for r in results] == [200] * 12, results
    assert [p.returncode for p in syncs] == [0] * 6, [p.stderr for p in syncs]
    fx.run(["labsync", "db"], folder)
    fx.run(["labcheck", "db"], folder)
    assert fx.utterance_segments(folder, 1)[2] == ("ER", 300, 600)
    assert fx.utterance_segments(folder, 0)[1] == ("h", 200, 301)


def _single_file(folder, audio):
    fx.make_corpus(folder, audio)


@with_server(args=("utt/hello.vavo", "utt/hello.wav"), make=_single_file)
def test_one_vavo_file_with_its_audio(folder, srv):
    info = session(srv)
    assert info["mode"] == "file" and info["msPerUnit"] == 10.0
    assert [s["label"] for s in info["spans"][0]["segments"]] == ["sil", "h", "e", "l", "o", "sil"]
    status, body = request(srv, "GET", "/audio/0")
    assert status == 200 and len(body) == 44 + 2 * 16000
    original = read(folder, "utt/hello.vavo")
    got, _ = request(srv, "POST", "/api/save", body=edited(srv, set_((0, 2, "label"), "eh")))
    assert got == 200 and read(folder, "utt/hello.vavo.bak") == original
    assert read(folder, "utt/hello.vavo") == original.replace(b"30 45 e\n", b"30 45 eh\n")
    # A single file may hold gaps, not overlaps.
    got, body = request(srv, "POST", "/api/save", body=edited(srv, set_((0, 1, "start"), 15)))
    assert got == 409 and b"segment 2 starts before the segment before it ends" in body, body
    got, _ = request(srv, "POST", "/api/save", body=edited(srv, set_((0, 1, "start"), 25)))
    assert got == 200 and b"0 20 sil\n25 30 h\n" in read(folder, "utt/hello.vavo")
    # Without excerpts, "notting" is a label like any other; a space still is not.
    got, _ = request(srv, "POST", "/api/save", body=edited(srv, set_((0, 0, "label"), "notting")))
    assert got == 200 and b"0 20 notting\n" in read(folder, "utt/hello.vavo")
    got, body = request(srv, "POST", "/api/save", body=edited(srv, set_((0, 0, "label"), "a b")))
    assert got == 409 and json.loads(body)["message"] == (
        "excerpt 1, segment 1: the label must be 1 to 1000 characters without spaces"), body


@with_server(args=("utt/hello.vavo", "utt/hello.wav"), make=_single_file)
def test_a_save_writes_through_no_link_at_a_name_beside_the_file(folder, srv):
    victim = os.path.join(folder, "victim")
    with open(victim, "wb") as f:
        f.write(b"keep\n")
    for name in ("hello.vavo.labview-tmp", "hello.vavo.bak.labview-tmp"):
        os.symlink(victim, os.path.join(folder, "utt", name))
    got, _ = request(srv, "POST", "/api/save", body=edited(srv, set_((0, 2, "label"), "eh")))
    assert got == 200 and read(folder, "victim") == b"keep\n"
    for name in ("hello.vavo", "hello.vavo.bak"):
        assert not os.path.islink(os.path.join(folder, "utt", name)), name
    assert b"30 45 eh\n" in read(folder, "utt/hello.vavo")


def _several_words(folder, audio):
    with open(os.path.join(folder, "f.vavo"), "w") as f:
        f.write("END OF HEADER\n0 10 a\n10 20 b and more\n")


@with_server(args=("f.vavo", "f.wav"), make=_several_words)
def test_a_label_of_several_words_turns_saving_off(folder, srv):
    info = session(srv)
    assert info["readOnly"] == ("f.vavo line 3 holds a label of several words, of which a save "
                                "would keep only the first; saving is off"), info
    got, body = request(srv, "POST", "/api/save", body=edited(srv, set_((0, 0, "label"), "c")))
    assert got == 409 and b"saving is off" in body and read(folder, "f.vavo.bak") is None


@with_folder
def test_interrupt_and_idle_end_the_server_cleanly(folder):
    corpus(folder)
    original = read(folder, "db.vavo")
    srv = fx.Server(folder, ["db"])
    srv.proc.send_signal(signal.SIGINT)
    assert srv.stop() == (0, ""), "SIGINT"
    idle = fx.Server(folder, ["db"], idle=1)
    assert idle.proc.wait(timeout=30) == 0 and idle.stop() == (0, "")
    assert read(folder, "db.vavo") == original and read(folder, "db.vavo.bak") is None


@with_folder
def test_an_address_that_cannot_be_printed_ends_the_run(folder):
    corpus(folder)
    with open("/dev/full", "wb") as full:
        p = subprocess.run([fx.program("labview"), "-i", "30", "db"], cwd=folder, stdout=full,
                           stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=20)
    assert (p.returncode, p.stderr) == (1, b"labview: standard output: No space left on device\n")


def _mismatched_log(folder):
    corpus(folder)
    with open(os.path.join(folder, "db.log")) as f:
        lines = f.read().split("\n")
    with open(os.path.join(folder, "db.log"), "w") as f:
        f.write("\n".join(lines[:-2]) + "\n")


def starts_with(stream, text):
    def check(r):
        assert getattr(r, stream).decode().startswith(text), getattr(r, stream)
    return check


CASES = [
    Case("help", ["labview", "--help"], stdout=None, stderr="", status=0,
         check=starts_with("stdout", "Usage: labview [-p PORT] [-a AUDIO_ROOT] [-e EXT,...] "
                           "[-i SECONDS] dbname\n")),
    Case("version", ["labview", "--version"], stdout="labview (speechkit) 1.1.0\n", stderr="",
         status=0),
    Case("no operand", ["labview"], stdout="", stderr=None, status=1),
    Case("three operands", ["labview", "a", "b", "c"], stdout="", stderr=None, status=1),
    Case("bad port", ["labview", "-p", "70000", "db"], stdout="", stderr=None, status=1,
         check=starts_with("stderr", "labview: -p takes a port number from 0 to 65535\n")),
    Case("empty extension", ["labview", "-e", "wav,,sph", "db"], stdout="", stderr=None, status=1),
    Case("audio options with one file", ["labview", "-a", "x", "f.vavo", "f.wav"], stdout="",
         stderr=None, status=1),
    Case("no excerpt file", ["labview", "nodb"], stdout="",
         stderr="labview: nodb.vavo: No such file or directory\n", status=1),
    Case("no change log", ["labview", "db"], stdout="", status=1,
         files={"db.vavo": "END OF HEADER\n0 10 notting\n10 20 a\n20 30 notting\n"},
         stderr="labview: db.log: No such file or directory\n"),
    Case("label not UTF-8", ["labview", "f.vavo", "f.wav"], stdout="", status=1,
         files={"f.vavo": b"END OF HEADER\n0 10 caf\xe9\n"},
         stderr=b'labview: f.vavo: the label "caf\xe9" is not UTF-8 text, which is all that '
                b"the page shows and saves\n"),
    Case("no excerpts", ["labview", "db"], stdout="", status=1,
         files={"db.vavo": "END OF HEADER\n0 10 notting\n", "db.log": "0 0 0\n1 1\n"},
         stderr="labview: db.vavo: the file holds no excerpts\n"),
    Case("log and excerpts disagree", ["labview", "db"], setup=_mismatched_log, stdout="",
         stderr="labview: db.log: 1 record numbers for 2 excerpts in db.vavo\n", status=1),
]

if __name__ == "__main__":
    run_cases("labview", CASES, [v for k, v in sorted(globals().items())
                                 if k.startswith("test_")])
