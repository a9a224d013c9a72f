// Key and object operations of the controller: signing with a private key of a
// container (checks, mechanism match, the bytes the card computes on, a check of
// what the card gave back), software verification, deciphering, and deleting,
// importing and generating card objects with the container's list kept in step.
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>

#include "CardController/cardcontroller.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"
#include "Reader/reader.h"
#include "pkcs1.h"

MW_TRACE_SOURCE("Controller/controller_objects", MW_ErrorDomain::Library);

namespace {

using bytes = std::vector<uint8_t>;
using mechanism_ptr = std::shared_ptr<MW_Container::mechanism_info>;
constexpr uint64_t kDataLog = MW_LOG_DETAIL | MW_LOG_CONTROLLER;

// A key signs (and its public key verifies) for a usage with sign or
// non-repudiation, either or both; a key with neither does not.
bool signingUsage(uint64_t usage)
{
    return (usage & (MW_Object::KEY_USAGE_SIGN | MW_Object::KEY_USAGE_NON_REPUDIATION)) != 0;
}

uint64_t keyTypeMask(int keyType)
{
    if (keyType == MW_Object::KEY_EC) return 0x3FE;
    if (keyType == MW_Object::KEY_RSA) return 0x001;
    return 0;
}

// The first mechanism record of the container for the key type, the hash format
// and (when `padding` is non-zero) the padding.
mechanism_ptr findMechanism(const std::shared_ptr<MW_Container>& c, int keyType, uint64_t format, uint64_t padding)
{
    const uint64_t mask = keyTypeMask(keyType);
    for (const mechanism_ptr& m : c->getSupportedMechanism()) {
        if (!m || !(m->keyTypes & mask)) continue;
        if (format != 0 && !(m->hashFormats & format)) continue;
        if (padding != 0 && !(m->paddings & padding)) continue;
        return m;
    }
    return nullptr;
}

// The data as a digest of `format`: taken as it is when it has the digest's length,
// else hashed. 0, or the hashing code.
int asDigest(const bytes& data, MW_Security::data_format format, bytes& digest)
{
    if (static_cast<long>(data.size()) == MW_Security::alghoritmLenOutput(format)) {
        digest = data;
        return 0;
    }
    bytes out;
    int r = MW_Security::hashValuesToKey(format, {data}, out);
    if (r == 0) digest.swap(out);
    return r;
}

bool digestInto(const EVP_MD* md, const bytes& in, uint8_t* out)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned int n = 0;
    return ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
           EVP_DigestUpdate(ctx.get(), in.data(), in.size()) == 1 && EVP_DigestFinal_ex(ctx.get(), out, &n) == 1;
}

// EMSA-PSS-ENCODE of RFC 8017 (section 9.1.1) over a digest, MGF1 with the same
// hash and a salt as long as the digest, for a modulus of `modBits` bits; the
// block comes left-padded to `k` bytes for a raw RSA operation.
bool emsaPssEncode(const bytes& mHash, const EVP_MD* md, size_t modBits, size_t k, bytes& out)
{
    const size_t hLen = static_cast<size_t>(EVP_MD_get_size(md));
    const size_t sLen = hLen;
    if (modBits < 2) return false;
    const size_t emBits = modBits - 1;
    const size_t emLen = (emBits + 7) / 8;
    if (mHash.size() != hLen || emLen < hLen + sLen + 2 || emLen > k) return false;

    bytes salt(sLen);
    if (RAND_bytes(salt.data(), static_cast<int>(sLen)) != 1) return false;
    bytes mPrime(8, 0);
    mPrime.insert(mPrime.end(), mHash.begin(), mHash.end());
    mPrime.insert(mPrime.end(), salt.begin(), salt.end());
    bytes h(hLen);
    if (!digestInto(md, mPrime, h.data())) return false;

    const size_t dbLen = emLen - hLen - 1;
    bytes db(dbLen, 0);
    db[dbLen - sLen - 1] = 0x01;
    std::copy(salt.begin(), salt.end(), db.begin() + static_cast<long>(dbLen - sLen));
    // MGF1(H, dbLen)
    bytes block(hLen);
    for (uint32_t counter = 0, done = 0; done < dbLen; ++counter) {
        bytes seed = h;
        for (int shift = 24; shift >= 0; shift -= 8) seed.push_back(static_cast<uint8_t>(counter >> shift));
        if (!digestInto(md, seed, block.data())) return false;
        for (size_t i = 0; i < hLen && done < dbLen; ++i, ++done) db[done] ^= block[i];
    }
    db[0] &= static_cast<uint8_t>(0xFF >> (8 * emLen - emBits));

    out.assign(k - emLen, 0);
    out.insert(out.end(), db.begin(), db.end());
    out.insert(out.end(), h.begin(), h.end());
    out.push_back(0xBC);
    OPENSSL_cleanse(salt.data(), salt.size());
    return true;
}

