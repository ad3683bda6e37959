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

# Debian 12 ships Mbed TLS 2.28 only; 3.6 comes from Debian 13 (trixie), whose binary packages need
# nothing newer than Debian 12's libc. Pin priority 1 keeps apt from ever moving other packages to trixie.
TRIXIE_SOURCE=/etc/apt/sources.list.d/quorvel-trixie.sources
TRIXIE_PIN=/etc/apt/preferences.d/quorvel-trixie
MBEDTLS_PKGS="libmbedtls-dev libmbedtls21 libmbedx509-7 libmbedcrypto16"
# llhttp 9, the HTTP/1.x parser of the per-request mode, comes from trixie the same way.
LLHTTP_PKGS="libllhttp-dev libllhttp9.2"
# build: compilers, libFuzzer runtime, CMake and the libraries; lint: clang-tidy, cppcheck;
# tests, demo and benchmark smoke run: the clients, servers and peers they talk to, and git for
# the version the benchmark names; package: lintian, systemd-analyze (systemd); status page:
# chromium; benchmark chart: gnuplot; access log tests: goaccess and jq, the tools that read it.
BASE_PKGS="build-essential g++ clang libclang-rt-14-dev cmake pkg-config \
  libgtest-dev libgmock-dev googletest libcli11-dev libcpp-httplib-dev nlohmann-json3-dev libnghttp2-dev \
  clang-tidy cppcheck \
  curl openssl python3 python3-h2 nghttp2-client nginx-light haproxy wrk procps git ca-certificates debian-archive-keyring \
  lintian systemd chromium gnuplot-nox goaccess jq"
for arg in "$@"; do
  case "$arg" in
    --bench) ;;  # h2load comes with nghttp2-client, which the tests need anyway
    --scan)  BASE_PKGS="$BASE_PKGS testssl.sh sslscan" ;;
    *) fail "unknown option: $arg (expected --bench or --scan)" ;;
  esac
done

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }
mbedtls_ok() { case "$(version_of libmbedtls-dev)" in 3.6.*) return 0 ;; esac; return 1; }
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
from_trixie=""
mbedtls_ok || from_trixie="$from_trixie $MBEDTLS_PKGS"
llhttp_ok || from_trixie="$from_trixie $LLHTTP_PKGS"
if [ -z "$missing" ] && [ -z "$from_trixie" ]; then
  say "all packages already installed ($(versions))"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  [ -n "$missing" ] && say "missing Debian packages:$missing"
  [ -n "$from_trixie" ] && say "missing Mbed TLS 3.6 or llhttp 9 ($(versions)), from trixie:$from_trixie"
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

[ -n "$from_trixie" ] || { say "done"; exit 0; }

changed=0
if [ ! -f "$TRIXIE_SOURCE" ]; then
  say "adding apt source for trixie: $TRIXIE_SOURCE"
  cat > "$TRIXIE_SOURCE" <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  changed=1
fi
if [ ! -f "$TRIXIE_PIN" ]; then
  say "pinning trixie at priority 1: $TRIXIE_PIN"
  cat > "$TRIXIE_PIN" <<'PIN'
Package: *
Pin: release n=trixie
Pin-Priority: 1
PIN
  changed=1
fi

if [ "$changed" -eq 1 ] || [ "$updated" -eq 0 ]; then apt_update; fi
targets=""
for p in $from_trixie; do targets="$targets $p/trixie"; done
say "installing from trixie:$targets"
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $targets || fail "could not install from trixie:$targets"
mbedtls_ok || fail "expected Mbed TLS 3.6.x, found '$(version_of libmbedtls-dev)'"
llhttp_ok || fail "expected llhttp 9.x, found '$(version_of libllhttp-dev)'"
say "installed $(versions)"
say "done"
