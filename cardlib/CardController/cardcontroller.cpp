/*
 * Carries out file access, PIN handling and container loading for one card by turning each request
 * into a command, sending it and judging the answer. `card` fills an `MW_APDU`, `controller`
 * transmits it, and `checkSW` maps the status word to a library code that the callers act on. What
 * the card has selected is remembered in `currentAID`, `currentPath` and `currentFileSize`, so
 * `select` sends only the missing levels of a path. PIN operations share one runner that calls
 * overridable steps in a fixed order, and they record their outcome in the container's flags and
 * PIN record. Container operations lean on the `data` layer, and what the base cannot do answers
 * `MW_LIB_ERROR_NOT_SUPPORTED`.
 */
#include "CardController/cardcontroller.h"

#include "Common/errors.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "Data/Objects/object.h"
#include "Data/data.h"
#include "apdu.h"
#include "logger.h"

MW_TRACE_SOURCE("CardController/cardcontroller", MW_ErrorDomain::Library);

// Returns from the enclosing method when `checkBase` fails, so it fits only functions whose result
// can hold a library code. `__FUNCTION__` and `__LINE__` expand where the macro is used, which
// makes the log name the calling method and not the helper. The `do`/`while (0)` lets it stand as
// a single statement.
#define CHECK_BASE()                                    \
    do {                                                \
        long base_ = checkBase(__FUNCTION__, __LINE__); \
        if (base_) return base_;                        \
    } while (0)

// Works like `CHECK_BASE`, for a container argument. With `needPin` true the container must also
// have a PIN record; steps that dereference `c->pin` without a test of their own depend on that.
#define CHECK_CONTAINER(c, needPin)                                          \
    do {                                                                     \
        long cont_ = checkContainer(__FUNCTION__, __LINE__, (c), (needPin)); \
        if (cont_) return cont_;                                             \
    } while (0)

// A failed SELECT exchange: a reset, a lost secure channel, a removal or a general
// card error is told as it is (the caller repeats after a reset and restores a lost
// channel); anything else is a general failure.
static long passedTransmissionCode(long r)
{
    // Callers pass only a non-zero result: 0 is not listed here and would come back as a general
    // failure.
    switch (r) {
        case MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED:
        case MW_LIB_ERROR_APDU_STATUS_GENERAL_ERROR:
        case MW_LIB_ERROR_CARD_RESET:
        case MW_LIB_ERROR_CARD_REMOVED:
        case MW_LIB_ERROR_NO_CARD: return r;
        default: return MW_LIB_ERROR_GENERAL;
    }
}

// ---- construction ----

MW_CardController::MW_CardController(MW_Controller* c, std::shared_ptr<MW_Card> cmd, CardProfile p, bool shared)
    : controller(c), card(std::move(cmd)), sharedMode(shared), data(new MW_Data(c)), profile(std::move(p))
{
}

// Delegates with a fresh `MW_Card`, so a controller built this way uses that class's command set
// and is not left with a null `card`.
MW_CardController::MW_CardController(MW_Controller* c, CardProfile p, bool shared)
    : MW_CardController(c, std::make_shared<MW_Card>(), std::move(p), shared)
{
}

// Only `data` is deleted here, because it is held by a raw pointer that this object owns.
// `controller` is borrowed and must be released by its own holder.
MW_CardController::~MW_CardController()
{
    delete data;
    data = nullptr;
}

// Takes ownership of the layer: the previous one is deleted, and the new one is deleted by the
// next replacement or by the destructor. A null layer is accepted, and the container methods then
// fail in `checkData`.
void MW_CardController::setData(MW_Data* layer)
{
    // Without this test, setting the current layer again would delete it and keep a dangling
    // pointer.
    if (layer == data) return;
    delete data;
    data = layer;
}

// Builds a plain controller with a default profile for a non-null connection. It sends nothing to
// the card and looks at no ATR; null gives an empty pointer and a log entry.
std::unique_ptr<MW_CardController> MW_CardController::checkController(MW_Controller* c, bool shared)
{
    if (!c) {
        MW_LoggerC::retPtr2(__FUNCTION__, mwTraceSource_.name, __LINE__, true, MW_LOG_ERROR, "Controller is nullptr");
        return nullptr;
    }
    return std::make_unique<MW_CardController>(c, std::make_shared<MW_Card>(), CardProfile(), shared);
}

bool MW_CardController::atrMatches(const CardProfile& p, const std::vector<unsigned char>& atr)
{
    return p.matchesATR(atr);
}

// Both failures give the same code, so only the log message tells a missing controller from a
// missing command set. `function` and `line` come from the macro at the call site.
long MW_CardController::checkBase(const char* function, int line) const
{
    if (!controller) {
        ::mwtrace::logFailure(function, mwTraceSource_, line, MW_LIB_ERROR_GENERAL, "Controller is nullptr");
        return MW_LIB_ERROR_GENERAL;
    }
    if (!card) {
        ::mwtrace::logFailure(function, mwTraceSource_, line, MW_LIB_ERROR_GENERAL, "Card is nullptr");
        return MW_LIB_ERROR_GENERAL;
    }
    return 0;
}

// A missing container and a missing PIN record are both reported as an invalid parameter. The PUK
// record is not tested, so code that uses `c->puk` has to test it itself.
long MW_CardController::checkContainer(const char* function, int line, const container_ptr& c, bool needPin) const
{
    if (!c) {
        ::mwtrace::logFailure(function, mwTraceSource_, line, MW_LIB_ERROR_INVALID_PARAMETER, "Container is nullptr");
        return MW_LIB_ERROR_INVALID_PARAMETER;
    }
    if (needPin && !c->pin) {
        ::mwtrace::logFailure(function, mwTraceSource_, line, MW_LIB_ERROR_INVALID_PARAMETER,
                              "Container pin is nullptr");
        return MW_LIB_ERROR_INVALID_PARAMETER;
    }
    return 0;
}

// ---- card model answers ----

