#!/usr/bin/env bash
# Prints the Mbed TLS and llhttp versions that a build of the proxy runs with, as its program
# reads them at run time (quorvel-proxy --version), and where the library finds them (ldd), and
# fails when Mbed TLS is older than the oldest version without the faults that docs/security.md
# lists as fixed by an upgrade, or llhttp is not 9.x. Run by scripts/test.sh for each build.
# Usage: scripts/deps-check.sh BUILD_DIR   (a built folder holding quorvel-proxy and quorvel-proxy.so)
set -euo pipefail
MBEDTLS_MIN=3.6.7

say()  { printf 'deps-check: %s\n' "$*"; }
fail() { printf 'deps-check: FAILED: %s\n' "$*" >&2; exit 1; }

[ $# -eq 1 ] || fail "usage: scripts/deps-check.sh BUILD_DIR"
program=$1/quorvel-proxy
library=$1/quorvel-proxy.so
[ -x "$program" ] && [ -f "$library" ] || fail "no built quorvel-proxy and quorvel-proxy.so in $1"

line=$("$program" --version) || fail "$program --version failed"
say "$line"
mbedtls=$(sed -n 's/.*(Mbed TLS \([0-9][0-9.]*\),.*/\1/p' <<<"$line")
llhttp=$(sed -n 's/.*, llhttp \([0-9][0-9.]*\)).*/\1/p' <<<"$line")
[ -n "$mbedtls" ] || fail "no Mbed TLS version in: $line"
[ -n "$llhttp" ] || fail "no llhttp version in: $line"

# Where the library's Mbed TLS and llhttp come from: shared libraries by path, or linked in.
linked=$(ldd "$library" | grep -E 'libmbed|libllhttp' || true)
if [ -n "$linked" ]; then
  while read -r entry; do say "library links $entry"; done <<<"$linked"
else
  say "library links Mbed TLS and llhttp statically (no shared Mbed TLS or llhttp library)"
fi

oldest=$(printf '%s\n%s\n' "$MBEDTLS_MIN" "$mbedtls" | sort -V | head -1)
[ "$oldest" = "$MBEDTLS_MIN" ] || fail "Mbed TLS $mbedtls is older than $MBEDTLS_MIN, which fixes published faults (docs/security.md): run scripts/install-deps.sh as root"
case "$mbedtls" in 3.6.*) ;; *) fail "Mbed TLS $mbedtls is not 3.6.x, the API this project builds against" ;; esac
case "$llhttp" in 9.*) ;; *) fail "llhttp $llhttp is not 9.x" ;; esac
say "ok: Mbed TLS $mbedtls (>= $MBEDTLS_MIN), llhttp $llhttp"