// An ECDSA signature from the card as DER: a strict SEQUENCE of two INTEGERs is
// kept, a bare r || s of the key's field length is encoded; anything else fails.
bool ecdsaAsDer(bytes& signature, uint64_t keyBits)
{
    const unsigned char* p = signature.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size())), ECDSA_SIG_free);
    if (sig && p == signature.data() + signature.size()) {
        unsigned char* der = nullptr;
        const int n = i2d_ECDSA_SIG(sig.get(), &der);
        const bool same =
            n > 0 && static_cast<size_t>(n) == signature.size() && std::equal(signature.begin(), signature.end(), der);
        OPENSSL_free(der);
        if (same) return true;
    }
    const size_t field = static_cast<size_t>((keyBits + 7) / 8);
    if (field == 0 || signature.size() != 2 * field) return false;
    sig.reset(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(field), nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + field, static_cast<int>(field), nullptr);
    if (!sig || !r || !s || BN_is_zero(r) || BN_is_zero(s) || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(sig.get(), &der);
    if (n <= 0) return false;
    signature.assign(der, der + n);
    OPENSSL_free(der);
    return true;
}

// The checks signing and deciphering open with, logged under the caller.
long privateKeyChecks(const char* function, int line, bool hasReader, bool hasCard,
                      const std::shared_ptr<MW_Container>& container, MW_Object* object)
{
    auto fail = [&](long code, const char* message) {
        mwtrace::logFailure(function, mwTraceSource_, line, code, "%s", message);
        return code;
    };
    if (!hasReader) return fail(MW_LIB_ERROR_NO_READER, "Reader is nullptr");
    if (!hasCard) return fail(MW_LIB_ERROR_NO_CARD, "Card is nullptr");
    if (!container) return fail(MW_LIB_ERROR_NO_CONTAINER, "Container is nullptr");
    if (!object) return fail(MW_LIB_ERROR_INVALID_PARAMETER, "Key is nullptr");
    if (!container->isObject(object))
        return fail(MW_LIB_ERROR_INVALID_PARAMETER, "Container do not have this object key");
    if (object->type != MW_Object::OBJECT_PRIVATE_KEY)
        return fail(MW_LIB_ERROR_INVALID_PARAMETER, "Object is not a private key");
    return 0;
}

// The PKCS#1 v1.5 input for an RSA key of k bytes: a DigestInfo given without a
// hash format is kept as it is (re-encoded from its digest when the whole block is
// wanted); anything else becomes the DigestInfo, or with `fullBlock` the whole
// encoded message, of the data, hashed first unless it has the digest's length.
// 0, MW_LIB_ERROR_INVALID_PARAMETER for a key too small for the digest, or
// MW_LIB_ERROR_GENERAL with the encoder's code in `encoderCode`.
long pkcs1Input(const bytes& data, unsigned long k, MW_Security::data_format& format, bool fullBlock, bytes& out,
                int& encoderCode)
{
    bytes source = data;
    if (format == MW_Security::HASH_UNKNOWN) {
        MW_Security::data_format found = MW_Security::HASH_UNKNOWN;
        bytes digest;
        if (MW_PKCS1::EMSA_v1_5_decode(data, k, found, digest) == 0) {
            format = found;
            if (!fullBlock) {
                out = data;
                return 0;
            }
            source.swap(digest);
        } else {
            format = MW_Security::getHashAlghorithmByLength(static_cast<long>(data.size()));
        }
    } else if (k < static_cast<unsigned long>(MW_Security::alghoritmLenOutput(format)) + 11) {
        return MW_LIB_ERROR_INVALID_PARAMETER;
    }
    bytes encoded;
    encoderCode = MW_PKCS1::EMSA_v1_5_encode(source, k, format, encoded, fullBlock);
    if (encoderCode != 0) return MW_LIB_ERROR_GENERAL;
    out.swap(encoded);
    return 0;
}

