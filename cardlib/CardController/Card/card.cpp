/*
 * Builds ISO 7816 command APDUs for the plain command set and turns a card's answer into error
 * codes and values. The builders fill the caller's MW_APDU and return 0 or an error code; sending
 * it is left to the caller. Each of them clears the object first, so no field of an earlier
 * command stays in the new one. After the exchange checkSW reads SW1 and SW2 from the APDU and
 * looks them up in iso7816_errors, while parseFilesize takes the file size from the answer to a
 * select. Operations the plain set does not offer return MW_CARD_ERROR_NOT_SUPPORTED. The constant
 * table is the only state shared here.
 */
#include "CardController/Card/card.h"

#include "CardController/Card/card_private.h"

#include "asn1.h"

#include "Common/trace.h"

MW_TRACE_SOURCE("CardController/Card/card", MW_ErrorDomain::Card);

using namespace card_detail;

// A row holds the two status bytes, the code checkSW returns and the text it logs. Code 0 means
// success, so the 62 and 63 warnings, which carry a nonzero code, reach the caller as errors.
// findSW takes the first match, so a second row for the same status would have no effect. The dash
// in two texts is written as its UTF-8 bytes; the space after it also ends the last hex escape,
// which would otherwise take in following hex digits.
const std::vector<MW_Card::sw_error> MW_Card::iso7816_errors = {
    {{0x90, 0x00}, 0, "Command executed successfully"},
    {{0x61, 0x00}, 0, "Command executed successfully, SW2 encodes the number of data bytes still available"},
    {{0x62, 0x00}, MW_CARD_ERROR_GENERAL, "Warning: No information given, non-volatile memory is unchanged"},
    {{0x62, 0x81},
     MW_CARD_ERROR_DATA_CORRUPTED,
     "Warning: Part of returned data may be corrupted, non-volatile memory is unchanged"},
    {{0x62, 0x82},
     MW_CARD_ERROR_END_OF_FILE,
     "Warning: End of file/record reached before reading Le bytes, non-volatile memory is "
     "unchanged"},
    {{0x62, 0x83}, MW_CARD_ERROR_GENERAL, "Warning: Selected file invalidated, non-volatile memory is unchanged"},
    {{0x62, 0x84},
     MW_CARD_ERROR_GENERAL,
     "Warning: FCI not formatted according to ISO 7816-4, non-volatile memory is unchanged"},
    {{0x63, 0x00}, MW_CARD_ERROR_GENERAL, "Warning: No information given, non-volatile memory has changed"},
    {{0x63, 0x81}, MW_CARD_ERROR_GENERAL, "Warning: File filled up by last write, non-volatile memory is unchanged"},
    {{0x65, 0x81}, MW_CARD_ERROR_EXECUTION, "Execution Error: Memory failur, state of non-volatile memory has changed"},
    {{0x67, 0x00}, MW_CARD_ERROR_WRONG_LENGTH, "Checking Error: Wrong length, no further indication"},
    {{0x68, 0x00}, MW_CARD_ERROR_FUNCTION_NOT_SUPPORTED, "Checking Error: Functions in CLA not supported"},
    {{0x68, 0x81}, MW_CARD_ERROR_FUNCTION_NOT_SUPPORTED, "Checking Error: Logical channel not supported"},
    {{0x68, 0x82}, MW_CARD_ERROR_FUNCTION_NOT_SUPPORTED, "Checking Error: Secure messaging not supported"},
    {{0x69, 0x00}, MW_CARD_ERROR_COMMAND_NOT_ALLOWED, "Checking Error: Command not allowed"},
    {{0x69, 0x81}, MW_CARD_ERROR_GENERAL, "Checking Error: Command incompatible with file structure"},
    {{0x69, 0x82}, MW_CARD_ERROR_SECURITY_STATUS, "Checking Error: Security status not satisfied"},
    {{0x69, 0x83}, MW_CARD_ERROR_AUTH_METHOD_BLOCKED, "Checking Error: Authentication method blocked"},
    {{0x69, 0x84}, MW_CARD_ERROR_DATA_NOT_USABLE, "Checking Error: Referenced data not usable"},
    {{0x69, 0x85}, MW_CARD_ERROR_CONDITIONS_NOT_SATISFIED, "Checking Error: Conditions of use not satisfied"},
    {{0x69, 0x86}, MW_CARD_ERROR_COMMAND_NOT_ALLOWED, "Checking Error: Command not allowed (no current EF)"},
    {{0x69, 0x87},
     MW_CARD_ERROR_WRONG_PARAMETERS,
     "Checking Error: Expected secure messaging data object missing \xE2\x80\x93 mandatory data object "
     "is absent"},
    {{0x69, 0x88},
     MW_CARD_ERROR_SM_DATA_INCORRECT,
     "Checking Error: Secure messaging data object incorrect \xE2\x80\x93 e.g. MAC verification failed"},
    {{0x6A, 0x00}, MW_CARD_ERROR_WRONG_PARAMETERS, "Checking Error: Wrong parameter(s) P1-P2"},
    {{0x6A, 0x80}, MW_CARD_ERROR_WRONG_PARAMETERS, "Checking Error: Incorrect parameters in the data field"},
    {{0x6A, 0x81}, MW_CARD_ERROR_FUNCTION_NOT_SUPPORTED, "Checking Error: Function not supported"},
    {{0x6A, 0x82}, MW_CARD_ERROR_FILE_NOT_FOUND, "Checking Error: File not found"},
    {{0x6A, 0x83}, MW_CARD_ERROR_RECORD_NOT_FOUND, "Checking Error: Record not found"},
    {{0x6A, 0x84}, MW_CARD_ERROR_NOT_ENOUGH_MEMORY, "Checking Error: Not enough memory space in the file"},
    {{0x6A, 0x85}, MW_CARD_ERROR_WRONG_PARAMETERS, "Checking Error: Lc inconsistent with TLV structure"},
    {{0x6A, 0x86}, MW_CARD_ERROR_WRONG_PARAMETERS, "Checking Error: Incorrect parameters P1-P2"},
    {{0x6A, 0x87}, MW_CARD_ERROR_WRONG_PARAMETERS, "Checking Error: Incorrect parameters P1-P2"},
    {{0x6A, 0x88}, MW_CARD_ERROR_DATA_NOT_FOUND, "Checking Error: Referenced data not found"},
    {{0x6A, 0x89}, MW_CARD_ERROR_FILE_EXISTS, "Checking Error: File already exists"},
    {{0x6A, 0x8A}, MW_CARD_ERROR_FILE_EXISTS, "Checking Error: DF name already exists"},
    {{0x6B, 0x00}, MW_CARD_ERROR_WRONG_PARAMETERS, "Checking Error: Incorrect parameters P1-P2"},
    {{0x6C, 0x00},
     MW_CARD_ERROR_WRONG_LE,
     "Checking Error: Wrong Le field; SW2 encodes the exact number of available data bytes"},
    {{0x6D, 0x00}, MW_CARD_ERROR_INS_NOT_SUPPORTED, "Checking Error: Instruction code not supported or invalid"},
    {{0x6E, 0x00}, MW_CARD_ERROR_CLA_NOT_SUPPORTED, "Checking Error: Class not supported"},
    {{0x6F, 0x00}, MW_CARD_ERROR_GENERAL, "Checking Error: No precise diagnosis"},
};

