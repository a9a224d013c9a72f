#pragma once
// The verification operation of a session: the mechanisms, the message handling
// and the signature form of signing (pkcs11_op_sign.h), checked in software with
// the token's public key: by the card library for the hash-and-sign mechanisms,
// here for CKM_RSA_PKCS and CKM_ECDSA, whose input the card library would read
// as a digest of a known hash only. Callers hold the library lock.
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
    CK_RV verifyData(Driver& driver, const std::shared_ptr<MW_Container>& container, MW_PubKeyObject& key,
                     const MW_PKCS::bytes& input, const MW_PKCS::bytes& signature);
};
