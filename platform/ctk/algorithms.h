#pragma once
// Key algorithms and operations of the token layer: the ids a keychain client
// asks a token session for, and the operation kinds a key item allows.
//
// The algorithm ids are the platform's key-algorithm constants without their
// "kSecKeyAlgorithm" prefix, in one fixed order (the list below); their names are
// the ids' own names (keyAlgorithmName(KeyAlgorithm::RSASignatureRaw) is
// "RSASignatureRaw"). A TokenKeyAlgorithm is what a session receives: the
// algorithm the client asked for and the ones it may be turned into.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kelvanor {
namespace ctk {

// Operation kinds, as the platform numbers them.
enum TokenOperation {
    OPERATION_NONE = 0,
    OPERATION_READ_DATA = 1,
    OPERATION_SIGN_DATA = 2,
    OPERATION_DECRYPT_DATA = 3,
    OPERATION_PERFORM_KEY_EXCHANGE = 4,
};

// The 76 key algorithms, in the platform's order.
#define KELVANOR_CTK_HASHES(X, prefix, suffix) \
    X(prefix##SHA1##suffix)                    \
    X(prefix##SHA224##suffix) X(prefix##SHA256##suffix) X(prefix##SHA384##suffix) X(prefix##SHA512##suffix)
#define KELVANOR_CTK_KEY_ALGORITHMS(X)                          \
    X(RSASignatureRaw)                                          \
    X(RSASignatureDigestPKCS1v15Raw)                            \
    KELVANOR_CTK_HASHES(X, RSASignatureDigestPKCS1v15, )        \
    KELVANOR_CTK_HASHES(X, RSASignatureMessagePKCS1v15, )       \
    KELVANOR_CTK_HASHES(X, RSASignatureDigestPSS, )             \
    KELVANOR_CTK_HASHES(X, RSASignatureMessagePSS, )            \
    X(ECDSASignatureRFC4754)                                    \
    X(ECDSASignatureDigestX962)                                 \
    KELVANOR_CTK_HASHES(X, ECDSASignatureDigestX962, )          \
    KELVANOR_CTK_HASHES(X, ECDSASignatureMessageX962, )         \
    X(RSAEncryptionRaw)                                         \
    X(RSAEncryptionPKCS1)                                       \
    KELVANOR_CTK_HASHES(X, RSAEncryptionOAEP, )                 \
    KELVANOR_CTK_HASHES(X, RSAEncryptionOAEP, AESGCM)           \
    KELVANOR_CTK_HASHES(X, ECIESEncryptionStandardX963, AESGCM) \
    KELVANOR_CTK_HASHES(X, ECIESEncryptionCofactorX963, AESGCM) \
    X(ECDHKeyExchangeStandard)                                  \
    KELVANOR_CTK_HASHES(X, ECDHKeyExchangeStandardX963, )       \
    X(ECDHKeyExchangeCofactor)                                  \
    KELVANOR_CTK_HASHES(X, ECDHKeyExchangeCofactorX963, )       \
    X(ECIESEncryptionStandardVariableIVX963SHA224AESGCM)        \
    X(ECIESEncryptionStandardVariableIVX963SHA256AESGCM)        \
    X(ECIESEncryptionStandardVariableIVX963SHA384AESGCM)        \
    X(ECIESEncryptionStandardVariableIVX963SHA512AESGCM)        \
    X(ECIESEncryptionCofactorVariableIVX963SHA224AESGCM)        \
    X(ECIESEncryptionCofactorVariableIVX963SHA256AESGCM)        \
    X(ECIESEncryptionCofactorVariableIVX963SHA384AESGCM)        \
    X(ECIESEncryptionCofactorVariableIVX963SHA512AESGCM)

enum class KeyAlgorithm : int {
#define KELVANOR_CTK_ENUM(name) name,
    KELVANOR_CTK_KEY_ALGORITHMS(KELVANOR_CTK_ENUM)
#undef KELVANOR_CTK_ENUM
};

constexpr std::size_t kKeyAlgorithmCount = 76;

// Every algorithm, in the order above.
const std::array<KeyAlgorithm, kKeyAlgorithmCount>& allKeyAlgorithms();
// "RSASignatureRaw" and so on; empty for a value outside the list.
std::string keyAlgorithmName(KeyAlgorithm algorithm);
// The algorithm of that name, or nothing.
std::optional<KeyAlgorithm> keyAlgorithmFromName(const std::string& name);

// The algorithm handed to a session. isAlgorithm: it is exactly that algorithm.
// supportsAlgorithm: it is that algorithm or can be turned into it (a message
// signature the client may hash first, for instance).
class TokenKeyAlgorithm {
public:
    explicit TokenKeyAlgorithm(KeyAlgorithm algorithm, std::vector<KeyAlgorithm> convertibleTo = {})
        : algorithm_(algorithm), convertibleTo_(std::move(convertibleTo))
    {
    }
    KeyAlgorithm algorithm() const { return algorithm_; }
    bool isAlgorithm(KeyAlgorithm other) const { return other == algorithm_; }
    bool supportsAlgorithm(KeyAlgorithm other) const;

private:
    KeyAlgorithm algorithm_;
    std::vector<KeyAlgorithm> convertibleTo_;
};

}  // namespace ctk
}  // namespace kelvanor