bool MW_CardController::secureConnectionWithPassword()
{
    return profile.secureConnectionWithPassword;
}
// Reads the same profile field as `secureConnectionWithPassword`, so in this class the two answers
// always agree.
bool MW_CardController::isRequiredPasswordForSecureConnection()
{
    return profile.secureConnectionWithPassword;
}
bool MW_CardController::supportPinpad()
{
    return true;
}
CardProfile::chip_type MW_CardController::getCardChipType()
{
    return profile.chipType;
}
// `verifyCounter` masks the container's flags with this value to decide whether the transport PIN
// applies, so changing it changes which PIN a verify addresses.
int MW_CardController::getNotActivateFlag()
{
    return MW_Container::FLAG_NOT_ACTIVATED;
}
DRIVER::TYPE_PASSWORD MW_CardController::getDefaulTypePassword()
{
    return DRIVER::PASSWORD_NONE;
}

bool MW_CardController::supportLocalStorage()
{
    // The bytes put in `scratch` are dropped and the call's result is not looked at. The answer
    // depends on the member alone, so the call matters only through what it leaves in
    // `serialNumber`.
    if (serialNumber.empty() && controller) {
        bytes scratch;
        controller->getSerialNumber(scratch);
    }
    return !serialNumber.empty();
}

// Hands out the stored value without asking the card, and returns 0 even when that value is still
// empty. A caller that needs a serial number has to test `out`.
long MW_CardController::getSerialNumber(bytes& out)
{
    out = serialNumber;
    return 0;
}

long MW_CardController::getMaxApduSize(bool sending)
{
    CHECK_BASE();
    return static_cast<long>(card->getMaxApduSize(sending));
}

// ---- status words ----

long MW_CardController::checkSW(MW_Card::operation operation, MW_APDU& apdu)
{
    if (!card) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Card is nullptr");
    }
    // A first status byte of 0 is treated as no usable answer and is not passed to the command
    // set. The code returned is the one that `read` and `update` take as a reason to try a smaller
    // command.
    if (apdu.SW1 == 0) return MW_LIB_ERROR_GENERAL;
    switch (card->checkSW(operation, apdu)) {
        case 0: return 0;
        case MW_CARD_ERROR_CONDITIONS_NOT_SATISFIED: return MW_LIB_ERROR_CONDITIONS_NOT_SATISFIED;
        case MW_CARD_ERROR_FILE_DEACTIVATED: return MW_LIB_ERROR_FILE_DEACTIVATED;
        case MW_CARD_ERROR_APPLET_SELECT_FAILED: return MW_LIB_ERROR_APPLET_SELECT_FAILED;
        case MW_CARD_ERROR_DATA_NOT_FOUND: return MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND;
        case MW_CARD_ERROR_FILE_NOT_FOUND: return MW_LIB_ERROR_FILE_NOT_FOUND;
        // Shares its library code with the missing security status below, so callers handle a
        // secure messaging failure and a refused access right in the same way.
        case MW_CARD_ERROR_SM_DATA_INCORRECT: return MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED;
        case MW_CARD_ERROR_WRONG_PARAMETERS: return MW_LIB_ERROR_INVALID_PARAMETER;
        // Unusable reference data and a blocked authentication method both end as a blocked PIN,
        // which makes `checkVerifyPassword` set the tries to 0 and lock the container.
        case MW_CARD_ERROR_DATA_NOT_USABLE:
        case MW_CARD_ERROR_AUTH_METHOD_BLOCKED: return MW_LIB_ERROR_PIN_BLOCKED;
        case MW_CARD_ERROR_SECURITY_STATUS: return MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED;
        case MW_CARD_ERROR_END_OF_FILE: return MW_LIB_ERROR_END_OF_FILE;
        case MW_CARD_ERROR_GENERAL: return MW_LIB_ERROR_APDU_STATUS_GENERAL_ERROR;
        // Differs on purpose-relevant ground from the case above: `MW_LIB_ERROR_GENERAL` makes
        // `read` and `update` ask the controller for a smaller size, while
        // `MW_LIB_ERROR_APDU_STATUS_GENERAL_ERROR` is returned to their caller at once. Moving a
        // status between the two changes the retry behaviour.
        default: return MW_LIB_ERROR_GENERAL;
    }
}

// ---- file access ----

long MW_CardController::selectAID(const bytes& aid, bool force)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    // With no AID there is nothing to select, which counts as success even when `force` is set;
    // the remembered selection stays as it is.
    if (aid.empty()) return 0;
    if (aid == currentAID && !force) return 0;
    MW_APDU apdu;
    if (card->select(apdu, aid, false, false, true) != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when geting select AID command");
    }
    long r = controller->sendApdu(apdu, true, true);
    if (r != 0) {
        MW_ERROR("Error when transmiting select command | %s", mwErrorName(r));
        return passedTransmissionCode(r);
    }
    r = checkSW(MW_Card::OP_SELECT, apdu);
    // For a SELECT this status still means that the application was selected.
    if (r == MW_LIB_ERROR_END_OF_FILE) r = 0;
    // Once the card has answered, the old file position no longer holds, whether the SELECT was
    // accepted or refused. The AID is stored only on success; after a refusal it stays empty, so
    // the next call without `force` sends the command again.
    currentFileSize = 0;
    currentPath.clear();
    currentAID.clear();
    if (r == 0) currentAID = aid;
    MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
}

