#!/usr/bin/env bash
# spconv: the shipped shortpack SPHERE file to WAV and to PCM SPHERE (which sox reads), and
# WAV back to shortpack, every sample kept.
set -euo pipefail
echo "Shows: spconv converting a shortpacked SPHERE file to WAV and PCM SPHERE (read by sox) and back to shortpack, every sample kept"
DATA=${DATA:-$REPO/tests/data}

"$BIN/spconv" -o speech.wav "$DATA/frontend/speech.sph"
echo "  speech.sph (shortpack, $(wc -c <"$DATA/frontend/speech.sph") bytes) -> speech.wav ($(wc -c <speech.wav) bytes)"
"$BIN/spconv" -o pcm.sph speech.wav
echo "  speech.wav -> pcm.sph; sox reads it: $(soxi -r pcm.sph) Hz, $(soxi -s pcm.sph) samples"
"$BIN/spconv" -t shortpack -o packed.sph pcm.sph
"$BIN/spconv" -t raw -o a.raw packed.sph
sox pcm.sph -t raw -e signed -b 16 -L b.raw
if cmp -s a.raw b.raw; then
  echo "  pcm.sph -> packed.sph ($(wc -c <packed.sph) bytes) -> samples: the same as sox reads from pcm.sph"
else
  echo "  the shortpack round trip changed the samples" >&2
  exit 1
fi