// RSA-PSS check with the public key, any salt length.
long verifyPss(MW_PubKeyObject* key, const bytes& digest, const bytes& signature, const EVP_MD* md)
{
    EVP_PKEY* pkey = key->key();
    if (!pkey) return MW_LIB_ERROR_OBJECT_EMPTY;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO) != 1)
        return MW_LIB_ERROR_GENERAL;
    const int r = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size());
    if (r == 1) return 0;
    if (r == 0) return 1;
    return MW_LIB_ERROR_GENERAL;
}

}  // namespace

long MW_Controller::unifyData(bytes& data, uint32_t size)
{
    if (data.size() > size)
        data.resize(size);
    else if (data.size() < size)
        data.insert(data.begin(), size - data.size(), 0);
    return 0;
}

long MW_Controller::signatureData(container_ptr& container, MW_Object* object, bytes data, int keyType,
                                  MW_Security::data_format format, MW_Security::padding_type padding, bytes& signature)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (long c = privateKeyChecks(__func__, __LINE__, reader != nullptr, cardController != nullptr, container, object))
        return c;
    auto* key = static_cast<MW_PrivKeyObject*>(object);
    if (key->keyType != keyType) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Key type is not equal");
    if (!signingUsage(key->usage)) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "This key cannot be used for signing");
    if (data.empty()) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Data is empty");

    const bool pss = key->keyType == MW_Object::KEY_RSA && padding == MW_Security::PADDING_PSS;
    // PSS is encoded here and the card only does the raw RSA operation; a key that
    // cannot do raw RSA does not get a PSS request at all.
    mechanism_ptr mechanism = pss ? findMechanism(container, key->keyType, 0, MW_Security::PADDING_NONE)
                                  : findMechanism(container, key->keyType, format, padding);
    if (!mechanism) MW_FAIL(MW_LIB_ERROR_MECHANISM_NOT_SUPPORTED, "Signature alghoritm is not supported");

    const unsigned long k = static_cast<unsigned long>(key->getKeySize() / 8);
    MW_Security::data_format working = format;
    MW_Security::padding_type cardPadding = padding;
    bytes prepared;
    if (key->keyType == MW_Object::KEY_EC) {
        if (format == MW_Security::HASH_UNKNOWN) {
            prepared = data;
        } else {
            int h = asDigest(data, format, prepared);
            if (h != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot hash value | %i", h);
        }
    } else if (key->keyType != MW_Object::KEY_RSA) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Key type is not equal");
    } else if (padding == MW_Security::PADDING_NONE) {
        if (data.size() > k) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Invalid size of data");
        prepared = data;
        unifyData(prepared, static_cast<uint32_t>(k));
    } else if (pss) {
        MW_INFO(MW_LOG_INFO, "PSS PADDING");
        if (working == MW_Security::HASH_UNKNOWN) working = MW_Security::getHashAlghorithmByLength(data.size());
        const EVP_MD* md = MW_Security::digestOf(working);
        if (!md) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Invalid size of data");
        bytes digest;
        int h = asDigest(data, working, digest);
        if (h != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot hash value | %i", h);
        if (!emsaPssEncode(digest, md, key->getKeySize(), k, prepared))
            MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Invalid size of datav");
        working = MW_Security::HASH_UNKNOWN;
        cardPadding = MW_Security::PADDING_NONE;
    } else if (padding == MW_Security::PADDING_PKCS1) {
        int e = 0;
        const long p = pkcs1Input(data, k, working, false, prepared, e);
        if (p == MW_LIB_ERROR_INVALID_PARAMETER) MW_FAIL(p, "Invalid size of datav");
        if (p != 0) MW_FAIL(p, "Cannot encode EMSA | %i", e);
    } else {
        if (data.size() > k) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Invalid size of data");
        prepared = data;
    }

    // A card controller that knows the card needs only the signature command sends
    // it alone; whatever it sends first otherwise begins the reader transaction.
    MW_ReaderTransaction transaction(*this, MW_ReaderTransaction::deferred);
    long r = transaction.status();
    if (r != 0) MW_FAIL(r, "Reader cannot lock");
    MW_INFO(kDataLog, "DATA TO SIGN(%lu): %s", static_cast<unsigned long>(prepared.size()),
            mwHexText(prepared).c_str());
    bytes produced;
    long result = cardController->signatureData(container, key, prepared, working, cardPadding, produced);
    MW_INFO(kDataLog, "SIGNATURE(%lu): %s", static_cast<unsigned long>(produced.size()), mwHexText(produced).c_str());
    r = transaction.release();
    if (r != 0) MW_FAIL(r, "Reader cannot unlock");
    if (result != 0) MW_FAIL(result, "Cannot sign data");

    // What the card gave back must be a signature of this key's form.
    if (key->keyType == MW_Object::KEY_RSA) {
        if (produced.size() != k)
            MW_FAIL(MW_LIB_ERROR_RESPONSE_INVALID, "Card signature has a wrong length (%lu, modulus %lu)",
                    static_cast<unsigned long>(produced.size()), k);
    } else if (!ecdsaAsDer(produced, key->getKeySize())) {
        MW_FAIL(MW_LIB_ERROR_RESPONSE_INVALID, "Card signature is not an ECDSA signature");
    }
    signature.swap(produced);
    MW_RETURN(MW_LOG_CONTROLLER, 0L);
}

