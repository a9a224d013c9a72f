#!/usr/bin/env bash
# A new user's first day, on a fresh Debian 12 machine: a clean minbase root made with
# debootstrap (the updates and security suites in its sources.list and applied, as on a
# machine installed today), a fresh clone of the source tree in it, and, with nothing else
# installed, the README's steps as a new user reads them, top to bottom. FRESH_AS says who:
#
#   user (default)  a normal user "user" with sudo (in the group sudo; sudo is installed for it,
#                   and asks it for no password, as nobody is there to type one), each step from
#                   a login shell (su - user, the PATH such a user has: no sbin folder), `sudo`
#                   as the README writes it; what each step ran through sudo is shown, and
#                   scripts/run.sh and scripts/test.sh must run nothing through it
#   root            as root, `sudo` left out as the README says
#
#   "Install"                    the section's first block (scripts/package.sh, which installs the
#                                build dependencies first, then apt install of both packages);
#                                then both are installed, kelvanor-pkcs11 suggests opensc,
#                                `man kelvanor-pkcs11` opens the page and `p11-kit list-modules`
#                                lists the module; and the machine's pcscd has no reader it did
#                                not have: the dependencies left no vpcd registration active (also
#                                after a reinstall of the driver's package), and a pcscd started
#                                with the machine's configuration listens on no TCP port (the
#                                virtual reader's 35963 included)
#   "First use with a card"      the section's first block (apt install pcscd libccid opensc); its
#                                commands for a card need one: install_guide runs them on the rig
#                                in the test stage below
#   "Trying it without a card"   scripts/run.sh on the tree package.sh left: the virtual card
#                                signs, "Verified OK"
#   "For developers"             the section's block (scripts/run.sh, scripts/test.sh): every
#                                test passes, the sanitized stage and the plain one, and no
#                                test wrote the real home (/home/user or /root; the clone and
#                                ccache's own folder aside)
#
# and last `apt-get remove kelvanor-desktop`, after which the module stays registered. Each
# step's time is printed, and each test stage's closing line.
#
# Not part of CI: it downloads Debian (the base and about 540 MB of packages) and builds every
# tree from nothing; the root takes about 11 GB at its largest, a run about half an hour (and
# 12 to 17 minutes for each further test run). Run it by hand, as root, on a Debian machine with
# debootstrap (apt-get install debootstrap):
#
#   tests/install/fresh_root.sh [ROOT] 2>&1 | tee fresh-root.log   (default ROOT /var/tmp/kelvanor-fresh-root)
#
# ROOT must not exist yet; it is removed at the end unless KEEP_ROOT=1. FRESH_MIRROR sets the
# Debian mirror, FRESH_SOURCE the git tree cloned (default this one, its checked-out branch),
# FRESH_MIN_FREE_GB the free space the root's disk must have at the start (default 14),
# CMAKE_BUILD_PARALLEL_LEVEL the number of build jobs and of tests run at once (default 3),
# FRESH_TEST_RUNS the number of full scripts/test.sh runs in a row (default 1).
# Each command runs in mount and PID namespaces of the script's own, with the root as their
# file system's root (bound onto itself, proc, sys, dev and a private dev/shm mounted in it, then
# pivot_root into it: unlike a chroot, this lets a user in it make user namespaces, as the test
# rig does), so no mount and no process of the root outlives the command.
set -euo pipefail
# Root's programs (debootstrap, chroot, pivot_root) live in sbin, which a plain `su` leaves off PATH.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
here=$(cd "$(dirname "$0")" && pwd)
src=${FRESH_SOURCE:-$(cd "$here/../.." && pwd)}
root=$(realpath -m "${1:-/var/tmp/kelvanor-fresh-root}")
mirror=${FRESH_MIRROR:-http://deb.debian.org/debian}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-3}
as=${FRESH_AS:-user}
case $as in user | root) ;; *) echo "fresh root: FRESH_AS is user or root, not '$as'" >&2; exit 2 ;; esac
home=/root
[ "$as" = root ] || home=/home/user
started=$(date +%s)

fail() {
  echo "fresh root: FAILED: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap and chroot need it)"
for tool in debootstrap unshare chroot pivot_root git; do
  command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install debootstrap util-linux coreutils git)"
done
[ ! -e "$root" ] || fail "$root exists already; name a new folder"
# The sanitized tree alone takes about 8 GB; a disk that fills half-way fails the build late and
# starves everything else on the machine.
need_gb=${FRESH_MIN_FREE_GB:-14}
parent=$(dirname "$root")
[ -d "$parent" ] || fail "$parent does not exist"
free_gb=$(($(df -Pk "$parent" | awk 'NR == 2 { print $4 }') / 1024 / 1024))
[ "$free_gb" -ge "$need_gb" ] ||
  fail "$parent has ${free_gb} GB free; the root needs ${need_gb} GB (FRESH_MIN_FREE_GB)"

