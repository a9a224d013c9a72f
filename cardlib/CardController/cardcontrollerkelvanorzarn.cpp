// ZARN controller: recognition, the built-in card image, file selection, tag reads,
// the card serial number and the PACE channel with the CAN.
#include "CardController/cardcontrollerkelvanorzarn.h"

#include <algorithm>

#include "CardController/Card/card_NXP_P60_chipdoc_2_0.h"
#include "Common/trace.h"
#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "Data/datapkcs15.h"
#include "Protocols/securemessaging.h"
#include "apdu.h"
#include "asn1.h"
#include "CardController/cardcontrollerkelvanorzarn_internal.h"

// A controller starts in checkController, which compares the reader's ATR with the known profiles,
// and its constructor fills cardObjects from an image that is the same for every card. On the live
// card everything goes through select and selectAID, which record what is selected in currentAID,
// currentPath and currentFileSize; selectionKnown and selectionEpoch tell whether that record can
// still be relied on. readMfValue uses select to fetch the serial number and the CAN. The CAN goes
// to runPace, which hands paceParams to the PACE code, and encryptApdu and decryptApdu work on the
// same paceParams afterwards. Destroying the channel wipes that session and the remembered PINs.
MW_TRACE_SOURCE("CardController/cardcontroller_kelvanor_zarn", MW_ErrorDomain::Library);

using namespace zarn;

