// PIN operations of the controller: choosing whose PIN is meant (the container,
// its PUK container or its Admin-PIN container), length checks against the PIN
// record, the reader lock and the selection of the PIN's file, the PIN-pad path,
// retransmission, and keeping the shared per-card tries and activation entries
// in step with the card.
#include "CardController/cardcontroller.h"
#include "Common/errors.h"
#include "Common/process.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "Reader/reader.h"
#include "apdu.h"
#include "cache.h"

MW_TRACE_SOURCE("Controller/controller_pin", MW_ErrorDomain::Library);

namespace {

constexpr unsigned long kPinpadTimeout = 25;
constexpr unsigned long kPinpadMessage = 255;
constexpr uint64_t kPinLog = MW_LOG_DETAIL | MW_LOG_CONTROLLER;

using pin_record = MW_Container::pin_record;

// Lenient: an empty value passes. Strict: an empty value passes only where the
// reader's PIN pad will ask for it. A record without a maximum length (it is
// optional in the PIN attributes) sets no upper bound.
bool lengthFits(const std::vector<uint8_t>& value, const pin_record& record, bool strict, bool pinpad)
{
    // With a minimum of 4 and a maximum of 8, nine bytes fail here and three bytes fail on the
    // next line. An empty value is kept out of the minimum test, so `strict` and `pinpad` alone
    // decide about it.
    if (record.maxLength != 0 && value.size() > record.maxLength) return false;
    if (!value.empty() && value.size() < record.minLength) return false;
    if (value.empty() && strict && !pinpad) return false;
    return true;
}

// Wipes what a PIN-pad exchange left in the command.
void wipeApdu(MW_APDU& apdu)
{
    apdu.clearData();
    apdu.clearResponseData();
}

// The state of `ref` in what the card answered, as a read of the store gives it.
template <typename T>
int answeredValue(const std::map<unsigned char, T>& values, unsigned char ref, T& out)
{
    // `out` is left untouched when there is no entry. The result codes follow those of the store,
    // so storedTriesLeft and storedActiveStatus can return either source to the same caller.
    const auto found = values.find(ref);
    if (found == values.end()) return MW_CACHE_NOT_FOUND;
    out = found->second;
    return 0;
}

}  // namespace

bool MW_Controller::isTransmissionFailure(long r)
{
    return r == MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED || r == MW_LIB_ERROR_CARD_RESET;
}

bool MW_Controller::retransmitDue(long code) const
{
    // The count is only read here. Callers that find a repeat due return through retransmitted
    // instead of publishing, because the repeated call publishes its own result.
    return isTransmissionFailure(code) && retransmitEnabled && retransmitCount <= 1;
}

bool MW_Controller::pinCacheOn()
{
    // The PIN-state writes are queued: whether the service answers is the writer's
    // business, so no exchange in flight is waited for here.
    return reader && MW_Cache::mayBeOn();
}

bool MW_Controller::isActive(const container_ptr& container)
{
    if (!cardController) {
        MW_ERROR("Card is nullptr");
        return false;
    }
    if (!container) {
        MW_ERROR("Container is nullptr");
        return false;
    }
    // The flag marks a container that is not activated yet, so a clear bit means active. With a
    // mask of 0x4, flags 0x5 give false and 0x1 gives true. A missing card controller or container
    // also gives false, which makes callers skip the length check that applies to active targets.
    return (container->flags & static_cast<uint64_t>(cardController->getNotActivateFlag())) == 0;
}

