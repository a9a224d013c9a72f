// ZARN controller: PIN verification, logout, change, unblocking and activation, the
// activation probe and the status pass. VERIFY references are the PIN references
// or-ed with 0x80; the activation PIN is 0x82.
#include <algorithm>

#include "CardController/cardcontrollerkelvanorzarn.h"
#include "CardController/cardcontrollerkelvanorzarn_internal.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "apdu.h"

// Brings the channel and the card's selection into the state a PIN command needs, sends it, and
// keeps the container's flags and the session's list of verified references in step with the
// answers. A verification that succeeds is entered in verifiedPins by checkVerifyPassword; the
// logout methods take the reference from that list and shorten it again. When a PIN is not found
// from the current selection, its path is selected and the command is repeated once. isActive
// tells whether the user PIN exists on the card yet, and activeContainer depends on that answer
// before it verifies the activation PIN and creates the user PIN.
MW_TRACE_SOURCE("CardController/cardcontroller_kelvanor_zarn", MW_ErrorDomain::Library);

namespace {

// Held at 64 bits so that ~kNotActivated, used below to clear the flag, has its upper 32 bits set
// and leaves the high flags of a 64-bit word alone.
constexpr uint64_t kNotActivated = MW_Container::FLAG_NOT_ACTIVATED_ZARN;

// Sets the top bit and keeps the rest, so 0x03 becomes 0x83. Applying it twice changes nothing;
// getLogoutPasswordCommand relies on this, because it may pass a reference that already carries
// the bit.
uint8_t verifyRef(uint8_t reference)
{
    return static_cast<uint8_t>(reference | 0x80);
}

// Both bounds are inclusive. The length is made signed before the comparison, because against a
// size_t a bound of -1 would turn into a huge number and the test would give the wrong answer.
bool inRange(size_t length, int min, int max)
{
    const int64_t n = static_cast<int64_t>(length);
    return n >= min && n <= max;
}

}  // namespace

// A macro rather than a function, so that __func__ and __LINE__ name the method being guarded and
// a failed check leaves that method with its code. After a guard with needPin false, c->pin may
// still be null and has to be tested before use.
#define ZARN_GUARDS(c, needPin)                                                             \
    do {                                                                                    \
        MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));                      \
        MW_TRY(MW_LOG_CARD_CONTROLLER, checkContainer(__func__, __LINE__, (c), (needPin))); \
    } while (0)

int MW_CardControllerKelvanorZARN::getNotActivateFlag()
{
    return static_cast<int>(kNotActivated);
}

DRIVER::TYPE_PASSWORD MW_CardControllerKelvanorZARN::getDefaulTypePassword()
{
    return contactless ? DRIVER::PASSWORD_CAN : DRIVER::PASSWORD_NONE;
}

// A secure state of 0 means there is no channel. The code of the restore attempt is handed back,
// so a caller that stops on a non-zero result sends nothing without the channel.
long MW_CardControllerKelvanorZARN::ensureChannel()
{
    if (controller->getSecureState() != 0) return 0;
    MW_INFO(MW_LOG_CARD_CONTROLLER, "Secure Connection is not established.");
    return controller->restoreSecureConnection();
}

bool MW_CardControllerKelvanorZARN::pinReachableAsSelected(const container_ptr& c) const
{
    // The application's PINs are found from the application and from the DFs below it
    // (a key DF after a signature), while this controller's selection there stands.
    if (!c || !c->pin) return false;
    const bytes& aid = c->applicationPath;
    // A PIN with an empty path counts as one of the application, just like a PIN whose path equals
    // the application's. A PIN with its own DF gives false and is selected explicitly.
    const bool ofApplication = c->pin->path.empty() || c->pin->path == aid;
    return ofApplication && !aid.empty() && selectionStands(aid, currentPath);
}

template <typename Command>
long MW_CardControllerKelvanorZARN::pinCommandAsSelected(const container_ptr& c, Command&& command)
{
    // The first branch selects and sends once. It also covers the case where the application is
    // already the current DF: selectPinPath then returns without selecting, and repeating the
    // command after a selection would gain nothing.
    if (!pinReachableAsSelected(c) || applicationIsCurrentDF(c->applicationPath)) {
        if (c->pin) MW_TRY(MW_LOG_CARD_CONTROLLER, selectPinPath(c, true));
        return command();
    }
    // Tried first without any selection, so that a selected key DF below the application stays
    // selected if the PIN is found from there. Results other than the two "not found" codes are
    // final, which keeps a wrong PIN from being sent a second time.
    const long r = command();
    if (r != MW_LIB_ERROR_PIN_NOT_FOUND && r != MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND) return r;
    MW_INFO(MW_LOG_CARD_CONTROLLER, "The PIN is not found below its application: selecting it");
    // Goes to controller->select directly with force set. This is the one place where the
    // selection is moved away from a DF below the application, and the command runs at most twice
    // in total.
    MW_TRY(MW_LOG_CARD_CONTROLLER, controller->select(c->pin->path, nullptr, c->applicationPath, true));
    return command();
}

