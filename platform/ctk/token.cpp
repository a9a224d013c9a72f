/*
 * Implements the token layer's common behaviour: parsing certificates, publishing keychain items,
 * forwarding card calls and giving drivers default answers. A parsed certificate is shared by the
 * items built from it; a fill puts those items in a token's contents, where lookups by object id
 * find them and from where they are copied to the keychain store. Filling and attaching may come
 * in either order, because attaching publishes what is already there. Each item guards its label,
 * constraints and flags with its own mutex, while the contents use another for the item list and
 * the store link.
 */
#include "ctk/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <set>

#include "ctk/keychain.h"

namespace kelvanor {
namespace ctk {
namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

// Uses OPENSSL_cleanse because a compiler may drop a plain memset on memory that is about to be
// freed. The size is in bytes, so WipingAllocator multiplies its element count by sizeof(T) first.
void wipeMemory(void* p, std::size_t n)
{
    if (p && n) OPENSSL_cleanse(p, n);
}

// Null gives an empty text. The terminating zero is not copied: "1234" yields four chars, so
// readers must use size() and not treat data() as a C string.
SecretText secretText(const char* utf8)
{
    SecretText out;
    if (utf8) out.assign(utf8, utf8 + std::strlen(utf8));
    return out;
}

// Overwrites all three fields, so a reused error object loses its earlier description when the
// caller passes none.
void setTokenError(TokenError* error, long code, std::string description)
{
    if (!error) return;
    error->domain = kTokenErrorDomain;
    error->code = code;
    error->description = std::move(description);
}

// ---- certificates -------------------------------------------------------------

std::shared_ptr<const Certificate> Certificate::fromDer(const Bytes& der)
{
    if (der.empty()) return nullptr;
    // d2i_X509 advances this pointer past what it parsed, which is what makes the trailing-bytes
    // check possible: with a 900-byte certificate in a 902-byte buffer, p stops two bytes short of
    // the end and the input is refused.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // One certificate and nothing after it: trailing bytes are a broken file.
    if (!x509 || p != der.data() + der.size()) return nullptr;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(X509_get_pubkey(x509.get()));
    if (!key) return nullptr;

    auto cert = std::shared_ptr<Certificate>(new Certificate());
    cert->der_ = der;
    // The first call only measures. The second writes and moves its pointer to the end of the
    // output, hence the separate out variable; a length differing from the measured one counts as
    // failure.
    int len = i2d_PUBKEY(key.get(), nullptr);
    if (len <= 0) return nullptr;
    cert->publicKeyInfo_.resize(static_cast<std::size_t>(len));
    unsigned char* out = cert->publicKeyInfo_.data();
    if (i2d_PUBKEY(key.get(), &out) != len) return nullptr;
    // Another key type leaves keyType_ empty but still gives a certificate. It can be published as
    // a certificate item, while TokenKeychainKey::make refuses it.
    switch (EVP_PKEY_get_base_id(key.get())) {
        case EVP_PKEY_RSA: cert->keyType_ = "RSA"; break;
        case EVP_PKEY_EC: cert->keyType_ = "EC"; break;
        default: break;
    }
    cert->keyBits_ = static_cast<unsigned>(EVP_PKEY_get_bits(key.get()));
    // Hashes only the contents of the key's bit string, without the algorithm identifier, so the
    // 20-byte result differs from a SHA-1 over publicKeyInfo_.
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x509.get());
    if (bits) {
        cert->publicKeyHash_.resize(SHA_DIGEST_LENGTH);
        SHA1(bits->data, static_cast<std::size_t>(bits->length), cert->publicKeyHash_.data());
    }
    return cert;
}

// ---- keychain items ------------------------------------------------------------

std::string TokenKeychainItem::label() const
{
    // Returns a copy made under the lock; a reference could be read while another thread replaces
    // the label.
    std::lock_guard<std::mutex> lock(mutex_);
    return label_;
}

void TokenKeychainItem::setLabel(std::string label)
{
    std::lock_guard<std::mutex> lock(mutex_);
    label_ = std::move(label);
}

TokenConstraints TokenKeychainItem::constraints() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return constraints_;
}

void TokenKeychainItem::setConstraints(TokenConstraints constraints)
{
    std::lock_guard<std::mutex> lock(mutex_);
    constraints_ = std::move(constraints);
}