MW_Card::~MW_Card() {}

// The limit is the same for both values of the flag: 255 is the largest data length a one-byte Lc
// can state.
unsigned long MW_Card::getMaxApduSize(bool)
{
    return 255;
}

// With these P2 arguments a select that wants an answer sends P2 00, and one that does not sends
// 0C, except for the master file.
int MW_Card::select(MW_APDU& apdu, bytes path, bool answer, bool childDF, bool byName)
{
    MW_CALL(MW_LOG_CARD);
    // The master file is selected with P2 00 whether an answer is wanted or not.
    if (!buildSelect(apdu, path, answer, childDF, byName, 0x00, 0x00, 0x00))
        MW_FAIL(MW_CARD_ERROR_WRONG_PATH_SIZE, "Path size is wrong");
    MW_RETURN(MW_LOG_CARD, 0);
}

// Fills a SELECT and returns false, with the APDU left empty, when the path does not fit. The
// three P2 values are parameters so that callers whose cards expect other values can share the
// rest of the logic.
bool MW_Card::buildSelect(MW_APDU& apdu, const bytes& path, bool answer, bool childDF, bool byName,
                          unsigned char answerP2, unsigned char mfAnswerP2, unsigned char mfQuietP2)
{
    apdu.clear();
    // A file identifier is exactly two bytes; only a selection by name may have another length,
    // even none, in which case no data field is set.
    if (path.size() != 2 && !byName) return false;
    apdu.setCLA(0x00);
    apdu.setINS(0xA4);
    // The master file is recognised by its identifier 3F 00 before the flags are looked at, so
    // childDF and byName do not matter for it. P1 00 without data selects it, so the path is not
    // sent.
    if (path.size() == 2 && path[0] == 0x3F && path[1] == 0x00) {
        apdu.setP1(0x00);
        apdu.setP2(answer ? mfAnswerP2 : mfQuietP2);
    } else {
        // childDF wins over byName when both are set. For example, path 50 15 with childDF gives
        // P1 01, and with neither flag P1 02.
        apdu.setP1(childDF ? 0x01 : (byName ? 0x04 : 0x02));
        apdu.setP2(answer ? answerP2 : 0x0C);
        if (!path.empty()) apdu.setData(toSecure(path));
    }
    // Le is set only when an answer is wanted, in step with the P2 chosen above; a quiet select
    // expects status bytes alone.
    if (answer) apdu.setLe(0);
    return true;
}

