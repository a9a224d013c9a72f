#include "Protocols/smcrypto.h"

#include "security_lib.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

namespace MW_SCCrypto {

namespace {

const char* const kAesCbc[] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
const char* const kAesEcb[] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
const size_t kAesKeyLength[] = {16, 24, 32};

// The algorithms, fetched once for the process (fetched objects are
// immutable and may be shared by threads).
struct Algorithms {
    EVP_CIPHER* cbc[3] = {};
    EVP_CIPHER* ecb[3] = {};
    EVP_MAC* cmac = nullptr;

    Algorithms()
    {
        for (int i = 0; i < 3; ++i) {
            cbc[i] = EVP_CIPHER_fetch(nullptr, kAesCbc[i], nullptr);
            ecb[i] = EVP_CIPHER_fetch(nullptr, kAesEcb[i], nullptr);
        }
        cmac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    }
    ~Algorithms()
    {
        for (int i = 0; i < 3; ++i) {
            EVP_CIPHER_free(cbc[i]);
            EVP_CIPHER_free(ecb[i]);
        }
        EVP_MAC_free(cmac);
    }
};

const Algorithms& algorithms()
{
    static const Algorithms a;
    return a;
}

bool sameBytes(const Buffer& a, const Buffer& b)
{
    return a.size() == b.size() && (a.size() == 0 || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

struct SessionContexts::Handles {
    int cipher = 0;
    Buffer encKey;
    Buffer macKey;
    EVP_CIPHER_CTX* ecb = nullptr;
    EVP_CIPHER_CTX* cbcEncrypt = nullptr;
    EVP_CIPHER_CTX* cbcDecrypt = nullptr;
    EVP_MAC_CTX* cmac = nullptr;

    ~Handles()
    {
        EVP_CIPHER_CTX_free(ecb);
        EVP_CIPHER_CTX_free(cbcEncrypt);
        EVP_CIPHER_CTX_free(cbcDecrypt);
        EVP_MAC_CTX_free(cmac);
    }
};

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
    reset();
    if (cipher < 2 || cipher > 4) return false;
    const size_t index = static_cast<size_t>(cipher - 2);
    const size_t keyLength = kAesKeyLength[index];
    const Algorithms& a = algorithms();
    if (encKey.size() < keyLength || macKey.size() != keyLength || a.cbc[index] == nullptr || a.ecb[index] == nullptr ||
        a.cmac == nullptr)
        return false;

    auto* h = new Handles;
    h->cipher = cipher;
    h->encKey = encKey;
    h->macKey = macKey;
    h->ecb = EVP_CIPHER_CTX_new();
    h->cbcEncrypt = EVP_CIPHER_CTX_new();
    h->cbcDecrypt = EVP_CIPHER_CTX_new();
    h->cmac = EVP_MAC_CTX_new(a.cmac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(kAesCbc[index]), 0),
        OSSL_PARAM_construct_end()};
    const bool ok = h->ecb && h->cbcEncrypt && h->cbcDecrypt && h->cmac &&
                    EVP_CipherInit_ex2(h->ecb, a.ecb[index], encKey.data(), nullptr, 1, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(h->ecb, 0) == 1 &&
                    EVP_CipherInit_ex2(h->cbcEncrypt, a.cbc[index], encKey.data(), nullptr, 1, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(h->cbcEncrypt, 0) == 1 &&
                    EVP_CipherInit_ex2(h->cbcDecrypt, a.cbc[index], encKey.data(), nullptr, 0, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(h->cbcDecrypt, 0) == 1 &&
                    EVP_MAC_init(h->cmac, macKey.data(), macKey.size(), params) == 1;
    if (!ok) {
        delete h;
        return false;
    }
    h_ = h;
    return true;
}

int SessionContexts::counterIv(const Buffer& ssc, unsigned char iv[16])
{
    if (h_ == nullptr || ssc.size() != 16) return -1;
    int outl = 0;
    if (EVP_CipherUpdate(h_->ecb, iv, &outl, ssc.data(), 16) != 1 || outl != 16) return -1;
    return 0;
}

int SessionContexts::cbc(bool encrypt, const unsigned char iv[16], const unsigned char* in, size_t length, Buffer& out)
{
    if (h_ == nullptr || length == 0 || length % 16 != 0 || length > 0x7FFFFFF0) return -1;
    EVP_CIPHER_CTX* ctx = encrypt ? h_->cbcEncrypt : h_->cbcDecrypt;
    // A new initial value on the keyed context; the key schedule stays.
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr) != 1) return -1;
    Buffer result;
    result.resize(length);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, result.data(), &outl, in, static_cast<int>(length)) != 1 ||
        static_cast<size_t>(outl) != length)
        return -1;
    out = result;
    return 0;
}

int SessionContexts::mac8(const Buffer& ssc, const unsigned char* data, size_t length, bool pad, unsigned char mac[8])
{
    if (h_ == nullptr) return -1;
    static const unsigned char kPadding[16] = {0x80};
    const size_t covered = ssc.size() + length;
    // Restart with the key already set.
    if (EVP_MAC_init(h_->cmac, nullptr, 0, nullptr) != 1) return -1;
    if (ssc.size() > 0 && EVP_MAC_update(h_->cmac, ssc.data(), ssc.size()) != 1) return -1;
    if (length > 0 && EVP_MAC_update(h_->cmac, data, length) != 1) return -1;
    if (pad && EVP_MAC_update(h_->cmac, kPadding, 16 - covered % 16) != 1) return -1;
    unsigned char full[EVP_MAX_BLOCK_LENGTH];
    size_t written = 0;
    const int ok = EVP_MAC_final(h_->cmac, full, &written, sizeof(full));
    if (ok == 1 && written >= 8) std::memcpy(mac, full, 8);
    OPENSSL_cleanse(full, sizeof(full));
    return ok == 1 && written >= 8 ? 0 : -1;
}

int digest(Digest algorithm, const std::vector<Buffer>& parts, Buffer& out)
{
    const MW_Security::data_format format = algorithm == DIGEST_SHA1     ? MW_Security::HASH_SHA1
                                            : algorithm == DIGEST_SHA256 ? MW_Security::HASH_SHA256
                                                                         : MW_Security::HASH_UNKNOWN;
    if (format == MW_Security::HASH_UNKNOWN) return -2;
    return MW_Security::hashValuesToKey(format, parts, out);
}

int aesCbc(bool encrypt, int cipher, const Buffer& key, const Buffer& iv, const Buffer& in, Buffer& out)
{
    if (cipher < 2 || cipher > 4) return -2;
    const auto algorithm = static_cast<MW_Security::encipherment_algorithm>(cipher);
    return encrypt ? MW_Security::encryptValue(algorithm, key, iv, in, out)
                   : MW_Security::decryptValue(algorithm, key, iv, in, out);
}

int des3Cbc(bool encrypt, const Buffer& key, const Buffer& in, Buffer& out)
{
    if (key.size() < 16 || in.size() == 0 || in.size() % 8 != 0) return -1;
    Buffer iv;
    iv.resize(8);
    Buffer result;
    result.resize(in.size());
    Buffer source(in);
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
    if (cipher < 2 || cipher > 4) return -2;
    return MW_Security::crypto_cmac(static_cast<MW_Security::encipherment_algorithm>(cipher), key, data, mac);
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

void appendBytes(Buffer& out, const unsigned char* p, size_t n)
{
    if (n == 0) return;
    const size_t old = out.size();
    out.resize(old + n);
    for (size_t i = 0; i < n; ++i) out[old + i] = p[i];
}

void appendBuffer(Buffer& out, const Buffer& in)
{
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
    if (count > in.size() - offset) count = in.size() - offset;
    return fromBytes(&in[0] + offset, count);
}

void wipe(Buffer& b)
{
    b.clear();
}

}  // namespace MW_SCCrypto
