#!/usr/bin/env bash
# Signing on one token at once from three processes (a pkcs11-tool loop with the RSA key, a
# PyKCS11 session with the EC key and one with the RSA key) and from two threads of one process
# (p11sign, each thread in a session of its own). Every call answers CKR_OK and openssl verifies
# every signature. Each new pkcs11-tool process opens a channel of its own to the card, which
# makes the card forget the PyKCS11 sessions' channels and logins: the module gives them back.
#
#   concurrent.sh --peer softhsm|ours [--card zarn|sarv]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
p11_start "$@"
p11_provision
P11SIGN=${KELVANOR_P11SIGN:?KELVANOR_P11SIGN: the built p11sign}
count=${P11_CONCURRENT_COUNT:-8}
out=$P11_WORK/concurrent
mkdir -p "$out"

p11_log "three processes: pkcs11-tool (RSA) and PyKCS11 (EC, RSA), $count signatures each, at once"
p11_message "$out/tool.message"
for py in py py2; do
  cp "$out/tool.message" "$out/$py.message"
  cp "$out/tool.message.sha256" "$out/$py.message.sha256"
done
(
  for i in $(seq 0 $((count - 1))); do
    p11_tool --login --pin "$P11_PIN" --sign -m SHA256-RSA-PKCS --id "$(p11_id rsa)" \
      -i "$out/tool.message" -o "$out/tool-$i.sig" >/dev/null 2>"$out/tool.err" || exit 1
  done
) &
tool=$!
p11_run "$P11_PYTHON" "$P11_CLIENTS_DIR/pykcs11_signer.py" ec "$count" "$out/py" >"$out/py.log" 2>&1 &
py=$!
p11_run "$P11_PYTHON" "$P11_CLIENTS_DIR/pykcs11_signer.py" rsa "$count" "$out/py2" >"$out/py2.log" 2>&1 &
py2=$!
rc_tool=0 rc_py=0 rc_py2=0
wait $tool || rc_tool=$?
wait $py || rc_py=$?
wait $py2 || rc_py2=$?
cat "$out/py.log" "$out/py2.log"
[ $rc_tool -eq 0 ] || p11_fail "pkcs11-tool failed while PyKCS11 signed: $(cat "$out/tool.err")"
[ $rc_py -eq 0 ] || p11_fail "PyKCS11 (EC) failed while the others signed"
[ $rc_py2 -eq 0 ] || p11_fail "PyKCS11 (RSA) failed while the others signed"
for i in $(seq 0 $((count - 1))); do
  p11_openssl_verify rsa SHA256-RSA-PKCS "$out/tool.message" "$out/tool-$i.sig"
  p11_openssl_verify ec ECDSA "$out/py.message" "$out/py-$i.sig"
  p11_openssl_verify rsa SHA256-RSA-PKCS "$out/py2.message" "$out/py2-$i.sig"
done
echo "openssl verifies all $((3 * count)) signatures of the three processes"

bus=
if [ "$P11_PEER" = ours ] && command -v dbus-run-session >/dev/null; then bus="dbus-run-session --"; fi
for kind in rsa ec; do
  p11_log "two threads of one process sign with the $kind key, $count signatures each"
  mkdir -p "$out/threads-$kind"
  p11_message "$out/threads-$kind/message"
  # p11sign is a program of this build: it carries its own sanitizer runtime (no preload).
  # On a session bus of its own the module also starts its bus thread, which must be gone once
  # the module is unloaded (p11sign checks that no thread is left).
  p11_expect_ok $bus "$P11SIGN" --module "$P11_MODULE" --token "$P11_TOKEN" --pin "$P11_PIN" --id "$(p11_id "$kind")" \
    --key "$kind" --threads 2 --count "$count" --data "$out/threads-$kind/message" --out "$out/threads-$kind"
  mech=SHA256-RSA-PKCS
  [ "$kind" = rsa ] || mech=ECDSA
  n=0
  for sig in "$out/threads-$kind"/*.sig; do
    p11_openssl_verify "$kind" "$mech" "$out/threads-$kind/message" "$sig"
    n=$((n + 1))
  done
  [ $n -eq $((2 * count)) ] || p11_fail "expected $((2 * count)) signatures, found $n"
  echo "openssl verifies all $n signatures of the two threads"
done

echo "OK: concurrent signing on $P11_PEER"
