#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs built in BUILD/bench/, then the
# whole-program scripts bench/*.sh (which compare against the peer tools when installed).
#   bench.sh BUILD
set -euo pipefail
# Debian's Python first: the steps import the Debian packages that the bootstrap installs.
[ -x /usr/bin/python3 ] && PATH=/usr/bin:$PATH
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$REPO/build/bench}" && pwd)
export REPO BUILD BIN=$BUILD/bin
for b in "$BUILD"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b") ==="
  "$b" --benchmark_min_time=0.5
done
for s in "$REPO"/bench/*.sh; do
  [ -f "$s" ] || continue
  echo "=== $(basename "$s" .sh) ==="
  bash "$s"
done
