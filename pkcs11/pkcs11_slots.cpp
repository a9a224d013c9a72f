#include <algorithm>

#include "Common/trace.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("pkcs11_general", MW_ErrorDomain::Library);

namespace {

// The standard's list answer: the size alone for a NULL list, CKR_BUFFER_TOO_SMALL
// with the size needed for a short one, else the items and their count.
template <typename Item, typename Range>
CK_RV listOut(const Range& items, Item* list, CK_ULONG_PTR count)
{
    const CK_ULONG needed = static_cast<CK_ULONG>(items.size());
    if (list != nullptr && *count < needed) {
        *count = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (list != nullptr) std::copy(items.begin(), items.end(), list);
    *count = needed;
    return CKR_OK;
}

}  // namespace

MW_PKCS::SlotMap PKCS11::slot_map;
std::map<std::string, CK_SLOT_ID> PKCS11::readerBases;
std::shared_ptr<MW_PKCS::ReaderSource> PKCS11::readerSource;

void PKCS11::setReaderSource(std::shared_ptr<MW_PKCS::ReaderSource> source)
{
    readerSource = std::move(source);
}

void PKCS11::refreshSlotMap()
{
    if (readerSource) MW_PKCS::refreshSlotMap(*readerSource, slot_map, readerBases);
}

std::shared_ptr<MW_PKCS::slot_data> PKCS11::getSlotData(CK_SLOT_ID id)
{
    auto found = slot_map.find(id);
    return found == slot_map.end() ? nullptr : found->second;
}

CK_RV PKCS11::C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pulCount == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        refreshSlotMap();
        std::vector<CK_SLOT_ID> ids;
        for (const auto& entry : slot_map) {
            if (!tokenPresent || entry.second->tokenPresent()) ids.push_back(entry.first);
        }
        return listOut(ids, pSlotList, pulCount);
    }));
}

CK_RV PKCS11::C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pulCount == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        auto slot = getSlotData(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        if (!slot->tokenPresent()) return CKR_TOKEN_NOT_PRESENT;
        return listOut(getSupportedMechanismConvertedToPkcs(slot->container), pMechanismList, pulCount);
    }));
}

CK_RV PKCS11::C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pInfo == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        auto slot = getSlotData(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        if (!slot->tokenPresent()) return CKR_TOKEN_NOT_PRESENT;
        CK_MECHANISM_INFO info{};
        const CK_RV rv = getSupportedMechanismInfo(slot->container, type, info);
        if (rv == CKR_OK) *pInfo = info;
        return rv;
    }));
}
