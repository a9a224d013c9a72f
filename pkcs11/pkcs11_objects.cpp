// Objects of a slot: their handles, the search, attribute reads, import,
// destruction and key-pair generation.
//
// A handle is given to an object the first time a search, an import or a
// generation meets it, and stays with that object (the record keeps the card
// object alive, so its address stays its identity) until it is destroyed or the
// slot record goes. Private objects are found and read only while the normal user
// is logged in, or on a token whose container needs no login.
#include <algorithm>
#include <cstring>
#include <map>

#include "Common/trace.h"
#include "Object/pkcs11_object.h"
#include "Operations/pkcs11_op_find.h"
#include "cardlib/driver.h"
#include "commonstr.h"
#include "ec_params.h"
#include "pkcs11.h"

// Carries out the PKCS#11 object calls on a slot's card container. The C_ calls check state and
// arguments first, then do their work inside locked, where the session handle is resolved to its
// slot and session. A search compares the container's objects with the template and leaves its
// matches in the session's find operation, from which C_FindObjects hands them out in portions.
// Import and key-pair generation turn templates into card-library objects, let the slot's card
// write them, and describe the results with records. Found, imported and generated records go
// through addSlotDataObject, which must run before their handles are read.
MW_TRACE_SOURCE("pkcs11_objects", MW_ErrorDomain::Library);

namespace {

// The largest value a template entry may carry (a certificate is far smaller).
constexpr CK_ULONG kMaxValueLength = 1UL << 20;

// Gives a pointer as text for the trace lines. snprintf ends the text within the 32 bytes, which
// leave ample room for a 64-bit address in hexadecimal.
std::string addressOf(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
}

// The same card object read again: same kind, file, index, label and id.
bool sameCardObject(const MW_Object* a, const MW_Object* b)
{
    // A null on either side is no match, so addSlotDataObject can pass on what it has without
    // sorting out the cases. Label and id take part because two objects of one kind may share a
    // file and index.
    if (!a || !b || a->type != b->type || a->path != b->path || a->index != b->index || a->label != b->label)
        return false;
    const bytes* idA = MW_Container::objectId(a);
    const bytes* idB = MW_Container::objectId(b);
    // With at least one id missing, the pointers are equal only when both are null. Two objects
    // without an id therefore still match on the fields above, while one with an id never matches
    // one without.
    if (!idA || !idB) return idA == idB;
    return *idA == *idB;
}

// A search's template with one entry per attribute type, in the order the types
// first come. False when no object can match it: a type that no object of the
// module holds, or two entries of one type that disagree. The work is bounded by
// the template's length, whatever the card holds.
bool comparableTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, std::vector<CK_ATTRIBUTE>& out)
{
    out.clear();
    // Maps a type to its place in out, so a repeated type is compared with its one earlier entry
    // instead of with the whole list.
    std::map<CK_ATTRIBUTE_TYPE, size_t> position;
    for (CK_ULONG k = 0; k < count; ++k) {
        const CK_ATTRIBUTE& entry = tmpl[k];
        if (!PKCS11_Object::knownType(entry.type)) return false;
        auto known = position.find(entry.type);
        if (known == position.end()) {
            // The position is taken before the push, when out.size() is still the index the new
            // entry will get: 0 for the first type, 1 for the second.
            position.emplace(entry.type, out.size());
            out.push_back(entry);
            continue;
        }
        const CK_ATTRIBUTE& earlier = out[known->second];
        // Lengths are compared first, so memcmp never reads past the shorter value, and two empty
        // values agree without touching their pointers, which may be null. CKA_LABEL "a" given
        // twice leaves one entry; "a" and then "b" ends the search with no match. The pointers are
        // read here, so checkTemplate must have passed the template before.
        if (earlier.ulValueLen != entry.ulValueLen ||
            (entry.ulValueLen > 0 && std::memcmp(earlier.pValue, entry.pValue, entry.ulValueLen) != 0))
            return false;
    }
    return true;
}

}  // namespace

// ---- Templates and records ----

CK_RV PKCS11::checkTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    // A null template is valid only as an empty one, which a search takes as "no conditions".
    if (tmpl == nullptr) return count == 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
    for (CK_ULONG k = 0; k < count; ++k) {
        // Exactly 1048576 bytes still pass, one more is refused. The bound holds for one entry,
        // not for the sum of the template.
        if (tmpl[k].ulValueLen > kMaxValueLength) return CKR_ARGUMENTS_BAD;
        // A null pointer with length 0 is an empty value and passes. After this check the other
        // methods may read ulValueLen bytes from pValue whenever the length is above zero.
        if (tmpl[k].pValue == nullptr && tmpl[k].ulValueLen > 0) return CKR_ARGUMENTS_BAD;
    }
    return CKR_OK;
}

// Copies a template into a map from type to value, so that later code can ask for attributes by
// type in whatever order it needs. The copies are the map's own and do not depend on the caller's
// buffers. On a refused template the map is left empty.
CK_RV PKCS11::createMapFromTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, template_map& out)
{
    // The old values are wiped before clear() gives their memory back, since they may hold key
    // material.
    for (auto& entry : out) mwWipe(entry.second);
    out.clear();
    const CK_RV checked = checkTemplate(tmpl, count);
    if (checked != CKR_OK) MW_CK_RETURN(checked);
    for (CK_ULONG k = 0; k < count; ++k) {
        const auto* p = static_cast<const unsigned char*>(tmpl[k].pValue);
        // For a type given twice, operator[] returns the value stored by the earlier entry. It is
        // wiped before the later one is assigned over it, so a later non-empty value wins. A
        // search treats such a pair differently: comparableTemplate refuses it when the two
        // disagree.
        bytes& value = out[tmpl[k].type];
        mwWipe(value);
        if (tmpl[k].ulValueLen > 0) value.assign(p, p + tmpl[k].ulValueLen);
    }
    return CKR_OK;
}

