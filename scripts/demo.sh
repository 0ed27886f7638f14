#!/usr/bin/env bash
# Runs every program of the toolkit end to end in a fresh temporary folder. Each step is a
# script in scripts/demo.d/, run in name order with these variables set:
#   BIN   the folder of the built programs     REPO  the repository's top folder
#   WORK  the step's own empty folder          DATA  the repository's tests/data
# With KEEP=1 the folder stays after the run and its place is printed at the end.
set -euo pipefail
# Debian's Python first: the steps import the Debian packages that the bootstrap installs.
[ -x /usr/bin/python3 ] && PATH=/usr/bin:$PATH
REPO=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(cd "${1:-$REPO/build/bin}" && pwd)
DATA=$REPO/tests/data
top=$(mktemp -d "${TMPDIR:-/tmp}/speechkit-demo.XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then
  trap 'echo "Demo folder kept: $top"' EXIT
else
  trap 'rm -rf "$top"' EXIT
fi
export BIN REPO DATA
echo "Demo folder: $top"
for step in "$REPO"/scripts/demo.d/*.sh; do
  [ -f "$step" ] || continue
  name=$(basename "$step" .sh)
  WORK="$top/$name"
  mkdir -p "$WORK"
  export WORK
  echo
  echo "=== $name ==="
  (cd "$WORK" && bash "$step")
done
echo
echo "Demo finished: every step ran."
