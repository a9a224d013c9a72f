// Sessions: they live in the slot records, login belongs to the slot.
#include <chrono>
#include <thread>

#include "Common/errors.h"
#include "Common/trace.h"
#include "Object/pkcs11_object.h"
#include "cardlib/driver.h"
#include "pkcs11.h"

// Looks up sessions in the slot records of slot_map and notices when the card under them has gone.
// sessionOf finds a handle, then asks the reader whether the card is still the one of the slot's
// recorded insertion; if not, tokenGone runs for the slots with a token on that driver and the
// caller gets CKR_DEVICE_REMOVED. Login state and kept PINs sit in the slot record, so a slot's
// sessions share them and closing the last one clears them. The C_ entry points check
// initialized() and then work inside locked().
MW_TRACE_SOURCE("pkcs11_session", MW_ErrorDomain::Library);

// The shared_ptr keeps the slot record alive, but the session is a bare pointer: adding other
// sessions leaves it valid, since the slot holds them by unique_ptr, and erasing its own ends it.
std::pair<std::shared_ptr<MW_PKCS::slot_data>, MW_PKCS::session_data*> PKCS11::getSlotAndSession(
    CK_SESSION_HANDLE handle)
{
    for (const auto& entry : slot_map) {
        for (const auto& session : entry.second->sessions) {
            if (session && session->handle == handle) return {entry.second, session.get()};
        }
    }
    return {nullptr, nullptr};
}

CK_RV PKCS11::sessionOf(CK_SESSION_HANDLE handle, session_pair& out)
{
    out = getSlotAndSession(handle);
    if (!out.first || !out.second) return CKR_SESSION_HANDLE_INVALID;
    const CK_RV rv = tokenStillThere(*out.first);
    // The session may have ended with the card, so the caller must not be left with a pointer to
    // it.
    if (rv != CKR_OK) out = {nullptr, nullptr};
    return rv;
}

// Saves the reader query when the driver's connection still belongs to the slot's insertion. A
// card lost since then shows when the command fails, which afterCardFailure looks into; any other
// case gets sessionOf's full check.
CK_RV PKCS11::sessionBeforeCommand(CK_SESSION_HANDLE handle, session_pair& out)
{
    out = getSlotAndSession(handle);
    if (!out.first || !out.second) return CKR_SESSION_HANDLE_INVALID;
    const MW_PKCS::slot_data& slot = *out.first;
    if (slot.tokenPresent() && slot.driver && slot.driver->connectionStillOf(slot.insertion)) return CKR_OK;
    return sessionOf(handle, out);
}

CK_RV PKCS11::tokenStillThere(MW_PKCS::slot_data& slot)
{
    // A slot without token or driver passes, so CKR_OK does not prove a card is present; slotReady
    // tests that for signing and verifying.
    if (!slot.tokenPresent() || !slot.driver) return CKR_OK;
    unsigned long count = 0;
    const long rc = slot.driver->insertion(count);
    bool gone = false;
    if (rc == MW_LIB_SUCCESS) {
        // With a recorded insertion of 4, a count of 5 means the card was taken out or changed,
        // even if one is there now. A negative insertion gives nothing to compare, so the card
        // counts as present.
        gone = slot.insertion >= 0 && static_cast<long>(count) != slot.insertion;
    } else if (rc == MW_LIB_ERROR_NO_CARD || rc == MW_LIB_ERROR_NO_READER) {
        gone = true;
    } else if (rc == MW_LIB_ERROR_NOT_SUPPORTED) {
        // `features` starts at 0, so a no-card answer that leaves it untouched counts as gone,
        // while other error codes end nothing.
        int features = 0;
        const long asked = slot.driver->readerFeatures(features);
        gone = (asked == MW_LIB_SUCCESS || asked == MW_LIB_ERROR_NO_CARD || asked == MW_LIB_ERROR_NO_READER) &&
               !(features & MW_PKCS::READER_FEATURE_CARD_PRESENT);
    }
    if (!gone) return CKR_OK;
    MW_INFO(MW_LOG_PKCS11, "The card of slot base %lu went: the sessions and the login of its tokens end",
            static_cast<unsigned long>(slot.readerSlotBase));
    const auto driver = slot.driver;
    for (auto& entry : slot_map) {
        if (entry.second->driver == driver && entry.second->tokenPresent()) MW_PKCS::tokenGone(*entry.second);
    }
    if (slot.tokenPresent()) MW_PKCS::tokenGone(slot);
    return CKR_DEVICE_REMOVED;
}

