/*
 * Provides the hashing, AES-CBC, CMAC, DES-based MAC and triple-DES operations on top of OpenSSL,
 * plus XOR and random bytes. The public methods are mostly thin logged shells over templates that
 * work on plain and zeroising buffers alike. Hashing can be done in one call or in steps, where
 * hashValuesInit must come first, hashValuesUpdate may repeat and hashValuesFinal ends the run;
 * the securityCtx record carries the state between them. A failed step frees that state, so the
 * run has to start again. The ciphers add no padding, so block alignment is the caller's task.
 */
#include "security_lib.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "Common/trace.h"

namespace {

MW_TRACE_SOURCE("security_lib", MW_ErrorDomain::Security);

using Bytes = std::vector<unsigned char>;
using SBytes = SecureVector<unsigned char>;

// Ties a format to its OpenSSL name and type, its digest length and the error code its failures
// report. A new hash needs a row here and also entries in hash_OID and digestOf, which keep lists
// of their own.
struct HashRow {
    MW_Security::data_format format;
    const char* name;
    int nid;
    int digestLen;
    int errorCode;
};

// OpenSSL digest names and types.
const HashRow kHashes[] = {
    {MW_Security::HASH_SHA1, "SHA1", NID_sha1, 20, MW_SEC_ERROR_SHA1},
    {MW_Security::HASH_SHA224, "SHA224", NID_sha224, 28, MW_SEC_ERROR_SHA224},
    {MW_Security::HASH_SHA256, "SHA256", NID_sha256, 32, MW_SEC_ERROR_SHA256},
    {MW_Security::HASH_SHA384, "SHA384", NID_sha384, 48, MW_SEC_ERROR_SHA384},
    {MW_Security::HASH_SHA512, "SHA512", NID_sha512, 64, MW_SEC_ERROR_SHA512},
};

// Null means the format is unknown. hashParts uses the row unchecked and relies on checkContext
// having run before it.
const HashRow* hashRow(MW_Security::data_format format)
{
    for (const HashRow& r : kHashes)
        if (r.format == format) return &r;
    return nullptr;
}

// Indexed by the selector minus 2.
const char* const kCipherNames[] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
// Runs parallel to kCipherNames, so both tables must keep the same order: index 2 is AES-256 with
// its 32-byte key.
const size_t kCipherKeyLen[] = {16, 24, 32};

// Has to pass before a selector is turned into a table index, since the subtraction of 2 is not
// range-checked afterwards.
bool cipherKnown(MW_Security::encipherment_algorithm algorithm)
{
    return algorithm >= MW_Security::CIPHER_AES_128_CBC && algorithm <= MW_Security::CIPHER_AES_256_CBC;
}

// Plain or zeroising byte buffer, seen through the operations both provide.
template <typename V>
const unsigned char* ptr(const V& v)
{
    // An empty buffer yields null, whatever its data() would return.
    return v.size() > 0 ? v.data() : nullptr;
}

template <typename V>
unsigned char* ptr(V& v)
{
    return v.size() > 0 ? v.data() : nullptr;
}

// Wipes and empties a buffer, also a plain vector.
template <typename V>
void wipe(V& v)
{
    // clear() alone would leave the old bytes in the vector's storage, and OPENSSL_cleanse is not
    // dropped as a dead store the way a memset can be.
    if (v.size() > 0) OPENSSL_cleanse(v.data(), v.size());
    v.clear();
}

// Releases both objects on every early return. The OpenSSL free functions accept null, so a
// half-filled holder is fine.
struct CipherHolder {
    EVP_CIPHER* cipher = nullptr;
    EVP_CIPHER_CTX* ctx = nullptr;
    ~CipherHolder()
    {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
};

// One single-pass block cipher run without padding: in -> out (same length).
// `iv` may be null for ECB. Returns false on any libcrypto failure.
bool runCipher(const char* name, bool encrypt, const unsigned char* key, const unsigned char* iv,
               const unsigned char* in, size_t len, unsigned char* out, unsigned char* lastIvOut = nullptr)
{
    CipherHolder h;
    h.cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (h.cipher == nullptr) return false;
    h.ctx = EVP_CIPHER_CTX_new();
    if (h.ctx == nullptr) return false;
    if (EVP_CipherInit_ex2(h.ctx, h.cipher, key, iv, encrypt ? 1 : 0, nullptr) != 1) return false;
    if (EVP_CIPHER_CTX_set_padding(h.ctx, 0) != 1) return false;
    int outl = 0;
    // With whole blocks and no padding the update must deliver all len bytes at once; a shorter
    // result means that the input was not block-aligned, and counts as failure.
    if (EVP_CipherUpdate(h.ctx, out, &outl, in, static_cast<int>(len)) != 1 || static_cast<size_t>(outl) != len)
        return false;
    int finl = 0;
    if (EVP_CipherFinal_ex(h.ctx, out + outl, &finl) != 1 || finl != 0) return false;
    // The 8 is the DES block size, so a caller that asks for the chaining value must use DES in
    // CBC mode and pass at least 8 bytes.
    if (lastIvOut != nullptr) {
        // The CBC chaining value after the last block is the last ciphertext block.
        const unsigned char* lastCipher = encrypt ? out + len - 8 : in + len - 8;
        memcpy(lastIvOut, lastCipher, 8);
    }
    return true;
}

// Feeds the parts in order as one stream, so the way the data is split does not matter: "ab" then
// "c" gives the same digest as "abc". On failure the context is freed and nulled, which makes
// later steps stop in checkContext.
template <typename Parts>
int hashParts(MW_Security::securityCtx& ctx, const Parts& parts)
{
    const HashRow* row = hashRow(ctx.format);
    for (const auto& part : parts) {
        if (part.size() == 0) continue;
        if (EVP_DigestUpdate(ctx.ctx, part.data(), part.size()) != 1) {
            EVP_MD_CTX_free(ctx.ctx);
            ctx.ctx = nullptr;
            MW_FAIL(row->errorCode, "Error while update hash");
        }
    }
    return 0;
}

// Checks that the record holds a context of its stored format; frees it on failure.
int checkContext(MW_Security::securityCtx& ctx)
{
    // A record that was never started, has finished or has failed holds no context, so an update
    // after the final step ends here.
    if (ctx.ctx == nullptr) MW_FAIL(MW_SEC_ERROR_INIT, "Error not init CTX");
    const HashRow* row = hashRow(ctx.format);
    if (row == nullptr) {
        EVP_MD_CTX_free(ctx.ctx);
        ctx.ctx = nullptr;
        MW_FAIL(MW_SEC_ERROR_ALGORITHM, "Wrong hash alghoritm");
    }
    const EVP_MD* md = EVP_MD_CTX_get0_md(ctx.ctx);
    // Catches a record whose format was changed after hashValuesInit, so that it no longer matches
    // the digest the context was set up for.
    if (md == nullptr || EVP_MD_get_type(md) != row->nid) {
        EVP_MD_CTX_free(ctx.ctx);
        ctx.ctx = nullptr;
        MW_FAIL(row->errorCode, "Wrong hash alghoritm");
    }
    return 0;
}

// Runs init, check, update and final on a local record. The early returns need no clean-up,
// because the record's destructor frees what is left.
template <typename Parts, typename V>
int hashToKey(MW_Security::data_format format, const Parts& parts, V& digest)
{
    MW_Security::securityCtx ctx;
    int rc = MW_Security::hashValuesInit(ctx, format);
    if (rc != 0) return rc;
    rc = checkContext(ctx);
    if (rc == 0) rc = hashParts(ctx, parts);
    if (rc != 0) return rc;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    const HashRow* row = hashRow(format);
    int ok = EVP_DigestFinal_ex(ctx.ctx, md, &mdLen);
    // Freed before the result is checked, since MW_FAIL leaves the function, and nulled so that
    // the destructor does not free it again.
    EVP_MD_CTX_free(ctx.ctx);
    ctx.ctx = nullptr;
    if (ok != 1) {
        OPENSSL_cleanse(md, sizeof(md));
        MW_FAIL(row->errorCode, "Error while final hash");
    }
    // The old content is wiped only once the new digest exists, so a failed hash leaves the
    // caller's buffer as it was.
    wipe(digest);
    digest.resize(mdLen);
    memcpy(digest.data(), md, mdLen);
    OPENSSL_cleanse(md, sizeof(md));
    return 0;
}

// Does the work of encryptValue and decryptValue for both buffer types. Encryption and decryption
// differ only in the flag given to OpenSSL and in the error texts.
template <typename V>
int aesCbc(bool encrypt, MW_Security::encipherment_algorithm algorithm, const V& key, const V& iv, const V& data,
           V& output)
{
    if (!cipherKnown(algorithm))
        MW_FAIL(MW_SEC_ERROR_ALGORITHM, encrypt ? "Wrong encypt alghoritm" : "Wrong decrypt alghoritm");
    const size_t index = static_cast<size_t>(algorithm) - 2;
    // Longer keys and IVs are accepted and only their leading bytes count: AES-128 given a 32-byte
    // key uses the first 16.
    if (key.size() < kCipherKeyLen[index] || iv.size() < 16) {
        wipe(output);
        MW_FAIL(MW_SEC_ERROR_GENERAL, "Invalid key or initial vector size");
    }
    CipherHolder h;
    h.cipher = EVP_CIPHER_fetch(nullptr, kCipherNames[index], nullptr);
    if (h.cipher == nullptr) MW_FAIL(MW_SEC_ERROR_GENERAL, "Fetch cipher failed");
    h.ctx = EVP_CIPHER_CTX_new();
    if (h.ctx == nullptr) MW_FAIL(MW_SEC_ERROR_GENERAL, "Create context failed");
    if (EVP_CipherInit_ex2(h.ctx, h.cipher, ptr(key), ptr(iv), encrypt ? 1 : 0, nullptr) != 1)
        MW_FAIL(MW_SEC_ERROR_INIT, encrypt ? "Error on init encrypt operation" : "Error on init decypt operation");
    if (EVP_CIPHER_CTX_set_padding(h.ctx, 0) != 1) MW_FAIL(MW_SEC_ERROR_PADDING, "Error on set padding operation");

    // The input is read after this wipe, so output must not be the same object as data.
    wipe(output);
    // One spare block of room: the final step never writes without padding, but
    // the buffer must not be overrun whatever libcrypto decides.
    output.resize(data.size() + 16);
    int outl = 0;
    // Empty data skips the update and ends in success with an empty output.
    if (data.size() > 0 &&
        EVP_CipherUpdate(h.ctx, output.data(), &outl, ptr(data), static_cast<int>(data.size())) != 1) {
        wipe(output);
        MW_FAIL(MW_SEC_ERROR_UPDATE,
                encrypt ? "Error when update encypt operation" : "Error when update decrypt operation");
    }
    int finl = 0;
    // Unaligned data fails here: of 20 bytes the update handles 16, and the final step refuses the
    // 4 left over because padding is off. The blocks already written are wiped.
    if (EVP_CipherFinal_ex(h.ctx, output.data() + outl, &finl) != 1) {
        wipe(output);
        MW_FAIL(MW_SEC_ERROR_FINAL, encrypt ? "Error on final encrypt operation" : "Error on final decypt operation");
    }
    // Cuts off the spare room: 32 bytes of data get a 48-byte buffer, which shrinks back to 32.
    output.resize(static_cast<size_t>(outl + finl));
    if (EVP_CIPHER_CTX_reset(h.ctx) != 1) MW_FAIL(MW_SEC_ERROR_CLEANUP, "Error on clean up operation");
    return 0;
}

// These deleters let cmac return at any step without explicit frees. The context is declared after
// the EVP_MAC and is therefore released first.
struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Computes the full, untruncated AES-CMAC. The data needs no alignment and may be empty, as CMAC
// pads the last block itself.
template <typename V>
int cmac(MW_Security::encipherment_algorithm algorithm, const V& key, const V& data, V& output)
{
    if (!cipherKnown(algorithm)) MW_FAIL(MW_SEC_ERROR_ALGORITHM, "Wrong Crypto CMAC alghoritm");
    const size_t index = static_cast<size_t>(algorithm) - 2;
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    if (!mac) MW_FAIL(MW_SEC_ERROR_GENERAL, "Fetch mac failed");
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) MW_FAIL(MW_SEC_ERROR_GENERAL, "Create context failed");
    // Unlike aesCbc, which ignores surplus key bytes, this demands the exact length for the chosen
    // cipher.
    if (key.size() != kCipherKeyLen[index]) MW_FAIL(MW_SEC_ERROR_INIT, "Error on init CMAC operation");
    OSSL_PARAM params[2];
    // A size of 0 makes OpenSSL measure the name with strlen. The cast is needed because the
    // constructor takes a non-const pointer.
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(kCipherNames[index]), 0);
    params[1] = OSSL_PARAM_construct_end();
    if (EVP_MAC_init(ctx.get(), ptr(key), key.size(), params) != 1)
        MW_FAIL(MW_SEC_ERROR_INIT, "Error on init CMAC operation");
    if (data.size() > 0 && EVP_MAC_update(ctx.get(), ptr(data), data.size()) != 1)
        MW_FAIL(MW_SEC_ERROR_UPDATE, "Error when update CMAC operation");
    unsigned char out[EVP_MAX_BLOCK_LENGTH];
    size_t written = 0;
    if (EVP_MAC_final(ctx.get(), out, &written, sizeof(out)) != 1 || written == 0)
        MW_FAIL(MW_SEC_ERROR_FINAL, "Error on final CMAC operation");
    // Reached only after success, so a failure leaves the old output in place.
    wipe(output);
    output.resize(written);
    memcpy(output.data(), out, written);
    OPENSSL_cleanse(out, sizeof(out));
    return 0;
}

