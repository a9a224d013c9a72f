#!/usr/bin/env bash
# The integrator on NSS databases made by the real programs, in a temporary home with the
# virtual card in the reader: a Firefox profile (firefox-esr -CreateProfile, one headless start)
# and a Thunderbird profile (certutil -N --empty-password), each holding another module first
# (SoftHSM2, added by modutil, with a configuration and token folder of the test's own: the
# system's token folder is root's only), and no ~/.pki/nssdb yet.
#
#   - while a running Firefox holds its profile, integrating reports it and writes nothing;
#   - the prompt with every box ticked attaches the module everywhere: modutil lists
#     "Kelvanor (64 bits)" loaded, with the card's token, beside the other module; the Chrome
#     family's database is made and certutil -L reads it;
#   - detaching removes it again: each pkcs11.txt is the file it was, byte for byte, and the
#     other module is still listed and loaded.
#
#   nss-profiles.sh      (the CTest fixture pcscd; KELVANOR_PKCS11_MODULE, KELVANOR_VCARD and
#                         KELVANOR_BROWSERS_TOOL name the built programs)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../pkcs11/clients/lib.sh"
. "$here/lib.sh"
p11_start --peer ours

ff=$HOME/.mozilla/firefox/kelvanor.test
tb=$HOME/.thunderbird/kelvanor.mail
chrome=$HOME/.pki/nssdb
softhsm=/usr/lib/softhsm/libsofthsm2.so
p11_softhsm_conf # the other module's tokens in a folder of the test's own

p11_log "profiles made by firefox-esr and certutil"
br_firefox_profile kelvanor "$ff"
mkdir -p "$tb" "$HOME/bin"
certutil -N -d "sql:$tb" --empty-password </dev/null || p11_fail "certutil -N"
printf '[Profile0]\nName=kelvanor\nIsRelative=1\nPath=kelvanor.mail\n\n' >"$HOME/.thunderbird/profiles.ini"
# Thunderbird is not installed here: a program of its name on PATH stands for it.
printf '#!/bin/sh\n' >"$HOME/bin/thunderbird" && chmod +x "$HOME/bin/thunderbird"
export PATH=$HOME/bin:$PATH
for db in "$ff" "$tb"; do
  modutil -dbdir "sql:$db" -add "SoftHSM" -libfile "$softhsm" -force </dev/null >/dev/null || p11_fail "modutil -add"
done

p11_log "a Firefox that runs with its profile keeps it"
# A Firefox that did not end cleanly leaves its lock behind (the first start may have): only a
# lock naming a live process shows that the one started here holds the profile.
rm -f "$ff/lock"
p11_bg_group firefox-esr --headless --no-remote --profile "$ff" about:blank </dev/null >"$P11_WORK/running.log" 2>&1
firefox=$P11_BG_PID
lock_pid() { local t; t=$(readlink "$ff/lock" 2>/dev/null) && echo "${t##*:+}"; }
for _ in $(seq 300); do
  pid=$(lock_pid) && kill -0 "$pid" 2>/dev/null && break
  sleep 0.1
done
pid=$(lock_pid) && kill -0 "$pid" 2>/dev/null ||
  p11_fail "the running Firefox took no lock on its profile: $(cat "$P11_WORK/running.log")"
cp "$ff/pkcs11.txt" "$P11_WORK/ff.running"
out=$(br_tool integrate Firefox)
echo "$out"
grep -q "jest otwarty w uruchomionej aplikacji \"Firefox\"" <<<"$out" || p11_fail "the running Firefox was not reported"
cmp -s "$ff/pkcs11.txt" "$P11_WORK/ff.running" || p11_fail "the profile of the running Firefox was written"
p11_stop_pid "-$firefox"

cp "$ff/pkcs11.txt" "$P11_WORK/ff.before"
cp "$tb/pkcs11.txt" "$P11_WORK/tb.before"
[ ! -e "$chrome" ] || p11_fail "$chrome exists before the integration"

p11_log "the prompt, every box ticked"
out=$(br_tool prompt)
echo "$out"
for app in Firefox "Chrome, Chromium, Edge" Thunderbird; do
  grep -qF "Podłączono moduł obsługujący kartę Kelvanor<br/> w programie \"$app\"" <<<"$out" ||
    p11_fail "the prompt did not attach the module to $app"
done
p11_run certutil -L -d "sql:$chrome" </dev/null || p11_fail "certutil -L does not read $chrome"
for db in "$ff" "$tb" "$chrome"; do
  block=$(br_module_block "$db" "Kelvanor (64 bits)")
  printf '%s\n' "$block"
  grep -q "status: loaded" <<<"$block" || p11_fail "modutil does not list the module loaded in $db"
  grep -qF "library name: $KELVANOR_PKCS11_MODULE" <<<"$block" || p11_fail "the module in $db is not the built one"
  grep -qF "token: $P11_TOKEN" <<<"$block" || p11_fail "modutil lists no token '$P11_TOKEN' of the card in $db"
done

p11_log "detached again"
out=$(br_tool disintegrate Firefox "Chrome, Chromium, Edge" Thunderbird)
echo "$out"
[ "$(grep -c "^Odłączono moduł" <<<"$out")" = 3 ] || p11_fail "the module was not detached from all three"
cmp "$ff/pkcs11.txt" "$P11_WORK/ff.before" || p11_fail "Firefox's pkcs11.txt is not what it was"
cmp "$tb/pkcs11.txt" "$P11_WORK/tb.before" || p11_fail "Thunderbird's pkcs11.txt is not what it was"
for db in "$ff" "$tb" "$chrome"; do
  [ -z "$(br_module_block "$db" "Kelvanor (64 bits)")" ] || p11_fail "the module is still listed in $db"
done
for db in "$ff" "$tb"; do
  br_module_block "$db" SoftHSM | grep -q "status: loaded" || p11_fail "the other module of $db is gone"
done

echo "OK: NSS profiles"
