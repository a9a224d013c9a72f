/*
 * Runs the terminal's side of PACE with Generic Mapping on elliptic curves, building command data
 * and working through the card's answers. The calls go verifySecret, selectPaceParams, mseSet,
 * decryptNonce, prepareMappingNonce, mappingNonce, prepareKeyAgreement, keyAgreement,
 * calculateSecretAndSessionKeys, calculateToken, verifyToken. Steps leave their results in members
 * such as the nonce, the groups and the key pair, or in pace_params, and later steps refuse to run
 * when these are missing. The decrypted nonce moves the domain's generator, and a second key pair
 * on the moved generator gives the shared point behind the session keys. Many failures call
 * freeHandle, which drops this state, so the run must then start afresh.
 */
#include "Protocols/pacev2.h"

#include "Common/trace.h"
#include "Protocols/smcrypto.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <memory>

MW_TRACE_SOURCE("Protocols/pacev2", MW_ErrorDomain::PaceStep);

using Buffer = SecureVector<unsigned char>;
using namespace MW_SCCrypto;

// The OIDs are stored as bare content octets, without tag and length, so they compare directly
// with the value a Der element yields. mseSet and calculateToken write the tag and length
// themselves; calculateToken writes a fixed 0x0A, so an entry here must stay ten bytes long.
const std::vector<unsigned char> MW_Pace::MW_ECDH_GM_3DES_CBC_CBC = {0x04, 0x00, 0x7F, 0x00, 0x07,
                                                                     0x02, 0x02, 0x04, 0x02, 0x01};
const std::vector<unsigned char> MW_Pace::MW_ECDH_GM_AES_CBC_CMAC_128 = {0x04, 0x00, 0x7F, 0x00, 0x07,
                                                                         0x02, 0x02, 0x04, 0x02, 0x02};
const std::vector<unsigned char> MW_Pace::MW_ECDH_GM_AES_CBC_CMAC_192 = {0x04, 0x00, 0x7F, 0x00, 0x07,
                                                                         0x02, 0x02, 0x04, 0x02, 0x03};
const std::vector<unsigned char> MW_Pace::MW_ECDH_GM_AES_CBC_CMAC_256 = {0x04, 0x00, 0x7F, 0x00, 0x07,
                                                                         0x02, 0x02, 0x04, 0x02, 0x04};

namespace {

// Each row holds the domain id, the OpenSSL curve, its name and the size of an uncompressed point:
// one byte 0x04 plus two coordinates. For 256 bits that is 1 + 2 * 32 = 65; for 521 bits a
// coordinate takes 66 bytes, which gives 133.
const MW_Pace::DomainInfo kDomains[] = {
    {10, NID_secp224r1, "secp224r1", 57},
    {11, NID_brainpoolP224r1, "brainpoolP224r1", 57},
    {12, NID_X9_62_prime256v1, "prime256v1", 65},
    {13, NID_brainpoolP256r1, "brainpoolP256r1", 65},
    {14, NID_brainpoolP320r1, "brainpoolP320r1", 81},
    {15, NID_secp384r1, "secp384r1", 97},
    {16, NID_brainpoolP384r1, "brainpoolP384r1", 97},
    {17, NID_brainpoolP512r1, "brainpoolP512r1", 129},
    {18, NID_secp521r1, "secp521r1", 133},
};

// The clearing variants overwrite the value before releasing it, since these numbers and points
// can be private scalars, the nonce or secret points.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

// Nine bytes hold the longest form a 64-bit size can need: one lead byte and eight length bytes.
// The encoder runs while the arguments are evaluated, so the array is filled before append reads
// it.
void appendLength(Buffer& out, size_t n)
{
    unsigned char length[9];
    out.append(length, mwBerLength(n, length));
}

// Distance from the start of the card's answer to the point, which depends on how many bytes the
// two BER lengths take. For a 65-byte point the head is 7C 43 82 41, four bytes. For domains 17
// and 18 the point exceeds 127 bytes, so both lengths need the 81 prefix: 7C 81 84 82 81 81 for
// 129 bytes, six bytes.
size_t cardPointOffset(int domain)
{
    return domain == 17 || domain == 18 ? 6 : 4;
}

// Turns an OID into its cipher number, 1 to 4, which also serves as its strength. Zero means
// unknown and so ranks below every supported OID. The bounds of the loop must match the cases of
// protocolOidForCipher, whose result is dereferenced unchecked.
int rankOf(const std::vector<unsigned char>& oid)
{
    for (int c = 1; c <= 4; ++c) {
        if (*MW_Pace::protocolOidForCipher(c) == oid) return c;
    }
    return 0;
}

void logCryptoError(const char* step)
{
    // Takes the earliest queued error, the one nearest the cause. The queue is emptied afterwards
    // so that a leftover entry is not reported for some later, unrelated step.
    const unsigned long e = ERR_get_error();
    char text[256] = {0};
    if (e) ERR_error_string_n(e, text, sizeof(text));
    MW_INFO(MW_LOG_PROTOCOL | MW_LOG_DETAIL, "%s ERROR: %s", step, text);
    ERR_clear_error();
}

int pointEncode(const EC_GROUP* group, const EC_POINT* point, Buffer& out)
{
    BnCtx ctx(BN_CTX_new());
    // With a null buffer OpenSSL only reports the size needed; the second call writes the bytes.
    // The output is assigned after both succeed, so on failure the caller's buffer is unchanged.
    const size_t length = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get());
    if (length == 0) return MW_PACE_STEP_ERROR_KEY;
    Buffer encoded;
    encoded.resize(length);
    if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, &encoded[0], length, ctx.get()) != length)
        return MW_PACE_STEP_ERROR_KEY;
    out = encoded;
    return MW_PACE_STEP_SUCCESS;
}