std::shared_ptr<TokenKeychainCertificate> TokenKeychainCertificate::make(std::shared_ptr<const Certificate> certificate,
                                                                         Bytes objectID)
{
    if (!certificate || objectID.empty()) return nullptr;
    return std::shared_ptr<TokenKeychainCertificate>(
        new TokenKeychainCertificate(std::move(certificate), std::move(objectID)));
}

std::shared_ptr<TokenKeychainKey> TokenKeychainKey::make(std::shared_ptr<const Certificate> certificate, Bytes objectID)
{
    if (!certificate || objectID.empty() || certificate->keyType().empty()) return nullptr;
    return std::shared_ptr<TokenKeychainKey>(new TokenKeychainKey(std::move(certificate), std::move(objectID)));
}

// Defines one locked getter and setter per flag. Each call locks separately, so a reader can see
// one of two successive flag changes without the other.
#define KELVANOR_CTK_FLAG(getter, setter, field)  \
    bool TokenKeychainKey::getter() const         \
    {                                             \
        std::lock_guard<std::mutex> lock(mutex_); \
        return field;                             \
    }                                             \
    void TokenKeychainKey::setter(bool v)         \
    {                                             \
        std::lock_guard<std::mutex> lock(mutex_); \
        field = v;                                \
    }
KELVANOR_CTK_FLAG(canSign, setCanSign, sign_)
KELVANOR_CTK_FLAG(canDecrypt, setCanDecrypt, decrypt_)
KELVANOR_CTK_FLAG(canPerformKeyExchange, setCanPerformKeyExchange, keyExchange_)
KELVANOR_CTK_FLAG(suitableForLogin, setSuitableForLogin, login_)
#undef KELVANOR_CTK_FLAG

// ---- keychain contents ----------------------------------------------------------

void TokenKeychainContents::fillWithItems(TokenKeychainItems items)
{
    TokenKeychainItems kept;
    // Ids are compared across both kinds, so a certificate and a key with the same id count as
    // repeats. Items with ids 01, 02, 01 and a null pointer reduce to the first two.
    std::set<Bytes> seen;
    for (auto& item : items) {
        // An object id names one item of the token; a repeat would make lookups
        // ambiguous, so the first item with an id wins.
        if (item && seen.insert(item->objectID()).second) kept.push_back(std::move(item));
    }
    // Must be built before kept is moved into items_ below.
    std::vector<ListedItem> listed;
    for (const auto& item : kept) listed.push_back(listedItem(*item));

    // The store follows under the contents' lock, so a fill never lands after the
    // host detached the token and emptied its entries.
    std::lock_guard<std::mutex> lock(mutex_);
    items_ = std::move(kept);
    // With no live store only items_ changes. An empty fill is still passed on, replacing the
    // earlier entries with nothing. The mutex is held and not recursive, so replace must not call
    // back into these contents.
    if (auto store = store_.lock()) store->replace(reader_, instanceID_, std::move(listed));
}

// Copies the list but shares the items: a later fill does not alter the returned list, whereas a
// label change shows through it.
TokenKeychainItems TokenKeychainContents::items() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
}

// The kind check is what makes the static cast valid. An id held by a certificate item therefore
// reports OBJECT_NOT_FOUND here. On success the error is left untouched.
std::shared_ptr<TokenKeychainKey> TokenKeychainContents::keyForObjectID(const Bytes& objectID, TokenError* error) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& item : items_)
        if (item->kind() == TokenKeychainItem::Kind::Key && item->objectID() == objectID)
            return std::static_pointer_cast<TokenKeychainKey>(item);
    setTokenError(error, TOKEN_ERR_OBJECT_NOT_FOUND);
    return nullptr;
}

std::shared_ptr<TokenKeychainCertificate> TokenKeychainContents::certificateForObjectID(const Bytes& objectID,
                                                                                        TokenError* error) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& item : items_)
        if (item->kind() == TokenKeychainItem::Kind::Certificate && item->objectID() == objectID)
            return std::static_pointer_cast<TokenKeychainCertificate>(item);
    setTokenError(error, TOKEN_ERR_OBJECT_NOT_FOUND);
    return nullptr;
}

