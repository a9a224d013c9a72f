#pragma once
// Tokens, keychain items, sessions and the PIN operation: the Linux token layer
// a smart-card token driver is written against.
//
// Who calls what:
//  - The token host (host.h) watches the slots and, for every card that comes
//    into a slot, asks the SmartCardTokenDriver for a token (createToken). It
//    drops the token and its published items when the card goes.
//  - A token publishes keychain items (certificates and keys) by filling its
//    keychain contents; the host's keychain store (keychain.h) lists them.
//  - A keychain client opens a TokenSession through the host (or the token),
//    asks supportsOperation, signs, deciphers or exchanges keys; a session that
//    needs the PIN answers AUTHENTICATION_NEEDED, and the client then asks
//    beginAuth for the operation that takes the PIN and calls finish.
//
// Errors: a failing call returns null / nothing and, when the caller passed an
// error pointer, fills it with the domain kTokenErrorDomain, a code of
// TokenErrorCode and an optional description. A call that fails without making an
// error leaves the pointer's error empty.
//
// Secrets: a PIN is held in SecretText, whose memory is wiped when it is freed;
// nothing in this layer writes a PIN to a log, a file or the bus.
//
// Threads: the host calls a driver from its watcher thread; clients call sessions
// from any thread. Keychain contents are safe to read and fill from any thread;
// sessions and operations are the driver's, which keeps its own locking.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ctk/algorithms.h"
#include "ctk/slots.h"

