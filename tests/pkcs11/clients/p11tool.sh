#!/usr/bin/env bash
# GnuTLS's p11tool against a module: the token list, every object, the private keys after login,
# and its signing self test with each key, the signatures also checked by openssl.
#
#   p11tool.sh --peer softhsm|ours [--card zarn|sarv]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
p11_start "$@"
if p11_no_gnutls; then
  echo "SKIP: GnuTLS clients hang at exit under the sanitizer runtime; run with a build without KELVANOR_SANITIZE"
  exit 77
fi
p11_provision

# p11tool prompts unless the PIN comes from the environment.
export GNUTLS_PIN=$P11_PIN
token="pkcs11:token=$(p11_uri_escape "$P11_TOKEN")"
gt() { p11_run p11tool --provider "$P11_MODULE" "$@"; }

p11_log "p11tool --list-tokens"
p11_expect_ok gt --list-tokens
grep -qF "Label: $P11_TOKEN" <<<"$P11_OUT" || p11_fail "--list-tokens does not show '$P11_TOKEN'"

p11_log "p11tool --list-all (no login)"
p11_expect_ok gt --list-all "$token"
for kind in rsa ec; do
  grep -qF "Label: $kind-cert" <<<"$P11_OUT" || grep -qF "CN=$(cat "$P11_WORK/$kind.cn")" <<<"$P11_OUT" ||
    p11_fail "--list-all does not show the $kind certificate"
done
[ "$(grep -c "Type: X.509 Certificate" <<<"$P11_OUT")" -eq 2 ] || p11_fail "--list-all: expected 2 certificates"
[ "$(grep -c "Type: Public key" <<<"$P11_OUT")" -eq 2 ] || p11_fail "--list-all: expected 2 public keys"
if grep -q "Type: Private key" <<<"$P11_OUT"; then p11_fail "--list-all shows a private key without login"; fi

p11_log "p11tool --login --list-privkeys"
p11_expect_ok gt --login --list-privkeys "$token"
[ "$(grep -c "Type: Private key" <<<"$P11_OUT")" -eq 2 ] || p11_fail "--list-privkeys: expected 2 private keys"
grep -q "Type: Private key (RSA-2048)" <<<"$P11_OUT" || p11_fail "--list-privkeys: no RSA-2048 key"
grep -q "Type: Private key (EC/ECDSA-SECP256R1)" <<<"$P11_OUT" || p11_fail "--list-privkeys: no P-256 key"

for kind in rsa ec; do
  uri=$(p11_uri "$kind" private)
  p11_log "p11tool --login --test-sign $kind"
  p11_expect_ok gt --login --test-sign "$uri"
  grep -q "Verifying against public key in the token... ok" <<<"$P11_OUT" ||
    p11_fail "--test-sign $kind: the signature did not verify"
  # GnuTLS signs a certificate request with the key; openssl checks that signature against the
  # key of the certificate read through the module.
  p11_log "certtool --generate-request with the $kind key"
  printf 'cn = "request %s"\n' "$kind" >"$P11_WORK/req.tmpl"
  p11_expect_ok p11_run certtool --provider "$P11_MODULE" --generate-request --load-privkey "$uri" \
    --load-pubkey "$(p11_uri "$kind" public)" --template "$P11_WORK/req.tmpl" --outfile "$P11_WORK/$kind.csr"
  p11_check_request "$P11_WORK/$kind.csr" "$kind"
done

echo "OK: p11tool on $P11_PEER"
