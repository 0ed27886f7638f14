#!/usr/bin/env bash
# The cost of all-or-nothing updates: labsync merging 10,000 edited excerpts into a database of
# 1,000,000 context records (20,000 utterances), and labload making that database, each timed
# as built and as relinked with a pass-through database stream layer (plain stdio on the files:
# no copy-on-write, no journal, no lock, no syncs beyond the index's own). Prints both times and
# their ratio; the bound for labsync is 1.5.
set -euo pipefail
BIN=${BIN:-$REPO/build/bin}
BUILD=${BUILD:-$(dirname "$BIN")}
work=$(mktemp -d "${TMPDIR:-/tmp}/journal-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# The same programs over the pass-through layer: the layer's object files come first, so that
# the linker takes nothing from the real one in libphonebase.a.
cat >passthrough.cc <<'CC'
#include <cerrno>
#include <cstdio>
#include "dbstream.h"
#include "errorstr.h"
FILE* Open_Database_File(const char* path, const char* mode) { return std::fopen(path, mode); }
int Replace_Database_File(const char* from, const char* to) {
  errno = 0;
  if (std::rename(from, to) != 0) { SetErrorString("rename failed"); return -1; }
  return 1;
}
int Recover_Database(const char*) { return 1; }
int Begin_Database_Update(const char*) { return 1; }
int Commit_Database_Update(void) { return 1; }
int Abort_Database_Update(void) { return 1; }
int Database_Update_In_Progress(void) { return 0; }
int Lock_Database_For_Reading(const char*) { return 1; }
int Unlock_Database(void) { return 1; }
CC
lib=$BUILD/lib
if ! c++ -O2 -std=c++20 -I"$REPO/lib" -I"$REPO/src/bin/labdb" -c passthrough.cc -o passthrough.o ||
  ! c++ -o labsync-plain "$BUILD"/src/bin/labsync/CMakeFiles/labsync.dir/*.o passthrough.o \
    "$lib/liblabsync_core.a" "$lib/libphonebase.a" "$lib/libtoolkit.a" ||
  ! c++ -o labload-plain "$BUILD"/src/bin/labload/CMakeFiles/labload.dir/*.o passthrough.o \
    "$lib/liblabformats.a" "$lib/libphonebase.a" "$lib/libtoolkit.a"; then
  echo "peer: cannot relink the programs over the pass-through layer"
  exit 0
fi

python3 "$REPO/bench/labsync_workload.py" corpus corpus 20000

# time_run SECONDS_VAR command...: runs once, stores the wall time.
time_run() {
  local t0 t1
  t0=$(now)
  "${@:2}" >/dev/null 2>&1
  t1=$(now)
  printf -v "$1" '%s' "$(elapsed "$t0" "$t1")"
}

report() {  # report WORKLOAD SECONDS PEER_SECONDS
  echo "$1: $2 s with the journal, $3 s without; ratio $(awk -v a="$2" -v b="$3" \
    'BEGIN { printf "%.2f", a / b }')"
}

time_run load_journal "$BIN/labload" big corpus/*.vavo
time_run load_plain ./labload-plain plain corpus/*.vavo
cmp -s big.dbf plain.dbf && cmp -s big.id plain.id && cmp -s big.ndx plain.ndx ||
  echo "warning: the two labload runs made different databases"
report "labload, 20000 utterances, 1000000 records" "$load_journal" "$load_plain"

python3 "$REPO/tests/data/labdb/labexcerpt.py" --pre --post --random 10000 --seed 3 --out run big
python3 "$REPO/bench/labsync_workload.py" edit run.vavo

best_journal= best_plain=
for round in 1 2 3; do
  for kind in journal plain; do
    for ext in ndx dbf id; do cp "big.$ext" "run.$ext"; done
    sync
    if [ $kind = journal ]; then
      time_run t "$BIN/labsync" run
      best_journal=$(awk -v a="$t" -v b="${best_journal:-1e9}" 'BEGIN { print (a < b ? a : b) }')
    else
      time_run t ./labsync-plain run
      best_plain=$(awk -v a="$t" -v b="${best_plain:-1e9}" 'BEGIN { print (a < b ? a : b) }')
    fi
    for ext in ndx dbf id; do mv "run.$ext" "$kind.$ext"; done
  done
  for ext in ndx dbf id; do
    cmp -s "journal.$ext" "plain.$ext" || echo "warning: the two labsync runs differ in .$ext"
  done
done
report "labsync, 10000 excerpts into 1000000 records (best of 3)" "$best_journal" "$best_plain"
