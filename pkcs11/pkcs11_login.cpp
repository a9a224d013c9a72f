// Login and PINs of a slot's container: the user is the container's PIN, the
// security officer its PUK, CKU_ADMIN the card's administrator PIN. Login belongs
// to the slot; the security officer's PIN is kept masked for a later C_InitPIN,
// the user's for a login the card loses to another program.
#include "Common/errors.h"
#include "Common/trace.h"
#include "cardlib/driver.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("pkcs11_login", MW_ErrorDomain::Library);

namespace {

using Secret = SecureVector<unsigned char>;

// The caller's PIN bytes exactly as given; empty for NULL or length 0 (the
// Driver then asks the reader's PIN pad, where there is one).
Secret secretOf(const CK_UTF8CHAR* pin, CK_ULONG length)
{
    return pin == nullptr ? Secret() : Secret(pin, pin + length);
}

bool isLoggedIn(long loginState)
{
    return loginState >= 0;
}

// The card's PIN kind for a login of `userType` on a slot in `loginState`.
Driver::user_type driverUser(CK_USER_TYPE userType, long loginState)
{
    const long kind = userType == CKU_CONTEXT_SPECIFIC ? loginState : static_cast<long>(userType);
    return static_cast<Driver::user_type>(PKCS11::driverUserOf(kind));
}

// Unblocks the container's PIN with the PUK and sets the new PIN: the two-value
// form, else the one-value form; where the card wants the PUK verified first
// (either form refused under its access rules), the PUK is verified and the
// one-value form tried once more.
long unblockChain(Driver& card, const std::shared_ptr<MW_Container>& container, const Secret& puk, const Secret& newPin)
{
    long rc = card.unblockPassword(container, puk.toVector(), newPin.toVector(), true);
    if (rc == MW_LIB_ERROR_NOT_SUPPORTED) rc = card.unblockPassword(container, newPin.toVector(), true);
    if (rc != MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED && rc != MW_LIB_ERROR_CONDITIONS_NOT_SATISFIED) return rc;
    rc = card.verifyPassword(container, puk.toVector(), Driver::USER_PUK);
    if (rc != MW_LIB_SUCCESS) return rc;
    return card.unblockPassword(container, newPin.toVector(), true);
}

// Has the card tell the container's PIN state afresh. The choice between activating,
// unblocking and changing a PIN must not rest on a state another process put in the
// shared cache earlier: a stale "blocked" would spend the old PIN as the PUK. A card
// that cannot answer fails the operation that follows too.
void askCardForPinState(Driver& card, const std::shared_ptr<MW_Container>& container)
{
    std::vector<std::shared_ptr<MW_Container>> one{container};
    const long rc = card.statusContainers(one, false, true);
    if (rc != MW_LIB_SUCCESS) MW_INFO(MW_LOG_DETAIL, "The card did not tell the PIN's state (%ld)", rc);
}

// The slot and session of a handle, with the session's read/write test.
struct SessionSlot {
    std::shared_ptr<MW_PKCS::slot_data> slot;
    MW_PKCS::session_data* session = nullptr;
};

// `sendsCommand`: the call goes on with a card command, which tells a card that went
// by failing (the reader is not asked first while the connection that counted the
// card's insertion is in use).
CK_RV findSession(CK_SESSION_HANDLE handle, bool needReadWrite, SessionSlot& out, bool sendsCommand = false)
{
    PKCS11::session_pair found;
    if (CK_RV rv = sendsCommand ? PKCS11::sessionBeforeCommand(handle, found) : PKCS11::sessionOf(handle, found))
        return rv;
    if (needReadWrite && !(found.second->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    out.slot = found.first;
    out.session = found.second;
    return CKR_OK;
}

}  // namespace

CK_RV PKCS11::C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pPin == nullptr && ulPinLen != 0) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    if (userType != CKU_SO && userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC && userType != CKU_ADMIN)
        MW_CK_RETURN(CKR_USER_TYPE_INVALID);
    MW_CK_RETURN(locked([&] {
        SessionSlot found;
        const CK_RV rv = findSession(hSession, false, found, true);
        if (rv != CKR_OK) return rv;
        auto& slot = *found.slot;
        const long state = slot.loginState;
        if (userType == CKU_CONTEXT_SPECIFIC && state != static_cast<long>(CKU_USER) &&
            state != static_cast<long>(CKU_ADMIN) && state != static_cast<long>(CKU_SO))
            return CKR_USER_TYPE_INVALID;
        const bool asUser =
            userType == CKU_USER || (userType == CKU_CONTEXT_SPECIFIC && state == static_cast<long>(CKU_USER));
        if (slot.cardAwaitingToken()) return CKR_TOKEN_NOT_PRESENT;
        if (asUser && !(slot.tokenFlags & CKF_USER_PIN_INITIALIZED)) return CKR_USER_PIN_NOT_INITIALIZED;
        if (pPin == nullptr && !(slot.tokenFlags & CKF_PROTECTED_AUTHENTICATION_PATH)) return CKR_ARGUMENTS_BAD;
        std::shared_ptr<MW_Container> container;
        const CK_RV gotContainer = tokenContainer(slot, container);
        if (gotContainer != CKR_OK) return gotContainer;
        if (userType != CKU_CONTEXT_SPECIFIC && isLoggedIn(state))
            return state == static_cast<long>(userType) ? CKR_USER_ALREADY_LOGGED_IN
                                                        : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        // The security officer works in read/write sessions only.
        if (userType == CKU_SO) {
            for (const auto& session : slot.sessions) {
                if (session && !(session->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY_EXISTS;
            }
        }

        const Secret pin = secretOf(pPin, ulPinLen);
        const long newState = userType == CKU_CONTEXT_SPECIFIC ? state : static_cast<long>(userType);
        // Masked before the card is asked: a PIN that cannot be kept safely is not used.
        MW_EncryptedBytes masked;
        if (newState == static_cast<long>(CKU_SO) && masked.assign(pin) != CKR_OK) return CKR_HOST_MEMORY;
        const long rc = slot.card()->verifyPassword(container, pin.toVector(), driverUser(userType, state));
        refreshTokenFlags(slot);
        if (rc != MW_LIB_SUCCESS) return afterCardFailure(slot, rc, translate(rc, code_table::PIN, CKR_PIN_INCORRECT));
        MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "Login to: %lu", static_cast<unsigned long>(userType));
        slot.loginState = newState;
        if (newState == static_cast<long>(CKU_SO)) slot.cachedPin = masked;
        // Kept for a login the card loses to another program; a PIN that cannot be
        // masked is not kept (the login stands all the same).
        if (userType == CKU_USER && !pin.empty() && slot.userPin.assign(pin) != CKR_OK) slot.userPin.clear();
        return CKR_OK;
    }));
}

CK_RV PKCS11::C_Logout(CK_SESSION_HANDLE hSession)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    MW_CK_RETURN(locked([&] {
        SessionSlot found;
        const CK_RV rv = findSession(hSession, false, found, true);
        if (rv != CKR_OK) return rv;
        auto& slot = *found.slot;
        // The security officer's PIN goes first, whatever the card answers.
        if (slot.loginState == static_cast<long>(CKU_SO)) slot.cachedPin.clear();
        if (!isLoggedIn(slot.loginState)) return CKR_USER_NOT_LOGGED_IN;
        std::shared_ptr<MW_Container> container;
        const CK_RV gotContainer = tokenContainer(slot, container);
        if (gotContainer != CKR_OK) return gotContainer;
        const long rc =
            slot.card()->logoutPassword(container, static_cast<Driver::user_type>(driverUserOf(slot.loginState)));
        if (rc == MW_LIB_ERROR_NO_READER) return CKR_DEVICE_REMOVED;
        if (rc != MW_LIB_SUCCESS) return afterCardFailure(slot, rc, translate(rc));
        slot.loginState = -1;
        slot.userPin.clear();
        return CKR_OK;
    }));
}