int MW_Card::read(MW_APDU& apdu, unsigned long count, unsigned long offset)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    // The offset has 15 bits, because a set top bit in P1 would make the card read P1 as a short
    // file identifier instead. Offset 0x1234 becomes P1 12 and P2 34. Both range checks come after
    // the clear, so a refused call leaves an empty APDU.
    if (offset > 0x7FFF) MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "Index is to bigg, biger than 0x7FFF");
    if (count > 0xFFFF) MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_COUNT_TOO_BIG);
    apdu.setCLA(0x00);
    apdu.setINS(0xB0);
    apdu.setP1(static_cast<unsigned char>((offset >> 8) & 0xFF));
    apdu.setP2(static_cast<unsigned char>(offset & 0xFF));
    apdu.setLe(static_cast<long>(count));
    MW_RETURN(MW_LOG_CARD, 0);
}

// Splits the offset over P1 and P2 under the same 15-bit limit as read. Empty data still returns 0
// and yields a command with no data field.
int MW_Card::update(MW_APDU& apdu, bytes data, unsigned long offset)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    if (offset > 0x7FFF) MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "Index is to bigg, biger than 0x7FFF");
    if (data.size() > 0xFFFF) MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_COUNT_TOO_BIG);
    apdu.setCLA(0x00);
    apdu.setINS(0xD6);
    apdu.setP1(static_cast<unsigned char>((offset >> 8) & 0xFF));
    apdu.setP2(static_cast<unsigned char>(offset & 0xFF));
    if (!data.empty()) apdu.setData(toSecure(data));
    MW_RETURN(MW_LOG_CARD, 0);
}

