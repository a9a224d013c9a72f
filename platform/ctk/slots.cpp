/*
 * Keeps one process-wide slot manager, built on first use, and gives managers that are not told of
 * changes a polling wait. A cancel stays in a flag until a wait consumes it. The card check turns
 * a reply handler into a bounded wait.
 */
#include "ctk/slots.h"

#include <algorithm>

namespace kelvanor {
namespace ctk {
namespace {
std::mutex g_mutex;
std::shared_ptr<SlotManager> g_manager;
}  // namespace

std::shared_ptr<SlotManager> defaultManager()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_manager) g_manager = makePcscManager();
    return g_manager;
}

SlotWait SlotManager::waitForChange(std::chrono::milliseconds atMost)
{
    std::unique_lock<std::mutex> lock(waitMutex_);
    const auto poll = std::min(atMost, std::chrono::milliseconds(250));
    waitCv_.wait_for(lock, poll, [this] { return cancelPending_; });
    if (cancelPending_) {
        cancelPending_ = false;
        return SlotWait::CANCELED;
    }
    // A limit of 1000 ms sleeps 250 and answers CHANGED; a limit of 100, or of exactly 250, is
    // slept in full and answers TIMED_OUT.
    return poll < atMost ? SlotWait::CHANGED : SlotWait::TIMED_OUT;
}

void SlotManager::cancelWait()
{
    std::lock_guard<std::mutex> lock(waitMutex_);
    cancelPending_ = true;
    waitCv_.notify_all();
}

bool slotHoldsCard(SlotManager& manager, const std::string& name, std::chrono::milliseconds timeout)
{
    auto done = Completion<std::shared_ptr<Slot>>::make();
    // The handler shares ownership of `done`, so a reply after the timeout still has somewhere to
    // write.
    manager.getSlotWithName(name, [done](std::shared_ptr<Slot> slot) { done->set(std::move(slot)); });
    std::shared_ptr<Slot> slot;
    if (!done->wait(timeout, slot) || !slot) return false;
    const int state = slot->state();
    return state == SLOT_VALID_CARD || state == SLOT_PROBING;
}

void setDefaultManager(std::shared_ptr<SlotManager> manager)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_manager = std::move(manager);
}

}  // namespace ctk
}  // namespace kelvanor
