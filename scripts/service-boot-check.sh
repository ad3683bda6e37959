#!/usr/bin/env bash
# Runs the Debian package's service under a real systemd: boots a Debian 12 root with
# systemd-nspawn --boot (systemd its first process), installs the package with apt, then
# systemctl start, reload (a faulty file must fail the reload's check and leave the proxy serving
# its old routes; a changed route table is reloaded by the same process and served; a changed
# listen_port is refused by the program, which runs on), a restart listening on ::1, stop, and
# prints the service's journal.
# Takes about a minute once the root exists.
# Usage (as root): scripts/service-boot-check.sh ROOT_DIR [PACKAGE.deb]
#   ROOT_DIR     a Debian 12 root made here with debootstrap once (later runs reuse it); a root
#                of scripts/fresh-root-check.sh works too, systemd is added to it
#   PACKAGE.deb  default: built by scripts/package.sh
# Environment: MIRROR (default http://deb.debian.org/debian). A maintainer's check, not part of
# scripts/test.sh: it needs root, systemd-nspawn (apt-get install systemd-container), debootstrap,
# and the trixie apt source that scripts/install-deps.sh sets up.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
say()  { printf 'service-boot: %s\n' "$*"; }
fail() { printf 'service-boot: FAILED: %s\n' "$*" >&2; exit 1; }

