#include "Common/trace.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("pkcs11_general", MW_ErrorDomain::Library);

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
        if (pSlotList == nullptr) {
            *pulCount = ids.size();
            return CKR_OK;
        }
        if (*pulCount < ids.size()) {
            *pulCount = ids.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(ids.begin(), ids.end(), pSlotList);
        *pulCount = ids.size();
        return CKR_OK;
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
        const auto types = getSupportedMechanismConvertedToPkcs(slot->container);
        if (pMechanismList == nullptr) {
            *pulCount = types.size();
            return CKR_OK;
        }
        if (*pulCount < types.size()) {
            *pulCount = types.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(types.begin(), types.end(), pMechanismList);
        *pulCount = types.size();
        return CKR_OK;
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