// Builds the file control parameters from the inside out: the access rules go into A1, and A1 with
// the size, the identifier and the state goes into template 62, which becomes the data field. A
// shortFileId of 0 means none, and its object 88 is then left out.
int MW_Card::createFile(MW_APDU& apdu, bytes fid, int size, unsigned char firstRef, unsigned char secondRef,
                        bool activated, unsigned char shortFileId)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    // A password reference is written into the rules with 0x10 added, so reference 1 appears as
    // 11. A secondRef of 0 means there is no second password, and the shorter rule list is used;
    // r2 is then not sent.
    const unsigned char r1 = static_cast<unsigned char>(firstRef + 0x10);
    const unsigned char r2 = static_cast<unsigned char>(secondRef + 0x10);
    Bytes rules;
    if (secondRef != 0)
        rules = {0x40, r1, 0x40, r2, 0x10, r1, 0x02, r1, 0x02, r2, 0x01, 0x00};
    else
        rules = {0x40, r1, 0x10, r1, 0x02, r1, 0x01, 0x00};

    // File size in the fewest big-endian bytes, one 00 byte for 0.
    Bytes sizeBytes;
    // Takes the lowest byte each time and puts it in front, so size 300 (0x012C) gives 2C, then 01
    // 2C. The cast to unsigned int keeps a negative size from being sign-extended where unsigned
    // long is wider than int.
    for (unsigned long v = static_cast<unsigned int>(size); v != 0; v >>= 8)
        sizeBytes.insert(sizeBytes.begin(), static_cast<unsigned char>(v & 0xFF));
    // The loop does not run for size 0, so the single zero byte is added here; without it object
    // 80 would have an empty value.
    if (sizeBytes.empty()) sizeBytes.push_back(0x00);

    Secure attrs;
    // The same rule list goes into both 8C and 9C, so a change to it affects both objects.
    appendTlv(attrs, {0x8C}, rules);
    appendTlv(attrs, {0x9C}, rules);
    Secure fcp;
    appendTlv(fcp, {0x80}, sizeBytes);
    appendTlv(fcp, {0x82}, Bytes{0x01});
    appendTlv(fcp, {0x83}, fid);
    if (shortFileId != 0) appendTlv(fcp, {0x88}, Bytes{shortFileId});
    appendTlv(fcp, {0x8A}, Bytes{static_cast<unsigned char>(activated ? 0x05 : 0x04)});
    appendTlv(fcp, {0xA1}, attrs);

    apdu.setCLA(0x00);
    apdu.setINS(0xE0);
    apdu.setP1(0x00);
    apdu.setP2(0x00);
    apdu.setData(tlv({0x62}, fcp));
    MW_RETURN(MW_LOG_CARD, 0);
}

// The command carries no file identifier, so it applies to the file selected on the card before
// it; the caller must make that selection first.
int MW_Card::deleteFile(MW_APDU& apdu)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    apdu.setCLA(0x00);
    apdu.setINS(0xE4);
    apdu.setP1(0x00);
    apdu.setP2(0x00);
    apdu.setLe(0);
    MW_RETURN(MW_LOG_CARD, 0);
}

// An empty pin leaves out the data field; in ISO 7816-4 such a VERIFY asks for the verification
// state and presents no password. The pin arrives by value, so the wipe clears this method's copy
// and the caller still has to clear its own. It must stay after setData, which needs the digits.
int MW_Card::verifyPassword(MW_APDU& apdu, unsigned char ref, bytes pin)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    apdu.setCLA(0x00);
    apdu.setINS(0x20);
    apdu.setP1(0x00);
    apdu.setP2(ref);
    if (!pin.empty()) apdu.setData(toSecure(pin));
    wipe(pin);
    MW_RETURN(MW_LOG_CARD, 0);
}

// Uses the same instruction as verifyPassword; P1 FF without data is what makes it reset the
// verified state of ref.
int MW_Card::logoutPassword(MW_APDU& apdu, unsigned char ref)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    apdu.setCLA(0x00);
    apdu.setINS(0x20);
    apdu.setP1(0xFF);
    apdu.setP2(ref);
    MW_RETURN(MW_LOG_CARD, 0);
}

int MW_Card::changePassword(MW_APDU& apdu, unsigned char ref, bytes oldPin, bytes newPin, bool& oldPinEmpty)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    // Both this flag and P1 depend on whether oldPin is empty, so they are worked out before the
    // wipes at the end.
    oldPinEmpty = oldPin.empty();
    apdu.setCLA(0x00);
    apdu.setINS(0x24);
    // P1 01 tells the card that the data holds the new password alone. With both passwords, or
    // with neither, P1 is 00.
    apdu.setP1(oldPin.empty() && !newPin.empty() ? 0x01 : 0x00);
    apdu.setP2(ref);
    // Old and new password are joined with no separator: 31 32 and 33 34 become 31 32 33 34. The
    // card has to know the length of the old one to split them, so any padding must already be in
    // the arguments.
    Secure data = toSecure(oldPin);
    appendBytes(data, newPin);
    if (data.size() > 0) apdu.setData(data);
    wipe(oldPin);
    wipe(newPin);
    MW_RETURN(MW_LOG_CARD, 0);
}