// The PIN-state entries are written after the card operation has gone on (queued
// writes): the operation never waits for the card-state store's answers.
void MW_Controller::forgetPinState(const container_ptr& target)
{
    // The answered states of this process are dropped before the early return, so they go even
    // when the store is off or the target has no PIN record. Operations call this before the card
    // is asked: if they then fail halfway, no old count is left behind for another reader.
    endPinStatePass();
    answeredStates = kept_pin_states{};
    if (!target || !target->pin || !pinCacheOn()) return;
    const std::string rid = getCacheId();
    MW_Cache::removeTriesLeftLater(rid.c_str(), target->pin->reference);
    // A transport reference of 0 means there is none. The entry is removed whether or not the
    // target is active, while publishPinState writes it only for an inactive one, so an activation
    // does not leave the old transport count in the store.
    if (target->pin->transportReference != 0)
        MW_Cache::removeTriesLeftLater(rid.c_str(), target->pin->transportReference);
    MW_Cache::removeActiveStatusLater(rid.c_str(), target->pin->reference);
}

void MW_Controller::publishPinState(const container_ptr& target, int active)
{
    // Only the sign of `active` counts: a negative value removes the activation entry, any other
    // writes what isActive says about the target's flags, not the number passed in. The record
    // must already hold the counts the card reported, since nothing is asked of the card here.
    endPinStatePass();
    answeredStates = kept_pin_states{};
    if (!target || !target->pin || !pinCacheOn()) return;
    MW_INFO(kPinLog, "setTriesLeft");
    const std::string rid = getCacheId();
    const pin_record& pin = *target->pin;
    // A negative count is stored as 0. Cast directly, -1 would turn into the largest unsigned long
    // and read as a PIN with a huge number of tries left.
    MW_Cache::setTriesLeftLater(rid.c_str(), pin.reference,
                                static_cast<unsigned long>(pin.triesLeft < 0 ? 0 : pin.triesLeft));
    if (!isActive(target) && pin.transportReference != 0)
        MW_Cache::setTriesLeftLater(
            rid.c_str(), pin.transportReference,
            static_cast<unsigned long>(pin.transportTriesLeft < 0 ? 0 : pin.transportTriesLeft));
    if (active < 0)
        MW_Cache::removeActiveStatusLater(rid.c_str(), pin.reference);
    else
        MW_Cache::setActiveStatusLater(rid.c_str(), pin.reference, isActive(target));
}

bool MW_Controller::answeredStatesStand(const std::string& rid)
{
    // They serve the calls of a listing (an open pass), and the rest of the status pass
    // that asked for them; any other caller asks the card.
    if (!answeredForOwnPass && pinStatePass() == 0) return false;
    const kept_pin_states& a = answeredStates;
    // All of these must hold: the same card, no change of epoch, no command sent to the card since
    // the last state was kept, the same process (a forked child inherits the memory but not the
    // right to rely on it) and an age below the limit. The steady clock keeps changes of the
    // system time out of the age. One failed test drops the whole set, so a later caller cannot
    // pick up part of it.
    const bool stand = a.pass != 0 && a.rid == rid && a.epoch == stateEpoch && a.commands == cardCommands &&
                       a.pid == static_cast<long>(mwProcessId()) &&
                       std::chrono::steady_clock::now() - a.since < kPinStatePassLimit;
    if (!stand) answeredStates = kept_pin_states{};
    return stand;
}

void MW_Controller::keepAnsweredPinState(const container_ptr& target)
{
    // States are kept in memory only while the store is off; with the store on, publishPinState
    // and the store's own reads do this work.
    if (pinCacheOn() || !target || !target->pin) return;
    const std::string rid = getCacheId();
    kept_pin_states& a = answeredStates;
    // The states of one status pass come in one after the other, each after its own
    // probe: those answered before it still hold (any PIN operation drops them all).
    const bool adding = a.pass != 0 && a.rid == rid && a.pid == static_cast<long>(mwProcessId()) &&
                        std::chrono::steady_clock::now() - a.since < kPinStatePassLimit;
    // A new set starts when there is none, or when the old one belongs to another card or process
    // or is too old. The time is taken only here, so adding further states does not extend the
    // life of the first one. The epoch and command count are left out of this test because the
    // probe for the next state has itself sent commands.
    if (!adding) {
        a = kept_pin_states{};
        a.pass = 1;
        a.rid = rid;
        a.pid = static_cast<long>(mwProcessId());
        a.since = std::chrono::steady_clock::now();
    }
    const pin_record& pin = *target->pin;
    a.tries[pin.reference] = static_cast<unsigned long>(pin.triesLeft < 0 ? 0 : pin.triesLeft);
    if (!isActive(target) && pin.transportReference != 0)
        a.tries[pin.transportReference] =
            static_cast<unsigned long>(pin.transportTriesLeft < 0 ? 0 : pin.transportTriesLeft);
    a.active[pin.reference] = isActive(target);
    // The states as the card has them now.
    a.epoch = stateEpoch;
    // Stamped anew with each state added. If the first state was kept at command count 5 and the
    // probe for the second raised it to 6, stamping 6 keeps both usable; with 5 left in place,
    // answeredStatesStand would drop them at the next read.
    a.commands = cardCommands;
}

