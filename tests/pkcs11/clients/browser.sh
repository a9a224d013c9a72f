#!/usr/bin/env bash
# TLS client authentication in a real browser: Chromium under Xvfb with the module in the NSS
# database of a temporary home, the card's certificate chosen by the profile's policy, and the
# PIN typed into the browser's own "Unlock Security Device" dialog. The site (openssl s_server
# -Verify 1) serves its page only after the token signed the handshake; the page is read through
# the DevTools protocol. Once with the RSA key, once with the EC key.
#
#   browser.sh --peer softhsm|ours [--card zarn|sarv]      (exit code 77: skipped)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
p11_start "$@"
if [ "$P11_PEER" = ours ] && [ -n "${KELVANOR_PRELOAD:-}" ]; then
  # Chromium spins for ever with the sanitizer runtime preloaded, so it cannot host a sanitized
  # module: this run needs a build without KELVANOR_SANITIZE.
  echo "SKIP: Chromium cannot load a sanitized module"
  exit 77
fi
p11_provision
p11_tls_server
p11_nss_db >/dev/null
site="https://127.0.0.1:$P11_TLS_PORT/"

p11_bg Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$P11_WORK/display" >"$P11_WORK/xvfb.log" 2>&1
for _ in $(seq 100); do
  [ -s "$P11_WORK/display" ] && break
  sleep 0.1
done
[ -s "$P11_WORK/display" ] || p11_fail "Xvfb did not start: $(cat "$P11_WORK/xvfb.log")"
DISPLAY=":$(cat "$P11_WORK/display")"
export DISPLAY

sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox) # Chromium's sandbox refuses to run as root

for kind in rsa ec; do
  cn=$(cat "$P11_WORK/$kind.cn")
  profile=$P11_WORK/chromium-$kind
  mkdir -p "$profile/Default"
  # The client certificate for the site, chosen without asking.
  cat >"$profile/Default/Preferences" <<JSON
{"profile": {"content_settings": {"exceptions": {"auto_select_certificate": {
  "https://127.0.0.1:$P11_TLS_PORT,*": {"setting": {"filters": [{"SUBJECT": {"CN": "$cn"}}]}}}}}}}
JSON
  devtools=$(p11_free_port)
  p11_log "Chromium opens $site with the $kind card certificate ($cn)"
  p11_bg_group chromium "${sandbox[@]}" --user-data-dir="$profile" --remote-debugging-port="$devtools" \
    --remote-allow-origins='*' --no-first-run --no-default-browser-check --disable-gpu \
    --disable-background-networking --disable-component-update --disable-sync --password-store=basic \
    --host-resolver-rules="MAP * ~NOTFOUND , EXCLUDE 127.0.0.1" --window-size=1200,800 "$site" \
    </dev/null >"$P11_WORK/chromium-$kind.log" 2>&1
  browser=$P11_BG_PID
  page=$P11_WORK/page.chromium.$kind
  typed=0 next_try=0
  for i in $(seq 120); do
    # The dialog gets the PIN once it has settled; if it is still there a while later (keys lost
    # while it was drawn), once more.
    if [ $typed -lt 2 ] && [ "$i" -ge $next_try ]; then
      win=$(xdotool search --onlyvisible --name '^Unlock Security Device$' 2>/dev/null | tail -n1 || true)
      if [ -n "$win" ]; then
        echo "typing the PIN into the browser's \"Unlock Security Device\" dialog (window $win)"
        sleep 1
        xdotool windowfocus --sync "$win" 2>/dev/null || true
        xdotool type --delay 80 "$P11_PIN" 2>/dev/null || true
        xdotool key Return 2>/dev/null || true
        typed=$((typed + 1)) next_try=$((i + 8))
      fi
    fi
    if "$P11_PYTHON" "$P11_CLIENTS_DIR/devtools_page.py" "$devtools" "$site" "Client certificate" >"$page" 2>/dev/null; then
      break
    fi
    sleep 0.5
  done
  p11_stop_pid "-$browser"
  if ! [ -s "$page" ]; then
    tail -n 20 "$P11_WORK/chromium-$kind.log" >&2
    p11_fail "the page did not load with the $kind card certificate (PIN typed: $typed)"
  fi
  [ $typed -ge 1 ] || p11_fail "the browser never asked for the PIN"
  p11_page_shows_card "$page" "$kind"
  echo "the site verified the $kind card certificate presented by Chromium"
done

echo "OK: Chromium on $P11_PEER"
