#!/usr/bin/env bash
# OpenSC's pkcs11-tool against a module: the information views, provisioning, signing with every
# mechanism (each signature checked by openssl and by the module's own C_Verify), the module's
# self test, object deletion and the PIN and token management.
#
#   pkcs11-tool.sh --peer softhsm|ours [--card zarn|sarv]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
p11_start "$@"

# p11_has TEXT: the last output ($P11_OUT) holds TEXT.
p11_has() { grep -qF -- "$1" <<<"$P11_OUT" || p11_fail "expected '$1' in the output above"; }

p11_log "pkcs11-tool -I"
p11_expect_ok p11_run pkcs11-tool --module "$P11_MODULE" -I
p11_has "Cryptoki version"

p11_log "pkcs11-tool -L"
p11_expect_ok p11_run pkcs11-tool --module "$P11_MODULE" -L
p11_has "token label        : $P11_TOKEN"

# OpenSC's PKCS#11 spy in front of the module, as a client is debugged with it: it takes the
# module's interface and writes its own function list into it.
spy=/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so
if [ -f "$spy" ]; then
  p11_log "pkcs11-tool -L through pkcs11-spy"
  PKCS11SPY=$P11_MODULE PKCS11SPY_OUTPUT=$P11_WORK/spy.log p11_expect_ok p11_run pkcs11-tool --module "$spy" -L
  p11_has "token label        : $P11_TOKEN"
  grep -q "C_GetTokenInfo" "$P11_WORK/spy.log" || p11_fail "the spy saw no C_GetTokenInfo"
fi

p11_log "pkcs11-tool -T"
p11_expect_ok p11_run pkcs11-tool --module "$P11_MODULE" -T
p11_has "PIN initialized"

if [ "$P11_PEER" = ours ]; then
  # Without --slot, a listing (-L, -T) leaves pkcs11-tool on slot 0: the card's first token.
  for args in "-L" "-T" "-O"; do
    p11_log "pkcs11-tool --login $args without --slot"
    # shellcheck disable=SC2086
    p11_expect_ok p11_run pkcs11-tool --module "$P11_MODULE" --login --pin "$P11_FIRST_PIN" $args
  done
fi

p11_log "pkcs11-tool -M"
p11_expect_ok p11_tool -M
for m in SHA256-RSA-PKCS RSA-PKCS-PSS SHA256-RSA-PKCS-PSS ECDSA ECDSA-SHA256 RSA-PKCS-KEY-PAIR-GEN ECDSA-KEY-PAIR-GEN; do
  p11_mech_offered "$m" || continue
  grep -qE "^ *${m}[ ,]" <<<"$P11_OUT" || p11_fail "-M does not list $m"
done

p11_provision

p11_log "pkcs11-tool -O without login: the certificates and public keys, no private key"
p11_expect_ok p11_tool -O
p11_has "Certificate Object"
p11_has "Public Key Object; RSA 2048 bits"
p11_has "Public Key Object; EC"
if grep -q "Private Key Object" <<<"$P11_OUT"; then p11_fail "a private key is listed without login"; fi

p11_log "pkcs11-tool --login -O: the private keys too"
p11_expect_ok p11_tool --login --pin "$P11_PIN" -O
p11_has "Private Key Object; RSA"
p11_has "Private Key Object; EC"

p11_log "pkcs11-tool --keypairgen --extractable"
gen_extractable() {
  p11_tool --login --pin "$P11_PIN" --keypairgen --key-type EC:prime256v1 --id 0e --label extractable-key \
    --usage-sign --extractable 2>&1
}
if [ "$P11_PEER" = ours ]; then
  # A card key's secret never leaves the card: a pair asked for as extractable is refused before
  # the card, and no private key of the card claims to be extractable.
  if P11_OUT=$(gen_extractable); then p11_fail "an extractable card key was generated"; fi
  printf '%s\n' "$P11_OUT"
  p11_has "CKR_TEMPLATE_INCONSISTENT"
  p11_expect_ok p11_tool --login --pin "$P11_PIN" -O
  if grep -qF "extractable-key" <<<"$P11_OUT"; then p11_fail "the refused pair is on the card"; fi
  p11_has "Access:     sensitive"
  if grep -qE "^ *Access:.*(:|,) +extractable" <<<"$P11_OUT"; then p11_fail "a card key claims to be extractable"; fi