namespace {

// ---- the built-in card image ----

bytes ascii(const char* s)
{
    // The terminating zero is not part of the result, so the size can go straight into a TLV
    // length.
    return bytes(s, s + std::char_traits<char>::length(s));
}

bytes join(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Short-form TLV (every element of the image is below 128 bytes).
bytes tlv(uint8_t tag, const bytes& value)
{
    // The length is cast to one octet without a check: 04 with the value 50 31 gives 04 02 50 31,
    // but a value of 128 bytes or more would yield an octet that reads as a long-form prefix.
    return join({{tag, static_cast<uint8_t>(value.size())}, value});
}

bytes efDir()
{
    const bytes discretionary = join({tlv(0x06, {0x06, 0x02, 0x2B, 0x1E}), tlv(0x30, tlv(0x04, {0x50, 0x31})),
                                      tlv(0xA0, tlv(0x04, {0x50, 0x32})), tlv(0xA1, tlv(0x04, {0x50, 0x33}))});
    // The four parts take 12 + 6 + 12 + 26 = 56 bytes, so the outer length octet is 38 hex, well
    // inside the short form.
    return tlv(0x61, join({tlv(0x4F, sscdAid()), tlv(0x50, ascii("SSCD")), tlv(0x51, sscdDfName()),
                           tlv(0x73, discretionary)}));
}

// One ODF entry: a Path to `file`, with index and length for the key directories.
bytes odfEntry(uint8_t tag, const bytes& file, const bytes& index = {})
{
    // With an index the path also carries a length of 0200 hex, 512 bytes. A two-byte FID with
    // index 00 gives 04 02 xx xx, 02 01 00 and 80 02 02 00, 11 bytes in all, so the entry starts
    // with the tag, 0D, 30, 0B.
    bytes path = tlv(0x04, file);
    if (!index.empty()) path = join({path, tlv(0x02, index), tlv(0x80, {0x02, 0x00})});
    return tlv(tag, tlv(0x30, path));
}

bytes odf()
{
    // Each key row gives three entries on the same file, at offsets 0, 512 and 1024, matching the
    // 512-byte length odfEntry writes: the three directories are slices of one file. The entries
    // follow each other without an outer tag, so the total may pass 127 bytes although tlv cannot
    // encode such a length.
    bytes out;
    for (const KeyDfRow& row : keyDfTable()) {
        out = join({out, odfEntry(0xA0, row.directory, {0x00}), odfEntry(0xA1, row.directory, {0x02, 0x00}),
                    odfEntry(0xA4, row.directory, {0x04, 0x00})});
    }
    return join({out, odfEntry(0xA8, kAodf), odfEntry(0xA7, kDodf), odfEntry(0xA3, kSkdf)});
}

struct PinImage {
    const char* label;
    uint8_t flags;        // common object flags (80 private, C0 private and modifiable)
    bool protectedByPuk;  // authId 01 of the protecting object
    uint8_t id;           // authentication id
    uint8_t pinFlags[2];  // after the unused-bits octet 04
    // The four numbers are written as one-octet INTEGERs, so a value of 80 hex or more would be
    // read as negative.
    uint8_t minLen, stored, maxLen, reference;
};

// The records are written to the image in this order. The references 01, 03 and 05 are the numbers
// in the second column of keyDfTable, under the matching names, so a change in one table has to be
// checked against the other.
const PinImage kPins[] = {
    {"PUK", 0x80, false, 0x01, {0x1A, 0x10}, 8, 8, 8, 0x14},
    {"PIN - Admin", 0x80, false, 0x02, {0x19, 0x10}, 8, 8, 8, 0x0C},
    {"PIN Auth", 0xC0, true, 0x03, {0x08, 0x10}, 4, 8, 8, 0x01},
    {"PIN Non-Qualified", 0xC0, true, 0x04, {0x08, 0x10}, 4, 8, 8, 0x03},
    {"PIN Qualified", 0xC0, true, 0x05, {0x08, 0x10}, 6, 8, 8, 0x05},
};

// Builds one SEQUENCE per row of kPins: the common attributes, the authentication id, then the PIN
// attributes under A1. The longest record, PIN Non-Qualified, has 94 content bytes; a label more
// than 33 characters longer would take it past 127 and out of tlv's range.
bytes aodf()
{
    bytes out;
    for (const PinImage& p : kPins) {
        bytes common = join({tlv(0x0C, ascii(p.label)), tlv(0x03, {0x06, p.flags})});
        // The 01 written here is the id of the PUK row in kPins and has to follow it if that id
        // changes. The PUK and the admin PIN leave the element out.
        if (p.protectedByPuk) common = join({common, tlv(0x04, {0x01})});
        const bytes attributes = join({tlv(0x03, {0x04, p.pinFlags[0], p.pinFlags[1]}), tlv(0x0A, {0x01}),
                                       tlv(0x02, {p.minLen}), tlv(0x02, {p.stored}), tlv(0x02, {p.maxLen}),
                                       tlv(0xA0, tlv(0x02, {p.reference})), tlv(0x18, ascii("20231111140000Z")),
                                       tlv(0x30, tlv(0xA1, join({tlv(0x4F, sscdAid()), tlv(0x04, {})})))});
        out =
            join({out, tlv(0x30,
                           join({tlv(0x30, common), tlv(0x30, tlv(0x04, {p.id})), tlv(0xA1, tlv(0x30, attributes))}))});
    }
    return out;
}

bytes skdf()
{
    const bytes common = join({tlv(0x0C, ascii("Admin Symmetric Key")), tlv(0x03, {0x06, 0x80})});
    const bytes key =
        join({tlv(0x04, ascii("KelAdminAES256")), tlv(0x03, {0x06, 0xCC, 0x00}), tlv(0x01, {0x00}), tlv(0x02, {0x0D})});
    // The innermost octet string is empty (04 00), so the entry describes the key without giving a
    // path to a file.
    return tlv(0x30, join({tlv(0x30, common), tlv(0x30, key), tlv(0xA1, tlv(0x30, tlv(0x30, tlv(0x04, {}))))}));
}

// A failed SELECT exchange: a reset, a lost channel, a removal or a general card error
// is told as it is (MW_Controller restores the channel and repeats); anything else is a
// general failure.
long selectTransmissionCode(long r)
{
    switch (r) {
        case MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED:
        case MW_LIB_ERROR_APDU_STATUS_GENERAL_ERROR:
        case MW_LIB_ERROR_CARD_RESET:
        case MW_LIB_ERROR_CARD_REMOVED:
        case MW_LIB_ERROR_NO_CARD: return r;
        default: return MW_LIB_ERROR_GENERAL;
    }
}

void wipeBytes(bytes& v)
{
    // clear() only sets the size to zero and leaves the old octets in the buffer, so they are
    // overwritten first.
    std::fill(v.begin(), v.end(), 0);
    v.clear();
}

// The card's DFs below an application have FIDs DF xx (the key DFs); every other FID there
// names an EF.
bool namesDF(const bytes& fid)
{
    return !fid.empty() && fid[0] == 0xDF;
}

}  // namespace

namespace zarn {

const bytes& sscdAid()
{
    // A function-local static is built on first use, so other static data may call this during its
    // own initialisation whatever the order of the source files. The returned reference stays
    // valid until the program ends; the same holds for the accessors below.
    static const bytes v{0xA0, 0x00, 0x00, 0x01, 0x67, 0x45, 0x53, 0x49, 0x47, 0x40};
    return v;
}

const bytes& sscdDfName()
{
    static const bytes v = join({{0xA0, 0x00}, ascii("KEL_SSCD")});
    return v;
}

const bytes& rootDfName()
{
    // destroySecureConnection selects this name to leave the secure session.
    static const bytes v = join({{0xA0, 0x00}, ascii("KELVANOR")});
    return v;
}

const std::vector<KeyDfRow>& keyDfTable()
{
    // A new row appears in the ODF image by itself, because odf() loops over this table; kPins
    // does not follow it.
    static const std::vector<KeyDfRow> rows = {
        {"Auth", 0x01, {0xDF, 0x0A}, {0x52, 0x01}, {0x52, 0x02}},
        {"Non-Qualified", 0x03, {0xDF, 0x1A}, {0x52, 0x11}, {0x52, 0x12}},
        {"Qualified", 0x05, {0xDF, 0x2A}, {0x52, 0x21}, {0x52, 0x22}},
    };
    return rows;
}

// The same for every card: built once.
const std::vector<MW_CardObject>& cardImage()
{
    // odf() refers to kAodf, kDodf and kSkdf, so each has an object here, kDodf with empty
    // content. The directory file is filed under the master file, the other four under the name
    // from sscdDfName(), and a lookup has to use the same application name.
    static const std::vector<MW_CardObject> image{
        MW_CardObject(kDirFile, {}, kMasterFile, MW_CardObject::TYPE_FILE, MW_Bytes(efDir()), 0),
        MW_CardObject(kOdf, {}, sscdDfName(), MW_CardObject::TYPE_FILE, MW_Bytes(odf()), 0),
        MW_CardObject(kAodf, {}, sscdDfName(), MW_CardObject::TYPE_FILE, MW_Bytes(aodf()), 0),
        MW_CardObject(kDodf, {}, sscdDfName(), MW_CardObject::TYPE_FILE, MW_Bytes(bytes()), 0),
        MW_CardObject(kSkdf, {}, sscdDfName(), MW_CardObject::TYPE_FILE, MW_Bytes(skdf()), 0),
    };
    return image;
}

}  // namespace zarn

// ---- construction ----

MW_CardControllerKelvanorZARN::MW_CardControllerKelvanorZARN(MW_Controller* c, bool shared, CardProfile p)
    : MW_CardController(c, std::make_shared<MW_Card_NXP_P60_ChipDoc_2_0>(), std::move(p), shared)
{
    setData(new MW_DataPKCS15(c));
    // The name is read from profile because p has already been handed on with std::move. The flag
    // later makes performSecureConnection() refuse to look for the CAN on the card.
    contactless = profile.cardName == "KELVANOR_TOVU_CL";
    // The list is emptied first so that it holds exactly the built-in image, whatever the base
    // constructor put there.
    cardObjects.clear();
    for (const MW_CardObject& o : cardImage()) cardObjects.addObjects(o);
}

MW_CardControllerKelvanorZARN::~MW_CardControllerKelvanorZARN()
{
    // The qualified name fixes the call to this class's version: the part belonging to a derived
    // class is already destroyed at this point.
    MW_CardControllerKelvanorZARN::forgetSecrets();
}

void MW_CardControllerKelvanorZARN::forgetSecrets()
{
    // The PINs are overwritten one by one before the container is cleared, since clearing it would
    // free their memory with the digits still in it. Afterwards restoreSecureConnection finds
    // neither a PACE password nor a stored CAN until one is set again. The serial number is kept,
    // as it is no secret of the session.
    for (auto& entry : verifiedPins) wipeBytes(entry.first);
    verifiedPins.clear();
    storedCan.clear();
    paceParams.password.clear();
    paceParams.wipeSession();
}

std::unique_ptr<MW_CardController> MW_CardControllerKelvanorZARN::checkController(MW_Controller* c, bool shared)
{
    if (!c) {
        MW_ERROR("Controller is nullptr");
        return nullptr;
    }
    std::vector<unsigned char> atr;
    c->getATRcard(atr);
    // The first profile in list order whose name is one of the three and whose ATR is equal wins.
    // No match is a normal outcome, logged as information and answered with a null pointer.
    for (const CardProfile& p : CardProfiles::getCardProfiles()) {
        if (p.cardName != "KELVANOR_TOVU" && p.cardName != "KELVANOR_SARV_II" && p.cardName != "KELVANOR_TOVU_CL")
            continue;
        // Exact bytes: the models differ from other cards only in a few ATR bytes.
        if (p.atr == atr) return std::make_unique<MW_CardControllerKelvanorZARN>(c, shared, p);
    }
    MW_INFO(MW_LOG_CARD_CONTROLLER, "No ZARN card model matches the ATR");
    return nullptr;
}

bool MW_CardControllerKelvanorZARN::supportPinpad()
{
    return false;
}

long MW_CardControllerKelvanorZARN::getMaxApduSize(bool sending)
{
    if (!controller || !card)
        MW_FAIL(MW_LIB_ERROR_GENERAL, "%s", !controller ? "Controller is nullptr" : "Card is nullptr");
    // Fixed sizes: 768 for sending and 1792 for receiving. The card is not asked.
    return sending ? 768 : 1792;
}

// ---- serial number ----

long MW_CardControllerKelvanorZARN::getSerialNumber(bytes& out)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    long r = 0;
    // The card is read once; later calls answer from serialNumber. After a failed read
    // serialNumber is still empty, so out is emptied too and the next call tries again.
    if (serialNumber.empty()) r = getSerialNumberCard();
    out = serialNumber;
    MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
}