// Single DES is not in the default provider; DES-EDE3 with three equal keys is
// the same permutation (E_k D_k E_k = E_k).
void tripleOf(const unsigned char* k8, unsigned char* k24)
{
    memcpy(k24, k8, 8);
    memcpy(k24 + 8, k8, 8);
    memcpy(k24 + 16, k8, 8);
}

// Computes an 8-byte MAC with two DES keys, the first and second 8 bytes of key; further key bytes
// are ignored. All data runs through CBC under the first key, then the last block is decrypted
// with the second key and encrypted with the first. The data must arrive already padded to whole
// 8-byte blocks.
template <typename V>
int retailMac(const V& key, V& iv, const V& data, V& output)
{
    if (key.size() < 16) MW_FAIL(MW_SEC_ERROR_GENERAL, "Invalid key size is to small");
    if (iv.size() < 8) MW_FAIL(MW_SEC_ERROR_GENERAL, "Initial vector size is to small");
    if (data.size() == 0 || data.size() % 8 != 0)
        MW_FAIL(MW_SEC_ERROR_GENERAL, "Data size is not a multiple of the block size");

    unsigned char k1[24];
    unsigned char k2[24];
    tripleOf(key.data(), k1);
    tripleOf(key.data() + 8, k2);
    V cbc;
    cbc.resize(data.size());
    unsigned char last[8];
    unsigned char tmp[8];
    unsigned char mac[8];
    bool ok = runCipher("DES-EDE3-CBC", true, k1, iv.data(), data.data(), data.size(), cbc.data(), last) &&
              runCipher("DES-EDE3-ECB", false, k2, nullptr, last, 8, tmp) &&
              runCipher("DES-EDE3-ECB", true, k1, nullptr, tmp, 8, mac);
    if (ok) {
        // iv receives the last CBC block, not the MAC, so that a following call continues the
        // chain. Two calls with 8 bytes each, sharing iv, end with the same MAC as one call with
        // all 16.
        memcpy(iv.data(), last, 8);
        wipe(output);
        output.resize(8);
        memcpy(output.data(), mac, 8);
    }
    // The key copies and intermediate blocks are erased on both paths, which is why the failure is
    // reported only afterwards.
    OPENSSL_cleanse(k1, sizeof(k1));
    OPENSSL_cleanse(k2, sizeof(k2));
    OPENSSL_cleanse(tmp, sizeof(tmp));
    OPENSSL_cleanse(mac, sizeof(mac));
    OPENSSL_cleanse(last, sizeof(last));
    wipe(cbc);
    if (!ok) MW_FAIL(MW_SEC_ERROR_GENERAL, "Error on DES operation");
    return 0;
}

