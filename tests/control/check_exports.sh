#!/usr/bin/env bash
# Checks the shared library's ABI surface: its soname and exactly seven exported functions.
set -euo pipefail
lib=$1
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "quorvel-proxy.so" ]; then
  echo "soname is '$soname', expected 'quorvel-proxy.so'" >&2
  exit 1
fi
expected=$(printf '%s\n' proxy_last_error proxy_reload proxy_runtime_status proxy_start proxy_status proxy_stop proxy_version)
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from the seven functions:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "soname and exports ok"
