#!/usr/bin/env bash
# Fetches the Mbed TLS source that Debian unstable builds its mbedtls packages from, with
# Debian's patches applied, into third_party/mbedtls, for a build with -DQUORVEL_MBEDTLS=bundled
# (and so for the Debian package, which links it statically). It is the very version the system
# package installs (scripts/install-deps.sh), so both choices run the same code apart from the
# build configuration (cmake/mbedtls_bundled_config.h).
# Usage: scripts/fetch-mbedtls-source.sh   (the first time as root: it adds a deb-src entry)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=$root/third_party/mbedtls
SRC_LIST=/etc/apt/sources.list.d/quorvel-unstable-src.sources

say()  { printf 'fetch-mbedtls-source: %s\n' "$*"; }
fail() { printf 'fetch-mbedtls-source: FAILED: %s\n' "$*" >&2; exit 1; }

# The version of the installed binary package, so that the source matches it exactly; a tree of
# another version (left from before an upgrade) is replaced.
version=$(dpkg-query -W -f='${Version}' libmbedtls-dev 2>/dev/null || true)
tree_version() {
  grep -m1 'define MBEDTLS_VERSION_STRING ' "$1/include/mbedtls/build_info.h" | awk '{print $3}' | tr -d '"'
}
if [ -f "$dest/include/mbedtls/build_info.h" ]; then
  present=$(tree_version "$dest")
  if [ -z "$version" ] || [ "$present" = "${version%%-*}" ]; then
    say "already present: $dest ($present)"
    exit 0
  fi
  say "replacing $dest ($present): the installed package is $version"
fi
command -v dpkg-source >/dev/null || fail "dpkg-source missing (apt-get install dpkg-dev)"
if [ ! -f "$SRC_LIST" ]; then
  [ "$(id -u)" -eq 0 ] || fail "must run as root to add $SRC_LIST"
  say "adding the unstable source entry: $SRC_LIST"
  # The same snapshot as the binary entry of scripts/install-deps.sh, with the same exception
  # for its passed Valid-Until date.
  cat > "$SRC_LIST" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: unstable
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
Check-Valid-Until: no
SRC
  apt-get update -q || fail "apt-get update failed"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if [ -n "$version" ]; then
  apt-get source -q "mbedtls=$version" || fail "apt-get source mbedtls=$version failed"
else
  apt-get source -q mbedtls/unstable || fail "apt-get source mbedtls/unstable failed"
fi
tree=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'mbedtls-*' | head -1)
[ -n "$tree" ] && [ -f "$tree/include/mbedtls/build_info.h" ] || fail "no Mbed TLS tree in the source package"
mkdir -p "$root/third_party"
rm -rf "$dest"
mv "$tree" "$dest"
say "Mbed TLS source in $dest ($(tree_version "$dest"))"
