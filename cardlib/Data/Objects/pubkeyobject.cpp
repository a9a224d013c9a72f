/*
 * Holds a public key either as an OpenSSL key or as an encoding that is decoded on first use.
 * setPublicKeyFromSpki stores a plain encoding with the size and curve read off it; the other
 * setters build the key at once. Methods that need the OpenSSL key get it through key(), which
 * turns the stored encoding into one. keyMutex_ guards pkey_ and spki_, but not the other fields.
 * keyType must be set before most calls, since it selects the RSA or EC path and is not taken from
 * the key.
 */
#include "Data/Objects/pubkeyobject.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "Data/Objects/certobject.h"
#include "Data/Objects/keyparams.h"
#include "Common/trace.h"

MW_TRACE_SOURCE("Data/Objects/pubkeyobject", MW_ErrorDomain::Library);

MW_PubKeyObject::MW_PubKeyObject() : MW_Object(OBJECT_PUBLIC_KEY) {}

// The key travels as DER: the source encodes it and this object decodes it again, which gives the
// copy an OpenSSL key of its own. It also makes the source decode an encoding it has only stored
// so far. If either step fails, id, usage, accessFlags and keyReference keep their defaults.
MW_PubKeyObject::MW_PubKeyObject(MW_PubKeyObject* source) : MW_Object(OBJECT_PUBLIC_KEY)
{
    if (!source) return;
    copyBase(source);
    keyReference = 0;
    // Has to be set before setPublicKeyFromRAW, which refuses an object without a type.
    keyType = source->keyType;
    curve = source->curve;
    keySize = source->keySize;
    bytes der;
    bool copied = false;
    if (source->getPublicKeyBytes(der) != 0) {
        MW_ERROR("[get]  error copying public key ");
    } else if (setPublicKeyFromRAW(der) != 0) {
        MW_ERROR("error copying public key with set");
    } else {
        keyReference = source->keyReference;
        if (source != this) id = source->id;
        usage = source->usage;
        accessFlags = source->accessFlags;
        copied = true;
    }
    // A copy counts as loaded only when the key material came along.
    loaded = copied && source->loaded;
}

MW_PubKeyObject::~MW_PubKeyObject()
{
    dropKey();
}

// Clears both forms of the key, since a leftover encoding would bring the old key back at the next
// key() call.
void MW_PubKeyObject::dropKey()
{
    std::lock_guard<std::mutex> lock(keyMutex_);
    EVP_PKEY_free(pkey_);
    pkey_ = nullptr;
    spki_.clear();
    loaded = false;
}

// Takes ownership of `key` and frees the previous one. Null is allowed and leaves the object
// without a key. The stored encoding goes as well, so that it cannot stand for a key that has been
// replaced.
void MW_PubKeyObject::takeKey(EVP_PKEY* key)
{
    std::lock_guard<std::mutex> lock(keyMutex_);
    EVP_PKEY_free(pkey_);
    pkey_ = key;
    spki_.clear();
}

// Decoding happens under the lock, so two threads asking at once share one result. The encoding is
// cleared even if it does not decode: the attempt is not repeated, and hasKey() is false from then
// on. The pointer stays owned by this object and is valid only until the key is replaced or
// dropped.
EVP_PKEY* MW_PubKeyObject::key()
{
    std::lock_guard<std::mutex> lock(keyMutex_);
    if (!pkey_ && !spki_.empty()) {
        // d2i_PUBKEY advances the pointer it is given, hence the separate variable.
        const unsigned char* p = spki_.data();
        pkey_ = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_.size()));
        if (!pkey_) MW_ERROR("The key information does not decode");
        spki_.clear();
    }
    return pkey_;
}

// True for a stored encoding as well, without decoding it, so key() can still return null after
// this said true.
bool MW_PubKeyObject::hasKey()
{
    std::lock_guard<std::mutex> lock(keyMutex_);
    return pkey_ || !spki_.empty();
}

