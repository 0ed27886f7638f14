#!/usr/bin/env bash
# labfind: load the three shipped utterances, find records by label, context and duration,
# write every d with its neighbours as an excerpt pair, relabel the d after ou in the excerpt by
# script, merge it with labsync, check the database, and find again to see the change.
set -euo pipefail
echo "Shows: labfind finding records by label, context and duration, and writing excerpts that labsync merges back"
mkdir -p corpus/spk2
cp "$DATA/labdb/utt1.vavo" "$DATA/labdb/utt2.vavo" corpus/
cp "$DATA/labdb/spk2/utt3.vavo" corpus/spk2/
"$BIN/labload" db corpus/utt1.vavo corpus/utt2.vavo corpus/spk2/utt3.vavo 2>/dev/null

echo "--- labfind -l w db er (every er after w)"
"$BIN/labfind" -l w db er
echo "--- labfind -d :65 db '!sil' (every segment but silence of at most 65 ms)"
"$BIN/labfind" -d :65 db '!sil'
echo "--- labfind -c -r sil db (contexts of the records before a silence)"
"$BIN/labfind" -c -r sil db
echo "--- labfind -n -u 'corpus/spk2/*' db (records of speaker 2)"
"$BIN/labfind" -n -u 'corpus/spk2/*' db

echo "--- labfind -x -B -A db d (every d with its neighbours, as db.vavo and db.log)"
"$BIN/labfind" -x -B -A db d
echo "db.vavo:"
cat db.vavo
echo "db.log:"
cat db.log

echo "--- edit db.vavo by script: the d between ou and b becomes dh"
cp db.vavo db.vavo.orig
awk 'prev == "ou" && $3 == "d" { $3 = "dh" } NF == 3 { prev = $3 } { print }' db.vavo.orig >db.vavo
diff -u --label db.vavo.orig --label db.vavo db.vavo.orig db.vavo || [ $? -eq 1 ]

echo "--- labsync db"
"$BIN/labsync" db
echo "--- labcheck db"
"$BIN/labcheck" db
echo "--- labfind db 'd|dh' (the change is in the database)"
"$BIN/labfind" db 'd|dh'