// Publishes items that were filled before the store was known. The store is kept only as a weak
// pointer, so the contents do not prolong its life.
void TokenKeychainContents::attach(std::shared_ptr<KeychainStore> store, std::string reader, std::string instanceID)
{
    std::lock_guard<std::mutex> lock(mutex_);
    store_ = store;
    reader_ = std::move(reader);
    instanceID_ = std::move(instanceID);
    std::vector<ListedItem> listed;
    for (const auto& item : items_) listed.push_back(listedItem(*item));
    // Unlike a fill, attaching with no items makes no call to the store.
    if (store && !listed.empty()) store->replace(reader_, instanceID_, std::move(listed));
}

// Waits for a fill that is already publishing; later fills then reach no store. The items stay
// readable here, and removing the store's entries is left to the caller.
void TokenKeychainContents::detach()
{
    std::lock_guard<std::mutex> lock(mutex_);
    store_.reset();
}

// ---- cards, tokens, sessions -------------------------------------------------------

void SlotSmartCard::setContext(bool value)
{
    if (card_) card_->setContext(value);
}

// Without a card the reply runs before this call returns, so callers must not hold a lock that
// their callback also takes.
void SlotSmartCard::beginSession(std::function<void(int)> reply)
{
    if (!card_) {
        reply(ERR_TOKEN_NOT_FOUND);
        return;
    }
    card_->beginSession(std::move(reply));
}

void SlotSmartCard::endSession()
{
    if (card_) card_->endSession();
}

void SlotSmartCard::transmitRequest(const std::vector<uint8_t>& command,
                                    std::function<void(std::vector<uint8_t>, int)> reply)
{
    if (!card_) {
        reply({}, ERR_TOKEN_NOT_FOUND);
        return;
    }
    card_->transmitRequest(command, std::move(reply));
}

// The driver is stored weakly, so a token does not keep it alive and tokenDriver() can return
// null.
SmartCardToken::SmartCardToken(std::shared_ptr<SlotSmartCard> card, Bytes aid, std::string instanceID,
                               std::shared_ptr<SmartCardTokenDriver> driver)
    : card_(std::move(card)), aid_(std::move(aid)), instanceID_(std::move(instanceID)), driver_(driver)
{
}

std::shared_ptr<TokenSession> SmartCardToken::createSession(TokenError* error)
{
    setTokenError(error, TOKEN_ERR_NOT_IMPLEMENTED);
    return nullptr;
}

// The base version contacts no card and simply succeeds, so an operation that has to verify a PIN
// must override it.
bool TokenAuthOperation::finish(TokenError* error)
{
    (void)error;
    return true;
}

std::shared_ptr<TokenAuthOperation> TokenSession::beginAuth(int operation, const TokenConstraint& constraint,
                                                            TokenError* error)
{
    (void)operation;
    (void)constraint;
    setTokenError(error, TOKEN_ERR_NOT_IMPLEMENTED);
    return nullptr;
}

// A refusal here carries no error, unlike the other defaults below, which set NOT_IMPLEMENTED.
bool TokenSession::supportsOperation(int operation, const Bytes& keyObjectID, const TokenKeyAlgorithm& algorithm)
{
    (void)operation;
    (void)keyObjectID;
    (void)algorithm;
    return false;
}

// Failure is nullopt, which callers can tell apart from a result that is present but empty.
std::optional<Bytes> TokenSession::signData(const Bytes& data, const Bytes& keyObjectID,
                                            const TokenKeyAlgorithm& algorithm, TokenError* error)
{
    (void)data;
    (void)keyObjectID;
    (void)algorithm;
    setTokenError(error, TOKEN_ERR_NOT_IMPLEMENTED);
    return std::nullopt;
}

std::optional<Bytes> TokenSession::decryptData(const Bytes& ciphertext, const Bytes& keyObjectID,
                                               const TokenKeyAlgorithm& algorithm, TokenError* error)
{
    (void)ciphertext;
    (void)keyObjectID;
    (void)algorithm;
    setTokenError(error, TOKEN_ERR_NOT_IMPLEMENTED);
    return std::nullopt;
}

std::optional<Bytes> TokenSession::performKeyExchange(const Bytes& otherPartyPublicKey, const Bytes& keyObjectID,
                                                      const TokenKeyAlgorithm& algorithm,
                                                      const KeyExchangeParameters& parameters, TokenError* error)
{
    (void)otherPartyPublicKey;
    (void)keyObjectID;
    (void)algorithm;
    (void)parameters;
    setTokenError(error, TOKEN_ERR_NOT_IMPLEMENTED);
    return std::nullopt;
}

}  // namespace ctk
}  // namespace kelvanor
