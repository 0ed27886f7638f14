#!/usr/bin/env python3
"""Writes the seed inputs of the speech-input fuzz targets (spxheader, shortpack,
shortpackfile, waveload) into tests/fuzz/corpus/. Run from the repository root."""
import math
import os
import struct
import wave

CORPUS = os.path.join("tests", "fuzz", "corpus")


def sphere(fields, data=b"", size=1024):
    text = b"NIST_1A\n" + b"%7d\n" % size + fields + b"end_head\n"
    return text.ljust(size, b" ") + data


def shortpack(samples):
    """Plain shortpack encoder: one chunk per run of at most 255 samples, the width of its
    largest magnitude (no cost-based cutting; any valid stream will do as a seed)."""
    out = bytearray()
    for start in range(0, len(samples), 255):
        chunk = samples[start:start + 255]
        width = max((abs(v) & 0x7FFF).bit_length() for v in chunk)
        bits = ""
        for v in chunk:
            bits += ("1" if v < 0 else "0") + (format(abs(v) & ((1 << width) - 1), "0%db" % width) if width else "")
        bits += "0" * (-len(bits) % 16)
        out += bytes([len(chunk), width]) + int(bits, 2).to_bytes(len(bits) // 8, "big") if bits else b""
    return bytes(out)


def tone(n, amplitude=6000):
    return [int(amplitude * math.sin(i * 0.07) + amplitude / 3 * math.sin(i * 0.9)) for i in range(n)]


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    samples = tone(600) + [0] * 20 + [-32768, 32767, -1, 1]
    packed = shortpack(samples)
    le = struct.pack("<%dh" % len(samples), *samples)
    be = struct.pack(">%dh" % len(samples), *samples)
    base = b"sample_rate -i 16000\nchannel_count -i 1\nsample_count -i %d\n" % len(samples)

    put("spxheader", "empty_header", sphere(b"", size=64))
    put("spxheader", "fields", sphere(base + b"sample_n_bytes -i 2\nsample_byte_format -s2 01\n"
                                      b"; a comment\nsample_coding -s3 pcm\nratio -r 1.5  ; note\n"
                                      b"database_id -s10 TIMIT test\n"))
    put("spxheader", "attached_comment", sphere(b"alpha -i 12;beta -i 3\nend_heads -i 1\n", size=128))
    put("spxheader", "flush_left_size", b"NIST_1A\n64     \nend_head\n".ljust(64, b"\0"))

    put("shortpack", "tone", struct.pack("<H", len(samples)) + packed)
    put("shortpack", "one_chunk", struct.pack("<H", 3) + bytes([3, 2, 0x0F, 0x80]))
    put("shortpack", "zeros", struct.pack("<H", 256) + shortpack([0] * 256))

    put("shortpackfile", "tone", packed)
    put("shortpackfile", "extremes", shortpack([-32768, 32767, 0, 5, -5]))

    put("waveload", "pcm_le.sph", sphere(base + b"sample_n_bytes -i 2\nsample_byte_format -s2 01\n", le))
    put("waveload", "pcm_be.sph", sphere(base + b"sample_n_bytes -i 2\nsample_byte_format -s2 10\n", be))
    put("waveload", "shortpack.sph",
        sphere(base + b"sample_n_bytes -i 2\nsample_coding -s27 pcm,embedded-shortpack-v2.0\n", packed))
    put("waveload", "ulaw.sph", sphere(b"sample_rate -i 8000\nsample_count -i 8\nsample_n_bytes -i 1\n"
                                       b"sample_coding -s4 ulaw\n", bytes(range(0, 256, 32))))
    path = os.path.join(CORPUS, "waveload", "tone.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(struct.pack("<200h", *tone(200)))
    put("waveload", "headerless.raw", struct.pack("<100h", *tone(100)))


if __name__ == "__main__":
    main()