// A fresh key pair on the group (d in [1, n-1], Q = d G), or the one of the fixed scalar of the
// test seam when `fixed` is given (wiped here).
int makeKeyPair(const EC_GROUP* group, Buffer* fixed, Bn& d, Point& q, std::vector<unsigned char>& encoded)
{
    const BIGNUM* order = EC_GROUP_get0_order(group);
    BnCtx ctx(BN_CTX_new());
    d.reset(BN_secure_new());
    q.reset(EC_POINT_new(group));
    if (!order || !ctx || !d || !q) {
        logCryptoError("Key pair");
        return MW_PACE_STEP_ERROR_KEY;
    }
    if (fixed) {
        // An empty scalar is refused before its first byte is addressed. Zero and values from the
        // group order upwards are refused too, so a fixed key meets the same range as a random
        // one.
        const bool read = fixed->size() > 0 && BN_bin2bn(&(*fixed)[0], static_cast<int>(fixed->size()), d.get());
        wipe(*fixed);
        if (!read || BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0)
            MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Fixed key out of range");
    } else {
        // BN_priv_rand_range draws from 0 to n - 1, so only zero has to be drawn again to land in
        // 1 to n - 1.
        do {
            if (BN_priv_rand_range(d.get(), order) != 1) {
                logCryptoError("BN_priv_rand_range");
                return MW_PACE_STEP_ERROR_KEY;
            }
        } while (BN_is_zero(d.get()));
    }
    // Must be set before the multiplication below, so that OpenSSL treats the scalar as secret and
    // avoids timing that depends on its bits.
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    Buffer point;
    if (EC_POINT_mul(group, q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
        pointEncode(group, q.get(), point) != 0) {
        logCryptoError("Key pair");
        MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Key pair generation failed");
    }
    encoded.assign(point.begin(), point.end());
    return MW_PACE_STEP_SUCCESS;
}

}  // namespace