long MW_CardControllerKelvanorZARN::selectPinPath(const container_ptr& c, bool force)
{
    // A PIN of the application needs the application as the current DF, not as the
    // current file: after a read of one of its EFs under the channel it is that still.
    const bytes& aid = c->applicationPath;
    const bool ofApplication = c->pin->path.empty() || c->pin->path == aid;
    // This shortcut applies even when force is true. Force reaches controller->select only when
    // the application is not the current DF or the PIN has a path of its own.
    if (ofApplication && !aid.empty() && applicationIsCurrentDF(aid)) return 0;
    return controller->select(c->pin->path, nullptr, aid, force);
}

void MW_CardControllerKelvanorZARN::recordVerified(const container_ptr& c, uint8_t reference)
{
    // Entries are unique per pair of authId and reference. One container can hold several, for
    // example the activation PIN and the user PIN, and logoutPassword works through them one by
    // one, so a duplicate would cost an extra logout command.
    const bool known = std::any_of(verifiedPins.begin(), verifiedPins.end(),
                                   [&](const auto& e) { return e.first == c->authId && e.second == reference; });
    if (!known) verifiedPins.emplace_back(c->authId, reference);
}

// ---- the activation probe ----

long MW_CardControllerKelvanorZARN::isActive(container_ptr& c)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    ZARN_GUARDS(c, false);
    // A container without a PIN has nothing to activate, so it counts as active and no command is
    // sent.
    if (!c->pin) {
        c->flags &= ~kNotActivated;
        MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
    }
    MW_APDU apdu;
    int b = card->existPIN(apdu, verifyRef(c->pin->reference));
    if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Create check exist PIN APDU with error : %ld", static_cast<long>(b));
    long r = send(apdu);
    if (r != 0) MW_FAIL(r, "Error when send create check exist PIN apdu | error: %ld", r);
    // A status word such as 63 C2 or 69 83 shows that the card knows the PIN, so the flag goes
    // even if the check below reports a failure. 6A 88, referenced data not found, leaves the flag
    // as it was until that check has decided.
    if (apdu.SW1 != 0x88 && apdu.SW1 != 0x6A) c->flags &= ~kNotActivated;
    // Passed as a status query, so that a good answer is not entered in verifiedPins.
    r = checkVerifyPassword(c, apdu, true);
    if (r == 0) {
        c->flags &= ~kNotActivated;
        MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
    }
    // Reached on any failure of the check. The tries are set to zero first, then the code decides
    // between a locked container and one that is not activated; other codes change neither flag
    // here.
    c->pin->triesLeft = 0;
    if (r == MW_LIB_ERROR_PIN_BLOCKED) c->flags |= MW_Container::FLAG_LOCKED;
    if (r == MW_LIB_ERROR_PIN_NOT_FOUND || r == MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND) c->flags |= kNotActivated;
    MW_FAIL(r, "Error when checking exist PIN, maybe not active");
}

long MW_CardControllerKelvanorZARN::statusContainers(std::vector<container_ptr>& containers)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    long result = 0;
    for (container_ptr& c : containers) {
        if (!c || !c->pin) continue;
        // The probe addresses the PIN by reference alone, and isActive does no selection itself,
        // so the PIN's DF has to be current before it is called.
        long s = selectPinPath(c, false);
        if (s != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot select PIN path : %ld", s);
        long r = isActive(c);
        if (r != MW_LIB_ERROR_PIN_NOT_FOUND && r != MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND) {
            result = r;
            continue;
        }
        result = MW_LIB_ERROR_FILE_DEACTIVATED;
        // With no user reference or no transport reference there is no activation PIN to ask
        // about, and the container keeps the deactivated result.
        if (c->pin->reference == 0 || c->pin->transportReference == 0) continue;
        MW_APDU apdu;
        // An empty PIN turns VERIFY into a query of the PIN's state, which does not use up a try.
        int b = card->verifyPassword(apdu, verifyRef(c->pin->transportReference), bytes());
        if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Create check exist PIN APDU with error : %ld", static_cast<long>(b));
        long t = send(apdu);
        if (t != 0) MW_FAIL(t, "Error when send create check exist PIN apdu | error: %ld", t);
        if (checkVerifyPassword(c, apdu, true) == MW_LIB_ERROR_PIN_BLOCKED) {
            c->pin->transportTriesLeft = 0;
            c->flags |= MW_Container::FLAG_LOCKED;
        }
        // A container still waiting for activation is a normal state and not an error. This holds
        // for a blocked transport PIN too: the caller learns of it from FLAG_LOCKED and
        // transportTriesLeft, not from the result.
        result = 0;
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, result);
}

