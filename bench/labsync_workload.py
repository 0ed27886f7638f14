#!/usr/bin/env python3
"""The labsync benchmarks' workload (bench/labsync.sh, bench/journal.sh).

    labsync_workload.py corpus DIR UTTERANCES
        vavo files u00000.vavo ... in DIR, each of 50 contiguous segments over the phonemes
        p0 to p39 (the same files on every run)
    labsync_workload.py edit FILE
        relabels the center segment of every excerpt of the excerpt file FILE "edited" and
        splits its first segment in two, the second half labelled "split"
"""

import os
import random
import sys


def corpus(folder, count):
    rng = random.Random(7)
    os.makedirs(folder, exist_ok=True)
    for u in range(count):
        t, lines = 0, ["MillisecondsPerFrame: 1.000000", "END OF HEADER"]
        for _ in range(50):
            d = rng.randint(20, 120)
            lines.append(f"{t} {t + d} p{rng.randrange(40)}")
            t += d
        with open(os.path.join(folder, f"u{u:05d}.vavo"), "w") as f:
            f.write("\n".join(lines) + "\n")


def edit(path):
    lines = open(path).read().split("\n")
    out, group = lines[:3], []
    for line in lines[3:]:
        if not line:
            continue
        start, end, label = line.split()
        if label != "notting":
            group.append([int(start), int(end), label])
            continue
        group[len(group) // 2][2] = "edited"
        s, e, l = group[0]
        if e - s >= 2:
            group[0:1] = [[s, (s + e) // 2, l], [(s + e) // 2, e, "split"]]
        out += [f"{s} {e} {l}" for s, e, l in group] + [line]
        group = []
    open(path, "w").write("\n".join(out) + "\n")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "corpus":
        corpus(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[1] == "edit":
        edit(sys.argv[2])
    else:
        sys.exit(__doc__)
