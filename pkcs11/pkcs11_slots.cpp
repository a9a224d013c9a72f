#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "Common/errors.h"
#include "Common/trace.h"
#include "Reader/reader.h"
#include "cache.h"
#include "cardlib/driver.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("pkcs11_general", MW_ErrorDomain::Library);

using MW_PKCS::blankPadded;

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
    if (readerSource) MW_PKCS::refreshSlotMap(*readerSource, slot_map, readerBases, !noOwnThreads.load());
}

bool PKCS11::tokenShown(CK_SLOT_ID id, const MW_PKCS::slot_data& slot)
{
    return slot.tokenPresent() || (id == slot.readerSlotBase && slot.cardAwaitingToken());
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
        // One look at the readers serves every reader and slot of the list, and one
        // exchange with the card-state store every card that comes into it.
        MW_ReaderLook look;
        MW_Cache::ReadScope storeReads;
        refreshSlotMap();
        std::vector<CK_SLOT_ID> ids;
        for (const auto& entry : slot_map) {
            if (!tokenPresent || tokenShown(entry.first, *entry.second)) ids.push_back(entry.first);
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

// ---- Slot information and events ----

namespace {

constexpr const char kSlotManufacturer[] = "ZARN S.A. - Kelvanor";
constexpr const char kSlotNotAvailable[] = "Slot not available";
constexpr auto kEventPollPeriod = std::chrono::milliseconds(800);

// Vendor bits of the slot flags.
constexpr CK_FLAGS kSlotWaitCan = 0x80;
constexpr CK_FLAGS kSlotNotReadByTheMonitor = 0x100;
constexpr CK_FLAGS kSlotPinPadReader = 0x200;
constexpr CK_FLAGS kSlotCardModel = 0x88000000;

std::string readerNameOf(const MW_PKCS::slot_data& slot, const std::map<std::string, CK_SLOT_ID>& readerBases)
{
    if (slot.driver) return slot.driver->readerName();
    for (const auto& entry : readerBases) {
        if (entry.second == slot.readerSlotBase) return entry.first;
    }
    return std::string();
}

// Counts a thread in C_WaitForSlotEvent for as long as it is there.
class EventWaiter {
public:
    explicit EventWaiter(std::atomic<unsigned>& count) : count_(count) { ++count_; }
    ~EventWaiter() { --count_; }
    EventWaiter(const EventWaiter&) = delete;
    EventWaiter& operator=(const EventWaiter&) = delete;

private:
    std::atomic<unsigned>& count_;
};

}  // namespace

std::atomic<unsigned> PKCS11::slotEventWaiters{0};
std::atomic<unsigned long> PKCS11::finalizeCount{0};

CK_RV PKCS11::checkTokenChanges(CK_SLOT_ID_PTR pSlot)
{
    if (pSlot == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    if (!readerSource) return CKR_NO_EVENT;
    MW_ReaderLook look;
    CK_SLOT_ID slot = 0;
    const CK_RV rv = MW_PKCS::checkTokenChanges(*readerSource, slot_map, readerBases, slot, !noOwnThreads.load());
    if (rv == CKR_OK) *pSlot = slot;
    return rv;
}

CK_RV PKCS11::C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    MW_CALL(MW_LOG_PKCS11);
    MW_INFO(MW_LOG_PKCS11, "Slot #%lu", static_cast<unsigned long>(slotID));
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pInfo == nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    MW_CK_RETURN(locked([&] {
        auto slot = getSlotData(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        MW_ReaderLook look(MW_ReaderLook::Readers::Known);
        CK_SLOT_INFO info{};
        blankPadded(info.slotDescription, sizeof(info.slotDescription), "");
        blankPadded(info.manufacturerID, sizeof(info.manufacturerID), "");
        // Answered from what the last look at the reader found: no card command.
        // Only a reader that had its card read is asked whether the card is still
        // there, a reader status query.
        int features = slot->readerFeatures;
        if ((features & MW_PKCS::READER_FEATURE_CARD_PRESENT) && slot->driver) {
            const long rc = slot->driver->readerFeatures(features);
            if (rc != MW_LIB_SUCCESS && rc != MW_LIB_ERROR_NO_CARD) MW_INFO(MW_LOG_PKCS11, "Reader features unable");
        }
        const bool cardIn = (features & MW_PKCS::READER_FEATURE_CARD_PRESENT) != 0;
        // A card waiting for its CAN (or to be read) shows its token in the reader's
        // first slot: the token is there, its contents are not open yet.
        const bool tokenHere = cardIn && tokenShown(slotID, *slot);
        if (slotID == slot->readerSlotBase || tokenHere)
            blankPadded(info.slotDescription, sizeof(info.slotDescription), readerNameOf(*slot, readerBases),
                        " #" + std::to_string(slotID));
        else
            blankPadded(info.slotDescription, sizeof(info.slotDescription), kSlotNotAvailable);
        if (cardIn) blankPadded(info.manufacturerID, sizeof(info.manufacturerID), kSlotManufacturer);
        if (features & MW_PKCS::READER_FEATURE_NO_SECURE_PASSWORD) info.flags |= kSlotWaitCan;
        if (features & MW_PKCS::READER_FEATURE_CARD_NOT_READ) info.flags |= kSlotNotReadByTheMonitor;
        if (tokenHere) info.flags |= CKF_TOKEN_PRESENT;
        if (features & MW_PKCS::READER_FEATURE_PINPAD) info.flags |= kSlotPinPadReader;
        if (Driver* card = slot->card(); card && cardIn) {
            try {
                const CardProfile profile =
                    CardProfiles::getCardProfile(static_cast<CardProfile::card_type>(card->getCardType()));
                info.flags |= kSlotCardModel | static_cast<CK_FLAGS>(profile.id);
            } catch (const std::logic_error&) {
                MW_INFO(MW_LOG_PKCS11, "Cannot found profile card");
            }
        }
        info.flags |= CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
        *pInfo = info;
        return CKR_OK;
    }));
}

CK_RV PKCS11::C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    MW_CALL(MW_LOG_PKCS11);
    if (!initialized()) MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
    // pReserved is reserved for future versions and must be NULL.
    if (pSlot == nullptr || pReserved != nullptr) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    EventWaiter waiting(slotEventWaiters);
    const unsigned long instance = finalizeCount.load();
    for (;;) {
        CK_RV rv;
        {
            // C_Finalize holds this for its whole run: a check never meets a
            // library half taken down, and one that began before a C_Finalize ends
            // with it, also when a C_Initialize followed.
            std::lock_guard<std::mutex> guard(stateMutex);
            if (!initialized() || (_flags.load() & FLAG_FINALIZING) || finalizeCount.load() != instance)
                MW_CK_RETURN(CKR_CRYPTOKI_NOT_INITIALIZED);
            rv = locked([&] { return checkTokenChanges(pSlot); });
        }
        if (rv == CKR_OK) MW_CK_RETURN(CKR_OK);
        if (flags & CKF_DONT_BLOCK) MW_CK_RETURN(rv);
        if (rv != CKR_NO_EVENT) MW_CK_RETURN(CKR_FUNCTION_FAILED);
        // The lock is not held while waiting: every other call goes on meanwhile.
        std::this_thread::sleep_for(kEventPollPeriod);
    }
}