else
  # SoftHSM2 keeps its keys in software: extractable as asked (then deleted again).
  P11_OUT=$(gen_extractable) || { printf '%s\n' "$P11_OUT"; p11_fail "SoftHSM2 refused an extractable key"; }
  printf '%s\n' "$P11_OUT"
  p11_has "extractable, local"
  for type in privkey pubkey; do p11_expect_ok p11_tool --login --pin "$P11_PIN" --delete-object --type "$type" --id 0e; done
fi

p11_log "pkcs11-tool -O: a pair the token generated is local, never extractable, always sensitive"
# (the pair provisioned above, read by a process of its own)
p11_expect_ok p11_tool --login --pin "$P11_PIN" -O --type privkey --id "$(p11_id ec)"
p11_has "Access:     sensitive, always sensitive, never extractable, local"
p11_expect_ok p11_tool -O --type pubkey --id "$(p11_id ec)"
p11_has "Access:     local"

p11_log "pkcs11-tool --delete-object: the public key of a pair whose private key went reads what it was"
# In the first token (the ZARN card's "PIN Auth": room for one pair, empty), each step a process
# of its own: a pair made, its private key deleted, the public key listed and read with its point
# and curve, then deleted; the token has room for a pair again.
first() { p11_run pkcs11-tool --module "$P11_MODULE" --login --pin "$P11_FIRST_PIN" "$@"; }
first_pair() { first --keypairgen --key-type EC:prime256v1 --id "$1" --label "$2" --usage-sign; }
p11_expect_ok first_pair 0d half-pair
p11_expect_ok first --read-object --type pubkey --id 0d -o "$P11_WORK/half.der"
p11_expect_ok first --delete-object --type privkey --id 0d
p11_expect_ok first -O --type pubkey --id 0d
p11_has "EC_POINT 256 bits"
p11_has "EC_PARAMS:  06082a8648ce3d030107"
p11_expect_ok first --read-object --type pubkey --id 0d -o "$P11_WORK/half-left.der"
cmp -s "$P11_WORK/half.der" "$P11_WORK/half-left.der" || p11_fail "the public key left reads another key than it was"
p11_expect_ok first --delete-object --type pubkey --id 0d
p11_expect_ok first -O
if grep -qF "half-pair" <<<"$P11_OUT"; then p11_fail "a half of the deleted pair is still listed"; fi
p11_expect_ok first_pair 0d half-pair-again
for type in privkey pubkey; do p11_expect_ok first --delete-object --type "$type" --id 0d; done

p11_log "pkcs11-tool --login with a wrong PIN is refused"
if P11_OUT=$(p11_tool --login --pin 9999 -O 2>&1); then p11_fail "a wrong PIN was accepted"; fi
p11_has "CKR_PIN_INCORRECT"
# One wrong try is forgotten with the next good login.
p11_expect_ok p11_tool --login --pin "$P11_PIN" -O

