/*
 * Supplies the channel's random bytes, X25519 key agreement, SHA-256 and AES-256-GCM, on top of
 * libsodium and OpenSSL. Functions with an output vector empty it on failure and answer false, so
 * the result must be checked before the output is used. For GCM, sodiumGcm picks the library at
 * each call from the process-wide switch and what the processor offers; both produce the same
 * nonce, ciphertext and tag layout, so a message sealed through one opens through the other.
 */
#include "Queue/queuecrypto.h"

#include <openssl/evp.h>
#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

namespace MW_QueueCrypto {

namespace {

// The first call decides for the whole process: the static is set once, and a failed start is not
// tried again.
bool sodiumReady()
{
    // sodium_init is safe to call from several threads and again; 0 or 1 is ready.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The switch guards no other data, so relaxed loads and stores are enough.
std::atomic<bool> g_opensslGcm{false};

bool sodiumGcm()
{
    // The order matters: libsodium detects the processor's features in sodium_init, so
    // availability is asked only after that.
    return !g_opensslGcm.load(std::memory_order_relaxed) && sodiumReady() && crypto_aead_aes256gcm_is_available() == 1;
}

const EVP_CIPHER* opensslGcm()
{
    // Fetched once and kept for the life of the process, which spares a lookup for each message.
    // If the fetch fails, the built-in cipher object serves.
    static const EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_256_gcm();
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL's AES-256-GCM over body = text | tag (encrypting: text in, tag out;
// decrypting: tag in, text replaced by the plain text).
bool opensslStep(bool encrypt, const SecureVector<unsigned char>& key, const unsigned char* nonce,
                 const SecureVector<unsigned char>& ad, const unsigned char* in, size_t length, unsigned char* out,
                 unsigned char* tag)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0, last = 0;
    // The steps must run in this order: key and nonce, additional data (no output buffer), text,
    // then the tag. Decrypting sets the tag before the final step, which checks it; encrypting can
    // read it only afterwards. No nonce length is set, so GCM's default of 12 bytes applies. When
    // decrypting, out already holds unverified text before the final step, so the caller must
    // discard it on false.
    return ctx && EVP_CipherInit_ex(ctx.get(), opensslGcm(), nullptr, key.data(), nonce, encrypt ? 1 : 0) == 1 &&
           EVP_CipherUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1 &&
           EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(length)) == 1 &&
           (encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag) == 1) &&
           EVP_CipherFinal_ex(ctx.get(), out + n, &last) == 1 && static_cast<size_t>(n + last) == length &&
           (!encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, tag) == 1);
}

}  // namespace

bool randomBytes(unsigned char* out, size_t n)
{
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the rest is
    // asked for again. Any other failure returns false, with out possibly filled in part.
    while (got < n) {
        const ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool x25519Public(const SecureVector<unsigned char>& privateKey, SecureVector<unsigned char>& publicValue)
{
    publicValue.clear();
    if (privateKey.size() != kX25519Length || !sodiumReady()) return false;
    publicValue.resize(kX25519Length);
    // libsodium clamps the private key itself, so any 32 random bytes will do as one.
    if (crypto_scalarmult_curve25519_base(publicValue.data(), privateKey.data()) != 0) {
        publicValue.clear();
        return false;
    }
    return true;
}

bool x25519Shared(const SecureVector<unsigned char>& privateKey, const SecureVector<unsigned char>& peer,
                  SecureVector<unsigned char>& shared)
{
    shared.clear();
    // libsodium takes bare pointers without lengths, so both sizes must be checked before the
    // call.
    if (privateKey.size() != kX25519Length || peer.size() != kX25519Length || !sodiumReady()) return false;
    shared.resize(kX25519Length);
    // libsodium refuses a point of small order and a secret of all zeros (-1).
    if (crypto_scalarmult_curve25519(shared.data(), privateKey.data(), peer.data()) != 0 ||
        sodium_is_zero(shared.data(), kX25519Length)) {
        shared.clear();
        return false;
    }
    return true;
}

bool sha256(const SecureVector<unsigned char>& data, SecureVector<unsigned char>& digest)
{
    // The digest is resized before data is read, so the two must not be the same object.
    digest.resize(crypto_hash_sha256_BYTES);
    unsigned int n = 0;
    const bool ok = sodiumReady()
                        ? crypto_hash_sha256(digest.data(), data.data(), data.size()) == 0
                        : EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr) == 1 &&
                              n == crypto_hash_sha256_BYTES;
    if (!ok) digest.clear();
    return ok;
}

bool gcmSeal(const SecureVector<unsigned char>& key, const SecureVector<unsigned char>& ad,
             const SecureVector<unsigned char>& plain, SecureVector<unsigned char>& sealed)
{
    sealed.clear();
    if (key.size() != kKeyLength) return false;
    // The parts lie in one buffer and are written in place: 100 bytes of text make 12 + 100 + 16 =
    // 128, with the body at 12 and the tag at 112.
    sealed.resize(kNonceLength + plain.size() + kTagLength);
    unsigned char* nonce = sealed.data();
    unsigned char* body = nonce + kNonceLength;
    unsigned char* tag = body + plain.size();
    // A nonce must not repeat under one key, or GCM loses both secrecy and authentication; without
    // fresh random bytes nothing is sealed.
    bool ok = randomBytes(nonce, kNonceLength);
    if (ok && sodiumGcm()) {
        unsigned long long tagLength = 0;
        ok = crypto_aead_aes256gcm_encrypt_detached(body, tag, &tagLength, plain.data(), plain.size(), ad.data(),
                                                    ad.size(), nullptr, nonce, key.data()) == 0 &&
             tagLength == kTagLength;
    } else if (ok) {
        ok = opensslStep(true, key, nonce, ad, plain.data(), plain.size(), body, tag);
    }
    if (!ok) sealed.clear();
    return ok;
}

bool gcmOpen(const SecureVector<unsigned char>& key, const SecureVector<unsigned char>& ad,
             const SecureVector<unsigned char>& sealed, SecureVector<unsigned char>& plain)
{
    plain.clear();
    if (key.size() != kKeyLength || sealed.size() < kNonceLength + kTagLength) return false;
    // The size check above keeps this from wrapping below zero. Exactly 28 bytes is a sealed empty
    // text: it opens with true and an empty plain, so only the return value tells it from a
    // failure.
    const size_t length = sealed.size() - kNonceLength - kTagLength;
    const unsigned char* nonce = sealed.data();
    const unsigned char* body = nonce + kNonceLength;
    unsigned char tag[kTagLength];
    // The input is const, while opensslStep takes a writable tag for both directions, hence the
    // copy.
    std::copy(body + length, body + length + kTagLength, tag);
    plain.resize(length);
    bool ok;
    if (sodiumGcm()) {
        ok = crypto_aead_aes256gcm_decrypt_detached(plain.data(), nullptr, body, length, tag, ad.data(), ad.size(),
                                                    nonce, key.data()) == 0;
    } else {
        ok = opensslStep(false, key, nonce, ad, body, length, plain.data(), tag);
    }
    if (!ok) plain.clear();  // wiped: nothing of a text that failed its tag stays
    return ok;
}

bool gcmIsSodiums()
{
    return sodiumGcm();
}

// Takes effect from the next seal or open. Key agreement and digests do not look at this switch.
void useOpensslGcm(bool on)
{
    g_opensslGcm.store(on, std::memory_order_relaxed);
}

}  // namespace MW_QueueCrypto