// Mode 1 encrypts plaintext into ciphertext, mode 0 does the reverse. The result buffer is not
// resized: the caller must give it the input's length beforehand, a non-zero multiple of 8.
template <typename V>
int tdesCbc(const V& key, V& ciphertext, V& plaintext, V& iv, int mode)
{
    if (key.size() == 0 || ciphertext.size() == 0 || ciphertext.size() != plaintext.size())
        MW_FAIL(MW_SEC_ERROR_GENERAL, "Invalid parameters");
    if (mode != 0 && mode != 1) MW_FAIL(MW_SEC_ERROR_GENERAL, "Invalid operation");
    if (key.size() < 16 || iv.size() < 8 || ciphertext.size() % 8 != 0)
        MW_FAIL(MW_SEC_ERROR_GENERAL, "Invalid parameters");

    // Two-key triple DES: the first 8 key bytes are used again as the third key. Of a 24-byte key
    // the last 8 bytes are therefore ignored.
    unsigned char k[24];
    memcpy(k, key.data(), 16);
    memcpy(k + 16, key.data(), 8);
    unsigned char chain[8];
    const bool encrypt = mode == 1;
    // The result is built aside, so a cipher failure leaves both caller buffers and iv unchanged.
    V out;
    out.resize(ciphertext.size());
    const V& in = encrypt ? plaintext : ciphertext;
    bool ok = runCipher("DES-EDE3-CBC", encrypt, k, iv.data(), in.data(), in.size(), out.data(), chain);
    OPENSSL_cleanse(k, sizeof(k));
    if (!ok) {
        wipe(out);
        MW_FAIL(MW_SEC_ERROR_GENERAL, "Error on DES operation");
    }
    memcpy(encrypt ? ciphertext.data() : plaintext.data(), out.data(), out.size());
    // In both directions this is the last ciphertext block, so the next call with the same iv
    // continues the message.
    memcpy(iv.data(), chain, 8);
    wipe(out);
    return 0;
}

}  // namespace