msg=$P11_WORK/message
p11_message "$msg"
# kind mechanism input (message or its digest) [extra pkcs11-tool options]
cases=(
  "rsa SHA256-RSA-PKCS $msg"
  "rsa RSA-PKCS-PSS $msg.sha256 --hash-algorithm SHA256 --mgf MGF1-SHA256"
  "rsa SHA256-RSA-PKCS-PSS $msg"
  "ec ECDSA $msg.sha256"
  "ec ECDSA-SHA256 $msg"
)
for c in "${cases[@]}"; do
  read -r kind mech input extra <<<"$c"
  p11_mech_offered "$mech" || continue
  sig=$P11_WORK/sig.$mech
  p11_log "pkcs11-tool --sign -m $mech"
  # shellcheck disable=SC2086
  p11_expect_ok p11_tool --login --pin "$P11_PIN" --sign -m "$mech" --id "$(p11_id "$kind")" $extra \
    -i "$input" -o "$sig"
  p11_openssl_verify "$kind" "$mech" "$msg" "$sig"
  p11_log "pkcs11-tool --verify -m $mech"
  # shellcheck disable=SC2086
  p11_expect_ok p11_tool --verify -m "$mech" --id "$(p11_id "$kind")" $extra -i "$input" --signature-file "$sig"
  p11_has "Signature is valid"
  # A signature with one bit flipped is refused by the module.
  "$P11_PYTHON" -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[-1] ^= 1; open(sys.argv[2], "wb").write(b)' \
    "$sig" "$sig.bad"
  # shellcheck disable=SC2086
  P11_OUT=$(p11_tool --verify -m "$mech" --id "$(p11_id "$kind")" $extra -i "$input" --signature-file "$sig.bad" 2>&1) || true
  printf '%s\n' "$P11_OUT"
  p11_has "Invalid signature"
done

p11_log "pkcs11-tool --test"
if [ "$P11_PEER" = ours ]; then
  # The cards give no random numbers to the host: the token has no CKF_RNG and C_GenerateRandom
  # answers CKR_FUNCTION_NOT_SUPPORTED, which --test counts as its one error; every other step
  # (signatures and verification with each key) must pass.
  p11_expect_ok p11_tool -T
  if grep -qE "^ *token flags *:.*\brng\b" <<<"$P11_OUT"; then p11_fail "the token claims an RNG"; fi
  P11_OUT=$(p11_tool --login --pin "$P11_PIN" --test 2>&1) || true
  printf '%s\n' "$P11_OUT"
  p11_has "C_GenerateRandom failed: CKR_FUNCTION_NOT_SUPPORTED"
  p11_has "all 4 signature functions seem to work"
  grep -qx "1 errors" <<<"$P11_OUT" || p11_fail "--test found errors other than C_GenerateRandom"
elif [ -z "$P11_SELFTEST_STOP" ]; then
  p11_expect_ok p11_tool --login --pin "$P11_PIN" --test
  p11_has "No errors"
else
  # The peer is known to stop at one step ("last step|its error"): all steps before it passed.
  P11_OUT=$(p11_tool --login --pin "$P11_PIN" --test 2>"$P11_WORK/selftest.err") || true
  printf '%s\n' "$P11_OUT"
  cat "$P11_WORK/selftest.err"
  if ! grep -qF "No errors" <<<"$P11_OUT"; then
    tail -n1 <<<"$P11_OUT" | grep -qF "${P11_SELFTEST_STOP%%|*}" || p11_fail "--test stopped before the known step"
    grep -qF "${P11_SELFTEST_STOP#*|}" "$P11_WORK/selftest.err" || p11_fail "--test failed otherwise"
    if grep -qiE "error|failed" <<<"$P11_OUT"; then p11_fail "--test reported a failure"; fi
  fi
fi

p11_log "pkcs11-tool --write-object and --delete-object of one certificate"
openssl x509 -in "$P11_WORK/ca.pem" -outform DER -out "$P11_WORK/ca.der"
p11_expect_ok p11_tool --login --pin "$P11_PIN" --write-object "$P11_WORK/ca.der" --type cert --id 0a --label extra-cert
p11_expect_ok p11_tool -O --type cert
p11_has "extra-cert"
p11_expect_ok p11_tool --login --pin "$P11_PIN" --delete-object --type cert --id 0a
p11_expect_ok p11_tool -O --type cert
if grep -qF "extra-cert" <<<"$P11_OUT"; then p11_fail "the deleted certificate is still listed"; fi
# Only that one went: the key pairs and their certificates stay.
p11_expect_ok p11_tool --login --pin "$P11_PIN" -O
for o in "Certificate Object; type = X.509 cert" "Private Key Object; RSA" "Private Key Object; EC"; do p11_has "$o"; done
[ "$(grep -c "Certificate Object" <<<"$P11_OUT")" -eq 2 ] || p11_fail "expected the two certificates to stay"

