/*
 * Builds an OpenSSL private key from raw components and gives the components back as bytes.
 * keyType must be set before a setPrivateKey call, since each overload accepts just its own type.
 * Both setters first drop the old key, then collect the parts in a parameter builder, make the key
 * and leave through one cleanup block that wipes the input copies. After a failure pkey is null
 * and loaded is false. The getters in the header all go through getParamOfKey.
 */
#include "Data/Objects/privkeyobject.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include "Data/Objects/keyparams.h"
#include "Common/trace.h"

MW_TRACE_SOURCE("Data/Objects/privkeyobject", MW_ErrorDomain::Library);

MW_PrivKeyObject::MW_PrivKeyObject() : MW_Object(OBJECT_PRIVATE_KEY) {}

// The copy takes the description of the key but not pkey, so its getters report an empty object
// until setPrivateKey is called on it.
MW_PrivKeyObject::MW_PrivKeyObject(MW_PrivKeyObject* source) : MW_Object(OBJECT_PRIVATE_KEY)
{
    if (!source) return;
    copyBase(source);
    usage = source->usage;
    accessFlags = source->accessFlags;
    keyReference = source->keyReference;
    pinReference = source->pinReference;
    userConsent = source->userConsent;
    if (source != this) id = source->id;
    keyType = source->keyType;
    keySize = source->keySize;
    // Key material is never copied, so the copy holds no content.
    loaded = false;
}

MW_PrivKeyObject::~MW_PrivKeyObject()
{
    dropKey();
}

// Run by the destructor and at the start of both setters, so a failed set never leaves the earlier
// key in place. EVP_PKEY_free accepts null.
void MW_PrivKeyObject::dropKey()
{
    EVP_PKEY_free(pkey);
    pkey = nullptr;
    loaded = false;
}

namespace {
void wipeAll(std::initializer_list<bytes*> values)
{
    for (bytes* v : values) mwdata::wipe(*v);
}

// A private value of the curve's group: 0 < d < the group's order. The card takes any
// value of the curve's size, but one outside that range is no key.
bool privateValueInRange(int nid, const BIGNUM* d)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    // The order belongs to the group, so the comparison has to be finished before the group is
    // freed. An unknown curve gives no order and counts as out of range.
    const BIGNUM* order = group ? EC_GROUP_get0_order(group) : nullptr;
    const bool inRange = order && !BN_is_zero(d) && !BN_is_negative(d) && BN_cmp(d, order) < 0;
    EC_GROUP_free(group);
    return inRange;
}

// The components make one RSA key: n = p·q, primes, and the exponents and the
// coefficient that belong to them. The card signs with p, q and the CRT values only:
// with the modulus of another key its signatures would not verify under the modulus
// the key is known by.
bool rsaKeyConsistent(EVP_PKEY* key)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    const bool consistent = ctx && EVP_PKEY_check(ctx) == 1;
    EVP_PKEY_CTX_free(ctx);
    return consistent;
}
}  // namespace

// The components are big-endian numbers taken by value; the copies are wiped at the end, while the
// caller's own buffers stay the caller's to clear. Returns 0 on success, a negative code for the
// step that failed, or 1 if OpenSSL reports success without a key.
long MW_PrivKeyObject::setPrivateKey(bytes n, bytes e, bytes d, bytes p, bytes q, bytes dp, bytes dq, bytes qInv)
{
    dropKey();
    long result = 0;
    // parts and names run in parallel, so a change of order in one needs the same change in the
    // other. The names are the ones OpenSSL uses for RSA parameters.
    const bytes* parts[] = {&n, &e, &d, &p, &q, &dp, &dq, &qInv};
    const char* names[] = {
        "n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"};
    OSSL_PARAM_BLD* bld = nullptr;
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    // The handles are declared and set to null before the first goto, because C++ forbids a jump
    // over an initialisation and the cleanup frees them whether or not they were reached.
    BIGNUM* bns[8] = {nullptr};
    if (keyType != KEY_RSA) {
        MW_ERROR("Invalid type key");
        result = -4;
        goto done;
    }
    MW_INFO(MW_LOG_OBJECTS | MW_LOG_INFO, "setting %s private key", "RSA");
    bld = OSSL_PARAM_BLD_new();
    if (!bld) {
        result = -2;
        goto done;
    }
    for (int i = 0; i < 8; ++i) {
        bns[i] = BN_bin2bn(parts[i]->data(), static_cast<int>(parts[i]->size()), nullptr);
        // The builder keeps a pointer to the number and reads it in OSSL_PARAM_BLD_to_param, so
        // the numbers must live until then and are freed only at the end.
        if (!bns[i] || OSSL_PARAM_BLD_push_BN(bld, names[i], bns[i]) != 1) {
            result = -3;
            goto done;
        }
    }
    params = OSSL_PARAM_BLD_to_param(bld);
    if (!params) {
        result = -5;
        goto done;
    }
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (!ctx) {
        result = -6;
        goto done;
    }
    if (EVP_PKEY_fromdata_init(ctx) != 1) {
        result = -7;
        goto done;
    }
    if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) != 1) {
        pkey = nullptr;
        result = -9;
        goto done;
    }
    if (pkey && !rsaKeyConsistent(pkey)) {
        MW_ERROR("RSA key components do not belong together");
        result = -10;
        goto done;
    }
    // Size in bits from the byte length of the modulus: 256 bytes give 2048. It must be read
    // before the cleanup wipes n.
    keySize = 8 * n.size();
    if (!pkey) {
        MW_ERROR("Pub ptr is null");
        result = 1;
    }