long MW_Controller::verifySignature(container_ptr& container, MW_Object* object, bytes data, bytes signature,
                                    int keyType, MW_Security::data_format format, MW_Security::padding_type padding)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (!container) MW_FAIL(MW_LIB_ERROR_NO_CONTAINER, "Container is nullptr");
    if (!object) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object is nullptr");
    if (!container->isObject(object)) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Container do not have this object key");
    if (object->type == MW_Object::OBJECT_CERTIFICATE)
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Container do not have public key related with cert");
    if (object->type != MW_Object::OBJECT_PUBLIC_KEY)
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object is not a correct type");
    auto* key = static_cast<MW_PubKeyObject*>(object);
    if (key->keyType != keyType) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Key type is not equal");
    // A public key whose entry states no usage at all is taken for checking: verifying
    // is public, and generated pairs often leave the public key's usage unstated.
    if (key->usage != 0 && !signingUsage(key->usage))
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "This key cannot be used for verifing");
    mechanism_ptr mechanism = findMechanism(container, key->keyType, format, 0);
    if (!mechanism) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Verify alghoritm is not supported");

    const uint64_t bits = key->getKeySize();
    const unsigned long k = static_cast<unsigned long>(bits / 8);
    bytes prepared;
    if (key->keyType == MW_Object::KEY_EC) {
        if (!(mechanism->paddings & padding)) MW_FAIL(MW_LIB_ERROR_GENERAL, "Invalid padding type");
        if (format == MW_Security::HASH_UNKNOWN) {
            prepared = data;
        } else {
            int h = asDigest(data, format, prepared);
            if (h != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot hash value | %i", h);
        }
        // ECDSA uses the leftmost bytes of a digest longer than the group order;
        // a shorter one keeps its value.
        const uint32_t field = static_cast<uint32_t>((bits + 7) / 8);
        if (prepared.size() > field) unifyData(prepared, field);
    } else if (key->keyType != MW_Object::KEY_RSA) {
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Key type is not equal");
    } else if (padding == MW_Security::PADDING_PSS) {
        MW_Security::data_format working =
            format == MW_Security::HASH_UNKNOWN ? MW_Security::getHashAlghorithmByLength(data.size()) : format;
        const EVP_MD* md = MW_Security::digestOf(working);
        if (!md) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Invalid size of datav");
        int h = asDigest(data, working, prepared);
        if (h != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot hash value | %i", h);
        MW_INFO(kDataLog, "DATA TO VERIFY(%lu): %s", static_cast<unsigned long>(prepared.size()),
                mwHexText(prepared).c_str());
        MW_INFO(kDataLog, "SIGNATURE TO VERIFY(%lu): %s", static_cast<unsigned long>(signature.size()),
                mwHexText(signature).c_str());
        long v = verifyPss(key, prepared, signature, md);
        if (v == 1 || v == MW_LIB_ERROR_OBJECT_EMPTY) MW_FAIL(v, "Cannot verify data");
        if (v != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Verify other error | %ld", v);
        MW_RETURN(MW_LOG_CONTROLLER, 0L);
    } else if (padding == MW_Security::PADDING_PKCS1) {
        // A card without the PKCS#1 padding of its own signs the whole block.
        MW_Security::data_format working = format;
        int e = 0;
        const long p = pkcs1Input(data, k, working, !(mechanism->paddings & MW_Security::PADDING_PKCS1), prepared, e);
        if (p == MW_LIB_ERROR_INVALID_PARAMETER) MW_FAIL(p, "Invalid size of datav");
        if (p != 0) MW_FAIL(p, "Cannot encode EMSA | %i", e);
    } else {
        if (data.size() > k) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Invalid size of datav");
        prepared = data;
        if (padding == MW_Security::PADDING_NONE) unifyData(prepared, static_cast<uint32_t>(k));
    }

    MW_INFO(kDataLog, "DATA TO VERIFY(%lu): %s", static_cast<unsigned long>(prepared.size()),
            mwHexText(prepared).c_str());
    MW_INFO(kDataLog, "SIGNATURE TO VERIFY(%lu): %s", static_cast<unsigned long>(signature.size()),
            mwHexText(signature).c_str());
    long v = key->verifySignature(prepared, signature, padding);
    if (v == 0) MW_RETURN(MW_LOG_CONTROLLER, 0L);
    if (v == 1 || v == MW_LIB_ERROR_OBJECT_EMPTY) MW_FAIL(v, "Cannot verify data");
    MW_FAIL(MW_LIB_ERROR_GENERAL, "Verify other error | %ld", v);
}

long MW_Controller::decipherData(container_ptr& container, MW_Object* object, bytes data, bytes& out)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (long c = privateKeyChecks(__func__, __LINE__, reader != nullptr, cardController != nullptr, container, object))
        return c;
    auto* key = static_cast<MW_PrivKeyObject*>(object);
    if (!(key->usage & MW_Object::KEY_USAGE_DERIVE))
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "This key cannot be used for decipher");
    mechanism_ptr mechanism;
    for (const mechanism_ptr& m : container->getSupportedMechanism()) {
        if (m && (m->keyTypes & 0xFFFF & 0x3FF)) {
            mechanism = m;
            break;
        }
    }
    if (!mechanism) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "decipher alghoritm is not supported");

    MW_ReaderTransaction transaction(*this);
    long r = transaction.status();
    if (r != 0) MW_FAIL(r, "Reader cannot lock");
    MW_INFO(kDataLog, "DATA TO DECIPHER: %s", mwHexText(data).c_str());
    // The deciphered bytes are never written to the log.
    long result = cardController->decipherData(container, key, data, out);
    r = transaction.release();
    if (r != 0) MW_FAIL(r, "Reader cannot unlock");
    if (result != 0) MW_FAIL(result, "Cannot decipher data");
    MW_RETURN(MW_LOG_CONTROLLER, 0L);
}