int MW_Card::unblockPassword(MW_APDU& apdu, unsigned char ref, bytes newPin, bool withUpdate, bytes resettingCode)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    apdu.setCLA(0x00);
    apdu.setINS(0x2C);
    // The top bit is forced on, which marks the reference as local to the current DF: 01 is sent
    // as 81. verifyPassword and changePassword send ref as given.
    apdu.setP2(static_cast<unsigned char>(ref | 0x80));
    int rc = 0;
    // A resetting code together with a new password is refused. The header is already filled in by
    // now, so the APDU is cleared again, and the error is kept in rc instead of returning at once,
    // so that both secrets are still wiped below.
    if (withUpdate && !resettingCode.empty()) {
        apdu.clear();
        rc = MW_CARD_ERROR_WRONG_PARAMETERS;
    } else if (withUpdate) {
        apdu.setP1(0x02);
        if (!newPin.empty()) apdu.setData(toSecure(newPin));
    } else {
        // Without an update the card only resets the retry counter; newPin is not sent, but it is
        // wiped all the same.
        apdu.setP1(0x03);
    }
    wipe(newPin);
    wipe(resettingCode);
    if (rc != 0) MW_FAIL(rc, "Invalid param withUpdate or PUK");
    MW_RETURN(MW_LOG_CARD, 0);
}

// Like the other unsupported operations below, this leaves the APDU as it was. It may still hold
// an earlier command, so the caller must check the return code before sending.
int MW_Card::activePassword(MW_APDU&, bytes)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_NOT_SUPPORTED);
}

int MW_Card::existKey(MW_APDU&, unsigned char, int, bool)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_NOT_SUPPORTED);
}

int MW_Card::existPIN(MW_APDU&, unsigned char)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_NOT_SUPPORTED);
}

int MW_Card::deleteObject(MW_APDU&, unsigned char, int, bool)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_NOT_SUPPORTED);
}

int MW_Card::createPrivateKey(MW_APDU&, unsigned char, unsigned char, unsigned long, key_type, unsigned char,
                              unsigned char, unsigned char)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_NOT_SUPPORTED);
}

int MW_Card::createPublicKey(MW_APDU&, unsigned char, unsigned char, unsigned long, key_type, unsigned char,
                             unsigned char, unsigned char)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_NOT_SUPPORTED);
}

int MW_Card::createKeyPair(MW_APDU&, unsigned char, unsigned char, unsigned long, key_type, unsigned char,
                           unsigned char, unsigned char)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_NOT_SUPPORTED);
}

int MW_Card::generateKeyPair(MW_APDU&, unsigned char, key_type, unsigned long)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_NOT_SUPPORTED);
}

int MW_Card::getPublicKey(MW_APDU&, unsigned char, key_type)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_NOT_SUPPORTED);
}

int MW_Card::manageSecurityEnvironment(MW_APDU& apdu, operation_SE op, template_SE tmpl,
                                       unsigned long long usageQualifier, const void* data)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    // The plain command set sends no control reference data.
    if (op == SE_SET && data != nullptr) MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_NOT_SUPPORTED);
    apdu.setCLA(0x00);
    apdu.setINS(0x22);
    if (op == SE_SET) {
        if (usageQualifier == 0) MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_COMMAND_NOT_ALLOWED);
        // The low four bits of the usage go into the high half of P1 and the low half is fixed at
        // 1: usage 4 gives 41 and usage 0x0B gives B1. Higher usage bits are cut off by the mask.
        // The other operations send their own enum value as P1.
        apdu.setP1(static_cast<unsigned char>(((usageQualifier << 4) | 0x01) & 0xFF));
    } else {
        apdu.setP1(static_cast<unsigned char>(op & 0xFF));
    }
    apdu.setP2(static_cast<unsigned char>(tmpl & 0xFF));
    MW_RETURN(MW_LOG_CARD, 0);
}

// The data to sign goes out as it is, so any hashing or padding must be done before the call. The
// length argument is ignored; the local copy of the data is wiped once the APDU has been given it.
int MW_Card::signatureData(MW_APDU& apdu, bytes data, unsigned long)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    apdu.setCLA(0x00);
    apdu.setINS(0x2A);
    apdu.setP1(0x9E);
    apdu.setP2(0x9A);
    if (!data.empty()) apdu.setData(toSecure(data));
    apdu.setLe(0);
    wipe(data);
    MW_RETURN(MW_LOG_CARD, 0);
}

