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
    if (!key.pkey) return MW_LIB_ERROR_GENERAL;
    pkey_ctx ctx(EVP_PKEY_CTX_new(key.pkey, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
        return MW_LIB_ERROR_GENERAL;
    MW_PKCS::bytes recovered(static_cast<size_t>(EVP_PKEY_get_size(key.pkey)));
    size_t n = recovered.size();
    if (EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &n, signature.data(), signature.size()) != 1) return 1;
    recovered.resize(n);
    return recovered == block ? 0 : 1;
}

// CKM_ECDSA: the caller's bytes as the digest, whatever their length (the
// leftmost bits of the group order's size count, as when the card signed).
long verifyEcdsaDigest(MW_PubKeyObject& key, const MW_PKCS::bytes& digest, const MW_PKCS::bytes& der)
{
    if (!key.pkey) return MW_LIB_ERROR_GENERAL;
    pkey_ctx ctx(EVP_PKEY_CTX_new(key.pkey, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return MW_LIB_ERROR_GENERAL;
    const int r = EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size());
    return r == 1 ? 0 : 1;
}

}  // namespace

CK_RV PKCS11_Verify::verifyData(Driver& driver, const std::shared_ptr<MW_Container>& container, MW_PubKeyObject& key,
                                const MW_PKCS::bytes& input, const MW_PKCS::bytes& signature)
{
    long r;
    if (getMechanism().pkcs1Block) {
        r = verifyBlock(key, input, signature);
    } else if (key.keyType == MW_Object::KEY_EC) {
        MW_PKCS::bytes der;
        if (!MW_PKCS::ecdsaRawToDer(signature, der)) return CKR_SIGNATURE_LEN_RANGE;
        r = getMechanism().algorithm == Driver::SIG_ECDSA
                ? verifyEcdsaDigest(key, input, der)
                : driver.verifySignature(container, &key, input, der, getMechanism().algorithm);
    } else {
        r = driver.verifySignature(container, &key, input, signature, getMechanism().algorithm);
    }
    if (r == 0) return CKR_OK;
    if (r == 1) {
        MW_ERROR("verifyData: the signature does not match");
        return CKR_SIGNATURE_INVALID;
    }
    MW_ERROR("verifyData: no check could be made (%ld)", r);
    return CKR_GENERAL_ERROR;
}
