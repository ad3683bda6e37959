#!/usr/bin/env bash
# Installs everything the build, the demo and the whole test command (lint, fuzzing, benchmark
# smoke run, package, status page in a browser) need on Debian 12, starting from a minimal system.
# Installs only what is missing: when nothing is, it changes nothing and needs no root.
# Fails loudly with the reason. Usage: scripts/install-deps.sh [--bench] [--scan]
#   --bench  kept for old callers: h2load (nghttp2-client) is always installed now
#   --scan   also the TLS configuration scanners (testssl.sh, sslscan)
set -euo pipefail

say()  { printf 'install-deps: %s\n' "$*"; }
fail() { printf 'install-deps: FAILED: %s\n' "$*" >&2; exit 1; }

command -v dpkg-query >/dev/null || fail "dpkg-query not found: this script targets Debian 12"
export DEBIAN_FRONTEND=noninteractive

# Debian 12 ships Mbed TLS 2.28 only and llhttp not at all. llhttp 9, the HTTP/1.x parser of the
# per-request mode, comes from Debian 13 (trixie). Mbed TLS comes from Debian unstable: trixie's
# 3.6.6 has published faults that 3.6.7 fixes (docs/security.md), and unstable's 3.6.7 libraries
# need nothing newer than Debian 12's libc. Both suites are pinned at priority 1, which keeps apt
# from ever moving any other package to them: only what is named with /trixie or /unstable comes
# from there.
TRIXIE_SOURCE=/etc/apt/sources.list.d/quorvel-trixie.sources
TRIXIE_PIN=/etc/apt/preferences.d/quorvel-trixie
UNSTABLE_SOURCE=/etc/apt/sources.list.d/quorvel-unstable.sources
UNSTABLE_PIN=/etc/apt/preferences.d/quorvel-unstable
# The oldest Mbed TLS without the faults that docs/security.md lists as fixed by an upgrade.
MBEDTLS_MIN=3.6.7
MBEDTLS_PKGS="libmbedtls-dev libmbedtls21 libmbedx509-7 libmbedcrypto16"
LLHTTP_PKGS="libllhttp-dev libllhttp9.2"
# build: compilers, libFuzzer runtime, CMake and the libraries; lint: clang-tidy, cppcheck;
# tests, demo and benchmark smoke run: the clients, servers and peers they talk to, and git for
# the version the benchmark names; package: lintian, systemd-analyze (systemd), debootstrap (the
# clean Debian 12 root it is installed into); status page:
# chromium; benchmark chart: gnuplot; access log tests: goaccess and jq, the tools that read it.
BASE_PKGS="build-essential g++ clang libclang-rt-14-dev cmake pkg-config \
  libgtest-dev libgmock-dev googletest libcli11-dev libcpp-httplib-dev nlohmann-json3-dev libnghttp2-dev \
  clang-tidy cppcheck \
  curl openssl python3 python3-h2 python3-websockets nghttp2-client nginx-light haproxy wrk procps git ca-certificates debian-archive-keyring \
  lintian systemd debootstrap chromium gnuplot-nox goaccess jq"
for arg in "$@"; do
  case "$arg" in
    --bench) ;;  # h2load comes with nghttp2-client, which the tests need anyway
    --scan)  BASE_PKGS="$BASE_PKGS testssl.sh sslscan" ;;
    *) fail "unknown option: $arg (expected --bench or --scan)" ;;
  esac
done

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }
# 3.6.x at MBEDTLS_MIN or later: 3.7 and 4.x changed the API this project builds against.
mbedtls_ok() {
  local v; v=$(version_of libmbedtls-dev)
  case "$v" in 3.6.*) dpkg --compare-versions "$v" ge "$MBEDTLS_MIN" ;; *) return 1 ;; esac
}
llhttp_ok() { case "$(version_of libllhttp-dev)" in 9.*) return 0 ;; esac; return 1; }
versions() {
  local tls http
  tls=$(version_of libmbedtls-dev) http=$(version_of libllhttp-dev)
  echo "Mbed TLS ${tls:-none}, llhttp ${http:-none}"
}

missing=""
for p in $BASE_PKGS; do
  installed "$p" || missing="$missing $p"
done
from_unstable=""
mbedtls_ok || from_unstable="$MBEDTLS_PKGS"
from_trixie=""
llhttp_ok || from_trixie="$LLHTTP_PKGS"
if [ -z "$missing" ] && [ -z "$from_trixie" ] && [ -z "$from_unstable" ]; then
  say "all packages already installed ($(versions))"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  [ -n "$missing" ] && say "missing Debian packages:$missing"
  [ -n "$from_unstable" ] && say "missing Mbed TLS 3.6 >= $MBEDTLS_MIN ($(versions)), from unstable: $from_unstable"
  [ -n "$from_trixie" ] && say "missing llhttp 9 ($(versions)), from trixie: $from_trixie"
  fail "installing them needs root: run 'sudo bash scripts/install-deps.sh${*:+ $*}' once, then again as any user"
fi
command -v apt-get >/dev/null || fail "apt-get not found: this script targets Debian 12"

updated=0
apt_update() {
  say "apt-get update"
  apt-get update -q || fail "apt-get update failed (is the package mirror reachable?)"
  updated=1
  changed=0   # the lists now include any source added before this update
}

if [ -n "$missing" ]; then
  apt_update
  say "installing:$missing"
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing || fail "could not install:$missing"
else
  say "base packages already installed"
fi

[ -n "$from_trixie$from_unstable" ] || { say "done"; exit 0; }

changed=0
# Writes file $1 with standard input's text unless it exists; notes that apt must update.
write_once() {
  [ -f "$1" ] && return 0
  say "writing $1"
  cat > "$1"
  changed=1
}
write_once "$TRIXIE_SOURCE" <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
write_once "$TRIXIE_PIN" <<'PIN'
Package: *
Pin: release n=trixie
Pin-Priority: 1
PIN
# The unstable archive reachable here is a snapshot whose Release file's Valid-Until has passed:
# apt refuses it unless told not to check that date, for this suite alone. Its signatures are
# still checked against Debian's keyring.
write_once "$UNSTABLE_SOURCE" <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: unstable
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
Check-Valid-Until: no
SRC
# By suite (a=): unstable's codename is sid, and a pin by n=unstable would match nothing, leaving
# all of unstable at the default priority 500.
write_once "$UNSTABLE_PIN" <<'PIN'
Package: *
Pin: release a=unstable
Pin-Priority: 1
PIN

if [ "$changed" -eq 1 ] || [ "$updated" -eq 0 ]; then apt_update; fi
# One transaction for all of them, so that headers and libraries never disagree for long.
targets=""
for p in $from_trixie; do targets="$targets $p/trixie"; done
for p in $from_unstable; do targets="$targets $p/unstable"; done
say "installing:$targets"
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $targets || fail "could not install:$targets"
mbedtls_ok || fail "expected Mbed TLS 3.6.x >= $MBEDTLS_MIN, found '$(version_of libmbedtls-dev)'"
llhttp_ok || fail "expected llhttp 9.x, found '$(version_of libllhttp-dev)'"
say "installed $(versions)"
say "done"