// Walks `path` in two-byte file identifiers and sends one SELECT for each level that is not
// selected yet. With `currentPath` 3F 00 50 00 and `path` 3F 00 50 00 50 31, only 50 31 is sent. A
// non-null `fileSize` also asks for the file's size. If the card does not find a file and an AID
// was given, the application is selected and the whole path is tried once more.
long MW_CardController::select(const bytes& aid, const bytes& path, bool selectApplication, unsigned long* fileSize)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    // A request that names only an application drops the remembered file, so that a later path is
    // not shortened against a position in the former application.
    if (!currentPath.empty() && path.empty() && !aid.empty()) {
        currentFileSize = 0;
        currentPath.clear();
        currentAID.clear();
    }
    bytes remaining = path;
    if (selectApplication) {
        long r = selectAID(aid, true);
        if (r != 0) {
            MW_FAIL(r, "Select AID failed | AID:%s", mwHexText(aid).c_str());
        }
    }
    if (!path.empty()) {
        bool matched = false;
        // Looks for the longest leading part of `path` that equals the whole of `currentPath`; a
        // 6-byte path is tried at lengths 6, 4 and 2. A current position deeper than the request
        // does not match: with 3F 00 50 00 selected, a request for 3F 00 is sent in full. Rounding
        // down to an even length keeps the comparison on whole identifiers.
        for (size_t len = path.size() - path.size() % 2; len >= 2; len -= 2) {
            if (bytes(path.begin(), path.begin() + len) == currentPath) {
                remaining.assign(path.begin() + len, path.end());
                matched = true;
                break;
            }
        }
        // Nothing can be reused, so `remaining` keeps the full path and the levels are collected
        // again from an empty `currentPath`.
        if (!matched) {
            currentFileSize = 0;
            currentPath.clear();
        }
    }
    // A remembered size of 0 stands for "not known", so a file whose size really is 0 is selected
    // again each time its size is asked for. For `currentPath` 3F 00 01 01 this makes 01 01 the
    // level to send and 3F 00 the path it is appended to.
    if (fileSize && remaining.empty() && !path.empty() && currentFileSize == 0 && currentPath.size() >= 2) {
        // Selected before without its size: select the last level again for its FCP.
        remaining.assign(currentPath.end() - 2, currentPath.end());
        currentPath.resize(currentPath.size() - 2);
    }
    if (fileSize) {
        *fileSize = 0;
        // No command will be sent in this case, so the size remembered from the earlier SELECT is
        // the answer.
        if (remaining.empty()) *fileSize = currentFileSize;
    }
    // Covers both a file that is already selected and a leftover of one byte. An odd last byte is
    // never sent: with nothing remembered, 3F 00 01 gives a single SELECT for 3F 00.
    if (remaining.size() < 2) return 0;

    long result = 0;
    // Allows the application to be selected again only once. Without it, a file that does not
    // exist would restart the loop for ever.
    bool retried = false;
    size_t pos = 0;
    while (remaining.size() - pos >= 2) {
        bytes fid(remaining.begin() + pos, remaining.begin() + pos + 2);
        pos += 2;
        MW_APDU apdu;
        long b = card->select(apdu, fid, fileSize != nullptr, false, false);
        if (b != 0) {
            MW_ERROR("Error when getting select command | %ld", b);
            result = MW_LIB_ERROR_GENERAL;
            break;
        }
        long r = controller->sendApdu(apdu, true, true);
        if (r != 0) {
            MW_ERROR("Error when transmiting select command");
            result = passedTransmissionCode(r);
            break;
        }
        r = checkSW(MW_Card::OP_SELECT, apdu);
        if (r == 0 || r == MW_LIB_ERROR_END_OF_FILE) {
            result = 0;
            bool parsed = true;
            if (fileSize && apdu.responseData.size() >= 5) {
                int p = card->parseFilesize(apdu.responseData, fileSize);
                if (p != 0) {
                    MW_ERROR("Error when parsing file size | %i", p);
                    result = MW_LIB_ERROR_GENERAL;
                    parsed = false;
                }
            }
            // The level joins `currentPath` only after the card has accepted it, because the
            // prefix match of later calls trusts this path to be the card's real position.
            if (parsed) {
                if (fileSize) currentFileSize = *fileSize;
                currentPath.insert(currentPath.end(), fid.begin(), fid.end());
            }
            continue;
        }
        // The file may be missing only because another application is active, so the given one is
        // selected before the failure is believed. Without an AID, or on the second miss, the
        // error goes to the caller.
        if (r == MW_LIB_ERROR_FILE_NOT_FOUND && !aid.empty() && !retried) {
            retried = true;
            currentAID.clear();
            long a = selectAID(aid, true);
            if (a != 0) {
                MW_FAIL(a, "Select AID failed | AID:%s", mwHexText(aid).c_str());
            }
            currentFileSize = 0;
            currentPath.clear();
            // Selecting the application moved the card's position, so levels skipped by the prefix
            // match have to be sent as well. The walk starts again with the original path, not the
            // shortened one.
            remaining = path;
            pos = 0;
            continue;
        }
        result = r;
        break;
    }
    // After a failure part-way, the card's position is uncertain. Forgetting it makes the next
    // call send its full path.
    if (result != 0) {
        currentFileSize = 0;
        currentPath.clear();
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, result);
}

// A read or write the card answered with a wrong length (67xx) or no precise diagnosis
// (6F 00, as some readers answer a command past their buffer) shows the reader's size;
// another failure may have other causes.
static MW_Controller::ApduSizeFailure lengthFailure(const MW_APDU& apdu)
{
    const bool shown = apdu.SW1 == 0x67 || (apdu.SW1 == 0x6F && apdu.SW2 == 0x00);
    return shown ? MW_Controller::APDU_SIZE_SHOWN : MW_Controller::APDU_SIZE_MAYBE;
}

