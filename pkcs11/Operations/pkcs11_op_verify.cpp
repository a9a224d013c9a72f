#include "Operations/pkcs11_op_verify.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "Common/trace.h"

MW_TRACE_SOURCE("Operations/pkcs11_op_verify", MW_ErrorDomain::Library);

namespace {

using pkey_ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// CKM_RSA_PKCS: the signature raised to the public exponent must be the block
// finish() built. 0 match, 1 no match, MW_LIB_ERROR_GENERAL no check.
long verifyBlock(MW_PubKeyObject& key, const MW_PKCS::bytes& block, const MW_PKCS::bytes& signature)
{
    EVP_PKEY* pkey = key.key();
    if (!pkey) return MW_LIB_ERROR_GENERAL;
    pkey_ctx ctx(EVP_PKEY_CTX_new(pkey, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
        return MW_LIB_ERROR_GENERAL;
    MW_PKCS::bytes recovered(static_cast<size_t>(EVP_PKEY_get_size(pkey)));
    size_t n = recovered.size();
    if (EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &n, signature.data(), signature.size()) != 1) return 1;
    recovered.resize(n);
    return recovered == block ? 0 : 1;
}

// CKM_ECDSA: the caller's bytes as the digest, whatever their length (the
// leftmost bits of the group order's size count, as when the card signed).
long verifyEcdsaDigest(MW_PubKeyObject& key, const MW_PKCS::bytes& digest, const MW_PKCS::bytes& der)
{
    EVP_PKEY* pkey = key.key();
    if (!pkey) return MW_LIB_ERROR_GENERAL;
    pkey_ctx ctx(EVP_PKEY_CTX_new(pkey, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return MW_LIB_ERROR_GENERAL;
    const int r = EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size());
    return r == 1 ? 0 : 1;
}

bool isPss(Driver::signature_alghoritm algorithm)
{
    return algorithm == Driver::SIG_RSA_PSS_SHA256 || algorithm == Driver::SIG_RSA_PSS_SHA384 ||
           algorithm == Driver::SIG_RSA_PSS_SHA512;
}

// The RSA hash-and-sign mechanisms: the signature of the digest, PKCS#1 v1.5
// (DigestInfo) or PSS with MGF1 of the same hash and a salt of the digest's length.
long verifyRsaDigest(MW_PubKeyObject& key, const MW_PKCS::bytes& digest, const MW_PKCS::bytes& signature,
                     const EVP_MD* md, bool pss)
{
    EVP_PKEY* pkey = key.key();
    if (!pkey || !md) return MW_LIB_ERROR_GENERAL;
    pkey_ctx ctx(EVP_PKEY_CTX_new(pkey, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)
        return MW_LIB_ERROR_GENERAL;
    if (pss && (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1 ||
                EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) != 1))
        return MW_LIB_ERROR_GENERAL;
    const int r = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size());
    return r == 1 ? 0 : 1;
}

}  // namespace

CK_RV PKCS11_Verify::verifyData(MW_PubKeyObject& key, const MW_PKCS::bytes& input, const MW_PKCS::bytes& signature)
{
    const MW_PKCS::signature_mechanism& mechanism = getMechanism();
    long r;
    if (mechanism.pkcs1Block) {
        r = verifyBlock(key, input, signature);
    } else if (key.keyType == MW_Object::KEY_EC) {
        MW_PKCS::bytes der;
        if (!MW_PKCS::ecdsaRawToDer(signature, der)) return CKR_SIGNATURE_LEN_RANGE;
        r = verifyEcdsaDigest(key, input, der);
    } else {
        const MW_Security::data_format hash =
            mechanism.moduleHash != MW_Security::HASH_UNKNOWN ? mechanism.moduleHash : mechanism.givenDigest;
        r = verifyRsaDigest(key, input, signature, MW_Security::digestOf(hash), isPss(mechanism.algorithm));
    }
    if (r == 0) return CKR_OK;
    if (r == 1) {
        MW_ERROR("verifyData: the signature does not match");
        return CKR_SIGNATURE_INVALID;
    }
    MW_ERROR("verifyData: no check could be made (%ld)", r);
    return CKR_GENERAL_ERROR;
}
