#!/usr/bin/env bash
# melcep's peak memory on a large input, beside the input and output sizes: the target is at
# most about 1.5 x the input plus the output. 256 MB of 16-bit samples as WAV, headerless, PCM
# SPHERE and shortpack SPHERE (made by spconv).
set -euo pipefail
: "${BIN:?}"
command -v /usr/bin/time >/dev/null || { echo "melcep memory bench: needs time; skipped"; exit 0; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 -c "
import numpy as np
(np.random.default_rng(1).standard_normal(134217728) * 3000).astype('<i2').tofile('$tmp/in.raw')"
sox -t raw -r 16000 -e signed -b 16 -c 1 "$tmp/in.raw" "$tmp/in.wav"
"$BIN/spconv" -o "$tmp/in.sph" "$tmp/in.wav"
"$BIN/spconv" -t shortpack -o "$tmp/packed.sph" "$tmp/in.wav"
for f in in.wav in.raw in.sph packed.sph; do
  kb=$(/usr/bin/time -f %M "$BIN/melcep" -r 16000 -o "$tmp/out.vec" "$tmp/$f" 2>&1 >/dev/null | tail -n 1)
  in=$(stat -c %s "$tmp/$f")
  out=$(stat -c %s "$tmp/out.vec")
  awk -v kb="$kb" -v i="$in" -v o="$out" -v f="$f" 'BEGIN {
    printf "  %-10s input %4.0f MB, output %3.0f MB, peak %4.0f MB = %.2f x input + output (target 1.5)\n",
      f, i / 1e6, o / 1e6, kb * 1024 / 1e6, (kb * 1024 - o) / i }'
done