long MW_CardControllerKelvanorZARN::getSerialNumberCard()
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    SecureVector<uint8_t> value;
    // The read selects the master file, so the application selected before is no longer current
    // afterwards. The separate CanRead reasons are merged into one general error here.
    if (readMfValue(kCsnFile, "CSN", value) != CanRead::Ok) MW_RETURN(MW_LOG_CARD_CONTROLLER, MW_LIB_ERROR_GENERAL);
    serialNumber = value.toVector();
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
}

// ---- selection ----

long MW_CardControllerKelvanorZARN::send(MW_APDU& apdu)
{
    return controller->sendApdu(apdu, true, true);
}

bool MW_CardControllerKelvanorZARN::selectionStands(const bytes& aid, const bytes& path) const
{
    // Without a secure state the answer is no, whatever is remembered, so a forced selection then
    // begins with the application again. The same happens when the controller's epoch has moved on
    // since the last selection.
    if (!selectionKnown || selectionEpoch != controller->cardStateEpoch() || controller->getSecureState() == 0)
        return false;
    // The target must be the selection or below it: going up or sideways takes the
    // application's SELECT again.
    return !aid.empty() && aid == currentAID && path.size() >= currentPath.size() &&
           std::equal(currentPath.begin(), currentPath.end(), path.begin());
}

