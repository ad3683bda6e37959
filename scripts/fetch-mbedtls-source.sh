#!/usr/bin/env bash
# Fetches the Mbed TLS source that Debian 13 (trixie) builds its mbedtls packages from, with
# Debian's patches applied, into third_party/mbedtls, for a build with -DQUORVEL_MBEDTLS=bundled.
# It is the very version the system package installs (scripts/install-deps.sh), so both choices
# run the same code apart from the build configuration (cmake/mbedtls_bundled_config.h).
# Usage: scripts/fetch-mbedtls-source.sh   (as root: it adds a deb-src entry for trixie)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=$root/third_party/mbedtls
SRC_LIST=/etc/apt/sources.list.d/quorvel-trixie-src.sources

say()  { printf 'fetch-mbedtls-source: %s\n' "$*"; }
fail() { printf 'fetch-mbedtls-source: FAILED: %s\n' "$*" >&2; exit 1; }

if [ -f "$dest/include/mbedtls/build_info.h" ]; then
  say "already present: $dest"
  exit 0
fi
command -v dpkg-source >/dev/null || fail "dpkg-source missing (apt-get install dpkg-dev)"
if [ ! -f "$SRC_LIST" ]; then
  [ "$(id -u)" -eq 0 ] || fail "must run as root to add $SRC_LIST"
  say "adding the trixie source entry: $SRC_LIST"
  cat > "$SRC_LIST" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt-get update -q || fail "apt-get update failed"
fi
# The version of the installed binary package, so that the source matches it exactly.
version=$(dpkg-query -W -f='${Version}' libmbedtls-dev 2>/dev/null || true)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if [ -n "$version" ]; then
  apt-get source -q "mbedtls=$version" || fail "apt-get source mbedtls=$version failed"
else
  apt-get source -q mbedtls/trixie || fail "apt-get source mbedtls/trixie failed"
fi
tree=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'mbedtls-*' | head -1)
[ -n "$tree" ] && [ -f "$tree/include/mbedtls/build_info.h" ] || fail "no Mbed TLS tree in the source package"
mkdir -p "$root/third_party"
rm -rf "$dest"
mv "$tree" "$dest"
say "Mbed TLS source in $dest ($(grep -m1 'define MBEDTLS_VERSION_STRING ' "$dest/include/mbedtls/build_info.h" | awk '{print $3}'))"
