#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time on a scratch copy of its seeds, so the
# repository's corpus is never changed by a run.
#   run_fuzzer.sh FUZZER SECONDS SEED_DIR CRASHER_DIR DICT
# SEED_DIR must hold seeds; CRASHER_DIR may be absent (no input of this target ever failed) but
# not its parent; DICT is empty for a target without a dictionary, else it must exist. A path
# that is not there fails the run instead of fuzzing without it.
set -euo pipefail
fuzzer=$1 seconds=$2 seeds=$3 crashers=$4 dict=$5
if [ ! -d "$seeds" ] || [ -z "$(find "$seeds" -maxdepth 1 -type f -print -quit)" ]; then
  echo "run_fuzzer: no seed corpus at $seeds" >&2; exit 1
fi
if [ ! -d "$crashers" ] && { [ -e "$crashers" ] || [ ! -d "$(dirname "$crashers")" ]; }; then
  echo "run_fuzzer: no crasher folder at $crashers" >&2; exit 1
fi
if [ -n "$dict" ] && [ ! -f "$dict" ]; then
  echo "run_fuzzer: no dictionary at $dict" >&2; exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
for d in "$seeds" "$crashers"; do
  if [ -d "$d" ]; then find "$d" -maxdepth 1 -type f -exec cp {} "$work/corpus/" \; ; fi
done
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix="$work/artifacts/")
if [ -n "$dict" ]; then args+=(-dict="$dict"); fi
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
