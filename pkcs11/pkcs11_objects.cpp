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

#include "Common/trace.h"
#include "Object/pkcs11_object.h"
#include "Operations/pkcs11_op_find.h"
#include "cardlib/driver.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("pkcs11_objects", MW_ErrorDomain::Library);

namespace {

// The largest value a template entry may carry (a certificate is far smaller).
constexpr CK_ULONG kMaxValueLength = 1UL << 20;

std::string addressOf(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
}

// The same card object read again: same kind, file, index, label and id.
bool sameCardObject(const MW_Object* a, const MW_Object* b)
{
    if (!a || !b || a->type != b->type || a->path != b->path || a->index != b->index || a->label != b->label)
        return false;
    const bytes* idA = MW_Container::objectId(a);
    const bytes* idB = MW_Container::objectId(b);
    if (!idA || !idB) return idA == idB;
    return *idA == *idB;
}

}  // namespace

// ---- Templates and records ----

CK_RV PKCS11::checkTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    if (tmpl == nullptr) return count == 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
    for (CK_ULONG k = 0; k < count; ++k) {
        if (tmpl[k].ulValueLen > kMaxValueLength) return CKR_ARGUMENTS_BAD;
        if (tmpl[k].pValue == nullptr && tmpl[k].ulValueLen > 0) return CKR_ARGUMENTS_BAD;
    }
    return CKR_OK;
}

CK_RV PKCS11::createMapFromTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, template_map& out)
{
    for (auto& entry : out) mwWipe(entry.second);
    out.clear();
    const CK_RV checked = checkTemplate(tmpl, count);
    if (checked != CKR_OK) MW_CK_RETURN(checked);
    for (CK_ULONG k = 0; k < count; ++k) {
        const auto* p = static_cast<const unsigned char*>(tmpl[k].pValue);
        bytes& value = out[tmpl[k].type];
        mwWipe(value);
        if (tmpl[k].ulValueLen > 0) value.assign(p, p + tmpl[k].ulValueLen);
    }
    return CKR_OK;
}

CK_RV PKCS11::setObjectAttributes(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, MW_Object* object)
{
    if (tmpl == nullptr && count > 0) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    if (!object) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    const CK_RV rv = PKCS11_Object::setAttributes(tmpl, count, object);
    if (rv != CKR_OK) MW_CK_RETURN(rv);
    return rv;
}

CK_RV PKCS11::getObjectAttributes(const std::shared_ptr<MW_PKCS::slot_data>& slot, MW_PKCS::object_data* record,
                                  CK_ATTRIBUTE_PTR tmpl, CK_ULONG count)
{
    if ((tmpl == nullptr && count > 0) || !record || !slot) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    return PKCS11_Object::getAttributes(slot, record, tmpl, count);
}

bool PKCS11::isObjectInVector(const void* object, const std::vector<std::shared_ptr<MW_PKCS::object_data>>& list)
{
    const bool found = std::any_of(list.begin(), list.end(),
                                   [object](const auto& record) { return record && record->object == object; });
    MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, found ? "address already exist: %s" : "address NOT exist: %s",
            addressOf(object).c_str());
    return found;
}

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
            known = std::find_if(slot.objects.begin(), slot.objects.end(), [&](const auto& record) {
                MW_Object* old = MW_PKCS::cardObjectOf(record.get());
                return fresh && old && slot.container && !slot.container->isObject(old) && sameCardObject(old, fresh);
            });
            if (known != slot.objects.end()) {
                (*known)->object = entry->object;
                (*known)->keep = entry->keep;
            }
        }
        if (known != slot.objects.end()) {
            entry->handle = (*known)->handle;
            continue;
        }
        entry->handle = MW_PKCS::object_data::nextHandle();
        slot.objects.push_back(entry);
        MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "added: %s | handle: %lu | type: %d", addressOf(entry->object).c_str(),
                entry->handle, static_cast<int>(entry->type));
    }
}