// Holds only the content bytes of each identifier; digestInfo adds the tag and length. The map's
// key order is also the order in which MW_PKCS1 tries the hashes.
const std::map<MW_Security::data_format, std::vector<unsigned char>> MW_Security::hash_OID = {
    {MW_Security::HASH_SHA1, {0x2B, 0x0E, 0x03, 0x02, 0x1A}},
    {MW_Security::HASH_SHA224, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}},
    {MW_Security::HASH_SHA256, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
    {MW_Security::HASH_SHA384, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}},
    {MW_Security::HASH_SHA512, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}},
};

// Frees the context of a run abandoned before hashValuesFinal. Code that frees it earlier must
// null the pointer, or it would be freed twice.
MW_Security::securityCtx::~securityCtx()
{
    EVP_MD_CTX_free(ctx);
}

// Returns OpenSSL's built-in descriptors, which the caller must not free, or null for an unknown
// format.
const EVP_MD* MW_Security::digestOf(data_format format)
{
    switch (format) {
        case MW_Security::HASH_SHA1: return EVP_sha1();
        case MW_Security::HASH_SHA224: return EVP_sha224();
        case MW_Security::HASH_SHA256: return EVP_sha256();
        case MW_Security::HASH_SHA384: return EVP_sha384();
        case MW_Security::HASH_SHA512: return EVP_sha512();
        default: return nullptr;
    }
}

