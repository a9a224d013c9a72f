#pragma once
// The cache channel's primitives (queue.h gives the protocol): X25519 (RFC 7748),
// SHA-256 and AES-256-GCM, and random bytes from the kernel.
//
// A process that only lists its cards uses no other cryptography, so these come from
// libsodium, which is ready at once: OpenSSL's first use of a kind of algorithm in a
// process builds its provider's tables (about 3 ms of a short process's life). Where the
// processor has no AES and carry-less multiplication instructions, which libsodium's
// AES-GCM needs, AES-256-GCM is OpenSSL's, and so is SHA-256 should libsodium fail to
// start. Every secret stays in a SecureVector; the functions leave their outputs empty
// when they fail.
#include <cstddef>

#include "Data/bytes.h"

namespace MW_QueueCrypto {

constexpr size_t kX25519Length = 32;
constexpr size_t kKeyLength = 32;
constexpr size_t kNonceLength = 12;
constexpr size_t kTagLength = 16;

// n bytes from the kernel's generator (getrandom); false when it cannot give them.
bool randomBytes(unsigned char* out, size_t n);

// The public value of a 32-byte private key.
bool x25519Public(const SecureVector<unsigned char>& privateKey, SecureVector<unsigned char>& publicValue);
// The 32-byte shared secret with the peer's public value; false when the value is not 32
// bytes or the secret would be all zeros (a point of small order).
bool x25519Shared(const SecureVector<unsigned char>& privateKey, const SecureVector<unsigned char>& peer,
                  SecureVector<unsigned char>& shared);

bool sha256(const SecureVector<unsigned char>& data, SecureVector<unsigned char>& digest);

// nonce | ciphertext | tag, with a fresh nonce; the key is 32 bytes.
bool gcmSeal(const SecureVector<unsigned char>& key, const SecureVector<unsigned char>& ad,
             const SecureVector<unsigned char>& plain, SecureVector<unsigned char>& sealed);
// The plain text of nonce | ciphertext | tag; false when it is shorter than nonce and tag
// or fails authentication.
bool gcmOpen(const SecureVector<unsigned char>& key, const SecureVector<unsigned char>& ad,
             const SecureVector<unsigned char>& sealed, SecureVector<unsigned char>& plain);

// For the tests: whether AES-256-GCM is libsodium's here, and a switch to OpenSSL's.
bool gcmIsSodiums();
void useOpensslGcm(bool on);

}  // namespace MW_QueueCrypto