// Reads `count` bytes in pieces no larger than the controller allows. For 300 bytes and a limit of
// 256 it sends 256 at `offset`, then 44 at `offset` + 256. A `count` of 0 sends one command with
// length 0 and takes whatever comes back. Success may bring fewer bytes than asked when the file
// ends early, and an error in a later piece leaves the earlier pieces in `out`.
long MW_CardController::read(bytes& out, unsigned long offset, unsigned long count)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    out.clear();
    MW_INFO(MW_LOG_CARD_CONTROLLER, "Reading file | idx:%lu count:%lu", offset, count);
    unsigned long wanted = count;
    for (;;) {
        // Asked again on every turn, because a refused piece may have changed the limit. `offset`
        // and `wanted` do not move on a refusal, so the retry covers the same range.
        unsigned long max = controller->getMaxApduSize(false);
        unsigned long chunk = count == 0 ? 0 : (max < wanted ? max : wanted);
        MW_INFO(MW_LOG_CARD_CONTROLLER | MW_LOG_DETAIL, "Size APDU:%lu | %lu | %lu", chunk, max, wanted);
        MW_APDU apdu;
        long b = card->read(apdu, chunk, offset);
        if (b != 0) {
            MW_FAIL(MW_LIB_ERROR_GENERAL, "Cannot create read file APDU: %ld", b);
        }
        long r = controller->sendApdu(apdu, true, true);
        // A read ahead of the range the caller asked for gives up at a refused answer
        // rather than lower the reader's size: the range, read alone after it, asks less.
        const bool lowerSize = !controller->readingAhead();
        if (r == MW_LIB_ERROR_RESPONSE_INVALID) {
            // A zero result from `failedApduSize` is the signal to try again; any other value ends
            // the read with the original error.
            if (lowerSize && controller->failedApduSize(MW_Controller::APDU_SIZE_SHOWN) == 0) continue;
            MW_FAIL(r, "General error | error : %ld", r);
        }
        if (r != 0) {
            MW_FAIL(r, "Send read APDU with error : %ld", r);
        }
        r = checkSW(MW_Card::OP_READ, apdu);
        // The end-of-file status can come together with data, so the bytes are kept before the
        // status is considered.
        if (r == 0 || r == MW_LIB_ERROR_END_OF_FILE) {
            const unsigned long got = static_cast<unsigned long>(apdu.responseData.size());
            out.insert(out.end(), apdu.responseData.begin(), apdu.responseData.end());
            if (count == 0) break;
            if (got == 0) {
                // The card gives nothing more: the file ends before the requested range.
                if (r == MW_LIB_ERROR_END_OF_FILE) break;
                // A success status without data would leave `offset` and `wanted` unchanged and
                // repeat the same command endlessly, so it is turned into an error.
                MW_FAIL(MW_LIB_ERROR_END_OF_FILE, "Card returned no data");
            }
            offset += got;
            // Guards the unsigned subtraction: a card that returns more than the remaining length
            // would otherwise make `wanted` wrap to a huge value. If 44 bytes are wanted and 40
            // arrive, 4 are asked for next.
            wanted = got >= wanted ? 0 : wanted - got;
            if (wanted == 0) break;
            continue;
        }
        // Only the undiagnosed failure is a reason to try a smaller size. A precise code, such as
        // a missing security status, goes back unchanged so that the caller can act on it.
        if (r == MW_LIB_ERROR_GENERAL) {
            if (lowerSize && controller->failedApduSize(lengthFailure(apdu)) == 0) continue;
            MW_FAIL(r, "General error | error : %ld", r);
        }
        MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

// Writes `in` from `offset` in pieces that fit the sending limit. The loop tests its condition at
// the end, so an empty input still sends one command with no data. A failure in a later piece does
// not undo the earlier ones, which are already on the card.
long MW_CardController::update(const bytes& in, unsigned long offset)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    size_t pos = 0;
    do {
        unsigned long max = controller->getMaxApduSize(true);
        // Keeps 10 bytes of the limit free: a limit of 255 leaves 245 for data. A limit of 10
        // leaves 0, which is raised to 1 below, since a piece of 0 bytes would never advance
        // `pos`.
        unsigned long room = max > 9 ? max - 10 : max;
        if (room == 0) room = 1;
        size_t chunk = in.size() - pos < room ? in.size() - pos : room;
        MW_APDU apdu;
        if (card->update(apdu, bytes(in.begin() + pos, in.begin() + pos + chunk), offset) != 0) {
            MW_RETURN(MW_LOG_CARD_CONTROLLER, MW_LIB_ERROR_GENERAL);
        }
        long r = controller->sendApdu(apdu, true, true);
        if (r == MW_LIB_ERROR_RESPONSE_INVALID) {
            if (controller->failedApduSize(MW_Controller::APDU_SIZE_SHOWN) == 0) continue;
            MW_FAIL(r, "General error | error : %ld", r);
        }
        if (r != 0) {
            MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
        }
        r = checkSW(MW_Card::OP_UPDATE, apdu);
        // For a write, this status means that the data passes the end of the file. It is renamed
        // before the size test so that it is reported and not answered with a smaller piece.
        if (r == MW_LIB_ERROR_END_OF_FILE) r = MW_LIB_ERROR_DATA_TOO_BIG;
        if (r == MW_LIB_ERROR_GENERAL) {
            if (controller->failedApduSize(lengthFailure(apdu)) == 0) continue;
            MW_FAIL(r, "General error | error : %ld", r);
        }
        if (r != 0) {
            MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
        }
        // Both positions move only after the card has accepted the piece, so a retry after a
        // refused size sends the same bytes to the same place.
        pos += chunk;
        offset += static_cast<unsigned long>(chunk);
    } while (pos < in.size());
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

long MW_CardController::readEx(bytes&, const bytes&, const bytes&, unsigned long, bool, bool, bytes)
{
    CHECK_BASE();
    return MW_LIB_ERROR_NOT_SUPPORTED;
}

long MW_CardController::createFile(const bytes& fid, int size, container_ptr c, bool activated, uint8_t shortFileId)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    // Reference 0 is handed to the command set when the container, or its PIN or PUK record, is
    // absent; a null container is therefore allowed here.
    const uint8_t pinRef = (c && c->pin) ? c->pin->reference : 0;
    const uint8_t pukRef = (c && c->puk) ? c->puk->reference : 0;
    MW_APDU apdu;
    long b = card->createFile(apdu, fid, size, pinRef, pukRef, activated, shortFileId);
    if (b != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when create file command | error: %ld", b);
    }
    long r = controller->sendApdu(apdu, false, true);
    if (r != 0) {
        MW_FAIL(r, "Send read APDU with error : %ld", r);
    }
    r = checkSW(MW_Card::OP_FILE, apdu);
    MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
}

// The command takes no file identifier, so it acts on the file the card has selected, and the
// caller has to select that file first.
long MW_CardController::deleteFile()
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    MW_APDU apdu;
    long b = card->deleteFile(apdu);
    if (b != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when delete file command | error: %ld", b);
    }
    long r = controller->sendApdu(apdu, false, true);
    if (r != 0) {
        MW_FAIL(r, "Send read APDU with error : %ld", r);
    }
    r = checkSW(MW_Card::OP_FILE, apdu);
    // For example, 3F 00 50 00 01 01 becomes 3F 00 50 00. After a refusal the file still exists
    // and the remembered path stays.
    if (r == 0 && currentPath.size() >= 2) {
        // The deleted file is no longer selected; its DF is.
        currentPath.resize(currentPath.size() - 2);
        currentFileSize = 0;
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
}

long MW_CardController::getResponse(SecureVector<uint8_t>& out, unsigned long le)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    MW_APDU apdu;
    long b = card->getResponse(apdu, le);
    if (b != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when getting Get Response command | error: %ld", b);
    }
    long r = controller->sendApdu(apdu, false, true);
    if (r != 0) {
        MW_FAIL(r, "Send read APDU with error : %ld", r);
    }
    r = checkSW(MW_Card::OP_READ, apdu);
    // Unlike in `read`, the end-of-file status is a failure here. `out` is assigned only after a
    // clean status, so on an error the caller's buffer keeps its former content.
    if (r != 0) {
        MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
    }
    out = apdu.responseData;
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

