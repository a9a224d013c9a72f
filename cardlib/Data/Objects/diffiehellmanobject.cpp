/*
 * Runs a Diffie-Hellman agreement on OpenSSL. setDomainParamRAW builds the domain, generateKeyPair
 * makes a pair in it, and then the public value can be read and calculateSharedSecret called with
 * the peer's. The methods check this order and return a negative step number when an earlier stage
 * is missing. Key values leave as big-endian bytes, and temporary copies of them are wiped. The
 * MW_Bytes overloads wrap the vector ones and add no arithmetic.
 */
#include "Data/Objects/diffiehellmanobject.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include "Common/trace.h"

MW_TRACE_SOURCE("Data/Objects/diffiehellmanobject", MW_ErrorDomain::Library);

MW_DiffieHellmanObject::MW_DiffieHellmanObject() : MW_Object(OBJECT_DIFFIE_HELLMAN) {}

MW_DiffieHellmanObject::MW_DiffieHellmanObject(MW_DiffieHellmanObject* source) : MW_Object(OBJECT_DIFFIE_HELLMAN)
{
    if (!source) return;
    // The copy gets a duplicate of the domain but no key pair, so generateKeyPair must run on it
    // before a key value or secret can be had.
    copyBase(source);
    keyReference = 0;
    if (source->domain) domain = EVP_PKEY_dup(source->domain);
    loaded = source->loaded && (domain != nullptr || source->domain == nullptr);
}

MW_DiffieHellmanObject::~MW_DiffieHellmanObject()
{
    EVP_PKEY_free(domain);
    EVP_PKEY_free(keyPair);
    for (bytes& b : domainRaw) mwdata::wipe(b);
}

// The order of the list is g, p and then optionally q; two values make a "DH" domain, three a
// "DHX" one. A list that is too short leaves the present domain as it was, while any later failure
// leaves none. keyPair is not touched, so generateKeyPair has to follow a change of domain.
long MW_DiffieHellmanObject::setDomainParamRAW(std::vector<bytes> params)
{
    if (params.size() < 2) return -1;
    // g, p and q at most: a longer list names no domain of either type.
    if (params.size() > 3) {
        EVP_PKEY_free(domain);
        domain = nullptr;
        MW_ERROR("Cannot set DH domain | %ld", -9L);
        return -9;
    }
    EVP_PKEY_free(domain);
    domain = nullptr;
    long result = 0;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* built = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    BIGNUM* g = BN_bin2bn(params[0].data(), static_cast<int>(params[0].size()), nullptr);
    BIGNUM* p = BN_bin2bn(params[1].data(), static_cast<int>(params[1].size()), nullptr);
    BIGNUM* q = params.size() == 3 ? BN_bin2bn(params[2].data(), static_cast<int>(params[2].size()), nullptr) : nullptr;
    const char* keyType = params.size() == 2 ? "DH" : "DHX";
    if (!bld)
        result = -2;
    else if (!p || !g || OSSL_PARAM_BLD_push_BN(bld, "p", p) != 1 || OSSL_PARAM_BLD_push_BN(bld, "g", g) != 1)
        result = -3;
    else if (params.size() == 3 && (!q || OSSL_PARAM_BLD_push_BN(bld, "q", q) != 1))
        result = -4;
    else if (!(built = OSSL_PARAM_BLD_to_param(bld)))
        result = -5;
    else if (!(ctx = EVP_PKEY_CTX_new_from_name(nullptr, keyType, nullptr)))
        result = -6;
    else if (EVP_PKEY_fromdata_init(ctx) != 1)
        result = -7;
    else if (EVP_PKEY_fromdata(ctx, &domain, EVP_PKEY_KEY_PARAMETERS, built) != 1 || !domain) {
        domain = nullptr;
        result = -9;
    }
    // The builder refers to the pushed numbers until OSSL_PARAM_BLD_to_param has run, so they
    // cannot be freed earlier. Whatever was not reached is still null, which these functions
    // accept.
    BN_free(g);
    BN_free(p);
    BN_free(q);
    OSSL_PARAM_free(built);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(ctx);
    if (result != 0) {
        // A step number of the OpenSSL sequence, not a library code.
        MW_ERROR("Cannot set DH domain | %ld", result);
        return result;
    }
    for (bytes& b : domainRaw) mwdata::wipe(b);
    domainRaw = params;
    loaded = true;
    return 0;
}

long MW_DiffieHellmanObject::generateKeyPair()
{
    if (!domain) return -1;
    // The old pair goes before the new one is made: after a failure there is none, and getValue
    // answers -2 instead of giving out an outdated key.
    EVP_PKEY_free(keyPair);
    keyPair = nullptr;
    // Made from the domain, the context passes its parameters on to the new pair.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, domain, nullptr);
    long result = 0;
    if (!ctx)
        result = -2;
    else if (EVP_PKEY_keygen_init(ctx) != 1)
        result = -3;
    else if (EVP_PKEY_generate(ctx, &keyPair) != 1) {
        keyPair = nullptr;
        result = -4;
    }
    EVP_PKEY_CTX_free(ctx);
    if (result != 0) MW_ERROR("Cannot generate DH key pair | %ld", result);
    return result;
}

// Gives the number in its shortest form. With a p of 256 bytes, a value whose top byte is zero
// comes out as 255 bytes; unlike the shared secret it is not padded.
long MW_DiffieHellmanObject::getValue(const char* name, bytes& out)
{
    mwdata::wipe(out);
    if (!domain) return -1;
    if (!keyPair) return -2;
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(keyPair, name, &bn) != 1 || !bn) return -3;
    if (BN_num_bits(bn) < 1) {
        // The number may be the private key, hence the clearing form of the free call.
        BN_clear_free(bn);
        return -4;
    }
    out.resize(static_cast<size_t>(BN_num_bytes(bn)));
    int n = BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    if (n < 0 || static_cast<size_t>(n) != out.size()) {
        mwdata::wipe(out);
        return -5;
    }
    return 0;
}