// The remembered path is compared with itself here, so what selectionStands really tests is the
// application and whether the record is still current.
bool MW_CardControllerKelvanorZARN::applicationIsCurrentDF(const bytes& aid) const
{
    // An EF selected right below the application leaves the application the current
    // DF, where PIN references are found; a DF below it would not.
    if (!selectionStands(aid, currentPath)) return false;
    return currentPath.empty() || efBelowApplication();
}

bool MW_CardControllerKelvanorZARN::efBelowApplication() const
{
    // One FID that does not start with DF. A four-byte path such as DF 0A 52 01 does not count,
    // because there the current DF is DF 0A and not the application.
    return currentPath.size() == 2 && !namesDF(currentPath);
}

void MW_CardControllerKelvanorZARN::selectionMade(bool fromApplication, uint64_t epochBefore)
{
    // Selecting an application by name gives a known position whatever came before. Selecting by
    // FID is relative, so its result is known only if the starting point was known and the epoch
    // had not moved before the command; that is why callers read epochBefore ahead of sending.
    selectionKnown = fromApplication || (selectionKnown && selectionEpoch == epochBefore);
    selectionEpoch = controller->cardStateEpoch();
}

long MW_CardControllerKelvanorZARN::selectAID(const bytes& aid, bool force)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    // An empty AID means that no application is wanted: nothing is sent and the remembered
    // selection stays as it is.
    if (aid.empty()) MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
    if (aid == currentAID && !force) MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
    MW_APDU apdu;
    if (card->select(apdu, aid, false, false, true) != 0)
        MW_FAIL(MW_LIB_ERROR_GENERAL, "Error when geting select AID command");
    // The exchange works on apdu itself, so an untouched copy is kept for the repetition and for
    // the log.
    const MW_APDU command = apdu;
    long r = send(apdu);
    if (r != 0) MW_FAIL(selectTransmissionCode(r), "Error when transmiting select command");
    r = checkSW(MW_Card::OP_SELECT, apdu);
    // An end-of-file status on a SELECT still means that the application was selected.
    if (r == MW_LIB_ERROR_END_OF_FILE) r = 0;
    if (r == MW_LIB_ERROR_APPLET_SELECT_FAILED) {
        MW_APDU shown = command;
        MW_ERROR("Error sending APDU: %s", mwHexText(shown.getAPDU_vector().toVector()).c_str());
        // A refused application gets one more try after the reader is reconnected. If reconnecting
        // fails, its error replaces the card's and is what the caller sees.
        r = controller->reconnectReader();
        if (r == 0) {
            apdu = command;
            long t = send(apdu);
            if (t != 0) MW_FAIL(selectTransmissionCode(t), "Error when transmiting select command");
            r = checkSW(MW_Card::OP_SELECT, apdu);
            if (r == MW_LIB_ERROR_END_OF_FILE) r = 0;
            if (r != 0) MW_ERROR("Error sending APDU: %s", mwHexText(shown.getAPDU_vector().toVector()).c_str());
        }
    }
    // Once the card has answered, the old position is void even if the SELECT was refused, so
    // everything is cleared before success is recorded. For this reason aid must not be a
    // reference to currentAID: it would be empty before it is copied back.
    currentFileSize = 0;
    currentPath.clear();
    currentAID.clear();
    selectionKnown = false;
    if (r == 0) {
        currentAID = aid;
        // The epoch argument is not looked at when the first one is true, so 0 serves as a filler.
        selectionMade(true, 0);
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
}

