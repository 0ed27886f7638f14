#!/usr/bin/env bash
# Features out of the toolkit and back: veccat shows melcep's cepstra as text and as a NumPy
# array, cbtrain trains a codebook on them and cbencode quantizes them with it.
set -euo pipefail
echo "Shows: veccat turning melcep's features into text and NumPy .npy, and cbencode quantizing them with a cbtrain codebook"
DATA=${DATA:-$REPO/tests/data}

"$BIN/melcep" -o speech.vec "$DATA/frontend/speech.wav"
echo "veccat speech.vec: the first two frames as text (one vector a line, every float exact)"
"$BIN/veccat" -o speech.txt speech.vec
head -n 2 speech.txt | cut -c 1-90 | sed 's/$/ .../; s/^/  | /'
"$BIN/veccat" -o speech.npy speech.vec
echo "veccat -o speech.npy speech.vec; NumPy reads it:"
python3 -c 'import numpy as np; a = np.load("speech.npy"); print(f"  | shape {a.shape}, {a.dtype}, frame 0 c0 = {a[0, 0]:.4f}")'
"$BIN/veccat" -o back.vec speech.npy
cmp -s back.vec speech.vec && echo "  speech.npy -> back.vec: the same bytes as speech.vec"

"$BIN/cbtrain" -n 16 speech
echo "cbencode -d speech.code speech.vec: codevector index and squared distance of the first frames"
"$BIN/cbencode" -d -o speech.idx.txt speech.code speech.vec
head -n 4 speech.idx.txt | sed 's/^/  | /'
"$BIN/cbencode" -o speech.idx.npy speech.code speech.vec
python3 -c 'import numpy as np; i = np.load("speech.idx.npy"); print("  cells used:", len(set(i.tolist())), "of 16; frames per cell:", np.bincount(i, minlength=16).tolist())'
