#!/usr/bin/env bash
# Makes the speech fixtures of tests/data/frontend/: a few seconds of synthetic English speech
# as a 16 kHz 16-bit mono WAV file (espeak-ng, resampled with sox) and the same samples as a
# SPHERE file with shortpack-compressed samples (written with the toolkit's own compressor).
#   scripts/make_frontend_data.sh [BUILD]    BUILD holds lib/libtoolkit.a (default: build)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$REPO/build}" && pwd)
OUT=$REPO/tests/data/frontend
TEXT="Cepstra come from short frames of speech."
for tool in espeak-ng sox c++; do
  command -v "$tool" >/dev/null || { echo "make_frontend_data: $tool is not installed" >&2; exit 1; }
done
[ -f "$BUILD/lib/libtoolkit.a" ] || { echo "make_frontend_data: build the toolkit in $BUILD first" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

espeak-ng -v en-us -s 150 -w "$tmp/voice.wav" "$TEXT"
# No dither, so that the same voice always gives the same samples.
sox -D "$tmp/voice.wav" -r 16000 -c 1 -b 16 -e signed-integer "$OUT/speech.wav"
sox -D "$OUT/speech.wav" -t raw -e signed-integer -b 16 -L "$tmp/speech.raw"

cat >"$tmp/sphere.c" <<'C'
/* Reads 16-bit little-endian samples on stdin; writes a SPHERE file with shortpack samples. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "sampzip.h"
int main(int argc, char** argv) {
  static short samples[1 << 22];
  unsigned char b[2];
  int n = 0;
  while (n < (1 << 22) && fread(b, 1, 2, stdin) == 2) samples[n++] = (short)(b[0] | (b[1] << 8));
  const char* coding = "pcm,embedded-shortpack-v2.0";
  char head[1024];
  int used = snprintf(head, sizeof head,
                      "NIST_1A\n   1024\nsample_count -i %d\nsample_rate -i %s\nchannel_count -i 1\n"
                      "sample_n_bytes -i 2\nsample_sig_bits -i 16\n"
                      "sample_coding -s%d %s\nend_head\n",
                      n, argc > 1 ? argv[1] : "16000", (int)strlen(coding), coding);
  memset(head + used, ' ', sizeof head - used);
  head[sizeof head - 1] = '\n';
  if (fwrite(head, 1, sizeof head, stdout) != sizeof head) return 1;
  return WriteShortpackedData(samples, n, stdout) == n ? 0 : 1;
}
C
c++ -x c -std=c99 -I"$REPO/lib" -c "$tmp/sphere.c" -o "$tmp/sphere.o"
c++ "$tmp/sphere.o" "$BUILD/lib/libtoolkit.a" -lm -o "$tmp/sphere"
"$tmp/sphere" 16000 <"$tmp/speech.raw" >"$OUT/speech.sph"
ls -l "$OUT/speech.wav" "$OUT/speech.sph"