// Checks the pointers and leaves the meaning of the attributes to PKCS11_Object. C_GenerateKeyPair
// calls it with one entry at a time, so that the returned code belongs to that entry alone.
CK_RV PKCS11::setObjectAttributes(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, MW_Object* object)
{
    if (tmpl == nullptr && count > 0) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    if (!object) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    const CK_RV rv = PKCS11_Object::setAttributes(tmpl, count, object);
    if (rv != CKR_OK) MW_CK_RETURN(rv);
    return rv;
}

// Fills the caller's template from one record. The argument test lets a null template through when
// the count is 0; C_GetAttributeValue has already refused that case for outside callers.
CK_RV PKCS11::getObjectAttributes(const std::shared_ptr<MW_PKCS::slot_data>& slot, MW_PKCS::object_data* record,
                                  CK_ATTRIBUTE_PTR tmpl, CK_ULONG count)
{
    if ((tmpl == nullptr && count > 0) || !record || !slot) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    // A card object's contents are read once for the whole template.
    std::unique_ptr<MW_PKCS::ContentsRead> contents;
    // The read is held in a variable of the whole method, so it lasts until getAttributes has gone
    // through the template. A record without a card object, such as the slot's profile, needs
    // nothing from the card and starts no read.
    if (MW_PKCS::cardObjectOf(record)) contents = std::make_unique<MW_PKCS::ContentsRead>(slot);
    return PKCS11_Object::getAttributes(slot, record, tmpl, count);
}

// Compares addresses, not contents: the object's address is its identity here. Null records in the
// list are passed over.
bool PKCS11::isObjectInVector(const void* object, const std::vector<std::shared_ptr<MW_PKCS::object_data>>& list)
{
    const bool found = std::any_of(list.begin(), list.end(),
                                   [object](const auto& record) { return record && record->object == object; });
    MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, found ? "address already exist: %s" : "address NOT exist: %s",
            addressOf(object).c_str());
    return found;
}

// Gives the records their handles and enters new ones in the slot. There are three outcomes: the
// object's address is already known, a known object was read again at another address, or the
// object is new. In the first two the slot keeps its own record and the passed one only receives
// the handle, so callers read the handle from their own record afterwards in all three cases.
void PKCS11::addSlotDataObject(MW_PKCS::slot_data& slot,
                               const std::vector<std::shared_ptr<MW_PKCS::object_data>>& records)
{
    for (const auto& entry : records) {
        if (!entry || !entry->object) continue;
        auto known = std::find_if(slot.objects.begin(), slot.objects.end(),
                                  [&](const auto& record) { return record && record->object == entry->object; });
        if (known == slot.objects.end()) {
            // The card library read the object again: the record of the earlier
            // reading, no longer in the container, takes the new one with its handle.
            MW_Object* fresh = MW_PKCS::cardObjectOf(entry.get());
            // An old record is taken over only if its object has left the container. Without the
            // isObject test, two objects present at once with the same kind, file, index, label
            // and id would end up sharing one handle. A null card object on either side, or a slot
            // without a container, rules the match out.
            known = std::find_if(slot.objects.begin(), slot.objects.end(), [&](const auto& record) {
                MW_Object* old = MW_PKCS::cardObjectOf(record.get());
                return fresh && old && slot.container && !slot.container->isObject(old) && sameCardObject(old, fresh);
            });
            // The object and what keeps it alive are replaced together; a new address with the old
            // keep would leave the pointer without its owner. The handle is not touched, so a
            // handle the application already holds now leads to the fresh object.
            if (known != slot.objects.end()) {
                (*known)->object = entry->object;
                (*known)->keep = entry->keep;
            }
        }
        if (known != slot.objects.end()) {
            // The slot already has a record for this object, so the entry is not added: a second
            // record with the same handle would outlive the one deleteObject erases.
            entry->handle = (*known)->handle;
            continue;
        }
        // The handle is set before the record enters the list. A caller's copy of the shared
        // pointer sees it too, since both point to one record.
        entry->handle = MW_PKCS::object_data::nextHandle();
        slot.objects.push_back(entry);
        MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "added: %s | handle: %lu | type: %d", addressOf(entry->object).c_str(),
                entry->handle, static_cast<int>(entry->type));
    }
}

// Adds the objects that match the template to the search. It gives no handles; C_FindObjectsInit
// does that afterwards with addSlotDataObject. An empty template leaves nothing to compare, so the
// profile and the visible objects of a known record type all match.
CK_RV PKCS11::compareObjectAttributes(const std::shared_ptr<MW_PKCS::slot_data>& slot, PKCS11_FindObjects& search,
                                      CK_ATTRIBUTE_PTR tmpl, CK_ULONG count)
{
    if ((tmpl == nullptr && count > 0) || !slot) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    std::vector<CK_ATTRIBUTE> wanted;
    // A template that nothing can match is a successful search with no results, not an error, and
    // it is settled before the card is read.
    if (!comparableTemplate(tmpl, count, wanted)) {
        MW_INFO(MW_LOG_PKCS11, "No object can match the template");
        return CKR_OK;
    }
    // The objects are read from the card once; the comparisons are in memory.
    const MW_PKCS::ContentsRead contents(slot);
    // A failed read ends the search with its error. Going on would pass off an unreadable card as
    // one without matching objects.
    if (contents.result() != CKR_OK) MW_CK_RETURN(contents.result());
    const std::shared_ptr<MW_Container>& container = contents.container();
    auto matches = [&](const std::shared_ptr<MW_PKCS::object_data>& record) {
        for (const CK_ATTRIBUTE& entry : wanted) {
            if (!PKCS11_Object::compareAttribute(slot, record.get(), entry)) return false;
        }
        return true;
    };

    // The profile is no object of the container, so its record is built here. Its object pointer
    // is the address of the slot's own profileId, which stays the same from one search to the
    // next, and so addSlotDataObject finds the earlier record and gives the same handle.
    auto profile = std::make_shared<MW_PKCS::object_data>();
    profile->type = MW_PKCS::OBJECT_PROFILE;
    profile->object = &slot->profileId;
    if (!isObjectInVector(profile->object, search.getFoundObjects()) && matches(profile))
        search.addFoundObject(profile);

    // Asked once before the loop, so one search treats its private objects alike.
    const bool privateVisible = MW_PKCS::privateObjectsVisible(*slot);
    std::vector<MW_Object*> objects;
    container->getObjects(objects);
    for (MW_Object* object : objects) {
        if (!object || MW_PKCS::recordTypeOf(object) == 0) continue;
        // Tested before the comparison: a private object must not influence the result in any way
        // while it may not be seen.
        if ((object->flags & MW_Object::FLAG_PRIVATE) && !privateVisible) continue;
        if (isObjectInVector(object, search.getFoundObjects())) continue;
        auto record = MW_PKCS::recordOf(object);
        if (!matches(record)) continue;
        MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "Added to findObjects | %s", addressOf(object).c_str());
        search.addFoundObject(record);
    }
    return CKR_OK;
}

