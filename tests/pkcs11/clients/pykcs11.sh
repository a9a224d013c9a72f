#!/usr/bin/env bash
# PyKCS11 (/usr/bin/python3) against a module: a session that signs and verifies with every
# mechanism, each signature also checked by openssl; on our module also C_WaitForSlotEvent while
# the virtual card is removed and put back.
#
#   pykcs11.sh --peer softhsm|ours [--card zarn|sarv]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
p11_start "$@"
p11_provision
export P11_MISSING_MECHS

p11_log "PyKCS11 session"
p11_expect_ok p11_run "$P11_PYTHON" "$P11_CLIENTS_DIR/pykcs11_session.py"
msg=$P11_WORK/py.message
for c in "rsa SHA256-RSA-PKCS" "rsa RSA-PKCS-PSS" "rsa SHA256-RSA-PKCS-PSS" "ec ECDSA" "ec ECDSA-SHA256"; do
  read -r kind mech <<<"$c"
  p11_mech_offered "$mech" || continue
  p11_openssl_verify "$kind" "$mech" "$msg" "$P11_WORK/py.$mech.sig"
  echo "openssl verifies the PyKCS11 $mech signature"
done

if [ "$P11_PEER" = ours ]; then
  p11_log "PyKCS11 C_WaitForSlotEvent while the card is removed and put back"
  p11_expect_ok p11_run "$P11_PYTHON" "$P11_CLIENTS_DIR/pykcs11_session.py" --events "$KELVANOR_VCARD" "$P11_WORK/card.sock"
fi

echo "OK: PyKCS11 on $P11_PEER"
