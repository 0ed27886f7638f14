#!/usr/bin/env bash
# Phonetic context database: load three shipped vavo files with labload, check the database
# with labcheck, dump every utterance with labdump, and compare the dumps with the originals.
set -euo pipefail
echo "Shows: labload building a phonetic database from vavo files, labcheck passing it, labdump giving the files back"
mkdir -p corpus/spk2 dump
cp "$DATA/labdb/utt1.vavo" "$DATA/labdb/utt2.vavo" corpus/
cp "$DATA/labdb/spk2/utt3.vavo" corpus/spk2/

echo "--- labload db corpus/utt1.vavo corpus/utt2.vavo corpus/spk2/utt3.vavo"
"$BIN/labload" db corpus/utt1.vavo corpus/utt2.vavo corpus/spk2/utt3.vavo
ls -l db.ndx db.dbf db.id

echo "--- labcheck db"
"$BIN/labcheck" db

echo "--- labdump ../db (in dump/)"
(cd dump && "$BIN/labdump" ../db)

echo "--- dumped files against the originals"
for original in corpus/utt1.vavo corpus/utt2.vavo corpus/spk2/utt3.vavo; do
  dumped="dump/$(basename "$original")"
  cmp "$original" "$dumped"
  echo "$dumped: identical to $original ($(($(wc -l <"$dumped") - 2)) segments)"
done
echo "--- dump/utt3.vavo"
cat dump/utt3.vavo