// ---- secure channel (the card models supply these) ----

void MW_CardController::setSecureConnectionPassword(SecureVector<uint8_t> secret, const DRIVER::TYPE_PASSWORD& type)
{
    // Only the length and the type are logged. The secret itself is neither logged nor stored by
    // this base version.
    MW_INFO(MW_LOG_CARD_CONTROLLER, "Secure connection password set | size: %zu | type: %i", secret.size(),
            static_cast<int>(type));
}

// The base has no channel of its own: this method and those after it, down to `decryptApdu`,
// answer "not supported" without sending anything or touching their arguments.
long MW_CardController::performSecureConnection(const SecureVector<uint8_t>&, const DRIVER::TYPE_PASSWORD&)
{
    return MW_LIB_ERROR_NOT_SUPPORTED;
}
long MW_CardController::performSecureConnection()
{
    return MW_LIB_ERROR_NOT_SUPPORTED;
}
long MW_CardController::restoreSecureConnection()
{
    return MW_LIB_ERROR_NOT_SUPPORTED;
}
long MW_CardController::destroySecureConnection()
{
    return MW_LIB_ERROR_NOT_SUPPORTED;
}
long MW_CardController::performChipAuthentication()
{
    return MW_LIB_ERROR_NOT_SUPPORTED;
}
long MW_CardController::encryptApdu(MW_APDU&)
{
    return MW_LIB_ERROR_NOT_SUPPORTED;
}
long MW_CardController::decryptApdu(MW_APDU&, MW_APDU&)
{
    return MW_LIB_ERROR_NOT_SUPPORTED;
}

// Tests the channel by use: it selects a file and reads one byte through the ordinary path.
// Failures of the select or the read come back as `MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED`, even
// if the real cause was a removed card, so the result says only that the channel is not usable.
long MW_CardController::checkSecureConnection()
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    static const bytes kAid = {0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01};
    static const bytes kFile = {0x01, 0x01};
    // The application is not selected up front, but only if the card does not find the file. When
    // this file is already the current one, `select` sends nothing and the read alone makes the
    // test.
    if (select(kAid, kFile, false, nullptr) != 0) {
        MW_FAIL(MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED, "Cannot select file path");
    }
    bytes scratch;
    long r = read(scratch, 0, 1);
    // The byte is card data and serves only as a probe, so it is wiped before the buffer is
    // released.
    std::fill(scratch.begin(), scratch.end(), 0);
    r = r == 0 ? 0 : MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED;
    MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
}

// ---- PIN operations ----

MW_CardController::PinCounter MW_CardController::verifyCounter(const container_ptr& c)
{
    // The caller must have checked that the container has a PIN record. `triesLeft` points into
    // that record, so writing through it updates the container, and the result must not outlive
    // the record.
    PinCounter pc;
    MW_Container::pin_record* pin = c->pin.get();
    // Both conditions are needed: a container that is not activated but has transport reference 0
    // uses its ordinary PIN.
    const bool transport = (c->flags & static_cast<uint64_t>(getNotActivateFlag())) && pin->transportReference != 0;
    if (transport) {
        pc.reference = pin->transportReference;
        pc.triesLeft = &pin->transportTriesLeft;
        pc.maxTries = pin->transportMaxTries;
    } else {
        pc.reference = pin->reference;
        pc.triesLeft = &pin->triesLeft;
        pc.maxTries = pin->maxTries;
    }
    return pc;
}

// First step of `verifyPassword`, empty in the base. Returning 0 or
// `MW_LIB_ERROR_VERIFY_BY_TEMPLATE` lets the run continue with the command; another code ends it
// before anything is sent.
long MW_CardController::performVerifyPassword(container_ptr& c, const bytes&, bool)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    return 0;
}

long MW_CardController::getPerformPasswordCommand(container_ptr& c, MW_APDU& apdu, const bytes& pin, bool statusOnly)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, true);
    PinCounter pc = verifyCounter(c);
    // Recorded before the exchange so that a later logout addresses the same reference, transport
    // or ordinary. `checkVerifyPassword` sets it back to 0 when the PIN is refused, blocked or not
    // found.
    c->pin->verifiedReference = pc.reference;
    // A status query passes an empty PIN to the command set, so a PIN given along with
    // `statusOnly` is not sent.
    long b = card->verifyPassword(apdu, pc.reference, statusOnly ? bytes() : pin);
    if (b != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when getting Verify command | error: %ld", b);
    }
    return 0;
}

// Turns the answer to a verify into the container's login and lock flags and its tries counter. It
// writes to the counter that `verifyCounter` picks, the same one the command was built for, so the
// transport and ordinary PINs keep separate counts.
long MW_CardController::checkVerifyPassword(container_ptr& c, MW_APDU& apdu, bool statusOnly)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, true);
    long r = checkSW(MW_Card::OP_VERIFY, apdu);
    // Without a complete status word nothing is known about the PIN, so the flags and the counter
    // stay as they were.
    if (apdu.size() < 2) return r;
    PinCounter pc = verifyCounter(c);
    MW_Container::pin_record* pin = c->pin.get();
    // Tested before the mapped code because SW2 carries the counter. 63 C2 stores 2 tries and
    // gives a wrong PIN, or 0 for a status query; 63 C0 and 63 00 store 0, lock the container and
    // report a blocked PIN.
    if (apdu.SW1 == 0x63) {
        c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_LOGGED_IN);
        pin->verifiedReference = 0;
        // For a status query, an unverified PIN with tries left is a normal answer and not an
        // error.
        long res = statusOnly ? 0 : MW_LIB_ERROR_WRONG_PIN;
        if (apdu.SW2 == 0x00) {
            *pc.triesLeft = 0;
            c->flags |= MW_Container::FLAG_LOCKED;
            return MW_LIB_ERROR_PIN_BLOCKED;
        }
        if ((apdu.SW2 & 0xF0) == 0xC0) {
            *pc.triesLeft = apdu.SW2 & 0x0F;
            if (*pc.triesLeft == 0) {
                c->flags |= MW_Container::FLAG_LOCKED;
                return MW_LIB_ERROR_PIN_BLOCKED;
            }
            c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_LOCKED);
            return res;
        }
        // Another SW2 value brings no count, so the stored one decides: 0 means blocked, anything
        // else is a general failure, for a status query too.
        if (*pc.triesLeft == 0) {
            c->flags |= MW_Container::FLAG_LOCKED;
            return MW_LIB_ERROR_PIN_BLOCKED;
        }
        c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_LOCKED);
        return MW_LIB_ERROR_GENERAL;
    }
    // Applies to a status query as well: a success status without a PIN means that the card
    // already regards it as verified, so the container is marked as logged in.
    if (r == 0) {
        *pc.triesLeft = pc.maxTries;
        c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_LOCKED);
        c->flags |= MW_Container::FLAG_LOGGED_IN;
        return 0;
    }
    if (r == MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND) {
        pin->verifiedReference = 0;
        MW_FAIL(MW_LIB_ERROR_PIN_NOT_FOUND, "Container pin is not found");
    }
    if (r == MW_LIB_ERROR_PIN_BLOCKED) {
        MW_ERROR("Container pin is blocked | %s", mwErrorName(r));
        *pc.triesLeft = 0;
        c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_LOGGED_IN);
        c->flags |= MW_Container::FLAG_LOCKED;
        pin->verifiedReference = 0;
        return r;
    }
    return r;
}

