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
#   3. as root, with no kelvanor package installed already: the Debian package built by cpack
#      (lintian reports no error), `dpkg -i` registers the module system-wide (p11-kit finds it
#      with no user file), and `dpkg -r` leaves none of its files behind but its conffiles,
#      `dpkg --purge` none at all.
#
#   install.sh BUILD_DIR     (the CTest fixture pcscd; KELVANOR_PKCS11_MODULE, KELVANOR_VCARD)
# Exit 77 (skipped) on a sanitized build: GnuTLS's p11-kit hangs at exit there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?install.sh BUILD_DIR}" && pwd)
if grep -q "^KELVANOR_SANITIZE:BOOL=ON" "$build/CMakeCache.txt"; then
  echo "skipped: a sanitized module cannot be loaded by the p11-kit programs"
  exit 77
fi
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
  share/man/man1/kelvanor-cardinfo.1.gz share/doc/kelvanor/copyright share/doc/kelvanor/changelog.gz \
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
zcat "$root/share/man/man1/kelvanor-cardinfo.1.gz" | man -l - >/dev/null 2>&1 || p11_fail "the manual page does not format"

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
p11_expect_ok in_view pkcs11-tool --module "$proxy" --token-label "$P11_TOKEN" --login --pin "$P11_PIN" --sign \
  -m ECDSA --id "$(p11_id ec)" -i "$P11_WORK/data.sha256" -o "$P11_WORK/sig"
p11_openssl_verify ec ECDSA "$P11_WORK/data" "$P11_WORK/sig"

if [ "$(id -u)" -ne 0 ] || [ "${KELVANOR_INSTALL_DEB:-1}" = 0 ]; then
  p11_log "the Debian package is checked only as root (KELVANOR_INSTALL_DEB=0 leaves it out)"
  exit 0
fi
if dpkg-query -W -f='${Status}' kelvanor 2>/dev/null | grep -q "install ok installed"; then
  p11_log "a kelvanor package is installed on this machine: the package check leaves it alone"
  exit 0
fi

p11_log "the Debian package: cpack, lintian"
(cd "$build" && cpack -G DEB -B "$P11_WORK/deb" >"$P11_WORK/cpack.log" 2>&1) || p11_fail "cpack: $(cat "$P11_WORK/cpack.log")"
deb=$(ls "$P11_WORK"/deb/kelvanor_*_amd64.deb)
[ "${deb##*/}" = "kelvanor_$("$build/ctkapp/kelvanor-ctkapp" --version | awk '{print $NF}')_amd64.deb" ] ||
  p11_fail "the package is named ${deb##*/}"
if command -v lintian >/dev/null; then
  lintian --allow-root "$deb" >"$P11_WORK/lintian.log" 2>&1 || true
  ! grep -q "^E: " "$P11_WORK/lintian.log" || p11_fail "lintian reports errors: $(grep "^E: " "$P11_WORK/lintian.log")"
fi
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' >"$P11_WORK/files"

p11_log "dpkg -i: the module registered for the whole system"
removed=0
remove_package() { [ "$removed" = 1 ] || dpkg --purge kelvanor >>"$P11_WORK/dpkg.log" 2>&1 || true; removed=1; }
trap 'remove_package; p11_cleanup' EXIT
dpkg -i "$deb" >"$P11_WORK/dpkg.log" 2>&1 || p11_fail "dpkg -i: $(cat "$P11_WORK/dpkg.log")"
grep -qxF "module: /usr/lib/$arch/pkcs11/kelvanor-pkcs11-64.so" /usr/share/p11-kit/modules/kelvanor.module ||
  p11_fail "the installed registration: $(cat /usr/share/p11-kit/modules/kelvanor.module)"
check_p11kit "dpkg -i" env

# dpkg -r keeps a package's configuration files (conffiles, e.g. the autostart entry) by
# Debian's rule; --purge takes them too.
p11_log "dpkg -r leaves none of the package's files but its conffiles, dpkg --purge none"
dpkg-deb -I "$deb" conffiles >"$P11_WORK/conffiles" 2>/dev/null || : >"$P11_WORK/conffiles"
dpkg -r kelvanor >>"$P11_WORK/dpkg.log" 2>&1 || p11_fail "dpkg -r: $(cat "$P11_WORK/dpkg.log")"
while read -r f; do
  grep -qxF "$f" "$P11_WORK/conffiles" && continue
  [ ! -e "$f" ] && [ ! -L "$f" ] || p11_fail "dpkg -r left $f"
done <"$P11_WORK/files"
dpkg --purge kelvanor >>"$P11_WORK/dpkg.log" 2>&1 || p11_fail "dpkg --purge: $(cat "$P11_WORK/dpkg.log")"
removed=1
while read -r f; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || p11_fail "dpkg --purge left $f"
done <"$P11_WORK/files"
p11_log "ok"
