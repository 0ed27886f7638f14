#!/usr/bin/env bash
# Label files of other tools: a forced aligner's TextGrid (times off the 1 ms grid, a
# two-word label, empty intervals) goes into a new database with labload in one step, comes
# back out with labdump, and returns to a TextGrid with labconv; Praat, when installed, reads
# the result. Then the same vavo file as HTK, TIMIT and CTM labels.
set -euo pipefail
echo "Shows: a Praat TextGrid going into a database with labload, back out with labdump, to a TextGrid again with labconv, and the same labels as HTK, TIMIT and CTM"
mkdir -p aligned dump
cat >aligned/utt1.TextGrid <<'TG'
File type = "ooTextFile"
Object class = "TextGrid"

xmin = 0
xmax = 0.4
tiers? <exists>
size = 2
item []:
    item [1]:
        class = "IntervalTier"
        name = "words"
        xmin = 0
        xmax = 0.4
        intervals: size = 1
        intervals [1]:
            xmin = 0
            xmax = 0.4
            text = "see"
    item [2]:
        class = "IntervalTier"
        name = "phones"
        xmin = 0
        xmax = 0.4
        intervals: size = 4
        intervals [1]:
            xmin = 0
            xmax = 0.0525
            text = ""
        intervals [2]:
            xmin = 0.0525
            xmax = 0.18749999999999997
            text = "s"
        intervals [3]:
            xmin = 0.18749999999999997
            xmax = 0.3105
            text = "i y"
        intervals [4]:
            xmin = 0.3105
            xmax = 0.4
            text = ""
TG

echo "--- labload db aligned/utt1.TextGrid (the phones tier, on the 1 ms grid)"
"$BIN/labload" db aligned/utt1.TextGrid
"$BIN/labcheck" db | tail -1

echo "--- labdump ../db (in dump/): the utterance as a vavo file"
(cd dump && "$BIN/labdump" ../db)
cat dump/utt1.TextGrid

echo "--- labconv -t textgrid -D 0.4 -d back dump/utt1.TextGrid (the tier's length given again)"
"$BIN/labconv" -t textgrid -D 0.4 -d back dump/utt1.TextGrid
sed -n '14,34p' back/utt1.TextGrid
if command -v praat >/dev/null; then
  cat >dump.praat <<'PRAAT'
Read from file: "back/utt1.TextGrid"
n = Get number of intervals: 1
for i to n
  a = Get start time of interval: 1, i
  b = Get end time of interval: 1, i
  t$ = Get label of interval: 1, i
  appendInfoLine: a, " ", b, " """, t$, """"
endfor
PRAAT
  echo "--- Praat reads it back:"
  praat --run dump.praat
fi

echo "--- the same labels for HTK (100 ns units), TIMIT (16 kHz samples) and Kaldi (CTM)"
"$BIN/labconv" -t vavo -o utt1.vavo dump/utt1.TextGrid
for to in lab phn ctm; do
  "$BIN/labconv" -t "$to" -d other utt1.vavo
  echo "other/utt1.$to:"
  cat "other/utt1.$to"
done
