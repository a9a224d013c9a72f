#!/usr/bin/env bash
# The main job: builds the suite and uses it as a signing user would, on a virtual card (no
# hardware): the rig with a virtual KELVANOR_TOVU card, the card listed through the PKCS#11
# module with pkcs11-tool, a login with the PIN, a key pair generated on the card when it holds
# none, a file signed on the card and the signature checked with openssl. It ends by itself and
# takes down everything it started. Each step says what it did and its result.
#
# The build (in KELVANOR_BUILD_DIR, default build/release) makes only what the job runs: the
# module, kelvanor-cardinfo and the virtual card; its progress goes to BUILD/build.log.
# CMAKE_BUILD_PARALLEL_LEVEL sets the number of jobs (default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
. scripts/build.sh
BUILD="${KELVANOR_BUILD_DIR:-build/release}"
# The virtual card is a test target: a tree configured without the tests gets them back.
build_tree "$BUILD" kelvanor-pkcs11 kelvanor-cardinfo kelvanor-vcard -- -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVANOR_TESTS=ON
BUILD=$(cd "$BUILD" && pwd)
MODULE=$BUILD/pkcs11/kelvanor-pkcs11.so
PIN=1234 # the virtual card's "PIN Auth"
WORK=$(mktemp -d /tmp/kelvanor-run.XXXXXX)
# A runtime folder of the job's own (a shell without a desktop session has none).
export XDG_RUNTIME_DIR=$WORK/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"

step() { printf '\n== %s\n' "$*"; }
result() { printf -- '-> %s\n' "$*"; }
fail() {
  echo "run: $*" >&2
  exit 1
}
p11() { pkcs11-tool --module "$MODULE" "$@"; }

rig_up=0
finish() {
  local rc=$?
  trap - EXIT INT TERM
  if [ $rig_up = 1 ]; then
    step "Taking the rig down"
    if bash tests/rig/rig.sh down; then result "pcscd and the virtual cards are stopped"; fi
  fi
  rm -rf "$WORK"
  [ $rc -eq 0 ] && printf '\nrun: done, nothing left running\n'
  exit $rc
}
trap finish EXIT
trap 'exit 130' INT TERM

step "Starting pcscd with the virtual reader, a virtual KELVANOR_TOVU card and a card of an unknown model"
# A rig of this run's own (its pcscd socket and vpcd ports), beside any other pcscd of the machine.
export KELVANOR_RIG_STATE=$WORK/rig
rig_up=1
if ! bash tests/rig/rig.sh up "$BUILD" >"$WORK/rig.log" 2>&1; then
  # The rig's last line says why; the lines before it (the lock, each try) follow it.
  before=$(sed '$d' "$WORK/rig.log")
  fail "the rig did not come up: $(tail -n 1 "$WORK/rig.log")${before:+
$before}"
fi
eval "$(bash tests/rig/rig.sh env)"
grep -v "reach it with" "$WORK/rig.log" || true
result "pcscd runs with two virtual cards (this job takes them down at its end)"

step "Readers, cards and profiles (kelvanor-cardinfo)"
"$BUILD/tools/kelvanor-cardinfo" --wait 15 || fail "kelvanor-cardinfo cannot list the readers"
result "the readers and cards are listed"

step "Slots and tokens through the module (pkcs11-tool -L)"
token=""
until=$((SECONDS + 20)) # pcscd and the module see the card within a few seconds
while [ -z "$token" ] && [ $SECONDS -lt $until ]; do
  listing=$(p11 -L 2>&1 || true)
  token=$(sed -n 's/^ *token label *: \(.*Auth.*[^ ]\) *$/\1/p' <<<"$listing" | sed -n 1p)
  [ -n "$token" ] || sleep 0.5
done
printf '%s\n' "$listing"
[ -n "$token" ] || fail "the module shows no token of the card's \"PIN Auth\" container"
result "the card's token '$token' is seen"

step "Logging in with the PIN and listing the private keys"
keys=$(p11 --token-label "$token" --login --pin "$PIN" -O --type privkey) || fail "the login with the PIN failed"
printf '%s\n' "$keys"
result "logged in to '$token' with the PIN: $(grep -c "^Private Key Object" <<<"$keys" || true) private key(s)"
if ! grep -q "^Private Key Object" <<<"$keys"; then
  step "No key on the card yet: generating an EC P-256 key pair on the card"
  p11 --token-label "$token" --login --pin "$PIN" --keypairgen --key-type EC:prime256v1 --id 01 \
    --label "Kelvanor run" --usage-sign
  result "a key pair was generated on the card"
  keys=$(p11 --token-label "$token" --login --pin "$PIN" -O --type privkey)
fi
# The first private key: its type picks the mechanism, its ID finds the public key.
type=$(sed -n 's/^Private Key Object; \([A-Z]*\).*/\1/p' <<<"$keys" | sed -n 1p)
id=$(awk '/^Private Key Object/ {k = 1} k && /^ *ID:/ {print $2; exit}' <<<"$keys")
[ -n "$id" ] || fail "no private key on the card"
case $type in
  EC) mech=ECDSA-SHA256 ;;
  RSA) mech=SHA256-RSA-PKCS ;;
  *) fail "a key of type '$type'" ;;
esac
result "signing with the $type key of ID $id ($mech)"

step "Signing a file on the card"
document=$WORK/document.txt
printf 'Signed on a virtual Kelvanor card by scripts/run.sh on %s\n' "$(date -u)" >"$document"
cat "$document"
p11 --token-label "$token" --login --pin "$PIN" --sign -m "$mech" --id "$id" --signature-format openssl \
  -i "$document" -o "$WORK/document.sig"
result "the card signed the file: a signature of $(stat -c %s "$WORK/document.sig") bytes"

step "Checking the signature with openssl against the card's public key"
p11 --token-label "$token" --read-object --type pubkey --id "$id" -o "$WORK/public.der"
openssl pkey -pubin -inform DER -in "$WORK/public.der" -out "$WORK/public.pem"
openssl pkey -pubin -in "$WORK/public.pem" -noout -text | sed -n 1p
openssl dgst -sha256 -verify "$WORK/public.pem" -signature "$WORK/document.sig" "$document" ||
  fail "openssl does not verify the card's signature"
result "the signature verifies"
