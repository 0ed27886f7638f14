"""Helpers of bench/melcep.sh, run with Debian's python3 (NumPy and SciPy).

  melcep_peers.py make-wav IN.wav SECONDS OUT.wav
      OUT.wav: IN.wav's samples repeated to SECONDS seconds under a faint fixed dither (so
      that no frame is digital silence), 16-bit mono at IN.wav's rate.
  melcep_peers.py numpy IN.wav
      Prints the CPU seconds NumPy/SciPy (float32, one thread) take for melcep's cepstra of
      IN.wav: pre-emphasis, Hamming window, zero-padded real FFT, band means of the magnitude
      on the same mel layout, natural logarithm and the same cosine transform.
"""

import sys
import time
import wave

import numpy as np


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2"), w.getframerate()


def make_wav(source, seconds, target):
    x, rate = read_wav(source)
    n = int(seconds * rate)
    tiled = np.resize(x, n).astype(np.int32)
    dither = np.random.default_rng(1).integers(-2, 3, n)
    y = np.clip(tiled + dither, -32768, 32767).astype("<i2")
    with wave.open(target, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(y.tobytes())


def layout(rate, bands, bins):
    """Band boundaries in bins, as the toolkit lays out its mel bands."""
    f32 = np.float32
    m1 = f32(2595.0 * np.log10(f32(rate / 2) / 700.0 + 1.0))
    d = f32(m1 / bands)
    edges = np.array([f32(700.0 * (f32(10.0 ** f32((d * i) / 2595.0)) - 1.0))
                      for i in range(bands + 1)])
    g = bins / (float(edges[-1]) - float(edges[0]))
    return np.array([int((float(e) - float(edges[0])) * g + 0.5) for e in edges])


def numpy_cepstra(x, rate, window_ms=25.0, step_ms=10.0, bands=24, coeffs=13, block=2000):
    import scipy.fft
    f32 = np.float32
    length = int(f32(f32(window_ms) / f32(1000)) * f32(rate))
    step = int(f32(rate) * f32(f32(step_ms) / f32(1000)))
    frames = len(x) // step
    size = 1 << length.bit_length()
    bounds = layout(rate, bands, size // 2)
    widths = np.diff(bounds).astype(f32)
    k = np.arange(bands)
    basis = np.cos(np.pi * np.outer(k - 0.5, np.arange(coeffs)) / bands).astype(f32)
    window = np.hamming(length).astype(f32)
    padded = np.concatenate([x.astype(f32), np.zeros(length, f32)])
    out = np.empty((frames, coeffs), f32)
    for first in range(0, frames, block):
        count = min(block, frames - first)
        view = np.lib.stride_tricks.as_strided(
            padded[first * step:], shape=(count, length), strides=(step * 4, 4))
        pre = view.copy()
        pre[:, 1:] -= f32(0.97) * view[:, :-1]
        spectrum = scipy.fft.rfft(pre * window, n=size, axis=1, workers=1)
        magnitude = np.abs(spectrum[:, :size // 2])
        energy = np.log(np.add.reduceat(magnitude, bounds[:-1], axis=1) / widths)
        out[first:first + count] = energy @ basis
    return out


def numpy_seconds(path, repeats=3):
    """Median CPU seconds of the peer's steps, in process (reading the file left out)."""
    x, rate = read_wav(path)
    spent = []
    for _ in range(repeats):
        start = time.process_time()
        numpy_cepstra(x, rate)
        spent.append(time.process_time() - start)
    return sorted(spent)[len(spent) // 2]


if __name__ == "__main__":
    if sys.argv[1] == "make-wav":
        make_wav(sys.argv[2], float(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "numpy":
        print(f"{numpy_seconds(sys.argv[2]):.4f}")
    else:
        sys.exit(__doc__)
