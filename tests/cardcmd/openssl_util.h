// OpenSSL helpers of the command-set tests: keys, their numbers and DER public keys.
#pragma once

#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "cardcmd_util.h"

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Big-endian bytes of a number, `width` long (0: as short as the number allows).
inline ByteVec bnBytes(const BIGNUM* b, size_t width = 0)
{
    ByteVec out(width ? width : static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2binpad(b, out.data(), static_cast<int>(out.size()));
    return out;
}

// A numeric key parameter (OSSL_PKEY_PARAM_*).
inline ByteVec bnParam(EVP_PKEY* key, const char* name, size_t width = 0)
{
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(key, name, &b);
    ByteVec out = bnBytes(b, width);
    BN_clear_free(b);
    return out;
}

// The key's SubjectPublicKeyInfo as OpenSSL writes it.
inline ByteVec publicDer(EVP_PKEY* key)
{
    unsigned char* p = nullptr;
    const int n = i2d_PUBKEY(key, &p);
    ByteVec out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
}