int MW_Controller::storedTriesLeft(const std::string& rid, unsigned char ref, unsigned long& tries)
{
    // With the store on, its answer is final, even when it has no entry; the states kept in memory
    // are looked at only with the store off. MW_CACHE_NOT_FOUND tells the caller to ask the card.
    if (pinCacheOn()) return MW_Cache::getTriesLeft(rid.c_str(), ref, tries);
    return answeredStatesStand(rid) ? answeredValue(answeredStates.tries, ref, tries) : MW_CACHE_NOT_FOUND;
}

int MW_Controller::storedActiveStatus(const std::string& rid, unsigned char ref, bool& active)
{
    if (pinCacheOn()) return MW_Cache::getActiveStatus(rid.c_str(), ref, active);
    return answeredStatesStand(rid) ? answeredValue(answeredStates.active, ref, active) : MW_CACHE_NOT_FOUND;
}

long MW_Controller::pinTarget(const char* function, int line, container_ptr& container, user_type user,
                              container_ptr& target)
{
    // For any user other than the PUK or Admin-PIN one the container itself is the target. The
    // container must not be null, which containerFrame checks first, but the target may still lack
    // a PIN record, so callers test `target->pin` before using it.
    target = container;
    if (user != USER_PUK && user != USER_ADMIN_PIN) return 0;
    container_ptr found;
    // The search gets a copy of the list, so the member list keeps its order and contents whatever
    // is done to the vector.
    std::vector<container_ptr> all = containers;
    if (user == USER_PUK) {
        if (container->puk) MW_Container::findPUKContainer(container, all, found);
    } else if (container->adminPin) {
        MW_Container::findAdminPINContainer(container, all, found);
    }
    // Empty both when the container has no PUK or Admin-PIN record and when the search finds no
    // match; the caller sees the same code for both. The function name and line come from the
    // caller, so the log points at the operation and not at this helper.
    if (!found) {
        mwtrace::logFailure(function, mwTraceSource_, line, MW_LIB_ERROR_PIN_NOT_FOUND,
                            user == USER_PUK ? "Cannot find PUK" : "Cannot find Admin PIN");
        return MW_LIB_ERROR_PIN_NOT_FOUND;
    }
    target = found;
    return 0;
}

