/*
 * Looks at the card slots one after another, asks the driver for a token when a card is new and
 * keeps the results in entries_, by reader name. The watcher thread of start() and direct calls of
 * scan() both end in scanSlots(), which scanMutex_ lets run one at a time. mutex_ guards just the
 * table and the observer and is released before the driver, the store or the observer is called.
 * threadMutex_ guards the flags by which stop() and the watcher agree on the end. signWithKey()
 * uses none of this and works on a session alone.
 */
#include "ctk/host.h"

#include <unistd.h>

#include <algorithm>

namespace kelvanor {
namespace ctk {

TokenHost::TokenHost(std::shared_ptr<SmartCardTokenDriver> driver, Options options)
    : driver_(std::move(driver)),
      slots_(options.slots ? std::move(options.slots) : defaultManager()),
      store_(options.store ? std::move(options.store) : std::make_shared<KeychainStore>()),
      slotTimeout_(options.slotTimeout)
{
}

TokenHost::~TokenHost()
{
    // The watcher must be gone before the table is emptied, or it could add a token after the
    // swap. scanMutex_ below then waits for a scan() still running on another thread.
    stop();
    if (inherited_) {
        // A forked child's copy of a watching host: the parent's watcher may have
        // held the locks at the fork, and the tokens and cards are the parent's. They
        // are left as they are, never ended from here.
        new std::map<std::string, Entry>(std::move(entries_));
        return;
    }
    std::lock_guard<std::mutex> scanLock(scanMutex_);
    std::map<std::string, Entry> entries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken out in one step, since drop() ends in notifyCard(), which locks mutex_ itself and
        // would deadlock if it were still held.
        entries.swap(entries_);
    }
    for (auto& [reader, entry] : entries) drop(reader, std::move(entry));
}

void TokenHost::scan()
{
    scanSlots();
}

bool TokenHost::scanSlots()
{
    std::lock_guard<std::mutex> scanLock(scanMutex_);
    if (!slots_ || !driver_) return true;
    bool complete = true;
    const std::vector<std::string> names = slots_->slotNames();

    // A snapshot, so forget() can erase from entries_ while the loop below walks current. It stays
    // accurate because no other scan can run meanwhile.
    std::map<std::string, Entry> current;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current = entries_;
    }
    auto forget = [&](const std::string& reader) {
        Entry entry;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = entries_.find(reader);
            if (it == entries_.end()) return;
            entry = std::move(it->second);
            entries_.erase(it);
        }
        drop(reader, std::move(entry));
    };

    for (const auto& [reader, entry] : current)
        if (std::find(names.begin(), names.end(), reader) == names.end()) forget(reader);

    for (const auto& name : names) {
        auto done = Completion<std::shared_ptr<Slot>>::make();
        slots_->getSlotWithName(name, [done](std::shared_ptr<Slot> slot) { done->set(std::move(slot)); });
        std::shared_ptr<Slot> slot;
        // A slot that does not answer in time keeps what it had; it is asked again.
        if (!done->wait(slotTimeout_, slot)) {
            complete = false;
            continue;
        }
        const int state = slot ? slot->state() : SLOT_MISSING;
        if (state == SLOT_PROBING) {
            complete = false;
            continue;
        }

        auto known = current.find(name);
        if (state != SLOT_VALID_CARD) {
            forget(name);
            continue;
        }
        // The entry counts even when its token is null, which keeps the driver from being asked
        // again about a card it turned down.
        if (known != current.end() && known->second.card->valid()) continue;
        // For a replaced card the old token leaves the store before the new one is attached, and
        // the observer gets false, then true, for the same reader.
        forget(name);

        auto raw = slot->makeSmartCard();
        if (!raw) continue;
        auto card = std::make_shared<SlotSmartCard>(slot, std::move(raw));
        TokenError error;
        auto token = driver_->createToken(card, {}, &error);
        // Attached before the entry goes into the table, so whoever finds the token through
        // token() finds it already tied to the store.
        if (token) token->keychainContents().attach(store_, name, token->instanceID());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_[name] = Entry{card, token};
        }
        notifyCard(name, true);
    }
    return complete;
}

// If process 100 called start() and forked 101, the copy in 101 still holds 100 and this is true
// there. A host never started holds 0, so its copy in a child counts as an ordinary host.
bool TokenHost::forkedChild() const
{
    const pid_t pid = threadPid_.load();
    return pid != 0 && pid != getpid();
}

// Ends an entry that is already out of the table. Must be called without mutex_, since the driver
// may use the lookups and notifyCard() locks it.
void TokenHost::drop(const std::string& reader, Entry entry)
{
    if (entry.token) {
        // Detached first, so a fill that races with the removal cannot bring the
        // items back.
        entry.token->keychainContents().detach();
        store_->removeToken(reader);
        driver_->terminateToken(entry.token);
    }
    notifyCard(reader, false);
}

// Calls a copy of the observer outside the lock, so it may use token() or set another observer. It
// runs while scanMutex_ is held, so a call of scan() from it would deadlock.
void TokenHost::notifyCard(const std::string& reader, bool inserted)
{
    std::function<void(const std::string&, bool)> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observer = observer_;
    }
    if (observer) observer(reader, inserted);
}

