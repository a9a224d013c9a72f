// Tokens: what C_GetTokenInfo shows of a slot's container, and C_InitToken.
#include <algorithm>
#include <cstring>
#include <string>

#include "Common/errors.h"
#include "Common/trace.h"
#include "Reader/reader.h"
#include "cardlib/driver.h"
#include "commonstr.h"
#include "pkcs11.h"

// Reports on and re-initialises the token behind a slot. Both entry points check their arguments
// first, then run under locked(), find the record with getSlotData and have tokenContainer fetch
// the container from the card again by its stored index. Token flags are computed by
// MW_PKCS::tokenFlagsOf and kept in the slot's tokenFlags. C_InitToken reads that stored value to
// decide whether a NULL PIN is acceptable, so it depends on the last refresh.
MW_TRACE_SOURCE("pkcs11_token", MW_ErrorDomain::Library);

using MW_PKCS::blankPadded;

namespace {

constexpr size_t kSerialChars = 16;
constexpr size_t kLabelField = 32;

// Missing bytes count as zero and extra ones are ignored: {2} gives 2.0, {2, 5, 9} gives 2.5, an
// empty value 0.0.
CK_VERSION versionOf(const bytes& raw)
{
    CK_VERSION version{};
    if (!raw.empty()) version.major = raw[0];
    if (raw.size() > 1) version.minor = raw[1];
    return version;
}

// The library codes C_InitToken tells apart; the others are CKR_FUNCTION_FAILED.
constexpr PKCS11::code_row kInitTokenRows[] = {
    {MW_LIB_ERROR_CONDITIONS_NOT_SATISFIED, CKR_USER_NOT_LOGGED_IN},
    {MW_LIB_ERROR_PIN_NOT_FOUND, CKR_GENERAL_ERROR},
    {MW_LIB_ERROR_WRONG_PIN_LENGTH, CKR_PIN_LEN_RANGE},
    {MW_LIB_ERROR_NO_CONTAINER, CKR_DEVICE_REMOVED},
    {MW_LIB_ERROR_PIN_BLOCKED, CKR_PIN_LOCKED},
    {MW_LIB_ERROR_WRONG_PIN, CKR_PIN_INVALID},
    {MW_LIB_ERROR_NO_CARD, CKR_DEVICE_REMOVED},
    {MW_LIB_ERROR_NO_READER, CKR_DEVICE_REMOVED},
};

// A code without a row goes to PKCS11::translate, so an answer special to C_InitToken belongs in
// the table.
CK_RV initTokenResult(long rc)
{
    for (const auto& row : kInitTokenRows) {
        if (row.library == rc) return row.ck;
    }
    return PKCS11::translate(rc);
}

}  // namespace

// The suffix gets its room first and the text is cut to what is left; no NUL is written. In a
// 32-byte field the suffix " #12" takes 4 bytes, so a 40-byte text keeps at most 28.
void MW_PKCS::blankPadded(CK_UTF8CHAR* field, size_t size, const std::string& text, const std::string& suffix)
{
    std::memset(field, ' ', size);
    const size_t tail = std::min(size, suffix.size());
    // tail never exceeds size, so the subtraction cannot wrap. text[keep] is the first byte
    // dropped: with 5 bytes of room, "abcdé" (6 bytes) would be cut inside the é, so keep steps
    // back to 4 and a blank fills the rest.
    size_t keep = std::min(text.size(), size - tail);
    // A cut text ends before the character it would split (UTF-8 continuation bytes are 10xxxxxx).
    if (keep < text.size())
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    std::memcpy(field, text.data(), keep);
    std::memcpy(field + keep, suffix.data(), tail);
}

