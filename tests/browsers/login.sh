#!/usr/bin/env bash
# A user's path from the browser prompt to a login with the card, with the real browsers: in a
# temporary home a Firefox ESR profile (made by firefox-esr) and no ~/.pki/nssdb; the prompt with
# every box ticked attaches the module to both; no module is added by modutil. Then, under Xvfb,
# Firefox ESR and Chromium each open a site (openssl s_server -Verify 1 on 127.0.0.1) that serves
# its page only after a TLS client authentication: the certificate is chosen automatically, the
# PIN typed into the browser's own dialog, the handshake signed by the virtual card, and the page
# (read through WebDriver BiDi and DevTools) shows the card's certificate verified. The module's
# slot IDs are reader base (0, 10, 20, 30) + container, readers with a token first; a card in a
# later reader while others also hold cards gets IDs past the first sixteen, so the entry's slot
# flags cover 0x0 to 0x3f.
#
#   login.sh      (exit code 77: skipped on a sanitized module, which no browser can host)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../pkcs11/clients/lib.sh"
. "$here/lib.sh"
p11_start --peer ours
if [ -n "${KELVANOR_PRELOAD:-}" ]; then
  echo "SKIP: the browsers cannot load a sanitized module"
  exit 77
fi
p11_provision
p11_tls_server
site="https://127.0.0.1:$P11_TLS_PORT/"

ff=$HOME/.mozilla/firefox/kelvanor.login
br_firefox_profile login "$ff"
cat >>"$ff/user.js" <<'EOF'
user_pref("security.default_personal_cert", "Select Automatically");
user_pref("security.OCSP.enabled", 0);
EOF

p11_log "the prompt attaches the module to Firefox and to the Chrome family's database"
out=$(br_tool prompt)
echo "$out"
for app in Firefox "Chrome, Chromium, Edge"; do
  grep -qF "Podłączono moduł obsługujący kartę Kelvanor<br/> w programie \"$app\"" <<<"$out" ||
    p11_fail "the prompt did not attach the module to $app"
done

for db in "$ff" "$HOME/.pki/nssdb"; do
  # The site's certificate is trusted through the test CA, as a user would import it.
  certutil -A -d "sql:$db" -n "Kelvanor Test CA" -t "C,," -i "$P11_WORK/ca.pem" </dev/null ||
    p11_fail "certutil -A in $db"
  # NSS sees the card's certificates through the module's entry, without a PIN.
  listing=$(p11_run certutil -L -d "sql:$db" -h all </dev/null 2>&1)
  for kind in rsa ec; do
    grep -qF "$P11_TOKEN:$kind-cert" <<<"$listing" ||
      p11_fail "certutil lists no $kind certificate of '$P11_TOKEN' in $db without a PIN: $listing"
  done
done

p11_xvfb

p11_log "Firefox ESR opens $site"
bidi=$(p11_free_port)
p11_bg_group firefox-esr --no-remote --profile "$ff" --remote-debugging-port "$bidi" "$site" \
  </dev/null >"$P11_WORK/firefox.log" 2>&1
# Firefox serves one BiDi session at a time: one reader waits in it for the page.
page=$P11_WORK/firefox.page
# shellcheck disable=SC2016 # (the arguments expand in that shell)
p11_bg bash -c '"$1" "$2" --bidi 100 "$3" "$4" "Client certificate" >"$5.part" && mv "$5.part" "$5"' _ \
  "$P11_PYTHON" "$P11_CLIENTS_DIR/devtools_page.py" "$bidi" "$site" "$page"
p11_browser_login firefox '^Password Required' "$P11_WORK/firefox.log" br_file "$page"
shown=""
for kind in rsa ec; do
  if (p11_page_shows_card "$P11_PAGE" "$kind") 2>/dev/null; then shown=$kind; fi
done
[ -n "$shown" ] || p11_fail "the page Firefox got does not show a card certificate verified ($P11_PAGE)"
echo "the site verified the $shown card certificate presented by Firefox ESR"

p11_log "Chromium through the NSS database the integrator made"
p11_chromium_site ec

echo "OK: Firefox ESR and Chromium logged in with the card"
