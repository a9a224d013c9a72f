/*
 * Simulates readers and cards in memory, with one recursive mutex in the manager guarding the
 * shared state. Slot and card objects are thin views that share a slot's data with the manager, so
 * a change made by the test shows through objects handed out earlier. A card object remembers the
 * slot's generation from when it was made and goes stale once that number moves on. Reply handlers
 * and the test's command function run after the operation has released its lock. Changes raise a
 * counter that the watcher's wait compares with the value it last saw.
 */
#include "ctk/slots_fake.h"

#include <algorithm>

namespace kelvanor {
namespace ctk {

struct FakeSlotManager::CardData {
    bool context = false;
    // The slot's generation when the card object was made; it does not change afterwards.
    uint64_t generation = 0;
};

struct FakeSlotManager::SlotData {
    std::string name;
    int state = SLOT_EMPTY;
    std::vector<uint8_t> atr;
    Handler handler;
    uint64_t generation = 0;  // raised by every insertion and removal
    bool hidden = false;
    // A pending error for one session attempt; 0 means none. The attempt that reports it clears
    // it, and failTransmit works the same way.
    int failSession = 0;
    int failTransmit = 0;
    int sessions = 0;
    bool sessionOpen = false;
    // Weak, so the slot does not keep the data of dropped card objects alive; users must lock each
    // entry and skip the expired ones.
    std::vector<std::weak_ptr<CardData>> cards;
};

class FakeCard : public SmartCard {
public:
    FakeCard(std::shared_ptr<FakeSlotManager> m, std::shared_ptr<FakeSlotManager::SlotData> s,
             std::shared_ptr<FakeSlotManager::CardData> c)
        : manager_(std::move(m)), slot_(std::move(s)), card_(std::move(c))
    {
    }

    bool valid() override
    {
        std::lock_guard<std::recursive_mutex> lock(manager_->mutex_);
        // The count comes before the indexing because operator[] would add an empty entry for a
        // slot that was removed. Comparing pointers also rejects a new slot that was added under
        // the same name.
        return slot_->state == SLOT_VALID_CARD && slot_->generation == card_->generation &&
               manager_->slots_.count(slot_->name) && manager_->slots_[slot_->name] == slot_;
    }
    bool context() override
    {
        std::lock_guard<std::recursive_mutex> lock(manager_->mutex_);
        return card_->context;
    }
    void setContext(bool value) override
    {
        std::lock_guard<std::recursive_mutex> lock(manager_->mutex_);
        card_->context = value;
    }
    void beginSession(std::function<void(int)> reply) override
    {
        int result = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(manager_->mutex_);
            // With replies off nothing happens at all: no session is counted and a pending failure
            // stays for a later attempt.
            if (!manager_->replies_) return;
            // Staleness is tested before the pending failure, so a stale card object does not use
            // up an error meant for the next usable one.
            if (!validLocked()) {
                result = ERR_TOKEN_NOT_FOUND;
            } else if (slot_->failSession) {
                result = slot_->failSession;
                slot_->failSession = 0;
            } else {
                // Another card object's session empties this one's context and
                // the other way round.
                for (auto& w : slot_->cards) {
                    auto other = w.lock();
                    if (other && other != card_) other->context = false;
                }
                slot_->sessions++;
                slot_->sessionOpen = true;
            }
        }
        // Called outside the lock, so a handler that blocks or hands work to another thread does
        // not hold up the manager.
        reply(result);
    }
    void endSession() override
    {
        std::lock_guard<std::recursive_mutex> lock(manager_->mutex_);
        slot_->sessionOpen = false;
    }
    void transmitRequest(const std::vector<uint8_t>& command,
                         std::function<void(std::vector<uint8_t>, int)> reply) override
    {
        FakeSlotManager::Handler handler;
        int error = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(manager_->mutex_);
            if (!manager_->replies_) return;
            if (!validLocked()) {
                error = ERR_TOKEN_NOT_FOUND;
            } else if (slot_->failTransmit) {
                error = slot_->failTransmit;
                slot_->failTransmit = 0;
            } else if (command.empty()) {
                error = ERR_BAD_PARAMETER;
            }
            // Copied under the lock because insertCard and removeCard replace it; the copy stays
            // callable even if the card goes before it runs.
            handler = slot_->handler;
        }
        // A card inserted without a command function answers ERR_COMMUNICATION. An error found
        // above takes precedence, and the function is then not run.
        if (error || !handler) {
            reply({}, error ? error : ERR_COMMUNICATION);
            return;
        }
        reply(handler(command), 0);
    }

private:
    // Caller holds the manager's mutex. The map lookup of valid() is not needed to notice a
    // removed slot, since removeSlot sets the state to SLOT_MISSING.
    bool validLocked() { return slot_->state == SLOT_VALID_CARD && slot_->generation == card_->generation; }
    std::shared_ptr<FakeSlotManager> manager_;
    std::shared_ptr<FakeSlotManager::SlotData> slot_;
    std::shared_ptr<FakeSlotManager::CardData> card_;
};