// Selects aid and then walks path two bytes at a time, sending only the levels that the remembered
// selection does not cover. With fileSize set, each SELECT asks for the FCP and the size of the
// last level is returned.
long MW_CardControllerKelvanorZARN::select(const bytes& aid, const bytes& path, bool force, unsigned long* fileSize)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    bytes rest = path;
    // A forced selection is for a card whose selection may have moved behind this
    // controller; one that provably has not gets only what lies below it.
    if (force && selectionStands(aid, path)) force = false;
    // The walk below can only go down, so a request for the application itself while something
    // under it is selected needs the application's own SELECT.
    if (!currentPath.empty() && rest.empty() && !aid.empty()) forgetSelection();
    if (force || aid != currentAID) {
        // selectAID already repeats a refused SELECT once after reconnecting, so this second call
        // brings the total to at most four.
        long r = selectAID(aid, true);
        if (r == MW_LIB_ERROR_APPLET_SELECT_FAILED) r = selectAID(aid, true);
        if (r != 0) MW_FAIL(r, "Select AID failed | AID: %s", mwHexText(aid).c_str());
    }
    // Keep only the FIDs below what is selected already.
    for (size_t k = 0; k < rest.size(); k += 2) {
        // Prefixes are tried from the longest to the shortest. With path DF 0A 52 01 and
        // currentPath DF 0A, the first prefix is the whole path and does not match, the second is
        // DF 0A and does, so 52 01 remains. If the whole path is already selected, nothing
        // remains.
        const bytes prefix(rest.begin(), rest.end() - static_cast<long>(k));
        if (prefix == currentPath) {
            rest.assign(rest.end() - static_cast<long>(k), rest.end());
            break;
        }
        // Even the shortest prefix did not match, so the remembered path is no use as a starting
        // point and the whole path is sent. Going from DF 0A to DF 1A ends here, for example.
        if (prefix.size() <= 2) {
            // The walk does not start from the remembered selection, unless that is an
            // EF right below the application: the walk starts from its DF, the application.
            if (!currentPath.empty() && !efBelowApplication()) selectionKnown = false;
            currentPath.clear();
            currentFileSize = 0;
        }
    }
    if (fileSize && rest.empty() && !path.empty() && currentFileSize == 0 && currentPath.size() >= 2) {
        // Selected before without its size: the last level again, for its FCP.
        rest.assign(currentPath.end() - 2, currentPath.end());
        // The last level is taken off because the walk appends it again when its SELECT succeeds;
        // otherwise it would stand in currentPath twice.
        currentPath.resize(currentPath.size() - 2);
    }
    if (fileSize) {
        MW_INFO(MW_LOG_CARD_CONTROLLER, "Select with FCP");
        *fileSize = 0;
        if (rest.empty()) *fileSize = currentFileSize;
    }
    if (rest.size() < 2) MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);

    long result = 0;
    bool reselected = false;
    size_t pos = 0;
    while (rest.size() - pos >= 2) {
        const bytes fid(rest.begin() + static_cast<long>(pos), rest.begin() + static_cast<long>(pos) + 2);
        pos += 2;
        MW_APDU apdu;
        // The FCP is asked for only when the caller wants a size, and the FID's first byte decides
        // whether it is selected as a DF or as an EF.
        int b = card->select(apdu, fid, fileSize != nullptr, namesDF(fid), false);
        if (b != 0) {
            MW_ERROR("Error when getting select command | %i", b);
            result = MW_LIB_ERROR_GENERAL;
            break;
        }
        const uint64_t epochBefore = controller->cardStateEpoch();
        long r = send(apdu);
        if (r != 0) {
            MW_ERROR("Error when transmiting select command");
            result = selectTransmissionCode(r);
            break;
        }
        r = checkSW(MW_Card::OP_SELECT, apdu);
        if (r == 0 || r == MW_LIB_ERROR_END_OF_FILE) {
            selectionMade(false, epochBefore);
            result = 0;
            if (fileSize && apdu.responseData.size() > 4) {
                int p = card->parseFilesize(apdu.responseData, fileSize);
                if (p != 0) {
                    MW_ERROR("Error when parsing file size | %ld", static_cast<long>(p));
                    result = MW_LIB_ERROR_GENERAL;
                    continue;
                }
            }
            if (fileSize) currentFileSize = *fileSize;
            currentPath.insert(currentPath.end(), fid.begin(), fid.end());
            continue;
        }
        // The remembered position may have been wrong, so a missing file leads to a fresh SELECT
        // of the application and a walk of the complete path. The reselected flag allows this
        // once; a file that is really absent would otherwise loop for ever.
        if (r == MW_LIB_ERROR_FILE_NOT_FOUND && !reselected && !aid.empty()) {
            // Emptied so that the unforced selectAID below does not take its shortcut for an
            // application that is already current.
            currentAID.clear();
            long a = selectAID(aid, false);
            if (a == MW_LIB_ERROR_APPLET_SELECT_FAILED) a = selectAID(aid, false);
            if (a != 0) MW_FAIL(a, "Select AID failed | AID:%s", mwHexText(aid).c_str());
            currentPath.clear();
            currentFileSize = 0;
            reselected = true;
            // rest may have been cut to the lower levels, for example to 52 01; from the
            // application the walk needs DF 0A 52 01 again.
            rest = path;
            pos = 0;
            continue;
        }
        result = r;
        break;
    }
    if (result != 0) {
        // After a broken walk the card may stand at any level on the way. Forgetting the path and
        // the known state makes the next forced selection begin with the application.
        currentPath.clear();
        currentFileSize = 0;
        selectionKnown = false;
    }
    MW_RETURN(MW_LOG_CARD_CONTROLLER, result);
}

