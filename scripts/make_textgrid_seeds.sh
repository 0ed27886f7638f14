#!/usr/bin/env bash
# Writes the TextGrid fuzz seeds that Praat makes: one small TextGrid saved by Praat in the long
# text form, the short text form and (a label outside ASCII forces it) UTF-16 with a mark.
#   make_textgrid_seeds.sh [FOLDER]   (default tests/fuzz/corpus/textgrid)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
out=$(cd "${1:-$REPO/tests/fuzz/corpus/textgrid}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/textgrid-seeds.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/make.praat" <<PRAAT
Create TextGrid: 0, 2.3, "phones words bell", "bell"
Insert boundary: 1, 0.5
Insert boundary: 1, 1.7255
Set interval text: 1, 1, "s""il"
Insert point: 3, 1, "ding"
Save as text file: "$out/long.TextGrid"
Save as short text file: "$out/short.TextGrid"
Set interval text: 1, 2, "ʃa"
Save as text file: "$out/utf16.TextGrid"
PRAAT
praat --run "$work/make.praat"
echo "wrote $out/long.TextGrid, short.TextGrid, utf16.TextGrid"
