/*
 * Declares the card's private key object: its attributes as plain public fields, and an OpenSSL
 * key that the setters fill and the getters read by parameter name. Asking for a part that the
 * loaded key type lacks fails with -4.
 */
#pragma once

#include <openssl/evp.h>

#include "Data/Objects/object.h"

class MW_PrivKeyObject : public MW_Object {
public:
    MW_PrivKeyObject();
    explicit MW_PrivKeyObject(MW_PrivKeyObject* source);
    ~MW_PrivKeyObject() override;

    long setPrivateKey(bytes n, bytes e, bytes d, bytes p, bytes q, bytes dp, bytes dq, bytes qInv);
    long setPrivateKey(bytes group, bytes scalar);
    uint64_t getKeySize() const { return keySize; }
    long getOID(bytes& out);

    long get_RSA_n(bytes& out) { return getParamOfKey("n", out); }
    long get_RSA_e(bytes& out) { return getParamOfKey("e", out); }
    long get_RSA_d(bytes& out) { return getParamOfKey("d", out); }
    long get_RSA_p(bytes& out) { return getParamOfKey("rsa-factor1", out); }
    long get_RSA_q(bytes& out) { return getParamOfKey("rsa-factor2", out); }
    long get_RSA_dp(bytes& out) { return getParamOfKey("rsa-exponent1", out); }
    long get_RSA_dq(bytes& out) { return getParamOfKey("rsa-exponent2", out); }
    long get_RSA_qInv(bytes& out) { return getParamOfKey("rsa-coefficient1", out); }
    long get_EC_d(bytes& out) { return getParamOfKey("priv", out); }
    long getParamOfKey(const std::string& name, bytes& out);

    /* Owned by this object and freed when a new key is set or the object is destroyed; code that
       borrows it must not free it. */
    EVP_PKEY* pkey = nullptr;
    uint64_t usage = 0;
    uint64_t accessFlags = 0;
    uint8_t keyReference = 0;
    uint8_t pinReference = 0;
    uint64_t userConsent = 0;
    bytes id;
    /* KEY_RSA or KEY_EC. Set it before setPrivateKey, which refuses with -4 if it does not match
       the overload. */
    int32_t keyType = 0;
    int32_t curve = 0;
    /* In bits, filled by a successful setPrivateKey. */
    uint64_t keySize = 0;

private:
    void dropKey();
};
