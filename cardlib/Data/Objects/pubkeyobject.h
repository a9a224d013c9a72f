#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <mutex>

#include "Data/Objects/object.h"
#include "security_lib.h"

class MW_CertObject;

class MW_PubKeyObject : public MW_Object {
public:
    MW_PubKeyObject();
    explicit MW_PubKeyObject(MW_PubKeyObject* source);
    ~MW_PubKeyObject() override;

    long setPublicKeyFromRAW(bytes spki);
    // The key of a SubjectPublicKeyInfo, decoded only when it is used (key()): its type,
    // size and curve are read off the encoding here (an encoding that does not tell them
    // plainly is decoded at once). 0, or 1 when there is none.
    long setPublicKeyFromSpki(bytes spki);
    // The certificate's key, the same way (the certificate is not parsed for it).
    long setPublicKeyFromCertificate(const MW_CertObject& certificate);
    long setPublicKeyFromModulusAndExponent(bytes modulus, bytes exponent);
    long getPublicKeyBytes(bytes& out);
    uint64_t getKeySize();
    long getOID(bytes& out);
    long getModulus(bytes& out);
    long getExponent(bytes& out);
    // The point as a DER OCTET STRING (CKA_EC_POINT's form) / uncompressed, bare.
    long getECPoint(bytes& out);
    long getECPointRaw(bytes& out);
    void ecPointFix(bytes& coordinate);
    // The identifier a key gets when nobody named one: SHA-1 of its modulus (RSA) or of
    // its uncompressed point (EC). Empty without a key.
    bytes derivedId();
    // The same for the key of a SubjectPublicKeyInfo (of a KEY_RSA or KEY_EC key);
    // empty when it holds none.
    static bytes derivedIdOf(const bytes& spki, int32_t keyType);
    // 0 valid, 1 invalid, anything else: no check was made.
    long verifySignature(bytes data, bytes signature, MW_Security::padding_type padding);

    uint8_t keyReference = 0;
    bytes id;
    uint64_t usage = 0;
    uint64_t accessFlags = 0;
    int32_t keyType = 0;
    int32_t curve = 0;
    uint64_t keySize = 0;

    // The key, decoded at the first call when it was set from an encoding; null without
    // one. Owned by the object.
    EVP_PKEY* key();
    bool hasKey();

private:
    void dropKey();
    // Sets the key; the object owns it.
    void takeKey(EVP_PKEY* key);
    // Decodes the SubjectPublicKeyInfo into the key now (the bytes are wiped); whether
    // there is one.
    bool decodeNow(bytes& spki);
    // The curve and size of the key just decoded, as it tells them; the object is loaded.
    long keyDecoded();

    std::mutex keyMutex_;  // guards the two below
    EVP_PKEY* pkey_ = nullptr;
    bytes spki_;  // set and not decoded yet
};