// ---- verify ----

long MW_CardControllerKelvanorZARN::performVerifyPassword(container_ptr& c, const bytes& pin, bool statusOnly)
{
    ZARN_GUARDS(c, false);
    // Before activation the value entered is the activation code, so the limits of the profile
    // apply and not those of the user PIN. An empty value passes, since there is nothing to
    // measure.
    if (!controller->isActive(c) && !pin.empty() &&
        !inRange(pin.size(), profile.activationCodeMinLength, profile.activationCodeMaxLength))
        MW_FAIL(MW_LIB_ERROR_WRONG_PIN_LENGTH, "Activation PIN wrong len");
    long r = MW_CardController::performVerifyPassword(c, pin, statusOnly);
    if (r != 0) MW_FAIL(r, "Error when verify password");
    return 0;
}

long MW_CardControllerKelvanorZARN::getPerformPasswordCommand(container_ptr& c, MW_APDU& apdu, const bytes& pin,
                                                              bool statusOnly)
{
    ZARN_GUARDS(c, true);
    uint8_t reference = c->pin->reference;
    // The same call serves both phases: until the container is active, VERIFY goes to the
    // transport reference, afterwards to the user PIN.
    if (!controller->isActive(c)) reference = c->pin->transportReference;
    int b = card->verifyPassword(apdu, verifyRef(reference), statusOnly ? bytes() : pin);
    if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Create change password APDU with error : %ld", static_cast<long>(b));
    return 0;
}

long MW_CardControllerKelvanorZARN::checkVerifyPassword(container_ptr& c, MW_APDU& apdu, bool statusOnly)
{
    ZARN_GUARDS(c, true);
    long r = MW_CardController::checkVerifyPassword(c, apdu, statusOnly);
    if (r != 0) MW_FAIL(r, "Error when checking commend");
    // A status query proves nothing was verified by this session.
    if (!statusOnly) recordVerified(c, apdu.P2);
    return 0;
}

long MW_CardControllerKelvanorZARN::verifyPassword(container_ptr& c, const bytes& pin, bool statusOnly)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    ZARN_GUARDS(c, false);
    MW_TRY(MW_LOG_CARD_CONTROLLER, ensureChannel());
    long r = pinCommandAsSelected(c, [&] { return MW_CardController::verifyPassword(c, pin, statusOnly); });
    // This status is taken as a lost channel. The channel is restored, the PIN path is selected
    // again because the earlier selection cannot be relied on, and the verification is repeated
    // once; a second failure is returned to the caller.
    if (r == MW_LIB_ERROR_CONDITIONS_NOT_SATISFIED) {
        MW_INFO(MW_LOG_CARD_CONTROLLER, "Password re-verification.");
        long rs = controller->restoreSecureConnection();
        if (rs != 0) MW_FAIL(rs, "Cannot restore the secure connection | %ld", rs);
        if (c->pin) MW_TRY(MW_LOG_CARD_CONTROLLER, selectPinPath(c, true));
        r = MW_CardController::verifyPassword(c, pin, statusOnly);
    }
    // A verification changes the card's security status: the environment set for a
    // signature before it is set again (the key's selection stands).
    if (!statusOnly) signingState.environment = false;
    if (r != 0) MW_FAIL(r, "Error when verify password");
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
}

// ---- logout ----

long MW_CardControllerKelvanorZARN::getLogoutPasswordCommand(container_ptr& c, MW_APDU& apdu)
{
    ZARN_GUARDS(c, true);
    uint8_t reference = verifyRef(c->pin->reference);
    auto it =
        std::find_if(verifiedPins.begin(), verifiedPins.end(), [&](const auto& e) { return e.first == c->authId; });
    // Falls back to the user PIN's reference when nothing is recorded, so a logout can be sent
    // even if this session verified nothing.
    if (it != verifiedPins.end()) reference = it->second;
    int b = card->logoutPassword(apdu, verifyRef(reference));
    if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when getting Logout command | error: %ld", static_cast<long>(b));
    return 0;
}