// Returns a pointer into the static table, which the caller must not free, or null for an id that
// is not listed. Callers use the null as their test for a missing or unsupported domain, including
// the 0 that freeHandle leaves.
const MW_Pace::DomainInfo* MW_Pace::domainInfo(int id)
{
    for (const DomainInfo& d : kDomains) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

const std::vector<unsigned char>* MW_Pace::protocolOidForCipher(int c)
{
    switch (c) {
        case 1: return &MW_ECDH_GM_3DES_CBC_CBC;
        case 2: return &MW_ECDH_GM_AES_CBC_CMAC_128;
        case 3: return &MW_ECDH_GM_AES_CBC_CMAC_192;
        case 4: return &MW_ECDH_GM_AES_CBC_CMAC_256;
        default: return nullptr;
    }
}

MW_Pace::pace_params::~pace_params()
{
    wipe(password);
}

MW_Pace::MW_Pace()
{
    // Loads the error texts that logCryptoError prints.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

MW_Pace::~MW_Pace()
{
    freeHandle();
    // freeHandle leaves unused fixed keys in place so that they survive the reset at the start of
    // a run; they have to be wiped separately here.
    for (Buffer& k : fixedKeys) wipe(k);
}

// The scalars are used up in order, one per generateEphemeralKey call: the first for the mapping
// pair, the second for the key agreement pair. Once the list is empty, keys are random again.
void MW_Pace::setFixedEphemeralKeys(const std::vector<Buffer>& privateScalars)
{
    fixedKeys = privateScalars;
}

// Drops the current key pair and may be called repeatedly, as OpenSSL's free functions accept null
// and the pointers are reset. A null ephemeralPrivate is how the other methods recognise that
// there is no key pair.
void MW_Pace::releaseKey()
{
    BN_clear_free(ephemeralPrivate);
    ephemeralPrivate = nullptr;
    EC_POINT_clear_free(ephemeralPublic);
    ephemeralPublic = nullptr;
    ephemeralPublicEncoded.clear();
}

// Resets the run to its empty state. It also clears the cipher and the domain id, so
// selectPaceParams has to run again before any further step; a message that needs the old id must
// copy it first, as prepareMappingNonce does.
void MW_Pace::freeHandle()
{
    wipe(tokenData);
    wipe(nonce);
    protocolOid.clear();
    domainParameterId = 0;
    cipher = 0;
    blockSize = 0;
    releaseKey();
    EC_POINT_clear_free(cardPublicKey);
    cardPublicKey = nullptr;
    EC_POINT_clear_free(sharedPoint);
    sharedPoint = nullptr;
    EC_GROUP_free(mappedGroup);
    mappedGroup = nullptr;
    EC_GROUP_free(domainGroup);
    domainGroup = nullptr;
}

// Works on a secure copy that is wiped afterwards; the caller's vector is const and stays as it
// was.
int MW_Pace::verifySecret(pace_params* params, const std::vector<unsigned char>& secret, const int& passwordType)
{
    Buffer copy = fromVector(secret);
    const int rc = verifySecret(params, copy, passwordType);
    wipe(copy);
    return rc;
}

// Starts a new run and stores the password in the session record. The check covers type and length
// alone; whether the password is right shows up later, when the tokens are compared. Because it
// resets the object first, calling it after selectPaceParams would lose the chosen cipher and
// domain. On a refused type or length the record keeps its previous password.
int MW_Pace::verifySecret(pace_params* params, const Buffer& secret, const int& passwordType)
{
    freeHandle();
    if (!params) return MW_PACE_STEP_ERROR_KEY;
    size_t expected = 0;
    switch (passwordType) {
        // An MRZ password is not the printed text but the 20-byte SHA-1 value that
        // calculateMRZInfo leaves in its buffer, so that conversion must come first.
        case DRIVER::PASSWORD_MRZ: expected = 20; break;
        case DRIVER::PASSWORD_CAN: expected = 6; break;
        case DRIVER::PASSWORD_PUK: expected = 8; break;
        default: return MW_PACE_STEP_ERROR_SECRET_TYPE;
    }
    if (secret.size() != expected) return MW_PACE_STEP_ERROR_LENGTH;
    wipe(params->password);
    params->password = secret;
    params->passwordType = static_cast<DRIVER::TYPE_PASSWORD>(passwordType);
    return MW_PACE_STEP_SUCCESS;
}

// Replaces the MRZ text by the SHA-1 hash of three parts of it. The total length tells the layout:
// 90 is three lines of 30, 72 is two of 36, 88 is two of 44. In each layout the parts are 10, 7
// and 7 characters, so 24 bytes are hashed. Other lengths fail, and the buffer changes only on
// success.
int MW_Pace::calculateMRZInfo(Buffer& mrz)
{
    // Start and end offsets, the end being exclusive: 5 to 15 covers ten characters. In the
    // two-line layouts all parts lie in the second line, for example 44 + 13 = 57 for the second
    // part of the 88-character form.
    size_t ranges[3][2];
    switch (mrz.size()) {
        case 90:
            ranges[0][0] = 5;
            ranges[0][1] = 15;
            ranges[1][0] = 30;
            ranges[1][1] = 37;
            ranges[2][0] = 38;
            ranges[2][1] = 45;
            break;
        case 72:
            ranges[0][0] = 36;
            ranges[0][1] = 46;
            ranges[1][0] = 49;
            ranges[1][1] = 56;
            ranges[2][0] = 57;
            ranges[2][1] = 64;
            break;
        case 88:
            ranges[0][0] = 44;
            ranges[0][1] = 54;
            ranges[1][0] = 57;
            ranges[1][1] = 64;
            ranges[2][0] = 65;
            ranges[2][1] = 72;
            break;
        default: MW_FAIL(MW_PACE_STEP_ERROR_SECRET_TYPE, "Wrong secret type");
    }
    Buffer info;
    for (auto& r : ranges) appendBuffer(info, slice(mrz, r[0], r[1] - r[0]));
    Buffer hashed;
    const int rc = digest(DIGEST_SHA1, {info}, hashed);
    wipe(info);
    if (rc != 0) MW_FAIL(MW_PACE_STEP_ERROR_CRYPTO, "Crypto lib error when calculate hash: %i", rc);
    mrz = hashed;
    return MW_PACE_STEP_SUCCESS;
}

int MW_Pace::calculateMRZInfo(std::vector<unsigned char>& mrz)
{
    Buffer copy = fromVector(mrz);
    const int rc = calculateMRZInfo(copy);
    if (rc == 0) {
        // Zeroed first because assign shrinks the vector to 20 bytes within its old storage, where
        // the rest of the MRZ text would otherwise remain in memory.
        std::fill(mrz.begin(), mrz.end(), 0);
        mrz.assign(copy.begin(), copy.end());
    }
    wipe(copy);
    return rc;
}

namespace {

// Minimal DER reader over a byte range with every length checked.
struct Der {
    const unsigned char* p;
    size_t n;
    size_t pos = 0;

    // Reads one element; false when the bytes are not a well-formed element.
    bool next(unsigned& tag, const unsigned char*& value, size_t& length)
    {
        if (pos >= n) return false;
        tag = p[pos++];
        // A low tag part of all ones announces further tag octets; those with the top bit set are
        // followed by another. Just the first octet is returned, which cannot equal the
        // single-octet tags the caller looks for.
        if ((tag & 0x1F) == 0x1F) {
            // High tag numbers: keep the first octet, step over the rest.
            while (pos < n && (p[pos] & 0x80)) ++pos;
            if (pos >= n) return false;
            ++pos;
        }
        if (pos >= n) return false;
        size_t l = p[pos++];
        if (l & 0x80) {
            const size_t k = l & 0x7F;
            // Refuses the indefinite form (k = 0) and lengths of more than three octets, so the
            // shift below cannot overflow. For example 82 01 00 gives k = 2 and a length of 256.
            if (k == 0 || k > 3 || n - pos < k) return false;
            l = 0;
            for (size_t i = 0; i < k; ++i) l = (l << 8) | p[pos++];
        }
        // Compared by subtraction, since pos never exceeds n here, whereas pos + l might wrap for
        // a large length.
        if (l > n - pos) return false;
        value = p + pos;
        length = l;
        pos += l;
        return true;
    }
};

// Reads a big-endian DER integer of one to three octets. A set top bit would mean a negative
// number and is refused, which bounds the result at 0x7FFFFF, so it fits an int as well. The
// single octet 0D gives 13.
bool smallInteger(const unsigned char* v, size_t length, long& out)
{
    if (length == 0 || length > 3 || (v[0] & 0x80)) return false;
    out = 0;
    for (size_t i = 0; i < length; ++i) out = (out << 8) | v[i];
    return true;
}

}  // namespace

bool MW_Pace::isAlgorithmStronger(std::vector<unsigned char> candidate)
{
    return rankOf(candidate) > rankOf(protocolOid);
}

// Picks the PACE variant from the card's EF.CardAccess: a SET of SEQUENCEs, each starting with an
// OID. Entries that do not fit are skipped, while broken DER ends the search with an error. The
// result goes both to the members and to the session record, because mseSet reads the former and
// calculateToken the latter.
int MW_Pace::selectPaceParams(pace_params* params, std::vector<unsigned char> cardAccess)
{
    if (!params) return MW_PACE_STEP_ERROR_KEY;
    protocolOid.clear();
    Der top{cardAccess.data(), cardAccess.size()};
    unsigned tag = 0;
    const unsigned char* setValue = nullptr;
    size_t setLength = 0;
    bool wellFormed = top.next(tag, setValue, setLength) && tag == 0x31;
    for (size_t i = top.pos; wellFormed && i < cardAccess.size(); ++i)
        wellFormed = cardAccess[i] == 0x00;  // zero padding after the file's content
    if (!wellFormed) MW_FAIL(MW_PACE_STEP_ERROR_ALGORITHM, "EF.CardAccess is malformed");

    int chosenDomain = 0;
    bool unsupportedDomain = false;
    bool emptyOid = false;
    Der set{setValue, setLength};
    while (set.pos < set.n) {
        const unsigned char* info = nullptr;
        size_t infoLength = 0;
        if (!set.next(tag, info, infoLength)) MW_FAIL(MW_PACE_STEP_ERROR_ALGORITHM, "EF.CardAccess is malformed");
        if (tag != 0x30) continue;
        Der fields{info, infoLength};
        const unsigned char* oid = nullptr;
        size_t oidLength = 0;
        if (!fields.next(tag, oid, oidLength) || tag != 0x06) continue;
        if (oidLength == 0) {
            emptyOid = true;
            continue;
        }
        std::vector<unsigned char> candidate(oid, oid + oidLength);
        if (rankOf(candidate) == 0) continue;  // not a Generic Mapping PACEInfo on elliptic curves
        const unsigned char* value = nullptr;
        size_t valueLength = 0;
        long version = 0;
        long parameterId = 0;
        if (!fields.next(tag, value, valueLength) || tag != 0x02 || !smallInteger(value, valueLength, version))
            continue;
        if (!fields.next(tag, value, valueLength) || tag != 0x02 || !smallInteger(value, valueLength, parameterId))
            continue;  // no standardized domain: explicit parameters are not used
        if (!domainInfo(static_cast<int>(parameterId))) {
            unsupportedDomain = true;
            continue;
        }
        // A strictly higher rank is needed to replace the choice, so among equals the first listed
        // wins. The domain plays no part: with 3DES on domain 13 followed by AES-128 on domain 12,
        // rank 2 beats rank 1 and domain 12 is taken.
        if (protocolOid.empty() || isAlgorithmStronger(candidate)) {
            protocolOid = candidate;
            chosenDomain = static_cast<int>(parameterId);
        }
    }

    if (protocolOid.empty()) {
        // The most telling cause is reported first: a known OID on an unlisted domain, then an
        // empty OID, then no matching entry at all.
        if (unsupportedDomain) {
            params->wipeSession();
            MW_FAIL(MW_PACE_STEP_ERROR_EC_TYPE, "No PACEInfo on a supported domain");
        }
        MW_ERROR("No usable PACEInfo");
        return emptyOid ? MW_PACE_STEP_ERROR_EMPTY_OID : MW_PACE_STEP_ERROR_ALGORITHM;
    }
    // The session is wiped before the new cipher and domain are written, so this order must be
    // kept.
    params->wipeSession();
    params->cipher = rankOf(protocolOid);
    params->domainParameterId = chosenDomain;
    domainParameterId = chosenDomain;
    cipher = params->cipher;
    return MW_PACE_STEP_SUCCESS;
}

// Appends 18 bytes to the output: the OID under 80 (2 + 10), the password type under 83 (3) and
// the domain id under 84 (3). It also sets blockSize, without which decryptNonce refuses its
// input.
int MW_Pace::mseSet(pace_params* params, Buffer& out)
{
    const std::vector<unsigned char>* oid = protocolOidForCipher(cipher);
    if (!params || !oid) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_ALGORITHM, "Wrong alghoritm");
    }
    out.push_back(0x80);
    out.push_back(static_cast<unsigned char>(oid->size()));
    appendBytes(out, oid->data(), oid->size());
    out.push_back(0x83);
    out.push_back(0x01);
    out.push_back(static_cast<unsigned char>(params->passwordType & 0xFF));
    out.push_back(0x84);
    out.push_back(0x01);
    out.push_back(static_cast<unsigned char>(domainParameterId & 0xFF));
    blockSize = cipher == 1 ? 8 : 16;
    return MW_PACE_STEP_SUCCESS;
}