// On any answer but CKR_OK, out is empty.
CK_RV PKCS11::tokenContainer(const MW_PKCS::slot_data& slot, std::shared_ptr<MW_Container>& out)
{
    out.reset();
    Driver* card = slot.card();
    // Tested before the general check below, so that a card still waiting is reported as a missing
    // token and not as CKR_GENERAL_ERROR.
    if (slot.cardAwaitingToken()) return CKR_TOKEN_NOT_PRESENT;
    if (!card || !slot.tokenPresent()) return CKR_GENERAL_ERROR;
    const long rc = card->getContainer(slot.containerIndex, out);
    if (rc == MW_LIB_SUCCESS && out) return CKR_OK;
    out.reset();
    if (rc == MW_LIB_ERROR_NO_CARD || rc == MW_LIB_ERROR_NO_READER || rc == MW_LIB_ERROR_NO_CONTAINER)
        return CKR_DEVICE_REMOVED;
    return CKR_GENERAL_ERROR;
}

// Works from the container and reader features stored in the slot, without asking the reader; a
// slot without a token keeps its old flags.
void PKCS11::refreshTokenFlags(MW_PKCS::slot_data& slot)
{
    if (slot.tokenPresent()) slot.tokenFlags = MW_PKCS::tokenFlagsOf(*slot.container, slot.readerFeatures);
}

CK_RV PKCS11::C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    MW_CALL(MW_LOG_PKCS11);
    MW_INFO(MW_LOG_PKCS11, "Slot #%lu", static_cast<unsigned long>(slotID));
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pInfo == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        auto slot = getSlotData(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        // The reader's presence, its card's event count and features: one look.
        MW_ReaderLook look(MW_ReaderLook::Readers::Known);
        // Starts at zero so that a query that fails without setting it ends as "no card" in the
        // mask test below; the failure itself is only logged.
        int features = 0;
        if (!slot->driver) return CKR_TOKEN_NOT_PRESENT;
        const long rc = slot->driver->readerFeatures(features);
        if (rc != MW_LIB_SUCCESS && rc != MW_LIB_ERROR_NO_CARD) MW_INFO(MW_LOG_PKCS11, "Reader features unable");
        // An equality, not a bit test: any other bit of the mask set beside CARD_PRESENT also
        // hides the token.
        if ((features & MW_PKCS::READER_FEATURES_USABLE_MASK) != MW_PKCS::READER_FEATURE_CARD_PRESENT ||
            !slot->tokenPresent() || tokenStillThere(*slot) != CKR_OK)
            return CKR_TOKEN_NOT_PRESENT;
        // A local pointer: tokenContainer empties and refills it while slot->container stays as it
        // is.
        std::shared_ptr<MW_Container> container = slot->container;
        if (Driver* card = slot->card()) {
            if (tokenContainer(*slot, container) != CKR_OK) return CKR_TOKEN_NOT_PRESENT;
            // The PIN state as the card (or the shared cache) has it now; within one
            // listing the states the listing read a moment before (the slot list's,
            // another token's PUK), until this token is shown a second time.
            uint64_t pass = card->pinStatePass();
            // Zero means no pass is open. If pass 7 is open and this slot was not yet shown in it,
            // 7 is used and noted in infoPass; a second call finds 7 there and begins a new pass,
            // so the PIN state is read afresh.
            if (pass == 0 || slot->infoPass == pass) pass = card->beginPinStatePass();
            slot->infoPass = pass;
            std::vector<std::shared_ptr<MW_Container>> one{container};
            if (card->statusContainers(one, true) != MW_LIB_SUCCESS) {
                MW_ERROR("statusContainers failed with given container %s", container->name.c_str());
                return CKR_FUNCTION_FAILED;
            }
        }

        // Filled locally and copied out only at the end, so the caller's structure is untouched on
        // an error.
        CK_TOKEN_INFO info{};
        // The slot's suffix tells apart the tokens of one card (and cards of one label).
        if (container->name.empty())
            blankPadded(info.label, sizeof(info.label), container->applicationLabel);
        else
            blankPadded(info.label, sizeof(info.label), container->name, " #" + std::to_string(slotID));
        blankPadded(info.manufacturerID, sizeof(info.manufacturerID), container->manufacturer);
        blankPadded(info.model, sizeof(info.model), container->model);
        blankPadded(info.serialNumber, sizeof(info.serialNumber),
                    MW_CommonStr::byte2HexStr(container->serialNumber, false, true).substr(0, kSerialChars));
        // Zero is the standard's CK_EFFECTIVELY_INFINITE here: no session limit.
        info.ulMaxSessionCount = 0;
        info.ulSessionCount = slot->sessionCount;
        info.ulMaxRwSessionCount = 0;
        info.ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
        info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        info.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info.hardwareVersion = versionOf(container->hardwareVersion);
        info.firmwareVersion = versionOf(container->firmwareVersion);
        // Without a PIN, or with an empty one, both lengths stay 0.
        if (container->pin && !(container->flags & MW_Container::FLAG_EMPTY_PIN)) {
            info.ulMaxPinLen = static_cast<CK_ULONG>(container->pin->maxLength);
            info.ulMinPinLen = static_cast<CK_ULONG>(container->pin->minLength);
        }
        // This only logs; the caller learns of the state through the flags tokenFlagsOf derives
        // below.
        if (container->flags & MW_PKCS::CONTAINER_FLAG_UNBLOCK_REQUIRED) {
            MW_ERROR("PIN MUST BE UNBLOCK flags=%i", static_cast<int>(container->flags));
            MW_INFO(MW_LOG_PKCS11, "%s",
                    (container->flags & MW_Container::FLAG_DEFAULT) ? "UNBLOCK BY LOGIN" : "UNBLOCK BY CHANGE PIN");
        }
        // Uses the features just read, not those stored in the slot.
        info.flags = MW_PKCS::tokenFlagsOf(*container, features);
        slot->tokenFlags = info.flags;
        // Filled with the character '0', not NULs; tokenFlagsOf never sets CKF_CLOCK_ON_TOKEN, so
        // the field carries no time.
        std::memset(info.utcTime, '0', sizeof(info.utcTime));
        *pInfo = info;
        return CKR_OK;
    }));
}

