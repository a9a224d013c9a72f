#!/usr/bin/env bash
# Signing on one token at once from three processes (a pkcs11-tool loop with the RSA key, a
# PyKCS11 session with the EC key and one with the RSA key) and from two threads of one process
# (p11sign, each thread in a session of its own). Every call answers CKR_OK and openssl verifies
# every signature. Each new pkcs11-tool process opens a channel of its own to the card, which
# makes the card forget the PyKCS11 sessions' channels and logins: the module gives them back.
#
# The PyKCS11 sessions log in one after the other before anyone signs, then all three sign at
# once: a login while another process starts is not part of what is shown here, and SoftHSM2
# rewrites its token file at every login, so a process starting in that moment does not find
# the token ("No slot with token named ...").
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
p11_show_on_fail "$out/py.log" "$out/py2.log" "$out/tool.log"
# A PyKCS11 signer, logged in and waiting for $out/go: signer NAME KIND (its PID in $P11_BG_PID;
# `exec` makes the background process the signer itself, which the cleanup stops).
signer() {
  local name=$1 kind=$2 _
  p11_bg p11_run exec "$P11_PYTHON" "$P11_CLIENTS_DIR/pykcs11_signer.py" "$kind" "$count" "$out/$name" "$out/go" \
    >"$out/$name.log" 2>&1
  for _ in $(seq 600); do
    [ -f "$out/$name.ready" ] && return 0
    kill -0 "$P11_BG_PID" 2>/dev/null || break
    sleep 0.1
  done
  p11_fail "PyKCS11 ($kind) did not log in"
}
signer py ec
py=$P11_BG_PID
signer py2 rsa
py2=$P11_BG_PID
touch "$out/go"
(
  for i in $(seq 0 $((count - 1))); do
    echo "-- pkcs11-tool signature $i" >>"$out/tool.log"
    p11_tool --login --pin "$P11_PIN" --sign -m SHA256-RSA-PKCS --id "$(p11_id rsa)" \
      -i "$out/tool.message" -o "$out/tool-$i.sig" >>"$out/tool.log" 2>&1 || exit 1
  done
) &
tool=$!
rc_tool=0 rc_py=0 rc_py2=0
wait $tool || rc_tool=$?
wait $py || rc_py=$?
wait $py2 || rc_py2=$?
cat "$out/py.log" "$out/py2.log"
[ $rc_tool -eq 0 ] || p11_fail "pkcs11-tool failed while PyKCS11 signed"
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
