#!/usr/bin/env bash
# A vavo label file written and read back: vavocat orders the shipped utterance's segments,
# writes them to a new file, and reads that file again.
set -euo pipefail
echo "Shows: vavocat reading a vavo label file with segments out of order and writing it sorted"
DATA=${DATA:-$REPO/tests/data}

echo "vavocat: read $DATA/keyhead/utterance.vavo (segments out of order) and write sorted.vavo"
sed 's/^/  | /' "$DATA/keyhead/utterance.vavo"
"$BIN/vavocat" -o sorted.vavo "$DATA/keyhead/utterance.vavo"
echo "  sorted.vavo: $(stat -c '%A' sorted.vavo) ($(umask) creation mask), $(sed -n '/^END OF HEADER$/,$p' sorted.vavo | tail -n +2 | wc -l) segments"
echo "vavocat: read sorted.vavo back and print it"
"$BIN/vavocat" sorted.vavo >listed.vavo
sed 's/^/  | /' listed.vavo
if cmp -s sorted.vavo listed.vavo; then
  echo "  read back unchanged"
else
  echo "  sorted.vavo did not read back the same" >&2
  exit 1
fi
