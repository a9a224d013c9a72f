"""A PyKCS11 session on the token under test: private objects only after login, a signature per
mechanism verified by the module (and a spoiled one refused), nothing private after logout. The
message goes to WORK/py.message (digest WORK/py.message.sha256) and each signature to
WORK/py.<mechanism>.sig, for openssl to check against the certificate.

  pykcs11_session.py            the session
  pykcs11_session.py --events VCARD SOCKET
                                C_WaitForSlotEvent while the virtual card is removed and put back
                                (its control socket): the slot stays listed without a token, the
                                old session is gone, and the token signs again after a new login"""

import os
import subprocess
import sys
import time

import PyKCS11
from PyKCS11 import PyKCS11Error

from p11client import (PIN, WORK, expect_error, fail, find, load, message, offered_cases, token_slot)

NOT_LOGGED_IN = [PyKCS11.CKR_USER_NOT_LOGGED_IN, PyKCS11.CKR_KEY_HANDLE_INVALID, PyKCS11.CKR_OBJECT_HANDLE_INVALID]


def sign_and_verify(session, data, digest, write=True):
    for kind, name, mech, on_digest in offered_cases():
        key = find(session, PyKCS11.CKO_PRIVATE_KEY, kind)
        pub = find(session, PyKCS11.CKO_PUBLIC_KEY, kind)
        if key is None or pub is None:
            fail("no %s key pair" % kind)
        payload = digest if on_digest else data
        sig = bytes(session.sign(key, payload, mech))
        if not session.verify(pub, payload, sig, mech):
            fail("the module does not verify its own %s signature" % name)
        spoiled = bytes(sig[:-1]) + bytes([sig[-1] ^ 1])
        if session.verify(pub, payload, spoiled, mech):
            fail("the module accepts a spoiled %s signature" % name)
        if write:
            with open(os.path.join(WORK, "py.%s.sig" % name), "wb") as f:
                f.write(sig)
        print("signed and verified: %s (%d bytes)" % (name, len(sig)))


def run_session():
    lib = load()
    slot = token_slot(lib)
    if slot is None:
        fail("no token")
    data, digest = message()
    with open(os.path.join(WORK, "py.message"), "wb") as f:
        f.write(data)
    with open(os.path.join(WORK, "py.message.sha256"), "wb") as f:
        f.write(digest)

    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
    if find(session, PyKCS11.CKO_PRIVATE_KEY, "rsa") is not None:
        fail("a private key is found before login")
    if find(session, PyKCS11.CKO_CERTIFICATE, "rsa") is None:
        fail("the certificate is not found before login")
    expect_error("C_Login with a wrong PIN", [PyKCS11.CKR_PIN_INCORRECT], lambda: session.login("9999"))
    session.login(PIN)
    key = find(session, PyKCS11.CKO_PRIVATE_KEY, "rsa")
    sign_and_verify(session, data, digest)
    session.logout()
    mech = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS)
    expect_error("C_Sign after C_Logout", NOT_LOGGED_IN, lambda: session.sign(key, data, mech))
    if find(session, PyKCS11.CKO_PRIVATE_KEY, "rsa") is not None:
        fail("a private key is found after logout")
    session.closeSession()
    print("OK: session")


def drain(lib):
    """Takes the events that are pending already."""
    while True:
        try:
            lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK)
        except PyKCS11Error as e:
            if e.value == PyKCS11.CKR_NO_EVENT:
                return
            raise


def wait_event(lib, vcard, sock, line):
    """Blocks in C_WaitForSlotEvent while the virtual card gets a control line a second later.
    The line is sent by a process of its own: the blocking call holds the interpreter. It does
    not inherit a sanitizer runtime preloaded for the module: the card tool carries its own."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    sender = subprocess.Popen(["/bin/sh", "-c", 'sleep 1; exec "$0" --control "$1" --send "$2"', vcard, sock, line],
                              env=env)
    slot = lib.waitForSlotEvent()
    if sender.wait() != 0:
        fail("the card did not take '%s'" % line)
    print("event after '%s': slot %d" % (line, slot))
    return slot


def run_events(vcard, sock):
    lib = load()
    slot = token_slot(lib)
    if slot is None:
        fail("no token")
    drain(lib)
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
    session.login(PIN)
    data, digest = message()

    wait_event(lib, vcard, sock, "remove")
    # The slot stays in the list, without a token; its session is gone.
    for _ in range(20):
        if not lib.getSlotInfo(slot).flags & PyKCS11.CKF_TOKEN_PRESENT:
            break
        time.sleep(0.25)
    if lib.getSlotInfo(slot).flags & PyKCS11.CKF_TOKEN_PRESENT:
        fail("the slot still shows a token after removal")
    if slot not in lib.getSlotList(tokenPresent=False):
        fail("the slot of the removed card left the slot list")
    expect_error("the session of the removed card",
                 [PyKCS11.CKR_SESSION_HANDLE_INVALID, PyKCS11.CKR_DEVICE_REMOVED, PyKCS11.CKR_SESSION_CLOSED,
                  PyKCS11.CKR_TOKEN_NOT_PRESENT],
                 lambda: session.getSessionInfo())

    # The removal's other slots are events of their own.
    drain(lib)
    wait_event(lib, vcard, sock, "insert")
    again = None
    for _ in range(40):
        again = token_slot(lib)
        if again is not None:
            break
        time.sleep(0.25)
    if again is None:
        fail("the token did not come back")
    if again != slot:
        fail("the token came back in slot %d, not in its slot %d" % (again, slot))
    session = lib.openSession(again, PyKCS11.CKF_SERIAL_SESSION)
    if find(session, PyKCS11.CKO_PRIVATE_KEY, "rsa") is not None:
        fail("the login outlived the card's removal")
    session.login(PIN)
    sign_and_verify(session, data, digest, write=False)
    session.logout()
    session.closeSession()
    print("OK: slot events")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--events":
        run_events(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 1:
        run_session()
    else:
        fail("usage: pykcs11_session.py [--events VCARD SOCKET]")