template <typename Step>
long MW_Controller::pinCardStep(const char* function, int line, const container_ptr& target, Step&& step,
                                bool asSelected)
{
    // Selection and step run under one reader lock, so no other user of the reader can select
    // another file between them. The step runs at most once, and not at all if the lock or the
    // selection fails.
    MW_ReaderTransaction transaction(*this);
    long r = transaction.status();
    if (r != 0) {
        mwtrace::logFailure(function, mwTraceSource_, line, r, "Reader cannot lock");
        return r;
    }
    // A PIN without a file of its own (a global reference) needs no selection.
    const pin_record& pin = *target->pin;
    // The card controller is asked about the current selection only if the caller allows it
    // through `asSelected`; otherwise the file is selected again whenever the PIN has a path.
    const bool selectionNeeded = !(asSelected && cardController->pinReachableAsSelected(target));
    if (selectionNeeded && (!pin.path.empty() || !target->applicationPath.empty())) {
        r = select(pin.path, nullptr, target->applicationPath, false);
        if (r != 0) {
            // The PIN has not been used yet at this point, so an unlock error may take the place
            // of the selection error. After the step below it is the other way round: the unlock
            // error is only logged and the step's result is returned.
            long u = transaction.release();
            if (u != 0) {
                mwtrace::logFailure(function, mwTraceSource_, line, u, "Reader cannot unlock");
                return u;
            }
            mwtrace::logFailure(function, mwTraceSource_, line, r, "Cannot select pin path");
            return r;
        }
    }
    const long result = step();
    // The card has answered: its answer stands when the transaction cannot be ended
    // after it (the card taken out right after answering). A PIN it changed must never
    // be told as unchanged.
    r = transaction.release();
    if (r != 0) mwtrace::logFailure(function, mwTraceSource_, line, r, "Reader cannot unlock");
    return result;
}

// Reader codes of a PIN-pad entry as library codes. A code the reader layer has
// no mapping for becomes -1100: reader codes are a vocabulary of their own.
long MW_Controller::mapPinpadResult(int readerResult)
{
    // None of the codes returned here is one that isTransmissionFailure knows, so a timeout or a
    // cancelled entry at the pad does not make the operation ask the user again by itself.
    switch (readerResult) {
        case 0: return 0;
        case MW_READER_ERROR_PIN_LENGTH: MW_ERROR("Wrong length PIN"); return MW_LIB_ERROR_WRONG_PIN_LENGTH;
        case MW_READER_ERROR_PIN_MISMATCH: MW_ERROR("PIN mismatch"); return MW_LIB_ERROR_PIN_MISMATCH;
        case MW_READER_ERROR_TIMEOUT: MW_ERROR("PINPAD timeout"); return MW_LIB_ERROR_PINPAD_TIMEOUT;
        case MW_READER_ERROR_CANCELLED: MW_ERROR("PINPAD cancelled operation"); return MW_LIB_ERROR_PINPAD_CANCELLED;
        case MW_READER_ERROR_NO_CARD: return MW_LIB_ERROR_NO_CARD;
        default:
            MW_ERROR("Unknown result from reader %ld", static_cast<long>(readerResult));
            return MW_LIB_ERROR_GENERAL;
    }
}

long MW_Controller::pinpadEntry(MW_APDU& apdu, const std::function<int()>& entry, const std::function<long()>& check,
                                bool logCode)
{
    int rr = 0;
    {
        // The lock covers only the entry at the reader and ends with this block; `check` runs
        // after it. Without the lock the command is wiped here and nothing is sent.
        MutexGuard hold(*this);
        if (!hold.owns()) {
            wipeApdu(apdu);
            MW_ERROR("Controller cannot lock");
            return MW_LIB_ERROR_GENERAL;
        }
        // The reader sends this command itself, so it is counted here, and before the entry, so
        // that it counts even if the entry fails. The changed count makes answeredStatesStand
        // reject states kept earlier.
        ++cardCommands;
        rr = entry();
    }
    if (rr == 0) pinReachedCard();
    if (logCode) MW_INFO(kPinLog, "controller change password return code: %i", rr);
    // A reader result of 0 only says that the exchange took place. Whether the card accepted the
    // PIN comes from `check`, which reads the answer left in the command; other reader codes are
    // mapped and `check` is skipped.
    return rr == 0 ? check() : mapPinpadResult(rr);
}