int MW_Card::decipherData(MW_APDU&, bytes, unsigned long)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_NOT_SUPPORTED);
}

int MW_Card::hashData(MW_APDU&, bytes, hash_type, hash_mode)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_NOT_SUPPORTED);
}

// Fetches answer bytes the card still holds; le is the number to ask for, which the card states in
// SW2 of a 61 status.
int MW_Card::getResponse(MW_APDU& apdu, unsigned long le)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    apdu.setCLA(0x00);
    apdu.setINS(0xC0);
    apdu.setP1(0x00);
    apdu.setP2(0x00);
    apdu.setLe(static_cast<long>(le));
    MW_RETURN(MW_LOG_CARD, 0);
}

int MW_Card::getSerialNumber(MW_APDU&)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_NOT_SUPPORTED);
}

// Both status bytes must be equal, so a row stands for one status and not for a range. The result
// points into the table and is valid as long as the table is; nullptr means no row matched.
const MW_Card::sw_error* MW_Card::findSW(const std::vector<sw_error>& table, const MW_APDU& apdu)
{
    for (const sw_error& row : table) {
        if (row.sw.size() == 2 && row.sw[0] == apdu.SW1 && row.sw[1] == apdu.SW2) return &row;
    }
    return nullptr;
}

std::string MW_Card::swText(const MW_APDU& apdu)
{
    const unsigned char sw[2] = {apdu.SW1, apdu.SW2};
    char text[4];
    // The buffer holds exactly the four digits of two bytes and has no room for a terminator, so
    // the string is built from the returned length.
    return std::string(text, mwHexDigits(sw, 2, false, true, text));
}

// Call this after the exchange, once SW1 and SW2 are set. The operation affects only the name in
// the log and never the result: 6A 82 gives MW_CARD_ERROR_FILE_NOT_FOUND for a select and a read
// alike. A status without a row gives MW_CARD_ERROR_UNKNOWN_SW.
int MW_Card::checkSW(operation op, MW_APDU& apdu)
{
    MW_CALL(MW_LOG_CARD);
    const char* name = "Unknown";
    switch (op) {
        case OP_SELECT: name = "Select"; break;
        case OP_READ: name = "Read"; break;
        case OP_UPDATE: name = "Update"; break;
        case OP_VERIFY: name = "Verify"; break;
        case OP_LOGOUT: name = "Logout"; break;
        case OP_UNBLOCK: name = "Unblock"; break;
        case OP_MSE: name = "Manage security environment"; break;
        default: break;
    }
    int rc = MW_CARD_ERROR_UNKNOWN_SW;
    const std::string sw = swText(apdu);
    if (const sw_error* row = findSW(iso7816_errors, apdu)) {
        rc = row->code;
        if (rc != 0) MW_ERROR("%s operation: %s | SW: %s", name, row->text.c_str(), sw.c_str());
    } else {
        MW_ERROR("%s operation: SW: %s", name, sw.c_str());
    }
    MW_RETURN(MW_LOG_CARD, rc);
}

int MW_Card::parseFilesize(SecureVector<unsigned char> answer, unsigned long* size)
{
    MW_CALL(MW_LOG_CARD);
    if (size == nullptr) MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "Filesize is nullptr");
    const char* wrongAnswer = "Wrong respone for select file : General error";
    // The size test comes first because the rest of the condition reads answer[0]. A failure here
    // leaves *size untouched, while a decoding error or a missing size object sets it to 0, so
    // callers should rely on the return code.
    if (answer.size() == 0 || (answer[0] != 0x62 && answer[0] != 0x6F && answer[0] != 0x67))
        MW_FAIL(MW_CARD_ERROR_GENERAL, "%s", wrongAnswer);

    const Bytes raw = answer.toVector();
    std::vector<MW_ASN1::item> items;
    if (MW_ASN1::deserialize(items, raw, true) != 0) {
        *size = 0;
        MW_FAIL(MW_CARD_ERROR_GENERAL, "Error in ASN1 library");
    }
    if (items.empty()) MW_FAIL(MW_CARD_ERROR_GENERAL, "%s", wrongAnswer);

    MW_ASN1::item found;
    // The search path starts with the answer's own outer tag, so one lookup serves each of the
    // accepted templates. found starts out empty, and the test below catches a lookup that leaves
    // it so.
    MW_ASN1::getData(items, Bytes{answer[0], 0x80}, found);
    *size = 0;
    if (found.tag.empty() || found.value.empty()) MW_FAIL(MW_CARD_ERROR_GENERAL, "Error in ASN1 library");

    unsigned long long value = 0;
    // Reads the value as big-endian, the reverse of the loop in createFile: 01 2C gives 1, then 1
    // * 256 + 44 = 300.
    for (unsigned char b : found.value) value = (value << 8) | b;
    *size = static_cast<unsigned long>(value);
    MW_INFO(MW_LOG_DETAIL | MW_LOG_CARD, "File size: %zu", static_cast<size_t>(*size));
    MW_RETURN(MW_LOG_CARD, 0);
}