// Hashes the concatenated parts, usually a secret and a four-byte counter, with SHA-1 for ciphers
// 1 and 2 and SHA-256 for 3 and 4. The key comes out at full hash length; calculateSessionKeys
// cuts it to size. A cipher outside 1 to 4 leaves rc at -2 and so fails.
int MW_Pace::keyDerivation(std::vector<Buffer>& parts, Buffer& key, int c)
{
    int rc = -2;
    if (c >= 1 && c <= 4) rc = digest(c <= 2 ? DIGEST_SHA1 : DIGEST_SHA256, parts, key);
    if (rc != 0) MW_FAIL(MW_PACE_STEP_ERROR_CRYPTO, "Crypto lib error when calculate hash: %i", rc);
    return MW_PACE_STEP_SUCCESS;
}

int MW_Pace::decryptNonce(pace_params* params, Buffer& response)
{
    // With a 16-byte block the answer must hold at least 20 bytes: 7C, a length of at least 18,
    // 80, a length of at least 16, then the encrypted nonce. A zero block size means mseSet has
    // not run. The size test comes first so that the indexed reads stay in range.
    const size_t b = static_cast<size_t>(blockSize);
    if (!params || b == 0 || response.size() < b + 4 || response[0] != 0x7C || response[1] < b + 2 ||
        response[2] != 0x80 || response[3] < b) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_NONCE_FORMAT, "Wrong encrypted nonce");
    }
    Buffer z = slice(response, 4, response.size() - 4);
    wipe(response);
    // The caller's buffer is left holding the encrypted nonce without its four header bytes.
    response = z;
    // Counter 3 separates the nonce key from the session keys, which calculateSessionKeys derives
    // with counters 1 and 2.
    const unsigned char counter[4] = {0, 0, 0, 3};
    std::vector<Buffer> parts = {params->password, fromBytes(counter, 4)};
    Buffer kpi;
    int rc = keyDerivation(parts, kpi, cipher);
    for (Buffer& part : parts) wipe(part);
    if (rc != 0) {
        MW_ERROR("Function keyDerivation failed");
        return rc;
    }
    if (cipher < 2 || cipher > 4) {
        wipe(kpi);
        MW_FAIL(MW_PACE_STEP_ERROR_ALGORITHM, "Wrong alghoritm");
    }
    Buffer iv;
    iv.resize(b);
    Buffer plain;
    rc = aesCbc(false, cipher, kpi, iv, z, plain);
    wipe(kpi);
    wipe(z);
    if (rc != 0) return MW_PACE_STEP_ERROR_CRYPTO;
    nonce = plain;
    wipe(plain);
    return MW_PACE_STEP_SUCCESS;
}

