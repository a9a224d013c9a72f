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
p11_xvfb
for kind in rsa ec; do
  p11_chromium_site "$kind"
done

echo "OK: Chromium on $P11_PEER"