CK_RV PKCS11::C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if ((pPin == nullptr && ulPinLen != 0) || pLabel == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        auto slot = getSlotData(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        Driver* card = slot->card();
        if (!card) return CKR_GENERAL_ERROR;
        // The NULL PIN check is finished here because it needs the slot: only a reader with its
        // own PIN entry can do without one.
        if (pPin == nullptr && !(slot->tokenFlags & CKF_PROTECTED_AUTHENTICATION_PATH)) return CKR_ARGUMENTS_BAD;
        // Open sessions would otherwise outlive the token contents they were working with.
        if (!slot->sessions.empty()) return CKR_SESSION_EXISTS;
        std::shared_ptr<MW_Container> container;
        const CK_RV found = tokenContainer(*slot, container);
        if (found != CKR_OK) return found;

        // The label field up to its first NUL, never beyond its 32 bytes.
        const auto* labelEnd = std::find(pLabel, pLabel + kLabelField, CK_UTF8CHAR(0));
        // Padding blanks are kept: "ABC" followed by a NUL gives 3 bytes, a blank-padded field
        // without a NUL all 32.
        bytes label(static_cast<const CK_UTF8CHAR*>(pLabel), labelEnd);
        // The Driver wipes the plain copy it is handed.
        const SecureVector<unsigned char> pin(pPin, pPin == nullptr ? nullptr : pPin + ulPinLen);
        const long rc = card->initContainer(container, pin.toVector(), label, Driver::USER_PUK);
        // Runs before rc is examined, so the flags are recomputed after a failed attempt too.
        refreshTokenFlags(*slot);
        if (rc != MW_LIB_SUCCESS) return initTokenResult(rc);
        // The card's objects of this token are new: no handle given out before
        // stays valid.
        slot->objects.clear();
        return CKR_OK;
    }));
}