long MW_Controller::pinpadUnblock(bool& early, const std::function<long()>& perform,
                                  const std::function<long(MW_APDU&, bool&)>& command,
                                  const std::function<int(MW_APDU&, bool)>& entry,
                                  const std::function<long(MW_APDU&)>& check, const std::function<void(long)>& end,
                                  bool outFlag)
{
    MW_APDU apdu;
    // The steps run in the order perform, command, entry, check, end. A failure of the first two
    // sets `early`, which keeps the caller from publishing counts the card never reported, and
    // returns without `end`. Once the entry has been tried, `end` runs whatever the result.
    long s = perform();
    if (s != 0) {
        early = true;
        MW_ERROR("Cannot perform Unblock operation");
        return s;
    }
    // `outFlag` goes to the command builder by reference and then to the entry, so a value the
    // builder sets is the one the reader gets. The two unblockPassword overloads start it with
    // false and true.
    s = command(apdu, outFlag);
    if (s != 0) {
        early = true;
        wipeApdu(apdu);
        MW_ERROR("Cannot get Unblock Command");
        return s;
    }
    s = pinpadEntry(
        apdu, [&] { return entry(apdu, outFlag); }, [&] { return check(apdu); }, false);
    end(s);
    wipeApdu(apdu);
    return s;
}

long MW_Controller::containerFrame(const char* function, int line, const container_ptr& container)
{
    // The channel is checked before the container, so a channel error wins when both are wrong.
    // Each operation calls this before it touches the container.
    if (long r = channelFrame(function, line)) return r;
    if (!container) {
        mwtrace::logFailure(function, mwTraceSource_, line, MW_LIB_ERROR_NO_CONTAINER, "Container is nullptr");
        return MW_LIB_ERROR_NO_CONTAINER;
    }
    return 0;
}

long MW_Controller::verifyPassword(container_ptr& container, const bytes& pin, user_type user, bool statusOnly)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (long c = containerFrame(__func__, __LINE__, container)) return c;
    container_ptr target;
    MW_TRY(MW_LOG_CONTROLLER, pinTarget(__func__, __LINE__, container, user, target));
    if (!target->pin) MW_FAIL(MW_LIB_ERROR_PIN_NOT_FOUND, "Container pin is nullptr");
    forgetPinState(target);

    // Returns success without locking the reader or asking the card. Tries are stored as 0, and
    // the activation entry removed by forgetPinState is not written back.
    if (target->flags & MW_Container::FLAG_EMPTY_PIN) {
        // Nothing to verify: the PIN has no value on the card.
        if (pinCacheOn()) {
            MW_INFO(kPinLog, "setTriesLeft");
            const std::string rid = getCacheId();
            MW_Cache::setTriesLeftLater(rid.c_str(), target->pin->reference, 0);
            if (!isActive(target) && target->pin->transportReference != 0)
                MW_Cache::setTriesLeftLater(rid.c_str(), target->pin->transportReference, 0);
        }
        MW_RETURN(MW_LOG_CONTROLLER, 0L);
    }
    const bool pinpad = pinpadCase();
    // The bounds apply only to an active target. The check is lenient, so an empty PIN passes with
    // or without a pad. As the entries were already removed above, a PIN of the wrong length still
    // leaves them removed.
    if (isActive(target) && !lengthFits(pin, *target->pin, false, pinpad))
        MW_FAIL(MW_LIB_ERROR_WRONG_PIN_LENGTH, "PIN length is wrong");

    long r = pinCardStep(__func__, __LINE__, target, [&]() -> long {
        // The pad is used only for an empty PIN that is really to be verified. A given PIN, a
        // reader without a pad or a pure status query goes straight to the card controller.
        if (!(pinpad && pin.empty() && !statusOnly)) return cardController->verifyPassword(target, pin, statusOnly);
        MW_APDU apdu;
        long s = cardController->performVerifyPassword(target, pin, false);
        // This code means the verification cannot go through the pad steps, so the ordinary call
        // takes over, still with the empty PIN, and endVerifyPassword is not run.
        if (s == MW_LIB_ERROR_VERIFY_BY_TEMPLATE) return cardController->verifyPassword(target, pin, false);
        if (s != 0) return s;
        s = cardController->getPerformPasswordCommand(target, apdu, pin, false);
        if (s == 0)
            s = pinpadEntry(
                apdu, [&] { return reader->verifyPassword(apdu, target, kPinpadTimeout, kPinpadMessage); },
                [&] { return cardController->checkVerifyPassword(target, apdu, false); }, false);
        // Runs even if the command could not be built, since performVerifyPassword has succeeded
        // by then. The command is wiped after it, on success and failure alike.
        cardController->endVerifyPassword(target, pin, false);
        wipeApdu(apdu);
        return s;
    }, !pinpad);

    if (retransmitDue(r))
        MW_RETURN(MW_LOG_CONTROLLER, retransmitted(r, false, __func__, __LINE__,
                                                   [&] { return verifyPassword(container, pin, user, statusOnly); }));
    // Only an answer of the card tells the tries left; after any other failure the
    // entries stay removed and the next reader asks the card.
    if (r == 0 || r == MW_LIB_ERROR_WRONG_PIN || r == MW_LIB_ERROR_PIN_BLOCKED) publishPinState(target, 1);
    MW_RETURN(MW_LOG_CONTROLLER, r);
}