p11_log "pkcs11-tool --change-pin (and back)"
p11_expect_ok p11_tool --login --pin "$P11_PIN" --change-pin --new-pin 8642
p11_expect_ok p11_tool --login --pin 8642 -O
if p11_tool --login --pin "$P11_PIN" -O >/dev/null 2>&1; then p11_fail "the old PIN still logs in"; fi
p11_expect_ok p11_tool --login --pin 8642 --change-pin --new-pin "$P11_PIN"
p11_expect_ok p11_tool --login --pin "$P11_PIN" -O

p11_log "pkcs11-tool --unlock-pin with the PUK after the PIN was blocked"
if [ "$P11_PEER" = ours ]; then
  # Three wrong tries block the cards' PIN; C_SetPIN with the PUK as the old PIN unblocks it.
  for _ in 1 2 3; do p11_tool --login --pin 9999 -O >/dev/null 2>&1 || true; done
  p11_expect_ok p11_run pkcs11-tool --module "$P11_MODULE" -T
  p11_has "user PIN locked"
  if p11_tool --login --pin "$P11_PIN" -O >/dev/null 2>&1; then p11_fail "a blocked PIN logs in"; fi
  p11_expect_ok p11_tool --unlock-pin --puk "$P11_SO_PIN" --new-pin "$P11_PIN"
else
  # SoftHSM2 has neither a retry counter nor a PUK: C_SetPIN takes the PUK for a wrong old PIN.
  if P11_OUT=$(p11_tool --unlock-pin --puk "$P11_SO_PIN" --new-pin 5555 2>&1); then p11_fail "SoftHSM2 unlocked"; fi
  p11_has "CKR_PIN_INCORRECT"
fi
p11_expect_ok p11_tool --login --pin "$P11_PIN" -O
p11_has "Private Key Object; RSA"

p11_log "pkcs11-tool --init-pin as the security officer"
p11_expect_ok p11_tool --init-pin --login --login-type so --so-pin "$P11_SO_PIN" --new-pin 97531
p11_expect_ok p11_tool --login --pin 97531 -O
if [ "$P11_PEER" = ours ] && [ "$P11_CARD" = sarv ]; then
  # The Sarv card keeps the digests of the PINs it was given: the PIN of before is refused,
  # and the rest of the run goes on with a new one.
  if p11_tool --login --pin 97531 --change-pin --new-pin "$P11_PIN" >/dev/null 2>&1; then
    p11_fail "the Sarv card took back a PIN of its history"
  fi
  P11_PIN=24680
fi
p11_expect_ok p11_tool --login --pin 97531 --change-pin --new-pin "$P11_PIN"

p11_log "pkcs11-tool --init-token"
label=${P11_TOKEN% #*}
p11_expect_ok p11_tool --init-token --label "$label" --so-pin "$P11_SO_PIN"
p11_has "Token successfully initialized"
if [ "$P11_PEER" = softhsm ]; then
  # A fresh token: no objects, and the user PIN is set again by the security officer.
  p11_expect_ok p11_tool --init-pin --login --login-type so --so-pin "$P11_SO_PIN" --new-pin "$P11_PIN"
fi
p11_expect_ok p11_tool --login --pin "$P11_PIN" -O
if grep -q "Private Key Object" <<<"$P11_OUT"; then p11_fail "keys survived --init-token"; fi

echo "OK: pkcs11-tool on $P11_PEER"
