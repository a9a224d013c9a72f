#!/usr/bin/env bash
# TLS client authentication with a token key, outside a browser: NSS's tstclnt and GnuTLS's
# gnutls-cli, each with the RSA and the EC key, against openssl s_server -Verify 1. The page
# comes only after the server verified the card's certificate and the handshake signature the
# token made; a client without a certificate gets no page.
#
#   tls.sh --peer softhsm|ours [--card zarn|sarv]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
p11_start "$@"
p11_provision
p11_tls_server
db=$(p11_nss_db)
printf 'GET / HTTP/1.0\r\n\r\n' >"$P11_WORK/request"

p11_log "a client without a certificate gets no page"
page=$P11_WORK/page.none
timeout 20 openssl s_client -connect "127.0.0.1:$P11_TLS_PORT" -CAfile "$P11_WORK/ca.pem" -quiet \
  <"$P11_WORK/request" >"$page" 2>/dev/null || true
if grep -q "Client certificate" "$page"; then p11_fail "the site served a client without a certificate"; fi

for kind in rsa ec; do
  nick=$(p11_nss_nickname "$db" "$kind")
  [ -n "$nick" ] || p11_fail "NSS does not list the $kind certificate"
  p11_log "tstclnt -n '$nick' -W"
  page=$P11_WORK/page.tstclnt.$kind
  p11_run timeout 60 tstclnt -h 127.0.0.1 -p "$P11_TLS_PORT" -d "$db" -n "$nick" -W "$P11_WORK/pin.txt" \
    -A "$P11_WORK/request" </dev/null >"$page" 2>"$page.err" || p11_fail "tstclnt: $(cat "$page.err")"
  p11_page_shows_card "$page" "$kind"
  echo "the site verified the $kind card certificate presented by tstclnt"

  if p11_no_gnutls; then
    echo "skipped gnutls-cli with the $kind key: GnuTLS clients hang at exit under the sanitizer runtime"
    continue
  fi
  p11_log "gnutls-cli --provider with the $kind key"
  page=$P11_WORK/page.gnutls.$kind
  GNUTLS_PIN=$P11_PIN p11_run timeout 60 gnutls-cli --provider "$P11_MODULE" --x509cafile "$P11_WORK/ca.pem" \
    --x509certfile "$(p11_uri "$kind" cert)" --x509keyfile "$(p11_uri "$kind" private)" \
    -p "$P11_TLS_PORT" 127.0.0.1 <"$P11_WORK/request" >"$page" 2>"$page.err" || p11_fail "gnutls-cli: $(cat "$page.err")"
  p11_page_shows_card "$page" "$kind"
  echo "the site verified the $kind card certificate presented by gnutls-cli"
done

echo "OK: TLS client authentication on $P11_PEER"
