/*
 * Computes the channel's cipher, MAC and digest values by two routes. SessionContexts keeps keyed
 * ECB contexts and does the CBC and CMAC chaining itself: prepare must succeed first, then
 * counterIv, cbc and mac8 share its Handles until reset or a prepare with other keys drops them.
 * The free cipher, MAC and digest functions keep no key here and hand the work to MW_Security. An
 * atomic flag, shared by the whole process, can veto work on extra threads.
 */
#include "Protocols/smcrypto.h"

#include "Common/errors.h"
#include "security_lib.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <sched.h>

#include <atomic>
#include <cstring>

namespace MW_SCCrypto {

namespace {

// Indexed by `cipher - 2`, as is kAesKeyLength, so both must keep the same order: cipher 3 gives
// index 1, AES-192 and 24 key bytes.
const char* const kAesEcb[] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
const size_t kAesKeyLength[] = {16, 24, 32};

// The algorithms, fetched once for the process (fetched objects are
// immutable and may be shared by threads).
struct Algorithms {
    EVP_CIPHER* ecb[3] = {};

    Algorithms()
    {
        // A failed fetch leaves a null entry for the life of the process; prepare tests for it and
        // returns false.
        for (int i = 0; i < 3; ++i) ecb[i] = EVP_CIPHER_fetch(nullptr, kAesEcb[i], nullptr);
    }
    ~Algorithms()
    {
        for (EVP_CIPHER* c : ecb) EVP_CIPHER_free(c);
    }
};

const Algorithms& algorithms()
{
    // The language runs this initialisation once even when several threads arrive together, so no
    // lock is needed.
    static const Algorithms a;
    return a;
}

bool sameBytes(const Buffer& a, const Buffer& b)
{
    return a.size() == b.size() && (a.size() == 0 || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

// CBC and CMAC are chained here over single-block ECB contexts, so a
// command or response needs no context set up again.
struct SessionContexts::Handles {
    int cipher = 0;
    // Both keys are copied so that prepare can tell whether a later call brings the same ones.
    Buffer encKey;
    Buffer macKey;
    EVP_CIPHER_CTX* encrypt = nullptr;  // AES under K_ENC
    EVP_CIPHER_CTX* decrypt = nullptr;  // its inverse
    EVP_CIPHER_CTX* mac = nullptr;      // AES under K_MAC
    unsigned char k1[16] = {};          // CMAC subkeys (RFC 4493)
    unsigned char k2[16] = {};

    // Also runs on a half-built object when prepare fails; freeing a null context does nothing.
    ~Handles()
    {
        EVP_CIPHER_CTX_free(encrypt);
        EVP_CIPHER_CTX_free(decrypt);
        EVP_CIPHER_CTX_free(mac);
        OPENSSL_cleanse(k1, sizeof(k1));
        OPENSSL_cleanse(k2, sizeof(k2));
    }
};

namespace {

bool block(EVP_CIPHER_CTX* ctx, const unsigned char in[16], unsigned char out[16])
{
    int outl = 0;
    // ECB carries nothing from one block to the next, so one context serves unrelated messages
    // without a new init.
    return EVP_CipherUpdate(ctx, out, &outl, in, 16) == 1 && outl == 16;
}

// Doubling in GF(2^128): one bit to the left, reduced by x^128 + x^7 + x^2 + x + 1.
void doubleBlock(const unsigned char in[16], unsigned char out[16])
{
    // The top bit is saved before the shift drops it: 80 00 .. 00 becomes 00 .. 00 87, while 00 ..
    // 00 01 becomes 00 .. 00 02.
    const unsigned char carry = in[0] >> 7;
    for (int i = 0; i < 15; ++i) out[i] = static_cast<unsigned char>(in[i] << 1 | in[i + 1] >> 7);
    out[15] = static_cast<unsigned char>(in[15] << 1 ^ (carry ? 0x87 : 0x00));
}

// The caller owns the returned context; null means a step failed and nothing is left allocated.
EVP_CIPHER_CTX* keyedBlockCipher(const EVP_CIPHER* cipher, const unsigned char* key, bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding must be off: a decrypting context with padding holds back its latest block, and
    // `block` would then fail for want of 16 output bytes.
    if (ctx && EVP_CipherInit_ex2(ctx, cipher, key, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1)
        return ctx;
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
}

}  // namespace

SessionContexts::SessionContexts() : h_(nullptr) {}

SessionContexts::~SessionContexts()
{
    reset();
}

void SessionContexts::reset()
{
    delete h_;
    h_ = nullptr;
}

bool SessionContexts::prepare(int cipher, const Buffer& encKey, const Buffer& macKey)
{
    if (h_ != nullptr && h_->cipher == cipher && sameBytes(h_->encKey, encKey) && sameBytes(h_->macKey, macKey))
        return true;
    // The old contexts go before the new arguments are checked, so a false return leaves h_ null
    // and the other methods report an error instead of running under the former keys.
    reset();
    if (cipher < 2 || cipher > 4) return false;
    const size_t index = static_cast<size_t>(cipher - 2);
    const size_t keyLength = kAesKeyLength[index];
    const EVP_CIPHER* ecb = algorithms().ecb[index];
    if (encKey.size() < keyLength || macKey.size() != keyLength || ecb == nullptr) return false;

    auto* h = new Handles;
    h->cipher = cipher;
    h->encKey = encKey;
    h->macKey = macKey;
    h->encrypt = keyedBlockCipher(ecb, encKey.data(), true);
    h->decrypt = keyedBlockCipher(ecb, encKey.data(), false);
    h->mac = keyedBlockCipher(ecb, macKey.data(), true);
    static const unsigned char kZero[16] = {};
    unsigned char l[16];
    // The enciphered zero block, doubled once, gives K1; K1 doubled gives K2.
    const bool ok = h->encrypt && h->decrypt && h->mac && block(h->mac, kZero, l);
    if (ok) {
        doubleBlock(l, h->k1);
        doubleBlock(h->k1, h->k2);
    }
    OPENSSL_cleanse(l, sizeof(l));
    if (!ok) {
        delete h;
        return false;
    }
    h_ = h;
    return true;
}

int SessionContexts::counterIv(const Buffer& ssc, unsigned char iv[16])
{
    if (h_ == nullptr || ssc.size() != 16) return MW_SEC_ERROR_GENERAL;
    return block(h_->encrypt, ssc.data(), iv) ? 0 : -1;
}

// `out` is assigned only after every block has succeeded, so a failure leaves it as it was. `in`
// may point into `out`, because the blocks are built in a separate buffer.
int SessionContexts::cbc(bool encrypt, const unsigned char iv[16], const unsigned char* in, size_t length, Buffer& out)
{
    if (h_ == nullptr || length == 0 || length % 16 != 0) return MW_SEC_ERROR_GENERAL;
    Buffer result;
    result.resize(length);
    unsigned char chain[16], x[16];
    std::memcpy(chain, iv, 16);
    bool ok = true;
    for (size_t at = 0; ok && at < length; at += 16) {
        if (encrypt) {
            for (int i = 0; i < 16; ++i) x[i] = in[at + i] ^ chain[i];
            ok = block(h_->encrypt, x, chain);
            std::memcpy(result.data() + at, chain, 16);
        } else {
            ok = block(h_->decrypt, in + at, x);
            for (int i = 0; i < 16; ++i) result[at + i] = x[i] ^ chain[i];
            // Decryption chains the ciphertext just read, not the plaintext produced.
            std::memcpy(chain, in + at, 16);
        }
    }
    OPENSSL_cleanse(x, sizeof(x));
    OPENSSL_cleanse(chain, sizeof(chain));
    if (!ok) return MW_SEC_ERROR_GENERAL;
    out = result;
    return 0;
}

int SessionContexts::mac8(const Buffer& ssc, const unsigned char* data, size_t length, bool pad, unsigned char mac[8])
{
    if (h_ == nullptr) return MW_SEC_ERROR_GENERAL;
    // The message is counter || data, then (with `pad`) 80 00 .. to a whole
    // block. AES-CMAC (RFC 4493): CBC-MAC whose last block is XORed with K1
    // when complete, or padded 80 00 .. and XORed with K2.
    const size_t counted = ssc.size() + length;
    // A message that already fills its blocks gains a whole block of padding. With a 16-byte
    // counter, 5 data bytes give a total of 32, and 16 data bytes give 48.
    const size_t total = counted + (pad ? 16 - counted % 16 : 0);
    auto byteAt = [&](size_t i) -> unsigned char {
        if (i < ssc.size()) return ssc[i];
        if (i < counted) return data[i - ssc.size()];
        return i == counted ? 0x80 : 0x00;  // padding method 2, ours or CMAC's
    };
    // An empty message still takes one block, made of CMAC's padding alone.
    const size_t blocks = total == 0 ? 1 : (total + 15) / 16;
    const bool complete = total > 0 && total % 16 == 0;
    unsigned char x[16] = {}, y[16];
    bool ok = true;
    for (size_t b = 0; ok && b < blocks; ++b) {
        const bool last = b + 1 == blocks;
        for (size_t i = 0; i < 16; ++i) {
            const size_t at = b * 16 + i;
            // From `total` on, the bytes are CMAC's own padding. For 16 + 5 bytes the blocks are
            // the same with or without `pad`, 80 standing at index 21, but the last is XORed with
            // K1 when `pad` is set and K2 when not, so the MACs differ.
            unsigned char m = at < total ? byteAt(at) : (at == total ? 0x80 : 0x00);
            if (last) m ^= complete ? h_->k1[i] : h_->k2[i];
            y[i] = x[i] ^ m;
        }
        ok = block(h_->mac, y, x);
    }
    if (ok) std::memcpy(mac, x, 8);
    OPENSSL_cleanse(x, sizeof(x));
    OPENSSL_cleanse(y, sizeof(y));
    return ok ? 0 : -1;
}

int digest(Digest algorithm, const std::vector<Buffer>& parts, Buffer& out)
{
    const MW_Security::data_format format = algorithm == DIGEST_SHA1     ? MW_Security::HASH_SHA1
                                            : algorithm == DIGEST_SHA256 ? MW_Security::HASH_SHA256
                                                                         : MW_Security::HASH_UNKNOWN;
    if (format == MW_Security::HASH_UNKNOWN) return MW_SEC_ERROR_ALGORITHM;
    return MW_Security::hashValuesToKey(format, parts, out);
}

int aesCbc(bool encrypt, int cipher, const Buffer& key, const Buffer& iv, const Buffer& in, Buffer& out)
{
    // Checked before the cast, since the number is used unchanged as MW_Security's enumerator.
    if (cipher < 2 || cipher > 4) return MW_SEC_ERROR_ALGORITHM;
    const auto algorithm = static_cast<MW_Security::encipherment_algorithm>(cipher);
    return encrypt ? MW_Security::encryptValue(algorithm, key, iv, in, out)
                   : MW_Security::decryptValue(algorithm, key, iv, in, out);
}

int des3Cbc(bool encrypt, const Buffer& key, const Buffer& in, Buffer& out)
{
    if (key.size() < 16 || in.size() == 0 || in.size() % 8 != 0) return MW_SEC_ERROR_GENERAL;
    Buffer iv;
    iv.resize(8);
    Buffer result;
    result.resize(in.size());
    Buffer source(in);
    // crypto_des takes the ciphertext side second and the plaintext side third in both directions,
    // so the two buffers change places with the last argument.
    const int rc = encrypt ? MW_Security::crypto_des(key, result, source, iv, 1)
                           : MW_Security::crypto_des(key, source, result, iv, 0);
    if (rc == 0) out = result;
    return rc;
}

int retailMac(const Buffer& key, const Buffer& data, Buffer& mac)
{
    Buffer iv;
    iv.resize(8);
    return MW_Security::crypto_mac(key, iv, data, mac);
}

int cmac(int cipher, const Buffer& key, const Buffer& data, Buffer& mac)
{
    if (cipher < 2 || cipher > 4) return MW_SEC_ERROR_ALGORITHM;
    return MW_Security::crypto_cmac(static_cast<MW_Security::encipherment_algorithm>(cipher), key, data, mac);
}

namespace {

std::atomic<bool> g_workAheadAllowed{true};

}  // namespace

void allowWorkAhead(bool allowed)
{
    g_workAheadAllowed.store(allowed);
}

bool workAheadPays()
{
    if (!g_workAheadAllowed.load()) return false;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Asked anew at each call, so a changed affinity counts at once; a failed query answers false.
    return sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) > 1;
}

bool equalConstTime(const unsigned char* a, const unsigned char* b, size_t length)
{
    return CRYPTO_memcmp(a, b, length) == 0;
}

Buffer fromBytes(const unsigned char* p, size_t n)
{
    Buffer out;
    appendBytes(out, p, n);
    return out;
}

Buffer fromVector(const std::vector<unsigned char>& v)
{
    return fromBytes(v.data(), v.size());
}

// `p` must not point into `out`, whose storage may move in the resize. It may be null when `n` is
// 0.
void appendBytes(Buffer& out, const unsigned char* p, size_t n)
{
    if (n == 0) return;
    const size_t old = out.size();
    out.resize(old + n);
    for (size_t i = 0; i < n; ++i) out[old + i] = p[i];
}

void appendBuffer(Buffer& out, const Buffer& in)
{
    // Appending a buffer to itself needs a copy first, as the resize could leave the source
    // pointer dangling.
    if (&out == &in) {
        Buffer copy(in);
        appendBytes(out, copy.size() ? &copy[0] : nullptr, copy.size());
        return;
    }
    appendBytes(out, in.size() ? &in[0] : nullptr, in.size());
}

Buffer slice(const Buffer& in, size_t offset, size_t count)
{
    if (offset >= in.size()) return Buffer();
    // Comparing with the remainder avoids an overflow in `offset + count`. Ten bytes sliced at
    // offset 8 for 5 yield 2.
    if (count > in.size() - offset) count = in.size() - offset;
    return fromBytes(&in[0] + offset, count);
}

void wipe(Buffer& b)
{
    b.clear();
}

}  // namespace MW_SCCrypto
