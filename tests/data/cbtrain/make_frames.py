"""Writes frames.vec: 500 two-dimensional feature vectors around five centres, little-endian."""
import random
import struct

rng = random.Random(7)
centres = [(-4.0, -1.0), (-1.5, 3.0), (0.5, -2.5), (3.0, 1.5), (5.0, -0.5)]
values = []
for _ in range(500):
    cx, cy = centres[rng.randrange(len(centres))]
    values += [cx + rng.gauss(0.0, 0.6), cy + rng.gauss(0.0, 0.6)]
with open("frames.vec", "wb") as f:
    f.write(b"500\n2\n\x01" + struct.pack("<1000f", *values))