long MW_Controller::logoutPassword(container_ptr& container, user_type user)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (long c = containerFrame(__func__, __LINE__, container)) return c;
    if (!container->pin) MW_FAIL(MW_LIB_ERROR_PIN_NOT_FOUND, "Container pin is nullptr");
    container_ptr target;
    MW_TRY(MW_LOG_CONTROLLER, pinTarget(__func__, __LINE__, container, user, target));
    if (!target->pin) MW_FAIL(MW_LIB_ERROR_PIN_NOT_FOUND, "Container pin is nullptr");
    // Logging out neither removes nor writes the stored tries and activation entries. The
    // selection is skipped where the card controller can reach the PIN as things stand.
    long r = pinCardStep(
        __func__, __LINE__, target, [&] { return cardController->logoutPassword(target); }, true);
    r = retransmitted(r, false, __func__, __LINE__, [&] { return logoutPassword(container, user); });
    MW_RETURN(MW_LOG_CONTROLLER, r);
}

long MW_Controller::changePassword(container_ptr& container, const bytes& oldPin, const bytes& newPin, bool puk)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (long c = containerFrame(__func__, __LINE__, container)) return c;
    container_ptr target;
    MW_TRY(MW_LOG_CONTROLLER, pinTarget(__func__, __LINE__, container, puk ? USER_PUK : USER_PIN, target));
    if (!container->pin || !target->pin) MW_FAIL(MW_LIB_ERROR_PIN_NOT_FOUND, "Container pin is nullptr");
    const bool pinpad = pinpadCase();
    // The old PIN is checked only for an active target, the new one in every case. Both checks are
    // strict: an empty value passes only with a pad. They come before forgetPinState, so a refused
    // length leaves the stored entries in place.
    if (isActive(target) && !lengthFits(oldPin, *target->pin, true, pinpad))
        MW_FAIL(MW_LIB_ERROR_WRONG_PIN_LENGTH, "PIN length is wrong");
    if (!lengthFits(newPin, *target->pin, true, pinpad))
        MW_FAIL(MW_LIB_ERROR_WRONG_PIN_LENGTH, "New PIN length is wrong");
    forgetPinState(target);

    long r = pinCardStep(__func__, __LINE__, target, [&]() -> long {
        // One empty value is enough to use the pad; the call goes directly to the card only when
        // both PINs are given or there is no pad.
        if (!(pinpad && (oldPin.empty() || newPin.empty())))
            return cardController->changePassword(target, oldPin, newPin);
        MW_APDU apdu;
        long s = cardController->performChangePassword(target, oldPin, newPin);
        if (s != 0) return s;
        bool newOnly = false;
        s = cardController->getChangePasswordCommand(target, apdu, oldPin, newPin, newOnly);
        if (s == 0)
            s = pinpadEntry(
                apdu, [&] { return reader->changePassword(apdu, target, kPinpadTimeout, kPinpadMessage, newOnly); },
                [&] { return cardController->checkChangePassword(target, apdu, oldPin, newPin); }, true);
        cardController->endChangePassword(target, oldPin, newPin);
        wipeApdu(apdu);
        return s;
    });

    // The repeat gets the resolved target and `puk` as false. Passing true would make pinTarget
    // look for the PUK of the PUK container.
    if (retransmitDue(r))
        MW_RETURN(MW_LOG_CONTROLLER, retransmitted(r, false, __func__, __LINE__,
                                                   [&] { return changePassword(target, oldPin, newPin, false); }));
    // After a wrong old PIN the entries stay removed, so the next reader asks the card for the
    // count.
    if (r == 0 || r == MW_LIB_ERROR_PIN_BLOCKED) publishPinState(target, 1);
    MW_RETURN(MW_LOG_CONTROLLER, r);
}

