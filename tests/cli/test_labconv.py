"""Program tests of labconv: the command line, each format in and out, the refusals (malformed
TextGrids, overlaps, reversed segments, times too large) with nothing written, byte-for-byte
round trips, labload taking TextGrids directly, and Praat itself as the judge of TextGrids:
Praat reads what labconv writes, and labconv reads what Praat writes (long, short, UTF-16)."""

import decimal
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clitest import GOLDEN, Case, run, run_cases, with_folder  # noqa: E402

PRAAT = shutil.which("praat")
VAVO1 = "MillisecondsPerFrame: 1.000000\nEND OF HEADER\n"


def textgrid(tiers, xmin="0", xmax="1"):
    """A long-form TextGrid; tiers is a list of (name, [(xmin, xmax, text)]) with times as
    text, or (name, None, [(time, mark)]) for a point tier."""
    out = ['File type = "ooTextFile"', 'Object class = "TextGrid"', "", f"xmin = {xmin} ",
           f"xmax = {xmax} ", "tiers? <exists> ", f"size = {len(tiers)} ", "item []: "]
    for k, tier in enumerate(tiers, 1):
        name, intervals = tier[0], tier[1]
        kind = "IntervalTier" if intervals is not None else "TextTier"
        out += [f"    item [{k}]:", f'        class = "{kind}" ', f'        name = "{name}" ',
                f"        xmin = {xmin} ", f"        xmax = {xmax} "]
        if intervals is not None:
            out.append(f"        intervals: size = {len(intervals)} ")
            for i, (a, b, t) in enumerate(intervals, 1):
                t = t.replace('"', '""')
                out += [f"        intervals [{i}]:", f"            xmin = {a} ",
                        f"            xmax = {b} ", f'            text = "{t}" ']
        else:
            out.append(f"        points: size = {len(tier[2])} ")
            for i, (t, m) in enumerate(tier[2], 1):
                out += [f"        points [{i}]:", f"            number = {t} ",
                        f'            mark = "{m}" ']
    return "\n".join(out) + "\n"


# Boundaries off the 1 ms grid: halves go up, and shared boundaries stay shared.
ALIGNED = textgrid([
    ("words", [("0", "1", "word")]),
    ("phones", [("0", "0.0005", ""), ("0.0005", "0.0015", "sil"), ("0.0015", "0.0104999", "a b"),
                ("0.0104999", "0.017255000000000003", 'say "x"'),
                ("0.017255000000000003", "1", "")]),
], xmax="1")
SHORT = ('File type = "ooTextFile"\nObject class = "TextGrid"\n\n0\n0.02\n<exists>\n1\n'
         '"IntervalTier"\n"x"\n0\n0.02\n2\n0\n0.01\n"a"\n0.01\n0.02\n"b"\n')
U1 = VAVO1 + "0 5 sil\n5 12 a\n15 20 b\n20 31\n"


def grid_case(name, text, **kw):
    """Reading one malformed TextGrid: the message names file and line, nothing is written."""
    return Case(name, ["labconv", "-t", "vavo", "-d", "out", "x.TextGrid"],
                files={"x.TextGrid": text}, stdout="", status=1, absent=["out/x.vavo"], **kw)


def usage_case(name, args):
    return Case(name, ["labconv"] + args, files={"u.vavo": U1}, stdout="", status=1)


def utf16(text, big=True):
    return (b"\xfe\xff" if big else b"\xff\xfe") + text.encode("utf-16-be" if big else "utf-16-le")


def check_version(r):
    assert r.stdout.startswith(b"labconv (speechkit) ") and r.stdout.endswith(b"\n"), r.stdout


def check_no_leftovers(r):
    left = [n for n in os.listdir(os.path.join(r.folder, "out")) if n.startswith(".")]
    assert not left, left


