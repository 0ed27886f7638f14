#!/usr/bin/env bash
# labsync: merges 10,000 edited excerpts (a relabel and a split in each) into a database of
# 1,000,000 context records in 20,000 utterances made with labload, and prints excerpts per
# second. The same merge into a base ten times smaller, and a tenth of the excerpts into the
# large base, show that the cost grows with the excerpts and not with the base.
set -euo pipefail
BIN=${BIN:-$REPO/build/bin}
work=$(mktemp -d "${TMPDIR:-/tmp}/labsync-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# build NAME UTTERANCES: a database NAME made with labload.
build() {
  python3 "$REPO/bench/labsync_workload.py" corpus "corpus_$1" "$2"
  local t0 t1
  t0=$(now)
  "$BIN/labload" "$1" corpus_"$1"/*.vavo >/dev/null 2>&1
  t1=$(now)
  echo "labload: $2 utterances, $(($2 * 50)) records: $(elapsed "$t0" "$t1") s"
}

# merge NAME EXCERPTS: times labsync on a fresh copy of database NAME.
merge() {
  cp "$1.ndx" run.ndx
  cp "$1.dbf" run.dbf
  cp "$1.id" run.id
  python3 "$REPO/tests/data/labdb/labexcerpt.py" --pre --post --random "$2" --seed 3 --out run run
  python3 "$REPO/bench/labsync_workload.py" edit run.vavo
  local t0 t1 seconds
  t0=$(now)
  "$BIN/labsync" run
  t1=$(now)
  seconds=$(elapsed "$t0" "$t1")
  local records=$(($(stat -c %s "$1.dbf") / 52))
  echo "labsync: $2 excerpts into $records records: $seconds s," \
    "$(awk -v n="$2" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }') excerpts/s"
  if [ -x "$BIN/labcheck" ]; then "$BIN/labcheck" run | tail -1; fi
}

build small 2000
build large 20000
merge large 10000
merge large 1000
merge small 10000
echo "peer: none (no other tool merges excerpts into this database)"
