#pragma once
// Token: one inserted card of the token extension. It owns the card library's Driver
// for its reader, reads the card's PIN containers, publishes their certificates and
// private keys as keychain items and makes the sessions through which clients sign
// (token_session.h).
//
// Publication (checkCan): the Driver is made at the first check, and made anew at a
// later check when its last result is not 0 (a Driver that failed to open the reader,
// or whose card went, is never reused). A card that needs a secure channel is opened
// with the CAN, which must be exactly six digits (anything else is refused with
// MW_LIB_ERROR_WRONG_PIN_LENGTH before the card sees it). Then a progress notice goes
// to the CAN application, the containers are read again and the items replace the
// token's keychain contents (a whole reading that gives no item leaves the contents
// as they were). The answer is "SUCCESS_<certificates published>" or the failing code
// in decimal; a reading of the card's objects that failed (the Driver's code, or
// MW_LIB_ERROR_GENERAL when a container's objects stayed unread) empties the
// token's keychain contents, publishes nothing and answers its code, never a success
// over part of the card.
//
// Items: a certificate and a key item per private key with certificates (the key
// item through its first usable certificate); each object id is the card object's id
// with a suffix byte that keeps ids unique in the token (Utils::guidAddSuffix). Every
// key item's constraint for each operation it allows is one byte, its container's
// number (index + 1), so a PIN entry is always tied to a container.
//
// End: the token ends when its card goes (taken out, another card put in, the reader or
// pcscd gone: the host's terminateToken), when the driver stops, and in a forked child.
// Its Driver goes, and first what it kept to open the secure channel again after a reset
// of the card (the CAN, the channel's keys) is wiped; its containers and items go too.
// An ended token is never opened again: a CAN check of it answers "Token not found", so
// the next card in the reader gets a token of its own and is asked for its own CAN.
// Fork: a fork waits for the card work that runs (each token's lock is taken by the
// fork's handlers, except one that the forking thread holds); in the child every token
// is ended at once, its secrets wiped, while the Driver, the containers and the card
// connection, which are the parent's, are left unused and never freed.
//
// Threads: one lock per token around every piece of card work (a check, a PIN check,
// a signature); sessions take it through cardLock().
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cardlib/driver.h"
#include "ctk/token.h"

namespace kelvanor {
namespace ctkext {

class TokenDriver;
using Bytes = ctk::Bytes;
using container_ptr = std::shared_ptr<MW_Container>;

class Token : public ctk::SmartCardToken {
public:
    Token(std::shared_ptr<ctk::SlotSmartCard> card, std::string instanceId, std::shared_ptr<TokenDriver> driver);
    ~Token() override;

    // The card slot's name ("" without a slot).
    const std::string& reader() const { return reader_; }

    // A CAN check: the "canResult" text.
    std::string checkCan(const std::string& can);
    // True when the card is opened with a CAN before it can be read (makes the
    // Driver when there is none yet).
    bool needsCan();
    // Certificates in the last publication.
    uint32_t certsQty() const;
    // "waiting for a CAN check" until the first check of a card that needs one, then
    // what the last check left when it published nothing; empty otherwise.
    std::string publicationNote() const override;

    std::shared_ptr<ctk::TokenSession> createSession(ctk::TokenError* error) override;

    // The token ends (see above); waits for card work that runs.
    void end();
    bool ended() const;

    // The card lock; it knows the thread that holds it, for the fork's handlers.
    class CardMutex {
    public:
        void lock()
        {
            mutex_.lock();
            owner_.store(std::this_thread::get_id());
        }
        void unlock()
        {
            owner_.store(std::thread::id());
            mutex_.unlock();
        }
        bool heldHere() const { return owner_.load() == std::this_thread::get_id(); }

    private:
        std::mutex mutex_;
        std::atomic<std::thread::id> owner_{};
    };

    // ---- for sessions: card work under cardLock() ----
    std::unique_lock<CardMutex> cardLock() { return std::unique_lock<CardMutex>(cardMutex_); }
    std::shared_ptr<Driver> driver() const { return driver_; }
    // The container at that index, or null.
    container_ptr getContainer(int index) const;
    std::size_t containerCount() const { return containers_.size(); }
    // The container holding the private key published under a keychain object id,
    // and the key (each published key item is tied to its own container and key, so
    // two containers whose keys carry the same card id are never mixed up).
    container_ptr findContainerByPrivKey(const Bytes& objectId, MW_Object** key) const;

private:
    bool makeDriver();
    long readAll();
    void readContainer(int index);
    std::shared_ptr<ctk::TokenKeychainCertificate> createCert(const std::string& name, const Bytes& id,
                                                              std::shared_ptr<const ctk::Certificate> certificate);
    std::shared_ptr<ctk::TokenKeychainKey> createKey(int containerNumber,
                                                     std::shared_ptr<const ctk::Certificate> certificate,
                                                     const std::string& name, const Bytes& id, bool sign, bool decrypt,
                                                     bool keyExchange);
    void addItemsToKeychain();

    // The fork's handlers (pthread_atfork), over every live token.
    static void beforeFork();
    static void afterForkInParent();
    static void afterForkInChild();
    void endInChild();

    std::string reader_;
    std::weak_ptr<TokenDriver> tokenDriver_;
    mutable CardMutex cardMutex_;
    // Under cardMutex_:
    bool ended_ = false;
    bool heldForFork_ = false;  // the fork's handlers took cardMutex_
    std::shared_ptr<Driver> driver_;
    std::vector<container_ptr> containers_;
    std::vector<Bytes> usedGuids_;
    ctk::TokenKeychainItems items_;
    std::map<Bytes, std::pair<std::size_t, MW_Object*>> publishedKeys_;  // key item id -> container index, key
    uint32_t certsQty_ = 0;

    void setNote(std::string note);
    mutable std::mutex noteMutex_;  // not the card's: listings never wait for card work
    std::string note_;
};

}  // namespace ctkext
}  // namespace kelvanor
