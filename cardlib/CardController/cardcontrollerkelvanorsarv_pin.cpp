// PIN steps of the KELVANOR_SARV card: the channel restored before a verification,
// the reuse check against the card's PIN History file before a change, and the
// card's PIN information (transport marker, history) brought up to date after a
// change or unblock.
//
// The PIN Complexity file (DC 00) and the PIN History file (DC 01) hold PIN state
// and PIN digests: they are read from the card only, kept in no cache, and wiped
// once used.
#include <openssl/crypto.h>

#include <algorithm>

#include "CardController/cardcontrollerkelvanorsarv.h"
#include "Common/errors.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "asn1.h"
#include "logger.h"

MW_TRACE_SOURCE("CardController/cardcontroller_kelvanor_sarv", MW_ErrorDomain::Library);

using bytes = std::vector<uint8_t>;
using Item = MW_ASN1::item;

namespace {

const bytes kPinComplexity = {0xDC, 0x00};
const bytes kPinHistory = {0xDC, 0x01};
constexpr size_t kHistoryHeader = 6;
constexpr size_t kTransportPosition = 3;

// Wipes a buffer of PIN state or digests when it goes out of scope.
struct Wiped {
    bytes data;
    ~Wiped()
    {
        if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
    }
};

}  // namespace

#define CHECK_PIN_CONTAINER(c)                                                              \
    do {                                                                                    \
        long base_ = checkBase(__FUNCTION__, __LINE__);                                     \
        if (base_) return base_;                                                            \
        if (!(c)) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Container is nullptr");          \
        if (!(c)->pin) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Container pin is nullptr"); \
    } while (0)

long MW_CardControllerKelvanorSarv::readPinFile(const bytes& aid, const bytes& fid, bytes& out)
{
    out.clear();
    // Straight from the card, past the shared cache and the file cache (readEx and
    // the cached reads would leave copies behind).
    unsigned long size = 0;
    long r = controller->select(fid, &size, aid, false);
    if (r == 0) r = size == 0 ? MW_LIB_ERROR_GENERAL : read(out, 0, size);
    // Nothing of these files stays in the controller's file cache.
    cardObjects.removeObjects(MW_CardObject::TYPE_FILE, fid, {}, aid);
    return r;
}

long MW_CardControllerKelvanorSarv::writePinFile(const bytes& aid, const bytes& fid, bytes& content)
{
    long r = controller->update(content, aid, fid, 0, false, true);
    cardObjects.removeObjects(MW_CardObject::TYPE_FILE, fid, {}, aid);
    return r;
}

long MW_CardControllerKelvanorSarv::verifyPassword(container_ptr& c, const bytes& pin, bool statusOnly)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (long base_ = checkBase(__FUNCTION__, __LINE__)) return base_;
    if (!c) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Container is nullptr");
    if (controller->getSecureState() == 0 && !statusOnly) {
        MW_INFO(MW_LOG_INFO, "Secure Connection is not established.");
        // A PIN goes to the card protected or not at all.
        long r = controller->restoreSecureConnection();
        if (r != 0) MW_FAIL(r, "Cannot restore the secure connection");
        r = controller->select(c->pin ? c->pin->path : bytes{}, nullptr, c->applicationPath, true);
        if (r != 0) MW_FAIL(r, "Cannot select the PIN path");
    }
    long r = MW_CardController::verifyPassword(c, pin, statusOnly);
    if (r != 0) MW_FAIL(r, "Error when verify password");
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

long MW_CardControllerKelvanorSarv::historyDigests(const bytes& file, int depth, size_t& length, size_t& count,
                                                   MW_Security::data_format& format)
{
    length = count = 0;
    format = MW_Security::HASH_UNKNOWN;
    if (file.size() <= kHistoryHeader) return 0;
    length = file[1];
    format = MW_Security::getHashAlghorithmByLength(static_cast<long>(length));
    if (format == MW_Security::HASH_UNKNOWN || length == 0) return 0;
    count = (file.size() - kHistoryHeader) / length;
    // Only the newest `depth` digests are the card's history.
    count = std::min(count, static_cast<size_t>(std::max(depth, 0)));
    return 0;
}