// Starts a run. The record may be reused even in the middle of one, because a context left in it
// is freed and replaced. On failure no context remains, though the new format is already stored.
int MW_Security::hashValuesInit(securityCtx& ctx, data_format format)
{
    MW_CALL(MW_LOG_SECURITY);
    EVP_MD_CTX_free(ctx.ctx);
    ctx.ctx = nullptr;
    ctx.format = format;
    const HashRow* row = hashRow(format);
    if (row == nullptr) MW_FAIL(MW_SEC_ERROR_ALGORITHM, "Wrong hash alghoritm");
    ctx.ctx = EVP_MD_CTX_new();
    if (ctx.ctx == nullptr) MW_FAIL(MW_SEC_ERROR_GENERAL, "Create context failed");
    EVP_MD* md = EVP_MD_fetch(nullptr, row->name, nullptr);
    if (md == nullptr) {
        EVP_MD_CTX_free(ctx.ctx);
        ctx.ctx = nullptr;
        MW_FAIL(MW_SEC_ERROR_GENERAL, "Fetch md failed");
    }
    int ok = EVP_DigestInit_ex2(ctx.ctx, md, nullptr);
    // The context keeps its own reference to the digest, so this one can go at once, whether or
    // not the init worked.
    EVP_MD_free(md);
    if (ok != 1) {
        EVP_MD_CTX_free(ctx.ctx);
        ctx.ctx = nullptr;
        MW_FAIL(row->errorCode, "Error while init hash");
    }
    MW_RETURN(MW_LOG_SECURITY, 0);
}