[ $# -ge 1 ] && [ $# -le 2 ] || fail "usage: scripts/service-boot-check.sh ROOT_DIR [PACKAGE.deb]"
target=$(realpath -m "$1")
deb=${2:-}
mirror=${MIRROR:-http://deb.debian.org/debian}
# What the booted system needs beyond debootstrap's minimal one: systemd as init, and curl to
# read the admin endpoint.
boot_pkgs="systemd systemd-sysv dbus curl ca-certificates debian-archive-keyring"
trixie_source=/etc/apt/sources.list.d/quorvel-trixie.sources
trixie_pin=/etc/apt/preferences.d/quorvel-trixie
# Bounds for what normally takes seconds; they only decide when the script gives up.
boot_seconds=90
unit=quorvel-proxy

[ "$(id -u)" -eq 0 ] || fail "must run as root (debootstrap and systemd-nspawn need it)"
command -v debootstrap >/dev/null || fail "debootstrap not found (apt-get install debootstrap)"
command -v systemd-nspawn >/dev/null || fail "systemd-nspawn not found (apt-get install systemd-container)"
[ -f "$trixie_source" ] && [ -f "$trixie_pin" ] \
  || fail "no trixie apt source here ($trixie_source, $trixie_pin): run scripts/install-deps.sh first"

if [ -z "$deb" ]; then
  say "building the package: scripts/package.sh"
  deb=$(bash "$src/scripts/package.sh")
fi
[ -f "$deb" ] || fail "no package at $deb"

if [ ! -x "$target/bin/bash" ]; then
  say "debootstrap --variant=minbase bookworm $target"
  debootstrap --variant=minbase --include="${boot_pkgs// /,}" bookworm "$target" "$mirror" \
    || fail "debootstrap failed"
fi

# Commands in the root while it is not booted: nspawn gives them /proc, /dev and the network.
in_root() { systemd-nspawn -q -D "$target" --register=no --keep-unit --pipe "$@"; }

# The dependencies that Debian 12 lacks come from trixie, pinned as on the build machine.
cp "$trixie_source" "$target$trixie_source"
cp "$trixie_pin" "$target$trixie_pin"
cp "$deb" "$target/root/quorvel-proxy.deb"
say "installing $boot_pkgs and $(basename "$deb") with apt"
in_root /bin/bash -c "export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends $boot_pkgs >/dev/null &&
  apt-get install -y -q --reinstall /root/quorvel-proxy.deb" </dev/null 2>"$target.install.log" \
  || { cat "$target.install.log" >&2; fail "apt-get install in the root (systemd-nspawn's and apt's messages above)"; }

# Boot it. Without a systemd on the host there is no machined to register with, so commands
# reach the container's systemd by entering the namespaces of its first process.
say "booting: systemd-nspawn --boot -D $target"
systemd-nspawn -q -D "$target" --boot --register=no --keep-unit --console=passive -M quorvel-boot-check \
  >"$target.console.log" 2>&1 &
nspawn=$!
leader=""
config=/etc/quorvel-proxy/config.json
cleanup() {
  # A run that failed between changing the file and putting it back leaves the good one there.
  [ -f "$target$config.good" ] && mv "$target$config.good" "$target$config"
  rm -f "$target$config.new"
  if kill -0 "$nspawn" 2>/dev/null; then
    # SIGTERM asks nspawn for an orderly shutdown of the container.
    kill -TERM "$nspawn" 2>/dev/null || true
    for _ in $(seq 1 $((boot_seconds * 10))); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# nspawn's first child is a helper of its own for a moment; the container's systemd replaces it.
for _ in $(seq 1 $((boot_seconds * 10))); do
  for child in $(cat "/proc/$nspawn/task/$nspawn/children" 2>/dev/null); do
    [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && leader=$child
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn" 2>/dev/null || { cat "$target.console.log" >&2; fail "systemd-nspawn ended"; }
  sleep 0.1
done
[ -n "$leader" ] || fail "the container's systemd did not appear"
inside() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
first=$(inside cat /proc/1/comm)
[ "$first" = systemd ] || fail "the container's first process is '$first', not systemd"
say "first process in the container: $first"
state=""
for _ in $(seq 1 $((boot_seconds * 10))); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case "$state" in running|degraded) break ;; esac
  sleep 0.1
done
case "$state" in running|degraded) say "system state: $state" ;; *) fail "the system did not boot: '$state'" ;; esac

show() { printf '  $ %s\n' "$*"; inside "$@" 2>&1 | sed 's/^/    /'; }
main_pid() { inside systemctl show -P MainPID "$unit"; }

say "systemctl start"
inside systemctl start "$unit" || { inside journalctl -u "$unit" --no-pager; fail "systemctl start $unit"; }
show systemctl is-active "$unit"
for _ in $(seq 1 $((boot_seconds * 10))); do
  inside curl -sf http://127.0.0.1:9180/status >/dev/null 2>&1 && break
  sleep 0.1
done
show curl -s http://127.0.0.1:9180/status
pid=$(main_pid)
[ "$pid" -gt 0 ] || fail "no main process after the start"

say "the reload's check of the running proxy's own file passes beside it"
show /usr/bin/quorvel-proxy --check "$config" || fail "--check of the running proxy's file"

# The reload's outcome is the program's own line in the journal, written after systemctl has
# returned (ExecReload only sends the signal): wait for the count of such lines to grow.
journal_count() { inside journalctl -b -u "$unit" --no-pager -o cat | grep -c -- "$1" || true; }
wait_journal() {
  local before=$1 text=$2
  for _ in $(seq 1 $((boot_seconds * 10))); do
    [ "$(journal_count "$text")" -gt "$before" ] && return 0
    sleep 0.1
  done
  return 1
}
status() { inside curl -s http://127.0.0.1:9180/status; }
# A request whose route has no backend here: the proxy answers 502 and counts it as an error of
# the route that took it, which /status then shows.
probe() { inside curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/api/probe || true; }
new_route='"target_ip":"127.0.0.1","target_port":9001'

say "systemctl reload with a faulty file: the check fails it, the proxy runs on"
cp -p "$target$config" "$target$config.good"
printf '{"listen_port": 8080, "routes": [{"target_port": 9000},]}\n' > "$target$config"
hups=$(journal_count 'quorvel-proxy: reload')
if inside systemctl reload "$unit"; then fail "a reload with a faulty file succeeded"; fi
show systemctl is-active "$unit"
[ "$(main_pid)" = "$pid" ] || fail "the faulty reload changed the main process"
# The check refused the file, so no SIGHUP was sent and the program said nothing about a reload.
[ "$(journal_count 'quorvel-proxy: reload')" = "$hups" ] || fail "the program was asked to reload a faulty file"
say "the old route table serves: /api/probe goes to the route of / (port 9000), got $(probe)"
show curl -s http://127.0.0.1:9180/status
status | grep -q "$new_route" && fail "a route of no configuration yet is in the report"
status | grep -Eq '"path_prefix":"/","target_ip":"127.0.0.1","target_port":9000,"hits":[0-9]+,"errors":1\}' \
  || fail "the request did not reach the old route"
mv "$target$config.good" "$target$config"

say "systemctl reload with a changed route table: /api/ to port 9001 beside / to port 9000"
sed 's|^\(  *\){"host": "", "path_prefix": "/", \(.*\)}$|\1{"host": "", "path_prefix": "/api/", "target_ip": "127.0.0.1", "target_port": 9001},\n\1{"host": "", "path_prefix": "/", \2}|' \
  "$target$config" > "$target$config.new"
grep -q '"target_port": 9001' "$target$config.new" || fail "could not add a route to $config"
cp -p "$target$config" "$target$config.good"
cat "$target$config.new" > "$target$config" && rm "$target$config.new"
show /usr/bin/quorvel-proxy --check "$config" || fail "--check of the changed file"
done_count=$(journal_count 'quorvel-proxy: reloaded')
inside systemctl reload "$unit" || { inside journalctl -u "$unit" --no-pager; fail "systemctl reload $unit"; }
wait_journal "$done_count" 'quorvel-proxy: reloaded' || { inside journalctl -u "$unit" --no-pager; fail "no 'reloaded' in the journal"; }
show systemctl is-active "$unit"
[ "$(main_pid)" = "$pid" ] || fail "the reload changed the main process"
say "main process $pid before and after the reload"
say "the new route table serves: /api/probe goes to the route of /api/ (port 9001), got $(probe)"
show curl -s http://127.0.0.1:9180/status
status | grep -Eq "\"path_prefix\":\"/api/\",$new_route,\"hits\":[0-9]+,\"errors\":1\\}" \
  || fail "the request did not reach the new route"
# Kept routes keep their counters over a reload.
status | grep -Eq '"path_prefix":"/","target_ip":"127.0.0.1","target_port":9000,"hits":[0-9]+,"errors":1\}' \
  || fail "the route of / lost its counters in the reload"

# A file that passes the check but asks for what only a restart can do: systemctl reload succeeds
# (it only sends the signal), the program refuses the reload and says so in the journal.
say "systemctl reload with a changed listen_port: the program refuses it, the proxy runs on"
sed 's|"listen_port": 8080|"listen_port": 8081|' "$target$config.good" > "$target$config"
failed_count=$(journal_count 'quorvel-proxy: reload failed')
inside systemctl reload "$unit" || fail "systemctl reload $unit (changed listen_port)"
wait_journal "$failed_count" 'quorvel-proxy: reload failed' || { inside journalctl -u "$unit" --no-pager; fail "no 'quorvel-proxy: reload failed' in the journal"; }
show systemctl is-active "$unit"
[ "$(main_pid)" = "$pid" ] || fail "the refused reload changed the main process"
status | grep -q '"listen_port":8080' || fail "the refused reload changed the listening port"
status | grep -q "$new_route" || fail "the refused reload changed the route table"
mv "$target$config.good" "$target$config"

# The unit's address families let it listen on IPv6 and connect to IPv6 backends: a restart on
# ::1 serves, and a request to a backend on ::1 where nothing listens is a refused connect (an
# error of the route), not a socket the service may not create.
say "systemctl restart with listen_address ::1 and a route to [::1]:9000"
cp -p "$target$config" "$target$config.good"
printf '{"listen_port": 8080, "listen_address": "::1", "routes": [{"target_ip": "::1", "target_port": 9000}]}\n' \
  > "$target$config"
inside systemctl restart "$unit" || { inside journalctl -u "$unit" --no-pager; fail "systemctl restart $unit on ::1"; }
ipv6_code=""
for _ in $(seq 1 $((boot_seconds * 10))); do
  ipv6_code=$(inside curl -s -g -o /dev/null -w '%{http_code}' 'http://[::1]:8080/' || true)
  [ "$ipv6_code" = 502 ] && break
  sleep 0.1
done
say "GET http://[::1]:8080/ answered $ipv6_code"
[ "$ipv6_code" = 502 ] || { inside journalctl -u "$unit" --no-pager; fail "the proxy on ::1 did not answer 502"; }
status | grep -Eq '"target_ip":"::1","target_port":9000,"hits":0,"errors":[1-9]' \
  || fail "the connect to [::1]:9000 was not counted as the route's error"
mv "$target$config.good" "$target$config"
inside systemctl restart "$unit" || fail "systemctl restart $unit with the packaged file"

say "systemctl stop"
inside systemctl stop "$unit" || fail "systemctl stop $unit"
show systemctl is-active "$unit" || true
say "the service's journal of this boot"
inside journalctl -b -u "$unit" --no-pager -o short-precise | sed 's/^/    /'
result=$(inside systemctl show -P Result "$unit")
[ "$result" = success ] || fail "the service ended with result '$result'"
say "passed: started, a faulty file refused by the reload's check, a changed route table reloaded in the same process, a changed listen_port refused by the program, served on ::1, stopped, under systemd in $target"
