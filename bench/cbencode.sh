#!/usr/bin/env bash
# cbencode beside one cbtrain assignment pass (cbtrain -t: one pass over the features with the
# codebook loaded) on N = 1,000,000 vectors of D = 39 and 256 codevectors, whole process, one
# thread each, best of three; then cbencode on every CPU.
set -euo pipefail
: "${BIN:?}"
PY=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$PY" - "$tmp" <<'PY'
import sys
import numpy as np
r = np.random.default_rng(5)
x = r.standard_normal((1000000, 39)).astype("<f4")
c = x[r.choice(len(x), 256, replace=False)]
open(f"{sys.argv[1]}/f.vec", "wb").write(b"1000000\n39\n\x01" + x.tobytes())
open(f"{sys.argv[1]}/f.code", "wb").write(b"256\n39\n\x01" + c.tobytes())
PY
best() {
  local b="" t
  for _ in 1 2 3; do
    t=$({ TIMEFORMAT=%R; time bash -c "$1" >/dev/null 2>&1; } 2>&1)
    b=$(awk -v a="$t" -v b="$b" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  echo "$b"
}
echo "workload: 1,000,000 vectors of 39 floats, 256 codevectors; whole process (file read included)"
echo "cpu:      $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | xargs)"
train=$(SPEECHKIT_THREADS=1 best "cd $tmp && '$BIN/cbtrain' -t -f f.vec -c f.code f")
one=$(best "'$BIN/cbencode' -j 1 -o $tmp/i.idx $tmp/f.code $tmp/f.vec")
all=$(best "'$BIN/cbencode' -o $tmp/j.idx $tmp/f.code $tmp/f.vec")
printf '  %-36s %6.2f s\n' "cbtrain -t (one assignment pass)" "$train" \
  "cbencode -j 1" "$one" "cbencode, $(nproc) threads" "$all"
echo "  cbencode -j 1 / cbtrain -t: $(awk -v a="$one" -v b="$train" 'BEGIN { printf "%.2f", a / b }') (target at most 1.2)"
cmp -s "$tmp/i.idx" "$tmp/j.idx" && echo "  the same indices for 1 and $(nproc) threads"
