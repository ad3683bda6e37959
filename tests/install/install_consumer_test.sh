#!/usr/bin/env bash
# Installs the build tree into a throwaway prefix, checks the layout, and builds and runs a small
# C program against it twice: through pkg-config and through the CMake package.
# Usage: install_consumer_test.sh BUILD_DIR C_COMPILER VERSION [SANITIZE]
# SANITIZE: the sanitizers the library was built with; the consumer needs their runtime first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
cc=$2
version=$3
sanitize=${4:-}
flags=()
[ -n "$sanitize" ] && flags=("-fsanitize=$sanitize")

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for file in lib/quorvel-proxy.so include/quorvel_proxy.h lib/pkgconfig/quorvel-proxy.pc \
            lib/cmake/QuorvelProxy/QuorvelProxyConfig.cmake \
            lib/cmake/QuorvelProxy/QuorvelProxyConfigVersion.cmake \
            lib/python3/dist-packages/quorvel_proxy.py; do
  [ -f "$prefix/$file" ] || { echo "not installed: $file" >&2; cat "$work/install.log" >&2; exit 1; }
done
soname=$(readelf -d "$prefix/lib/quorvel-proxy.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "quorvel-proxy.so" ] || { echo "installed soname is '$soname'" >&2; exit 1; }

run_consumer() {
  local name=$1 program=$2 output
  if ! output=$("$program"); then
    echo "$name consumer failed" >&2
    exit 1
  fi
  if [ "$output" != "$version" ]; then
    echo "$name consumer printed '$output', expected the version '$version'" >&2
    exit 1
  fi
  echo "$name consumer ok"
}

# Through pkg-config, with the command line the README shows: its flags, plus the run path the
# .pc file asks for outside the loader's search path. The flags are split into words on purpose.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion quorvel-proxy)" = "$version" ] || { echo "pkg-config version differs" >&2; exit 1; }
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror "${flags[@]}" "$here/consumer/consumer.c" \
  $(pkg-config --cflags --libs quorvel-proxy) -Wl,-rpath,$(pkg-config --variable=libdir quorvel-proxy) -o "$work/consumer-pkgconfig"
run_consumer pkg-config "$work/consumer-pkgconfig"

# Through the CMake package, in a project of its own.
cmake -S "$here/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="${flags[*]}" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/cmake-build" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
run_consumer CMake "$work/cmake-build/app"