// A fresh key pair on the group, or the next fixed one given to the test seam.
int MW_Pace::generateEphemeralKey(const EC_GROUP* group)
{
    releaseKey();
    Buffer fixed;
    const bool hasFixed = !fixedKeys.empty();
    if (hasFixed) {
        fixed = fixedKeys.front();
        // Each fixed scalar is wiped and removed as it is taken, so the two key pairs of a run
        // cannot share one.
        wipe(fixedKeys.front());
        fixedKeys.erase(fixedKeys.begin());
    }
    Bn d;
    Point q;
    std::vector<unsigned char> encoded;
    const int rc = makeKeyPair(group, hasFixed ? &fixed : nullptr, d, q, encoded);
    wipe(fixed);
    if (rc != 0) return rc;
    // Ownership passes to the members only after success; on failure the object holds no key pair,
    // as the old one was released at the start.
    ephemeralPublicEncoded = std::move(encoded);
    ephemeralPrivate = d.release();
    ephemeralPublic = q.release();
    return MW_PACE_STEP_SUCCESS;
}

// Hands out the whole encoded point, including the leading 04. The length check ties the key to
// the current domain: a pair made for another point size is refused.
int MW_Pace::getPubKeyPointXY(std::vector<unsigned char>& out)
{
    const DomainInfo* domain = domainInfo(domainParameterId);
    if (!ephemeralPrivate || !domain || ephemeralPublicEncoded.size() != domain->pointLength)
        MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Key pair is null");
    out = ephemeralPublicEncoded;
    return MW_PACE_STEP_SUCCESS;
}

// Decodes the card's point and returns a new object the caller must free, or null. The exact size
// is checked before any indexing. Points off the curve or at infinity are refused, since
// multiplying them by the private key could leak it or give a predictable result.
EC_POINT* MW_Pace::readCardPoint(const EC_GROUP* group, const Buffer& response)
{
    const DomainInfo* domain = domainInfo(domainParameterId);
    const size_t offset = cardPointOffset(domainParameterId);
    if (!domain || response.size() != offset + domain->pointLength || response[offset] != 0x04) {
        MW_ERROR("Cannot convert to new pubKey");
        return nullptr;
    }
    BnCtx ctx(BN_CTX_new());
    Point point(EC_POINT_new(group));
    if (!ctx || !point ||
        EC_POINT_oct2point(group, point.get(), &response[offset], domain->pointLength, ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group, point.get()) || EC_POINT_is_on_curve(group, point.get(), ctx.get()) != 1) {
        ERR_clear_error();
        MW_ERROR("Cannot convert to new pubKey");
        return nullptr;
    }
    return point.release();
}