CK_RV PKCS11::compareObjectAttributes(const std::shared_ptr<MW_PKCS::slot_data>& slot, PKCS11_FindObjects& search,
                                      CK_ATTRIBUTE_PTR tmpl, CK_ULONG count)
{
    if ((tmpl == nullptr && count > 0) || !slot) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    std::shared_ptr<MW_Container> container;
    const CK_RV reached = MW_PKCS::cardContainer(slot, container);
    if (reached != CKR_OK) MW_CK_RETURN(reached);
    auto matches = [&](const std::shared_ptr<MW_PKCS::object_data>& record) {
        for (CK_ULONG k = 0; k < count; ++k) {
            if (!PKCS11_Object::compareAttribute(slot, record.get(), tmpl[k])) return false;
        }
        return true;
    };

    auto profile = std::make_shared<MW_PKCS::object_data>();
    profile->type = MW_PKCS::OBJECT_PROFILE;
    profile->object = &slot->profileId;
    if (!isObjectInVector(profile->object, search.getFoundObjects()) && matches(profile))
        search.addFoundObject(profile);

    const bool privateVisible = MW_PKCS::privateObjectsVisible(*slot);
    std::vector<MW_Object*> objects;
    container->getObjects(objects);
    for (MW_Object* object : objects) {
        if (!object || MW_PKCS::recordTypeOf(object) == 0) continue;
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
    if (checkTemplate(pTemplate, ulCount) != CKR_OK) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        auto found = getSlotAndSession(hSession);
        if (!found.first || !found.second) return CKR_SESSION_HANDLE_INVALID;
        MW_INFO(MW_LOG_PKCS11, "SlotID: %lu", found.second->slotID);
        std::shared_ptr<PKCS11_Operation> running;
        if (getOperation(found.second, PKCS11_Operation::OPERATION_FIND_OBJECTS, running) == CKR_OK)
            return CKR_OPERATION_ACTIVE;
        auto search = std::make_shared<PKCS11_FindObjects>();
        if (createOperation(found.second, search) != CKR_OK) return CKR_FUNCTION_FAILED;
        MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "IN: %s", PKCS11_Object::printTemplate(pTemplate, ulCount).c_str());
        const CK_RV rv = compareObjectAttributes(found.first, *search, pTemplate, ulCount);
        if (rv != CKR_OK) {
            deleteOperation(found.second, PKCS11_Operation::OPERATION_FIND_OBJECTS);
            return rv;
        }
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
        auto found = getSlotAndSession(hSession);
        if (!found.first || !found.second) return CKR_SESSION_HANDLE_INVALID;
        std::shared_ptr<PKCS11_Operation> operation;
        if (getOperation(found.second, PKCS11_Operation::OPERATION_FIND_OBJECTS, operation) != CKR_OK)
            return CKR_OPERATION_NOT_INITIALIZED;
        auto& search = static_cast<PKCS11_FindObjects&>(*operation);
        const bool privateVisible = MW_PKCS::privateObjectsVisible(*found.first);
        const auto& list = search.getFoundObjects();
        CK_ULONG written = 0;
        size_t consumed = 0;
        while (written < ulMaxObjectCount && consumed < list.size()) {
            const auto& record = list[consumed++];
            if (!record || !record->object || record->handle == 0) continue;
            // Found before a logout: no longer for this caller.
            if (MW_PKCS::isPrivate(record.get()) && !privateVisible) continue;
            phObject[written++] = record->handle;
            MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "returned handle: #%lu", record->handle);
        }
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
    if (pTemplate == nullptr || ulCount == 0) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    if (hObject == 0) MW_CK_RETURN(CKR_OBJECT_HANDLE_INVALID);
    MW_CK_RETURN(locked([&] {
        MW_INFO(MW_LOG_PKCS11 | MW_LOG_DETAIL, "IN: %s", PKCS11_Object::printTemplate(pTemplate, ulCount).c_str());
        auto found = getSlotAndSession(hSession);
        if (!found.second) return CKR_SESSION_HANDLE_INVALID;
        if (!found.first) return CKR_FUNCTION_FAILED;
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