// ---- tag-addressed reading ----

long MW_CardControllerKelvanorZARN::readEx(bytes& out, const bytes& aid, const bytes& path, unsigned long offset,
                                           bool selectApplication, bool selectFile, bytes tag)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    // READ BINARY carries an offset of 15 bits, so 7FFF hex is the highest that can be asked for.
    if (offset >= 0x8000) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Index is too big");
    if (tag.empty()) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "param.size() < 1");
    bytes head;
    // Five bytes are enough for the tag and the length: a one-byte tag leaves room for a length of
    // up to 83 xx xx xx, a two-byte tag for one of up to 82 xx xx.
    long r = controller->read(head, aid, path, offset, 5, nullptr, selectApplication, selectFile,
                              MW_Controller::READ_MODE_CACHE, {});
    if (r != 0) MW_FAIL(r, "Error when reading tag from file");
    if (head.empty()) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Response size is 0");
    const size_t n = tag.size();
    if (head.size() < n + 1) MW_FAIL(MW_LIB_ERROR_INVALID_PARAMETER, "Response size is too short");
    if (!std::equal(tag.begin(), tag.end(), head.begin())) {
        out.clear();
        MW_FAIL(MW_LIB_ERROR_TAG_NOT_FOUND, "File not contain a tag");
    }
    const uint8_t first = head[n];
    size_t header = n + 1;
    size_t valueLength = first;
    // Long form: the low four bits give the number of length octets. For 30 82 01 00 that is two,
    // so valueLength becomes 256, header 4, and 260 bytes are read. The indefinite form 80, and a
    // length that does not fit in the five bytes, are answered as a missing tag.
    if (first >= 0x80 && first <= 0x8F) {
        const size_t k = first & 0x0F;
        if (k == 0 || head.size() < n + 1 + k) {
            out.clear();
            MW_FAIL(MW_LIB_ERROR_TAG_NOT_FOUND, "File not contain a tag");
        }
        valueLength = 0;
        for (size_t i = 0; i < k; ++i) valueLength = (valueLength << 8) | head[n + 1 + i];
        header = n + 1 + k;
    }
    MW_INFO(MW_LOG_CARD_CONTROLLER, "Reading a size : %zu", header + valueLength);
    // The first read has already made the selection, so both select flags are false here. The
    // result starts at the tag again, so out holds the whole element and not just its value.
    r = controller->read(out, aid, path, offset, static_cast<unsigned long>(header + valueLength), nullptr, false,
                         false, MW_Controller::READ_MODE_CACHE, {});
    if (r != 0) MW_FAIL(r, "Error when reading file with tag");
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
}

// ---- secure channel ----