bool PKCS11::restoreUserLogin(MW_PKCS::slot_data& slot)
{
    if (slot.loginState != static_cast<long>(CKU_USER) || slot.userPin.empty()) return false;
    // The kept PIN goes to the card of the login's insertion only.
    if (tokenStillThere(slot) != CKR_OK) return false;
    std::shared_ptr<MW_Container> container;
    if (tokenContainer(slot, container) != CKR_OK) return false;
    MW_INFO(MW_LOG_PKCS11, "The card lost the user's login: verifying the PIN again");
    const long rc = slot.card()->verifyPassword(container, slot.userPin.dataVector().toVector(), Driver::USER_PIN);
    refreshTokenFlags(slot);
    if (rc == MW_LIB_SUCCESS) return true;
    MW_ERROR("The kept PIN was refused (%ld): the slot is logged out", rc);
    logoutSlot(slot);
    return false;
}

CK_RV PKCS11::C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pPin == nullptr && ulPinLen != 0) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        SessionSlot found;
        const CK_RV rv = findSession(hSession, true, found);
        if (rv != CKR_OK) return rv;
        auto& slot = *found.slot;
        if (slot.loginState != static_cast<long>(CKU_SO)) return CKR_USER_NOT_LOGGED_IN;
        if (pPin == nullptr && !(slot.tokenFlags & CKF_PROTECTED_AUTHENTICATION_PATH)) return CKR_ARGUMENTS_BAD;
        std::shared_ptr<MW_Container> container;
        const CK_RV gotContainer = tokenContainer(slot, container);
        if (gotContainer != CKR_OK) return gotContainer;
        Driver& card = *slot.card();
        askCardForPinState(card, container);
        const Secret newPin = secretOf(pPin, ulPinLen);
        long rc;
        // Only the generic bit means a first activation here; the model-specific
        // ones go through the unblock with the PUK.
        if (container->flags & MW_Container::FLAG_NOT_ACTIVATED)
            rc = card.activeContainer(container, newPin.toVector(), bytes(), false);
        else
            rc = unblockChain(card, container, slot.cachedPin.dataVector(), newPin);
        refreshTokenFlags(slot);
        return translate(rc, code_table::PIN, CKR_PIN_INVALID);
    }));
}