// May be called any number of times between init and final, each call adding to the same stream.
int MW_Security::hashValuesUpdate(securityCtx& ctx, const std::vector<std::vector<unsigned char>>& parts)
{
    MW_CALL(MW_LOG_SECURITY);
    int rc = checkContext(ctx);
    if (rc == 0) rc = hashParts(ctx, parts);
    if (rc != 0) return rc;
    MW_RETURN(MW_LOG_SECURITY, 0);
}

// Ends the run: the context is freed whatever the outcome, so another digest needs a new
// hashValuesInit.
int MW_Security::hashValuesFinal(securityCtx& ctx, std::vector<unsigned char>& digest)
{
    MW_CALL(MW_LOG_SECURITY);
    int rc = checkContext(ctx);
    if (rc != 0) return rc;
    const HashRow* row = hashRow(ctx.format);
    // Makes room for the longest digest and trims afterwards, for SHA-256 from 64 bytes to 32.
    digest.assign(EVP_MAX_MD_SIZE, 0);
    unsigned int len = 0;
    int ok = EVP_DigestFinal_ex(ctx.ctx, digest.data(), &len);
    EVP_MD_CTX_free(ctx.ctx);
    ctx.ctx = nullptr;
    if (ok != 1) {
        digest.clear();
        MW_FAIL(row->errorCode, "Error while final hash");
    }
    digest.resize(len);
    MW_RETURN(MW_LOG_SECURITY, 0);
}

// One-call form of the three steps, for callers that have all parts at hand and need no record.
int MW_Security::hashValuesToKey(data_format format, const std::vector<std::vector<unsigned char>>& parts,
                                 std::vector<unsigned char>& digest)
{
    MW_CALL(MW_LOG_SECURITY);
    int rc = hashToKey(format, parts, digest);
    if (rc != 0) return rc;
    MW_RETURN(MW_LOG_SECURITY, 0);
}

// This overload lets secret input and its digest stay in zeroising buffers throughout.
int MW_Security::hashValuesToKey(data_format format, const std::vector<SecureVector<unsigned char>>& parts,
                                 SecureVector<unsigned char>& digest)
{
    MW_CALL(MW_LOG_SECURITY);
    int rc = hashToKey(format, parts, digest);
    if (rc != 0) return rc;
    MW_RETURN(MW_LOG_SECURITY, 0);
}

// The caller must pad data to a multiple of 16 bytes; the output then has the same length.
int MW_Security::encryptValue(encipherment_algorithm algorithm, const Bytes& key, const Bytes& iv, const Bytes& data,
                              Bytes& output)
{
    MW_CALL(MW_LOG_SECURITY);
    int rc = aesCbc(true, algorithm, key, iv, data, output);
    if (rc != 0) return rc;
    MW_RETURN(MW_LOG_SECURITY, 0);
}

int MW_Security::encryptValue(encipherment_algorithm algorithm, const SBytes& key, const SBytes& iv, const SBytes& data,
                              SBytes& output)
{
    MW_CALL(MW_LOG_SECURITY);
    int rc = aesCbc(true, algorithm, key, iv, data, output);
    if (rc != 0) return rc;
    MW_RETURN(MW_LOG_SECURITY, 0);
}

// Padding added before encryption is still at the end of the output, and removing it is up to the
// caller.
int MW_Security::decryptValue(encipherment_algorithm algorithm, const Bytes& key, const Bytes& iv, const Bytes& data,
                              Bytes& output)
{
    MW_CALL(MW_LOG_SECURITY);
    int rc = aesCbc(false, algorithm, key, iv, data, output);
    if (rc != 0) return rc;
    MW_RETURN(MW_LOG_SECURITY, 0);
}

int MW_Security::decryptValue(encipherment_algorithm algorithm, const SBytes& key, const SBytes& iv, const SBytes& data,
                              SBytes& output)
{
    MW_CALL(MW_LOG_SECURITY);
    int rc = aesCbc(false, algorithm, key, iv, data, output);
    if (rc != 0) return rc;
    MW_RETURN(MW_LOG_SECURITY, 0);
}