CASES = [
    Case("help", ["labconv", "-h"], status=0, stderr=""),
    Case("help_long", ["labconv", "--help"], status=0, stderr=""),
    Case("version", ["labconv", "--version"], stdout=None, stderr="", status=0,
         check=check_version),
    usage_case("usage_no_format", ["u.vavo"]),
    usage_case("usage_unknown_format", ["-t", "praat", "u.vavo"]),
    usage_case("usage_no_files", ["-t", "lab"]),
    usage_case("usage_o_and_d", ["-t", "lab", "-o", "a", "-d", "b", "u.vavo"]),
    usage_case("usage_o_two_files", ["-t", "lab", "-o", "a", "u.vavo", "u.vavo"]),
    usage_case("usage_frame", ["-t", "vavo", "-p", "0.0000001", "u.vavo"]),
    usage_case("usage_white", ["-t", "vavo", "-W", "ab", "u.vavo"]),
    usage_case("usage_overlap", ["-t", "vavo", "-O", "merge", "u.vavo"]),
    usage_case("usage_rate", ["-t", "phn", "-r", "16k", "u.vavo"]),
    usage_case("usage_one_mlf_from_two", ["-t", "mlf", "u.vavo", "u.vavo"]),

    # TextGrid in: the phones tier, rounded once half up, gaps dropped, white space replaced.
    Case("textgrid_to_vavo", ["labconv", "-t", "vavo", "-d", "out", "a.TextGrid"],
         files={"a.TextGrid": ALIGNED}, stdout="",
         stderr="labconv: a.TextGrid: white space in 2 labels replaced by _\n", status=0,
         outputs={"out/a.vavo": VAVO1 + '1 2 sil\n2 10 a_b\n10 17 say_"x"\n'},
         check=check_no_leftovers),
    Case("textgrid_empty_labelled", ["labconv", "-t", "lab", "-E", "sil", "-W", "+", "-o", "a.lab",
                                     "a.TextGrid"],
         files={"a.TextGrid": ALIGNED}, stdout="", status=0,
         outputs={"a.lab": "0 5000 sil\n5000 15000 sil\n15000 104999 a+b\n"
                           '104999 172550 say+"x"\n172550 10000000 sil\n'}),
    Case("textgrid_tier_option", ["labconv", "-t", "lab", "-T", "words", "-o", "-", "a.TextGrid"],
         files={"a.TextGrid": ALIGNED}, stdout="0 10000000 word\n", stderr="", status=0),
    Case("textgrid_short_form", ["labconv", "-t", "vavo", "-o", "-", "s.TextGrid"],
         files={"s.TextGrid": SHORT}, stdout=VAVO1 + "0 10 a\n10 20 b\n", stderr="", status=0),
    Case("textgrid_utf16_little", ["labconv", "-t", "lab", "-o", "-", "s.TextGrid"],
         files={"s.TextGrid": utf16(SHORT.replace('"a"', '"\u0283\U0001F600"'), big=False)},
         stdout="0 100000 \u0283\U0001F600\n100000 200000 b\n", stderr="", status=0),
    Case("textgrid_point_tier_refused", ["labconv", "-t", "vavo", "-T", "bell", "-d", "out",
                                         "p.TextGrid"],
         files={"p.TextGrid": textgrid([("bell", None, [("0.5", "ding")]),
                                        ("phones", [("0", "1", "a")])])},
         stdout="", stderr="labconv: p.TextGrid: tier \"bell\" is a point tier\n", status=1,
         absent=["out/p.vavo"]),

    # Malformed TextGrids: file and line named, nothing written.
    grid_case("bad_missing_xmin", ALIGNED.replace("xmin = 0.0005 ", "xmin = ")),
    grid_case("bad_size_too_large", ALIGNED.replace("intervals: size = 5", "intervals: size = 6")),
    grid_case("bad_size_too_small", ALIGNED.replace("intervals: size = 5", "intervals: size = 4")),
    grid_case("bad_tier_count", ALIGNED.replace("size = 2 ", "size = 3 ")),
    grid_case("bad_unterminated_string", ALIGNED[:-3]),
    grid_case("bad_number", ALIGNED.replace("0.0015 ", "0.00.15 ", 1)),
    grid_case("bad_count", ALIGNED.replace("intervals: size = 5", "intervals: size = 5.5")),
    grid_case("bad_object_class", ALIGNED.replace('"TextGrid"', '"Pitch"')),
    grid_case("bad_utf8", ALIGNED.encode().replace(b"word", b"w\xe9rd")),
    grid_case("bad_utf16_odd_length", utf16(SHORT)[:-1]),
    grid_case("bad_utf16_lone_surrogate", utf16(SHORT)[:60] + b"\xd8\x00" + utf16(SHORT)[60:]),

    # Segments: overlaps refused naming both, or trimmed; reversed and too large refused.
    Case("overlap_refused", ["labconv", "-t", "vavo", "-d", "out", "a.lab"],
         files={"a.lab": "0 100000 a\n50000 200000 b\n"}, stdout="", status=1,
         absent=["out/a.vavo"]),
    Case("overlap_trimmed", ["labconv", "-t", "vavo", "-O", "trim", "-o", "-", "a.lab"],
         files={"a.lab": "0 100000 a\n50000 200000 b\n120000 150000 c\n"},
         stdout=VAVO1 + "0 10 a\n10 20 b\n", status=0),
    Case("reversed_refused", ["labconv", "-t", "vavo", "-d", "out", "a.phn"],
         files={"a.phn": "0 160 a\n320 160 b\n"}, stdout="", status=1, absent=["out/a.vavo"]),
    Case("beyond_frame_numbers", ["labconv", "-t", "vavo", "-d", "out", "a.lab"],
         files={"a.lab": "0 21474836475000 a\n"}, stdout="", status=1, absent=["out/a.vavo"]),
    Case("zero_length_and_long_label", ["labconv", "-t", "vavo", "-o", "-", "a.lab"],
         files={"a.lab": "0 4000 a\n4000 20000 abcdefghijklmnopqrstuvw\n"},
         stdout=VAVO1 + "0 0 a\n0 2 abcdefghijklmnopqrstuvw\n", status=0),
    Case("one_refused_others_convert", ["labconv", "-t", "vavo", "-d", "out", "bad.lab",
                                        "good.lab"],
         files={"bad.lab": "0 10\n", "good.lab": "0 10000 a\n"}, stdout="", status=1,
         outputs={"out/good.vavo": VAVO1 + "0 1 a\n"}, absent=["out/bad.vavo"],
         check=check_no_leftovers),
    Case("input_not_replaced", ["labconv", "-t", "vavo", "-f", "vavo", "-d", ".", "u.vavo"],
         files={"u.vavo": U1}, stdout="", status=1, outputs={"u.vavo": U1}),
    Case("names_from_the_command_line", ["labconv", "-t", "vavo", "-d", "out", "my utt.lab"],
         files={"my utt.lab": "0 10000 a\n"}, stdout="", stderr="", status=0,
         outputs={"out/my utt.vavo": VAVO1 + "0 1 a\n"}),
    Case("ctm_name_is_one_word", ["labconv", "-t", "ctm", "-d", "out", "my utt.lab"],
         files={"my utt.lab": "0 10000 a\n"}, stdout="", status=1, absent=["out/my utt.ctm"]),
    Case("format_unknown", ["labconv", "-t", "vavo", "-d", "out", "notes.txt"],
         files={"notes.txt": "0 1 a\n"}, stdout="", status=1),

    # The other formats, in and out.
    Case("vavo_to_textgrid", ["labconv", "-t", "textgrid", "-d", "out", "u.vavo"],
         files={"u.vavo": U1}, stdout="", stderr="", status=0, outputs={"out/u.TextGrid": GOLDEN}),
    Case("vavo_keeps_frame", ["labconv", "-t", "lab", "-o", "-", "u.vavo"],
         files={"u.vavo": "MillisecondsPerFrame: 0.0625\nEND OF HEADER\n0 3 a\n3 16 b\n"},
         stdout="0 1875 a\n1875 10000 b\n", stderr="", status=0),
    Case("vavo_to_phn", ["labconv", "-t", "phn", "-r", "8000", "-o", "-", "u.vavo"],
         files={"u.vavo": U1}, stdout="0 40 sil\n40 96 a\n120 160 b\n160 248 <no label>\n",
         stderr="", status=0),
    Case("vavo_to_mlf", ["labconv", "-t", "mlf", "-o", "all.mlf", "u.vavo", "d/v.vavo"],
         files={"u.vavo": U1, "d/v.vavo": VAVO1 + "0 7 x\n"}, stdout="", stderr="", status=0,
         outputs={"all.mlf": "#!MLF!#\n\"*/u.lab\"\n0 50000 sil\n50000 120000 a\n"
                             "150000 200000 b\n200000 310000 <no label>\n.\n"
                             "\"*/v.lab\"\n0 70000 x\n.\n"}),
    Case("vavo_to_ctm", ["labconv", "-t", "ctm", "-d", "out", "u.vavo"],
         files={"u.vavo": U1}, stdout="", stderr="", status=0,
         outputs={"out/u.ctm": "u 1 0.000 0.005 sil\nu 1 0.005 0.007 a\nu 1 0.015 0.005 b\n"
                               "u 1 0.020 0.011 <no label>\n"}),
    Case("vavo_to_ctm_10ms", ["labconv", "-t", "ctm", "-p", "10", "-o", "-", "u.vavo"],
         files={"u.vavo": U1}, stdout="u 1 0.00 0.01 sil\nu 1 0.01 0.00 a\nu 1 0.02 0.00 b\n"
                                     "u 1 0.02 0.01 <no label>\n", status=0),
    Case("mlf_to_vavo", ["labconv", "-t", "vavo", "-d", "out", "all.mlf"],
         files={"all.mlf": "#!MLF!#\n\"*/spk1/a.lab\"\n0 50000 sil\n50000 120000 a x\n.\n"
                           "\"../../b.rec\"\n0 70000 b\n///\n0 70000 alt\n.\n"
                           "\"c d.lab\"\n0 10000 c\n.\n\"../\"\n0 1 e\n.\n"},
         stdout="", status=1,
         outputs={"out/a.vavo": VAVO1 + "0 5 sil\n5 12 a\n", "out/b.vavo": VAVO1 + "0 7 b\n",
                  "out/c d.vavo": VAVO1 + "0 1 c\n"}),
    Case("mlf_unterminated", ["labconv", "-t", "vavo", "-d", "out", "all.mlf"],
         files={"all.mlf": "#!MLF!#\n\"*/a.lab\"\n0 50000 sil\n"}, stdout="", status=1,
         absent=["out/a.vavo"]),
    Case("ctm_to_vavo", ["labconv", "-t", "vavo", "-d", "out", "a.ctm"],
         files={"a.ctm": ";; aligned\nu1 1 0.00 0.05 sil\nu1 1 0.05 0.125 a 0.9\n"
                         "u2 A 1.5 0.5 b\nbad/name 1 0 1 x\n"},
         stdout="", status=1,
         outputs={"out/u1.vavo": VAVO1 + "0 50 sil\n50 175 a\n",
                  "out/u2.vavo": VAVO1 + "1500 2000 b\n"}),
    Case("stdin_with_format", ["labconv", "-t", "vavo", "-f", "phn", "-o", "-", "-"],
         stdin=b"0 16 a\n16 48 b\n", stdout=VAVO1 + "0 1 a\n1 3 b\n", stderr="", status=0),
    Case("stdin_vavo", ["labconv", "-t", "lab", "-o", "-", "-"],
         stdin=U1.encode(), stdout=None, stderr="", status=0),
    Case("textgrid_length", ["labconv", "-t", "textgrid", "-D", "2.5", "-o", "u.TextGrid",
                             "u.vavo"],
         files={"u.vavo": U1}, stdout="", stderr="", status=0,
         outputs={"u.TextGrid": GOLDEN}),
    Case("textgrid_length_short", ["labconv", "-t", "textgrid", "-D", "0.01", "-d", "out",
                                   "u.vavo"],
         files={"u.vavo": U1}, stdout="", status=1, absent=["out/u.TextGrid"]),
]


