#!/usr/bin/env bash
# The call-loop check finds files that call each other, directly or around a longer circle, and
# passes a chain and a call through a table of pointers: each case compiles a few small files and
# runs the check on their objects.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/tools/call_cycles.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case NAME EXPECT FILE=SOURCE...: each FILE (a path below the case's folder) is compiled from
# SOURCE; EXPECT is pass, or fail followed by the files the loop must name.
case_() {
  local name=$1 expect=$2; shift 2
  local dir="$work/$name" named=()
  while [ "$#" -gt 0 ] && [ "${1#*=}" = "$1" ]; do named+=("$1"); shift; done
  mkdir -p "$dir"
  local pair file
  for pair in "$@"; do
    file=${pair%%=*}
    mkdir -p "$(dirname "$dir/$file")"
    printf '%s\n' "${pair#*=}" > "$dir/$file.c"
    cc -c -o "$dir/$file.o" "$dir/$file.c"
    rm "$dir/$file.c"
  done
  local got=pass output
  output=$(python3 "$check" "$dir" 2>&1) || got=fail
  local missing=""
  for file in "${named[@]}"; do
    grep -q "^loop:.*$file" <<<"$output" || missing="$missing $file"
  done
  if [ "$got" != "$expect" ] || [ -n "$missing" ]; then
    echo "FAILED: $name: expected $expect${named[*]:+ naming ${named[*]}}, got $got${missing:+, not named:$missing}"
    echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok: $name ($expect)"
  fi
}

case_ chain pass \
  "a/top=void mid(void); void top(void) { mid(); }" \
  "a/mid=void low(void); void mid(void) { low(); }" \
  "b/low=void low(void) {}"
case_ two_call_each_other fail a/one b/two \
  "a/one=void two(void); void one(void) { two(); }" \
  "b/two=void one(void); void two(void) { one(); }"
case_ circle_of_three fail a/one a/two a/three \
  "a/one=void two(void); void one(void) { two(); }" \
  "a/two=void three(void); void two(void) { three(); }" \
  "a/three=void one(void); void three(void) { one(); } void four(void) {}"
case_ loop_beside_a_chain fail b/x b/y \
  "a/top=void x(void); void top(void) { x(); }" \
  "b/x=void y(void); void x(void) { y(); }" \
  "b/y=void x(void); void y(void) { x(); }"
# A table of operations that the caller only reads: the callee's file uses the caller's functions,
# the caller uses the table's data, and that is a loop of uses all the same.
case_ table_both_ways fail base mode \
  "base=struct ops { void (*run)(void); }; extern const struct ops MODE; void base_run(void) { MODE.run(); }" \
  "mode=void base_run(void); static void run(void) {} struct ops { void (*run)(void); }; const struct ops MODE = {run}; void mode_go(void) { base_run(); }"
# The same table handed over by a third file that names both: no loop.
case_ table_handed_over pass \
  "base=struct ops { void (*run)(void); }; void base_run(const struct ops *o) { o->run(); }" \
  "mode=struct ops { void (*run)(void); }; void base_run(const struct ops *o); static void run(void) {} const struct ops MODE = {run}; void mode_go(void) { base_run(&MODE); }" \
  "pick=struct ops { void (*run)(void); }; extern const struct ops MODE; const struct ops *pick(void) { return &MODE; }"

[ "$failures" -eq 0 ]
