#!/usr/bin/env bash
# The suite installed as a user gets it, checked with the system's own programs:
#
#   1. `cmake --install` into a scratch root: every deliverable in its place (programs in bin/,
#      the module in the multiarch PKCS#11 folder with its short-name link, the p11-kit
#      registration naming it by its installed path, the token host's language tables, man pages),
#      nothing written outside the root; the installed programs find the installed module and
#      tables from their own path; the installed monitor (its autostart entry checked) starts the
#      installed token host and CAN application by itself for the card in the reader;
#   2. with the virtual card in the reader and the scratch registration as the user's p11-kit
#      module: `p11-kit list-modules` shows the module and the card's tokens, `p11tool
#      --list-tokens` (GnuTLS through p11-kit, no module named) and `pkcs11-tool` on
#      p11-kit-proxy.so list them, and a signature made through the proxy verifies with openssl;
#   3. with no kelvanor package installed already: the two Debian packages built by cpack
#      (lintian reports no error or warning): kelvanor-pkcs11 depends on no Qt and suggests opensc
#      (pkcs11-tool, which the user's guide runs); then as root (or through sudo that asks for no
#      password): installed alone it registers the module
#      system-wide (p11-kit finds it with no user file, a signature through it verifies) and
#      `man kelvanor-pkcs11` opens its page; kelvanor-desktop is refused without
#      it and installed beside it; removing kelvanor-desktop leaves the module working; `dpkg -r`
#      leaves none of a package's files behind but its conffiles, `dpkg --purge` none at all.
#
#   install.sh BUILD_DIR     (the CTest fixture pcscd; KELVANOR_PKCS11_MODULE, KELVANOR_VCARD)
# Exit 77 (skipped) on a sanitized build: GnuTLS's p11-kit hangs at exit there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/plain.sh"
plain_build "${1:?install.sh BUILD_DIR}" "a sanitized module cannot be loaded by the p11-kit programs"
. "$here/../pkcs11/clients/lib.sh"
p11_start --peer ours
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
proxy=/usr/lib/$arch/p11-kit-proxy.so

p11_log "cmake --install into a scratch root"
root=$P11_WORK/root
mkdir -p "$root"
touch "$P11_WORK/before-install"
cmake --install "$build" --prefix "$root" >"$P11_WORK/install.log" 2>&1 || p11_fail "cmake --install: $(cat "$P11_WORK/install.log")"
module=$root/lib/$arch/pkcs11/kelvanor-pkcs11-64.so
for f in bin/kelvanor-ctkapp bin/kelvanor-ctk bin/kelvanor-cardinfo bin/kelvanor-selftest \
  "lib/$arch/pkcs11/kelvanor-pkcs11-64.so" share/p11-kit/modules/kelvanor.module \
  share/kelvanor/languages/en.strings share/kelvanor/languages/pl.strings \
  share/man/man1/kelvanor-cardinfo.1.gz share/man/man7/kelvanor-pkcs11.7.gz \
  share/doc/kelvanor-pkcs11/copyright share/doc/kelvanor-pkcs11/changelog.gz share/doc/kelvanor-pkcs11/README.md.gz \
  share/icons/hicolor/scalable/apps/kelvanor.svg; do
  [ -f "$root/$f" ] || p11_fail "not installed: $f"
done
# The desktop programs, when this tree builds them, with their entries and pages.
for program in kelvanor-can kelvanor-manager; do
  [ -x "$build/${program#kelvanor-}/$program" ] || continue
  for f in "bin/$program" "share/applications/$program.desktop" "share/man/man1/$program.1.gz"; do
    [ -f "$root/$f" ] || p11_fail "not installed: $f"
  done
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$root/share/applications/$program.desktop" || p11_fail "$program.desktop is not valid"
  fi
done
[ "$(readlink "$root/lib/$arch/pkcs11/kelvanor-pkcs11.so")" = kelvanor-pkcs11-64.so ] ||
  p11_fail "kelvanor-pkcs11.so is not a link to kelvanor-pkcs11-64.so"