long MW_CardControllerKelvanorSarv::performChangePassword(container_ptr& c, const bytes& oldPin, const bytes& newPin)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_PIN_CONTAINER(c);
    if (!(c->flags & MW_Container::FLAG_LOGGED_IN)) {
        long r = controller->verifyPassword(c, oldPin, MW_Controller::USER_PIN, false);
        if (r != 0) MW_FAIL(r, "Error when verifing PIN");
    }
    const int depth = c->pin->historyDepth;
    if (depth <= 0) MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
    Wiped file;
    long r = readPinFile(c->applicationPath, kPinHistory, file.data);
    if (r != 0) {
        logoutAfterRefusal(c);
        MW_FAIL(r, "Error when reading PIN History file");
    }
    size_t length = 0, count = 0;
    MW_Security::data_format format;
    historyDigests(file.data, depth, length, count, format);
    if (count == 0) MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
    Wiped digest;
    if (MW_Security::hashValuesToKey(format, {newPin}, digest.data) != 0 || digest.data.size() != length) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot hash the new PIN");
    }
    for (size_t i = 0; i < count; ++i) {
        const auto at = file.data.begin() + static_cast<long>(kHistoryHeader + i * length);
        if (std::equal(digest.data.begin(), digest.data.end(), at)) {
            logoutAfterRefusal(c);
            MW_FAIL(MW_LIB_ERROR_PIN_REUSED, "Error when reading PIN History file");
        }
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

void MW_CardControllerKelvanorSarv::logoutAfterRefusal(container_ptr& c)
{
    long r = controller->logoutPassword(c, MW_Controller::USER_PIN);
    if (r != 0) MW_ERROR("Error when logout PIN : %ld", r);
}

long MW_CardControllerKelvanorSarv::checkChangePassword(container_ptr& c, MW_APDU& apdu, const bytes& oldPin,
                                                        const bytes& newPin)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_PIN_CONTAINER(c);
    long r = MW_CardController::checkChangePassword(c, apdu, oldPin, newPin);
    if (r != 0) MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
    long info = controller->verifyPassword(c, newPin, MW_Controller::USER_PIN, false);
    if (info == 0) info = updatePINinfo(c, newPin);
    if (info != 0) MW_ERROR("Error when update PIN info");
    controller->logoutPassword(c, MW_Controller::USER_PIN);
    // The PIN did change; the caller learns that the card's PIN information did not
    // follow.
    if (info != 0) MW_FAIL(MW_LIB_ERROR_PIN_INFO_NOT_UPDATED, "The PIN changed, its history was not updated");
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

long MW_CardControllerKelvanorSarv::endChangePassword(container_ptr& c, const bytes&, const bytes&)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_PIN_CONTAINER(c);
    MW_RETURN(MW_LOG_CARD_CONTROLLER, controller->logoutPassword(c, MW_Controller::USER_PIN));
}

long MW_CardControllerKelvanorSarv::checkUnblockPassword(container_ptr& c, MW_APDU& apdu, long status,
                                                         const bytes& value, bool withNewPin)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_PIN_CONTAINER(c);
    long r = MW_CardController::checkUnblockPassword(c, apdu, status, value, withNewPin);
    if (r != 0 || !withNewPin) MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
    if (updatePINinfo(c, value) != 0) {
        MW_ERROR("Error when update PIN info");
        MW_FAIL(MW_LIB_ERROR_PIN_INFO_NOT_UPDATED, "The PIN was set, its history was not updated");
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

// The chip resets a counter only while the PUK is verified; the unblock command
// itself does not carry it. The two-value form verifies the PUK it is given. The
// one-value form carries the new PIN (or nothing) and no PUK: the caller has
// verified the PUK before, and nothing of the value is presented as the PUK.
long MW_CardControllerKelvanorSarv::performUnblockPassword(container_ptr& c, const bytes& puk, const bytes&, bool)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_PIN_CONTAINER(c);
    long r = controller->verifyPassword(c, puk, MW_Controller::USER_PUK, false);
    if (r != 0) MW_FAIL(r, "Error when verifing PUK");
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

// The PUK verified for an unblock does not stay verified on the card after it,
// whatever the unblock gave: a later bare RESET RETRY COUNTER must not pass.
long MW_CardControllerKelvanorSarv::endUnblockPassword(container_ptr& c, long, const bytes&, bool)
{
    CHECK_PIN_CONTAINER(c);
    return logoutPuk(c);
}

long MW_CardControllerKelvanorSarv::endUnblockPassword(container_ptr& c, long, const bytes&, const bytes&, bool)
{
    CHECK_PIN_CONTAINER(c);
    return logoutPuk(c);
}

long MW_CardControllerKelvanorSarv::activeContainer(container_ptr& c, const bytes& newPin, const bytes& activationPin)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (long base_ = checkBase(__FUNCTION__, __LINE__)) return base_;
    MW_RETURN(MW_LOG_CARD_CONTROLLER, controller->changePassword(c, activationPin, newPin, false));
}

