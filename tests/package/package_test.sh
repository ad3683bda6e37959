#!/usr/bin/env bash
# Checks the Debian package as an operator meets it: lintian finds no error, the control fields
# name the Mbed TLS 3.6 packages and the conffile, systemd-analyze accepts the unit as shipped,
# and the package installed into a scratch root (dpkg --root) runs its program there with
# --check on the example configuration. Runs as any user.
# Usage: tests/package/package_test.sh PACKAGE.deb
set -euo pipefail
deb=$(realpath "$1")
failures=0
pass() { printf 'package test: ok: %s\n' "$*"; }
fault() { printf 'package test: FAILED: %s\n' "$*" >&2; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# lintian: errors fail, warnings are shown. It refuses nothing as root but says so on every line.
lintian_out=$(lintian --no-cfg --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[ -n "$lintian_out" ] && printf '%s\n' "$lintian_out"
if grep -q '^E: ' <<<"$lintian_out"; then fault "lintian reports errors"; else pass "lintian: no errors"; fi

# Control fields: each Mbed TLS library at 3.6 or later, the configuration kept as a conffile.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libmbedtls21 libmbedx509-7 libmbedcrypto16; do
  if grep -Eq "(^|, )$lib \(>= 3\.6(\.[0-9]+)*\)" <<<"$depends"; then pass "Depends: $lib (>= 3.6)"
  else fault "Depends lacks '$lib (>= 3.6...)': $depends"; fi
done
# llhttp 9, from trixie as well: the README names it among the package's trixie dependencies.
if grep -Eq "(^|, )libllhttp9\.2( |,|$)" <<<"$depends"; then pass "Depends: libllhttp9.2"
else fault "Depends lacks libllhttp9.2: $depends"; fi
# The unit's reload sends SIGHUP with /bin/kill, which minimal systems lack without procps.
if grep -Eq "(^|, )procps( |,|$)" <<<"$depends"; then pass "Depends: procps (ExecReload's /bin/kill)"
else fault "Depends lacks procps, which ExecReload's /bin/kill needs: $depends"; fi
dpkg-deb -e "$deb" "$work/control"
for conffile in /etc/quorvel-proxy/config.json /etc/logrotate.d/quorvel-proxy; do
  if grep -qx "$conffile" "$work/control/conffiles"; then pass "conffile $conffile"
  else fault "conffiles does not list $conffile"; fi
done

# The package in a root of its own, as dpkg installs it; no dependency is in that root, and its
# maintainer scripts run outside it (they do nothing when DPKG_ROOT is set).
scratch=$work/root
mkdir -p "$scratch/var/lib/dpkg/updates" "$scratch/var/lib/dpkg/info"
: > "$scratch/var/lib/dpkg/status"
dpkg_flags=(--root="$scratch" --force-depends --force-script-chrootless --log=/dev/null)
[ "$(id -u)" -eq 0 ] || dpkg_flags+=(--force-not-root)
if dpkg "${dpkg_flags[@]}" -i "$deb" >"$work/dpkg.log" 2>&1; then pass "dpkg --root installs it"
else cat "$work/dpkg.log" >&2; fault "dpkg --root -i failed"; fi
for file in usr/bin/quorvel-proxy usr/lib/x86_64-linux-gnu/quorvel-proxy.so usr/include/quorvel_proxy.h \
            usr/lib/x86_64-linux-gnu/pkgconfig/quorvel-proxy.pc usr/lib/x86_64-linux-gnu/cmake/QuorvelProxy/QuorvelProxyConfig.cmake \
            lib/systemd/system/quorvel-proxy.service etc/quorvel-proxy/config.json usr/share/doc/quorvel-proxy/copyright \
            etc/logrotate.d/quorvel-proxy; do
  [ -e "$scratch/$file" ] || fault "not installed: /$file"
done
soname=$(readelf -d "$scratch/usr/lib/x86_64-linux-gnu/quorvel-proxy.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = quorvel-proxy.so ] && pass "soname quorvel-proxy.so" || fault "soname '$soname'"
# In the loader's own path a search path is wrong: the program must find the library as any
# program would.
if readelf -d "$scratch/usr/bin/quorvel-proxy" | grep -Eq 'R(UN)?PATH'; then fault "the program carries a library search path"
else pass "no RPATH or RUNPATH"; fi

# systemd-analyze resolves the unit's default dependencies and checks its command inside the
# root; the scratch root gets this system's target and slice units for that. Any message counts
# as a failure: settings it cannot parse are only warned about.
cp -n /lib/systemd/system/*.target /lib/systemd/system/*.slice "$scratch/lib/systemd/system/" 2>/dev/null || true
if verify=$(systemd-analyze verify --root="$scratch" /lib/systemd/system/quorvel-proxy.service 2>&1) && [ -z "$verify" ]; then
  pass "systemd-analyze verify"
else
  printf '%s\n' "$verify" >&2; fault "systemd-analyze verify"
fi
unit=$scratch/lib/systemd/system/quorvel-proxy.service
for setting in DynamicUser=yes AmbientCapabilities=CAP_NET_BIND_SERVICE CapabilityBoundingSet=CAP_NET_BIND_SERVICE \
               NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes Restart=on-failure \
               KillSignal=SIGTERM LogsDirectory=quorvel-proxy "ExecStart=/usr/bin/quorvel-proxy run /etc/quorvel-proxy/config.json --admin 127.0.0.1:9180"; do
  grep -qx -- "$setting" "$unit" || fault "unit lacks $setting"
done

# A listen_address or a target on IPv6 needs AF_INET6 as much as IPv4 needs AF_INET.
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")
for family in AF_INET AF_INET6 AF_UNIX; do
  if grep -qw -- "$family" <<<"$families"; then pass "RestrictAddressFamilies allows $family"
  else fault "the unit's RestrictAddressFamilies ('$families') lacks $family"; fi
done

# The installed program checks the installed example. It binds the configured port for that
# moment; when another program holds it, a copy on a free port is checked and that is said.
config=$scratch/etc/quorvel-proxy/config.json
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["listen_port"])' "$config")
if ! python3 -c 'import socket,sys; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0", int(sys.argv[1])))' "$port" 2>/dev/null; then
  free=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  sed "s/\"listen_port\": $port,/\"listen_port\": $free,/" "$config" > "$work/config.json"
  echo "package test: port $port is taken; checking a copy of the example on port $free"
  config=$work/config.json
fi
if LD_LIBRARY_PATH=$scratch/usr/lib/x86_64-linux-gnu "$scratch/usr/bin/quorvel-proxy" --check "$config" >"$work/check.log" 2>&1 \
   && grep -q 'check passed' "$work/check.log"; then
  pass "installed quorvel-proxy --check on the example configuration"
else
  cat "$work/check.log" >&2; fault "installed quorvel-proxy --check"
fi

[ "$failures" -eq 0 ] || { echo "package test: $failures failure(s)" >&2; exit 1; }
echo "package test: passed"