namespace {

// How often and how far apart the reader is asked after a broken exchange: the
// reader service notices a card taken out within a few hundred milliseconds.
constexpr int kLooksAfterABrokenExchange = 20;
// 20 looks of 50 ms make about one second at worst, plus the queries; signing spends it inside
// locked().
constexpr auto kLookPeriod = std::chrono::milliseconds(50);

// A failure that no answer of the card gives: the exchange with it broke off (a
// reader's own code, or the library's general one), or the card is not there.
bool exchangeMayHaveBroken(long libraryCode)
{
    // The last test takes -99 to -1; -100 and below count only if they are one of the named codes.
    return libraryCode == MW_LIB_ERROR_GENERAL || libraryCode == MW_LIB_ERROR_NO_CARD ||
           libraryCode == MW_LIB_ERROR_CARD_REMOVED || libraryCode == MW_LIB_ERROR_NO_READER ||
           (libraryCode < 0 && libraryCode > -100);
}

}  // namespace

// Returns CKR_DEVICE_REMOVED if the card turns out to be gone, otherwise `rv` unchanged. After
// CKR_DEVICE_REMOVED the caller must look its session up again before touching it.
CK_RV PKCS11::afterCardFailure(MW_PKCS::slot_data& slot, long libraryCode, CK_RV rv)
{
    if (CK_RV gone = tokenStillThere(slot)) return gone;
    // Only a reader that counts its card events is waited for: another one tells a
    // card's going at once. A call of the card connection that failed at the reader is
    // a broken exchange too, whatever code the operation gave up with (one whose
    // retransmission found no card to open the channel with ends "not satisfied").
    const bool broken = exchangeMayHaveBroken(libraryCode) || (slot.driver && slot.driver->connectionFailed());
    if (!broken || slot.insertion < 0) return rv;
    for (int look = 0; look < kLooksAfterABrokenExchange; ++look) {
        std::this_thread::sleep_for(kLookPeriod);
        if (CK_RV gone = tokenStillThere(slot)) return gone;
    }
    return rv;
}

// Removes the record alone: sessionCount, login and cached PIN are the caller's to settle, as
// C_CloseSession does. The erase invalidates the iterator, hence the return right after it.
CK_RV PKCS11::deleteSession(CK_SESSION_HANDLE handle)
{
    for (const auto& entry : slot_map) {
        auto& sessions = entry.second->sessions;
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            if (!*it || (*it)->handle != handle) continue;
            auto& operations = (*it)->operations;
            while (!operations.empty()) operations.pop_back();
            sessions.erase(it);
            return CKR_OK;
        }
    }
    MW_CK_RETURN(CKR_GENERAL_ERROR);
}

int PKCS11::driverUserOf(long loginState)
{
    if (loginState == static_cast<long>(CKU_SO)) return Driver::USER_PUK;
    if (loginState == static_cast<long>(CKU_ADMIN)) return Driver::USER_ADMIN_PIN;
    return Driver::USER_PIN;
}

// The card's logout is best effort: its result is dropped, and the slot forgets login and PIN even
// without a card. It comes first because driverUserOf needs loginState before it becomes -1.
void PKCS11::logoutSlot(MW_PKCS::slot_data& slot)
{
    if (Driver* card = slot.card()) {
        std::shared_ptr<MW_Container> container;
        if (card->getContainer(slot.containerIndex, container) == MW_LIB_SUCCESS && container)
            card->logoutPassword(container, static_cast<Driver::user_type>(driverUserOf(slot.loginState)));
    }
    slot.loginState = -1;
    slot.userPin.clear();
}

