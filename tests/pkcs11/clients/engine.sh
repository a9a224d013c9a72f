#!/usr/bin/env bash
# OpenSSL through the PKCS#11 engine (libengine-pkcs11-openssl): pkeyutl signs with each token
# key; openssl checks the signatures against the certificate read through the module.
#
#   engine.sh --peer softhsm|ours [--card zarn|sarv]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
p11_start "$@"
p11_provision

# Without PKCS11_MODULE_PATH the engine would take p11-kit's proxy.
export PKCS11_MODULE_PATH=$P11_MODULE
msg=$P11_WORK/message
p11_message "$msg"
for kind in rsa ec; do
  key="$(p11_uri "$kind" private);pin-value=$P11_PIN"
  sig=$P11_WORK/engine.$kind.sig
  p11_log "openssl pkeyutl -engine pkcs11 -keyform engine -sign ($kind)"
  if [ "$kind" = rsa ]; then
    # PKCS#1 v1.5 over the SHA-256 digest (the engine adds the DigestInfo), then RSA-PSS.
    p11_expect_ok p11_run openssl pkeyutl -engine pkcs11 -keyform engine -inkey "$key" -sign \
      -pkeyopt digest:sha256 -in "$msg.sha256" -out "$sig"
    openssl pkeyutl -verify -pubin -inkey "$P11_WORK/rsa.pub.pem" -pkeyopt digest:sha256 \
      -in "$msg.sha256" -sigfile "$sig" >/dev/null || p11_fail "openssl does not verify the engine's RSA signature"
    p11_expect_ok p11_run openssl pkeyutl -engine pkcs11 -keyform engine -inkey "$key" -sign \
      -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 \
      -in "$msg.sha256" -out "$sig.pss"
    p11_openssl_verify rsa RSA-PKCS-PSS "$msg" "$sig.pss"
  else
    p11_expect_ok p11_run openssl pkeyutl -engine pkcs11 -keyform engine -inkey "$key" -sign \
      -in "$msg.sha256" -out "$sig"
    # The engine gives the DER form.
    openssl pkeyutl -verify -pubin -inkey "$P11_WORK/ec.pub.pem" -in "$msg.sha256" -sigfile "$sig" >/dev/null ||
      p11_fail "openssl does not verify the engine's ECDSA signature"
  fi
  echo "openssl verifies the engine's $kind signature"
done

echo "OK: OpenSSL engine on $P11_PEER"