// The CAN and CSN files are read with their own commands, never through the caches:
// the CAN must stay out of every cache and of the response dumps, and the CSN is what
// tells this card from another one of the same model in the same reader (the shared
// cache is keyed by it, so it cannot come from there).
MW_CardControllerKelvanorZARN::CanRead MW_CardControllerKelvanorZARN::readMfValue(const bytes& fid, const char* name,
                                                                                  SecureVector<uint8_t>& value)
{
    // The selection is forced, because the position on the card must be certain before a file is
    // read without going through the controller's cached read.
    long r = select(kMasterFile, fid, true, nullptr);
    MW_APDU apdu;
    if (r == 0 && card->read(apdu, 0, 0) != 0) r = MW_LIB_ERROR_GENERAL;
    if (r == 0) {
        // Has to be set before sending, as it is what keeps the answer out of the response dumps.
        apdu.secretResponse = true;
        r = send(apdu);
        if (r == 0) r = checkSW(MW_Card::OP_READ, apdu);
        if (r == MW_LIB_ERROR_END_OF_FILE) r = 0;
    }
    // Told apart from other errors because it means that the card denies access;
    // performSecureConnection() turns it into "not supported" instead of a general failure.
    if (r == MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED) {
        apdu.clear();
        return CanRead::NotAllowed;
    }
    if (r != 0) {
        MW_ERROR("Error when reading %s | %ld", name, r);
        apdu.clear();
        return CanRead::ReadError;
    }
    bytes content = apdu.responseData.toVector();
    apdu.clear();
    std::vector<MW_ASN1::item> items;
    int p = MW_ASN1::deserialize(items, content, false);
    // The buffer is wiped before the parse result is examined, so that the failing branch does not
    // leave it behind either.
    wipeBytes(content);
    if (p != 0) {
        MW_ERROR("Error when reading %s - ASN1 broken | %ld", name, static_cast<long>(p));
        return CanRead::Broken;
    }
    MW_ASN1::item found;
    MW_ASN1::getData(items, {0x80}, found);
    // An element 80 without content counts as broken, so a result of Ok implies a non-empty value.
    // getSerialNumber depends on that, since it takes an empty number for one not read yet.
    if (found.value.empty()) {
        MW_ERROR("Error when reading %s - ASN1 broken | %ld", name, 0L);
        return CanRead::Broken;
    }
    value = SecureVector<uint8_t>(found.value);
    wipeBytes(found.value);
    return CanRead::Ok;
}

MW_CardControllerKelvanorZARN::CanRead MW_CardControllerKelvanorZARN::readCan(SecureVector<uint8_t>& can)
{
    return readMfValue(kCanFile, "CAN", can);
}

void MW_CardControllerKelvanorZARN::setSecureConnectionPassword(SecureVector<uint8_t> secret,
                                                                const DRIVER::TYPE_PASSWORD& type)
{
    // A given CAN is kept twice: in storedCan as a reserve for restoreSecureConnection and in
    // paceParams for use. On a card whose default password type is none, anything else is ignored
    // and the CAN is read from the card. In the remaining case the secret goes to paceParams
    // alone.
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    if (type == DRIVER::PASSWORD_CAN && !secret.empty()) {
        storedCan.clear();
        storedCan = secret;
        MW_INFO(MW_LOG_CARD_CONTROLLER, "Setting CAN to session | size : %zu", static_cast<size_t>(storedCan.size()));
    } else if (getDefaulTypePassword() == DRIVER::PASSWORD_NONE) {
        // A contact card: the CAN is on the card, whatever was given.
        SecureVector<uint8_t> can;
        // A failed read returns before anything is cleared, so an earlier CAN and PACE password
        // stay in place.
        if (!controller || readCan(can) != CanRead::Ok) return;
        storedCan.clear();
        storedCan = can;
        MW_INFO(MW_LOG_CARD_CONTROLLER, "Setting CAN to session | size : %zu", static_cast<size_t>(storedCan.size()));
        paceParams.password.clear();
        paceParams.password = can;
        paceParams.passwordType = DRIVER::PASSWORD_CAN;
        can.clear();
        return;
    }
    paceParams.password.clear();
    paceParams.password = secret;
    paceParams.passwordType = type;
    secret.clear();
}

long MW_CardControllerKelvanorZARN::runPace(const SecureVector<uint8_t>& secret, DRIVER::TYPE_PASSWORD type)
{
    // The serial number joins the card's id in the shared cache before anything is
    // read through it; without it the id is the reader's and the ATR's alone.
    if (serialNumber.empty() && getSerialNumberCard() != 0)
        MW_INFO(MW_LOG_CARD_CONTROLLER, "Card serial number unknown");
    int p = MW_PaceController::performPACE(controller, secret, type, &paceParams);
    if (p == 0) return 0;
    MW_ERROR("Error when performing pace | %ld", static_cast<long>(p));
    // Only a failed authentication is reported as a wrong PIN, because only then is the secret
    // itself in question; a caller can ask the user again on that code and not on others.
    return p == MW_PACE_ERROR_AUTHENTICATION_FAILED ? MW_LIB_ERROR_WRONG_PIN : MW_LIB_ERROR_GENERAL;
}

long MW_CardControllerKelvanorZARN::performSecureConnection(const SecureVector<uint8_t>& secret,
                                                            const DRIVER::TYPE_PASSWORD& type)
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    // Unlike the overload without arguments, this one does not pass the secret to
    // setSecureConnectionPassword.
    MW_RETURN(MW_LOG_CARD_CONTROLLER, runPace(secret, type));
}