CK_RV PKCS11::C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                            CK_SESSION_HANDLE_PTR phSession)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (phSession == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    if (!(flags & CKF_SERIAL_SESSION)) MW_CK_RETURN(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    MW_CK_RETURN(locked([&] {
        auto slot = getSlotData(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        if (!(flags & CKF_RW_SESSION) && slot->loginState == static_cast<long>(CKU_SO))
            return CKR_SESSION_READ_WRITE_SO_EXISTS;
        auto session = std::make_unique<MW_PKCS::session_data>();
        session->handle = MW_PKCS::session_data::nextHandle();
        session->flags = flags;
        session->slotID = slotID;
        session->notify = Notify;
        session->application = pApplication;
        *phSession = session->handle;
        slot->sessions.push_back(std::move(session));
        ++slot->sessionCount;
        return CKR_OK;
    }));
}

CK_RV PKCS11::C_CloseSession(CK_SESSION_HANDLE hSession)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    MW_CK_RETURN(locked([&] {
        // Looked up without asking the reader, so a card that has gone does not turn the close
        // into CKR_DEVICE_REMOVED.
        auto found = getSlotAndSession(hSession);
        if (!found.first || !found.second) return CKR_SESSION_HANDLE_INVALID;
        auto& slot = *found.first;
        // Closing the last session of a logged-in slot logs it out.
        if (slot.sessionCount > 0) --slot.sessionCount;
        // The test is >= 0 because CKU_SO is 0: a security officer's login has to be ended too,
        // and -1 stands for nobody.
        if (slot.sessionCount == 0 && slot.loginState >= 0) logoutSlot(slot);
        // The security officer's PIN is kept no longer than the slot's sessions.
        if (slot.sessionCount == 0) slot.cachedPin.clear();
        if (deleteSession(hSession) != CKR_OK) {
            MW_ERROR("Cant close session");
            return CKR_SESSION_CLOSED;
        }
        return CKR_OK;
    }));
}

CK_RV PKCS11::C_CloseAllSessions(CK_SLOT_ID slotID)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    MW_CK_RETURN(locked([&] {
        auto slot = getSlotData(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        slot->sessionCount = 0;
        logoutSlot(*slot);
        slot->cachedPin.clear();
        while (!slot->sessions.empty()) slot->sessions.pop_back();
        return CKR_OK;
    }));
}

CK_RV PKCS11::C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pInfo == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        session_pair found;
        if (CK_RV rv = sessionOf(hSession, found)) return rv;
        const auto& slot = *found.first;
        const auto& session = *found.second;
        const bool rw = (session.flags & CKF_RW_SESSION) != 0;
        CK_STATE state;
        if (slot.loginState == static_cast<long>(CKU_USER)) {
            state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        } else if (slot.loginState == static_cast<long>(CKU_SO)) {
            // There is no read-only variant to choose here: C_OpenSession refuses a read-only
            // session while this login lasts.
            state = CKS_RW_SO_FUNCTIONS;
        } else if (slot.tokenFlags & CKF_LOGIN_REQUIRED) {
            state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
        } else {
            // A token that needs no login gives user functions at once: with loginState -1 and
            // CKF_RW_SESSION set, the answer is CKS_RW_USER_FUNCTIONS.
            state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        }
        pInfo->slotID = session.slotID;
        pInfo->state = state;
        pInfo->flags = session.flags;
        pInfo->ulDeviceError = 0;
        return CKR_OK;
    }));
}

// Null means either an unknown handle or a private object hidden by logout; keyOf answers
// CKR_KEY_HANDLE_INVALID for both.
std::shared_ptr<MW_PKCS::object_data> PKCS11::findObject(const MW_PKCS::slot_data& slot, CK_OBJECT_HANDLE handle)
{
    for (const auto& record : slot.objects) {
        if (!record || record->handle != handle) continue;
        // A private object's handle is of no use while its owner is logged out.
        if (MW_PKCS::isPrivate(record.get()) && !MW_PKCS::privateObjectsVisible(slot)) return nullptr;
        return record;
    }
    return nullptr;
}
