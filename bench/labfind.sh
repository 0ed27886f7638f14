#!/usr/bin/env bash
# labfind on a database of 10,000,000 context records (200,000 utterances of 50 segments over
# the phonemes p0 to p39, made by bench/labsync_workload.py and labload; LABFIND_UTTERANCES
# changes the size). With a warm cache, each figure the best of 5 runs of the whole process:
# - the fixed start-up (a query whose centre is not in the index: index, utterance table and
#   mapping, no records) and the chain walk of one phoneme (p3), as microseconds per record of
#   that chain beyond the start-up;
# - the full scan (the same query with the scan forced) against cat of the three database
#   files in the same run, as a ratio;
# - 10,000 excerpts written with -x -B -A from a segment list (the middle record of each of
#   the first 10,000 utterances).
set -euo pipefail
REPO=${REPO:-$(cd "$(dirname "$0")/.." && pwd)}
BIN=${BIN:-$REPO/build/bin}
UTTERANCES=${LABFIND_UTTERANCES:-200000}
work=$(mktemp -d "${TMPDIR:-/tmp}/labfind-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

now() { date +%s%N; }
# best COMMAND...: the shortest of 5 runs, in seconds, standard output and error dropped.
best() {
  local fastest= t0 t1
  for _ in 1 2 3 4 5; do
    t0=$(now)
    "$@" >/dev/null 2>&1 || [ $? -eq 2 ]
    t1=$(now)
    if [ -z "$fastest" ] || [ $((t1 - t0)) -lt "$fastest" ]; then fastest=$((t1 - t0)); fi
  done
  awk -v ns="$fastest" 'BEGIN { printf "%.4f", ns / 1e9 }'
}

echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo "kernel: $(uname -sr)"
python3 "$REPO/bench/labsync_workload.py" corpus corpus "$UTTERANCES"
# labload adds to an existing database, so the files go in in batches that fit a command line.
find corpus -name '*.vavo' | sort | xargs -n 20000 "$BIN/labload" db >/dev/null 2>&1
rm -rf corpus
records=$(($(stat -c %s db.dbf) / 52))
echo "database: $UTTERANCES utterances, $records context records," \
  "$(($(stat -c %s db.dbf) + $(stat -c %s db.id) + $(stat -c %s db.ndx))) bytes"
cat db.ndx db.dbf db.id >/dev/null

chain=$("$BIN/labfind" -n db p3)
startup=$(best "$BIN/labfind" -n db not-a-phoneme)
walk=$(best "$BIN/labfind" -n db p3)
echo "start-up: $startup s"
echo "chain walk: $chain records of p3 in $walk s:" \
  "$(awk -v w="$walk" -v s="$startup" -v n="$chain" 'BEGIN { printf "%.3f", (w - s) * 1e6 / n }')" \
  "us per chain record beyond the start-up (target 1)"

cat_time=$(best cat db.ndx db.dbf db.id)
scan=$(LABFIND_PLAN=scan best "$BIN/labfind" -n db p3)
echo "full scan: $scan s, cat of the database files: $cat_time s, ratio" \
  "$(awk -v a="$scan" -v b="$cat_time" 'BEGIN { printf "%.2f", a / b }') (target 3)"
broad=$(best "$BIN/labfind" -n -d 60:80 -l '!p0' db '!p1')
echo "full scan, negated centre and context, duration range: $broad s, ratio" \
  "$(awk -v a="$broad" -v b="$cat_time" 'BEGIN { printf "%.2f", a / b }')"

awk 'BEGIN { for (u = 0; u < 10000; ++u) print u * 50 + 25 }' >list
excerpts=$(best "$BIN/labfind" -i list -x -B -A -w db)
echo "10000 excerpts (-x -B -A): $excerpts s (target 0.2), $(grep -c . db.log) log lines," \
  "$(grep -c notting db.vavo) separators"
