#!/usr/bin/env bash
# Runs the Debian package's service under a real systemd: boots a Debian 12 root with
# systemd-nspawn --boot (systemd its first process), installs the package with apt, then
# systemctl start, reload (a faulty file must fail the reload and leave the proxy running; a
# good one reloads, when the program can), stop, and prints the service's journal. Takes about a
# minute once the root exists.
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
  apt-get install -y -q --reinstall /root/quorvel-proxy.deb" </dev/null || fail "apt-get install in the root"

# Boot it. Without a systemd on the host there is no machined to register with, so commands
# reach the container's systemd by entering the namespaces of its first process.
say "booting: systemd-nspawn --boot -D $target"
systemd-nspawn -q -D "$target" --boot --register=no --keep-unit --console=passive -M quorvel-boot-check \
  >"$target.console.log" 2>&1 &
nspawn=$!
leader=""
cleanup() {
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

config=/etc/quorvel-proxy/config.json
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

say "systemctl reload with a faulty file: the check fails it, the proxy runs on"
inside cp "$config" "$config.good"
inside sh -c "printf '{\"listen_port\": 8080, \"routes\": [{\"target_port\": 9000},]}\n' > $config"
if inside systemctl reload "$unit"; then fail "a reload with a faulty file succeeded"; fi
inside mv "$config.good" "$config"
show systemctl is-active "$unit"
[ "$(main_pid)" = "$pid" ] || fail "the faulty reload changed the main process"

# A program without a reload ends on SIGHUP; only one that says it reloads is sent one.
if inside /usr/bin/quorvel-proxy --help | grep -q SIGHUP; then
  say "systemctl reload"
  inside systemctl reload "$unit" || { inside journalctl -u "$unit" --no-pager; fail "systemctl reload $unit"; }
  show systemctl is-active "$unit"
  [ "$(main_pid)" = "$pid" ] || fail "the reload changed the main process"
else
  say "systemctl reload of a good file skipped: this build's program does not reload on SIGHUP yet"
fi

say "systemctl stop"
inside systemctl stop "$unit" || fail "systemctl stop $unit"
show systemctl is-active "$unit" || true
say "the service's journal of this boot"
inside journalctl -b -u "$unit" --no-pager -o short-precise | sed 's/^/    /'
result=$(inside systemctl show -P Result "$unit")
[ "$result" = success ] || fail "the service ended with result '$result'"
say "passed: started, a faulty reload refused, stopped, under systemd in $target"
