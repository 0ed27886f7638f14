#!/usr/bin/env bash
# labsync: load three shipped utterances, cut an excerpt file and change log for three records
# with their neighbours, edit the excerpts (a relabel, a split, a merge), merge them back with
# labsync, and show labcheck's verdict and labdump's output before and after.
set -euo pipefail
echo "Shows: labsync merging edited excerpts (a relabel, a split, a merge) back into a database that labcheck still passes"
mkdir -p corpus/spk2 before after
cp "$DATA/labdb/utt1.vavo" "$DATA/labdb/utt2.vavo" corpus/
cp "$DATA/labdb/spk2/utt3.vavo" corpus/spk2/
"$BIN/labload" db corpus/utt1.vavo corpus/utt2.vavo corpus/spk2/utt3.vavo
echo "--- before the merge: labcheck db"
"$BIN/labcheck" db
(cd before && "$BIN/labdump" ../db >/dev/null)

echo "--- printf '2\\n8\\n16\\n' | labfind -i - -x -B -A db (records e of utt1, er of utt2, b of utt3)"
printf '2\n8\n16\n' | "$BIN/labfind" -i - -x -B -A db
echo "db.log:"
cat db.log

echo "--- edit db.vavo: e becomes eh, er splits into er and r, d and b merge into d"
cp db.vavo db.vavo.orig
sed -i -e 's/^75 160 e$/75 160 eh/' \
  -e 's/^290 400 er$/290 350 er\n350 400 r/' \
  -e '/^550 620 b$/d' -e 's/^470 550 d$/470 620 d/' db.vavo
diff -u --label db.vavo.orig --label db.vavo db.vavo.orig db.vavo || [ $? -eq 1 ]

echo "--- labsync db"
"$BIN/labsync" db
echo "labsync: exit status 0"

echo "--- labcheck db"
"$BIN/labcheck" db

echo "--- labdump ../db (in after/), against the dump before the merge"
(cd after && "$BIN/labdump" ../db)
for f in utt1.vavo utt2.vavo utt3.vavo; do
  diff -u --label "before/$f" --label "after/$f" "before/$f" "after/$f" || [ $? -eq 1 ]
done