int MW_Pace::prepareMappingNonce(Buffer& out)
{
    // A repeated mapping starts with neither the old key pair nor the old card key.
    releaseKey();
    EC_POINT_clear_free(cardPublicKey);
    cardPublicKey = nullptr;
    out.push_back(0x7C);
    const DomainInfo* domain = domainInfo(domainParameterId);
    if (!domain) {
        const int id = domainParameterId;
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_EC_TYPE, "Wrong EC type, EC_type=%i", id);
    }
    EC_GROUP_free(domainGroup);
    // The first key pair lives on the standard curve with its ordinary generator; mappingNonce
    // later replaces both pair and generator.
    domainGroup = EC_GROUP_new_by_curve_name(domain->nid);
    if (!domainGroup || generateEphemeralKey(domainGroup) != 0) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Key pair is null");
    }
    std::vector<unsigned char> point;
    if (getPubKeyPointXY(point) != 0) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Error: get XY coordinates of public key function failed");
    }
    // The inner object is built first because the outer length depends on it. A 65-byte point
    // gives 81 41 plus the point, 67 bytes, and so 7C 43 in front.
    Buffer inner;
    inner.push_back(0x81);
    appendLength(inner, point.size());
    appendBytes(inner, point.data(), point.size());
    appendLength(out, inner.size());
    appendBuffer(out, inner);
    return MW_PACE_STEP_SUCCESS;
}

int MW_Pace::mappingNonce(Buffer& response)
{
    const DomainInfo* domain = domainInfo(domainParameterId);
    if (!ephemeralPrivate || !domain) MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Key pair is null");
    const EC_GROUP* group = domainGroup;
    if (!group) MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Cannot get ec group");
    Point cardMapping(readCardPoint(group, response));
    if (!cardMapping) MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Cannot create new pubKey");
    // From here on a failure discards the whole run; the earlier checks return without touching
    // the state.
    auto fail = [this](const char* text) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_KEY, "%s", text);
    };
    BnCtx ctx(BN_CTX_new());
    if (!ctx) return fail("Cannot get a priv key");
    Point h(EC_POINT_new(group));
    // H is the Diffie-Hellman result of the mapping pair, so it has to be computed before
    // releaseKey drops the private key below.
    if (!h || EC_POINT_mul(group, h.get(), nullptr, cardMapping.get(), ephemeralPrivate, ctx.get()) != 1)
        return fail("Cannot realized multipication");
    if (EC_POINT_is_at_infinity(group, h.get())) return fail("Mapping point H is the point at infinity");
    // G' = s*G + H. The nonce is secret: s*G alone goes through OpenSSL's constant-time
    // ladder (a combined s*G + 1*H would take the variable-time multi-scalar path).
    Point mapped(EC_POINT_new(group));
    Bn s(BN_secure_new());
    if (!mapped) return fail("Cannot realized add");
    if (!s || nonce.size() == 0 || !BN_bin2bn(&nonce[0], static_cast<int>(nonce.size()), s.get()))
        return fail("Cannot convert nonce");
    BN_set_flags(s.get(), BN_FLG_CONSTTIME);
    if (EC_POINT_mul(group, mapped.get(), s.get(), nullptr, nullptr, ctx.get()) != 1)
        return fail("Cannot realized add");
    if (EC_POINT_add(group, mapped.get(), mapped.get(), h.get(), ctx.get()) != 1) return fail("Cannot realized add");
    if (EC_POINT_is_at_infinity(group, mapped.get())) return fail("Mapped generator is the point at infinity");
    const BIGNUM* order = EC_GROUP_get0_order(group);
    const BIGNUM* cofactor = EC_GROUP_get0_cofactor(group);
    if (!order || !cofactor) return fail("Cannot get group order");
    EC_GROUP* copy = EC_GROUP_dup(group);
    if (!copy) return fail("Cannot duplicate group");
    // The copy has a different generator, so it must no longer count as the named curve; its
    // parameters are explicit from now on. Order and cofactor carry over unchanged.
    EC_GROUP_set_curve_name(copy, NID_undef);
    EC_GROUP_set_asn1_flag(copy, OPENSSL_EC_EXPLICIT_CURVE);
    // OpenSSL copies the point into the group, so `mapped` still frees its own.
    if (EC_GROUP_set_generator(copy, mapped.get(), order, cofactor) != 1) {
        EC_GROUP_free(copy);
        return fail("Cannot set group gen");
    }
    EC_GROUP_free(mappedGroup);
    mappedGroup = copy;
    releaseKey();
    // The second pair uses the moved generator. prepareKeyAgreement sends its public point, and
    // keyAgreement combines its private part with the card's new point.
    if (generateEphemeralKey(mappedGroup) != 0) return fail("Key pair generation failed");
    return MW_PACE_STEP_SUCCESS;
}