long MW_Controller::unblockPassword(container_ptr& container, const bytes& value, bool flag)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (long c = containerFrame(__func__, __LINE__, container)) return c;
    if (!container->pin) MW_FAIL(MW_LIB_ERROR_PIN_NOT_FOUND, "Container pin is nullptr");
    const bool pinpad = pinpadCase();
    // Without the flag the value does not go to the card (a reset of the counter
    // alone), so only a value that is given is checked.
    if (!lengthFits(value, *container->pin, flag, pinpad))
        MW_FAIL(MW_LIB_ERROR_WRONG_PIN_LENGTH, "New PIN length is wrong");
    forgetPinState(container);

    bool early = false;  // refused before anything reached the card: no cache refresh
    long r = pinCardStep(__func__, __LINE__, container, [&]() -> long {
        // An empty value goes to the pad only with the flag set. Without it, empty means that just
        // the counter is reset, and there is nothing to type in.
        if (!(pinpad && value.empty() && flag)) return cardController->unblockPassword(container, value, flag);
        return pinpadUnblock(
            early, [&] { return cardController->performUnblockPassword(container, value, flag); },
            [&](MW_APDU& a, bool& out) {
                return cardController->getUnblockPasswordCommand(container, a, value, out, flag);
            },
            [&](MW_APDU& a, bool) {
                return reader->unblockPassword(a, container, kPinpadTimeout, kPinpadMessage, false, false);
            },
            [&](MW_APDU& a) { return cardController->checkUnblockPassword(container, a, 0, value, flag); },
            [&](long res) { cardController->endUnblockPassword(container, res, value, flag); }, false);
    });
    // The -1 removes the activation entry instead of writing it, so the next reader asks the card.
    // Neither overload repeats itself after a transmission failure; the code goes back to the
    // caller.
    if (!early && (r == 0 || r == MW_LIB_ERROR_PIN_BLOCKED)) publishPinState(container, -1);
    MW_RETURN(MW_LOG_CONTROLLER, r);
}