grep -qxF "module: $module" "$root/share/p11-kit/modules/kelvanor.module" ||
  p11_fail "the p11-kit registration does not name $module: $(cat "$root/share/p11-kit/modules/kelvanor.module")"
grep -qx "critical: no" "$root/share/p11-kit/modules/kelvanor.module" || p11_fail "the registration is critical"
outside=$(find /etc /usr/share/p11-kit /usr/lib/"$arch"/pkcs11 -newer "$P11_WORK/before-install" -name '*kelvanor*' 2>/dev/null || true)
[ -z "$outside" ] || p11_fail "the scratch install wrote outside its root: $outside"
for page in man1/kelvanor-cardinfo.1.gz man7/kelvanor-pkcs11.7.gz; do
  zcat "$root/share/man/$page" | man -l - >/dev/null 2>&1 || p11_fail "the manual page $page does not format"
done

p11_log "the installed programs find the installed module and language tables"
"$root/bin/kelvanor-selftest" >"$P11_WORK/selftest.log" 2>&1 || true
grep -qF "$module" "$P11_WORK/selftest.log" || p11_fail "the installed self-test did not load $module: $(cat "$P11_WORK/selftest.log")"
[ "$("$root/bin/kelvanor-ctkapp" --version)" = "$("$build/ctkapp/kelvanor-ctkapp" --version)" ] ||
  p11_fail "the installed token host reports another version"

# The monitor as the desktop session starts it (its autostart entry), installed: with the card
# in the reader it starts the installed token host and the installed CAN application by itself
# (a contact card: the CAN application reads the CAN on the card, with no window).
if [ -x "$build/monitor/kelvanor-monitor" ]; then
  p11_log "the installed monitor starts the installed token host and CAN application"
  for f in bin/kelvanor-monitor etc/xdg/autostart/kelvanor-monitor.desktop share/man/man1/kelvanor-monitor.1.gz; do
    [ -f "$root/$f" ] || p11_fail "not installed: $f"
  done
  grep -qx "Exec=kelvanor-monitor" "$root/etc/xdg/autostart/kelvanor-monitor.desktop" ||
    p11_fail "the autostart entry does not start kelvanor-monitor"
  # A session whose monitor was removed with its package (the entry, a conffile, stays) starts nothing.
  grep -qx "TryExec=kelvanor-monitor" "$root/etc/xdg/autostart/kelvanor-monitor.desktop" ||
    p11_fail "the autostart entry has no TryExec for kelvanor-monitor"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$root/etc/xdg/autostart/kelvanor-monitor.desktop" || p11_fail "the autostart entry is not valid"
  fi
  started() { pgrep -f "^$root/bin/$1( |\$)" >/dev/null; }
  p11_bg_group xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" "$here/../scripts/session.sh" "$root/bin/kelvanor-monitor" \
    >"$P11_WORK/monitor.log" 2>&1
  monitor_group=$P11_BG_PID
  host=0 can=0
  for _ in $(seq 600); do
    started kelvanor-ctkapp && host=1
    started kelvanor-can && can=1
    [ $host = 1 ] && [ $can = 1 ] && break
    sleep 0.1
  done
  kill -TERM -- "-$monitor_group" 2>/dev/null || true
  pkill -TERM -f "^$root/bin/" 2>/dev/null || true
  [ $host = 1 ] || p11_fail "the installed monitor did not start $root/bin/kelvanor-ctkapp: $(cat "$P11_WORK/monitor.log")"
  [ $can = 1 ] || p11_fail "the installed monitor did not start $root/bin/kelvanor-can: $(cat "$P11_WORK/monitor.log")"
fi

# The scratch registration as the only p11-kit module these programs see (OpenSC would talk to
# the same card): the user's module folder, or, as root (p11-kit skips the user's configuration
# then), a mount namespace whose system module folder holds only it.
p11_log "p11-kit programs find the module through its registration"
view=$P11_WORK/p11kit-modules
mkdir -p "$view"
cp "$root/share/p11-kit/modules/kelvanor.module" "$view/"
if [ "$(id -u)" -eq 0 ]; then
  in_view() {
    unshare --mount -- sh -c 'mount --bind "$1" /usr/share/p11-kit/modules && shift && exec "$@"' sh "$view" "$@"
  }
  in_view true 2>"$P11_WORK/unshare.log" ||
    p11_fail "a mount namespace for the p11-kit view cannot be had: $(cat "$P11_WORK/unshare.log")"
