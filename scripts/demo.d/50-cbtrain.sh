#!/usr/bin/env bash
# The codebook trainer on the shipped feature file (500 two-dimensional vectors around five
# centres): train an 8-codevector codebook with its distortion printed after every pass, then
# test the codebook it wrote with -t, which measures it and changes nothing.
set -euo pipefail
echo "Shows: cbtrain training an 8-codevector codebook pass by pass, then measuring it with -t"
DATA=${DATA:-$REPO/tests/data}
cp "$DATA/cbtrain/frames.vec" .

echo "--- cbtrain -n 8 -p frames   (reads frames.vec: $(head -n1 frames.vec) vectors of dimension $(sed -n 2p frames.vec))"
"$BIN/cbtrain" -n 8 -p frames >train.txt
passes=$(grep -c '^distortion:' train.txt)
sed -n '1,3p' train.txt | sed 's/^/  | /'
echo "  | ..."
tail -n 2 train.txt | sed 's/^/  | /'
echo "  $passes passes; the distortion fell from $(sed -n '1s/distortion: //p' train.txt) to $(tail -n1 train.txt | sed 's/distortion: //')"

echo "--- frames.code: $(head -n1 frames.code) codevectors of dimension $(sed -n 2p frames.code), $(wc -c <frames.code) bytes"
# The codevectors as text: skip the two head lines and the order byte, then read the floats.
head_bytes=$(( $(head -n2 frames.code | wc -c) + 1 ))
tail -c +$((head_bytes + 1)) frames.code | od -An -v -f -w8 | sed 's/^/  | /'

before=$(cksum <frames.code)
echo "--- cbtrain -t frames   (test the codebook only)"
"$BIN/cbtrain" -t frames | sed 's/^/  | /'
if [ "$(cksum <frames.code)" != "$before" ]; then
  echo "  the test run changed frames.code" >&2
  exit 1
fi
echo "  frames.code is unchanged by the test run"
