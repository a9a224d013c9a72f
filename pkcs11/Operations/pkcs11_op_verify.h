#pragma once
// The verification operation of a session: the mechanisms, the message handling
// and the signature form of signing (pkcs11_op_sign.h), checked here in software
// with the token's public key (OpenSSL): every mechanism the module signs with is
// checked for any key of its type, whatever the card's mechanism records offer.
// Callers hold the library lock.
#include "Operations/pkcs11_op_sign.h"

class PKCS11_Verify : public PKCS11_SignatureOperation {
public:
    PKCS11_Verify(const MW_PKCS::signature_mechanism& mechanism, CK_OBJECT_HANDLE key)
        : PKCS11_SignatureOperation(OPERATION_VERIFY, mechanism, key)
    {
    }

    // Checks the PKCS#11-form signature of `input` (as finish() gave it):
    // CKR_OK, CKR_SIGNATURE_INVALID, or CKR_GENERAL_ERROR when no check could be
    // made.
    CK_RV verifyData(MW_PubKeyObject& key, const MW_PKCS::bytes& input, const MW_PKCS::bytes& signature);
};