// ---- Search ----

CK_RV PKCS11::C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (hSession == 0) MW_CK_RETURN(CKR_SESSION_HANDLE_INVALID);
    // Must come before the template is printed or compared, since both work with the values its
    // pointers lead to.
    if (checkTemplate(pTemplate, ulCount) != CKR_OK) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        session_pair found;
        if (CK_RV rv = sessionOfRecords(hSession, found)) return rv;
        MW_INFO(MW_LOG_PKCS11, "SlotID: %lu", found.second->slotID);
        std::shared_ptr<PKCS11_Operation> running;
        // A session has one search at a time. Success from getOperation means one is still open,
        // and the caller has to end it with C_FindObjectsFinal first.
        if (getOperation(found.second, PKCS11_Operation::OPERATION_FIND_OBJECTS, running) == CKR_OK)
            return CKR_OPERATION_ACTIVE;
        auto search = std::make_shared<PKCS11_FindObjects>();
        if (createOperation(found.second, search) != CKR_OK) return CKR_FUNCTION_FAILED;
        MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "IN: %s", PKCS11_Object::printTemplate(pTemplate, ulCount).c_str());
        const CK_RV rv = compareObjectAttributes(found.first, *search, pTemplate, ulCount);
        if (rv != CKR_OK) {
            // The operation was registered before the comparison, so a failure has to take it out
            // again. Left in place, it would make the next C_FindObjectsInit answer
            // CKR_OPERATION_ACTIVE.
            deleteOperation(found.second, PKCS11_Operation::OPERATION_FIND_OBJECTS);
            return rv;
        }
        // This copies the list but not the records: its shared pointers lead to the same records
        // the search holds. The handles set by addSlotDataObject are therefore the ones
        // C_FindObjects reads later.
        const auto records = search->getFoundObjects();
        addSlotDataObject(*found.first, records);
        MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "OUTPUT C_FindObjectsInit qty: %llu",
                static_cast<unsigned long long>(records.size()));
        return CKR_OK;
    }));
}

CK_RV PKCS11::C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                            CK_ULONG_PTR pulObjectCount)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (hSession == 0) MW_CK_RETURN(CKR_SESSION_HANDLE_INVALID);
    if (phObject == nullptr || ulMaxObjectCount == 0 || pulObjectCount == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        session_pair found;
        if (CK_RV rv = sessionOfRecords(hSession, found)) return rv;
        std::shared_ptr<PKCS11_Operation> operation;
        if (getOperation(found.second, PKCS11_Operation::OPERATION_FIND_OBJECTS, operation) != CKR_OK)
            return CKR_OPERATION_NOT_INITIALIZED;
        auto& search = static_cast<PKCS11_FindObjects&>(*operation);
        const auto& list = search.getFoundObjects();
        // Two counters, because a skipped record uses up a place in the list but none in the
        // caller's array. With five records, room for two handles and the first object destroyed
        // since, the loop ends with written 2 and consumed 3, and two records remain for the next
        // call.
        CK_ULONG written = 0;
        size_t consumed = 0;
        while (written < ulMaxObjectCount && consumed < list.size()) {
            const auto& record = list[consumed++];
            // A handle of 0 means the record never got one; 0 is refused as an object handle by
            // the other calls.
            if (!record || !record->object || record->handle == 0) continue;
            // Destroyed since, or private and found before a logout: no longer
            // for this caller.
            if (!findObject(*found.first, record->handle)) continue;
            phObject[written++] = record->handle;
            MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "returned handle: #%lu", record->handle);
        }
        // Done after the loop, because list refers to the search's own vector and the indexes
        // would shift under it. Skipped records go too, so they are not looked at again. The loop
        // stops early only when the array is full, so a count of 0 tells the caller that the
        // search is exhausted.
        search.removeObjectsInFront(consumed);
        *pulObjectCount = written;
        return CKR_OK;
    }));
}

CK_RV PKCS11::C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (hSession == 0) MW_CK_RETURN(CKR_SESSION_HANDLE_INVALID);
    MW_CK_RETURN(locked([&] {
        auto found = getSlotAndSession(hSession);
        if (!found.first || !found.second) return CKR_SESSION_HANDLE_INVALID;
        // Drops the search with whatever results were not fetched. The handles already given stay
        // valid, since their records belong to the slot and not to the operation.
        return deleteOperation(found.second, PKCS11_Operation::OPERATION_FIND_OBJECTS);
    }));
}

// ---- Attributes ----

CK_RV PKCS11::C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (hSession == 0) MW_CK_RETURN(CKR_SESSION_HANDLE_INVALID);
    // checkTemplate is not used here: in this call a null pValue is the standard's way to ask for
    // a value's length, so it must not be refused.
    if (pTemplate == nullptr || ulCount == 0) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    if (hObject == 0) MW_CK_RETURN(CKR_OBJECT_HANDLE_INVALID);
    MW_CK_RETURN(locked([&] {
        MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "IN: %s", PKCS11_Object::printTemplate(pTemplate, ulCount).c_str());
        session_pair found;
        if (CK_RV rv = sessionOf(hSession, found)) return rv;
        // The lookup runs on each call, so a handle from an earlier search is refused once its
        // object is destroyed or no longer visible to the caller. The returned shared pointer
        // holds the record during the read.
        auto record = findObject(*found.first, hObject);
        if (!record) return CKR_OBJECT_HANDLE_INVALID;
        MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "address: %s", addressOf(record->object).c_str());
        MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "SlotID: #%lu | hSession: #%lu | hObject: #%lu", found.second->slotID,
                hSession, hObject);
        const CK_RV rv = getObjectAttributes(found.first, record.get(), pTemplate, ulCount);
        MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "OUT: %s", PKCS11_Object::printTemplate(pTemplate, ulCount).c_str());
        return rv;
    }));
}