else
  mods=$HOME/.config/pkcs11/modules
  mkdir -p "$mods"
  cp "$view/kelvanor.module" "$mods/"
  for other in /usr/share/p11-kit/modules/*.module; do
    name=${other##*/}
    [ "$name" = kelvanor.module ] && continue
    printf 'module: %s\nenable-in: kelvanor-nothing\n' "$(sed -n 's/^module: *//p' "$other")" >"$mods/$name"
  done
  in_view() { "$@"; }
fi
check_p11kit() {
  local where=$1 out
  shift
  out=$("$@" p11-kit list-modules 2>&1) || p11_fail "p11-kit list-modules ($where): $out"
  grep -qF "$P11_TOKEN" <<<"$out" || p11_fail "p11-kit list-modules ($where) shows no token '$P11_TOKEN': $out"
  grep -qi "kelvanor" <<<"$out" || p11_fail "p11-kit list-modules ($where) does not list the module: $out"
  out=$("$@" p11tool --list-tokens 2>&1) || p11_fail "p11tool --list-tokens ($where): $out"
  grep -qF "$P11_TOKEN" <<<"$out" || p11_fail "p11tool --list-tokens ($where) shows no '$P11_TOKEN': $out"
  out=$("$@" pkcs11-tool --module "$proxy" -L 2>&1) || p11_fail "pkcs11-tool on the p11-kit proxy ($where): $out"
  grep -qF "$P11_TOKEN" <<<"$out" || p11_fail "pkcs11-tool on the p11-kit proxy ($where) shows no '$P11_TOKEN': $out"
}
check_p11kit "scratch root" in_view

p11_log "a signature through the p11-kit proxy verifies with openssl"
P11_MODULE=$module
p11_provision_key ec EC:prime256v1 02
printf 'signed through p11-kit\n' >"$P11_WORK/data"
openssl dgst -sha256 -binary "$P11_WORK/data" >"$P11_WORK/data.sha256"
sign_through_proxy() { # RUNNER...: a signature through the p11-kit proxy, checked with openssl
  rm -f "$P11_WORK/sig" "$P11_WORK/sig.der"
  p11_expect_ok "$@" pkcs11-tool --module "$proxy" --token-label "$P11_TOKEN" --login --pin "$P11_PIN" --sign \
    -m ECDSA --id "$(p11_id ec)" -i "$P11_WORK/data.sha256" -o "$P11_WORK/sig"
  p11_openssl_verify ec ECDSA "$P11_WORK/data" "$P11_WORK/sig"
}
sign_through_proxy in_view

if [ "${KELVANOR_INSTALL_DEB:-1}" = 0 ]; then
  p11_log "the Debian package check is left out (KELVANOR_INSTALL_DEB=0)"
  exit 0
fi
packages=(kelvanor-pkcs11 kelvanor-desktop)
for p in kelvanor "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    p11_log "a $p package is installed on this machine: the package check leaves it alone"
    exit 0
  fi
done

p11_log "the Debian packages: cpack, lintian, their dependencies"
(cd "$build" && cpack -G DEB -B "$P11_WORK/deb" >"$P11_WORK/cpack.log" 2>&1) || p11_fail "cpack: $(cat "$P11_WORK/cpack.log")"
version=$("$build/ctkapp/kelvanor-ctkapp" --version | awk '{print $NF}')
declare -A deb
for p in "${packages[@]}"; do
  deb[$p]=$P11_WORK/deb/${p}_${version}_amd64.deb
  [ -f "${deb[$p]}" ] || p11_fail "cpack made no ${deb[$p]##*/}: $(ls "$P11_WORK/deb")"
  if command -v lintian >/dev/null; then
    lintian --allow-root "${deb[$p]}" >"$P11_WORK/lintian-$p.log" 2>&1 || true
    ! grep -q "^[EW]: " "$P11_WORK/lintian-$p.log" || p11_fail "lintian on $p: $(grep "^[EW]: " "$P11_WORK/lintian-$p.log")"
  fi
  dpkg-deb -c "${deb[$p]}" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' >"$P11_WORK/files-$p"
  dpkg-deb -I "${deb[$p]}" conffiles >"$P11_WORK/conffiles-$p" 2>/dev/null || : >"$P11_WORK/conffiles-$p"
