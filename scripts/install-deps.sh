#!/usr/bin/env bash
# Installs everything the build, the demo and the whole test command (lint, fuzzing, benchmark
# smoke run, package, status page in a browser) need on Debian 12, starting from a minimal system.
# Installs only what is missing: when nothing is, it changes nothing and needs no root.
# Fails loudly with the reason. Usage: scripts/install-deps.sh [--bench] [--scan]
#   --bench  also h2load (the benchmark harness's peers and wrk are always installed)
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
# build: compilers, libFuzzer runtime, CMake and the libraries; lint: clang-tidy, cppcheck;
# tests, demo and benchmark smoke run: the clients, servers and peers they talk to, and git for
# the version the benchmark names; package: lintian, systemd-analyze (systemd); status page:
# chromium; benchmark chart: gnuplot.
BASE_PKGS="build-essential g++ clang libclang-rt-14-dev cmake pkg-config \
  libgtest-dev libgmock-dev googletest libcli11-dev libcpp-httplib-dev nlohmann-json3-dev \
  clang-tidy cppcheck \
  curl openssl python3 nginx-light haproxy wrk procps git ca-certificates debian-archive-keyring \
  lintian systemd chromium gnuplot-nox"
for arg in "$@"; do
  case "$arg" in
    --bench) BASE_PKGS="$BASE_PKGS nghttp2-client" ;;
    --scan)  BASE_PKGS="$BASE_PKGS testssl.sh sslscan" ;;
    *) fail "unknown option: $arg (expected --bench or --scan)" ;;
  esac
done

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
mbedtls_version() { dpkg-query -W -f='${Version}' libmbedtls-dev 2>/dev/null || true; }

missing=""
for p in $BASE_PKGS; do
  installed "$p" || missing="$missing $p"
done
have=$(mbedtls_version)
case "$have" in
  3.6.*) need_mbedtls=0 ;;
  *) need_mbedtls=1 ;;
esac
if [ -z "$missing" ] && [ "$need_mbedtls" -eq 0 ]; then
  say "all packages already installed (Mbed TLS $have)"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  [ -n "$missing" ] && say "missing Debian packages:$missing"
  [ "$need_mbedtls" -eq 1 ] && say "missing Mbed TLS 3.6 (found '${have:-none}'): $MBEDTLS_PKGS from trixie"
  fail "installing them needs root: run 'sudo bash scripts/install-deps.sh${*:+ $*}' once, then again as any user"
fi
command -v apt-get >/dev/null || fail "apt-get not found: this script targets Debian 12"

updated=0
apt_update() {
  say "apt-get update"
  apt-get update -q || fail "apt-get update failed (is the package mirror reachable?)"
  updated=1
}

if [ -n "$missing" ]; then
  apt_update
  say "installing:$missing"
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing || fail "could not install:$missing"
else
  say "base packages already installed"
fi

[ "$need_mbedtls" -eq 1 ] || { say "done"; exit 0; }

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
for p in $MBEDTLS_PKGS; do targets="$targets $p/trixie"; done
say "installing Mbed TLS 3.6 from trixie:$targets"
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $targets || fail "could not install Mbed TLS 3.6 from trixie"
have=$(mbedtls_version)
case "$have" in
  3.6.*) say "Mbed TLS $have installed" ;;
  *) fail "expected Mbed TLS 3.6.x, found '${have:-none}'" ;;
esac

say "done"
