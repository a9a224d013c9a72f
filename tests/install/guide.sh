#!/usr/bin/env bash
# The user's guide (README.md) as a user follows it, on the rig with a virtual KELVANOR_TOVU card:
# the command blocks marked "<!-- guide: NAME -->" run as written, with the build tree's module in
# place of the installed one, the build tree's tools first on PATH, and the PIN given on the
# command line where pkcs11-tool would ask for it (`--login` gets `--pin`):
#
#   first-use    kelvanor-cardinfo, kelvanor-selftest (exit 0) and pkcs11-tool -L see the card
#   keypair      after a failed `certutil -R -h` (as the guide warns) left its key pair in the "PIN
#                Auth" container, fails with CKR_DEVICE_MEMORY;
#   leftover     with the ID of that pair (the guide's example ID replaced), deletes it;
#   keypair      then generates the guide's key 01 there
#   signing      a file signed with that key verifies with openssl
#   unblock      the "PIN Auth" PIN, blocked by three wrong tries, is unblocked with the PUK (given on
#                the command line where pkcs11-tool would ask: `--unlock-pin` gets `--puk` and `--new-pin`)
#   nss          a fresh account's NSS database is made and the module added: modutil lists it with
#                the card's token; on a database that exists already the same (no password prompt)
#   nss-remove   the module's entry is gone from the database again
# and the NSS recipe of the module's manual page (kelvanor-pkcs11.7) likewise, on a fresh account
# (a home with no ~/.pki) and again on the database it made.
#
# The p11-kit commands of the guide need the installed registration: install.sh runs them.
#
#   guide.sh BUILD_DIR     (the CTest fixture pcscd; KELVANOR_PKCS11_MODULE, KELVANOR_VCARD)
# Exit 77 (skipped) on a sanitized build: the tools of the guide load the module uninstrumented.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
readme=$here/../../README.md
. "$here/../scripts/plain.sh"
plain_build "${1:?guide.sh BUILD_DIR}" "a sanitized module cannot be loaded by the guide's programs"
. "$here/../pkcs11/clients/lib.sh"
p11_start --peer ours
installed=/usr/lib/x86_64-linux-gnu/pkcs11/kelvanor-pkcs11-64.so
PUK=12345678 # the virtual card's PUK
export PATH=$build/tools:$PATH