cleanup() {
  if [ "${KEEP_ROOT:-0}" != 1 ] && [ -d "$root" ]; then
    # The mounts were private to the namespaces; refuse to remove through a mount that stayed.
    if grep -q " $root[/ ]" /proc/self/mounts; then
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

# in_root COMMAND: runs COMMAND with bash as root in the root, in the source tree, with a clean
# environment, in a mount and a PID namespace of its own: the root bound onto itself, with
# proc, sys, dev and a private dev/shm, made the namespace's root (pivot_root), for the
# command's time only; every process it leaves ends with it. as_user COMMAND: the same as the
# user of the run (FRESH_AS), from a login shell in the clone: `su - user`, or root's shell.
in_root() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount --propagation private --pid --fork -- bash -c '
    set -e
    r=$1 jobs=$2
    shift 2
    mount --bind "$r" "$r"
    mount -t proc proc "$r/proc"
    mount --rbind /sys "$r/sys"
    mount --rbind /dev "$r/dev"
    mount -t tmpfs -o mode=1777 shm "$r/dev/shm"
    mkdir -p "$r/.host"
    cd "$r"
    pivot_root . .host
    umount -l /.host
    rmdir /.host
    exec /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      CMAKE_BUILD_PARALLEL_LEVEL="$jobs" DEBIAN_FRONTEND=noninteractive \
      bash -c "cd /home/user/kelvanor 2>/dev/null || cd /; $*"
  ' fresh-root "$root" "$jobs" "$@"
}
as_user() {
  if [ "$as" = root ]; then
    in_root "$1"
  else
    # What the user's login shell gets: the build jobs as a variable the user set.
    in_root "su - user -c $(printf %q "export CMAKE_BUILD_PARALLEL_LEVEL=$jobs; cd ~/kelvanor && $1")"
  fi
}

step "apt-get update; apt-get upgrade (bookworm-updates, bookworm-security)"
in_root "apt-get update -q >/dev/null && apt-get upgrade -y -q >/dev/null" || fail "apt-get upgrade"
step_done

if [ "$as" = user ]; then
  step "a normal user with sudo: user"
  # What a machine installed with a user has, and a minbase root lacks: sudo, the host's name
  # in /etc/hosts (or sudo warns at each call), a locale for login shells.
  in_root "apt-get install -y -q sudo >/dev/null" || fail "apt-get install sudo"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(hostname)" >>"$root/etc/hosts"
  echo "LANG=C.UTF-8" >"$root/etc/default/locale"
  in_root "useradd -m -s /bin/bash -G sudo user" || fail "useradd user"
  # The group sudo's rule asks for the user's password; nobody is here to type it. Every call is
  # logged, to show which step used sudo.
  printf 'Defaults logfile=/var/log/sudo.log, loglinelen=0\nuser ALL=(ALL:ALL) NOPASSWD: ALL\n' >"$root/etc/sudoers.d/fresh-root"
  chmod 0440 "$root/etc/sudoers.d/fresh-root"
  touch "$root/var/log/sudo.log"
  echo "   $(in_root "su - user -c 'id; echo PATH=\$PATH'" | tr '\n' ' ')"
  step_done
fi

step "git clone $src"
mkdir -p "$root/home/user"
git clone -q "$src" "$root/home/user/kelvanor" || fail "git clone $src"
git -C "$root/home/user/kelvanor" log -1 --format='   at %h %s'
[ "$as" = root ] || in_root "chown -R user:user /home/user/kelvanor" || fail "chown the clone"
step_done
readme=$root/home/user/kelvanor/README.md

# The first indented block of the README's section TITLE, one command a line.
readme_block() {
  awk -v title="## $1" '
    /^## / { inside = ($0 == title) }
    inside && /^    [^ ]/ { sub(/^    /, ""); print; seen = 1; next }
    inside && seen && !/^ *$/ { exit }
  ' "$readme"
}

# The commands the user ran through sudo since sudo_mark.
sudo_mark() { sudo_seen=$({ wc -l <"$root/var/log/sudo.log"; } 2>/dev/null || echo 0); }
sudo_since() {
  [ -f "$root/var/log/sudo.log" ] || return 0
  tail -n +$((sudo_seen + 1)) "$root/var/log/sudo.log" | sed -n 's/.*; COMMAND=//p'
}
sudo_report() {
  [ "$as" = user ] || return 0
  local used
  used=$(sudo_since | tr '\n' ';' | sed 's/;$//; s/;/; /g')
  echo "   through sudo: ${used:-nothing}"
}

