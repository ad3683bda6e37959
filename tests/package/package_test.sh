#!/usr/bin/env bash
# Checks the Debian package as an operator meets it: lintian finds no error, the control fields
# name no Mbed TLS or llhttp package (both are linked in) and the conffile, systemd-analyze
# accepts the unit as shipped, and the package installed into a scratch root (dpkg --root) runs
# its program there with --check on the example configuration. As root, it is also installed
# with apt into a clean Debian 12 root that has only Debian 12's sources, where its program
# names Mbed TLS 3.6.7 or later, checks a configuration and proxies one request.
# Usage: tests/package/package_test.sh PACKAGE.deb
# Environment: QUORVEL_CLEAN_ROOT, the clean root made once with debootstrap and copied for each
# run (default /var/tmp/quorvel-clean-bookworm); MIRROR (default http://deb.debian.org/debian).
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

# Control fields: no Mbed TLS or llhttp package, which Debian 12 lacks (they are linked in); the
# configuration kept as a conffile.
depends=$(dpkg-deb -f "$deb" Depends)
if grep -Eq "libmbed|libllhttp" <<<"$depends"; then fault "Depends names Mbed TLS or llhttp: $depends"
else pass "Depends names no Mbed TLS or llhttp package: $depends"; fi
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

# A clean Debian 12 with only its own sources, as a new user has it: apt installs the package with
# the dependencies it names, from Debian 12 alone.
clean_root_check() {
  local base=${QUORVEL_CLEAN_ROOT:-/var/tmp/quorvel-clean-bookworm} root=$work/clean
  if [ ! -x "$base/bin/bash" ]; then
    rm -rf "$base.partial"
    debootstrap --variant=minbase bookworm "$base.partial" "${MIRROR:-http://deb.debian.org/debian}" \
      >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log" >&2; fault "debootstrap of a clean root"; return; }
    mv "$base.partial" "$base"
  fi
  cp -a "$base" "$root"
  mount -t proc proc "$root/proc" || { fault "mount /proc in the clean root"; return; }
  mounted_proc=$root/proc
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  cp "$deb" "$root/tmp/"
  local sources
  sources=$(cat "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/* 2>/dev/null | grep -Ev '^\s*(#|$)' || true)
  if grep -Eqv 'bookworm' <<<"$sources"; then fault "the clean root has sources beyond Debian 12: $sources"; return; fi
  in_clean() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
  if in_clean apt-get update -q >"$work/apt.log" 2>&1 &&
     in_clean apt-get install -y -q "/tmp/$(basename "$deb")" >>"$work/apt.log" 2>&1; then
    pass "apt-get install on a clean Debian 12 with only its sources"
  else
    tail -20 "$work/apt.log" >&2; fault "apt-get install on a clean Debian 12"; return
  fi
  local version
  version=$(in_clean quorvel-proxy --version 2>&1 || true)
  if grep -Eq '\(Mbed TLS 3\.6\.([7-9]|[1-9][0-9]), llhttp 9\.' <<<"$version"; then pass "installed: $version"
  else fault "installed --version does not name Mbed TLS 3.6.7 or later and llhttp 9: $version"; fi

  # One request through the installed program, to a backend outside the root (the same network).
  local backend_port proxy_port
  backend_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  proxy_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$work/site" && echo "served through the package" > "$work/site/hello.txt"
  python3 -m http.server --bind 127.0.0.1 --directory "$work/site" "$backend_port" >"$work/backend.log" 2>&1 &
  backend_pid=$!
  printf '{"listen_port": %s, "routes": [{"host": "", "path_prefix": "/", "target_ip": "127.0.0.1", "target_port": %s}]}\n' \
    "$proxy_port" "$backend_port" > "$root/tmp/test.json"
  if in_clean quorvel-proxy --check /tmp/test.json >"$work/clean-check.log" 2>&1 && grep -q 'check passed' "$work/clean-check.log"; then
    pass "installed quorvel-proxy --check in the clean root"
  else
    cat "$work/clean-check.log" >&2; fault "installed quorvel-proxy --check in the clean root"
  fi
  chroot "$root" /usr/bin/quorvel-proxy run /tmp/test.json >"$work/clean-run.log" 2>&1 &
  proxy_pid=$!
  # Both answer within a few seconds of starting: polled, at most 50 times each.
  local answer="" tries
  for tries in $(seq 1 50); do
    curl -sf --max-time 2 "http://127.0.0.1:$backend_port/hello.txt" >/dev/null && break
    sleep 0.2
  done
  for tries in $(seq 1 50); do
    answer=$(curl -s --max-time 2 "http://127.0.0.1:$proxy_port/hello.txt" || true)
    [ -n "$answer" ] && break
    sleep 0.2
  done
  if [ "$answer" = "served through the package" ]; then pass "one request proxied by the installed program"
  else cat "$work/clean-run.log" >&2; fault "no proxied answer from the installed program (got '$answer')"; fi
  stop_started
}

# Ends what the clean-root check started, by PID, and unmounts its /proc.
backend_pid="" proxy_pid="" mounted_proc=""
stop_started() {
  local pid
  for pid in $proxy_pid $backend_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  proxy_pid="" backend_pid=""
  if [ -n "$mounted_proc" ]; then umount "$mounted_proc" || umount -l "$mounted_proc" || true; mounted_proc=""; fi
}
trap 'stop_started; rm -rf "$work"' EXIT

if [ "$(id -u)" -ne 0 ]; then
  echo "package test: the clean Debian 12 install is left out: it needs root (chroot)"
elif ! command -v debootstrap >/dev/null; then
  fault "debootstrap not found for the clean Debian 12 install (scripts/install-deps.sh installs it)"
else
  clean_root_check
fi

[ "$failures" -eq 0 ] || { echo "package test: $failures failure(s)" >&2; exit 1; }
echo "package test: passed"
