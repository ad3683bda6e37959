#!/usr/bin/env bash
# Builds the Debian package quorvel-proxy_VERSION_amd64.deb into a build folder of its own
# (prefix /usr, the service unit and /etc files, no tests) and prints its path on standard
# output; the build's own output goes to standard error. Mbed TLS (from its Debian source
# package, scripts/fetch-mbedtls-source.sh) and llhttp (libllhttp-dev's static archive) are
# linked in, so that the package depends on Debian 12's packages only.
# Usage: scripts/package.sh [BUILD_DIR]   (default build-package)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-package}
bash "$root/scripts/fetch-mbedtls-source.sh" >&2
bash "$root/scripts/build.sh" "$dir" -DQUORVEL_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr -DQUORVEL_TESTS=OFF \
  -DQUORVEL_MBEDTLS=bundled -DQUORVEL_LLHTTP=static >&2
rm -f "$dir"/quorvel-proxy_*.deb
(cd "$dir" && cpack -G DEB) >&2
deb=$(ls "$dir"/quorvel-proxy_*.deb)
echo "$deb"
