#!/usr/bin/env bash
# melcep on the shipped speech file, once as WAV and once as its shortpack SPHERE copy, then
# cbtrain trains a codebook on the cepstra.
set -euo pipefail
echo "Shows: melcep turning the same speech as WAV and as shortpack SPHERE into the same cepstra, one row per 10 ms, and cbtrain training on them"
DATA=${DATA:-$REPO/tests/data}

echo "melcep: 25 ms frames every 10 ms, 24 mel bands, 13 cepstral coefficients"
"$BIN/melcep" -o speech.vec "$DATA/frontend/speech.wav" 2>&1 | sed 's/^/  /'
"$BIN/melcep" -o sphere.vec "$DATA/frontend/speech.sph" 2>&1 | sed 's/^/  /'
echo "  speech.wav -> speech.vec: $(head -n 1 speech.vec) frames of $(sed -n 2p speech.vec) coefficients"
if cmp -s speech.vec sphere.vec; then
  echo "  speech.sph (shortpack SPHERE) -> sphere.vec: the same bytes"
else
  echo "  the SPHERE copy gave other cepstra than the WAV file" >&2
  exit 1
fi
echo "  first frame: $(od -A n -t f4 -j "$(($(head -n 2 speech.vec | wc -c) + 1))" -N 16 speech.vec | xargs) ..."

echo "cbtrain: a 16-codevector codebook trained on speech.vec"
"$BIN/cbtrain" -p -n 16 speech >train.log
echo "  $(grep -c distortion train.log) passes, final $(tail -n 1 train.log)"
echo "  speech.code: $(head -n 1 speech.code) codevectors of $(sed -n 2p speech.code) coefficients"
echo "cbtrain -t: distortion of that codebook on the SPHERE copy's cepstra"
"$BIN/cbtrain" -t -p -f sphere.vec -c speech.code speech | sed 's/^/  /'
