#include "Data/encrypted_bytes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <mutex>

#include "Common/trace.h"

MW_TRACE_SOURCE("Data/encrypted_bytes", MW_ErrorDomain::Library);

namespace {

// The process-wide key: a block of the secure heap, wiped and given back at exit.
// The secure heap itself is left as it is for the rest of the process.
struct Key {
    std::mutex mutex;
    unsigned char* bytes = nullptr;

    ~Key()
    {
        if (bytes != nullptr && CRYPTO_secure_malloc_initialized() && CRYPTO_secure_allocated(bytes))
            CRYPTO_secure_clear_free(bytes, MW_EncryptedBytes::KEY_SIZE, __FILE__, __LINE__);
        bytes = nullptr;
    }
};

Key keyInfo;

unsigned char* mem_alloc(size_t n)
{
    if (!CRYPTO_secure_malloc_initialized()) {
        MW_INFO(MW_LOG_PKCS11, "secure_malloc not initialized");
        return nullptr;
    }
    auto* p = static_cast<unsigned char*>(CRYPTO_secure_malloc(n, "Data/encrypted_bytes", __LINE__));
    if (p != nullptr && CRYPTO_secure_allocated(p)) {
        MW_INFO(MW_LOG_PKCS11, "secure_malloc success");
        return p;
    }
    // A block from outside the secure heap (its fallback to the ordinary heap) is
    // no place for the key.
    if (p != nullptr) CRYPTO_secure_clear_free(p, n, __FILE__, __LINE__);
    MW_ERROR("secure_malloc failed");
    return nullptr;
}

bool generateKey(unsigned char* buffer, int n)
{
    const int result = RAND_priv_bytes(buffer, n);
    if (result == 1) {
        MW_INFO(MW_LOG_PKCS11, "RAND_priv_bytes success, result=%i", result);
        return true;
    }
    MW_ERROR("RAND_priv_bytes failed, requested %i bytes, result=%i", n, result);
    return false;
}

}  // namespace

bool MW_EncryptedBytes::initKey()
{
    std::lock_guard<std::mutex> guard(keyInfo.mutex);
    if (keyInfo.bytes != nullptr) return true;
    unsigned char* block = mem_alloc(KEY_SIZE);
    if (block == nullptr) return false;
    if (!generateKey(block, static_cast<int>(KEY_SIZE))) {
        CRYPTO_secure_clear_free(block, KEY_SIZE, __FILE__, __LINE__);
        return false;
    }
    keyInfo.bytes = block;
    return true;
}

unsigned char MW_EncryptedBytes::mask(size_t index)
{
    return keyInfo.bytes[index & (KEY_SIZE - 1)];
}

CK_RV MW_EncryptedBytes::assign(const unsigned char* p, size_t n)
{
    stored_.clear();
    if (n == 0) return CKR_OK;
    if (p == nullptr) return CKR_ARGUMENTS_BAD;
    if (!initKey()) return CKR_HOST_MEMORY;
    stored_.resize(n);
    for (size_t i = 0; i < n; ++i) stored_[i] = p[i] ^ mask(i);
    return CKR_OK;
}

CK_RV MW_EncryptedBytes::append(const MW_EncryptedBytes& other)
{
    if (other.empty()) return CKR_OK;
    // Content is only ever stored masked, so other's bytes imply an existing key.
    if (!initKey()) return CKR_HOST_MEMORY;
    const size_t base = stored_.size();
    SecureVector<unsigned char> grown(stored_);
    grown.resize(base + other.size());
    for (size_t j = 0; j < other.size(); ++j) grown[base + j] = other.stored_[j] ^ mask(j) ^ mask(base + j);
    stored_ = grown;
    return CKR_OK;
}

SecureVector<unsigned char> MW_EncryptedBytes::dataVector() const
{
    SecureVector<unsigned char> out;
    if (stored_.empty()) return out;
    out.resize(stored_.size());
    for (size_t i = 0; i < stored_.size(); ++i) out[i] = stored_[i] ^ mask(i);
    return out;
}

bool MW_EncryptedBytes::operator==(const MW_EncryptedBytes& other) const
{
    if (size() != other.size()) return false;
    return CRYPTO_memcmp(stored_.data(), other.stored_.data(), size()) == 0;
}