long MW_CardControllerKelvanorZARN::performSecureConnection()
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    if (contactless) MW_FAIL(MW_LIB_ERROR_NOT_SUPPORTED, "The CAN of a contactless card comes from the user");
    SecureVector<uint8_t> can;
    switch (readCan(can)) {
        case CanRead::Ok: break;
        case CanRead::NotAllowed: MW_FAIL(MW_LIB_ERROR_NOT_SUPPORTED, "CAN file cannot be read");
        default: MW_RETURN(MW_LOG_CARD_CONTROLLER, MW_LIB_ERROR_GENERAL);
    }
    // The CAN is handed to the controller and stored only after PACE has succeeded, so a value the
    // card rejected is not kept for later restores.
    long r = runPace(can, DRIVER::PASSWORD_CAN);
    if (r != 0) {
        can.clear();
        MW_RETURN(MW_LOG_CARD_CONTROLLER, r);
    }
    controller->setSecureConnectionPassword(can, DRIVER::PASSWORD_CAN);
    setSecureConnectionPassword(can, DRIVER::PASSWORD_CAN);
    can.clear();
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
}

long MW_CardControllerKelvanorZARN::restoreSecureConnection()
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    // The password in paceParams has priority; storedCan steps in only when that one is empty. If
    // both are empty, the restore is still attempted with an empty password.
    if (paceParams.password.empty() && !storedCan.empty()) {
        paceParams.password = storedCan;
        MW_INFO(MW_LOG_CARD_CONTROLLER, "Reading CAN from session| size : %zu", static_cast<size_t>(storedCan.size()));
    }
    paceParams.passwordType = DRIVER::PASSWORD_CAN;
    MW_INFO(MW_LOG_CARD_CONTROLLER, "PACE secret length : %zu", static_cast<size_t>(paceParams.password.size()));
    MW_INFO(MW_LOG_CARD_CONTROLLER, "PACE secret type : %zu", static_cast<size_t>(paceParams.passwordType));
    long r = MW_PaceController::restorePACE(controller, &paceParams);
    if (r != 0) MW_FAIL(r, "Error when restoring pace | %ld", r);
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
}

long MW_CardControllerKelvanorZARN::destroySecureConnection()
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    MW_TRY(MW_LOG_CARD_CONTROLLER, checkBase(__func__, __LINE__));
    // The session's keys are of no use once it is dropped, whatever the card answers.
    paceParams.wipeSession();
    long r = controller->select({}, nullptr, rootDfName(), true);
    if (r != 0) {
        static const bytes kIssuerDomain{0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
        // Another application is selected in between to give the root application a second chance.
        // The result is not looked at, since the repeated SELECT of the root decides.
        controller->select({}, nullptr, kIssuerDomain, true);
        r = controller->select({}, nullptr, rootDfName(), true);
        if (r != 0) MW_FAIL(r, "Cannot select the root application | %ld", r);
    }
    // The card forgets every PIN verified inside the session it ends (a reset by
    // another client ends it too, and the restore comes here): no container may go
    // on showing one as verified.
    for (auto& entry : verifiedPins) wipeBytes(entry.first);
    verifiedPins.clear();
    for (container_ptr& c : controller->getContainersList())
        if (c) c->flags &= ~static_cast<uint64_t>(MW_Container::FLAG_LOGGED_IN);
    MW_RETURN(MW_LOG_CARD_CONTROLLER, 0L);
}

long MW_CardControllerKelvanorZARN::checkSecureConnection()
{
    MW_CALL(MW_LOG_CARD_CONTROLLER);
    // The card is not asked, so a caller cannot learn the state of the channel here.
    MW_RETURN(MW_LOG_CARD_CONTROLLER, MW_LIB_ERROR_NOT_SUPPORTED);
}

long MW_CardControllerKelvanorZARN::encryptApdu(MW_APDU& command)
{
    // The command is protected in place. This call and smFreeAPDU share paceParams, and secure
    // messaging counts its messages, so the two must be called in the order in which commands and
    // answers really pass.
    long r = MW_SecureMessaging::smProtectAPDU(&paceParams, command);
    if (r != 0) MW_FAIL(r, "Error when protecting APDU");
    return 0;
}

long MW_CardControllerKelvanorZARN::decryptApdu(MW_APDU& protectedResponse, MW_APDU& plainResponse)
{
    // The protected answer and the plain one are separate objects; on an error plainResponse must
    // not be used.
    long r = MW_SecureMessaging::smFreeAPDU(&paceParams, protectedResponse, plainResponse);
    if (r != 0) MW_FAIL(r, "Error when decrypting APDU");
    return 0;
}