// ---- Import, destruction, generation ----

namespace {

// A template map that wipes its values (key material among them) when it goes.
struct wiped_map {
    PKCS11::template_map values;
    ~wiped_map()
    {
        for (auto& entry : values) mwWipe(entry.second);
    }
    bool has(CK_ATTRIBUTE_TYPE type) const { return values.count(type) != 0; }
    // An absent attribute and an empty one both come back as empty bytes. Where the difference
    // matters, the caller asks has() first.
    bytes get(CK_ATTRIBUTE_TYPE type) const
    {
        auto found = values.find(type);
        return found == values.end() ? bytes() : found->second;
    }
    // Least significant byte first on top of the fill, as a CK_ULONG lies in memory.
    CK_ULONG number(CK_ATTRIBUTE_TYPE type, CK_ULONG fill = 0) const { return byte2ULong(get(type), false, fill); }
    // Only the number 1 counts as true: the byte 01 does, while 00, FF and an empty or absent
    // value do not.
    bool isTrue(CK_ATTRIBUTE_TYPE type) const { return number(type) == 1; }
    // Absent, or present and true.
    bool trueUnlessFalse(CK_ATTRIBUTE_TYPE type) const { return !has(type) || isTrue(type); }
};

// Encodes one DER element: tag, length, content. The nine bytes hold the longest length form, one
// leading byte and eight for a 64-bit size. A content of 66 bytes under tag 03 begins 03 42; one
// of 200 bytes needs the long form, 81 C8.
bytes tlv(unsigned char tag, const bytes& content)
{
    unsigned char length[9];
    const size_t n = mwBerLength(content.size(), length);
    bytes out;
    out.reserve(1 + n + content.size());
    out.push_back(tag);
    out.insert(out.end(), length, length + n);
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Brings a big-endian number to its shortest form. The loop stops before the last byte, so 00 00
// becomes 00 and not an empty value; an empty value stays empty.
bytes withoutLeadingZeros(bytes value)
{
    size_t zeros = 0;
    while (zeros + 1 < value.size() && value[zeros] == 0) ++zeros;
    value.erase(value.begin(), value.begin() + static_cast<long>(zeros));
    return value;
}

// The point of CKA_EC_POINT: the DER OCTET STRING the standard asks for, or the
// raw uncompressed point some callers give; empty when it is neither.
bytes ecPointOf(const bytes& value, uint64_t fieldBits)
{
    // The uncompressed point is the byte 04 and two coordinates, each rounded up to whole bytes.
    // 256 bits give 2 * 32 + 1 = 65; 521 bits give 2 * 66 + 1 = 133.
    const size_t rawSize = 2 * static_cast<size_t>((fieldBits + 7) / 8) + 1;
    // DER: 04, the length (short form, or 81 / 82 and one or two bytes), the point.
    if (value.size() >= 2 && value[0] == 0x04) {
        // The low seven bits of a long-form byte say how many length bytes follow. A 65-byte point
        // comes as 04 41 04..., header 2 and 67 bytes in all; a 133-byte one as 04 81 85 04...,
        // header 3 and 136 bytes in all.
        const size_t lengthBytes = (value[1] & 0x80) ? (value[1] & 0x7F) : 0;
        const size_t header = 2 + lengthBytes;
        if (lengthBytes <= 2 && value.size() >= header) {
            size_t length = lengthBytes ? 0 : value[1];
            for (size_t k = 0; k < lengthBytes; ++k) length = (length << 8) | value[2 + k];
            // Both forms begin with 04, so the first byte cannot tell them apart. The lengths can:
            // a wrapped point must be rawSize plus a header of at least two bytes, so a raw point
            // of exactly rawSize never passes here and is taken by the test below.
            if (header + length == value.size() && length == rawSize && value[header] == 0x04)
                return bytes(value.begin() + static_cast<long>(header), value.end());
        }
    }
    if (value.size() == rawSize && value[0] == 0x04) return value;
    return {};
}

// The result of a card write in the module's codes.
CK_RV writeResult(long code)
{
    // Codes without a row of their own become CKR_FUNCTION_FAILED. deleteObject handles
    // MW_LIB_ERROR_CONDITIONS_NOT_SATISFIED before it comes here, because for a deletion that
    // means a prohibited action.
    switch (code) {
        case MW_LIB_SUCCESS: return CKR_OK;
        case MW_LIB_ERROR_NO_FREE_KEY_ID: return CKR_DEVICE_MEMORY;
        case MW_LIB_ERROR_NO_CARD:
        case MW_LIB_ERROR_CARD_REMOVED:
        case MW_LIB_ERROR_NO_READER:
        case MW_LIB_ERROR_NO_CONTAINER: return CKR_DEVICE_REMOVED;
        case MW_LIB_ERROR_NOT_SUPPORTED: return CKR_FUNCTION_NOT_SUPPORTED;
        // A write that failed and could not be undone: the card holds a half-made object.
        case MW_LIB_ERROR_CARD_INCONSISTENT: return CKR_DEVICE_ERROR;
        default: return CKR_FUNCTION_FAILED;
    }
}

// What every change of the card's objects needs: a read/write session, the
// normal user logged in, the reader's Driver and the slot's container.
CK_RV writableSlot(const std::pair<std::shared_ptr<MW_PKCS::slot_data>, MW_PKCS::session_data*>& found,
                   CK_RV notLoggedIn, std::shared_ptr<MW_Container>& container)
{
    if (!found.first || !found.second) return CKR_SESSION_HANDLE_INVALID;
    // The order decides which error a caller sees: a read-only session is reported before a
    // missing login, and both before the card is looked for. The login code comes from the caller,
    // since a deletion answers CKR_ACTION_PROHIBITED where import and generation answer
    // CKR_USER_NOT_LOGGED_IN.
    if (!(found.second->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    if (found.first->loginState != static_cast<long>(CKU_USER)) return notLoggedIn;
    if (!found.first->card()) return CKR_FUNCTION_FAILED;
    return MW_PKCS::cardContainer(found.first, container);
}

// Every object of the module is kept on the card: a template asks for that with
// CKA_TOKEN true. Without it, it asks for a session object (the standard's default),
// which the module cannot keep; the call is refused rather than writing to the card
// an object its caller meant to throw away.
bool asksForCardObject(const wiped_map& map)
{
    if (map.has(CKA_TOKEN) && map.isTrue(CKA_TOKEN)) return true;
    MW_ERROR("%s", map.has(CKA_TOKEN) ? "CKA_TOKEN false: no session objects" : "CKA_TOKEN absent: no session objects");
    return false;
}

// Id, label and the storage flags of an imported object.
void commonAttributes(const wiped_map& map, MW_Object& object, bytes* id, bool privateByDefault)
{
    // A null id is passed for data objects, which keep a CKA_OBJECT_ID instead.
    if (id) *id = map.get(CKA_ID);
    object.label = MW_CommonStr::byte2Str(map.get(CKA_LABEL));
    const bool isPrivate = map.has(CKA_PRIVATE) ? map.isTrue(CKA_PRIVATE) : privateByDefault;
    if (isPrivate) object.flags |= MW_Object::FLAG_PRIVATE;
    // These bits are only ever set, so the object must come in with them clear for a false in the
    // template to have an effect.
    if (map.trueUnlessFalse(CKA_MODIFIABLE)) object.flags |= MW_Object::FLAG_MODIFIABLE;
    if (map.trueUnlessFalse(CKA_DESTROYABLE)) object.flags |= MW_Object::FLAG_DESTROYABLE;
}

// One attribute and the bits it sets when true. usageField chooses the word they go to: the key's
// usage if true, its access flags if false.
struct flag_entry {
    CK_ATTRIBUTE_TYPE type;
    bool usageField;
    uint64_t bits;
};

// A key for signing is a signing key only: the card library refuses to sign with
// a key that claims sign and non-repudiation at once.
constexpr uint64_t SIGN_BITS = MW_Object::KEY_USAGE_SIGN;

// Verifying sets the same bit as signing does in the private table, so both halves of a signature
// pair carry one usage.
constexpr flag_entry kPublicFlags[] = {
    {CKA_WRAP, true, MW_Object::KEY_USAGE_WRAP},     {CKA_ENCRYPT, true, MW_Object::KEY_USAGE_ENCRYPT},
    {CKA_DERIVE, true, MW_Object::KEY_USAGE_DERIVE}, {CKA_VERIFY, true, SIGN_BITS},
    {CKA_VERIFY_RECOVER, true, SIGN_BITS},
};
// The key's origin (CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE) is no row:
// an imported key has none of them (see PKCS11_Key::originClaimedOtherwise).
constexpr flag_entry kPrivateFlags[] = {
    {CKA_DERIVE, true, MW_Object::KEY_USAGE_DERIVE},
    {CKA_SENSITIVE, false, MW_Object::KEY_ACCESS_SENSITIVE},
    {CKA_DECRYPT, true, MW_Object::KEY_USAGE_ENCRYPT},
    {CKA_SIGN, true, SIGN_BITS},
    {CKA_SIGN_RECOVER, true, SIGN_BITS},
    {CKA_UNWRAP, true, MW_Object::KEY_USAGE_WRAP},
    {CKA_EXTRACTABLE, false, MW_Object::KEY_ACCESS_EXTRACTABLE},
};

// Sets the bits of the attributes that are present and true; absent and false ones change nothing.
// With CKA_SIGN true and CKA_EXTRACTABLE false, usage gains SIGN_BITS and access stays as it was.
// CKA_SIGN and CKA_SIGN_RECOVER may both be true, since they set the same bits.
template <size_t N>
void applyFlags(const wiped_map& map, const flag_entry (&rows)[N], uint64_t& usage, uint64_t& access)
{
    for (const flag_entry& row : rows) {
        if (map.has(row.type) && map.isTrue(row.type)) (row.usageField ? usage : access) |= row.bits;
    }
}

// The card-library object a template describes, ready for Driver::createObject.
CK_RV objectFromTemplate(const wiped_map& map, std::unique_ptr<MW_Object>& out)
{
    // The fill of all ones stands for an absent class. With a fill of 0 a template without
    // CKA_CLASS would read as CKO_DATA, whose value is 0, and be stored as a data object; this way
    // it reaches CKR_TEMPLATE_INCOMPLETE.
    const CK_ULONG objectClass = map.number(CKA_CLASS, ~CK_ULONG(0));
    if (objectClass == CKO_CERTIFICATE) {
        auto cert = std::make_unique<MW_CertObject>();
        if (cert->setCert(map.get(CKA_VALUE)) != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
        commonAttributes(map, *cert, &cert->id, false);
        out = std::move(cert);
        return CKR_OK;
    }
    if (objectClass == CKO_DATA) {
        auto data = std::make_unique<MW_DataObject>();
        data->setData(map.get(CKA_VALUE));
        data->objectId = map.get(CKA_OBJECT_ID);
        commonAttributes(map, *data, nullptr, false);
        out = std::move(data);
        return CKR_OK;
    }
    if (objectClass == CKO_SECRET_KEY) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY) return CKR_TEMPLATE_INCOMPLETE;

    int keyType = 0;
    // The key type is read in both byte orders for EC: 03 00 00 00 gives CKK_EC read from its low
    // end, 00 00 00 03 read from its high end. An absent type reads as 0, the value of CKK_RSA, so
    // such a template is taken as RSA and must then bring a modulus and an exponent.
    const bytes typeValue = map.get(CKA_KEY_TYPE);
    if (map.number(CKA_KEY_TYPE) == CKK_RSA)
        keyType = MW_Object::KEY_RSA;
    else if (map.number(CKA_KEY_TYPE) == CKK_EC || byte2ULong(typeValue, true, 0) == CKK_EC)
        keyType = MW_Object::KEY_EC;
    else
        return CKR_FUNCTION_NOT_SUPPORTED;
    const bool ec = keyType == MW_Object::KEY_EC;
    // The private value of an EC key lies in CKA_VALUE, its public point in CKA_EC_POINT. RSA
    // needs modulus and public exponent for either class; the private parts are left to
    // setPrivateKey.
    const bool hasMaterial =
        ec ? map.has(CKA_EC_PARAMS) && map.has(objectClass == CKO_PUBLIC_KEY ? CKA_EC_POINT : CKA_VALUE)
           : map.has(CKA_MODULUS) && map.has(CKA_PUBLIC_EXPONENT);
    if (!hasMaterial) {
        MW_ERROR("%s", ec ? (objectClass == CKO_PUBLIC_KEY ? "CKA_EC_PARAMS or CKA_EC_POINT not set"
                                                           : "CKA_EC_PARAMS or CKA_VALUE not set")
                          : "CKA_MODULUS or CKA_PUBLIC_EXPONENT not set");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // CKA_LOCAL for both kinds; the other two belong to private keys.
    for (CK_ATTRIBUTE_TYPE origin : {CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE}) {
        // For a public key the two private-key attributes are passed over rather than refused.
        if (origin != CKA_LOCAL && objectClass != CKO_PRIVATE_KEY) continue;
        if (map.has(origin) && PKCS11_Key::originClaimedOtherwise(origin, map.isTrue(origin), false))
            return CKR_ATTRIBUTE_READ_ONLY;
    }
    MW_EC_Params::ec_nid curve{};
    // Looked up before either key is built, as both need the curve. For RSA it keeps its zero
    // value and is not used.
    if (ec && !MW_EC_Params::findByOID(map.get(CKA_EC_PARAMS), curve)) return CKR_ATTRIBUTE_VALUE_INVALID;
    // A modulus often comes with a 00 in front that keeps it positive as a signed number: 257
    // bytes become 256 here. For an EC key the attribute is normally absent and the result is
    // empty.
    const bytes modulus = withoutLeadingZeros(map.get(CKA_MODULUS));

    if (objectClass == CKO_PUBLIC_KEY) {
        auto pub = std::make_unique<MW_PubKeyObject>();
        pub->keyType = keyType;
        commonAttributes(map, *pub, &pub->id, false);
        applyFlags(map, kPublicFlags, pub->usage, pub->accessFlags);
        if (map.has(CKA_TRUSTED)) MW_INFO(MW_LOG_PKCS11, "CKA_TRUSTED not supported");
        if (map.has(CKA_WRAP_TEMPLATE)) MW_INFO(MW_LOG_PKCS11, "CKA_WRAP_TEMPLATE not supported");
        // Set first, so a value that cannot be read fails the import; the modulus or the point is
        // set after it in either case.
        if (map.has(CKA_PUBLIC_KEY_INFO) && pub->setPublicKeyFromRAW(map.get(CKA_PUBLIC_KEY_INFO)) != 0)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        long set = 0;
        if (ec) {
            const bytes point = ecPointOf(map.get(CKA_EC_POINT), MW_EC_Params::getParams(curve).bits);
            if (point.empty()) return CKR_ATTRIBUTE_VALUE_INVALID;
            pub->curve = curve;
            // Builds the SubjectPublicKeyInfo that setPublicKeyFromRAW takes, from the inside out:
            // an algorithm sequence of two OIDs, then the point as a BIT STRING, and both in an
            // outer sequence. The bytes of getOID are appended without tlv, so they must already
            // carry their tag and length.
            bytes algorithm = tlv(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01});
            const bytes oid = MW_EC_Params::getOID(curve);
            algorithm.insert(algorithm.end(), oid.begin(), oid.end());
            // The first byte of a BIT STRING counts the unused bits at its end, none here. A
            // 65-byte point thus makes 66 bytes of content.
            bytes bitString{0x00};
            bitString.insert(bitString.end(), point.begin(), point.end());
            bytes spki = tlv(0x30, algorithm);
            const bytes key = tlv(0x03, bitString);
            spki.insert(spki.end(), key.begin(), key.end());
            set = pub->setPublicKeyFromRAW(tlv(0x30, spki));
        } else {
            set = pub->setPublicKeyFromModulusAndExponent(modulus, map.get(CKA_PUBLIC_EXPONENT));
        }
        if (set != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
        out = std::move(pub);
        return CKR_OK;
    }

    // Checked before the key object is built, and only for attributes the template names; an
    // absent one is no claim and passes.
    for (CK_ATTRIBUTE_TYPE flag : {CKA_EXTRACTABLE, CKA_SENSITIVE})
        if (map.has(flag) && PKCS11_Key::cardKeyCannotBe(flag, map.isTrue(flag))) return CKR_ATTRIBUTE_VALUE_INVALID;
    // An imported private key is private unless its template says otherwise.
    auto priv = std::make_unique<MW_PrivKeyObject>();
    priv->keyType = keyType;
    commonAttributes(map, *priv, &priv->id, true);
    if (map.has(CKA_SUBJECT)) MW_INFO(MW_LOG_PKCS11, "CKA_SUBJECT not supported");
    applyFlags(map, kPrivateFlags, priv->usage, priv->accessFlags);
    if (map.has(CKA_ALWAYS_AUTHENTICATE) && map.isTrue(CKA_ALWAYS_AUTHENTICATE)) priv->userConsent = 1;
    for (CK_ATTRIBUTE_TYPE ignored : {CKA_WRAP_WITH_TRUSTED, CKA_WRAP_TEMPLATE, CKA_PUBLIC_KEY_INFO}) {
        if (map.has(ignored))
            MW_INFO(MW_LOG_PKCS11, "%s not supported", PKCS11_Object::printType(ignored, true).c_str());
    }
    long set = 0;
    if (ec) {
        priv->curve = curve;
        set = priv->setPrivateKey(map.get(CKA_EC_PARAMS), map.get(CKA_VALUE));
    } else {
        // The private exponent and the prime parts were not asked for above. An absent one goes on
        // as empty bytes, and the result of setPrivateKey decides whether the rest is enough.
        set = priv->setPrivateKey(modulus, map.get(CKA_PUBLIC_EXPONENT), map.get(CKA_PRIVATE_EXPONENT),
                                  map.get(CKA_PRIME_1), map.get(CKA_PRIME_2), map.get(CKA_EXPONENT_1),
                                  map.get(CKA_EXPONENT_2), map.get(CKA_COEFFICIENT));
    }
    if (set != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    out = std::move(priv);
    return CKR_OK;
}

}  // namespace

CK_RV PKCS11::C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                             CK_OBJECT_HANDLE_PTR phObject)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (hSession == 0) MW_CK_RETURN(CKR_SESSION_HANDLE_INVALID);
    if (pTemplate == nullptr || ulCount == 0 || phObject == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    if (checkTemplate(pTemplate, ulCount) != CKR_OK) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "IN: %s", PKCS11_Object::printTemplate(pTemplate, ulCount).c_str());
        session_pair found;
        if (CK_RV rv = sessionOf(hSession, found)) return rv;
        std::shared_ptr<MW_Container> container;
        // Session, login and card are settled before the template is copied, so a caller without
        // the right to write leaves no copy of its key material behind.
        const CK_RV writable = writableSlot(found, CKR_USER_NOT_LOGGED_IN, container);
        if (writable != CKR_OK) return writable;
        wiped_map map;
        // The result needs no test, because the same checkTemplate has already passed this
        // template above.
        createMapFromTemplate(pTemplate, ulCount, map.values);
        if (!asksForCardObject(map)) return CKR_TEMPLATE_INCONSISTENT;
        std::unique_ptr<MW_Object> carrier;
        const CK_RV built = objectFromTemplate(map, carrier);
        if (built != CKR_OK) return built;
        // The carrier only describes the object and is freed when this block ends. What the card
        // library returns in created is the object the record and its handle stand for.
        MW_Object* created = nullptr;
        const long written = found.first->card()->createObject(carrier.get(), container, &created);
        // Success without an object counts as a failure too, since there would be nothing to give
        // a handle to. writeResult would turn that success into CKR_OK, hence the separate code.
        if (written != MW_LIB_SUCCESS || !created) {
            MW_ERROR("Error creating object: %ld", written);
            return written == MW_LIB_SUCCESS ? CKR_FUNCTION_FAILED : writeResult(written);
        }
        auto record = MW_PKCS::recordOf(created);
        addSlotDataObject(*found.first, {record});
        *phObject = record->handle;
        return CKR_OK;
    }));
}