// Last step of `verifyPassword`, called after the check even when the check failed. Its result is
// only logged and does not change the outcome.
long MW_CardController::endVerifyPassword(container_ptr& c, const bytes&, bool)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    return 0;
}

// The runner shared by the four PIN templates.
template <typename Perform, typename Command, typename Check, typename End>
static long runPinTemplate(const char* function, MW_Controller* controller, Perform perform, Command command,
                           Check check, End end)
{
    // Runs perform, command, transmission, check and end in that order. A failure in one of the
    // first three returns at once and `end` is not called, so a perform step must not count on
    // `end` to release what it acquired when the command is never answered.
    long r = perform();
    if (r != 0) {
        ::mwtrace::logFailure(function, mwTraceSource_, __LINE__, r, "Error in perform proces");
        return r;
    }
    MW_APDU apdu;
    r = command(apdu);
    if (r != 0) {
        ::mwtrace::logFailure(function, mwTraceSource_, __LINE__, r, "Error in perform command function");
        return r;
    }
    r = controller->sendApdu(apdu, true, true);
    // Stands before the result test so that the command data, which may hold a PIN or PUK, is
    // cleared after a failed exchange too. The check step afterwards needs only the answer's
    // status.
    apdu.clearData();
    if (r != 0) {
        ::mwtrace::logFailure(function, mwTraceSource_, __LINE__, r, "Error when send command");
        return r;
    }
    r = check(apdu);
    // `end` receives the outcome of the check and runs for success and failure alike. Its own
    // error is logged but never replaces `r`.
    long e = end(r);
    if (e != 0) MW_LoggerC::logf(function, mwTraceSource_.name, __LINE__, MW_LOG_ERROR, "Error in end proces | %ld", e);
    if (r != 0) {
        ::mwtrace::logFailure(function, mwTraceSource_, __LINE__, r, "Error when  checking result command");
        return r;
    }
    ::mwtrace::logResult(function, mwTraceSource_, __LINE__, MW_LOG_CARD_CONTROLLER, 0);
    return 0;
}

// Checks the container without asking for a PIN record, so that an overridden perform step can run
// without one. The command step is the first to insist on it.
long MW_CardController::verifyPassword(container_ptr& c, const bytes& pin, bool statusOnly)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    return runPinTemplate(
        __FUNCTION__, controller,
        [&] {
            long r = performVerifyPassword(c, pin, statusOnly);
            // This code is a perform step's way of asking for the ordinary VERIFY command, so it
            // is turned into success for the runner.
            return r == MW_LIB_ERROR_VERIFY_BY_TEMPLATE ? 0 : r;
        },
        [&](MW_APDU& a) { return getPerformPasswordCommand(c, a, pin, statusOnly); },
        [&](MW_APDU& a) { return checkVerifyPassword(c, a, statusOnly); },
        [&](long) { return endVerifyPassword(c, pin, statusOnly); });
}

long MW_CardController::performLogoutPassword(container_ptr& c)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    return 0;
}

long MW_CardController::getLogoutPasswordCommand(container_ptr& c, MW_APDU& apdu)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, true);
    // Prefers the reference last verified, so a login made with the transport PIN is closed under
    // the transport reference. The ordinary reference is the fallback when none is recorded.
    const uint8_t ref = c->pin->verifiedReference ? c->pin->verifiedReference : c->pin->reference;
    long b = card->logoutPassword(apdu, ref);
    if (b != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when getting Logout command | error: %ld", b);
    }
    return 0;
}

long MW_CardController::checkLogoutPassword(container_ptr& c, MW_APDU& apdu)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    long r = checkSW(MW_Card::OP_LOGOUT, apdu);
    // The login flag and the recorded reference are dropped only once the card has confirmed;
    // after a failure the PIN may still be verified on the card.
    if (r == 0) {
        c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_LOGGED_IN);
        if (c->pin) c->pin->verifiedReference = 0;
        return 0;
    }
    if (r == MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND) {
        MW_FAIL(MW_LIB_ERROR_PIN_NOT_FOUND, "Container pin is not found");
    }
    return r;
}

long MW_CardController::endLogoutPassword(container_ptr& c)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    return 0;
}

long MW_CardController::logoutPassword(container_ptr& c)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    return runPinTemplate(
        __FUNCTION__, controller, [&] { return performLogoutPassword(c); },
        [&](MW_APDU& a) { return getLogoutPasswordCommand(c, a); },
        [&](MW_APDU& a) { return checkLogoutPassword(c, a); }, [&](long) { return endLogoutPassword(c); });
}

