#!/usr/bin/env bash
# The format and lint gate of `make check`:
#   scripts/lint.sh [BUILD_DIR]     (default build/check-release)
# 1. clang-format in check mode over every C and C++ source and header of lib, companion,
#    frontend, src, tests and bench: a file that .clang-format would change fails.
# 2. clang-tidy with the checks of .clang-tidy (faults, not style; every warning an error) over
#    the toolkit's own .cc files (lib, companion, frontend, src) as BUILD_DIR's
#    compile_commands.json compiles them, JOBS (default: the CPU count) files at a time.
# scripts/lint_known.txt lists findings that are known and not yet mended, one "PATH CHECK" a
# line (CHECK "format" for a formatting drift); they are printed on every run and do not fail
# it, and a listed finding that no longer occurs is pointed out so that its line goes.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build/check-release}" 2>/dev/null && pwd) || {
  echo "lint: no build folder ${1:-build/check-release}" >&2; exit 1; }
jobs=${JOBS:-$(nproc)}
known_file=$repo/scripts/lint_known.txt
cd "$repo"
# Debian's clang 14 tools, under their versioned names where those are installed.
format_tool=$(command -v clang-format-14 || command -v clang-format) || {
  echo "lint: clang-format is not installed (scripts/bootstrap test)" >&2; exit 1; }
tidy_tool=$(command -v clang-tidy-14 || command -v clang-tidy) || {
  echo "lint: clang-tidy is not installed (scripts/bootstrap test)" >&2; exit 1; }
export tidy_tool
[ -f "$build/compile_commands.json" ] || {
  echo "lint: $build/compile_commands.json is missing (configure that build first)" >&2; exit 1; }

declare -A known=()
if [ -f "$known_file" ]; then
  while read -r path check _; do
    [[ -z "$path" || "$path" == \#* ]] && continue
    known["$path $check"]=1
  done <"$known_file"
fi
declare -A seen=()
status=0

# --- format ---------------------------------------------------------------------------------
mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- 'lib' 'companion' 'frontend' 'src' 'tests' 'bench' |
                       grep -E '\.(c|cc|cpp|h|hh|hpp)$')
for f in "${sources[@]}"; do
  if ! "$format_tool" --dry-run --Werror "$f" >/dev/null 2>&1; then
    if [ -n "${known["$f format"]:-}" ]; then
      seen["$f format"]=1
      echo "lint: known, not yet mended: $f is not formatted as .clang-format says"
    else
      echo "lint: $f is not formatted as .clang-format says (clang-format -i $f):"
      "$format_tool" --dry-run "$f" 2>&1 | head -n 20
      status=1
    fi
  fi
done

# --- clang-tidy -----------------------------------------------------------------------------
mapfile -t units < <(/usr/bin/python3 - "$build/compile_commands.json" "$repo" <<'PY'
import json, os, sys
entries = json.load(open(sys.argv[1]))
repo = sys.argv[2]
names = set()
for e in entries:
    path = os.path.relpath(os.path.join(e["directory"], e["file"]), repo)
    if path.split(os.sep)[0] in ("lib", "companion", "frontend", "src") and path.endswith(".cc"):
        names.add(path)
# Largest first, so that the longest units do not start last.
print("\n".join(sorted(names, key=lambda n: (-os.path.getsize(os.path.join(repo, n)), n))))
PY
)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
tidy_one() {  # file build out
  local log="$3/$(echo "$1" | tr / _).log"
  # The build is GCC's: a warning option clang does not know is no finding.
  "$tidy_tool" -p "$2" --quiet --use-color=false --extra-arg=-Wno-unknown-warning-option "$1" >"$log" 2>&1 || echo "$1" >>"$log.failed"
}
export -f tidy_one
printf '%s\n' "${units[@]}" | xargs -P "$jobs" -I{} bash -c 'tidy_one "$1" "$2" "$3"' _ {} "$build" "$out"
# Findings as "PATH CHECK" (a header's finding counts once, under the header).
findings=$(cat "$out"/*.log 2>/dev/null |
           sed -nE "s#^$repo/([^:]+):[0-9]+:[0-9]+: (warning|error): .* \[([a-zA-Z0-9.-]+)(,-warnings-as-errors)?\]\$#\1 \3#p" |
           sort -u)
while read -r path check; do
  [ -z "$path" ] && continue
  if [ -n "${known["$path $check"]:-}" ]; then
    seen["$path $check"]=1
    echo "lint: known, not yet mended: $path $check"
  else
    status=1
    grep -h -A3 -E "^$repo/$path:[0-9]+:[0-9]+: (warning|error): .*\[$check" "$out"/*.log | head -n 40
  fi
done <<<"$findings"
# A unit clang-tidy could not run on at all (it prints no finding of ours) fails too.
for failed in "$out"/*.failed; do
  [ -f "$failed" ] || continue
  log=${failed%.failed}
  if ! grep -qE "^$repo/[^:]+:[0-9]+:[0-9]+: (warning|error): " "$log"; then
    echo "lint: clang-tidy failed on $(cat "$failed"):"; head -n 20 "$log"; status=1
  fi
done

for entry in "${!known[@]}"; do
  if [ -z "${seen["$entry"]:-}" ]; then
    echo "lint: $entry is listed in scripts/lint_known.txt but no longer found: remove its line"
  fi
done
if [ "$status" -eq 0 ]; then
  echo "lint: ${#sources[@]} files formatted, ${#units[@]} units through clang-tidy"
fi
exit $status