// A plain encoding is only stored, and a decoding error in it shows up at the first key() call.
// Other encodings are decoded here and fail here. Unlike setPublicKeyFromRAW this accepts an
// object whose keyType is still 0.
long MW_PubKeyObject::setPublicKeyFromSpki(bytes spki)
{
    dropKey();
    mwdata::SpkiSummary summary;
    if (spki.empty()) {
        MW_ERROR("Key data size is 0");
        return 1;
    }
    if (!mwdata::summarizeSpki(spki, summary)) {
        // Not plain enough to read off: decoded now.
        if (!decodeNow(spki)) {
            MW_ERROR("Pub is null");
            return 1;
        }
        return keyDecoded();
    }
    {
        std::lock_guard<std::mutex> lock(keyMutex_);
        spki_ = spki;
    }
    mwdata::wipe(spki);
    // As the decoded key would tell them (getOID, getKeySize).
    if (keyType == KEY_EC && summary.keyType == KEY_EC) curve = summary.curve;
    // Without a type the size is 0, the same answer getKeySize gives for a decoded key without a
    // type.
    keySize = keyType != 0 ? summary.bits : 0;
    loaded = true;
    return 0;
}

long MW_PubKeyObject::setPublicKeyFromCertificate(const MW_CertObject& certificate)
{
    return setPublicKeyFromSpki(certificate.spki());
}

// Decodes at once and needs keyType. The old key is dropped before the checks that can refuse the
// call, so a refused call leaves the object empty.
long MW_PubKeyObject::setPublicKeyFromRAW(bytes spki)
{
    if (spki.empty()) {
        MW_ERROR("Key data size is 0");
        dropKey();
        return 1;
    }
    dropKey();
    if (keyType == 0) {
        MW_ERROR("Invalid type key");
        return -4;
    }
    MW_INFO(MW_LOG_OBJECTS | MW_LOG_INFO, "setting %s PubKey from RAW data", keyType == KEY_RSA ? "RSA" : "EC");
    MW_INFO(MW_LOG_OBJECTS | MW_LOG_DETAIL, "RAW DATA=%s(%i)", mwdata::toHex(spki).c_str(),
            static_cast<int>(spki.size()));
    if (!decodeNow(spki)) {
        MW_ERROR("Pub ptr is null");
        return -2;
    }
    return keyDecoded();
}

// Wipes the caller's buffer whether or not decoding works, so `spki` must not be used afterwards.
// On failure takeKey receives null and the object holds no key.
bool MW_PubKeyObject::decodeNow(bytes& spki)
{
    const unsigned char* p = spki.data();
    EVP_PKEY* decoded = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    mwdata::wipe(spki);
    takeKey(decoded);
    return decoded != nullptr;
}

// getOID and getKeySize are called for what they store, curve and keySize; their return values are
// not used. Call it only once the decoded key is in place.
long MW_PubKeyObject::keyDecoded()
{
    if (keyType == KEY_EC) {
        bytes oid;
        getOID(oid);
    }
    getKeySize();
    loaded = true;
    return 0;
}

// Builds an RSA key from two big-endian numbers. In the else-if chain a step runs only if the ones
// before it worked, so one cleanup serves them all and the code names the step that failed.
long MW_PubKeyObject::setPublicKeyFromModulusAndExponent(bytes modulus, bytes exponent)
{
    if (modulus.empty() || exponent.empty()) {
        MW_ERROR("Modulus or Exponent size is 0");
        dropKey();
        return 1;
    }
    dropKey();
    if (keyType != KEY_RSA) {
        MW_ERROR("Invalid type key");
        return -4;
    }
    MW_INFO(MW_LOG_OBJECTS | MW_LOG_INFO, "setting %s PubKey from modulus and exponent", "RSA");
    long result = 0;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    EVP_PKEY* made = nullptr;
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    if (!bld)
        result = -2;
    else if (!n || !e || OSSL_PARAM_BLD_push_BN(bld, "n", n) != 1 || OSSL_PARAM_BLD_push_BN(bld, "e", e) != 1)
        result = -3;
    else if (!(params = OSSL_PARAM_BLD_to_param(bld)))
        result = -5;
    else if (!(ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)))
        result = -6;
    else if (EVP_PKEY_fromdata_init(ctx) != 1)
        result = -7;
    else if (EVP_PKEY_fromdata(ctx, &made, EVP_PKEY_KEYPAIR, params) != 1) {
        made = nullptr;
        result = -9;
    }
    // Done before the result is tested: after a failure `made` is null, which leaves the object
    // without a key.
    takeKey(made);
    BN_free(n);
    BN_free(e);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(ctx);
    mwdata::wipe(modulus);
    mwdata::wipe(exponent);
    if (result != 0) return result;
    // Stores the size of the new key in keySize, which verifySignature later reads directly.
    getKeySize();
    if (!key()) {
        MW_ERROR("Pub ptr is null");
        return 1;
    }
    loaded = true;
    return 0;
}