long MW_Controller::deleteObject(container_ptr& container, MW_Object* object, bool flag)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (long c = containerFrame(__func__, __LINE__, container)) return c;
    if (!object) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object is nullptr");
    MW_ReaderTransaction transaction(*this);
    long r = transaction.status();
    if (r != 0) MW_FAIL(r, "Cannot lock reader");
    long result = cardController->deleteObject(container, object, flag);
    // The object stays owned by the data layer; the container lets go of it.
    if (result == 0) result = container->deleteObject(object);
    r = transaction.release();
    if (r != 0) MW_FAIL(r, "Cannot unlock reader");
    MW_RETURN(MW_LOG_CONTROLLER, result);
}

long MW_Controller::createObject(MW_Object* object, container_ptr container, MW_Object** created)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (!object || !created) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object or new object is nullptr");
    if (long c = containerFrame(__func__, __LINE__, container)) return c;
    MW_ReaderTransaction transaction(*this);
    long r = transaction.status();
    if (r != 0) MW_FAIL(r, "Cannot lock reader");
    // A key brought to the card was made elsewhere: it claims neither to be the card's own
    // nor to have been sensitive and unextractable all its life.
    if (object->type == MW_Object::OBJECT_PRIVATE_KEY)
        static_cast<MW_PrivKeyObject*>(object)->accessFlags &= ~MW_Object::KEY_ACCESS_MADE_ON_CARD;
    if (object->type == MW_Object::OBJECT_PUBLIC_KEY)
        static_cast<MW_PubKeyObject*>(object)->accessFlags &= ~MW_Object::KEY_ACCESS_MADE_ON_CARD;
    long result = cardController->createObject(container, object, created);
    if (result == 0) result = *created ? container->addObject(*created) : MW_LIB_ERROR_GENERAL;
    r = transaction.release();
    if (r != 0) MW_FAIL(r, "Cannot unlock reader");
    MW_RETURN(MW_LOG_CONTROLLER, result);
}