done
# The module's package needs no desktop: what the module and the tools link, pcscd, nothing of Qt.
depends=$(dpkg-deb -f "${deb[kelvanor-pkcs11]}" Depends)
! grep -qiE "qt|qml|x11|kelvanor" <<<"$depends" || p11_fail "kelvanor-pkcs11 depends on $depends"
for need in libpcsclite1 libsodium23 libssl3 libstdc++6 pcscd; do
  tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$need" ||
    p11_fail "kelvanor-pkcs11 does not depend on $need: $depends"
done
# The user's guide's first checks run pkcs11-tool, which comes with opensc.
suggests=$(dpkg-deb -f "${deb[kelvanor-pkcs11]}" Suggests)
tr ',' '\n' <<<"$suggests" | sed 's/^ *//; s/ .*//' | grep -qx opensc ||
  p11_fail "kelvanor-pkcs11 does not suggest opensc (pkcs11-tool): Suggests: $suggests"
grep -qF "kelvanor-pkcs11 (= $version)" <<<"$(dpkg-deb -f "${deb[kelvanor-desktop]}" Depends)" ||
  p11_fail "kelvanor-desktop does not depend on its module package: $(dpkg-deb -f "${deb[kelvanor-desktop]}" Depends)"
for p in "${packages[@]}"; do
  for field in Breaks Replaces; do
    [ "$(dpkg-deb -f "${deb[$p]}" $field)" = "kelvanor (<< $version.1~)" ] ||
      p11_fail "$p's $field: $(dpkg-deb -f "${deb[$p]}" $field)"
  done
done
grep -qx /usr/share/man/man7/kelvanor-pkcs11.7.gz "$P11_WORK/files-kelvanor-pkcs11" || p11_fail "kelvanor-pkcs11 has no manual page"
grep -qx /usr/share/doc/kelvanor-pkcs11/README.md.gz "$P11_WORK/files-kelvanor-pkcs11" || p11_fail "kelvanor-pkcs11 has no user's guide"
! grep -q "/usr/bin/kelvanor-\(ctkapp\|monitor\|can\|manager\)$" "$P11_WORK/files-kelvanor-pkcs11" ||
  p11_fail "kelvanor-pkcs11 holds a desktop program"

# dpkg and apt need root: a user other than root has them through sudo, when sudo asks for no
# password (a test never waits for one).
if [ "$(id -u)" -eq 0 ]; then
  as_root() { "$@"; }
else
  if ! sudo -n true 2>/dev/null; then
    p11_log "installing the Debian packages needs root: left out (it runs as root, or with sudo that asks for no password)"
    exit 0
  fi
  as_root() { sudo -n "$@"; }
  # p11-kit reads the user's module folder too: the scratch registration goes, so what is checked
  # below is the system's.
  rm -rf "$HOME/.config/pkcs11"
fi

purge_all() { as_root dpkg --purge "${packages[@]}" >>"$P11_WORK/dpkg.log" 2>&1 || true; }
trap 'purge_all; p11_cleanup' EXIT
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# Every file of package $1 but its conffiles is gone ($2 = 1: the conffiles too).
check_gone() {
  local f
  while read -r f; do
    [ "$2" = 0 ] && grep -qxF "$f" "$P11_WORK/conffiles-$1" && continue
    [ ! -e "$f" ] && [ ! -L "$f" ] || p11_fail "removing $1 left $f"
  done <"$P11_WORK/files-$1"
}

