#!/usr/bin/env bash
# Checks that the shared fields of the state record can only be used through their accessors:
# the accessor case compiles, and each plain read or write fails to compile for that reason.
# Usage: shared_field_check.sh CXX SOURCE_DIR
set -uo pipefail
cxx=$1
root=$2
compile() {
  "$cxx" -std=c++17 -fsyntax-only -I"$root/src" -I"$root/include" -DSHARED_FIELD_CASE="$1" \
    "$root/tests/core/shared_field_access.cpp" 2>&1
}
failed=0
if ! output=$(compile 0); then
  echo "the accessors do not compile:"; echo "$output"; exit 1
fi
for case_number in 1 2 3 4 5 6 7 8; do
  if output=$(compile "$case_number"); then
    echo "case $case_number compiles: a shared field is reachable without its accessors"
    failed=1
  elif ! grep -q "touch_shared_field" <<<"$output" || ! grep -qE "deleted|no match|cannot convert|could not convert" <<<"$output"; then
    echo "case $case_number fails for another reason:"; echo "$output"
    failed=1
  fi
done
exit $failed
