#!/usr/bin/env bash
# The classifier loop on speech: the shipped speech file and a noisy copy with the same
# hand-made labels go into a database; melcep -d writes one feature file per utterance, labvec
# turns labels and features into frame vectors (4 frames of context either side, split by
# utterance), nettrain trains a network on one utterance and netscore scores it on the other.
set -euo pipefail
echo "Shows: the classifier loop on speech: melcep -d features, labvec frame vectors, nettrain training and netscore scoring"
DATA=${DATA:-$REPO/tests/data}

mkdir -p corpus feats
cp "$DATA/frontend/speech.wav" .
cp "$DATA/frontend/speech.vavo" corpus/speech.vavo
cp "$DATA/frontend/speech.vavo" corpus/noisy.vavo
# White noise at a fixed seed (-R), sample for sample as long as the speech.
sox -R -n -r 16000 -b 16 -c 1 noise.wav synth "$(soxi -s speech.wav)s" whitenoise vol 0.05
sox -R -m speech.wav noise.wav noisy.wav
echo "labels: speech.vavo ($(($(wc -l <corpus/speech.vavo) - 2)) segments of sil, fric, voiced), the same for noisy.wav"

"$BIN/labload" db corpus/speech.vavo corpus/noisy.vavo 2>/dev/null | sed 's/^/  /'
echo "melcep -d feats: one feature file per speech file"
"$BIN/melcep" -d feats speech.wav noisy.wav 2>&1 | sed 's/^/  /'
echo "labvec -c 4: 9 stacked frames a vector, one utterance for testing"
"$BIN/labvec" -c 4 -t 0.5 -m classes.txt -o frames db feats | sed 's/^/  /'
echo "  classes: $(tr '\n' ' ' <classes.txt)"
echo "nettrain -H 32 on frames.train.vec"
"$BIN/nettrain" -H 32 -e 60 -b 16 -p frames.train.vec frames.net | tail -n 2 | sed 's/^/  /'
echo "netscore on frames.test.vec (the other utterance)"
"$BIN/netscore" frames.net frames.test.vec report.txt
sed 's/^/  /' report.txt
commonest=$(awk 'NR > 1 { n[$1]++ } END { m = 0; for (c in n) if (n[c] > m) m = n[c]; printf "%.2f", 100 * m / (NR - 1) }' frames.test.vec)
echo "  frame recognition rate $(head -n 1 report.txt | sed 's/.*= *//')% against $commonest% for always the commonest class"
