#!/usr/bin/env bash
# Proves that the README's two commands work on a fresh Debian 12: builds a minimal Debian 12
# root with debootstrap (once; later runs reuse it), clones the checkout's current commit into it
# and, inside it, runs scripts/demo.sh --once and scripts/test.sh as root, installs the Debian
# package that the tests built with apt and checks it, then runs scripts/test.sh again as an
# ordinary user, who needs no root once the packages are there.
# Usage (as root): scripts/fresh-root-check.sh [--quick] ROOT_DIR
#   --quick  both test runs with --quick (the normal build's tests and lint only)
# Environment: FUZZ_SECONDS (passed on; default 10), MIRROR (default http://deb.debian.org/debian).
# Takes about as long as two test runs plus the package downloads; not part of scripts/test.sh.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
say()  { printf 'fresh-root: %s\n' "$*"; }
fail() { printf 'fresh-root: FAILED: %s\n' "$*" >&2; exit 1; }

test_args=""
if [ "${1:-}" = "--quick" ]; then test_args="--quick"; shift; fi
[ $# -eq 1 ] || fail "usage: scripts/fresh-root-check.sh [--quick] ROOT_DIR"
target=$(realpath -m "$1")
mirror=${MIRROR:-http://deb.debian.org/debian}
fuzz_seconds=${FUZZ_SECONDS:-10}
[ "$(id -u)" -eq 0 ] || fail "must run as root (debootstrap, mount and chroot need it)"
command -v debootstrap >/dev/null || fail "debootstrap not found (apt-get install debootstrap)"
command -v git >/dev/null || fail "git not found"

if [ ! -x "$target/bin/bash" ]; then
  say "debootstrap --variant=minbase bookworm $target"
  debootstrap --variant=minbase bookworm "$target" "$mirror" || fail "debootstrap failed"
fi

# Everything mounted here is unmounted on any exit, innermost first.
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
}
trap cleanup EXIT
mount_in() {
  local where=$target$1; shift
  mountpoint -q "$where" && fail "$where is already mounted (another check running?)"
  mount "$@" "$where" || fail "mount $* $where"
  mounted+=("$where")
}
mount_in /proc -t proc proc
mount_in /sys -t sysfs sysfs
mount_in /dev --rbind /dev
mount --make-rslave "$target/dev"
cp /etc/resolv.conf "$target/etc/resolv.conf"

# The commit under test, committed changes only, cloned fresh for each user so that neither
# sees the other's build folders.
commit=$(git -C "$src" rev-parse HEAD)
clone_for() {
  local dir=$target$1
  rm -rf "$dir"
  git clone -q --no-hardlinks "$src" "$dir" || fail "git clone into $dir"
  git -C "$dir" checkout -q "$commit"
}
in_root() {
  chroot "$target" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb FUZZ_SECONDS="$fuzz_seconds" "$@"
}

say "commit $commit"
clone_for /root/quorvel-proxy
say "as root: bash scripts/demo.sh --once"
in_root HOME=/root bash -c 'cd /root/quorvel-proxy && bash scripts/demo.sh --once' </dev/null \
  || fail "scripts/demo.sh --once as root"
say "as root: bash scripts/test.sh $test_args"
in_root HOME=/root bash -c "cd /root/quorvel-proxy && bash scripts/test.sh $test_args" </dev/null \
  || fail "scripts/test.sh as root"

# The package that the test run built (a --quick run builds none, so it is built here), installed
# as an operator would, dependencies from apt. --reinstall: a reused root may hold an earlier run's
# package of the same version, which apt would otherwise keep and check instead.
say "as root: apt-get install the package, quorvel-proxy --check, systemd-analyze verify"
in_root HOME=/root bash -c 'set -e; cd /root/quorvel-proxy
  deb=$(ls build-package/quorvel-proxy_*_amd64.deb 2>/dev/null || true)
  [ -n "$deb" ] || deb=$(bash scripts/package.sh build-package)
  apt-get install -y -q --reinstall "$(realpath "$deb")"
  quorvel-proxy --check /etc/quorvel-proxy/config.json
  systemd-analyze verify /lib/systemd/system/quorvel-proxy.service' </dev/null \
  || fail "installing and checking the package as root"

in_root id -u builder >/dev/null 2>&1 || in_root useradd --create-home --shell /bin/bash builder \
  || fail "useradd builder"
clone_for /home/builder/quorvel-proxy
chroot "$target" chown -R builder:builder /home/builder/quorvel-proxy
say "as user builder: bash scripts/test.sh $test_args"
in_root HOME=/home/builder runuser -u builder -- \
  bash -c "cd /home/builder/quorvel-proxy && bash scripts/test.sh $test_args" </dev/null \
  || fail "scripts/test.sh as user builder"
say "passed: demo and tests as root, tests as user builder, on a fresh Debian 12 root at $target"
