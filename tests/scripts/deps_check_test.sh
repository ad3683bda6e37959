#!/usr/bin/env bash
# The dependency check fails on an Mbed TLS older than 3.6.7 or outside 3.6, or an llhttp other
# than 9, and passes the versions at or after the floor: each case is a stand-in program that
# prints a version line as quorvel-proxy --version does, beside an empty library file.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/deps-check.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
: > "$work/quorvel-proxy.so"

# case_ EXPECT LINE: the stand-in prints LINE; EXPECT is pass or fail.
case_() {
  local expect=$1 line=$2 got=pass output
  printf '#!/bin/sh\necho "%s"\n' "$line" > "$work/quorvel-proxy"
  chmod +x "$work/quorvel-proxy"
  output=$(bash "$check" "$work" 2>&1) || got=fail
  if [ "$got" != "$expect" ]; then
    echo "FAILED: '$line': expected $expect, got $got"; echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok: '$line' ($expect)"
  fi
}

case_ fail "quorvel-proxy 1.0.0 (Mbed TLS 3.6.6, llhttp 9.2.1)"
case_ fail "quorvel-proxy 1.0.0 (Mbed TLS 3.5.9, llhttp 9.2.1)"
case_ fail "quorvel-proxy 1.0.0 (Mbed TLS 2.28.3, llhttp 9.2.1)"
case_ pass "quorvel-proxy 1.0.0 (Mbed TLS 3.6.7, llhttp 9.2.1)"
case_ pass "quorvel-proxy 1.0.0 (Mbed TLS 3.6.10, llhttp 9.2.1)"
case_ fail "quorvel-proxy 1.0.0 (Mbed TLS 3.7.0, llhttp 9.2.1)"
case_ fail "quorvel-proxy 1.0.0 (Mbed TLS 3.6.7, llhttp 8.1.2)"
case_ fail "quorvel-proxy 1.0.0"
# A program that fails is a failed check, whatever it printed.
printf '#!/bin/sh\necho "quorvel-proxy 1.0.0 (Mbed TLS 3.6.7, llhttp 9.2.1)"; exit 3\n' > "$work/quorvel-proxy"
if bash "$check" "$work" >/dev/null 2>&1; then echo "FAILED: a failing program passed"; failures=$((failures + 1))
else echo "ok: a failing program fails the check"; fi

[ "$failures" -eq 0 ] || { echo "deps check test: $failures failure(s)"; exit 1; }
echo "deps check test: passed"
