#pragma once

#include <vector>

#include <openssl/evp.h>

#include "Data/Objects/object.h"
#include "Data/bytes.h"

class MW_DiffieHellmanObject : public MW_Object {
public:
    MW_DiffieHellmanObject();
    explicit MW_DiffieHellmanObject(MW_DiffieHellmanObject* source);
    ~MW_DiffieHellmanObject() override;

    // {g, p} gives a "DH" domain, {g, p, q} a "DHX" domain.
    long setDomainParamRAW(std::vector<bytes> params);
    long generateKeyPair();
    long getPublicKey(bytes& out);
    long getPublicKey(MW_Bytes& out);
    long getPrivateKey(bytes& out);
    long getPrivateKey(MW_Bytes& out);
    // The shared secret at the full byte length of p.
    long calculateSharedSecret(bytes peer, bytes& secret);
    long calculateSharedSecret(MW_Bytes peer, MW_Bytes& secret);

    uint8_t keyReference = 0;
    EVP_PKEY* domain = nullptr;
    std::vector<bytes> domainRaw;
    EVP_PKEY* keyPair = nullptr;

private:
    long getValue(const char* name, bytes& out);
};
