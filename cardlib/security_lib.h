#pragma once
// The card library's one gateway to libcrypto for hashing and symmetric
// cryptography: SHA-1/SHA-2 digests (incremental or over a list of parts),
// AES-CBC without padding, AES-CMAC, the ISO/IEC 9797-1 MAC algorithm 3 with DES
// (retail MAC), two-key triple DES in CBC mode, a cyclic XOR, random bytes, and
// the hash identifiers the EMSA-PKCS1-v1_5 encoder builds its DigestInfo from.
//
// Every operation but the two length lookups returns 0 for success or a small
// negative code. The operations that take key or data buffers exist for plain
// byte vectors and for SecureVector with identical behaviour; the SecureVector
// forms never copy secrets into buffers that are not wiped afterwards.
// All operations are reentrant; one securityCtx is used by one thread at a time.
#include <cstddef>
#include <map>
#include <vector>

#include <openssl/types.h>

#include "Data/bytes.h"

class MW_Security {
public:
    // Hash selector.
    enum data_format {
        HASH_UNKNOWN = 1,
        HASH_SHA1 = 2,
        HASH_SHA224 = 4,
        HASH_SHA256 = 8,
        HASH_SHA384 = 16,
        HASH_SHA512 = 32,
    };

    enum padding_type {
        PADDING_NONE = 1,
        PADDING_PKCS1 = 2,
        PADDING_PSS = 4,
    };

    // AES-CBC selector (key of 16, 24 or 32 bytes).
    enum encipherment_algorithm {
        CIPHER_AES_128_CBC = 2,
        CIPHER_AES_192_CBC = 3,
        CIPHER_AES_256_CBC = 4,
    };

    // State of one incremental hash. The digest context is owned by the record:
    // created by hashValuesInit, freed by hashValuesFinal, by every failure and by
    // the destructor. Not copyable.
    struct securityCtx {
        EVP_MD_CTX* ctx = nullptr;
        data_format format = HASH_UNKNOWN;

        securityCtx() = default;
        securityCtx(const securityCtx&) = delete;
        securityCtx& operator=(const securityCtx&) = delete;
        ~securityCtx();
    };

    // Content octets of each hash's object identifier (no tag, no length),
    // iterated in ascending format order.
    static const std::map<data_format, std::vector<unsigned char>> hash_OID;

    // Incremental hashing.
    // OpenSSL's digest of a hash format (SHA-1 to SHA-512); nullptr for any other.
    static const EVP_MD* digestOf(data_format format);
    static int hashValuesInit(securityCtx& ctx, data_format format);
    static int hashValuesUpdate(securityCtx& ctx, const std::vector<std::vector<unsigned char>>& parts);
    static int hashValuesFinal(securityCtx& ctx, std::vector<unsigned char>& digest);

    // Digest of the parts joined in order (nothing added between or after them).
    static int hashValuesToKey(data_format format, const std::vector<std::vector<unsigned char>>& parts,
                               std::vector<unsigned char>& digest);
    static int hashValuesToKey(data_format format, const std::vector<SecureVector<unsigned char>>& parts,
                               SecureVector<unsigned char>& digest);

    // AES-CBC without padding. The first 16/24/32 key bytes are used (a shorter key
    // or an IV shorter than 16 bytes gives -1); the data must be a whole number of
    // 16-byte blocks (-6 otherwise). The IV is not changed. On failure the output
    // is emptied.
    static int encryptValue(encipherment_algorithm algorithm, const std::vector<unsigned char>& key,
                            const std::vector<unsigned char>& iv, const std::vector<unsigned char>& data,
                            std::vector<unsigned char>& output);
    static int encryptValue(encipherment_algorithm algorithm, const SecureVector<unsigned char>& key,
                            const SecureVector<unsigned char>& iv, const SecureVector<unsigned char>& data,
                            SecureVector<unsigned char>& output);
    static int decryptValue(encipherment_algorithm algorithm, const std::vector<unsigned char>& key,
                            const std::vector<unsigned char>& iv, const std::vector<unsigned char>& data,
                            std::vector<unsigned char>& output);
    static int decryptValue(encipherment_algorithm algorithm, const SecureVector<unsigned char>& key,
                            const SecureVector<unsigned char>& iv, const SecureVector<unsigned char>& data,
                            SecureVector<unsigned char>& output);

    // AES-CMAC (NIST SP 800-38B), full 16 bytes. The key must have exactly the
    // algorithm's length (-3 otherwise).
    static int crypto_cmac(encipherment_algorithm algorithm, const std::vector<unsigned char>& key,
                           const std::vector<unsigned char>& data, std::vector<unsigned char>& output);
    static int crypto_cmac(encipherment_algorithm algorithm, const SecureVector<unsigned char>& key,
                           const SecureVector<unsigned char>& data, SecureVector<unsigned char>& output);

    // ISO/IEC 9797-1 MAC algorithm 3 with DES: CBC under K1 (key bytes 0-7) from
    // the IV, last block deciphered under K2 (bytes 8-15) and enciphered under K1.
    // The data comes padded by the caller (a positive multiple of 8 bytes). The IV
    // is overwritten with the last CBC block under K1; the output is 8 bytes.
    static int crypto_mac(const std::vector<unsigned char>& key, std::vector<unsigned char>& iv,
                          const std::vector<unsigned char>& data, std::vector<unsigned char>& output);
    static int crypto_mac(const SecureVector<unsigned char>& key, SecureVector<unsigned char>& iv,
                          const SecureVector<unsigned char>& data, SecureVector<unsigned char>& output);

    // Two-key triple DES (K1, K2, K1) in CBC mode without padding. Mode 1
    // enciphers `plaintext` into `ciphertext`, mode 0 deciphers `ciphertext` into
    // `plaintext`; both are sized by the caller to the same multiple of 8. The IV
    // (8 bytes) is overwritten with the chaining value after the last block.
    static int crypto_des(const std::vector<unsigned char>& key, std::vector<unsigned char>& ciphertext,
                          std::vector<unsigned char>& plaintext, std::vector<unsigned char>& iv, int mode);
    static int crypto_des(const SecureVector<unsigned char>& key, SecureVector<unsigned char>& ciphertext,
                          SecureVector<unsigned char>& plaintext, SecureVector<unsigned char>& iv, int mode);

    // output[i] = data[i] ^ key[i % key.size()]; the same call enciphers and deciphers.
    static int encryptdecryptXOR(std::vector<unsigned char> key, std::vector<unsigned char> data,
                                 std::vector<unsigned char>& output);

    // Fills the buffer with `length` bytes from the library's random generator.
    static int generateKey(size_t length, unsigned char* buffer);

    // Digest length of a format (20, 28, 32, 48, 64), 0 for any other value.
    static int alghoritmLenOutput(data_format format);
    // Format of a digest length; HASH_UNKNOWN for any other length.
    static data_format getHashAlghorithmByLength(long length);
};