long MW_Controller::generateKeyPair(container_ptr container, MW_Object* privateTemplate, MW_Object* publicTemplate,
                                    MW_Object** privateKey, MW_Object** publicKey)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (long c = containerFrame(__func__, __LINE__, container)) return c;
    if (!privateTemplate) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Private key is nullptr");
    if (privateTemplate->type != MW_Object::OBJECT_PRIVATE_KEY)
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object is not a private key");
    if (!privateKey || (publicTemplate && !publicKey))
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object or new object is nullptr");
    if (publicTemplate && publicTemplate->type != MW_Object::OBJECT_PUBLIC_KEY)
        MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Object is not a correct type");
    MW_ReaderTransaction transaction(*this);
    long r = transaction.status();
    if (r != 0) MW_FAIL(r, "Cannot lock reader");
    // A key the card makes is the card's own: sensitive and never out of the card from its
    // start (the directory entries written say so).
    auto* priv = static_cast<MW_PrivKeyObject*>(privateTemplate);
    priv->accessFlags = (priv->accessFlags & ~MW_Object::KEY_ACCESS_EXTRACTABLE) | MW_Object::KEY_ACCESS_SENSITIVE |
                        MW_Object::KEY_ACCESS_MADE_ON_CARD;
    if (publicTemplate) {
        // Both templates describe the same key.
        auto* pub = static_cast<MW_PubKeyObject*>(publicTemplate);
        pub->accessFlags |= MW_Object::KEY_ACCESS_LOCAL;
        pub->keySize = priv->keySize;
        pub->id = priv->id;
        pub->keyType = priv->keyType;
        pub->curve = priv->curve;
    }
    MW_Object* newPublic = nullptr;
    long result = cardController->generateKeyPair(container, privateTemplate, publicTemplate, privateKey,
                                                  publicTemplate ? publicKey : &newPublic);
    if (result == 0) {
        result = *privateKey ? container->addObject(*privateKey) : MW_LIB_ERROR_GENERAL;
        if (result == 0 && publicTemplate)
            result = *publicKey ? container->addObject(*publicKey) : MW_LIB_ERROR_GENERAL;
    }
    r = transaction.release();
    if (r != 0) MW_FAIL(r, "Cannot unlock reader");
    MW_RETURN(MW_LOG_CONTROLLER, result);
}
