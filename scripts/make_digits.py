#!/usr/bin/python3
"""Writes scikit-learn's bundled handwritten digits (1,797 8x8 images, pixel values 0 to 16) as
netscore vector files: OUT.train.vec and OUT.test.vec, one vector a line, the class first
(digit + 1, so classes 1 to 10) and the 64 pixels after it. The split is fixed: the images are
shuffled by NumPy's generator with seed 20 and the first fifth goes to the test set.

usage: make_digits.py [-t TEST_FRACTION] [-s SEED] OUT
"""

import argparse
import sys

import numpy as np
from sklearn.datasets import load_digits


def write(path, labels, images):
    with open(path, "w") as f:
        f.write(f"{len(labels)}\n")
        for label, image in zip(labels, images):
            f.write(f"{label + 1} " + " ".join(str(int(v)) for v in image) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-t", type=float, default=0.2, help="fraction for the test set [0.2]")
    parser.add_argument("-s", type=int, default=20, help="seed of the split [20]")
    parser.add_argument("out")
    args = parser.parse_args()
    digits = load_digits()
    order = np.random.default_rng(args.s).permutation(len(digits.target))
    test = int(round(args.t * len(order)))
    for name, part in (("test", order[:test]), ("train", order[test:])):
        write(f"{args.out}.{name}.vec", digits.target[part], digits.data[part])
    return 0


if __name__ == "__main__":
    sys.exit(main())