int MW_Security::crypto_cmac(encipherment_algorithm algorithm, const Bytes& key, const Bytes& data, Bytes& output)
{
    MW_CALL(MW_LOG_SECURITY);
    int rc = cmac(algorithm, key, data, output);
    if (rc != 0) return rc;
    MW_RETURN(MW_LOG_SECURITY, 0);
}

int MW_Security::crypto_cmac(encipherment_algorithm algorithm, const SBytes& key, const SBytes& data, SBytes& output)
{
    MW_CALL(MW_LOG_SECURITY);
    int rc = cmac(algorithm, key, data, output);
    if (rc != 0) return rc;
    MW_RETURN(MW_LOG_SECURITY, 0);
}

// iv is changed on success, so a caller that starts an unrelated message must set it anew.
int MW_Security::crypto_mac(const Bytes& key, Bytes& iv, const Bytes& data, Bytes& output)
{
    MW_CALL(MW_LOG_SECURITY);
    int rc = retailMac(key, iv, data, output);
    if (rc != 0) return rc;
    MW_RETURN(MW_LOG_SECURITY, 0);
}

int MW_Security::crypto_mac(const SBytes& key, SBytes& iv, const SBytes& data, SBytes& output)
{
    MW_CALL(MW_LOG_SECURITY);
    int rc = retailMac(key, iv, data, output);
    if (rc != 0) return rc;
    MW_RETURN(MW_LOG_SECURITY, 0);
}

int MW_Security::crypto_des(const Bytes& key, Bytes& ciphertext, Bytes& plaintext, Bytes& iv, int mode)
{
    MW_CALL(MW_LOG_SECURITY);
    int rc = tdesCbc(key, ciphertext, plaintext, iv, mode);
    if (rc != 0) return rc;
    MW_RETURN(MW_LOG_SECURITY, 0);
}

int MW_Security::crypto_des(const SBytes& key, SBytes& ciphertext, SBytes& plaintext, SBytes& iv, int mode)
{
    MW_CALL(MW_LOG_SECURITY);
    int rc = tdesCbc(key, ciphertext, plaintext, iv, mode);
    if (rc != 0) return rc;
    MW_RETURN(MW_LOG_SECURITY, 0);
}

// Repeats the key over the data: with a 2-byte key, five data bytes meet key bytes 0, 1, 0, 1, 0.
// Applying it twice with the same key restores the data.
int MW_Security::encryptdecryptXOR(std::vector<unsigned char> key, std::vector<unsigned char> data,
                                   std::vector<unsigned char>& output)
{
    output.clear();
    if (key.empty() || data.empty()) MW_FAIL(MW_SEC_ERROR_GENERAL, "Invalid parameters");
    output.resize(data.size());
    for (size_t i = 0; i < data.size(); ++i) output[i] = data[i] ^ key[i % key.size()];
    // Both arguments were passed by value, so this erases the local copies and leaves the caller's
    // buffers intact.
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(data.data(), data.size());
    MW_RETURN(MW_LOG_SECURITY, 0);
}

int MW_Security::generateKey(size_t length, unsigned char* buffer)
{
    // A zero length succeeds without looking at the buffer, which may then be null.
    if (length == 0) return 0;
    // RAND_bytes takes its count as an int, so a larger length would not survive the cast.
    if (buffer == nullptr || length > 0x7FFFFFFF) return MW_SEC_ERROR_GENERAL;
    if (RAND_bytes(buffer, static_cast<int>(length)) != 1) return MW_SEC_ERROR_GENERAL;
    MW_RETURN(MW_LOG_SECURITY, 0);
}

// The 0 for an unknown format serves MW_PKCS1 as the sign to refuse or skip it.
int MW_Security::alghoritmLenOutput(data_format format)
{
    const HashRow* row = hashRow(format);
    return row == nullptr ? 0 : row->digestLen;
}

// Works because the table's digest lengths all differ: 32 gives SHA-256 and 33 gives HASH_UNKNOWN.
// A later row that repeats a length would never be returned.
MW_Security::data_format MW_Security::getHashAlghorithmByLength(long length)
{
    for (const HashRow& r : kHashes)
        if (r.digestLen == length) return r.format;
    return HASH_UNKNOWN;
}
