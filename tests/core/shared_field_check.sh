#!/usr/bin/env bash
# Checks that the shared fields of the state record can only be used through their accessors:
# the accessor case compiles, and each plain read, write, copy or memset fails to compile, in
# touch_shared_field and for one of the reasons the types give (private, deleted, no conversion,
# not trivially copyable). Compiled with the build's flag that makes class-memaccess an error.
# Usage: shared_field_check.sh CXX SOURCE_DIR
set -uo pipefail
cxx=$1
root=$2
cases=19
compile() {
  "$cxx" -std=c++17 -fsyntax-only -Wall -Werror=class-memaccess -I"$root/src" -I"$root/include" \
    -DSHARED_FIELD_CASE="$1" "$root/tests/core/shared_field_access.cpp" 2>&1
}
failed=0
if ! output=$(compile 0); then
  echo "the accessors do not compile:"; echo "$output"; exit 1
fi
for case_number in $(seq 1 "$cases"); do
  if output=$(compile "$case_number"); then
    echo "case $case_number compiles: a shared field is reachable without its accessors"
    failed=1
  elif ! grep -q "touch_shared_field" <<<"$output" ||
       ! grep -qE "deleted|no match|cannot convert|could not convert|is private|class-memaccess|no matching|could not be|not an aggregate" <<<"$output"; then
    echo "case $case_number fails for another reason:"; echo "$output"
    failed=1
  fi
done
# A case past the last one must compile (to nothing): the list above is not cut short.
if ! output=$(compile $((cases + 1))); then
  echo "the case count is off:"; echo "$output"; failed=1
fi
exit $failed