// Sends the public point of the pair that mappingNonce made, under tag 83 inside 7C. It creates no
// key itself.
int MW_Pace::prepareKeyAgreement(Buffer& out)
{
    if (!ephemeralPrivate) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Key pair is NULL");
    }
    out.push_back(0x7C);
    if (!domainInfo(domainParameterId)) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_EC_TYPE, "Wrong EC type");
    }
    std::vector<unsigned char> point;
    if (getPubKeyPointXY(point) != 0) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Error: get XY coordinates of public key function failed");
    }
    Buffer inner;
    inner.push_back(0x83);
    appendLength(inner, point.size());
    appendBytes(inner, point.data(), point.size());
    appendLength(out, inner.size());
    appendBuffer(out, inner);
    return MW_PACE_STEP_SUCCESS;
}

int MW_Pace::keyAgreement(Buffer& response)
{
    auto fail = [this](const char* text) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_KEY, "%s", text);
    };
    if (!mappedGroup) {
        MW_INFO(MW_LOG_PROTOCOL, "group=NULL");
        return fail("Cannot get group");
    }
    if (!ephemeralPrivate) return fail("Cannot get priv key");
    EC_POINT_clear_free(cardPublicKey);
    // The point is read on the mapped group and kept in a member, because calculateToken needs it
    // again for the MAC.
    cardPublicKey = readCardPoint(mappedGroup, response);
    if (!cardPublicKey) return fail("Cannot convert to new pub key");
    std::vector<unsigned char> own;
    if (getPubKeyPointXY(own) != 0) return fail("Cannot get own pub key");
    const size_t offset = cardPointOffset(domainParameterId);
    // A card that merely sends back the terminal's own point is turned away. The subtraction
    // cannot wrap, as readCardPoint has already required the exact size of offset plus point.
    if (own.size() == response.size() - offset && equalConstTime(own.data(), &response[offset], own.size()))
        return fail("Card key equals the terminal key");
    BnCtx ctx(BN_CTX_new());
    if (!ctx) return fail("Cannot get priv key");
    EC_POINT* shared = EC_POINT_new(mappedGroup);
    if (!shared || EC_POINT_mul(mappedGroup, shared, nullptr, cardPublicKey, ephemeralPrivate, ctx.get()) != 1) {
        EC_POINT_clear_free(shared);
        return fail("Cannot realized multipication");
    }
    // A shared point at infinity would be the same for anyone, so no keys may come from it.
    if (EC_POINT_is_at_infinity(mappedGroup, shared)) {
        EC_POINT_clear_free(shared);
        return fail("Shared point is the point at infinity");
    }
    EC_POINT_clear_free(sharedPoint);
    sharedPoint = shared;
    return MW_PACE_STEP_SUCCESS;
}

int MW_Pace::getMappedGenerator(std::vector<unsigned char>& out) const
{
    Buffer encoded;
    if (!mappedGroup || pointEncode(mappedGroup, EC_GROUP_get0_generator(mappedGroup), encoded) != 0)
        return MW_PACE_STEP_ERROR_KEY;
    out.assign(encoded.begin(), encoded.end());
    return MW_PACE_STEP_SUCCESS;
}

// The secret is just the x coordinate. From 04, x, y it skips one byte and takes half of the rest:
// for 65 bytes, 32 bytes from offset 1.
int MW_Pace::getSharedSecret(Buffer& out) const
{
    Buffer encoded;
    if (!mappedGroup || !sharedPoint || pointEncode(mappedGroup, sharedPoint, encoded) != 0 || encoded.size() < 3)
        return MW_PACE_STEP_ERROR_KEY;
    out = slice(encoded, 1, (encoded.size() - 1) / 2);
    wipe(encoded);
    return MW_PACE_STEP_SUCCESS;
}

// Turns the shared point into the session keys in the record. It must come after keyAgreement and
// before calculateToken, which computes its MACs with macKey.
int MW_Pace::calculateSecretAndSessionKeys(pace_params* params)
{
    if (!ephemeralPrivate) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Terminal key pair is nullptr");
    }
    if (!mappedGroup || !sharedPoint || !params) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Error: EC group is NULL");
    }
    Buffer k;
    if (getSharedSecret(k) != 0) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Crypto lib error when convert point to octet");
    }
    const int rc = calculateSessionKeys(params, k, cipher);
    wipe(k);
    if (rc != 0) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Calculate sessionKeys failed");
    }
    return MW_PACE_STEP_SUCCESS;
}

int MW_Pace::calculateSessionKeys(pace_params* params, const Buffer& secret, int c)
{
    if (!params) return MW_PACE_STEP_ERROR_KEY;
    wipe(params->ssc);
    const unsigned char encCounter[4] = {0, 0, 0, 1};
    const unsigned char macCounter[4] = {0, 0, 0, 2};
    std::vector<Buffer> parts = {secret, fromBytes(encCounter, 4)};
    int rc = keyDerivation(parts, params->encKey, c);
    if (rc != 0) {
        MW_ERROR("Error in Key derivation function");
        wipe(parts[0]);
        return rc;
    }
    if (c < 1 || c > 4) {
        wipe(parts[0]);
        MW_FAIL(MW_PACE_STEP_ERROR_ALGORITHM, "Wrong crypto alghoritm alg=%i", c);
    }
    // The hash is cut to the cipher's key size: 16 of 20 SHA-1 bytes for ciphers 1 and 2, 24 of 32
    // SHA-256 bytes for cipher 3, and all 32 for cipher 4.
    const unsigned long keyLength = c <= 2 ? 16 : c == 3 ? 24 : 32;
    params->encKey.resize(keyLength);
    params->ssc.resize(c == 1 ? 8 : 16);
    // Only the counter changes; the secret in parts[0] is reused, so it may not be wiped until the
    // second derivation is done.
    parts[1] = fromBytes(macCounter, 4);
    rc = keyDerivation(parts, params->macKey, c);
    wipe(parts[0]);
    if (rc != 0) {
        MW_ERROR("Error in Key derivation function");
        return rc;
    }
    params->macKey.resize(keyLength);
    return MW_PACE_STEP_SUCCESS;
}

