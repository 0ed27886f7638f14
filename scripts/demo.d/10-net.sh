#!/usr/bin/env bash
# The network tools on the shipped toy network (a 3-10-3 perceptron trained by
# scripts/make_demo_net.py on a two-dimensional three-class problem): list it with netshow,
# convert its old-layout copy with netconv, and score the shipped test set with netscore.
set -euo pipefail
echo "Shows: netshow listing a toy network, netconv converting its old layout, netscore scoring a test set"
DATA=${DATA:-$REPO/tests/data}
cp "$DATA/net/demo.net" "$DATA/net/demo.old" "$DATA/net/toy-test.vec" .

echo "--- netshow demo.net (the layer sizes and the first weight layer)"
"$BIN/netshow" -o demo.txt demo.net
sed -n '1,/^\*\*\* layer 2 to layer 3/p' demo.txt | sed '$d' | sed 's/^/  | /'
echo "  ... $(wc -l <demo.txt) lines in all"

echo "--- netconv demo.old converted.net (the old layout: every field least significant byte first)"
echo "  demo.old begins      $(od -An -tx1 -N12 demo.old)"
"$BIN/netconv" demo.old converted.net
echo "  converted.net begins $(od -An -tx1 -N12 converted.net)"
if cmp -s converted.net demo.net; then
  echo "  converted.net is byte for byte the current-layout demo.net"
else
  echo "  converted.net differs from demo.net" >&2
  exit 1
fi

echo "--- netscore converted.net toy-test.vec report.txt ($(head -n1 toy-test.vec) test vectors)"
"$BIN/netscore" converted.net toy-test.vec report.txt
echo "--- report.txt"
sed 's/^/  | /' report.txt
percent=$(sed -n '1s/.*correct= *//p' report.txt)
commonest=$(awk 'NR > 3 { s = 0; for (k = 2; k <= NF; ++k) s += $k; if (s > m) m = s; n += s }
                 END { printf "%.2f", 100 * m / n }' report.txt)
echo "  recognition rate $percent%; always answering the commonest class would give $commonest%"
