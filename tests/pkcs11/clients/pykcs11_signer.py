"""Signs COUNT times in one PyKCS11 session with the token's KIND key (rsa: CKM_SHA256_RSA_PKCS
over the message, ec: CKM_ECDSA over its SHA-256 digest) and writes PREFIX-<n>.sig; the message
is PREFIX.message. Every call must answer CKR_OK.

  pykcs11_signer.py KIND COUNT PREFIX [GO]

With GO (a file name), the signer writes PREFIX.ready once it is logged in and has found its key,
and signs once GO exists (within a minute): a harness starts its clients one after another and
lets them sign at the same moment."""

import hashlib
import os
import sys
import time

import PyKCS11

from p11client import PIN, fail, find, load, token_slot


def main():
    kind, count, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    go = sys.argv[4] if len(sys.argv) > 4 else None
    lib = load()
    slot = token_slot(lib)
    if slot is None:
        fail("no token")
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
    session.login(PIN)
    key = find(session, PyKCS11.CKO_PRIVATE_KEY, kind)
    if key is None:
        fail("no %s key" % kind)
    with open(prefix + ".message", "rb") as f:
        data = f.read()
    if kind == "rsa":
        mech, payload = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS), data
    else:
        mech, payload = PyKCS11.Mechanism(PyKCS11.CKM_ECDSA), hashlib.sha256(data).digest()
    if go:
        open(prefix + ".ready", "w").close()
        deadline = time.monotonic() + 60
        while not os.path.exists(go):
            if time.monotonic() > deadline:
                fail("no start signal (%s) within a minute" % go)
            time.sleep(0.02)
    for i in range(count):
        with open("%s-%d.sig" % (prefix, i), "wb") as f:
            f.write(bytes(session.sign(key, payload, mech)))
    session.logout()
    session.closeSession()
    print("PyKCS11 made %d %s signatures" % (count, kind))


if __name__ == "__main__":
    main()