done:
    for (BIGNUM* bn : bns) BN_clear_free(bn);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(ctx);
    wipeAll({&n, &e, &d, &p, &q, &dp, &dq, &qInv});
    // Also drops a key that was made but failed the consistency check.
    if (result != 0) {
        EVP_PKEY_free(pkey);
        pkey = nullptr;
    }
    loaded = result == 0;
    return result;
}

// `group` is the curve's identifier as curveByOID takes it, `scalar` the private value in
// big-endian bytes. The key is made from these two alone; no public point is passed in.
long MW_PrivKeyObject::setPrivateKey(bytes group, bytes scalar)
{
    dropKey();
    long result = 0;
    int nid = 0;
    const char* name = nullptr;
    OSSL_PARAM_BLD* bld = nullptr;
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    BIGNUM* priv = nullptr;
    bytes oid;
    if (keyType != KEY_EC) {
        MW_ERROR("Invalid type key");
        result = -4;
        goto done;
    }
    MW_INFO(MW_LOG_OBJECTS | MW_LOG_INFO, "setting %s private key", "EC");
    nid = mwdata::curveByOID(group);
    if (nid == 0) {
        MW_ERROR("Invalid type key");
        result = -1;
        goto done;
    }
    name = OBJ_nid2ln(nid);
    if (!name) {
        result = -2;
        goto done;
    }
    bld = OSSL_PARAM_BLD_new();
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid), 0) != 1) {
        result = -3;
        goto done;
    }
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1) {
        result = -4;
        goto done;
    }
    priv = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
    if (!priv) {
        result = -5;
        goto done;
    }
    // Checked before the key is made, so that a zero value or one at or above the group's order
    // gets its own code, -8.
    if (!privateValueInRange(nid, priv)) {
        MW_ERROR("Private value outside the group's order");
        result = -8;
        goto done;
    }
    if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1 || !(params = OSSL_PARAM_BLD_to_param(bld))) {
        result = -6;
        goto done;
    }
    if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) != 1) {
        pkey = nullptr;
        result = -7;
        goto done;
    }
    if (!pkey) {
        MW_ERROR("Priv ptr is null");
        result = 1;
        goto done;
    }
    // Called for its side effects: it sets curve and keySize from the new key. The identifier
    // itself is dropped.
    getOID(oid);
done:
    if (result < 0 && result != -4 && result != -1 && result != -8) MW_ERROR("General Error");
    BN_clear_free(priv);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(ctx);
    mwdata::wipe(group);
    mwdata::wipe(scalar);
    if (result != 0) {
        EVP_PKEY_free(pkey);
        pkey = nullptr;
    }
    loaded = result == 0;
    return result;
}

// Besides returning the identifier, updates curve and keySize. For an RSA object it returns -1
// before either changes, so the size taken from the modulus stays.
long MW_PrivKeyObject::getOID(bytes& out)
{
    int nid = 0;
    long r = mwdata::keyCurveOID(__FUNCTION__, pkey, keyType == KEY_RSA, "Priv is null", out, nid);
    if (r != 0) return r;
    curve = nid;
    keySize = mwdata::curveBits(nid);
    return 0;
}

// `name` is an OpenSSL parameter name. A parameter the key does not have gives -4, a failed
// conversion -5. The bytes carry no leading zeros, so a private value can be shorter than its
// curve's size.
long MW_PrivKeyObject::getParamOfKey(const std::string& name, bytes& out)
{
    if (!pkey) {
        MW_FAIL(MW_LIB_ERROR_OBJECT_EMPTY, "Pub is null");
    }
    int r = mwdata::keyParam(pkey, name.c_str(), out);
    if (r != 0) {
        MW_ERROR("OpenSSL error");
        return r == -1 ? -4 : -5;
    }
    return 0;
}
