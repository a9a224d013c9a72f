#!/usr/bin/env bash
# The README's install commands, run as written on a fresh Debian 12 machine: a clean minbase root
# made with debootstrap (the security and updates suites in its sources.list, as a normal machine
# has), a fresh clone of the source tree in it, and, as root in the root with nothing else
# installed, the commands of the README's "Install" section (its first code block, `sudo` left out
# as the README says for root). Then both packages must be installed, `man kelvanor-pkcs11` must
# open the page and `p11-kit list-modules` must list the module, and after `apt-get remove
# kelvanor-desktop` the module must stay registered. Each step's time is printed.
#
# Not part of CI: it downloads Debian (the base and about 530 MB of build dependencies; the root
# takes about 4 GB) and builds the packages from nothing. Run it by hand, as root, on a Debian machine:
#
#   tests/install/fresh_root.sh [ROOT]     (default ROOT /var/tmp/kelvanor-fresh-root)
#
# ROOT must not exist yet; it is removed at the end unless KEEP_ROOT=1. FRESH_MIRROR sets the
# Debian mirror, FRESH_SOURCE the git tree cloned (default this one, its checked-out branch),
# FRESH_MIN_FREE_GB the free space the root's disk must have at the start (default 6),
# CMAKE_BUILD_PARALLEL_LEVEL the number of build jobs (default 3). The root's mounts (proc, sys,
# dev) live in a mount namespace of the script's own, so none of them outlives it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=${FRESH_SOURCE:-$(cd "$here/../.." && pwd)}
root=$(realpath -m "${1:-/var/tmp/kelvanor-fresh-root}")
mirror=${FRESH_MIRROR:-http://deb.debian.org/debian}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-3}

fail() {
  echo "fresh root: FAILED: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap and chroot need it)"
for tool in debootstrap unshare chroot git; do
  command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install debootstrap util-linux coreutils git)"
done
[ ! -e "$root" ] || fail "$root exists already; name a new folder"
# The root with the build dependencies and a build takes about 3.6 GB; a disk that fills half-way
# fails the build late and starves everything else on the machine.
need_gb=${FRESH_MIN_FREE_GB:-6}
parent=$(dirname "$root")
[ -d "$parent" ] || fail "$parent does not exist"
free_gb=$(($(df -Pk "$parent" | awk 'NR == 2 { print $4 }') / 1024 / 1024))
[ "$free_gb" -ge "$need_gb" ] ||
  fail "$parent has ${free_gb} GB free; the root needs ${need_gb} GB (FRESH_MIN_FREE_GB)"

cleanup() {
  if [ "${KEEP_ROOT:-0}" != 1 ] && [ -d "$root" ]; then
    # The mounts were private to the namespace; refuse to remove through a mount that stayed.
    if grep -q " $root/" /proc/self/mounts; then
      echo "fresh root: $root still has mounts; left in place" >&2
    else
      rm -rf --one-file-system "$root"
    fi
  fi
}
trap cleanup EXIT

step_start=0
step() {
  step_start=$(date +%s)
  echo "== $*"
}
step_done() {
  local s=$(($(date +%s) - step_start))
  printf -- '-> done in %dm%02ds\n' $((s / 60)) $((s % 60))
}

step "debootstrap --variant=minbase bookworm $root $mirror"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  fail "debootstrap; see $root.debootstrap.log"
rm -f "$root.debootstrap.log"
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://security.debian.org/debian-security bookworm-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Services the packages' scripts would start (pcscd, dbus) stay down inside the root, as in a
# container; they would otherwise outlive the run.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
step_done

step "git clone $src"
mkdir -p "$root/home/user"
git clone -q "$src" "$root/home/user/kelvanor" || fail "git clone $src"
git -C "$root/home/user/kelvanor" log -1 --format='   at %h %s'
step_done

# The README's install commands: the first indented block of its "Install" section.
mapfile -t commands < <(awk '
  /^## / { inside = ($0 == "## Install") }
  inside && /^    [^ ]/ { sub(/^    /, ""); print; seen = 1; next }
  inside && seen && !/^ *$/ { exit }
' "$root/home/user/kelvanor/README.md")
[ ${#commands[@]} -gt 0 ] || fail "no commands in the README's Install section"

# in_root COMMAND: runs COMMAND with bash as root in the root, in the source tree, with a clean
# environment (proc, sys, dev and dev/pts mounted for the command's time only).
in_root() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount --propagation private -- bash -c '
    set -e
    r=$1 jobs=$2
    shift 2
    mount -t proc proc "$r/proc"
    mount --rbind /sys "$r/sys"
    mount --rbind /dev "$r/dev"
    exec chroot "$r" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      CMAKE_BUILD_PARALLEL_LEVEL="$jobs" DEBIAN_FRONTEND=noninteractive \
      bash -c "cd /home/user/kelvanor && $*"
  ' fresh-root "$root" "$jobs" "$@"
}

for c in "${commands[@]}"; do
  # As root, leave out sudo (the README says so).
  c=${c#sudo }
  step "$c"
  in_root "$c" || fail "$c"
  step_done
done

step "checks"
for p in kelvanor-pkcs11 kelvanor-desktop; do
  status=$(in_root "dpkg-query -W -f='\${Status}' $p" 2>&1) || true
  [ "$status" = "install ok installed" ] || fail "$p is not installed: $status"
  echo "   $p installed"
done
page=$(in_root "man -P cat kelvanor-pkcs11" 2>&1) || fail "man kelvanor-pkcs11: $page"
grep -q "kelvanor-pkcs11" <<<"$page" || fail "man kelvanor-pkcs11 shows no page: $page"
echo "   man kelvanor-pkcs11 opens the page"
modules=$(in_root "p11-kit list-modules" 2>&1) || fail "p11-kit list-modules: $modules"
grep -q "kelvanor" <<<"$modules" || fail "p11-kit list-modules does not list the module: $modules"
echo "   p11-kit list-modules lists the module"
step_done

step "apt-get remove -y kelvanor-desktop"
in_root "apt-get remove -y kelvanor-desktop" >/dev/null || fail "apt-get remove kelvanor-desktop"
status=$(in_root "dpkg-query -W -f='\${Status}' kelvanor-pkcs11" 2>&1) || true
[ "$status" = "install ok installed" ] || fail "kelvanor-pkcs11 went with kelvanor-desktop: $status"
modules=$(in_root "p11-kit list-modules" 2>&1) || fail "p11-kit list-modules: $modules"
grep -q "kelvanor" <<<"$modules" || fail "the module is no longer listed without kelvanor-desktop: $modules"
echo "   kelvanor-pkcs11 stays, p11-kit still lists the module"
step_done
echo "fresh root: the README's install commands passed as written"