# The indented block after the marker, its first line's indentation taken off every line.
block() {
  awk -v mark="<!-- guide: $1 -->" '
    { line = $0; sub(/^ +/, "", line) }
    line == mark { on = 1; next }
    !on { next }
    /^[[:space:]]*$/ { if (seen) blank = blank "\n"; next }
    /^    / {
      if (!seen) { seen = 1; ind = match($0, /[^ ]/) - 1 }
      out = out blank substr($0, ind + 1) "\n"; blank = ""; next
    }
    seen { exit }
    END { printf "%s", out }' "$readme"
}
# Runs block NAME in the folder of this run; its output goes to $P11_WORK/NAME.out. With
# "--fails", the block must fail. GUIDE_ID, when set, takes the place of the ID a block sets
# (`ID=...`, the example the guide tells the user to replace).
run_block() {
  local name=$1 expect=${2:-} text rc=0
  text=$(block "$name")
  [ -n "$text" ] || p11_fail "README.md has no block marked guide: $name"
  text=${text//$installed/$P11_MODULE}
  text=${text//--login/--login --pin $P11_FIRST_PIN}
  text=${text//--unlock-pin/--unlock-pin --puk $PUK --new-pin $P11_FIRST_PIN}
  [ -z "${GUIDE_ID:-}" ] || text=$(sed -E "s/^ID=[0-9a-fA-F]+/ID=$GUIDE_ID/" <<<"$text")
  p11_log "guide: $name"
  printf '%s\n' "$text"
  (cd "$P11_WORK/cwd" && timeout 120 bash -euo pipefail -c "$text") >"$P11_WORK/$name.out" 2>&1 || rc=$?
  cat "$P11_WORK/$name.out"
  if [ "$expect" = --fails ]; then
    [ $rc -ne 0 ] || p11_fail "the guide's block '$name' passed where it must fail"
  else
    [ $rc -eq 0 ] || p11_fail "the guide's block '$name' failed: $(cat "$P11_WORK/$name.out")"
  fi
}
mkdir -p "$P11_WORK/cwd"

run_block first-use
grep -q "Profile: KELVANOR_TOVU" "$P11_WORK/first-use.out" || p11_fail "kelvanor-cardinfo does not name the card"
grep -q "^signing: ok" "$P11_WORK/first-use.out" || p11_fail "the self-test's signing verdict is not ok"
grep -qF "(PIN Auth)" "$P11_WORK/first-use.out" || p11_fail "pkcs11-tool -L shows no \"PIN Auth\" token"

# A real card comes with its keys; the virtual one has none. A failed `certutil -R -h` on slot 0's
# token ("PIN Auth", room for one key pair), as the guide warns, leaves its pair there, and the
# guide's generation fails until the guide's deletion has taken the pair away.
auth=$(pkcs11-tool --module "$P11_MODULE" -L 2>/dev/null | sed -n 's/^ *token label *: //p' | head -n 1)
[ -n "$auth" ] || p11_fail "pkcs11-tool -L shows no token in slot 0"
nssdb=sql:$P11_WORK/leftover-nssdb
mkdir -p "$P11_WORK/leftover-nssdb"
certutil -N -d "$nssdb" --empty-password </dev/null >/dev/null 2>&1 || p11_fail "certutil -N"
modutil -dbdir "$nssdb" -add kelvanor -libfile "$P11_MODULE" -force </dev/null >/dev/null 2>&1 || p11_fail "modutil -add"
echo "$P11_FIRST_PIN" >"$P11_WORK/leftover-pin"
head -c 64 /dev/urandom >"$P11_WORK/leftover-noise"
if p11_run certutil -R -d "$nssdb" -h "$auth" -k ec -q nistp256 -s "CN=left behind" -f "$P11_WORK/leftover-pin" \
  -z "$P11_WORK/leftover-noise" -o "$P11_WORK/leftover.req" </dev/null >"$P11_WORK/certutil.out" 2>&1; then
  p11_fail "certutil -R -h made a key and a request on the card; the guide says it fails"
fi
p11_expect_ok p11_run pkcs11-tool --module "$P11_MODULE" --login --pin "$P11_FIRST_PIN" -O --type privkey
GUIDE_ID=$(sed -n 's/^ *ID: *//p' <<<"$P11_OUT")
[ "$(wc -w <<<"$GUIDE_ID")" -eq 1 ] || p11_fail "certutil -R -h did not leave one key pair in \"$auth\": $P11_OUT"
run_block keypair --fails
grep -q "CKR_DEVICE_MEMORY" "$P11_WORK/keypair.out" || p11_fail "the generation did not fail for want of room"
run_block leftover
unset GUIDE_ID
p11_expect_ok p11_run pkcs11-tool --module "$P11_MODULE" --login --pin "$P11_FIRST_PIN" -O
! grep -q "ID: *[0-9a-f]\{40\}" <<<"$P11_OUT" || p11_fail "the guide's deletion left the pair: $P11_OUT"
run_block keypair
grep -q "Key pair generated" "$P11_WORK/keypair.out" || p11_fail "pkcs11-tool did not generate the guide's key pair"
run_block signing
grep -qx "Verified OK" "$P11_WORK/signing.out" || p11_fail "openssl did not verify the guide's signature"

# Three wrong tries block the "PIN Auth" PIN; the guide's command unblocks it with the PUK.
for _ in 1 2 3; do
  pkcs11-tool --module "$P11_MODULE" --login --pin 9999 -O >/dev/null 2>&1 || true
done
pkcs11-tool --module "$P11_MODULE" -L 2>&1 | grep -q "user PIN locked" || p11_fail "three wrong tries did not block the PIN"
run_block unblock
grep -q "PIN successfully changed" "$P11_WORK/unblock.out" || p11_fail "pkcs11-tool did not unblock the PIN"
p11_expect_ok p11_run pkcs11-tool --module "$P11_MODULE" --login --pin "$P11_FIRST_PIN" -O

# A fresh account's database first, then one that exists already (the guide's first line leaves it).
for round in fresh existing; do
  run_block nss
  grep -qF "Kelvanor (64 bits)" "$P11_WORK/nss.out" || p11_fail "modutil does not list the module ($round database)"
  grep -qF "(PIN Auth)" "$P11_WORK/nss.out" || p11_fail "modutil shows no card token ($round database)"
  run_block nss-remove
  modutil -dbdir "sql:$HOME/.pki/nssdb" -list >"$P11_WORK/left.out" 2>&1 || true
  ! grep -qF "Kelvanor (64 bits)" "$P11_WORK/left.out" ||
    p11_fail "the module's entry is still there ($round database): $(cat "$P11_WORK/left.out")"
done
# The manual page's NSS recipe: its no-fill block after the ".B NSS" entry, roff escapes undone.
manpage=$here/../../packaging/man/kelvanor-pkcs11.7
recipe=$(awk '/^\.B NSS/ { nss = 1 } nss && /^\.nf/ { on = 1; next } on && /^\.fi/ { exit } on' "$manpage" |
  sed 's/\\e/\\/g')
[ -n "$recipe" ] || p11_fail "the manual page has no NSS recipe"
recipe=${recipe//$installed/$P11_MODULE}
mkdir -p "$P11_WORK/man-home"
for round in fresh existing; do
  p11_log "manual page: the NSS recipe ($round database)"
  (cd "$P11_WORK/cwd" && HOME=$P11_WORK/man-home timeout 120 bash -euo pipefail -c "$recipe") \
    >"$P11_WORK/man.out" 2>&1 || p11_fail "the manual page's NSS recipe failed ($round): $(cat "$P11_WORK/man.out")"
  modutil -dbdir "sql:$P11_WORK/man-home/.pki/nssdb" -list >"$P11_WORK/man-list.out" 2>&1 || true
  grep -qF "Kelvanor (64 bits)" "$P11_WORK/man-list.out" ||
    p11_fail "modutil does not list the module after the manual page's recipe ($round): $(cat "$P11_WORK/man-list.out")"
  # The next round finds the database without the module, as the README's round does.
  modutil -dbdir "sql:$P11_WORK/man-home/.pki/nssdb" -delete "Kelvanor (64 bits)" -force </dev/null >/dev/null 2>&1 ||
    p11_fail "modutil cannot remove the module the manual page's recipe added"
done
p11_log "ok"