namespace {

// Token MAC over the public-key data object: CMAC cut to 8 bytes, or the
// retail MAC over the padded object for 3DES.
int tokenMacOf(const MW_Pace::pace_params* params, int c, const Buffer& input, Buffer& mac)
{
    Buffer full;
    int rc;
    if (c == 1) {
        Buffer padded;
        if (MW_SecureMessaging::sm_module_ISO9797_pad_meth2_add(input, padded, 8) != 0) return -1;
        rc = retailMac(params->macKey, padded, full);
        if (rc != 0) MW_ERROR("Crypto lib error when calculate mac: %i", rc);
    } else {
        rc = cmac(c, params->macKey, input, full);
        if (rc != 0) MW_ERROR("Crypto lib error when calculate cmac: %i", rc);
    }
    if (rc != 0) return rc;
    mac = slice(full, 0, 8);
    return 0;
}

}  // namespace

// Computes two MACs over the same header, each with a different public point: the token to send
// covers the card's point, the one expected back covers the terminal's. The first goes to the
// output, the second stays in tokenData for verifyToken.
int MW_Pace::calculateToken(pace_params* params, Buffer& out)
{
    if (!ephemeralPrivate || !cardPublicKey || !mappedGroup || !params) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_KEY, !ephemeralPrivate ? "Terminal key pair is nullptr"
                                        : !cardPublicKey  ? "Card public key is nullptr"
                                                          : "Card public key group is nullptr");
    }
    const DomainInfo* domain = domainInfo(params->domainParameterId);
    if (!domain) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_EC_TYPE, "Wrong EC type");
    }
    const std::vector<unsigned char>* oid = protocolOidForCipher(params->cipher);
    if (!oid) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_ALGORITHM, "Wrong crypto alghoritm");
    }
    const size_t pointLength = domain->pointLength;
    // The OID object takes 2 + 10 = 12 bytes. The point adds its tag and a length of one byte, or
    // two from 128 upwards. For 65 bytes that is 12 + 2 + 65 = 79.
    const size_t objectLength = 12 + (pointLength >= 0x80 ? 3 : 2) + pointLength;
    wipe(tokenData);
    tokenData.push_back(0x7F);
    tokenData.push_back(0x49);
    appendLength(tokenData, objectLength);
    tokenData.push_back(0x06);
    tokenData.push_back(0x0A);
    appendBytes(tokenData, oid->data(), oid->size());
    tokenData.push_back(0x86);
    appendLength(tokenData, pointLength);
    const size_t header = tokenData.size();

    Buffer cardPoint;
    if (pointEncode(mappedGroup, cardPublicKey, cardPoint) != 0) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Crypto lib error when convert point to octet");
    }
    appendBuffer(tokenData, cardPoint);
    Buffer terminalToken;
    if (tokenMacOf(params, params->cipher, tokenData, terminalToken) != 0) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_CRYPTO, "Crypto lib error");
    }
    // Cuts off the card's point and keeps the header, so that the terminal's point can follow it.
    tokenData.resize(header);
    std::vector<unsigned char> own;
    if (getPubKeyPointXY(own) != 0) {
        freeHandle();
        MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Error: get XY coordinates of public key function failed");
    }
    appendBytes(tokenData, own.data(), own.size());
    Buffer cardToken;
    int result = MW_PACE_STEP_SUCCESS;
    if (tokenMacOf(params, params->cipher, tokenData, cardToken) != 0) result = MW_PACE_STEP_ERROR_CRYPTO;
    Buffer data;
    // The answer is 12 bytes: 7C 0A, then 85 08 and the eight MAC bytes, where 0A counts the inner
    // ten.
    const unsigned char head[4] = {0x7C, 0x0A, 0x85, 0x08};
    appendBytes(data, head, 4);
    appendBuffer(data, terminalToken);
    out = data;
    wipe(terminalToken);
    // From here tokenData no longer holds MAC input but the expected card token. Had its MAC
    // failed, it would be empty and verifyToken would refuse it.
    tokenData = cardToken;
    wipe(cardToken);
    return result;
}

int MW_Pace::verifyToken(Buffer response, pace_params* params)
{
    (void)params;
    // The size test runs first, so the subtraction cannot wrap. Requiring exactly eight expected
    // bytes means that a missing token cannot match an empty answer. The comparison takes constant
    // time so as not to show how many bytes agree.
    const bool equal = response.size() > 4 && response.size() - 4 == tokenData.size() && tokenData.size() == 8 &&
                       equalConstTime(&response[4], &tokenData[0], 8);
    // The response came by value, so this wipes the local copy, not the caller's buffer.
    wipe(response);
    if (!equal) MW_FAIL(MW_PACE_STEP_ERROR_KEY, "Tokens are not equal");
    return MW_PACE_STEP_SUCCESS;
}