def write(folder, name, content):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content.encode() if isinstance(content, str) else content)
    return path


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def labconv(folder, *args):
    r = run(["labconv"] + list(args), folder)
    assert r.status == 0, (args, r.stderr.decode())
    return r


def ticks(text):
    """Seconds as text to 100 ns ticks, half up, as labconv rounds them."""
    return int((decimal.Decimal(text) * 10000000).to_integral_value(decimal.ROUND_HALF_UP))


def to_grid(t, step):
    return (2 * t + step) // (2 * step)


DUMP_SCRIPT = """form Dump
  sentence file
  integer tier 1
endform
Read from file: file$
n = Get number of intervals: tier
for i to n
  a = Get start time of interval: tier, i
  b = Get end time of interval: tier, i
  t$ = Get label of interval: tier, i
  appendInfoLine: fixed$(a, 17), " ", fixed$(b, 17), " ", t$
endfor
"""


def praat(folder, script, *args):
    path = write(folder, "script.praat", script)
    p = subprocess.run([PRAAT, "--run", path] + [str(a) for a in args], cwd=folder,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert p.returncode == 0, p.stderr.decode()
    return p.stdout.decode("utf-8")


def praat_intervals(folder, name, tier=1):
    """The intervals of a tier as Praat reads them: (start ticks, end ticks, label)."""
    out = []
    for line in praat(folder, DUMP_SCRIPT, os.path.join(folder, name), tier).splitlines():
        a, b, label = line.split(" ", 2)
        out.append((ticks(a), ticks(b), label))
    return out


def lab_intervals(folder, *args):
    """What labconv reads, as ticks (HTK units are ticks): (start, end, label)."""
    out = labconv(folder, "-t", "lab", "-o", "-", *args).stdout.decode()
    return [(int(a), int(b), label) for a, b, label in (l.split(" ", 2) for l in out.splitlines())]


def needs_praat(fn):
    def test(folder):
        if PRAAT is None:
            print("*** SKIPPED " + fn.__name__ + ": praat is not installed; "
                  "scripts/bootstrap test installs it ***", flush=True)
            return
        fn(folder)
    test.__name__ = fn.__name__
    return with_folder(test)


@needs_praat
def test_praat_reads_what_labconv_writes(folder):
    # Gaps, a leading gap, quotes, non-ASCII labels and a frame of 0.0625 ms.
    write(folder, "u.vavo", "MillisecondsPerFrame: 0.0625\nEND OF HEADER\n"
                            '16 40 sil\n40 41 \u0283\n41 100 "q"\n120 16001 b\n')
    labconv(folder, "-t", "textgrid", "-o", "u.TextGrid", "u.vavo")
    expected = [(0, 10000, ""), (10000, 25000, "sil"), (25000, 25625, "\u0283"),
                (25625, 62500, '"q"'), (62500, 75000, ""), (75000, 10000625, "b")]
    assert praat_intervals(folder, "u.TextGrid") == expected
    # A TextGrid in, a TextGrid out: Praat sees the same intervals, gaps and all.
    write(folder, "a.TextGrid", ALIGNED)
    labconv(folder, "-t", "textgrid", "-d", "out", "a.TextGrid")
    got = praat_intervals(folder, "out/a.TextGrid")
    assert got == [(0, 5000, ""), (5000, 15000, "sil"), (15000, 104999, "a_b"),
                   (104999, 172550, 'say_"x"'), (172550, 10000000, "")], got


PRAAT_MAKE = '''tg = Create TextGrid: 0, 1.3, "words phones bell", "bell"
Insert boundary: 2, 0.015
Insert boundary: 2, 0.1
Insert boundary: 2, 1/3
Insert boundary: 2, 0.7
Set interval text: 2, 1, "sil"
Set interval text: 2, 2, "a"
Set interval text: 2, 4, "say ""hi"""
Set interval text: 2, 5, "b"
Insert point: 3, 0.5, "ding"
Set interval text: 1, 1, "w"
Save as text file: "long.TextGrid"
Save as short text file: "short.TextGrid"
Set interval text: 2, 2, "\u0283\u0259"
Save as text file: "utf16.TextGrid"
'''


@needs_praat
def test_labconv_reads_what_praat_writes(folder):
    praat(folder, PRAAT_MAKE)
    little = read(folder, "utf16.TextGrid")
    assert little.startswith(b"\xfe\xff"), little[:4]
    write(folder, "utf16le.TextGrid", b"\xff\xfe" + little[2:].decode("utf-16-be").encode("utf-16-le"))
    for name in ("long.TextGrid", "short.TextGrid", "utf16.TextGrid", "utf16le.TextGrid"):
        expected = [t for t in praat_intervals(folder, name, 2) if t[2] != ""]
        expected = [(a, b, label.replace(" ", "_")) for a, b, label in expected]
        got = lab_intervals(folder, name)
        assert got == expected, (name, got, expected)
        assert got[2] == (3333333, 7000000, "say_\"hi\""), got
    assert lab_intervals(folder, "-T", "words", "long.TextGrid") == [(0, 13000000, "w")]


@with_folder
def test_round_trips_byte_for_byte(folder):
    vavo = VAVO1 + '0 5 sil\n5 12 a\n15 20 "b"\n20 20 z\n20 31\n31 1000000 \u0283\n'
    write(folder, "u.vavo", vavo.replace("20 20 z\n", ""))
    for fmt in ("textgrid", "lab", "mlf", "ctm"):
        labconv(folder, "-t", fmt, "-d", fmt, "u.vavo")
        ext = {"textgrid": "TextGrid"}.get(fmt, fmt)
        labconv(folder, "-t", "vavo", "-d", fmt + "/back", f"{fmt}/u.{ext}")
        assert read(folder, f"{fmt}/back/u.vavo") == read(folder, "u.vavo"), fmt
    # Zero-length segments come back through every format that can hold them.
    write(folder, "z.vavo", vavo)
    labconv(folder, "-t", "lab", "-d", "z", "z.vavo")
    labconv(folder, "-t", "vavo", "-d", "z/back", "z/z.lab")
    assert read(folder, "z/back/z.vavo") == vavo.encode()
    phn = "0 80 h#\n80 160 a\n160 160 q\n176 16000 b\n"
    write(folder, "t.phn", phn)
    labconv(folder, "-t", "vavo", "-d", "v", "t.phn")
    labconv(folder, "-t", "phn", "-d", "p", "v/t.vavo")
    assert read(folder, "p/t.phn") == phn.encode()


@needs_praat
def test_labload_then_labdump_gives_the_intervals_back(folder):
    write(folder, "aligned/a.TextGrid", ALIGNED)
    write(folder, "aligned/b.TextGrid", SHORT)
    r = run(["labload", "db", "aligned/a.TextGrid", "aligned/b.TextGrid"], folder)
    assert r.status == 0, r.stderr.decode()
    assert b"labload: aligned/a.TextGrid: white space in 2 labels replaced by _\n" in r.stderr, r.stderr
    os.makedirs(os.path.join(folder, "dump"))
    r = run(["labdump", "../db"], os.path.join(folder, "dump"))
    assert r.status == 0, r.stderr.decode()
    # labdump names its vavo files after the stored file names: dump/a.TextGrid.
    labconv(folder, "-t", "textgrid", "-d", "back", "dump/a.TextGrid",
            "dump/b.TextGrid")
    ms = 10000
    original = [(ticks(a), ticks(b), label.replace(" ", "_")) for a, b, label in
                [("0.0005", "0.0015", "sil"), ("0.0015", "0.0104999", "a b"),
                 ("0.0104999", "0.017255000000000003", 'say "x"')]]
    on_grid = [(to_grid(a, ms) * ms, to_grid(b, ms) * ms, label) for a, b, label in original]
    got = [t for t in praat_intervals(folder, "back/a.TextGrid") if t[2] != ""]
    assert got == on_grid, got
    assert praat_intervals(folder, "back/b.TextGrid") == [(0, 100000, "a"), (100000, 200000, "b")]


@with_folder
def test_labload_refusals(folder):
    write(folder, "a.TextGrid", textgrid([("phones", [("0", "0.5", "abcdefghijklmnopqrstuvw")])]))
    write(folder, "b.lab", "0 10 a\n5 20 b\n")
    for name, message in [
            ("a.TextGrid", b"labload: a.TextGrid: label longer than 22 characters: "
                           b"abcdefghijklmnopqrstuvw\n"),
            ("b.lab", b'labload: b.lab: segments overlap: 0-0.000001 "a" and 0.0000005-0.000002 "b"\n')]:
        r = run(["labload", "db", name], folder)
        assert r.status == 1, name
        assert r.stderr == message, r.stderr
        assert not os.path.exists(os.path.join(folder, "db.ndx")), name
    # -f names the format of every file, whatever the name says.
    write(folder, "d.txt", "0 160 a\n")
    r = run(["labload", "-f", "phn", "db", "d.txt"], folder)
    assert r.status == 0, r.stderr.decode()


run_cases("labconv", CASES, [test_praat_reads_what_labconv_writes,
                             test_labconv_reads_what_praat_writes, test_round_trips_byte_for_byte,
                             test_labload_then_labdump_gives_the_intervals_back,
                             test_labload_refusals])
