#pragma once
// The signing operation of a session, and what it shares with verification: the
// signature mechanisms the module takes, the bytes that reach the card library
// for each, and the PKCS#11 form of a signature.
//
// What reaches the Driver: for the hash-and-sign mechanisms (CKM_SHAxxx_RSA_PKCS,
// CKM_SHAxxx_RSA_PKCS_PSS, CKM_ECDSA_SHAxxx) the module's digest of the message;
// for CKM_RSA_PKCS_PSS and CKM_ECDSA the caller's digest; for CKM_RSA_PKCS the
// PKCS#1 v1.5 signature block (type 1) of the caller's bytes, which the card
// raises to the private exponent as it stands. The card library takes input of
// a digest's length as that digest, so a message is always hashed here first.
//
// The PSS parameters must be what the card library does: the mechanism's hash,
// MGF1 with that same hash and a salt as long as the digest.
//
// Signatures are in PKCS#11 form: RSA the modulus-long block, ECDSA r || s of
// the curve's size each (the Driver's DER form is converted, and back for a
// check). Callers hold the library lock.
#include <memory>
#include <vector>

#include "Operations/pkcs11_operation.h"
#include "cardlib/driver.h"
#include "cryptoki.h"

namespace MW_PKCS {

using bytes = std::vector<unsigned char>;

// One signature mechanism as the module runs it.
struct signature_mechanism {
    CK_MECHANISM_TYPE type = 0;  // as the caller named it
    Driver::signature_alghoritm algorithm = Driver::SIG_RSA_PKCS1;
    int keyType = 0;  // MW_Object::KEY_RSA or KEY_EC
    // The module's hash of the message; HASH_UNKNOWN: the bytes go on unhashed.
    MW_Security::data_format moduleHash = MW_Security::HASH_UNKNOWN;
    // CKM_RSA_PKCS_PSS: the digest the caller's bytes must be.
    MW_Security::data_format givenDigest = MW_Security::HASH_UNKNOWN;
    // CKM_RSA_PKCS: the module builds the PKCS#1 v1.5 block.
    bool pkcs1Block = false;
};

// The row of a caller's mechanism with its parameter checked:
// CKR_MECHANISM_INVALID for a mechanism the module does not sign with,
// CKR_MECHANISM_PARAM_INVALID for PSS parameters other than the card library's.
CK_RV signatureMechanismOf(const CK_MECHANISM& mechanism, signature_mechanism& out);

// Signature length of a key: RSA the modulus bytes, EC twice the field bytes; 0
// for another key type.
CK_ULONG signatureLengthOf(int keyType, uint64_t keyBits);

// DER ECDSA-Sig-Value to r || s of `fieldBytes` each. False for anything but one
// strict SEQUENCE of two positive INTEGERs that fit.
bool ecdsaDerToRaw(const bytes& der, size_t fieldBytes, bytes& raw);
// r || s (an even length) to DER; false for an odd or empty input.
bool ecdsaRawToDer(const bytes& raw, bytes& der);

// The card-library result of a signature or check as CK_RV.
CK_RV signatureResult(long libraryCode);

}  // namespace MW_PKCS

// What signing and verification have in common: the mechanism, the key's
// handle, and the message collected or hashed.
class PKCS11_SignatureOperation : public PKCS11_Operation {
public:
    PKCS11_SignatureOperation(operation_type type, const MW_PKCS::signature_mechanism& mechanism, CK_OBJECT_HANDLE key);

    const MW_PKCS::signature_mechanism& getMechanism() const { return mechanism_; }
    CK_OBJECT_HANDLE getKeyHandle() const { return key_; }
    // A part has been given (C_SignUpdate / C_VerifyUpdate): the operation can
    // only end with a Final.
    bool isMultiPart() const { return multiPart_; }

    // Starts the module's digest when the mechanism has one; CKR_GENERAL_ERROR
    // when the digest cannot start.
    CK_RV begin();
    // Adds message bytes (collected, or fed to the digest).
    CK_RV update(const unsigned char* part, size_t length, bool multiPart);
    // The bytes for the Driver: the digest, the collected bytes, or their PKCS#1
    // block for a key of `keyBytes`. CKR_DATA_LEN_RANGE for input the mechanism
    // cannot take. The operation is spent afterwards.
    CK_RV finish(size_t keyBytes, MW_PKCS::bytes& input);

private:
    MW_PKCS::signature_mechanism mechanism_;
    CK_OBJECT_HANDLE key_;
    bool multiPart_ = false;
    MW_PKCS::bytes data_;
    MW_Security::securityCtx hashCtx_;
};

class PKCS11_Sign : public PKCS11_SignatureOperation {
public:
    PKCS11_Sign(const MW_PKCS::signature_mechanism& mechanism, CK_OBJECT_HANDLE key)
        : PKCS11_SignatureOperation(OPERATION_SIGN, mechanism, key)
    {
    }

    // The card's signature of `input` in PKCS#11 form. A card signature that is
    // not of the key's form is CKR_FUNCTION_FAILED and never handed on. The card
    // library's own result goes to *libraryCode when it is given.
    CK_RV signData(Driver& driver, const std::shared_ptr<MW_Container>& container, MW_PrivKeyObject& key,
                   const MW_PKCS::bytes& input, MW_PKCS::bytes& signature, long* libraryCode = nullptr);
};
