#!/usr/bin/env bash
# Compiles every public header of the base, companion and front-end libraries and of the database
# layer on its own, as C99 (pedantic) and as C++20, so that each stands alone for C and C++ callers.
set -euo pipefail
cc=${1:-gcc} cxx=${2:-g++}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
includes=(-I"$repo/lib" -I"$repo/companion" -I"$repo/frontend" -I"$repo/src/bin/labdb" -I"$repo/src/bin/net")
for h in "$repo"/lib/*.h "$repo"/companion/*.h "$repo"/frontend/*.h "$repo"/src/bin/labdb/*.h "$repo"/src/bin/net/nnet.h; do
  [ -f "$h" ] || continue
  printf '#include "%s"\n#include "%s"\n' "$h" "$h" >"$work/one.c"
  cp "$work/one.c" "$work/one.cc"
  if ! "$cc" -std=c99 -pedantic -Wall -Wextra -Werror "${includes[@]}" -fsyntax-only "$work/one.c"; then
    echo "not a C99 header: $h"; status=1
  fi
  if ! "$cxx" -std=c++20 -Wall -Wextra -Werror "${includes[@]}" -fsyntax-only "$work/one.cc"; then
    echo "not a C++20 header: $h"; status=1
  fi
done
exit $status