namespace kelvanor {
namespace ctk {

using Bytes = std::vector<uint8_t>;

// Memory that is wiped before it is given back.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&)
    {
    }
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n);
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const
    {
        return true;
    }
    template <typename U>
    bool operator!=(const WipingAllocator<U>&) const
    {
        return false;
    }
};
void wipeMemory(void* p, std::size_t n);
template <typename T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n)
{
    wipeMemory(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
}

// A PIN as the user typed it (UTF-8), never on the stack of a std::string.
using SecretText = std::vector<char, WipingAllocator<char>>;
SecretText secretText(const char* utf8);

// ---- errors -----------------------------------------------------------------

constexpr const char* kTokenErrorDomain = "TKErrorDomain";

// Error codes of the token layer, as the platform numbers them (the slot errors
// of slots.h and two of the token's own).
enum TokenErrorCode {
    TOKEN_ERR_NOT_IMPLEMENTED = ERR_NOT_IMPLEMENTED,
    TOKEN_ERR_COMMUNICATION = ERR_COMMUNICATION,
    TOKEN_ERR_CORRUPTED_DATA = ERR_CORRUPTED_DATA,
    TOKEN_ERR_CANCELED_BY_USER = ERR_CANCELED_BY_USER,
    TOKEN_ERR_AUTHENTICATION_FAILED = ERR_AUTHENTICATION_FAILED,
    TOKEN_ERR_OBJECT_NOT_FOUND = ERR_OBJECT_NOT_FOUND,
    TOKEN_ERR_TOKEN_NOT_FOUND = ERR_TOKEN_NOT_FOUND,
    TOKEN_ERR_BAD_PARAMETER = ERR_BAD_PARAMETER,
    TOKEN_ERR_AUTHENTICATION_NEEDED = -9,
};

struct TokenError {
    std::string domain;  // empty: no error was made
    long code = 0;
    std::string description;  // the localised description, when there is one

    bool empty() const { return domain.empty(); }
};

// Fills *error (when error is not null) with the token domain, the code and the
// description.
void setTokenError(TokenError* error, long code, std::string description = {});

// ---- certificates and keychain items ----------------------------------------

// An X.509 certificate: exactly one DER certificate, nothing after it.
class Certificate {
public:
    // Null when the bytes are not exactly one DER certificate.
    static std::shared_ptr<const Certificate> fromDer(const Bytes& der);
    const Bytes& der() const { return der_; }
    // The certificate's public key as DER SubjectPublicKeyInfo.
    const Bytes& publicKeyInfo() const { return publicKeyInfo_; }
    // "RSA", "EC" or "" for other kinds; the key size in bits.
    const std::string& keyType() const { return keyType_; }
    unsigned keySizeInBits() const { return keyBits_; }
    // SHA-1 of the subject public key bits.
    const Bytes& publicKeyHash() const { return publicKeyHash_; }

private:
    Bytes der_;
    Bytes publicKeyInfo_;
    std::string keyType_;
    unsigned keyBits_ = 0;
    Bytes publicKeyHash_;
};

// What a key item demands before an operation: a value the session reads back as
// the PIN operation's constraint (the driver's choice: bytes such as a container
// number), or `true` for "no further condition".
using TokenConstraint = std::variant<bool, Bytes>;
// Operation (TokenOperation) to its constraint; an operation that is absent is not
// allowed.
using TokenConstraints = std::map<int, TokenConstraint>;

class TokenKeychainItem {
public:
    enum class Kind { Certificate, Key };
    virtual ~TokenKeychainItem() = default;
    Kind kind() const { return kind_; }
    const Bytes& objectID() const { return objectID_; }
    // The label; empty until set.
    std::string label() const;
    void setLabel(std::string label);
    TokenConstraints constraints() const;
    void setConstraints(TokenConstraints constraints);

protected:
    TokenKeychainItem(Kind kind, Bytes objectID) : kind_(kind), objectID_(std::move(objectID)) {}
    mutable std::mutex mutex_;

private:
    Kind kind_;
    Bytes objectID_;
    std::string label_;
    TokenConstraints constraints_;
};

class TokenKeychainCertificate : public TokenKeychainItem {
public:
    // Null without a certificate or with an empty object id.
    static std::shared_ptr<TokenKeychainCertificate> make(std::shared_ptr<const Certificate> certificate,
                                                          Bytes objectID);
    const Bytes& data() const { return certificate_->der(); }
    const Certificate& certificate() const { return *certificate_; }

private:
    TokenKeychainCertificate(std::shared_ptr<const Certificate> c, Bytes id)
        : TokenKeychainItem(Kind::Certificate, std::move(id)), certificate_(std::move(c))
    {
    }
    std::shared_ptr<const Certificate> certificate_;
};

// A private key on the card, published with the public key of its certificate.
class TokenKeychainKey : public TokenKeychainItem {
public:
    // Null without a certificate, with an empty object id, or when the
    // certificate's key is neither RSA nor EC.
    static std::shared_ptr<TokenKeychainKey> make(std::shared_ptr<const Certificate> certificate, Bytes objectID);
    const std::string& keyType() const { return certificate_->keyType(); }
    unsigned keySizeInBits() const { return certificate_->keySizeInBits(); }
    // DER SubjectPublicKeyInfo.
    const Bytes& publicKeyData() const { return certificate_->publicKeyInfo(); }
    const Bytes& publicKeyHash() const { return certificate_->publicKeyHash(); }

    bool canSign() const;
    bool canDecrypt() const;
    bool canPerformKeyExchange() const;
    bool suitableForLogin() const;
    void setCanSign(bool v);
    void setCanDecrypt(bool v);
    void setCanPerformKeyExchange(bool v);
    void setSuitableForLogin(bool v);

private:
    TokenKeychainKey(std::shared_ptr<const Certificate> c, Bytes id)
        : TokenKeychainItem(Kind::Key, std::move(id)), certificate_(std::move(c))
    {
    }
    std::shared_ptr<const Certificate> certificate_;
    bool sign_ = false, decrypt_ = false, keyExchange_ = false, login_ = false;
};

using TokenKeychainItems = std::vector<std::shared_ptr<TokenKeychainItem>>;

class KeychainStore;

// The items a token publishes. fillWithItems replaces them all at once (items
// whose object id repeats an earlier one are left out); the host's keychain store
// follows every fill while the token is in its slot.
class TokenKeychainContents {
public:
    void fillWithItems(TokenKeychainItems items);
    TokenKeychainItems items() const;
    // The item with that object id, or null with OBJECT_NOT_FOUND.
    std::shared_ptr<TokenKeychainKey> keyForObjectID(const Bytes& objectID, TokenError* error) const;
    std::shared_ptr<TokenKeychainCertificate> certificateForObjectID(const Bytes& objectID, TokenError* error) const;

    // Host side: where the items are published, and for which token.
    void attach(std::shared_ptr<KeychainStore> store, std::string reader, std::string instanceID);
    void detach();

private:
    mutable std::mutex mutex_;
    TokenKeychainItems items_;
    std::weak_ptr<KeychainStore> store_;
    std::string reader_, instanceID_;
};

// ---- cards, tokens, sessions, the PIN operation -------------------------------

// The card the host hands to a driver: the slot's card object with its slot.
class SlotSmartCard : public SmartCard {
public:
    SlotSmartCard(std::shared_ptr<Slot> slot, std::shared_ptr<SmartCard> card)
        : slot_(std::move(slot)), card_(std::move(card))
    {
    }
    // The slot the card is in (null for a card without a slot).
    std::shared_ptr<Slot> slot() const { return slot_; }
    bool valid() override { return card_ && card_->valid(); }
    bool context() override { return card_ && card_->context(); }
    void setContext(bool value) override;
    void beginSession(std::function<void(int error)> reply) override;
    void endSession() override;
    void transmitRequest(const std::vector<uint8_t>& command,
                         std::function<void(std::vector<uint8_t> response, int error)> reply) override;

private:
    std::shared_ptr<Slot> slot_;
    std::shared_ptr<SmartCard> card_;
};

class SmartCardTokenDriver;
class TokenSession;

class SmartCardToken : public std::enable_shared_from_this<SmartCardToken> {
public:
    SmartCardToken(std::shared_ptr<SlotSmartCard> card, Bytes aid, std::string instanceID,
                   std::shared_ptr<SmartCardTokenDriver> driver);
    virtual ~SmartCardToken() = default;
    SmartCardToken(const SmartCardToken&) = delete;
    SmartCardToken& operator=(const SmartCardToken&) = delete;

    std::shared_ptr<SlotSmartCard> smartCard() const { return card_; }
    const Bytes& AID() const { return aid_; }
    const std::string& instanceID() const { return instanceID_; }
    std::shared_ptr<SmartCardTokenDriver> tokenDriver() const { return driver_.lock(); }
    TokenKeychainContents& keychainContents() { return contents_; }

    // A new session for a client; the default makes none (NOT_IMPLEMENTED).
    virtual std::shared_ptr<TokenSession> createSession(TokenError* error);
    // For listings: why the token publishes nothing (yet), e.g. "waiting for a CAN
    // check"; empty when there is nothing to say. Never waits for card work.
    virtual std::string publicationNote() const { return {}; }

private:
    std::shared_ptr<SlotSmartCard> card_;
    Bytes aid_;
    std::string instanceID_;
    std::weak_ptr<SmartCardTokenDriver> driver_;
    TokenKeychainContents contents_;
};

// An operation that authenticates the user before a key may be used. finish is
// called once the user's part is done (the PIN typed); it returns true when the
// card accepted it.
class TokenAuthOperation {
public:
    virtual ~TokenAuthOperation() = default;
    virtual bool finish(TokenError* error);
};

// The PIN operation: the client puts the PIN in, then calls finish.
class TokenSmartCardPINAuthOperation : public TokenAuthOperation {
public:
    const SecretText& PIN() const { return pin_; }
    void setPIN(SecretText pin) { pin_ = std::move(pin); }
    // The card the PIN goes to, when the driver sets one.
    std::shared_ptr<SlotSmartCard> smartCard() const { return card_; }
    void setSmartCard(std::shared_ptr<SlotSmartCard> card) { card_ = std::move(card); }

private:
    SecretText pin_;
    std::shared_ptr<SlotSmartCard> card_;
};

// Parameters of a key exchange (the shared-info bytes and the requested size).
struct KeyExchangeParameters {
    Bytes sharedInfo;
    std::size_t requestedSize = 0;
};

// A client's session with a token. The defaults support nothing: every
// operation fails with NOT_IMPLEMENTED.
class TokenSession {
public:
    explicit TokenSession(std::shared_ptr<SmartCardToken> token) : token_(std::move(token)) {}
    virtual ~TokenSession() = default;
    std::shared_ptr<SmartCardToken> token() const { return token_; }

    // The operation that authenticates for `operation` under `constraint`, or
    // null (with an error, or without one when nothing is needed).
    virtual std::shared_ptr<TokenAuthOperation> beginAuth(int operation, const TokenConstraint& constraint,
                                                          TokenError* error);
    virtual bool supportsOperation(int operation, const Bytes& keyObjectID, const TokenKeyAlgorithm& algorithm);
    virtual std::optional<Bytes> signData(const Bytes& data, const Bytes& keyObjectID,
                                          const TokenKeyAlgorithm& algorithm, TokenError* error);
    virtual std::optional<Bytes> decryptData(const Bytes& ciphertext, const Bytes& keyObjectID,
                                             const TokenKeyAlgorithm& algorithm, TokenError* error);
    virtual std::optional<Bytes> performKeyExchange(const Bytes& otherPartyPublicKey, const Bytes& keyObjectID,
                                                    const TokenKeyAlgorithm& algorithm,
                                                    const KeyExchangeParameters& parameters, TokenError* error);

private:
    std::shared_ptr<SmartCardToken> token_;
};

// The driver the host asks for a token per inserted card.
class SmartCardTokenDriver : public std::enable_shared_from_this<SmartCardTokenDriver> {
public:
    virtual ~SmartCardTokenDriver() = default;
    // A token for the card, or null (the card is not one of the driver's). `aid`
    // is the application the host selected, empty when none.
    virtual std::shared_ptr<SmartCardToken> createToken(const std::shared_ptr<SlotSmartCard>& card, const Bytes& aid,
                                                        TokenError* error) = 0;
    // The card of the token went; the host has emptied its items.
    virtual void terminateToken(const std::shared_ptr<SmartCardToken>& token) { (void)token; }
};

}  // namespace ctk
}  // namespace kelvanor