// Handles the 63xx answers of the change and unblock checks, whose callers have already tested
// `c->pin`. 63 C2 stores 2 tries and 63 00 stores 0. Unlike `checkVerifyPassword`, it reports a
// wrong PIN even at 0 tries and leaves the lock flag alone.
long MW_CardController::wrongPinAnswer(const container_ptr& c, const MW_APDU& apdu)
{
    c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_LOGGED_IN);
    if (apdu.SW2 == 0x00) {
        c->pin->triesLeft = 0;
        return MW_LIB_ERROR_WRONG_PIN;
    }
    if ((apdu.SW2 & 0xF0) == 0xC0) {
        c->pin->triesLeft = apdu.SW2 & 0x0F;
        return MW_LIB_ERROR_WRONG_PIN;
    }
    return MW_LIB_ERROR_GENERAL;
}

long MW_CardController::performChangePassword(container_ptr& c, const bytes&, const bytes&)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    return 0;
}

long MW_CardController::getChangePasswordCommand(container_ptr& c, MW_APDU& apdu, const bytes& oldPin,
                                                 const bytes& newPin, bool& flag)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, true);
    // Addresses the ordinary reference directly; `verifyCounter` and the transport PIN play no
    // part in the base version of a change.
    long b = card->changePassword(apdu, c->pin->reference, oldPin, newPin, flag);
    if (b != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when getting Change command | error: %ld", b);
    }
    return 0;
}

long MW_CardController::checkChangePassword(container_ptr& c, MW_APDU& apdu, const bytes&, const bytes&)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, true);
    long r = checkSW(MW_Card::OP_CHANGE, apdu);
    if (apdu.size() < 2) return r;
    if (apdu.SW1 == 0x63) return wrongPinAnswer(c, apdu);
    // A successful change refills the counter but clears the login flag, so the container counts
    // as logged out until the next verify.
    if (r == 0) {
        c->pin->triesLeft = c->pin->maxTries;
        c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_LOGGED_IN);
        return 0;
    }
    if (r == MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND) {
        MW_FAIL(MW_LIB_ERROR_PIN_NOT_FOUND, "Container pin is not found");
    }
    // A blocked PIN sets the lock flag here, whereas a 63xx answer returned earlier through
    // `wrongPinAnswer` does not.
    if (r == MW_LIB_ERROR_PIN_BLOCKED) {
        MW_ERROR("Container pin is blocked | %s", mwErrorName(r));
        c->pin->triesLeft = 0;
        c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_LOGGED_IN);
        c->flags |= MW_Container::FLAG_LOCKED;
    }
    return r;
}

long MW_CardController::endChangePassword(container_ptr& c, const bytes&, const bytes&)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    return 0;
}

long MW_CardController::changePassword(container_ptr& c, const bytes& oldPin, const bytes& newPin)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    bool oldPinEmpty = false;
    return runPinTemplate(
        __FUNCTION__, controller, [&] { return performChangePassword(c, oldPin, newPin); },
        [&](MW_APDU& a) { return getChangePasswordCommand(c, a, oldPin, newPin, oldPinEmpty); },
        [&](MW_APDU& a) { return checkChangePassword(c, a, oldPin, newPin); },
        [&](long) { return endChangePassword(c, oldPin, newPin); });
}

long MW_CardController::performUnblockPassword(container_ptr& c, const bytes&, bool)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    return 0;
}

long MW_CardController::performUnblockPassword(container_ptr& c, const bytes&, const bytes&, bool)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    return 0;
}

long MW_CardController::getUnblockPasswordCommand(container_ptr& c, MW_APDU& apdu, const bytes& puk, bool& flag,
                                                  bool withNewPin)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, true);
    flag = true;
    long b = card->unblockPassword(apdu, c->pin->reference, puk, withNewPin, bytes());
    if (b != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when getting Unblock command | error: %ld", b);
    }
    return 0;
}

long MW_CardController::getUnblockPasswordCommand(container_ptr& c, MW_APDU& apdu, const bytes& puk,
                                                  const bytes& newPin, bool& flag, bool withNewPin)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, true);
    flag = true;
    long b = card->unblockPassword(apdu, c->pin->reference, newPin, withNewPin, puk);
    if (b != 0) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when getting Unblock command | error: %ld", b);
    }
    return 0;
}

long MW_CardController::checkUnblockPassword(container_ptr& c, MW_APDU& apdu, long status, const bytes&, bool)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, true);
    // A non-zero `status` is returned unchanged, before the answer is looked at. The templates in
    // this class pass 0, which leaves the decision to the status word.
    if (status != 0) return status;
    long r = checkSW(MW_Card::OP_UNBLOCK, apdu);
    if (apdu.size() < 2) return r;
    if (apdu.SW1 == 0x63) return wrongPinAnswer(c, apdu);
    // Unblocking restores the tries and removes the lock, but does not set the login flag: the PIN
    // still has to be verified.
    if (r == 0) {
        c->pin->triesLeft = c->pin->maxTries;
        c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_LOCKED);
        return 0;
    }
    if (r == MW_LIB_ERROR_REFERENCED_DATA_NOT_FOUND) {
        MW_FAIL(MW_LIB_ERROR_PIN_NOT_FOUND, "Container pin is not found");
    }
    return r;
}

// Receives the outcome of the check as its second argument, so an override can act differently
// after a failed unblock.
long MW_CardController::endUnblockPassword(container_ptr& c, long, const bytes&, bool)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    return 0;
}

long MW_CardController::endUnblockPassword(container_ptr& c, long, const bytes&, const bytes&, bool)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    return 0;
}

// A container without a PUK has nothing to log out and gives 0. Otherwise the request goes through
// the controller with the PUK role, because `logoutPassword` in this class works on the PIN
// record.
long MW_CardController::logoutPuk(container_ptr& c)
{
    if (!c || !c->puk) return 0;
    long r = controller->logoutPassword(c, MW_Controller::USER_PUK);
    if (r != 0) MW_ERROR("Error when logout PUK : %ld", r);
    return r;
}

long MW_CardController::unblockPassword(container_ptr& c, const bytes& puk, bool withNewPin)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    bool flag = true;
    return runPinTemplate(
        __FUNCTION__, controller, [&] { return performUnblockPassword(c, puk, withNewPin); },
        [&](MW_APDU& a) { return getUnblockPasswordCommand(c, a, puk, flag, withNewPin); },
        [&](MW_APDU& a) { return checkUnblockPassword(c, a, 0, puk, withNewPin); },
        [&](long r) { return endUnblockPassword(c, r, puk, withNewPin); });
}