CK_RV PKCS11::C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                       CK_ULONG ulNewLen)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if ((pOldPin == nullptr && ulOldLen != 0) || (pNewPin == nullptr && ulNewLen != 0)) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        SessionSlot found;
        const CK_RV rv = findSession(hSession, true, found);
        if (rv != CKR_OK) return rv;
        auto& slot = *found.slot;
        if ((pOldPin == nullptr || pNewPin == nullptr) && !(slot.tokenFlags & CKF_PROTECTED_AUTHENTICATION_PATH))
            return CKR_ARGUMENTS_BAD;
        std::shared_ptr<MW_Container> container;
        const CK_RV gotContainer = tokenContainer(slot, container);
        if (gotContainer != CKR_OK) return gotContainer;
        Driver& card = *slot.card();
        // The security officer changes the PUK: the container whose PIN is ours' PUK.
        const bool ownPin = slot.loginState != static_cast<long>(CKU_SO);
        if (!ownPin && card.getParentContainer(container, container) != MW_LIB_SUCCESS) return CKR_GENERAL_ERROR;
        if (!container) return CKR_GENERAL_ERROR;
        askCardForPinState(card, container);
        const Secret oldPin = secretOf(pOldPin, ulOldLen);
        const Secret newPin = secretOf(pNewPin, ulNewLen);
        long rc;
        if (container->flags & (MW_Container::FLAG_NOT_ACTIVATED | MW_Container::FLAG_NOT_ACTIVATED_ZARN)) {
            MW_INFO(MW_LOG_DETAIL, "PIN not active");
            rc = card.activeContainer(container, newPin.toVector(), oldPin.toVector(), false);
            MW_INFO(MW_LOG_DETAIL, "Init PIN return value: %ld", rc);
        } else if ((container->flags & MW_PKCS::CONTAINER_FLAG_UNBLOCK_REQUIRED) ||
                   (ownPin && (container->flags & MW_Container::FLAG_LOCKED))) {
            // A blocked PIN cannot be changed: the old value is taken as the PUK.
            rc = unblockChain(card, container, oldPin, newPin);
            MW_INFO(MW_LOG_DETAIL, "unblock password return value: %ld", rc);
        } else {
            rc = card.changePassword(container, oldPin.toVector(), newPin.toVector(), false);
            MW_INFO(MW_LOG_DETAIL, "change password return value: %ld", rc);
        }
        refreshTokenFlags(slot);
        // The user's kept PIN follows the change.
        if (rc == MW_LIB_SUCCESS && !slot.userPin.empty() && slot.userPin.assign(newPin) != CKR_OK)
            slot.userPin.clear();
        // A Sarv PIN still to be activated answers a wrong or blocked PIN as invalid.
        const bool sarvNew = (container->flags & MW_Container::FLAG_NOT_ACTIVATED_SARV) != 0;
        if (sarvNew && (rc == MW_LIB_ERROR_WRONG_PIN || rc == MW_LIB_ERROR_PIN_BLOCKED)) return CKR_PIN_INVALID;
        return translate(rc, code_table::PIN, CKR_PIN_INCORRECT);
    }));
}
