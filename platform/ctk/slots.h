#pragma once
// Smart-card slots: the Linux stand-in for the platform's smart-card slot
// service. A slot manager lists slot names and hands out slot objects; a slot
// reports its state and ATR and makes card objects; a card opens and ends
// sessions (exclusive use) and transmits raw command bytes.
//
// Calls that the platform answers later take a reply handler, which is called
// exactly once, possibly on another thread. Callers that need the result wait for
// it (see Completion below); the objects stay alive for the handler.
//
// Card context: a card object carries a context flag that its user sets. The
// slot service clears it when the card was reset or powered down, or when another
// card object opened a session on the same card, so the user knows that what it
// set up on the card (a selected application, a secure channel) is gone.
//
// The default manager is the one over pcsc-lite; tests install an in-memory one
// (slots_fake.h) with setDefaultManager.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvanor {
namespace ctk {

// Slot states, as the platform numbers them.
enum SlotState {
    SLOT_MISSING = 0,
    SLOT_EMPTY = 1,
    SLOT_PROBING = 2,
    SLOT_MUTE_CARD = 3,
    SLOT_VALID_CARD = 4,
};

// Error codes handed to reply handlers (0 is success), as the platform numbers
// its smart-card errors.
enum Error {
    ERR_NONE = 0,
    ERR_NOT_IMPLEMENTED = -1,
    ERR_COMMUNICATION = -2,
    ERR_CORRUPTED_DATA = -3,
    ERR_CANCELED_BY_USER = -4,
    ERR_AUTHENTICATION_FAILED = -5,
    ERR_OBJECT_NOT_FOUND = -6,
    ERR_TOKEN_NOT_FOUND = -7,
    ERR_BAD_PARAMETER = -8,
};

class SmartCard {
public:
    virtual ~SmartCard() = default;
    // False once the card object can no longer be used (card removed or replaced).
    virtual bool valid() = 0;
    virtual bool context() = 0;
    virtual void setContext(bool value) = 0;
    // Opens an exclusive session; the handler gets 0 or an Error.
    virtual void beginSession(std::function<void(int error)> reply) = 0;
    virtual void endSession() = 0;
    // Sends one raw command; the handler gets the whole response (data and status
    // word) with 0, or an empty vector with an Error.
    virtual void transmitRequest(const std::vector<uint8_t>& command,
                                 std::function<void(std::vector<uint8_t> response, int error)> reply) = 0;
};

class Slot {
public:
    virtual ~Slot() = default;
    virtual std::string name() = 0;
    virtual int state() = 0;
    virtual std::vector<uint8_t> atr() = 0;
    // A new card object for the card in the slot, or null.
    virtual std::shared_ptr<SmartCard> makeSmartCard() = 0;
};

// What a wait for slot changes ended with.
enum class SlotWait {
    CHANGED,    // the slots may differ from what they were: look at them again
    TIMED_OUT,  // nothing changed within the given time
    CANCELED,   // cancelWait() ended it
};

class SlotManager {
public:
    virtual ~SlotManager() = default;
    virtual std::vector<std::string> slotNames() = 0;
    // The handler gets the slot, or null when the slot is gone.
    virtual void getSlotWithName(const std::string& name, std::function<void(std::shared_ptr<Slot> slot)> reply) = 0;

    // Blocks until the slots may have changed since the previous wait returned (a
    // slot came or went, a card came, went or was replaced; the first wait returns
    // at once), for at most `atMost` (milliseconds::max(): no limit), or until
    // cancelWait(). One watcher waits at a time. A manager that is not told of
    // changes answers CHANGED after a short while (250 ms), so its slots are polled.
    virtual SlotWait waitForChange(std::chrono::milliseconds atMost);
    // Ends the wait that blocks now, else the next one, with CANCELED; any thread.
    // A cancel that comes while the wait is only about to block may be missed:
    // a caller that must see the wait end calls it again.
    virtual void cancelWait();

private:
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
    bool cancelPending_ = false;
};

// Whether the slot of that name holds a card a token can be made for (a valid card, or
// one still probed), asked within `timeout`; false for a slot that is gone, empty, mute
// or does not answer in time.
bool slotHoldsCard(SlotManager& manager, const std::string& name, std::chrono::milliseconds timeout);

// The process's slot manager (pcsc-lite unless replaced), or null.
std::shared_ptr<SlotManager> defaultManager();
// Replaces the default manager; null goes back to the pcsc-lite one.
void setDefaultManager(std::shared_ptr<SlotManager> manager);
// A new manager over pcsc-lite.
std::shared_ptr<SlotManager> makePcscManager();

// A one-shot completion: the reply handler stores a value and signals; the caller
// waits for it, at most for a given time. Shared, so that a late handler never
// touches a caller that stopped waiting.
template <typename T>
class Completion {
public:
    static std::shared_ptr<Completion> make() { return std::make_shared<Completion>(); }
    void set(T value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) return;
        value_ = std::move(value);
        done_ = true;
        cv_.notify_all();
    }
    // True and the value when the handler ran within the time.
    bool wait(std::chrono::milliseconds timeout, T& out)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [this] { return done_; })) return false;
        out = value_;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    T value_{};
};

}  // namespace ctk
}  // namespace kelvanor