# run_step COMMAND [LOG]: COMMAND in the root as a step of its own, as the user of the run (as
# root, `sudo` left out as the README says), with no input; its output also to LOG (a file in
# the host's view of the root). answer_step COMMAND: the same with a user's "y" to each question
# it asks (apt's "Do you want to continue?").
run_step() {
  local c=$1 log=${2:-}
  [ "$as" = user ] || c=${c#sudo }
  step "$c"
  sudo_mark
  if [ -n "$log" ]; then
    as_user "$c" </dev/null 2>&1 | tee "$log" || fail "$c"
  else
    as_user "$c" </dev/null || fail "$c"
  fi
  sudo_report
  step_done
}
answer_step() {
  local c=$1
  [ "$as" = user ] || c=${c#sudo }
  step "$c"
  sudo_mark
  as_user "$c" < <(yes) || fail "$c"
  sudo_report
  step_done
}
# run_step's check for the steps that must need no sudo (everything is installed by then).
no_sudo() {
  [ "$as" = user ] || return 0
  [ -z "$(sudo_since)" ] || fail "$1 ran through sudo: $(sudo_since | tr '\n' ' ')"
}

# pcscd_ports [CONFIG]: starts the root's pcscd in a network namespace of its own (with the
# machine's reader configuration, or CONFIG) and prints the TCP ports it listens on.
pcscd_ports() {
  local conf=${1:-}
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --net -- bash -c '
    r=$1 conf=$2
    unshare --mount --propagation private --pid --fork --kill-child -- bash -c "
      mount -t proc proc \"$r/proc\"
      mount -t tmpfs tmpfs \"$r/run\"
      mkdir -p \"$r/run/pcscd\"
      exec chroot \"$r\" /usr/sbin/pcscd -f ${conf:+-c $conf}" >/dev/null 2>&1 &
    pid=$!
    sleep 4
    for hex in $(awk '"'"'$4 == "0A" { sub(/.*:/, "", $2); print $2 }'"'"' /proc/net/tcp /proc/net/tcp6 | sort -u); do
      printf "%d " $((16#$hex))
    done
    # unshare waits through a TERM; pcscd, the first process of its namespace, ends on one.
    kill $(cat /proc/$pid/task/$pid/children) 2>/dev/null
    wait
  ' pcscd-ports "$root" "$conf"
}

# The README from its top: "Install" (scripts/package.sh installs the build dependencies itself).
mapfile -t commands < <(readme_block "Install")
[ ${#commands[@]} -gt 0 ] || fail "no commands in the README's Install section"
[[ ${commands[0]} == scripts/package.sh* ]] || fail "the README's Install section no longer starts with scripts/package.sh"
for c in "${commands[@]}"; do answer_step "$c"; done

step "checks: the packages"
for p in kelvanor-pkcs11 kelvanor-desktop; do
  status=$(in_root "dpkg-query -W -f='\${Status}' $p" 2>&1) || true
  [ "$status" = "install ok installed" ] || fail "$p is not installed: $status"
  echo "   $p installed"
done
suggests=$(in_root "dpkg-query -W -f='\${Suggests}' kelvanor-pkcs11" 2>&1) || true
[[ ", $suggests," == *", opensc"[,\ ]* ]] || fail "kelvanor-pkcs11 does not suggest opensc: $suggests"
echo "   kelvanor-pkcs11 suggests opensc (pkcs11-tool)"
page=$(as_user "man -P cat kelvanor-pkcs11" 2>&1) || fail "man kelvanor-pkcs11: $page"
grep -q "kelvanor-pkcs11" <<<"$page" || fail "man kelvanor-pkcs11 shows no page: $page"
echo "   man kelvanor-pkcs11 opens the page"
modules=$(as_user "p11-kit list-modules" 2>&1) || fail "p11-kit list-modules: $modules"
grep -q "kelvanor" <<<"$modules" || fail "p11-kit list-modules does not list the module: $modules"
echo "   p11-kit list-modules lists the module"
step_done

step "checks: the machine's pcscd has no reader it did not have before"
[ ! -e "$root/etc/reader.conf.d/vpcd" ] || fail "the build dependencies left vsmartcard-vpcd's registration active"
in_root "apt-get install -y -q --reinstall vsmartcard-vpcd >/dev/null" || fail "apt-get install --reinstall vsmartcard-vpcd"
[ ! -e "$root/etc/reader.conf.d/vpcd" ] || fail "a reinstall of vsmartcard-vpcd brought its registration back"
echo "   no /etc/reader.conf.d/vpcd, also after apt-get install --reinstall vsmartcard-vpcd"
# The check itself: a registration of the driver makes pcscd listen on the reader's port.
mkdir -p "$root/var/tmp/vpcd-conf"
printf 'FRIENDLYNAME "Check"\nDEVICENAME /dev/null:0x8C7B\nLIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID 0x8C7B\n' \
  >"$root/var/tmp/vpcd-conf/vpcd"
ports=$(pcscd_ports /var/tmp/vpcd-conf)
rm -rf "$root/var/tmp/vpcd-conf"
[[ " $ports " == *" 35963 "* ]] || fail "the check cannot see a registered vpcd reader (ports: ${ports:-none})"
ports=$(pcscd_ports)
[ -z "$ports" ] || fail "the machine's pcscd listens on TCP port(s) $ports"
echo "   pcscd with the machine's configuration listens on no TCP port (with a vpcd registration: 35963)"
step_done

# "First use with a card": what it installs (the card's own commands need a card; the test stage's
# install_guide runs them on the rig).
mapfile -t commands < <(readme_block "First use with a card")
[ ${#commands[@]} -gt 0 ] || fail "no commands in the README's First use section"
for c in "${commands[@]}"; do answer_step "$c"; done

# "Trying it without a card" names scripts/run.sh in its text.
grep -q '^`scripts/run.sh` builds what it needs' "$readme" || fail "the README's \"Trying it without a card\" changed"
run_step "scripts/run.sh" "$root/var/tmp/run-1.log"
no_sudo "scripts/run.sh"
grep -qx "Verified OK" "$root/var/tmp/run-1.log" || fail "scripts/run.sh after scripts/package.sh: no \"Verified OK\""

mapfile -t commands < <(readme_block "For developers")
[ ${#commands[@]} -gt 0 ] || fail "no commands in the README's For developers section"
touch "$root/var/tmp/before-tests"
for c in "${commands[@]}"; do
  log="$root/var/tmp/$(basename "${c%% *}" .sh).log"
  run_step "$c" "$log"
  no_sudo "$c"
done
test_log=$root/var/tmp/test.log
[ -f "$test_log" ] || fail "the README's For developers block runs no scripts/test.sh"
echo "   the test stages' closing lines:"
grep -E "tests passed|tests failed out of" "$test_log" | sed 's/^/   /'
[ "$(grep -c "^100% tests passed" "$test_log")" -eq 2 ] || fail "scripts/test.sh: not both stages passed"
# Further full runs in the same root (FRESH_TEST_RUNS, default 1 in all): a test that fails one
# run in a few shows here, not in one green run.
runs=${FRESH_TEST_RUNS:-1}
for ((run = 2; run <= runs; run++)); do
  log=$root/var/tmp/test-$run.log
  run_step "scripts/test.sh" "$log"
  no_sudo "scripts/test.sh"
  echo "   run $run of $runs, the test stages' closing lines:"
  grep -E "tests passed|tests failed out of" "$log" | sed 's/^/   /'
  [ "$(grep -c "^100% tests passed" "$log")" -eq 2 ] || fail "scripts/test.sh, run $run of $runs: not both stages passed"
done

step "checks: the tests wrote nothing in the real home"
written=$(cd "$root$home" && find . -newer "$root/var/tmp/before-tests" ! -path './.cache/ccache*' ! -path . \
  ! -path ./.cache ! -path './kelvanor' ! -path './kelvanor/*' | sort)
[ -z "$written" ] || fail "the tests wrote in $home: $(head -n 20 <<<"$written" | tr '\n' ' ')"
echo "   nothing new in $home but ccache's folder$([ "$as" = root ] || echo " and the clone")"
step_done

step "apt-get remove -y kelvanor-desktop"
in_root "apt-get remove -y kelvanor-desktop" >/dev/null || fail "apt-get remove kelvanor-desktop"
status=$(in_root "dpkg-query -W -f='\${Status}' kelvanor-pkcs11" 2>&1) || true
[ "$status" = "install ok installed" ] || fail "kelvanor-pkcs11 went with kelvanor-desktop: $status"
modules=$(in_root "p11-kit list-modules" 2>&1) || fail "p11-kit list-modules: $modules"
grep -q "kelvanor" <<<"$modules" || fail "the module is no longer listed without kelvanor-desktop: $modules"
echo "   kelvanor-pkcs11 stays, p11-kit still lists the module"
step_done
total=$(($(date +%s) - started))
printf 'fresh root: the set-up and the README'"'"'s commands passed in the README'"'"'s order, as %s, in %dm%02ds\n' \
  "$as" $((total / 60)) $((total % 60))
