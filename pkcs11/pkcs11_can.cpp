// The vendor entries of the CAN application: a secure channel (PACE) to the card
// of a slot's reader, opened with a password handed over in a CAN block:
//   L (one byte: the whole length) | password (L - 41 bytes) | SHA-1 of the
//   password as 40 lower-case hexadecimal characters.
// Results are the CKR_PACE_* codes; CKR_PACE_SUCCESS means success.
#include "Common/errors.h"
#include "Common/trace.h"
#include "cardlib/driver.h"
#include "commonstr.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("pkcs11_can", MW_ErrorDomain::Library);

namespace {

// The length byte, one password byte and the digest text.
constexpr CK_ULONG kShortestBlock = 42;

#define MW_CAN_RETURN(code) \
    return PKCS11::logResult(__func__, mwTraceSource_.name, __LINE__, (code), PKCS11::code_map::CAN)

// The PIN-pad permission of the reader's Driver, on for one call only.
class PinPadPermission {
public:
    explicit PinPadPermission(Driver& card) : card_(card) { card_.allowInputPasswordFromPinPad(true); }
    ~PinPadPermission() { card_.allowInputPasswordFromPinPad(false); }
    PinPadPermission(const PinPadPermission&) = delete;
    PinPadPermission& operator=(const PinPadPermission&) = delete;

private:
    Driver& card_;
};

// Card and reader losses, the same for dropping and opening the channel.
CK_RV presenceResult(long rc)
{
    switch (rc) {
        case MW_LIB_ERROR_CARD_REMOVED: return CKR_PACE_CARD_REMOVED;
        case MW_LIB_ERROR_NO_CARD: return CKR_PACE_CARD_NOT_PRESENT;
        case MW_LIB_ERROR_NO_READER: return CKR_PACE_READER_ABSENT;
        default: return CKR_PACE_OTHER_ERROR;
    }
}

CK_RV openChannel(Driver& card, const unsigned char* password, CK_ULONG length, int passwordType)
{
    PinPadPermission pinPad(card);
    // A channel that may still stand is dropped first.
    const long dropped = card.destroySecureConnection();
    if (dropped != MW_LIB_SUCCESS) return presenceResult(dropped);
    // The Driver wipes the plain copy it is handed.
    const SecureVector<unsigned char> secret(password, password + length);
    const long rc = card.performSecureConnection(secret.toVector(), passwordType);
    if (rc == MW_LIB_SUCCESS) return CKR_PACE_SUCCESS;
    if (rc == MW_LIB_ERROR_WRONG_PIN || rc == MW_LIB_ERROR_WRONG_PIN_LENGTH) return CKR_PACE_INVALID_CAN;
    return presenceResult(rc);
}

}  // namespace

CK_RV PKCS11::C_EstablishSecureConnection(CK_SLOT_ID slotID, CK_BYTE_PTR data, CK_ULONG len, int passwordType)
{
    MW_CALL(MW_LOG_PKCS11);
    if (data == nullptr || len < kShortestBlock) MW_CAN_RETURN(CKR_ARGUMENTS_BAD);
    // A block whose length byte or digest does not fit is refused before anything else.
    unsigned char* password = data;
    unsigned long passwordLength = len;
    if (MW_CommonStr::isPACEprohibited(password, passwordLength)) MW_CAN_RETURN(CKR_FUNCTION_NOT_SUPPORTED);
    if (!initialized()) MW_CAN_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    MW_CAN_RETURN(locked([&] {
        auto slot = getSlotData(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        if (!slot->driver) return CKR_PACE_READER_ABSENT;
        Driver* card = slot->card();
        if (!card) return CKR_PACE_OTHER_ERROR;
        // The reader looked at again: a card put in since the last slot list is
        // the one the password goes to.
        const long present = slot->driver->state();
        if (present == MW_LIB_ERROR_NO_CARD || present == MW_LIB_ERROR_NO_READER) return presenceResult(present);
        return openChannel(*card, password, passwordLength, passwordType);
    }));
}

CK_RV PKCS11::C_SetCAN(CK_SLOT_ID slotID, CK_BYTE_PTR data, CK_ULONG len)
{
    MW_CALL(MW_LOG_PKCS11);
    MW_CAN_RETURN(C_EstablishSecureConnection(slotID, data, len, DRIVER::PASSWORD_CAN));
}
