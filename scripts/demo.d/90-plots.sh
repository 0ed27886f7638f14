#!/usr/bin/env bash
# Pictures: melcep's cepstra of the shipped speech as an image over time, with the pauses and
# speech stretches (found from frame energy, coefficient 0) as a vavo file along it, and
# cbtrain's distortion curve, both as PNG made by scripts/plotfeat.py.
set -euo pipefail
echo "Shows: scripts/plotfeat.py drawing melcep's features over time with vavo segments, and a cbtrain -p distortion curve (PNG)"
DATA=${DATA:-$REPO/tests/data}

"$BIN/melcep" -o speech.vec "$DATA/frontend/speech.wav"
# A label file for the picture: frames whose coefficient 0 (the sum of the log band means) is
# below the midpoint of its range are a pause, the others speech; 10 ms a frame.
python3 - <<'PY'
import re
import numpy as np
data = open("speech.vec", "rb").read()
m = re.match(rb"(\d+)\n(\d+)\n", data)
n, d = int(m.group(1)), int(m.group(2))
c0 = np.frombuffer(data[m.end() + 1:], "<f4" if data[m.end()] == 1 else ">f4").reshape(n, d)[:, 0]
speech = c0 > (c0.min() + c0.max()) / 2
with open("speech.vavo", "w") as f:
    f.write("MillisecondsPerFrame: 10.000000\nEND OF HEADER\n")
    start = 0
    for i in range(1, n + 1):
        if i == n or speech[i] != speech[start]:
            f.write(f"{start} {i} {'speech' if speech[start] else 'pause'}\n")
            start = i
PY
echo "  speech.vavo: $(tail -n +3 speech.vavo | wc -l) segments of pause and speech from frame energy"
python3 "$REPO/scripts/plotfeat.py" features speech.vec --vavo speech.vavo -o features.png \
  --title "melcep cepstra of tests/data/frontend/speech.wav"
"$BIN/cbtrain" -n 16 -p speech >train.log
python3 "$REPO/scripts/plotfeat.py" distortion train.log -o distortion.png \
  --title "cbtrain -n 16 -p on those cepstra"
echo "  features.png and distortion.png ($(grep -c distortion train.log) passes) written in $PWD"