// Goes through the perform, command and end overloads that take a new PIN. The check step has a
// single form, and here it is given the new PIN in the place where the other variant passes the
// PUK.
long MW_CardController::unblockPassword(container_ptr& c, const bytes& puk, const bytes& newPin, bool withNewPin)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    bool flag = true;
    return runPinTemplate(
        __FUNCTION__, controller, [&] { return performUnblockPassword(c, puk, newPin, withNewPin); },
        [&](MW_APDU& a) { return getUnblockPasswordCommand(c, a, puk, newPin, flag, withNewPin); },
        [&](MW_APDU& a) { return checkUnblockPassword(c, a, 0, newPin, withNewPin); },
        [&](long r) { return endUnblockPassword(c, r, puk, newPin, withNewPin); });
}

// ---- containers and objects ----

long MW_CardController::activeContainer(container_ptr& c, const bytes&, const bytes&)
{
    // The arguments are checked before the refusal, so a null container is reported as an invalid
    // parameter and not as an unsupported operation.
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    return MW_LIB_ERROR_NOT_SUPPORTED;
}

long MW_CardController::initContainer(container_ptr& c, bytes)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, false);
    return MW_LIB_ERROR_NOT_SUPPORTED;
}

// Adds one flag and keeps those already set. It needs neither the controller nor the card, so only
// the container is tested.
long MW_CardController::getDefaultContainerFlags(container_ptr& c)
{
    if (!c) return MW_LIB_ERROR_INVALID_PARAMETER;
    c->flags |= MW_Container::FLAG_DEFAULT;
    return 0;
}

long MW_CardController::deleteObject(container_ptr& c, MW_Object*, bool)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, true);
    return MW_LIB_ERROR_NOT_SUPPORTED;
}

long MW_CardController::createObject(container_ptr& c, MW_Object*, MW_Object**)
{
    CHECK_BASE();
    CHECK_CONTAINER(c, true);
    return MW_LIB_ERROR_NOT_SUPPORTED;
}

// This and the two key operations below refuse without checking their arguments, and leave the
// output parameters untouched.
long MW_CardController::generateKeyPair(container_ptr, MW_Object*, MW_Object*, MW_Object**, MW_Object**)
{
    return MW_LIB_ERROR_NOT_SUPPORTED;
}

long MW_CardController::signatureData(container_ptr&, MW_PrivKeyObject*, const bytes&, MW_Security::data_format,
                                      MW_Security::padding_type, bytes&)
{
    return MW_LIB_ERROR_NOT_SUPPORTED;
}

long MW_CardController::decipherData(container_ptr&, MW_PrivKeyObject*, const bytes&, bytes&)
{
    return MW_LIB_ERROR_NOT_SUPPORTED;
}

// The layer can be null after `setData` was given null. The log entry carries the calling method's
// name, but the line of this helper.
static long checkData(const char* function, MW_Data* data)
{
    if (!data) {
        ::mwtrace::logFailure(function, mwTraceSource_, __LINE__, MW_LIB_ERROR_GENERAL, "Data is nullptr");
        return MW_LIB_ERROR_GENERAL;
    }
    return 0;
}

long MW_CardController::getContainers(std::vector<container_ptr>& containers)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    if (long d = checkData(__FUNCTION__, data)) return d;
    long r = data->getContainers(containers);
    if (r != 0) {
        MW_FAIL(r, "Error when getting container");
    }
    // Goes to the controller for the PIN status once the list is filled. If this step fails, an
    // error is returned although `containers` already holds what the layer read.
    r = controller->statusContainers(containers, true);
    if (r != 0) {
        MW_FAIL(r, "Error when checking status container");
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

// Reads the objects container by container and marks each one when done, so a repeated call skips
// finished containers unless `reload` is set.
long MW_CardController::readDataAllObjects(std::vector<container_ptr>& containers, bool reload)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    if (long d = checkData(__FUNCTION__, data)) return d;
    for (container_ptr& c : containers) {
        if (!c) continue;
        if (c->objectsRead && !reload) continue;
        std::vector<MW_Object*> objects;
        c->getObjects(objects);
        // An empty container is not marked as read, so objects added to it later are picked up by
        // the next call.
        if (objects.empty()) continue;
        long r = data->readObjects(objects, objects);
        if (r != 0) {
            MW_ERROR("reading objects returned error code = %ld", r);
            // Stops here because the remaining containers would meet the same missing access
            // right. The current one stays unmarked, so a call made after the channel or login is
            // restored resumes with it.
            if (r == MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED) return r;
        }
        // Also reached after other read errors, which are only logged: the container then counts
        // as read, and only `reload` makes a later call try it again.
        c->objectsRead = true;
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0);
}

long MW_CardController::readDataObjects(container_ptr& c, std::vector<MW_Object*> objects, bool reload)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    if (long d = checkData(__FUNCTION__, data)) return d;
    if (!c) {
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Container is nullptr");
    }
    std::vector<MW_Object*> toRead;
    for (MW_Object* o : objects) {
        // Membership is tested before the object is dereferenced, so a pointer that does not
        // belong to this container is passed over and `loaded` is never read from it.
        if (!c->isObject(o)) {
            MW_INFO(MW_LOG_CARD_CONTROLLER, "Object is not in contianer.");
            continue;
        }
        if (o->loaded && !reload) continue;
        toRead.push_back(o);
    }
    if (toRead.empty()) return 0;
    // The layer gets the container's full object list beside the ones to read, where
    // `readDataAllObjects` passes the same list for both.
    std::vector<MW_Object*> all;
    c->getObjects(all);
    long r = data->readObjects(toRead, all);
    MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
}

// Asks for the state of each PIN with an empty PIN and the status flag set, so no PIN is
// presented. The flags and counters are updated on the way, in the check step of the verify;
// containers without a PIN record are skipped.
long MW_CardController::statusContainers(std::vector<container_ptr>& containers)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    CHECK_BASE();
    if (long d = checkData(__FUNCTION__, data)) return d;
    long r = 0;
    for (container_ptr& c : containers) {
        if (!c || !c->pin) continue;
        r = controller->verifyPassword(c, bytes(), MW_Controller::USER_PIN, true);
        // A PIN whose state could not be obtained is shown with no tries left, and the loop goes
        // on to the next container.
        if (r != 0) c->pin->triesLeft = 0;
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
}