p11_log "kelvanor-desktop alone is refused: it needs kelvanor-pkcs11"
! as_root dpkg -i "${deb[kelvanor-desktop]}" >>"$P11_WORK/dpkg.log" 2>&1 || p11_fail "kelvanor-desktop was configured without kelvanor-pkcs11"
installed kelvanor-desktop && p11_fail "kelvanor-desktop counts as installed without kelvanor-pkcs11"
as_root dpkg --purge kelvanor-desktop >>"$P11_WORK/dpkg.log" 2>&1 || p11_fail "dpkg --purge of the unconfigured kelvanor-desktop: $(tail "$P11_WORK/dpkg.log")"
check_gone kelvanor-desktop 1

p11_log "kelvanor-pkcs11 alone: the module registered for the whole system, a signature, its manual page"
as_root dpkg -i "${deb[kelvanor-pkcs11]}" >>"$P11_WORK/dpkg.log" 2>&1 || p11_fail "dpkg -i kelvanor-pkcs11: $(tail "$P11_WORK/dpkg.log")"
grep -qxF "module: /usr/lib/$arch/pkcs11/kelvanor-pkcs11-64.so" /usr/share/p11-kit/modules/kelvanor.module ||
  p11_fail "the installed registration: $(cat /usr/share/p11-kit/modules/kelvanor.module)"
check_p11kit "kelvanor-pkcs11 alone" env
sign_through_proxy env
man -w kelvanor-pkcs11 >/dev/null 2>&1 || p11_fail "man kelvanor-pkcs11 finds no page"
man kelvanor-pkcs11 2>/dev/null | grep -q "C_SetCAN" || p11_fail "man kelvanor-pkcs11 does not show the page"

p11_log "kelvanor-desktop beside it, then removed: the module still works"
as_root dpkg -i "${deb[kelvanor-desktop]}" >>"$P11_WORK/dpkg.log" 2>&1 || p11_fail "dpkg -i kelvanor-desktop: $(tail "$P11_WORK/dpkg.log")"
for f in /usr/bin/kelvanor-ctkapp /etc/xdg/autostart/kelvanor-monitor.desktop; do
  grep -qxF "$f" "$P11_WORK/files-kelvanor-desktop" "$P11_WORK/conffiles-kelvanor-desktop" || continue
  [ -e "$f" ] || p11_fail "kelvanor-desktop did not install $f"
done
# dpkg -r keeps a package's configuration files (conffiles, e.g. the autostart entry) by
# Debian's rule; --purge takes them too.
as_root dpkg -r kelvanor-desktop >>"$P11_WORK/dpkg.log" 2>&1 || p11_fail "dpkg -r kelvanor-desktop: $(tail "$P11_WORK/dpkg.log")"
check_gone kelvanor-desktop 0
check_p11kit "kelvanor-desktop removed" env
sign_through_proxy env
as_root dpkg --purge kelvanor-desktop >>"$P11_WORK/dpkg.log" 2>&1 || p11_fail "dpkg --purge kelvanor-desktop: $(tail "$P11_WORK/dpkg.log")"
check_gone kelvanor-desktop 1

# Together as the user's guide installs them: apt with the two package files (their dependencies are
# on this machine already, so apt fetches nothing).
p11_log "both together with apt, then removed and purged: none of their files left"
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "${deb[kelvanor-pkcs11]}" "${deb[kelvanor-desktop]}" \
  >>"$P11_WORK/dpkg.log" 2>&1 || p11_fail "apt-get install of both: $(tail "$P11_WORK/dpkg.log")"
installed kelvanor-desktop || p11_fail "kelvanor-desktop is not installed beside kelvanor-pkcs11"
as_root dpkg -r kelvanor-desktop kelvanor-pkcs11 >>"$P11_WORK/dpkg.log" 2>&1 || p11_fail "dpkg -r of both: $(tail "$P11_WORK/dpkg.log")"
for p in "${packages[@]}"; do check_gone "$p" 0; done
as_root dpkg --purge "${packages[@]}" >>"$P11_WORK/dpkg.log" 2>&1 || p11_fail "dpkg --purge of both: $(tail "$P11_WORK/dpkg.log")"
for p in "${packages[@]}"; do check_gone "$p" 1; done
p11_log "ok"