long MW_Controller::unblockPassword(container_ptr& container, const bytes& puk, const bytes& newPin, bool flag)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (long c = containerFrame(__func__, __LINE__, container)) return c;
    if (!container->pin) MW_FAIL(MW_LIB_ERROR_PIN_NOT_FOUND, "Container pin is nullptr");
    if (!container->puk) MW_FAIL(MW_LIB_ERROR_PIN_NOT_FOUND, "Container puk is nullptr");
    const bool pinpad = pinpadCase();
    // Each value is measured against its own record: the PUK against `container->puk`, the new PIN
    // against `container->pin`. The operation itself still runs on the PIN's container, without
    // pinTarget.
    if (!lengthFits(puk, *container->puk, true, pinpad))
        MW_FAIL(MW_LIB_ERROR_WRONG_PIN_LENGTH, "New PIN length is wrong");
    if (!lengthFits(newPin, *container->pin, true, pinpad))
        MW_FAIL(MW_LIB_ERROR_WRONG_PIN_LENGTH, "New PIN length is wrong");
    forgetPinState(container);

    bool early = false;
    long r = pinCardStep(__func__, __LINE__, container, [&]() -> long {
        if (!(pinpad && newPin.empty() && flag)) return cardController->unblockPassword(container, puk, newPin, flag);
        return pinpadUnblock(
            early, [&] { return cardController->performUnblockPassword(container, puk, newPin, flag); },
            [&](MW_APDU& a, bool& out) {
                return cardController->getUnblockPasswordCommand(container, a, puk, newPin, out, flag);
            },
            [&](MW_APDU& a, bool out) {
                return reader->unblockPassword(a, container, kPinpadTimeout, kPinpadMessage, out, flag);
            },
            [&](MW_APDU& a) { return cardController->checkUnblockPassword(container, a, 0, newPin, flag); },
            [&](long res) { cardController->endUnblockPassword(container, res, puk, newPin, flag); }, true);
    });
    if (!early && (r == 0 || r == MW_LIB_ERROR_PIN_BLOCKED)) publishPinState(container, -1);
    MW_RETURN(MW_LOG_CONTROLLER, r);
}

long MW_Controller::activeContainer(container_ptr& container, const bytes& newPin, const bytes& activationCode,
                                    bool puk)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (long c = containerFrame(__func__, __LINE__, container)) return c;
    container_ptr target;
    MW_TRY(MW_LOG_CONTROLLER, pinTarget(__func__, __LINE__, container, puk ? USER_PUK : USER_PIN, target));
    forgetPinState(target);
    // Takes the lock itself instead of using pinCardStep, so no file is selected here before the
    // card controller is called.
    MW_ReaderTransaction transaction(*this);
    long r = transaction.status();
    if (r != 0) MW_FAIL(r, "Reader cannot lock");
    r = cardController->activeContainer(target, newPin, activationCode);
    // As in pinCardStep: the card's answer stands though the transaction cannot be ended.
    long u = transaction.release();
    if (u != 0) MW_ERROR("Reader cannot unlock | %ld", u);
    // Comes after the release, so a repeated call takes the lock afresh. It gets the resolved
    // target with `puk` false, as in changePassword.
    r = retransmitted(r, false, __func__, __LINE__,
                      [&] { return activeContainer(target, newPin, activationCode, false); });
    if (r == 0 || r == MW_LIB_ERROR_WRONG_PIN || r == MW_LIB_ERROR_PIN_BLOCKED) publishPinState(target, 1);
    MW_RETURN(MW_LOG_CONTROLLER, r);
}

long MW_Controller::initContainer(container_ptr& container, bytes label)
{
    MW_CALL(MW_LOG_CONTROLLER);
    if (long c = containerFrame(__func__, __LINE__, container)) return c;
    MW_ReaderTransaction transaction(*this);
    long r = transaction.status();
    if (r != 0) MW_FAIL(r, "Reader cannot lock");
    r = cardController->initContainer(container, label);
    // The objects stay owned by the data layer; the container only lets go of them.
    if (r == 0) container->clearObjectList();
    long u = transaction.release();
    if (u != 0) MW_FAIL(u, "Reader cannot unlock");
    // Drops everything stored under this card's id, not just one PIN's entries. Unlike the queued
    // writes elsewhere, this call is waited for, and if it fails the operation reports a general
    // error even when the card was initialised.
    if (pinCacheOn() && MW_Cache::clear(getCacheId().c_str()) != 0) r = MW_LIB_ERROR_GENERAL;
    MW_RETURN(MW_LOG_CONTROLLER, r);
}

long MW_Controller::initPassword(container_ptr&, const bytes&)
{
    // Refuses without checking its arguments, locking the reader or touching the stored entries.
    MW_CALL(MW_LOG_CONTROLLER);
    MW_RETURN(MW_LOG_CONTROLLER, MW_LIB_ERROR_NOT_SUPPORTED);
}