class FakeSlot : public Slot {
public:
    FakeSlot(std::shared_ptr<FakeSlotManager> m, std::shared_ptr<FakeSlotManager::SlotData> s)
        : manager_(std::move(m)), slot_(std::move(s))
    {
    }
    // Needs no lock: the name is set before the slot enters the map and does not change after
    // that.
    std::string name() override { return slot_->name; }
    int state() override
    {
        std::lock_guard<std::recursive_mutex> lock(manager_->mutex_);
        return slot_->state;
    }
    std::vector<uint8_t> atr() override
    {
        std::lock_guard<std::recursive_mutex> lock(manager_->mutex_);
        return slot_->atr;
    }
    std::shared_ptr<SmartCard> makeSmartCard() override
    {
        std::lock_guard<std::recursive_mutex> lock(manager_->mutex_);
        // A mute card still yields a card object, but its valid() is false and its sessions fail
        // with ERR_TOKEN_NOT_FOUND. An empty or probing slot yields null.
        if (slot_->state != SLOT_VALID_CARD && slot_->state != SLOT_MUTE_CARD) return nullptr;
        auto card = std::make_shared<FakeSlotManager::CardData>();
        // For example, a first insertion makes the generation 1 and the card object stores 1;
        // removal and reinsertion make it 3, so the old object stays invalid although the slot
        // holds a valid card again.
        card->generation = slot_->generation;
        slot_->cards.push_back(card);
        return std::make_shared<FakeCard>(manager_, slot_, card);
    }

private:
    std::shared_ptr<FakeSlotManager> manager_;
    std::shared_ptr<FakeSlotManager::SlotData> slot_;
};

void FakeSlotManager::addSlot(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (slots_.count(name)) return;
    auto s = std::make_shared<SlotData>();
    s->name = name;
    slots_[name] = s;
    order_.push_back(name);
    changedLocked();
}

void FakeSlotManager::removeSlot(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return;
    // Slot and card objects may still share this data after it leaves the map, so they must find
    // the slot missing and the generation changed.
    it->second->state = SLOT_MISSING;
    it->second->generation++;
    slots_.erase(it);
    order_.erase(std::remove(order_.begin(), order_.end(), name), order_.end());
    changedLocked();
}

void FakeSlotManager::insertCard(const std::string& name, std::vector<uint8_t> atr, Handler handler, int state)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Creates the slot if it is absent. It locks the mutex again on the same thread, which is why
    // the mutex is recursive.
    addSlot(name);
    auto& s = slots_[name];
    s->generation++;
    s->state = state;
    s->atr = std::move(atr);
    s->handler = std::move(handler);
    s->sessionOpen = false;
    changedLocked();
}

void FakeSlotManager::removeCard(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return;
    it->second->generation++;
    it->second->state = SLOT_EMPTY;
    it->second->atr.clear();
    it->second->handler = nullptr;
    it->second->sessionOpen = false;
    changedLocked();
}

void FakeSlotManager::resetCard(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return;
    // The generation stays as it is, so card objects remain valid and lose only their context,
    // unlike after a removal.
    for (auto& w : it->second->cards) {
        if (auto c = w.lock()) c->context = false;
    }
    changedLocked();
}

void FakeSlotManager::hideOnQuery(const std::string& name, bool hide)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = slots_.find(name);
    if (it != slots_.end()) it->second->hidden = hide;
    changedLocked();
}

void FakeSlotManager::failNextSession(const std::string& name, int error)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = slots_.find(name);
    // An error of 0 withdraws a pending failure. No watcher is woken, as the slots themselves look
    // the same.
    if (it != slots_.end()) it->second->failSession = error;
}

void FakeSlotManager::failNextTransmit(const std::string& name, int error)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = slots_.find(name);
    if (it != slots_.end()) it->second->failTransmit = error;
}

void FakeSlotManager::setReplies(bool answer)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    replies_ = answer;
    changedLocked();
}

int FakeSlotManager::sessionsOpened(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = slots_.find(name);
    return it == slots_.end() ? 0 : it->second->sessions;
}

bool FakeSlotManager::sessionOpen(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = slots_.find(name);
    return it != slots_.end() && it->second->sessionOpen;
}

std::vector<std::string> FakeSlotManager::slotNames()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return order_;
}

void FakeSlotManager::getSlotWithName(const std::string& name, std::function<void(std::shared_ptr<Slot>)> reply)
{
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!replies_) return;
        auto it = slots_.find(name);
        if (it != slots_.end() && !it->second->hidden)
            slot = std::make_shared<FakeSlot>(shared_from_this(), it->second);
    }
    reply(slot);
}

// Caller holds mutex_, so a watcher cannot miss the step between testing the counter and going to
// sleep.
void FakeSlotManager::changedLocked()
{
    changes_++;
    changed_.notify_all();
}

SlotWait FakeSlotManager::waitForChange(std::chrono::milliseconds atMost)
{
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    auto ready = [this] { return cancelPending_ || changes_ != seen_; };
    bool done;
    // Handled apart because adding milliseconds::max() to the current time inside wait_for would
    // overflow.
    if (atMost == std::chrono::milliseconds::max()) {
        // The wait unlocks the mutex only once, so a thread that already holds it must not call
        // this method, or no change could get in.
        changed_.wait(lock, ready);
        done = true;
    } else {
        done = changed_.wait_for(lock, atMost, ready);
    }
    waitsReturned_++;
    // A cancel wins over a change. `seen_` is left alone, so the change is still reported by the
    // next wait.
    if (cancelPending_) {
        cancelPending_ = false;
        return SlotWait::CANCELED;
    }
    if (!done) return SlotWait::TIMED_OUT;
    // Several changes collapse into one answer. The counters start at 1 and 0, so the first wait
    // returns at once and sets seen_ to 1; inserting a card into a new slot raises changes_ to 3,
    // and one further wait catches up.
    seen_ = changes_;
    return SlotWait::CHANGED;
}

void FakeSlotManager::cancelWait()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    cancelPending_ = true;
    changed_.notify_all();
}

int FakeSlotManager::waitsReturned()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return waitsReturned_;
}

}  // namespace ctk
}  // namespace kelvanor