long MW_CardControllerKelvanorZARN::checkLogoutPassword(container_ptr& c, MW_APDU& apdu)
{
    ZARN_GUARDS(c, false);
    long r = MW_CardController::checkLogoutPassword(c, apdu);
    if (r != 0) MW_FAIL(r, "Error when checking commend");
    auto it = std::find_if(verifiedPins.begin(), verifiedPins.end(),
                           [&](const auto& e) { return e.first == c->authId && e.second == apdu.P2; });
    // Matches on authId and on the reference that was sent, so one logout removes one entry and
    // leaves the container's other references for the next round.
    if (it != verifiedPins.end()) verifiedPins.erase(it);
    return 0;
}

// Logs out every reference this session verified for the container, so no PIN stays
// verified on the card while the container shows logged out.
long MW_CardControllerKelvanorZARN::logoutPassword(container_ptr& c)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    ZARN_GUARDS(c, false);
    signingState.environment = false;
    long r = pinCommandAsSelected(c, [&] { return MW_CardController::logoutPassword(c); });
    // The first logout goes out even with an empty list; the loop then runs once per entry left.
    // With 0x82 and 0x83 recorded, the first call removes one and a single further round the
    // other. Any error ends the loop, and the entries not yet logged out stay recorded.
    while (r == 0 &&
           std::any_of(verifiedPins.begin(), verifiedPins.end(), [&](const auto& e) { return e.first == c->authId; }))
        r = MW_CardController::logoutPassword(c);
    MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
}

// ---- change ----

long MW_CardControllerKelvanorZARN::performChangePassword(container_ptr& c, const bytes& oldPin, const bytes& newPin)
{
    (void)newPin;
    ZARN_GUARDS(c, true);
    if (!controller->isActive(c) && !oldPin.empty() &&
        !inRange(oldPin.size(), profile.activationCodeMinLength, profile.activationCodeMaxLength))
        MW_FAIL(MW_LIB_ERROR_WRONG_PIN_LENGTH, "Activation PIN wrong len");
    // The old PIN is not verified again when the container is already logged in. Otherwise the
    // verification goes through the controller as a normal user login.
    if (c->flags & MW_Container::FLAG_LOGGED_IN) return 0;
    return controller->verifyPassword(c, oldPin, MW_Controller::USER_PIN, false);
}

long MW_CardControllerKelvanorZARN::getChangePasswordCommand(container_ptr& c, MW_APDU& apdu, const bytes& oldPin,
                                                             const bytes& newPin, bool& flag)
{
    ZARN_GUARDS(c, true);
    int b = card->changePassword(apdu, verifyRef(c->pin->reference), oldPin, newPin, flag);
    if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when getting Change command | error: %ld", static_cast<long>(b));
    return 0;
}

long MW_CardControllerKelvanorZARN::endChangePassword(container_ptr& c, const bytes&, const bytes&)
{
    ZARN_GUARDS(c, false);
    // Ends the login after the change, including one that was already open before the change
    // began.
    return controller->logoutPassword(c, MW_Controller::USER_PIN);
}

// ---- unblock ----

long MW_CardControllerKelvanorZARN::performUnblockPassword(container_ptr& c, const bytes&, const bytes&, bool)
{
    // No step is needed on the card before the unblock command, so only the preconditions are
    // checked.
    ZARN_GUARDS(c, true);
    return 0;
}

long MW_CardControllerKelvanorZARN::getUnblockPasswordCommand(container_ptr& c, MW_APDU& apdu, const bytes& puk,
                                                              bool& flag, bool withNewPin)
{
    ZARN_GUARDS(c, true);
    flag = true;
    int b = card->unblockPassword(apdu, verifyRef(c->pin->reference), puk, withNewPin, bytes());
    if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when getting Unblock command | error: %ld", static_cast<long>(b));
    return 0;
}

