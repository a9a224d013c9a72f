#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "Data/Objects/object.h"
#include "security_lib.h"

class MW_PubKeyObject : public MW_Object {
public:
    MW_PubKeyObject();
    explicit MW_PubKeyObject(MW_PubKeyObject* source);
    ~MW_PubKeyObject() override;

    long setPublicKeyFromRAW(bytes spki);
    long setPublicKeyFromX509(X509* certificate);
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
    // 0 valid, 1 invalid, anything else: no check was made.
    long verifySignature(bytes data, bytes signature, MW_Security::padding_type padding);

    uint8_t keyReference = 0;
    bytes id;
    uint64_t usage = 0;
    uint64_t accessFlags = 0;
    EVP_PKEY* pkey = nullptr;
    int32_t keyType = 0;
    int32_t curve = 0;
    uint64_t keySize = 0;

private:
    void dropKey();
};
