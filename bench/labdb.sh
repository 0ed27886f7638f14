#!/usr/bin/env bash
# The phonetic context database programs on 1,000,000 context records in 20,000 utterances:
# labload making the database from generated vavo files, labcheck verifying it and labdump
# writing every utterance back out, each beside the floor of reading the three database files
# once sequentially (cat to /dev/null). Also a second labload run adding 1,000 utterances to
# the full database, which must cost in proportion to what it adds. Sizes can be lowered with
# LABDB_BENCH_UTTERANCES and LABDB_BENCH_SEGMENTS.
set -euo pipefail
BIN=${BIN:?folder of the built programs}
for p in labload labcheck labdump; do
  [ -x "$BIN/$p" ] || { echo "$p not built"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
utterances=${LABDB_BENCH_UTTERANCES:-20000}
segments=${LABDB_BENCH_SEGMENTS:-50}
extra=$((utterances / 20))

python3 - "$work" "$utterances" "$segments" "$extra" <<'PY'
import os, random, sys
work, n, per, extra = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(2024)
labels = ["sil", "a", "e", "i", "o", "u", "p", "t", "k", "b", "d", "g", "f", "s", "sh", "h",
          "m", "n", "ng", "l", "r", "w", "j", "ai", "au", "oi", "er", "ch", "th", "v", "z"]
for folder, count, prefix in (("corpus", n, "utt"), ("more", extra, "new")):
    for u in range(count):
        sub = f"{work}/{folder}/spk{u % 100}"
        os.makedirs(sub, exist_ok=True)
        t, lines = 0, ["MillisecondsPerFrame: 1.000000", "END OF HEADER"]
        for _ in range(per):
            d = rng.randint(20, 180)
            lines.append(f"{t} {t + d} {rng.choice(labels)}")
            t += d
        with open(f"{sub}/{prefix}{u}.vavo", "w") as f:
            f.write("\n".join(lines) + "\n")
PY

seconds() {  # wall time of the command in seconds, its output dropped
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }'
}
per_record() { awk -v t="$1" -v n="$2" 'BEGIN { printf "%.3f", t * 1000000 / n }'; }
ratio() { awk -v t="$1" -v f="$2" 'BEGIN { if (f > 0) printf "%.1f", t / f; else print "-" }'; }

cd "$work"
(cd corpus && find . -name '*.vavo' | sort >../corpus.list)
(cd more && find . -name '*.vavo' | sort >../more.list)
records=$((utterances * segments))
echo "workload: $utterances utterances x $segments segments = $records context records"

load=$(cd corpus && seconds xargs -a ../corpus.list "$BIN/labload" ../db)
# xargs may split the list into several runs: every run after the first adds to the database.
bytes=$(($(stat -c %s db.ndx) + $(stat -c %s db.dbf) + $(stat -c %s db.id)))
floor=$(seconds cat db.ndx db.dbf db.id)
echo "database: $bytes bytes; reading it once with cat: $(printf '%.3f' "$floor") s"
"$BIN/labcheck" db | tail -n 1
check=$(seconds "$BIN/labcheck" db)
mkdir dump
dump=$(cd dump && seconds "$BIN/labdump" ../db)
[ "$(ls dump | wc -l)" -eq "$utterances" ] || { echo "labdump wrote the wrong number of files"; exit 1; }
add=$(cd more && seconds xargs -a ../more.list "$BIN/labload" ../db)
"$BIN/labcheck" db | tail -n 1

for row in "labload:$load:$records" "labcheck:$check:$records" "labdump:$dump:$records" \
           "labload-add-$extra:$add:$((extra * segments))"; do
  IFS=: read -r name t n <<<"$row"
  printf '%-18s %8.3f s  %7s us/record  %6sx the cat floor\n' "$name" "$t" \
    "$(per_record "$t" "$n")" "$(ratio "$t" "$floor")"
done