long MW_CardControllerKelvanorZARN::getUnblockPasswordCommand(container_ptr& c, MW_APDU& apdu, const bytes& puk,
                                                              const bytes& newPin, bool& flag, bool withNewPin)
{
    ZARN_GUARDS(c, true);
    flag = true;
    int b = card->unblockPassword(apdu, verifyRef(c->pin->reference), newPin, withNewPin, puk);
    if (b != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when getting Unblock command | error: %ld", static_cast<long>(b));
    return 0;
}

// The result of the unblock is ignored on purpose of this hook: the PUK is logged out after a
// failure as well as after a success. The overload below behaves the same.
long MW_CardControllerKelvanorZARN::endUnblockPassword(container_ptr& c, long, const bytes&, bool)
{
    ZARN_GUARDS(c, false);
    return logoutPuk(c);
}

long MW_CardControllerKelvanorZARN::endUnblockPassword(container_ptr& c, long, const bytes&, const bytes&, bool)
{
    ZARN_GUARDS(c, false);
    return logoutPuk(c);
}

// ---- activation ----

long MW_CardControllerKelvanorZARN::activeContainer(container_ptr& c, const bytes& newPin, const bytes& activationPin)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    ZARN_GUARDS(c, true);
    if (!inRange(activationPin.size(), profile.activationCodeMinLength, profile.activationCodeMaxLength))
        MW_FAIL(MW_LIB_ERROR_WRONG_PIN_LENGTH, "Activation PIN wrong len");
    if (newPin.size() < c->pin->minLength || newPin.size() > c->pin->maxLength)
        MW_FAIL(MW_LIB_ERROR_WRONG_PIN_LENGTH, "New PIN length is wrong");
    long s = selectPinPath(c, false);
    if (s != 0) MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot select PIN path : %ld", s);
    long r = isActive(c);
    // Activation goes on only when the card reports that the PIN does not exist. A result of 0
    // means it is already active and is returned as success without any change; other codes are
    // returned as errors.
    if (r != MW_LIB_ERROR_PIN_NOT_FOUND && r != MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND)
        MW_RETURN(MW_LOG_CARD_CONTROLLER, r);

    MW_APDU apdu;
    if (!activationPin.empty()) {
        r = performVerifyPassword(c, activationPin, false);
        if (r != 0) MW_FAIL(r, "Error in perform proces");
        int b = card->verifyPassword(apdu, verifyRef(zarn::kActivationReference), activationPin);
        if (b != 0)
            MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when getting Verify command | error: %ld", static_cast<long>(b));
        r = send(apdu);
        // Drops the PIN bytes from the command as soon as it is sent and before the first return.
        // The status words are still needed by the check that follows.
        apdu.clearData();
        if (r != 0) MW_FAIL(r, "Error when send command");
        r = checkVerifyPassword(c, apdu, false);
        // Run before r is examined, so the closing step also takes place after a wrong activation
        // PIN. Its own failure is logged and does not stop the activation.
        if (MW_CardController::endVerifyPassword(c, activationPin, false) != 0) MW_ERROR("Error in end proces");
        if (r != 0) MW_FAIL(r, "Error when  checking result command");
    }

    apdu.clear();
    const uint8_t ref = c->pin->reference;
    const uint8_t pukRef = c->puk ? c->puk->reference : 0;
    // A PIN reference up to 0x0B is passed as its own access value, so 0x03 gives 0x03, while 0x0C
    // gives kAdminKeyAccess. Without a PUK both its reference and its access value are 0.
    int b = card->createPIN(apdu, ref, ref <= 0x0B ? ref : zarn::kAdminKeyAccess, pukRef,
                            c->puk ? zarn::kAdminKeyAccess : 0, newPin, static_cast<int>(c->pin->maxTries),
                            static_cast<int>(c->pin->minLength), static_cast<int>(c->pin->maxLength));
    if (b != 0)
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when getting create SDO command | error: %ld", static_cast<long>(b));
    r = send(apdu);
    apdu.clearData();
    if (r != 0) MW_FAIL(r, "Error when send command");
    r = checkSW(MW_Card::OP_CREATE_PIN_SDO, apdu);
    if (r != 0) MW_FAIL(r, "Error when create SDO");

    // The session's activation-PIN verification is logged out like any other (logout
    // resets every reference recorded for the container).
    apdu.clear();
    // Best effort: the PIN exists by now, so a failed logout must not turn the activation into an
    // error.
    if (card->logoutPassword(apdu, verifyRef(ref)) == 0 && send(apdu) == 0) checkSW(MW_Card::OP_LOGOUT, apdu);

    // Asks the card again instead of trusting the create status; this call also clears the
    // not-activated flag of the container.
    r = isActive(c);
    if (r != 0) MW_FAIL(r, "Error when check PIN activation");
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
}
