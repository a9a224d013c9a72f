"""PyKCS11 helpers shared by the Python clients (run with /usr/bin/python3).

The token under test comes from the harness's environment (lib.sh exports it): P11_MODULE,
P11_TOKEN, P11_PIN and P11_WORK, where the provisioning left KIND.id (KIND = rsa | ec)."""

import hashlib
import os
import sys

import PyKCS11
from PyKCS11 import PyKCS11Error

MODULE = os.environ["P11_MODULE"]
TOKEN = os.environ["P11_TOKEN"]
PIN = os.environ["P11_PIN"]
WORK = os.environ["P11_WORK"]
MISSING = os.environ.get("P11_MISSING_MECHS", "").split()


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def key_id(kind):
    with open(os.path.join(WORK, kind + ".id")) as f:
        return bytes.fromhex(f.read().strip())


def load():
    lib = PyKCS11.PyKCS11Lib()
    lib.load(MODULE)
    return lib


def token_slot(lib):
    """The slot holding the token under test, or None."""
    for slot in lib.getSlotList(tokenPresent=True):
        try:
            if lib.getTokenInfo(slot).label.strip() == TOKEN:
                return slot
        except PyKCS11Error:
            pass  # a token that went away between the two calls
    return None


def find(session, cls, kind):
    found = session.findObjects([(PyKCS11.CKA_CLASS, cls), (PyKCS11.CKA_ID, key_id(kind))])
    return found[0] if found else None


def message(size=1000):
    data = os.urandom(size)
    return data, hashlib.sha256(data).digest()


# (kind, pkcs11-tool name, mechanism, signs the digest rather than the message)
CASES = [
    ("rsa", "SHA256-RSA-PKCS", PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS), False),
    ("rsa", "RSA-PKCS-PSS",
     PyKCS11.RSA_PSS_Mechanism(PyKCS11.CKM_RSA_PKCS_PSS, PyKCS11.CKM_SHA256, PyKCS11.CKG_MGF1_SHA256, 32), True),
    ("rsa", "SHA256-RSA-PKCS-PSS",
     PyKCS11.RSA_PSS_Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS_PSS, PyKCS11.CKM_SHA256, PyKCS11.CKG_MGF1_SHA256, 32),
     False),
    ("ec", "ECDSA", PyKCS11.Mechanism(PyKCS11.CKM_ECDSA), True),
    ("ec", "ECDSA-SHA256", PyKCS11.Mechanism(PyKCS11.CKM_ECDSA_SHA256), False),
]


def offered_cases():
    return [c for c in CASES if c[1] not in MISSING]


def expect_error(what, codes, call):
    """Runs call(); it must fail with one of the CKR codes."""
    try:
        call()
    except PyKCS11Error as e:
        if e.value in codes:
            return e.value
        fail("%s: %s, expected one of %s" % (what, e, [PyKCS11.CKR[c] for c in codes]))
    fail("%s succeeded" % what)