long MW_DiffieHellmanObject::getPublicKey(bytes& out)
{
    return getValue(OSSL_PKEY_PARAM_PUB_KEY, out);
}

long MW_DiffieHellmanObject::getPrivateKey(bytes& out)
{
    return getValue(OSSL_PKEY_PARAM_PRIV_KEY, out);
}

// The peer sends a bare public number, so a key object is first built for it from this side's p, g
// and, if present, q. secret is wiped at the start and filled after the last step, so it stays
// empty on failure.
long MW_DiffieHellmanObject::calculateSharedSecret(bytes peer, bytes& secret)
{
    mwdata::wipe(secret);
    if (!domain) return -1;
    if (!keyPair) return -2;
    long result = 0;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    EVP_PKEY_CTX* dctx = nullptr;
    EVP_PKEY* peerKey = nullptr;
    BIGNUM *p = nullptr, *g = nullptr, *q = nullptr, *pub = nullptr;
    // Whether the domain has a q decides the key type below. The peer's key must have the same
    // type as keyPair, or OpenSSL refuses it as the peer.
    bool hasQ = EVP_PKEY_get_bn_param(domain, OSSL_PKEY_PARAM_FFC_Q, &q) == 1 && q;
    size_t secretLen = 0;
    bytes buffer;
    if (!bld)
        result = -3;
    else if (EVP_PKEY_get_bn_param(domain, OSSL_PKEY_PARAM_FFC_P, &p) != 1)
        result = -4;
    else if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) != 1)
        result = -5;
    else if (EVP_PKEY_get_bn_param(domain, OSSL_PKEY_PARAM_FFC_G, &g) != 1)
        result = -6;
    else if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) != 1)
        result = -7;
    else if (hasQ && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q) != 1)
        result = -8;
    else if (!(pub = BN_bin2bn(peer.data(), static_cast<int>(peer.size()), nullptr)) ||
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pub) != 1)
        result = -9;
    // From here on the peer's value lives in pub, which must last until the parameters are built
    // on the next line.
    mwdata::wipe(peer);
    // The steps are guarded by result instead of returning, so the number of the first failed one
    // is kept and the release code below is reached in every case.
    if (result == 0 && !(params = OSSL_PARAM_BLD_to_param(bld))) result = -10;
    if (result == 0 && !(ctx = EVP_PKEY_CTX_new_from_name(nullptr, hasQ ? "DHX" : "DH", nullptr))) result = -11;
    if (result == 0 && EVP_PKEY_fromdata_init(ctx) != 1) result = -12;
    if (result == 0 && EVP_PKEY_fromdata(ctx, &peerKey, EVP_PKEY_PUBLIC_KEY, params) != 1) result = -13;
    if (result == 0 && !peerKey) result = -14;
    if (result == 0 && !(dctx = EVP_PKEY_CTX_new_from_pkey(nullptr, keyPair, nullptr))) result = -15;
    if (result == 0 && EVP_PKEY_derive_init(dctx) != 1) result = -16;
    if (result == 0 && EVP_PKEY_derive_set_peer(dctx, peerKey) != 1) result = -17;
    // Without a buffer this call just reports the room needed. The second call sets the length
    // really written, and the buffer is cut to it.
    if (result == 0 && EVP_PKEY_derive(dctx, nullptr, &secretLen) != 1) result = -18;
    if (result == 0 && secretLen == 0) result = -19;
    if (result == 0) {
        buffer.resize(secretLen);
        if (EVP_PKEY_derive(dctx, buffer.data(), &secretLen) != 1) {
            result = -20;
        } else {
            buffer.resize(secretLen);
            // Fixed-length form: the byte length of p, leading zeros kept.
            size_t plen = static_cast<size_t>(BN_num_bytes(p));
            // OpenSSL may leave out leading zeros. With a p of 256 bytes, a secret of 255 gets one
            // 00 in front, so that both sides work on the same bytes.
            if (buffer.size() < plen) buffer.insert(buffer.begin(), plen - buffer.size(), 0x00);
            secret = buffer;
        }
    }
    mwdata::wipe(buffer);
    BN_free(p);
    BN_free(g);
    BN_free(q);
    BN_clear_free(pub);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_free(peerKey);
    if (result != 0) MW_ERROR("Cannot calculate shared secret | %ld", result);
    return result;
}

namespace {
// out is cleared on failure too, so no earlier value is left beside an error. The vector is wiped
// in either case.
long intoBytes(long result, bytes& value, MW_Bytes& out)
{
    out.clear();
    if (result == 0) out.append(value);
    mwdata::wipe(value);
    return result;
}
}  // namespace

long MW_DiffieHellmanObject::getPublicKey(MW_Bytes& out)
{
    bytes value;
    // value has the vector type, so this picks the other overload and does not call itself. The
    // call fills value before intoBytes starts, and intoBytes sees the result through its
    // reference.
    return intoBytes(getPublicKey(value), value, out);
}

long MW_DiffieHellmanObject::getPrivateKey(MW_Bytes& out)
{
    bytes value;
    return intoBytes(getPrivateKey(value), value, out);
}

long MW_DiffieHellmanObject::calculateSharedSecret(MW_Bytes peer, MW_Bytes& secret)
{
    bytes value;
    bytes peerValue = peer.dataVector();
    long r = calculateSharedSecret(peerValue, value);
    // The vector overload wipes the copy it received; this one is separate and has to be wiped
    // here.
    mwdata::wipe(peerValue);
    return intoBytes(r, value, secret);
}