// Gives the key as a DER SubjectPublicKeyInfo, the form setPublicKeyFromRAW reads. `out` changes
// only on success.
long MW_PubKeyObject::getPublicKeyBytes(bytes& out)
{
    EVP_PKEY* pkey = key();
    if (!pkey) {
        MW_FAIL(MW_LIB_ERROR_OBJECT_EMPTY, "Pub is null");
    }
    if (keyType == 0) {
        MW_ERROR("Invalid type key");
        return -4;
    }
    // The first call only measures. The second writes and moves p forward, so p is a copy and the
    // buffer keeps its start.
    int len = i2d_PUBKEY(pkey, nullptr);
    if (len < 1) {
        MW_ERROR("Len is 0");
        return -2;
    }
    bytes buffer(static_cast<size_t>(len));
    unsigned char* p = buffer.data();
    if (i2d_PUBKEY(pkey, &p) != len) {
        MW_ERROR("Host memory error");
        return 1;
    }
    out = buffer;
    MW_INFO(MW_LOG_OBJECTS, "%s key data is available: %i %zu", keyType == KEY_RSA ? "RSA" : "EC", len, out.size());
    return 0;
}

// Refreshes the stored keySize as well as returning it. An object without a key or without a type
// gets 0, which also overwrites an earlier size.
uint64_t MW_PubKeyObject::getKeySize()
{
    {
        // Set from an encoding not decoded yet: the size read off it.
        std::lock_guard<std::mutex> lock(keyMutex_);
        if (!pkey_ && !spki_.empty()) return keySize;
    }
    // key() locks keyMutex_ itself and std::mutex is not recursive, so the lock above has to end
    // with its block before this call.
    EVP_PKEY* pkey = key();
    if (!pkey) {
        MW_ERROR("Pub ptr is null");
        keySize = 0;
        return 0;
    }
    if (keyType == 0) {
        MW_ERROR("Invalid type key");
        keySize = 0;
        return 0;
    }
    int bits = EVP_PKEY_get_bits(pkey);
    keySize = bits > 0 ? static_cast<uint64_t>(bits) : 0;
    return keySize;
}

// Updates curve on success but, unlike the private key's getOID, leaves keySize alone. An RSA
// object gets -1.
long MW_PubKeyObject::getOID(bytes& out)
{
    int nid = 0;
    long r = mwdata::keyCurveOID(__FUNCTION__, key(), keyType == KEY_RSA, "Pub is null", out, nid);
    if (r != 0) return r;
    curve = nid;
    return 0;
}

// Gives the modulus without leading zeros, the same bytes summarizeSpki reads from an encoding. A
// missing parameter is -3 and a failed conversion -4, while getExponent uses -4 and -5 for these.
long MW_PubKeyObject::getModulus(bytes& out)
{
    EVP_PKEY* pkey = key();
    if (!pkey) {
        MW_FAIL(MW_LIB_ERROR_OBJECT_EMPTY, "Pub is null");
    }
    if (keyType == KEY_EC) {
        MW_ERROR("Invalid key type");
        return -1;
    }
    int r = mwdata::keyParam(pkey, "n", out);
    if (r == -1) {
        MW_ERROR("OpenSSL error | get n");
        return -3;
    }
    if (r != 0) {
        MW_ERROR("OpenSSL error");
        return -4;
    }
    return 0;
}

long MW_PubKeyObject::getExponent(bytes& out)
{
    EVP_PKEY* pkey = key();
    if (!pkey) {
        MW_FAIL(MW_LIB_ERROR_OBJECT_EMPTY, "Pub is null");
    }
    if (keyType == KEY_EC) {
        MW_ERROR("Invalid key type");
        return -1;
    }
    int r = mwdata::keyParam(pkey, "e", out);
    if (r != 0) {
        MW_ERROR("OpenSSL error");
        return r == -1 ? -4 : -5;
    }
    return 0;
}

