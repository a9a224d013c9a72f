#pragma once
// An in-memory slot manager for tests: slots and cards are added, removed and
// reset by the test, and a card answers commands through a function the test
// gives. Replies run at once on the calling thread, unless replies are switched
// off (then no handler ever runs, to exercise bounded waits). Every change the
// test makes ends a watcher's waitForChange; waitsReturned() counts how often a
// wait ended, so a test sees a watcher that wakes without a change.

#include <condition_variable>
#include <map>

#include "ctk/slots.h"

namespace kelvanor {
namespace ctk {

class FakeSlotManager : public SlotManager, public std::enable_shared_from_this<FakeSlotManager> {
public:
    using Handler = std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>;

    void addSlot(const std::string& name);
    void removeSlot(const std::string& name);
    // Inserts a card (state 4, or `state` for a mute or probing card).
    void insertCard(const std::string& name, std::vector<uint8_t> atr, Handler handler, int state = SLOT_VALID_CARD);
    void removeCard(const std::string& name);
    // Resets the card: every card object's context is emptied.
    void resetCard(const std::string& name);
    // Listed by slotNames, but the slot query answers with no slot.
    void hideOnQuery(const std::string& name, bool hide);
    // The next session on the slot's card fails with `error`.
    void failNextSession(const std::string& name, int error);
    // The next transmission fails with `error`.
    void failNextTransmit(const std::string& name, int error);
    void setReplies(bool answer);
    int sessionsOpened(const std::string& name);
    bool sessionOpen(const std::string& name);

    std::vector<std::string> slotNames() override;
    void getSlotWithName(const std::string& name, std::function<void(std::shared_ptr<Slot>)> reply) override;
    SlotWait waitForChange(std::chrono::milliseconds atMost) override;
    void cancelWait() override;
    int waitsReturned();

    struct SlotData;
    struct CardData;

private:
    friend class FakeSlot;
    friend class FakeCard;
    std::recursive_mutex mutex_;
    std::vector<std::string> order_;
    std::map<std::string, std::shared_ptr<SlotData>> slots_;
    bool replies_ = true;
    // Raised by every change (under mutex_); a wait returns once it differs from
    // what the previous wait saw.
    uint64_t changes_ = 1;
    uint64_t seen_ = 0;
    bool cancelPending_ = false;
    int waitsReturned_ = 0;
    std::condition_variable_any changed_;
    void changedLocked();
};

}  // namespace ctk
}  // namespace kelvanor
