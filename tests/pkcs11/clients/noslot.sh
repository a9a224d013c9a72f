#!/usr/bin/env bash
# pkcs11-tool without --slot: the commands a user types first reach the token on their own, also
# when the card sits in a later reader with empty readers before it (ours: "Virtual PCD 00 02").
# -O, --keypairgen and -s take the first slot with a token; a listing with a login (-L, -T)
# opens slot ID 0 itself, so that one is ours only (SoftHSM2 numbers its slots by token serial and
# has no slot 0).
#
#   noslot.sh --peer softhsm|ours [--card zarn|sarv]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
p11_start --reader 2 "$@"

# p11_has TEXT: the last output ($P11_OUT) holds TEXT.
p11_has() { grep -qF -- "$1" <<<"$P11_OUT" || p11_fail "expected '$1' in the output above"; }

tool() { p11_run pkcs11-tool --module "$P11_MODULE" --login --pin "$P11_FIRST_PIN" "$@"; }

if [ "$P11_PEER" = ours ]; then
  for args in -T -L; do
    p11_log "pkcs11-tool --login $args"
    p11_expect_ok tool "$args"
    p11_has "token label"
  done
fi

p11_log "pkcs11-tool -O --login"
p11_expect_ok tool -O

p11_log "pkcs11-tool --keypairgen, -s, --read-object without --slot"
p11_expect_ok tool --keypairgen --key-type EC:prime256v1 --id 5e --label noslot
# The raw ECDSA mechanism on a SHA-256 hash (SoftHSM2 2.6 has no hashing ECDSA).
echo "signed without a slot number" | openssl dgst -sha256 -binary >"$P11_WORK/hash"
p11_expect_ok tool -s -m ECDSA --id 5e --signature-format openssl -i "$P11_WORK/hash" -o "$P11_WORK/sig"
p11_expect_ok p11_run pkcs11-tool --module "$P11_MODULE" --read-object --type pubkey --id 5e -o "$P11_WORK/pub.der"
p11_expect_ok openssl pkeyutl -verify -pubin -inkey "$P11_WORK/pub.der" -keyform DER -in "$P11_WORK/hash" \
  -sigfile "$P11_WORK/sig"
p11_has "Signature Verified Successfully"
