#!/usr/bin/env bash
# labconv: reads a generated 100 MB long-form TextGrid (one tier of aligner-like phones with
# gaps) and converts it to a vavo file on one thread, printing MB/s of TextGrid text, the ratio
# to cat reading the same file, and to Praat reading it (whole process against whole process,
# best of three runs each).
set -euo pipefail
BIN=${BIN:-$REPO/build/bin}
work=$(mktemp -d "${TMPDIR:-/tmp}/labconv-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - <<'PY'
import random
random.seed(5)
labels = ["sil", "a", "b", "sh", "iy", "ng", "aa", "t", "k", "\u0283", "spn", ""]
target = 100 * 1000 * 1000
body = []
size = 0
t = 0
i = 0
while size < target:
    d = random.randint(100, 2000) * 10000  # 10 to 200 ms, in ticks
    a, b = t, t + d
    t = b
    i += 1
    s = "".join(["        intervals [%d]:\n            xmin = %s \n            xmax = %s \n"
                 "            text = \"%s\" \n" % (i, "%d.%07d" % divmod(a, 10**7), "%d.%07d" % divmod(b, 10**7),
                                                   random.choice(labels))])
    body.append(s)
    size += len(s.encode())
end = "%d.%07d" % divmod(t, 10**7)
head = ("File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\nxmin = 0 \nxmax = %s \n"
        "tiers? <exists> \nsize = 1 \nitem []: \n    item [1]:\n        class = \"IntervalTier\" \n"
        "        name = \"phones\" \n        xmin = 0 \n        xmax = %s \n"
        "        intervals: size = %d \n" % (end, end, i))
with open("big.TextGrid", "w", encoding="utf-8") as f:
    f.write(head)
    f.writelines(body)
print("workload: big.TextGrid, %d intervals" % i)
PY
bytes=$(stat -c %s big.TextGrid)
mb=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }')
echo "file: $mb MB of TextGrid text (long form, UTF-8)"
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); kernel $(uname -r); threads: 1 (labconv is single-threaded; Praat reads on one)"

now() { date +%s.%N; }
# best SECONDS of three runs of a command
best() {
  local best_s=""
  for _ in 1 2 3; do
    local t0 t1 s
    t0=$(now)
    "$@" >/dev/null 2>&1
    t1=$(now)
    s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
    if [ -z "$best_s" ] || awk -v s="$s" -v b="$best_s" 'BEGIN { exit !(s < b) }'; then best_s=$s; fi
  done
  echo "$best_s"
}
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.0f", b / 1e6 / s }'; }

cat_s=$(best cat big.TextGrid)
echo "cat: $cat_s s, $(rate "$cat_s") MB/s"
vavo_s=$(best "$BIN/labconv" -t vavo -o big.vavo big.TextGrid)
echo "labconv -t vavo: $vavo_s s, $(rate "$vavo_s") MB/s (target: at least 50 MB/s)"
lab_s=$(best "$BIN/labconv" -t lab -o big.lab big.TextGrid)
echo "labconv -t lab: $lab_s s, $(rate "$lab_s") MB/s"
echo "ratio labconv -t vavo / cat: $(awk -v a="$cat_s" -v b="$vavo_s" 'BEGIN { printf "%.3f", a / b }') of cat's speed"

if command -v praat >/dev/null; then
  printf 'Read from file: "%s/big.TextGrid"\nn = Get number of intervals: 1\nappendInfoLine: n\n' \
    "$work" >read.praat
  praat_s=$(best praat --run read.praat)
  echo "praat ($(praat --version | head -1)) reading it: $praat_s s, $(rate "$praat_s") MB/s"
  echo "ratio labconv -t vavo / praat: $(awk -v a="$praat_s" -v b="$vavo_s" 'BEGIN { printf "%.2f", a / b }')x Praat's speed"
else
  echo "peer: praat not installed (scripts/bootstrap bench installs it); no ratio"
fi
