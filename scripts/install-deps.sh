#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the benchmarks need on Debian 12.
# Safe to run again: each step checks before it changes anything. Fails loudly with the reason.
# Usage: scripts/install-deps.sh [--bench] [--scan]
#   --bench  also the peers and load tools of the benchmark harness (haproxy, h2load)
#   --scan   also the TLS configuration scanners (testssl.sh, sslscan)
set -euo pipefail

say()  { printf 'install-deps: %s\n' "$*"; }
fail() { printf 'install-deps: FAILED: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "must run as root (it installs Debian packages)"
command -v apt-get >/dev/null || fail "apt-get not found: this script targets Debian 12"
export DEBIAN_FRONTEND=noninteractive

# Debian 12 ships Mbed TLS 2.28 only; 3.6 comes from Debian 13 (trixie), whose binary packages need
# nothing newer than Debian 12's libc. Pin priority 1 keeps apt from ever moving other packages to trixie.
TRIXIE_SOURCE=/etc/apt/sources.list.d/quorvel-trixie.sources
TRIXIE_PIN=/etc/apt/preferences.d/quorvel-trixie
MBEDTLS_PKGS="libmbedtls-dev libmbedtls21 libmbedx509-7 libmbedcrypto16"
# llhttp 9, the HTTP/1.x parser of the per-request mode, comes from trixie the same way.
LLHTTP_PKGS="libllhttp-dev libllhttp9.2"
BASE_PKGS="build-essential g++ clang libclang-rt-14-dev cmake pkg-config \
  libgtest-dev libgmock-dev googletest libcli11-dev libcpp-httplib-dev nlohmann-json3-dev \
  curl openssl python3 nginx-light wrk chromium ca-certificates debian-archive-keyring"
for arg in "$@"; do
  case "$arg" in
    --bench) BASE_PKGS="$BASE_PKGS haproxy nghttp2-client" ;;
    --scan)  BASE_PKGS="$BASE_PKGS testssl.sh sslscan" ;;
    *) fail "unknown option: $arg (expected --bench or --scan)" ;;
  esac
done

updated=0
apt_update() {
  say "apt-get update"
  apt-get update -q || fail "apt-get update failed (is the package mirror reachable?)"
  updated=1
  changed=0   # the lists now include any source added before this update
}

missing=""
for p in $BASE_PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  apt_update
  say "installing:$missing"
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing || fail "could not install:$missing"
else
  say "base packages already installed"
fi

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

mbedtls_version() { dpkg-query -W -f='${Version}' libmbedtls-dev 2>/dev/null || true; }
have=$(mbedtls_version)
case "$have" in
  3.6.*) say "Mbed TLS $have already installed" ;;
  *)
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
    ;;
esac

llhttp_version() { dpkg-query -W -f='${Version}' libllhttp-dev 2>/dev/null || true; }
have=$(llhttp_version)
case "$have" in
  9.*) say "llhttp $have already installed" ;;
  *)
    if [ "$changed" -eq 1 ] || [ "$updated" -eq 0 ]; then apt_update; fi
    targets=""
    for p in $LLHTTP_PKGS; do targets="$targets $p/trixie"; done
    say "installing llhttp 9 from trixie:$targets"
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $targets || fail "could not install llhttp 9 from trixie"
    have=$(llhttp_version)
    case "$have" in
      9.*) say "llhttp $have installed" ;;
      *) fail "expected llhttp 9.x, found '${have:-none}'" ;;
    esac
    ;;
esac

say "done"
