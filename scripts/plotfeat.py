#!/usr/bin/env python3
"""Pictures of the toolkit's files, as PNG, with Debian's matplotlib:

    plotfeat.py features FEATS.vec [--vavo LABELS.vavo] [--step-ms 10] -o OUT.png
        a feature (or codebook) file as an image over time, one column per frame, with the
        segments of a vavo label file drawn along it
    plotfeat.py distortion TRAIN.log -o OUT.png
        the "distortion: %f" lines that cbtrain -p prints, as a curve over the passes
"""

import argparse
import re
import struct
import sys

import matplotlib

matplotlib.use("Agg")  # files only: no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def read_vector_file(path):
    """The N x D floats of a cbtrain vector file, in either byte order."""
    with open(path, "rb") as f:
        data = f.read()
    m = re.match(rb"\s*(\d+)\s+(\d+)\s*", data)
    if m is None or m.end() >= len(data) or data[m.end()] not in (0, 1):
        sys.exit(f"plotfeat: {path}: not a vector file")
    n, d = int(m.group(1)), int(m.group(2))
    order = "<" if data[m.end()] == 1 else ">"
    body = data[m.end() + 1:]
    if len(body) < 4 * n * d:
        sys.exit(f"plotfeat: {path}: shorter than its head says")
    return np.frombuffer(body, dtype=order + "f4", count=n * d).reshape(n, d)


def read_vavo(path):
    """(milliseconds per frame, [(start, end, label)]) of a vavo label file."""
    ms_per_frame, segments, in_body = 1.0, [], False
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not in_body:
                if line.startswith("MillisecondsPerFrame:"):
                    ms_per_frame = float(line.split(":", 1)[1])
                in_body = line == "END OF HEADER"
                continue
            parts = line.split(None, 2)
            if len(parts) == 3:
                segments.append((float(parts[0]), float(parts[1]), parts[2]))
    return ms_per_frame, segments


def plot_features(args):
    rows = read_vector_file(args.file)
    seconds = rows.shape[0] * args.step_ms / 1000.0
    # Each coefficient on its own scale (its mean 0, its spread 1), so that coefficient 0, the
    # largest by far, does not wash out the others.
    shown = rows.astype(np.float64)
    spread = shown.std(axis=0)
    shown = (shown - shown.mean(axis=0)) / np.where(spread > 0, spread, 1.0)
    fig, ax = plt.subplots(figsize=(10, 3.6))
    image = ax.imshow(shown.T, origin="lower", aspect="auto", cmap="magma", vmin=-3, vmax=3,
                      extent=(0, seconds, -0.5, rows.shape[1] - 0.5), interpolation="nearest")
    fig.colorbar(image, ax=ax, pad=0.01, label="standardised value")
    ax.set_xlabel("time (s), one column per %g ms frame" % args.step_ms)
    ax.set_ylabel("coefficient")
    ax.set_title(args.title or f"{args.file}: {rows.shape[0]} frames of {rows.shape[1]}")
    if args.vavo:
        ms_per_frame, segments = read_vavo(args.vavo)
        for k, (start, end, label) in enumerate(segments):
            a, b = start * ms_per_frame / 1000.0, end * ms_per_frame / 1000.0
            ax.axvline(a, color="white", linewidth=0.8)
            ax.axvspan(a, b, ymin=1.0, ymax=1.08, clip_on=False,
                       color="0.85" if k % 2 else "0.65")
            if b - a >= 0.03 * seconds:  # a label that fits its segment
                ax.text((a + b) / 2, rows.shape[1] - 0.5 + 0.04 * rows.shape[1], label,
                        ha="center", va="center", fontsize=8, clip_on=False)
        ax.set_title(ax.get_title() + ", segments of " + args.vavo, pad=18)
    fig.tight_layout()
    fig.savefig(args.output, dpi=args.dpi)


def plot_distortion(args):
    values = []
    with open(args.file) as f:
        for line in f:
            m = re.match(r"distortion: (\S+)", line)
            if m:
                values.append(float(m.group(1)))
    if not values:
        sys.exit(f"plotfeat: {args.file}: no \"distortion:\" lines (run cbtrain with -p)")
    fig, ax = plt.subplots(figsize=(6, 3.6))
    ax.plot(range(1, len(values) + 1), values, marker="o", markersize=3)
    ax.set_xlabel("pass")
    ax.set_ylabel("distortion (mean squared error per component)")
    ax.set_title(args.title or f"cbtrain -p: {len(values)} passes")
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(args.output, dpi=args.dpi)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="what", required=True)
    feats = sub.add_parser("features", help="a vector file as an image over time")
    feats.add_argument("file")
    feats.add_argument("--vavo", help="vavo label file whose segments are drawn along")
    feats.add_argument("--step-ms", type=float, default=10.0, help="frame step [10]")
    curve = sub.add_parser("distortion", help="a cbtrain -p distortion curve")
    curve.add_argument("file")
    for p in (feats, curve):
        p.add_argument("-o", "--output", required=True, help="PNG file to write")
        p.add_argument("--title")
        p.add_argument("--dpi", type=int, default=100)
    args = parser.parse_args()
    (plot_features if args.what == "features" else plot_distortion)(args)


if __name__ == "__main__":
    main()