// Pads a coordinate on the left to the curve's byte size, which keyParam may have cut short. With
// keySize 521 the size is (521 + 7) / 8 = 66, so a 65-byte coordinate gets one 00 in front.
// keySize must already be set; empty or long enough coordinates stay as they are.
void MW_PubKeyObject::ecPointFix(bytes& coordinate)
{
    if (coordinate.empty()) return;
    size_t pointSize = static_cast<size_t>((keySize + 7) / 8);
    MW_INFO(MW_LOG_OBJECTS | MW_LOG_DETAIL, "keyLength=%i, pointSize=%i", static_cast<int>(keySize),
            static_cast<int>(pointSize));
    if (coordinate.size() >= pointSize) return;
    coordinate.insert(coordinate.begin(), pointSize - coordinate.size(), 0x00);
    MW_INFO(MW_LOG_OBJECTS | MW_LOG_DETAIL, "fixed Point=%s(%i)", mwdata::toHex(coordinate).c_str(),
            static_cast<int>(coordinate.size()));
}

// SHA-1 over the modulus, or over the uncompressed point 04 X Y for an EC key. A failure gives an
// empty result, so callers must test for that. derivedIdOf has to hash the same bytes, or one key
// would get two ids.
bytes MW_PubKeyObject::derivedId()
{
    bytes material, digest;
    const long r = keyType == KEY_EC ? getECPointRaw(material) : getModulus(material);
    if (r != 0 || material.empty()) return {};
    if (MW_Security::hashValuesToKey(MW_Security::HASH_SHA1, {material}, digest) != 0) return {};
    return digest;
}

bytes MW_PubKeyObject::derivedIdOf(const bytes& spki, int32_t keyType)
{
    // Read off the plain encodings (an uncompressed point of the curve's size, or the
    // modulus), as the decoded key would give them; anything else is decoded.
    mwdata::SpkiSummary summary;
    if (mwdata::summarizeSpki(spki, summary) && summary.keyType == keyType) {
        // For a 256-bit curve the coordinate is 32 bytes, so a plain point has 1 + 2 * 32 = 65
        // bytes and starts with 04. A compressed point is shorter and goes to the decoder, which
        // supplies both coordinates.
        const size_t coordinate = static_cast<size_t>((summary.bits + 7) / 8);
        const bool plain =
            keyType == KEY_RSA || (summary.material.size() == 1 + 2 * coordinate && summary.material.front() == 0x04);
        bytes digest;
        if (plain)
            return MW_Security::hashValuesToKey(MW_Security::HASH_SHA1, {summary.material}, digest) == 0 ? digest
                                                                                                         : bytes{};
    }
    // A temporary object does the full decoding. Its type must be set first, since
    // setPublicKeyFromRAW refuses 0; the result is then an empty id.
    MW_PubKeyObject key;
    key.keyType = keyType;
    return key.setPublicKeyFromRAW(spki) == 0 ? key.derivedId() : bytes{};
}

long MW_PubKeyObject::getECPoint(bytes& out)
{
    bytes point;
    const long r = getECPointRaw(point);
    if (r != 0) return r;
    // The tag 0x04 is a DER OCTET STRING around the point, whose own first byte is also 04 but
    // marks it as uncompressed. A 65-byte point thus becomes 04 41 04 X Y.
    out = mwdata::encodeTLV({0x04}, point);
    MW_INFO(MW_LOG_OBJECTS | MW_LOG_DETAIL, "EC POINT=%s", mwdata::toHex(out).c_str());
    return 0;
}

// Builds 04 X Y from the two coordinates of the decoded key, so the result is uncompressed
// whatever form the encoding had. `out` is written only when both coordinates were read.
long MW_PubKeyObject::getECPointRaw(bytes& out)
{
    EVP_PKEY* pkey = key();
    if (!pkey) {
        MW_FAIL(MW_LIB_ERROR_OBJECT_EMPTY, "Pub is null");
    }
    if (keyType == KEY_RSA) {
        MW_ERROR("Invalid key type");
        return -1;
    }
    bytes x, y;
    if (mwdata::keyParam(pkey, OSSL_PKEY_PARAM_EC_PUB_X, x) != 0 ||
        mwdata::keyParam(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, y) != 0) {
        MW_ERROR("OpenSSL error");
        return -1;
    }
    MW_INFO(MW_LOG_OBJECTS | MW_LOG_DETAIL, "QX=%s(%i)", mwdata::toHex(x).c_str(), static_cast<int>(x.size()));
    MW_INFO(MW_LOG_OBJECTS | MW_LOG_DETAIL, "QY=%s(%i)", mwdata::toHex(y).c_str(), static_cast<int>(y.size()));
    // Both halves need their full width: a reader splits the point in the middle, and a short X
    // would shift Y.
    ecPointFix(x);
    ecPointFix(y);
    out = {0x04};
    out.insert(out.end(), x.begin(), x.end());
    out.insert(out.end(), y.begin(), y.end());
    return 0;
}

