#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time on a scratch copy of its seeds, so the
# repository's corpus is never changed by a run.
#   run_fuzzer.sh FUZZER SECONDS SEED_DIR CRASHER_DIR DICT
set -euo pipefail
fuzzer=$1 seconds=$2 seeds=$3 crashers=$4 dict=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
for d in "$seeds" "$crashers"; do
  if [ -d "$d" ]; then find "$d" -maxdepth 1 -type f -exec cp {} "$work/corpus/" \; ; fi
done
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix="$work/artifacts/")
if [ -f "$dict" ]; then args+=(-dict="$dict"); fi
status=0
"$fuzzer" "${args[@]}" "$work/corpus" >"$work/log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/log"
  for a in "$work"/artifacts/*; do
    [ -f "$a" ] || continue
    echo "failing input ($(basename "$a")), as hex:"
    od -An -tx1 -v "$a" | head -n 40
  done
  exit "$status"
fi
grep -E 'stat::number_of_executed_units|Done [0-9]+ runs' "$work/log" | tail -n 2 || true
