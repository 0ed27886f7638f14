#!/usr/bin/env python3
"""Makes the toy network data of tests/data/net: a two-dimensional three-class data set, a
network trained on it, and the same network in the old native-order layout.

    scripts/make_demo_net.py [FOLDER]      (default: tests/data/net beside this script)

Writes toy-train.vec and toy-test.vec (test-vector files: N, then per vector its class label
and two features), demo.net (a weight file: 3 input neurons counting the bias unit, 10 hidden
and 3 output neurons, every field most significant byte first) and demo.old (the same network
in the old layout, least significant byte first). Everything is seeded, so a run reproduces
the shipped files exactly. Plain Python 3, nothing to install.

The classes: points of the square [-1, 1] x [-1, 1] inside the circle of radius 0.5 are class
1; outside it, points above the x axis are class 2 and those below it class 3. A network with
a hidden layer is needed to draw the circle. Training is plain online back-propagation of the
squared error through logistic units, the bias entering only the hidden layer, as the network
weight file has it.
"""

import math
import os
import random
import struct
import sys

SEED = 1993
HIDDEN = 10
CLASSES = 3
EPOCHS = 400
RATE = 0.5


def label_of(x, y):
    if x * x + y * y < 0.25:
        return 1
    return 2 if y > 0 else 3


def make_set(rng, n):
    points = []
    for _ in range(n):
        x, y = rng.uniform(-1, 1), rng.uniform(-1, 1)
        points.append((label_of(x, y), x, y))
    return points


def write_vectors(path, points):
    with open(path, "w") as f:
        f.write(f"{len(points)}\n")
        for label, x, y in points:
            f.write(f"{label} {x:.4f} {y:.4f}\n")


def logistic(s):
    s = max(-50.0, min(50.0, s))
    return 1.0 / (1.0 + math.exp(-s))


def f32(x):
    """x rounded to single precision, as the weight file stores it."""
    return struct.unpack("f", struct.pack("f", x))[0]


def train(rng, points):
    # w1[i] holds the weights into hidden neuron i from x, y and the bias unit; w2[k] those into
    # output neuron k from every hidden neuron.
    w1 = [[rng.uniform(-1, 1) for _ in range(3)] for _ in range(HIDDEN)]
    w2 = [[rng.uniform(-1, 1) for _ in range(HIDDEN)] for _ in range(CLASSES)]
    order = list(range(len(points)))
    for _ in range(EPOCHS):
        rng.shuffle(order)
        for p in order:
            label, x, y = points[p]
            inputs = (x, y, 1.0)
            h = [logistic(sum(w * v for w, v in zip(w1[i], inputs))) for i in range(HIDDEN)]
            o = [logistic(sum(w * v for w, v in zip(w2[k], h))) for k in range(CLASSES)]
            target = [1.0 if k == label - 1 else 0.0 for k in range(CLASSES)]
            d_out = [(o[k] - target[k]) * o[k] * (1 - o[k]) for k in range(CLASSES)]
            d_hid = [sum(d_out[k] * w2[k][i] for k in range(CLASSES)) * h[i] * (1 - h[i])
                     for i in range(HIDDEN)]
            for k in range(CLASSES):
                for i in range(HIDDEN):
                    w2[k][i] -= RATE * d_out[k] * h[i]
            for i in range(HIDDEN):
                for j in range(3):
                    w1[i][j] -= RATE * d_hid[i] * inputs[j]
    return [f32(w) for row in w1 for w in row] + [f32(w) for row in w2 for w in row]


def accuracy(weights, points):
    w1 = [weights[3 * i:3 * i + 3] for i in range(HIDDEN)]
    w2 = [weights[3 * HIDDEN + HIDDEN * k:3 * HIDDEN + HIDDEN * (k + 1)] for k in range(CLASSES)]
    right = 0
    for label, x, y in points:
        h = [logistic(sum(w * v for w, v in zip(w1[i], (x, y, 1.0)))) for i in range(HIDDEN)]
        o = [logistic(sum(w * v for w, v in zip(w2[k], h))) for k in range(CLASSES)]
        right += max(range(CLASSES), key=lambda k: (o[k], -k)) == label - 1
    return 100.0 * right / len(points)


def write_network(path, order, weights):
    layers = [3, HIDDEN, CLASSES]
    with open(path, "wb") as f:
        f.write(struct.pack(f"{order}{2 + len(layers)}i", EPOCHS, len(layers), *layers))
        f.write(struct.pack(f"{order}{len(weights)}f", *weights))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "tests", "data", "net")
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(SEED)
    train_set = make_set(rng, 300)
    test_set = make_set(rng, 200)
    write_vectors(os.path.join(folder, "toy-train.vec"), train_set)
    write_vectors(os.path.join(folder, "toy-test.vec"), test_set)
    # Train on the features as written, so that the network sees what netscore will read.
    rounded = [(c, float(f"{x:.4f}"), float(f"{y:.4f}")) for c, x, y in train_set]
    weights = train(rng, rounded)
    write_network(os.path.join(folder, "demo.net"), ">", weights)
    write_network(os.path.join(folder, "demo.old"), "<", weights)
    tested = [(c, float(f"{x:.4f}"), float(f"{y:.4f}")) for c, x, y in test_set]
    print(f"trained {EPOCHS} epochs: {accuracy(weights, rounded):.2f}% of the training set, "
          f"{accuracy(weights, tested):.2f}% of the test set")


if __name__ == "__main__":
    main()