// Destroys a card object and then its record. It takes no lock itself and works on the slot's
// list, so it has to be called inside locked, as C_DestroyObject does.
CK_RV PKCS11::deleteObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    session_pair found;
    if (CK_RV rv = sessionOf(hSession, found)) MW_CK_RETURN(rv);
    std::shared_ptr<MW_Container> container;
    const CK_RV writable = writableSlot(found, CKR_ACTION_PROHIBITED, container);
    if (writable != CKR_OK) MW_CK_RETURN(writable);
    auto& objects = found.first->objects;
    auto record = findObject(*found.first, hObject);
    if (!record) {
        MW_ERROR("Object not found | Invalid handle");
        MW_CK_RETURN(CKR_OBJECT_HANDLE_INVALID);
    }
    MW_INFO(MW_LOG_PKCS11, "Found object handle");
    MW_Object* object = MW_PKCS::cardObjectOf(record.get());
    // The slot's profile has no card object and so ends here as well, like an object whose
    // destroyable flag is clear.
    if (!object || !(object->flags & MW_Object::FLAG_DESTROYABLE)) {
        MW_ERROR("Object is undestroyable");
        MW_CK_RETURN(CKR_ACTION_PROHIBITED);
    }
    const long deleted = found.first->card()->deleteObject(container, object);
    if (deleted != MW_LIB_SUCCESS) {
        MW_ERROR("Error deleting object: %ld", deleted);
        MW_CK_RETURN(deleted == MW_LIB_ERROR_CONDITIONS_NOT_SATISFIED ? CKR_ACTION_PROHIBITED : writeResult(deleted));
    }
    // Erased only after the card has deleted the object, so a failed deletion leaves the handle
    // usable. The search goes by the shared pointer, so record must be the list's own element and
    // not a copy of it; the local pointer keeps the record alive through the deletion.
    objects.erase(std::find(objects.begin(), objects.end(), record));
    MW_INFO(MW_LOG_PKCS11, "Object destroyed successfully");
    return CKR_OK;
}