// For RSA `data` is the encoded block that was signed, for EC it is the digest itself. Returns 0
// for a valid signature, 1 for one that does not match, and a negative code if the check could not
// be made, so a caller must not treat nonzero as one case.
long MW_PubKeyObject::verifySignature(bytes data, bytes signature, MW_Security::padding_type padding)
{
    EVP_PKEY* pkey = key();
    if (!pkey) {
        MW_FAIL(MW_LIB_ERROR_OBJECT_EMPTY, "Pub is null");
    }
    if (keyType == 0) {
        MW_ERROR("Key type is not set");
        return -1;
    }
    bytes digest;
    const char* mdName = nullptr;
    // Turns the format value from emsaDecode into OpenSSL's digest name; a value not listed gives
    // null and ends the call with -1.
    auto nameOf = [](int format) -> const char* {
        switch (format) {
            case 2: return "SHA1";
            case 4: return "SHA224";
            case 8: return "SHA256";
            case 16: return "SHA384";
            case 32: return "SHA512";
            default: return nullptr;
        }
    };
    if (keyType == KEY_RSA) {
        int format = 0;
        // The block length is passed in bytes: a keySize of 2048 gives 256. The block must decode
        // even without padding, because a missing digest name stops the call below.
        if (mwdata::emsaDecode(data, static_cast<unsigned long>(keySize / 8), format, digest) == 0)
            mdName = nameOf(format);
    } else {
        digest = data;
        // The hash is told from the length alone: 32 bytes mean SHA256. Any other length than
        // these five is refused.
        switch (data.size()) {
            case 20: mdName = "SHA1"; break;
            case 28: mdName = "SHA224"; break;
            case 32: mdName = "SHA256"; break;
            case 48: mdName = "SHA384"; break;
            case 64: mdName = "SHA512"; break;
            default: break;
        }
    }
    if (!mdName) {
        MW_ERROR("Cannot determine md param");
        MW_ERROR("Set MD function failed");
        return -1;
    }
    long result = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, mdName, nullptr);
    EVP_PKEY_CTX* ctx = nullptr;
    if (!md) {
        MW_ERROR("Set MD function failed");
        result = -1;
    } else if (!(ctx = EVP_PKEY_CTX_new(pkey, nullptr))) {
        MW_ERROR("Context invalid");
        result = -1;
    } else if (EVP_PKEY_verify_init(ctx) != 1) {
        MW_ERROR("Verify init failed");
        result = -1;
    }
    if (result == 0 && keyType == KEY_RSA) {
        // 0 is neither of the two OpenSSL padding constants used here, so it can stand for a
        // padding this method does not support.
        int mode = padding == MW_Security::PADDING_NONE    ? RSA_NO_PADDING
                   : padding == MW_Security::PADDING_PKCS1 ? RSA_PKCS1_PADDING
                                                           : 0;
        if (mode == 0) {
            MW_ERROR("Invalid padding");
            result = -8;
        } else if (EVP_PKEY_CTX_set_rsa_padding(ctx, mode) != 1) {
            MW_ERROR("Set padding failed");
            result = -1;
        }
    }
    // Without RSA padding OpenSSL compares the raw block and no digest is involved, so none is
    // set.
    if (result == 0 && !(keyType == KEY_RSA && padding == MW_Security::PADDING_NONE) &&
        EVP_PKEY_CTX_set_signature_md(ctx, md) != 1) {
        MW_ERROR("Set MD for ctx function failed");
        result = -1;
    }
    if (result == 0) {
        // Without padding the card signed the whole encoded block.
        const bytes& tbs = (keyType == KEY_RSA && padding == MW_Security::PADDING_NONE) ? data : digest;
        // For an EC key OpenSSL expects the signature as a DER SEQUENCE of r and s, not as the two
        // values side by side.
        int v = EVP_PKEY_verify(ctx, signature.data(), signature.size(), tbs.data(), tbs.size());
        if (v == 1) {
            result = 0;
        } else if (v == 0) {
            MW_INFO(MW_LOG_OBJECTS, "Signature is invalid");
            result = 1;
        } else {
            MW_ERROR("Verify signature function failed");
            result = -9;
        }
    }
    // Both calls accept null, so each path above can end here however far it came. The key is only
    // borrowed from key() and is not freed.
    EVP_PKEY_CTX_free(ctx);
    EVP_MD_free(md);
    return result;
}