void TokenHost::start(std::chrono::milliseconds retry)
{
    if (forkedChild()) stop();
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (inherited_) return;  // a forked child's copy does not watch
    if (thread_.joinable() || !slots_) return;
    stopping_ = false;
    running_ = true;
    threadPid_ = getpid();
    thread_ = std::thread([this, retry] {
        // Starts as true so the first scan runs at once. After a complete scan the thread sleeps
        // until a change; after an incomplete one it waits at most retry. A cancelled wait goes
        // back to the check of stopping_.
        bool complete = true;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(threadMutex_);
                if (stopping_) break;
            }
            if (!complete && slots_->waitForChange(retry) == SlotWait::CANCELED) continue;
            {
                std::lock_guard<std::mutex> guard(threadMutex_);
                if (stopping_) break;
            }
            complete = scanSlots();
            if (complete) slots_->waitForChange(std::chrono::milliseconds::max());
        }
        std::lock_guard<std::mutex> guard(threadMutex_);
        running_ = false;
        ended_.notify_all();
    });
}

// Sets the flag, then cancels the slot manager's wait again and again until the watcher reports
// its end. Must not be called on the watcher thread, for example from the observer: it would wait
// for itself.
void TokenHost::stop()
{
    if (forkedChild()) {
        // A forked child has no watcher thread, only its parent's object (and maybe
        // its parent's locks, held at the fork): it is forgotten without a lock, and
        // the parent's wait is left alone.
        if (thread_.joinable()) thread_.detach();
        inherited_ = true;
        return;
    }
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        stopping_ = true;
        thread.swap(thread_);
    }
    if (!thread.joinable()) return;
    // The cancel reaches a wait that blocks; one that was only about to block gets
    // the next.
    std::unique_lock<std::mutex> lock(threadMutex_);
    while (running_) {
        lock.unlock();
        slots_->cancelWait();
        lock.lock();
        ended_.wait_for(lock, std::chrono::milliseconds(50), [this] { return !running_; });
    }
    lock.unlock();
    thread.join();
}

std::shared_ptr<SmartCardToken> TokenHost::token(const std::string& reader) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(reader);
    return it == entries_.end() ? nullptr : it->second.token;
}

std::vector<std::string> TokenHost::readersWithTokens() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [reader, entry] : entries_)
        if (entry.token) out.push_back(reader);
    return out;
}

std::vector<std::pair<std::string, std::string>> TokenHost::readerNotes() const
{
    // Copied so that publicationNote() runs without mutex_; the copied pointers keep the tokens
    // alive if their cards go meanwhile.
    std::map<std::string, Entry> entries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries = entries_;
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [reader, entry] : entries)
        out.emplace_back(reader, entry.token ? entry.token->publicationNote() : "no token for this card");
    return out;
}

std::shared_ptr<TokenSession> TokenHost::createSession(const std::string& reader, TokenError* error)
{
    auto t = token(reader);
    if (!t) {
        setTokenError(error, TOKEN_ERR_TOKEN_NOT_FOUND);
        return nullptr;
    }
    return t->createSession(error);
}

void TokenHost::setCardObserver(std::function<void(const std::string&, bool)> observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

std::optional<Bytes> signWithKey(TokenSession& session, const Bytes& keyObjectID, const TokenKeyAlgorithm& algorithm,
                                 const Bytes& data, const std::function<std::optional<SecretText>()>& pin,
                                 TokenError* error)
{
    auto token = session.token();
    if (!token) {
        setTokenError(error, TOKEN_ERR_TOKEN_NOT_FOUND);
        return std::nullopt;
    }
    auto key = token->keychainContents().keyForObjectID(keyObjectID, error);
    if (!key) return std::nullopt;
    // constraint points into this map and is used again for beginAuth(). A key without an entry
    // for signing is refused like one that cannot sign.
    const TokenConstraints constraints = key->constraints();
    auto constraint = constraints.find(OPERATION_SIGN_DATA);
    if (!key->canSign() || constraint == constraints.end() ||
        !session.supportsOperation(OPERATION_SIGN_DATA, keyObjectID, algorithm)) {
        setTokenError(error, TOKEN_ERR_NOT_IMPLEMENTED);
        return std::nullopt;
    }

    // Kept apart from *error, so a caller does not see AUTHENTICATION_NEEDED from a first try that
    // the authentication then makes good.
    TokenError first;
    auto signature = session.signData(data, keyObjectID, algorithm, &first);
    if (signature) return signature;
    if (first.domain != kTokenErrorDomain || first.code != TOKEN_ERR_AUTHENTICATION_NEEDED) {
        if (error) *error = first;
        return std::nullopt;
    }

    TokenError authError;
    // Null without an error means there is nothing to authenticate; the data is then signed again
    // straight away.
    auto operation = session.beginAuth(OPERATION_SIGN_DATA, constraint->second, &authError);
    if (!operation && !authError.empty()) {
        if (error) *error = authError;
        return std::nullopt;
    }
    if (operation) {
        auto* pinOperation = dynamic_cast<TokenSmartCardPINAuthOperation*>(operation.get());
        if (pinOperation) {
            std::optional<SecretText> entered = pin ? pin() : std::nullopt;
            if (!entered) {
                setTokenError(error, TOKEN_ERR_CANCELED_BY_USER);
                return std::nullopt;
            }
            pinOperation->setPIN(std::move(*entered));
        }
        TokenError finishError;
        const bool finished = operation->finish(&finishError);
        if (pinOperation) pinOperation->setPIN({});
        if (!finished) {
            // An operation that fails without an error object still failed.
            if (finishError.empty()) setTokenError(&finishError, TOKEN_ERR_AUTHENTICATION_FAILED);
            if (error) *error = finishError;
            return std::nullopt;
        }
    }
    // Tried once more and no further: if this still answers AUTHENTICATION_NEEDED, the caller gets
    // that error and no second PIN is asked for.
    return session.signData(data, keyObjectID, algorithm, error);
}

}  // namespace ctk
}  // namespace kelvanor