CK_RV PKCS11::C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (hSession == 0) MW_CK_RETURN(CKR_SESSION_HANDLE_INVALID);
    if (hObject == 0) MW_CK_RETURN(CKR_OBJECT_HANDLE_INVALID);
    MW_CK_RETURN(locked([&] {
        const CK_RV rv = deleteObject(hSession, hObject);
        if (rv != CKR_OK) MW_INFO(MW_LOG_PKCS11, "destroyObject returned with %lu", rv);
        return rv;
    }));
}

CK_RV PKCS11::C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (hSession == 0) MW_CK_RETURN(CKR_SESSION_HANDLE_INVALID);
    if (pMechanism == nullptr || pPublicKeyTemplate == nullptr || ulPublicKeyAttributeCount == 0 ||
        pPrivateKeyTemplate == nullptr || ulPrivateKeyAttributeCount == 0 || phPublicKey == nullptr ||
        phPrivateKey == nullptr)
        MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    // Both templates must pass before either is printed or copied below.
    if (checkTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount) != CKR_OK ||
        checkTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount) != CKR_OK)
        MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "IN PubKey Template: %s",
                PKCS11_Object::printTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount).c_str());
        MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "IN PrivKey Template: %s",
                PKCS11_Object::printTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount).c_str());
        session_pair found;
        if (CK_RV rv = sessionOf(hSession, found)) return rv;
        if (!found.first->card()) return CKR_FUNCTION_FAILED;
        std::shared_ptr<MW_Container> container;
        // The container is needed already here, to ask which mechanisms the card offers. An
        // unsupported mechanism is therefore reported even when nobody is logged in; the login is
        // checked after it.
        const CK_RV reached = MW_PKCS::cardContainer(found.first, container);
        if (reached != CKR_OK) return reached;
        const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
        if ((mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN && mechanism != CKM_EC_KEY_PAIR_GEN) ||
            !getSupportedMechanismConvertedToPkcs(container).count(mechanism)) {
            MW_ERROR("error: CKR_MECHANISM_INVALID");
            return CKR_MECHANISM_INVALID;
        }
        const CK_RV writable = writableSlot(found, CKR_USER_NOT_LOGGED_IN, container);
        if (writable != CKR_OK) return writable;

        // The maps answer only the questions on presence and truth: CKA_TOKEN and the storage
        // defaults. The keys themselves are filled from the templates, entry by entry.
        wiped_map pubMap, privMap;
        createMapFromTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount, pubMap.values);
        createMapFromTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, privMap.values);
        if (!asksForCardObject(pubMap) || !asksForCardObject(privMap)) return CKR_TEMPLATE_INCONSISTENT;
        // These two describe the wanted keys to the card library. The generated objects come back
        // separately in priv and pub.
        MW_PrivKeyObject privT;
        MW_PubKeyObject pubT;
        // A generated private key is private unless its template says otherwise.
        privT.flags |= MW_Object::FLAG_PRIVATE;
        // Entry by entry: an attribute a card key does not keep (CKA_ALLOWED_MECHANISMS,
        // CKA_WRAP_WITH_TRUSTED, a vendor's own) is passed over, as the import does; a
        // value the key cannot take fails the call; a template that says otherwise of the
        // key's origin is refused as the read-only attributes are.
        auto apply = [](CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, MW_Object& key) -> CK_RV {
            for (CK_ULONG k = 0; k < count; ++k) {
                const CK_RV rv = setObjectAttributes(&tmpl[k], 1, &key);
                if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID) return rv;
            }
            return CKR_OK;
        };
        // Both templates are applied before the first result is looked at, because the list is
        // built in full before the loop starts. If both fail, the code of the public one counts.
        for (CK_RV rv : {apply(pPublicKeyTemplate, ulPublicKeyAttributeCount, pubT),
                         apply(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, privT)}) {
            if (rv != CKR_OK) return rv == CKR_ATTRIBUTE_READ_ONLY ? rv : CKR_TEMPLATE_INCONSISTENT;
        }
        // Modifiable and destroyable unless the template says otherwise.
        auto storageDefaults = [](MW_Object& object, const wiped_map& map) {
            if (map.trueUnlessFalse(CKA_MODIFIABLE)) object.flags |= MW_Object::FLAG_MODIFIABLE;
            if (map.trueUnlessFalse(CKA_DESTROYABLE)) object.flags |= MW_Object::FLAG_DESTROYABLE;
        };
        storageDefaults(privT, privMap);
        storageDefaults(pubT, pubMap);
        // The size is usually given with the public template, so the private key takes it over
        // unless it has its own.
        if (privT.keySize == 0) privT.keySize = pubT.keySize;
        // The curve usually comes with the public template only (CKA_EC_PARAMS),
        // also when the private one names the key type.
        if (privT.keyType == 0) privT.keyType = pubT.keyType;
        if (privT.curve == 0) privT.curve = pubT.curve;
        // Neither template named a key type, so the mechanism decides.
        if (privT.keyType == 0)
            privT.keyType = mechanism == CKM_EC_KEY_PAIR_GEN ? MW_Object::KEY_EC : MW_Object::KEY_RSA;
        const bool ec = privT.keyType == MW_Object::KEY_EC;
        // The key type must fit the mechanism and be the same in both templates: an RSA type with
        // CKM_EC_KEY_PAIR_GEN ends here. A public template without a type agrees with either.
        if (ec != (mechanism == CKM_EC_KEY_PAIR_GEN) || (pubT.keyType != 0 && pubT.keyType != privT.keyType))
            return CKR_TEMPLATE_INCONSISTENT;
        // An EC key is defined by its curve, an RSA key by its size. The size of an EC key follows
        // from the curve, for instance 256 for a curve of 256 bits.
        if (ec ? privT.curve == 0 : privT.keySize == 0) return CKR_TEMPLATE_INCOMPLETE;
        if (ec && privT.keySize == 0) privT.keySize = MW_EC_Params::getParams(privT.curve).bits;
        CK_MECHANISM_INFO info{};
        // Both limits are themselves allowed: with a record of 2048 to 4096, those two sizes pass
        // and 1024 is refused. EC keys are not measured here, as their curve fixes the size.
        if (!ec && getSupportedMechanismInfo(container, mechanism, info) == CKR_OK &&
            (privT.keySize < info.ulMinKeySize || privT.keySize > info.ulMaxKeySize))
            return CKR_KEY_SIZE_RANGE;

        MW_Object* priv = nullptr;
        MW_Object* pub = nullptr;
        const long generated = found.first->card()->generateKeyPair(container, &privT, &pubT, &priv, &pub);
        // Both halves must be there; one alone would leave an output handle without an object. As
        // with the import, success without objects becomes CKR_FUNCTION_FAILED.
        if (generated != MW_LIB_SUCCESS || !priv || !pub) {
            MW_ERROR("Error generating key pair: %ld", generated);
            return generated == MW_LIB_SUCCESS ? CKR_FUNCTION_FAILED : writeResult(generated);
        }
        auto privRecord = MW_PKCS::recordOf(priv);
        auto pubRecord = MW_PKCS::recordOf(pub);
        // Both records are entered in one call, and only then do they have the handles that the
        // caller's two outputs receive.
        addSlotDataObject(*found.first, {privRecord, pubRecord});
        *phPrivateKey = privRecord->handle;
        *phPublicKey = pubRecord->handle;
        return CKR_OK;
    }));
}
