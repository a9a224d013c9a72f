#pragma once
// What the scripted module (fake_p11.cpp) records of the calls made to it, and how it
// answers; the test reaches it through the exported fake_p11_state().
#include "cryptoki.h"

extern "C" {
struct FakeP11State {
    int version = 3;  // 3: a 3.0 table with the vendor entry behind it; else 2.40
    int finds = 0, finals = 0;
    bool failFindObjects = false;
    CK_ULONG lastPinLength = 0;
    CK_ULONG setCanLength = 0;
    unsigned char setCanBlock[256] = {};
    CK_SLOT_ID setCanSlot = ~CK_SLOT_ID(0);
    int sessions = 0;
    // What C_Login, C_SetPIN and C_InitPIN answer.
    CK_RV loginRv = CKR_OK, setPinRv = CKR_OK, initPinRv = CKR_OK;
    // The user PIN's token flags (CKF_USER_PIN_LOCKED, ...) beside "initialised".
    CK_FLAGS pinFlags = 0;
};
}
