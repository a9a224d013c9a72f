#pragma once
// The token host: watches the slots and keeps one token per card.
//
// scan() looks at every slot once: a card that is new in a slot (a slot with a
// valid card that the host had no card object for, or whose card object is no
// longer valid) is handed to the driver for a token; the token's keychain contents
// are attached to the host's store, so what it publishes is listed. When a card
// goes (the slot is empty, mute, gone, or its card was replaced), the host empties
// the store for that token, tells the driver (terminateToken) and forgets it. A card
// the driver made no token for is not offered again until it changes.
//
// start() runs scan() on a watcher thread: once, and then after every change the
// slot manager reports (SlotManager::waitForChange); between changes the thread
// sleeps. A scan that could not look at every slot (a slot that did not answer, a
// card still probed) looks again after the retry interval. stop() ends the thread
// (the destructor too, after which every token is dropped). A forked child's copy
// of a watching host has no thread: stop() and the destructor forget the parent's
// thread, tokens and cards without a lock and without ending them, and the copy
// does not start again. The driver is called from
// one scan at a time and never under the host's table lock, so a driver may call
// the host's lookups (token, createSession) but not scan.
//
// Clients reach a token by its reader name: createSession, and signWithKey, which
// plays the keychain client's part of a signature (see below).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

#include "ctk/keychain.h"
#include "ctk/token.h"

namespace kelvanor {
namespace ctk {

class TokenHost {
public:
    struct Options {
        std::shared_ptr<SlotManager> slots;           // default: defaultManager()
        std::shared_ptr<KeychainStore> store;         // default: a new store
        std::chrono::milliseconds slotTimeout{5000};  // longest wait for a slot query
    };

    TokenHost(std::shared_ptr<SmartCardTokenDriver> driver, Options options);
    ~TokenHost();
    TokenHost(const TokenHost&) = delete;
    TokenHost& operator=(const TokenHost&) = delete;

    void scan();
    void start(std::chrono::milliseconds retry = std::chrono::milliseconds(1000));
    void stop();

    std::shared_ptr<KeychainStore> store() const { return store_; }
    // The token of the card in that reader, or null.
    std::shared_ptr<SmartCardToken> token(const std::string& reader) const;
    std::vector<std::string> readersWithTokens() const;
    // Every reader that holds a card, with a note for listings: the token's
    // publicationNote, or "no token for this card" when the driver made none.
    std::vector<std::pair<std::string, std::string>> readerNotes() const;
    // A session of the reader's token; null with TOKEN_NOT_FOUND when there is none.
    std::shared_ptr<TokenSession> createSession(const std::string& reader, TokenError* error);

    // Called after each card that came (true) or went (false), on the scanning thread.
    void setCardObserver(std::function<void(const std::string& reader, bool inserted)> observer);

private:
    struct Entry {
        std::shared_ptr<SlotSmartCard> card;
        std::shared_ptr<SmartCardToken> token;  // null: the driver made none
    };
    // One scan; false when a slot has to be looked at again later.
    bool scanSlots();
    void drop(const std::string& reader, Entry entry);
    void notifyCard(const std::string& reader, bool inserted);

    std::shared_ptr<SmartCardTokenDriver> driver_;
    std::shared_ptr<SlotManager> slots_;
    std::shared_ptr<KeychainStore> store_;
    std::chrono::milliseconds slotTimeout_;

    std::mutex scanMutex_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::function<void(const std::string&, bool)> observer_;

    std::mutex threadMutex_;
    std::condition_variable ended_;
    bool stopping_ = false;
    bool running_ = false;
    std::atomic<pid_t> threadPid_{0};  // the process the watcher thread runs in
    bool forkedChild() const;
    std::atomic<bool> inherited_{false};  // a forked child's copy of a watching host
    std::thread thread_;
};

// What a keychain client does to sign with a token key: find the key item, check
// that the session supports the operation and algorithm, sign; when the session
// answers AUTHENTICATION_NEEDED, begin the authentication for signing under the
// key's sign constraint, hand a PIN operation the PIN from `pin` (called at most
// once; no value cancels with CANCELED_BY_USER), finish it and sign once more.
// Errors: TOKEN_NOT_FOUND for a session without token, OBJECT_NOT_FOUND for an
// unknown key, NOT_IMPLEMENTED for a key that may not sign or an algorithm the
// session does not support, AUTHENTICATION_FAILED for an operation that failed
// without saying why, else the session's and the operation's own errors. The PIN
// is taken out of the operation (wiped) once it has finished.
std::optional<Bytes> signWithKey(TokenSession& session, const Bytes& keyObjectID, const TokenKeyAlgorithm& algorithm,
                                 const Bytes& data, const std::function<std::optional<SecretText>()>& pin,
                                 TokenError* error);

}  // namespace ctk
}  // namespace kelvanor