int MW_Card::getData(MW_APDU& apdu, bytes tag, bytes data)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    apdu.setCLA(0x00);
    // The instruction depends on whether there is request data: CA asks by the tag in P1-P2 alone,
    // CB also sends a data field.
    apdu.setINS(data.empty() ? 0xCA : 0xCB);
    if (tag.size() < 2) MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "Error: incorrect parameters");
    apdu.setP1(tag[0]);
    apdu.setP2(tag[1]);
    if (!data.empty()) apdu.setData(toSecure(data));
    MW_RETURN(MW_LOG_CARD, 0);
}

// The header is fixed, so the content itself must name the object to write. The local copy is
// wiped, as it may hold key material passed on by putSdoData.
int MW_Card::putData(MW_APDU& apdu, bytes data)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    apdu.setCLA(0x00);
    apdu.setINS(0xDB);
    apdu.setP1(0x3F);
    apdu.setP2(0xFF);
    if (!data.empty()) apdu.setData(toSecure(data));
    wipe(data);
    MW_RETURN(MW_LOG_CARD, 0);
}

// Wraps the components as 70 { BF cls ref { outer { parts } } } and sends them through putData.
// With cls 8A and ref 01 the middle tag is BF 8A 01. The parts are borrowed pointers that must
// stay valid during the call; a null one fails the whole call and leaves the APDU empty.
int MW_Card::putSdoData(MW_APDU& apdu, uint8_t cls, uint8_t ref, const bytes& outer,
                        const std::vector<std::pair<uint8_t, const bytes*>>& parts)
{
    MW_CALL(MW_LOG_CARD);
    apdu.clear();
    if (outer.empty() || parts.empty()) MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "No outer tag or no component");
    MW_ASN1::item top, sdo, key;
    MW_ASN1::createTag(top, {0x70}, {}, false);
    MW_ASN1::createTag(sdo, {0xBF, cls, ref}, {}, false);
    MW_ASN1::createTag(key, outer, {}, false);
    for (const auto& part : parts) {
        if (part.second == nullptr) MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "Component is missing");
        MW_ASN1::item leaf;
        MW_ASN1::createTag(leaf, {part.first}, *part.second, true);
        MW_ASN1::addChild(key, leaf);
    }
    // Children are attached from the innermost level outwards, so each node is complete before it
    // is added to its parent. Adding sdo to top first could leave the key out if addChild copies
    // its argument.
    MW_ASN1::addChild(sdo, key);
    MW_ASN1::addChild(top, sdo);
    bytes content = MW_ASN1::serialize(top);
    if (content.empty()) MW_FAIL(MW_CARD_ERROR_WRONG_PARAMETERS, "Cannot encode the template");
    // The move hands the encoded buffer itself to putData, so its wipe reaches these bytes;
    // passing a copy would leave this one in memory uncleared.
    const int r = putData(apdu, std::move(content));  // putData wipes it
    MW_RETURN(MW_LOG_CARD, r);
}

int MW_Card::createPIN(MW_APDU&, unsigned char, unsigned char, unsigned char, unsigned char, bytes, int, int, int)
{
    MW_CALL(MW_LOG_CARD);
    MW_RETURN(MW_LOG_CARD, MW_CARD_ERROR_NOT_SUPPORTED);
}
