#!/usr/bin/env bash
# Static checks: clang-tidy's bugprone checks over the library, host program and benchmark
# sources, cppcheck's warnings over the library.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
cmake -S "$root" -B "$dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
echo "== clang-tidy (bugprone)"
if ! report=$(clang-tidy --quiet -p "$dir" $(find "$root/src" -name '*.cpp' | sort) "$root"/host/*.cpp "$root"/bench/*.c 2>&1); then
  echo "$report" | grep -v 'warnings generated'
  exit 1
fi
echo "== cppcheck"
# The shared-field types keep a trivial default constructor on purpose (zero-initialised storage,
# calloc'd records): cppcheck's uninitMemberVar does not apply to them.
cppcheck --quiet --error-exitcode=1 --enable=warning,performance,portability --std=c++17 \
  --suppress=missingIncludeSystem --suppress='uninitMemberVar:*/src/core/atomic_field.h' -I "$root/include" -I "$root/src" "$root/src" "$root/host"
echo "== lint clean"
