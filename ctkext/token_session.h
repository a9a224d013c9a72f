#pragma once
// TokenSession and the PIN operation of the token extension.
//
// A session says which signature algorithms a published key supports (its
// container's mechanism records and the key's usage), asks for the PIN through a
// TokenAuthOperation and signs through the card library. The PIN state belongs to
// the session: 0 until a PIN operation of this session finishes with the right PIN,
// back to 0 after one signature attempt (every signature is followed by a PIN
// logout, so each costs one PIN entry). The session never deciphers and never
// performs a key exchange.
//
// Errors (domain TKErrorDomain):
//   signData without a verified PIN        AUTHENTICATION_NEEDED (-9)
//   a key that is not published (any more) OBJECT_NOT_FOUND (-6)
//   PIN wrong, blocked or of a bad length  AUTHENTICATION_FAILED (-5), localised text
//   a PIN operation without its container  OBJECT_NOT_FOUND
//   other card-library codes               statusToError
//   decryptData, performKeyExchange        AUTHENTICATION_NEEDED, "Authentication required!"
//
// SHA-224 is offered (and signed) only where the Driver has a signature algorithm for
// it and the container's record has the SHA-224 hash bit.
//
// Threads: the PIN check and the signature with its logout run under the token's
// card lock, so a CAN check never re-reads the card in the middle of them.
#include <atomic>
#include <chrono>
#include <memory>

#include "ctk/token.h"

namespace kelvanor {
namespace ctkext {

class Token;
using Bytes = ctk::Bytes;

// The card-library result as a token error (no error pointer: nothing happens).
void statusToError(long result, ctk::TokenError* error);
// The Driver signature algorithm for a platform algorithm; 0 for none.
int signatureAlgorithmFor(const ctk::TokenKeyAlgorithm& algorithm);

class TokenSession : public ctk::TokenSession {
public:
    TokenSession(std::shared_ptr<Token> token, int sessId);
    ~TokenSession() override;

    int sessId() const { return sessId_; }
    int authStatus() const { return *authStatus_; }

    std::shared_ptr<ctk::TokenAuthOperation> beginAuth(int operation, const ctk::TokenConstraint& constraint,
                                                       ctk::TokenError* error) override;
    bool supportsOperation(int operation, const Bytes& keyObjectID, const ctk::TokenKeyAlgorithm& algorithm) override;
    std::optional<Bytes> signData(const Bytes& data, const Bytes& keyObjectID, const ctk::TokenKeyAlgorithm& algorithm,
                                  ctk::TokenError* error) override;
    std::optional<Bytes> decryptData(const Bytes& ciphertext, const Bytes& keyObjectID,
                                     const ctk::TokenKeyAlgorithm& algorithm, ctk::TokenError* error) override;
    std::optional<Bytes> performKeyExchange(const Bytes& otherPartyPublicKey, const Bytes& keyObjectID,
                                            const ctk::TokenKeyAlgorithm& algorithm,
                                            const ctk::KeyExchangeParameters& parameters,
                                            ctk::TokenError* error) override;

private:
    std::shared_ptr<Token> token_;
    int sessId_;
    std::shared_ptr<std::atomic<int>> authStatus_;
    bool signRunning_ = false;
    std::chrono::steady_clock::time_point signStartTime_;
};

class TokenAuthOperation : public ctk::TokenSmartCardPINAuthOperation {
public:
    // authID: the key's constraint (its container number); authStatus: the session's state.
    TokenAuthOperation(std::shared_ptr<Token> token, Bytes authID, std::shared_ptr<std::atomic<int>> authStatus);
    ~TokenAuthOperation() override;
    const Bytes& authID() const { return authID_; }
    bool finish(ctk::TokenError* error) override;

private:
    std::shared_ptr<Token> token_;
    Bytes authID_;
    std::shared_ptr<std::atomic<int>> authStatus_;
};

}  // namespace ctkext
}  // namespace kelvanor