long MW_CardControllerKelvanorSarv::clearTransportMarker(container_ptr& c)
{
    Wiped file;
    long r = readPinFile(c->applicationPath, kPinComplexity, file.data);
    if (r != 0) MW_FAIL(r, "Error when reading PIN Complexity file");
    if (file.data.empty()) return 0;
    std::vector<Item> items;
    int p = MW_ASN1::deserialize(items, file.data, true);
    if (p != 0 && !items.empty()) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when deserialize a file contnet | %ld", static_cast<long>(p));
    }
    if (items.empty()) return 0;
    const uint8_t tag = (c->flags & MW_Container::FLAG_PUK) ? 0xA5 : 0xA4;
    std::vector<Item> state;
    MW_ASN1::getData(items, {0x30, tag, 0x02}, state);
    // Only a marker that still holds the transport value is changed; the flag
    // follows the card.
    if (state.size() <= kTransportPosition || state[kTransportPosition].value != bytes{0x01}) return 0;
    if (MW_ASN1::modifyTag(items[0], {0x30, tag, 0x02}, {0x00}, kTransportPosition) != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot clear the transport marker");
    }
    Wiped encoded;
    encoded.data = MW_ASN1::serialize(items);
    if (encoded.data.empty()) return 0;
    r = writePinFile(c->applicationPath, kPinComplexity, encoded.data);
    if (r != 0) MW_FAIL(r, "Error when updating PIN Complexity file");
    c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_NOT_ACTIVATED_SARV);
    return 0;
}

long MW_CardControllerKelvanorSarv::updatePINinfo(container_ptr& c, const bytes& newPin)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_PIN_CONTAINER(c);
    if (c->flags & MW_Container::FLAG_NOT_ACTIVATED_SARV) MW_TRY(MW_LOG_CARD_CONTROLLER, clearTransportMarker(c));

    const int depth = c->pin->historyDepth;
    if (depth <= 0) MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
    Wiped file;
    long r = readPinFile(c->applicationPath, kPinHistory, file.data);
    if (r != 0) MW_FAIL(r, "Error when reading PIN History file");
    size_t length = 0, count = 0;
    MW_Security::data_format format;
    historyDigests(file.data, depth, length, count, format);
    if (format == MW_Security::HASH_UNKNOWN || length == 0) MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
    const size_t slots = (file.data.size() - kHistoryHeader) / length;
    if (slots == 0) MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
    Wiped digest;
    if (MW_Security::hashValuesToKey(format, {newPin}, digest.data) != 0 || digest.data.size() != length) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot hash the new PIN");
    }
    // Header, the new digest, the newest depth - 1 old ones (as many as the file
    // holds), and zeros in every block after them.
    const size_t keep = std::min({count, static_cast<size_t>(depth - 1), slots - 1});
    Wiped next;
    next.data.assign(kHistoryHeader + slots * length, 0x00);
    auto at = std::copy(file.data.begin(), file.data.begin() + kHistoryHeader, next.data.begin());
    at = std::copy(digest.data.begin(), digest.data.end(), at);
    std::copy(file.data.begin() + kHistoryHeader, file.data.begin() + static_cast<long>(kHistoryHeader + keep * length),
              at);
    r = writePinFile(c->applicationPath, kPinHistory, next.data);
    if (r != 0) MW_FAIL(r, "Error when updating PIN History file");
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}
