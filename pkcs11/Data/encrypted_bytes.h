#pragma once
// A small byte buffer for a long-lived secret: the security officer's PIN that a
// slot keeps after an SO login until C_InitPIN needs it as PUK, and the user's PIN
// kept while the user is logged in, for a login the card loses to another program.
//
// The content is kept XOR-masked with one process-wide random key of 32 bytes
// (stored byte i = content byte i XOR key[i & 31]). The key lives only in
// OpenSSL's secure heap; it is made on first need and wiped at process exit. This
// is a light obfuscation of a secret in ordinary memory, not encryption: whoever
// can read the process can read the key too.
//
// Fails closed: when the secure heap is not set up or gives no memory, or the
// random generator fails, assign() and append() store nothing and answer
// CKR_HOST_MEMORY, so a secret is never kept in the clear. The secure heap belongs
// to the process (the card library sets it up); nothing here ends it.
//
// Every byte the buffer lets go is overwritten first (SecureVector). Not
// synchronised: callers hold the library lock. The key itself is made under a
// lock of its own.
#include <cstddef>
#include <cstdint>

#include "Data/bytes.h"
#include "cryptoki.h"

class MW_EncryptedBytes {
public:
    static constexpr size_t KEY_SIZE = 32;

    MW_EncryptedBytes() = default;
    MW_EncryptedBytes(const MW_EncryptedBytes&) = default;
    MW_EncryptedBytes& operator=(const MW_EncryptedBytes&) = default;
    ~MW_EncryptedBytes() = default;

    // Replaces the content by the n bytes at p, masked. CKR_HOST_MEMORY without a
    // key (the buffer is then empty), CKR_ARGUMENTS_BAD for a null p with n > 0.
    CK_RV assign(const unsigned char* p, size_t n);
    CK_RV assign(const SecureVector<unsigned char>& v) { return assign(v.data(), v.size()); }

    // Appends the content of other, masked at its new positions.
    CK_RV append(const MW_EncryptedBytes& other);

    // The content in the clear, in a zeroising vector; the buffer stays masked.
    SecureVector<unsigned char> dataVector() const;

    // Wipes the content; size 0.
    void clear() { stored_.clear(); }

    size_t size() const { return stored_.size(); }
    bool empty() const { return stored_.empty(); }
    // True while content is held: stored content is always masked.
    bool isEncrypted() const { return !stored_.empty(); }
    // The stored, masked bytes.
    const unsigned char* data() const { return stored_.data(); }

    // Equal content gives equal stored bytes, the key being process-wide.
    bool operator==(const MW_EncryptedBytes& other) const;
    bool operator!=(const MW_EncryptedBytes& other) const { return !(*this == other); }

    // Makes the key when there is none yet; false when no secure memory or no
    // random bytes could be had (tried again on the next call).
    static bool initKey();

private:
    static unsigned char mask(size_t index);

    SecureVector<unsigned char> stored_;
};
