/*
 * Keeps the process-wide maps of reader kinds and reader objects, and picks a card controller by
 * probing the card. A kind is registered first, a listing then asks the registered enumerators for
 * names and makes an object for each new one, and createReader only looks up what a listing has
 * stored, so a name that was never listed gives null. One static mutex covers the maps; choosing a
 * controller uses none of them and takes no lock. The fork pair holds that mutex, with the locks
 * of the PC/SC readers and the cache, from before the fork until after it.
 */
#include "factory.h"

#include "cache.h"

#include "CardController/cardcontroller.h"
#include "CardController/cardcontrollerkelvanorsarv.h"
#include "CardController/cardcontrollerkelvanorzarn.h"
#include "Common/errors.h"
#include "Reader/reader.h"
#include "Reader/readerctk.h"
#include "Reader/readerpcsc.h"
#include "logger.h"

static const char* const kSrc = "factory";

std::mutex MW_Factory::mutex;
// Enumerators by kind, used only to list names. The map walks its keys in ascending order, so
// PC/SC (1) is listed before CTK (4).
std::map<int, std::unique_ptr<MW_Reader>> MW_Factory::drivers;
std::map<int, MW_Factory::ReaderMaker> MW_Factory::makers;
// Reader name to its kind and object. No entry is erased or replaced here, which keeps the plain
// pointers given out by createReader valid, even after clearDriver.
std::map<std::string, std::pair<int, std::shared_ptr<MW_Reader>>> MW_Factory::readers;

// The bits of the mask are tested one by one, so 5 registers both kinds. Registering a kind again
// succeeds and keeps its present enumerator. Unknown bits are ignored beside a known one; a mask
// with no known bit, such as 0 or 2, gives MW_LIB_ERROR_GENERAL.
long MW_Factory::addDriver(int mask)
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY);
    MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY | MW_LOG_INFO, "Add reader driver : %ld",
                     static_cast<long>(mask));
    std::lock_guard<std::mutex> lock(mutex);
    if (mask & DRIVER_PCSC) {
        if (drivers.count(DRIVER_PCSC)) {
            MW_LoggerC::log(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY | MW_LOG_INFO, "Added PCSC driver earlier");
        } else {
            MW_LoggerC::log(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY | MW_LOG_INFO, "Added PCSC driver");
            drivers[DRIVER_PCSC] = std::make_unique<MW_ReaderPCSC>();
        }
    }
    if (mask & DRIVER_CTK) {
        if (drivers.count(DRIVER_CTK)) {
            MW_LoggerC::log(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY | MW_LOG_INFO, "Added CTK driver earlier");
        } else {
            MW_LoggerC::log(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY | MW_LOG_INFO, "Added CTK driver");
            drivers[DRIVER_CTK] = std::make_unique<MW_ReaderCTK>();
        }
        MW_LoggerC::ret1(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY, 0);
        return MW_LIB_SUCCESS;
    }
    // Reached only without the CTK bit, as that branch has already returned for both kinds.
    if (mask & DRIVER_PCSC) {
        MW_LoggerC::ret1(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY, 0);
        return MW_LIB_SUCCESS;
    }
    MW_LoggerC::ret2(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, static_cast<int>(MW_LIB_ERROR_GENERAL),
                     "Driver not supported");
    return MW_LIB_ERROR_GENERAL;
}

// Unlike addDriver, this replaces an enumerator already held for the type. The enumerator must not
// be null, since a listing calls through it unchecked. A maker given for type 1 or 4 is never
// asked, because a listing builds those two kinds itself.
void MW_Factory::addDriverObject(int type, std::unique_ptr<MW_Reader> enumerator, ReaderMaker maker)
{
    std::lock_guard<std::mutex> lock(mutex);
    drivers[type] = std::move(enumerator);
    makers[type] = maker;
}

std::map<std::string, std::vector<unsigned char>> MW_Factory::getReadersList(bool supportedOnly, bool all)
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY);
    std::map<std::string, std::vector<unsigned char>> result;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& d : drivers) {
        const int type = d.first;
        std::map<std::string, std::vector<unsigned char>> list = d.second->getReadersList(supportedOnly, all);
        for (auto& entry : list) {
            // A name seen before keeps its object across listings, and also when a second kind
            // reports the same name.
            if (!readers.count(entry.first)) {
                std::shared_ptr<MW_Reader> obj;
                if (type == DRIVER_PCSC) {
                    obj = std::make_shared<MW_ReaderPCSC>();
                } else if (type == DRIVER_CTK) {
                    obj = std::make_shared<MW_ReaderCTK>();
                } else {
                    auto m = makers.find(type);
                    if (m != makers.end() && m->second) obj = m->second();
                }
                // With no maker for the kind, or a maker that returns null, the name still appears
                // in the result but createReader finds nothing for it.
                if (obj) readers[entry.first] = std::make_pair(type, obj);
            }
            result.insert(entry);  // a name listed earlier keeps its first ATR
        }
    }
    MW_LoggerC::log(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY | MW_LOG_INFO, "Reader list:");
    for (auto& entry : result) {
        MW_LoggerC::log(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY | MW_LOG_INFO, entry.first.c_str());
    }
    MW_LoggerC::end1(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY);
    return result;
}

std::vector<std::string> MW_Factory::getReadersList(bool supportedOnly)
{
    std::vector<std::string> names;
    // The map yields names in ascending order and each goes to the front, so A, B, C comes out as
    // C, B, A. The other overload takes the lock itself; holding it here as well would lock a
    // non-recursive mutex twice.
    for (auto& entry : getReadersList(supportedOnly, false)) names.insert(names.begin(), entry.first);
    return names;
}

MW_Reader* MW_Factory::createReader(const std::string& name)
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY);
    MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY | MW_LOG_DETAIL | MW_LOG_INFO, "Create reader : %s",
                     name.c_str());
    std::lock_guard<std::mutex> lock(mutex);
    auto it = readers.find(name);
    if (it == readers.end()) {
        MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, "reader=%s", name.c_str());
        MW_LoggerC::retPtr2(__FUNCTION__, kSrc, __LINE__, true, MW_LOG_ERROR, "Not found reader in list");
        return nullptr;
    }
    MW_LoggerC::retPtr(__FUNCTION__, kSrc, __LINE__, false, MW_LOG_FACTORY);
    return it->second.second.get();
}

// A known cardType is probed with its own controller alone, with no fallback, and stays as given.
// Any other value tries the controllers in turn and writes the type found back to the caller. When
// nothing accepts the card the result is null and cardType is unchanged.
std::unique_ptr<MW_CardController> MW_Factory::createCardController(MW_Controller* controller,
                                                                    CardProfile::card_type& cardType, bool sharedMode)
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY);
    std::unique_ptr<MW_CardController> result;
    switch (cardType) {
        case CardProfile::KELVANOR_SARV:
            result = MW_CardControllerKelvanorSarv::checkController(controller, sharedMode);
            break;
        case CardProfile::KELVANOR_SARV_II:
        case CardProfile::KELVANOR_TOVU:
        case CardProfile::KELVANOR_TOVU_CL:
            result = MW_CardControllerKelvanorZARN::checkController(controller, sharedMode);
            break;
        default:
            // The first controller to accept the card wins, so the general one must stay last. The
            // middle one serves several card types, hence its type is read from the profile
            // instead of being a constant.
            if ((result = MW_CardControllerKelvanorSarv::checkController(controller, sharedMode))) {
                cardType = CardProfile::KELVANOR_SARV;
            } else if ((result = MW_CardControllerKelvanorZARN::checkController(controller, sharedMode))) {
                cardType = result->getProfile().cardType;
            } else if ((result = MW_CardController::checkController(controller, sharedMode))) {
                cardType = CardProfile::CARD_DEFAULT;
            }
            break;
    }
    if (!result) {
        MW_LoggerC::retPtr2(__FUNCTION__, kSrc, __LINE__, true, MW_LOG_ERROR, "Card not supported");
        return nullptr;
    }
    MW_LoggerC::retPtr(__FUNCTION__, kSrc, __LINE__, false, MW_LOG_FACTORY);
    return result;
}

std::vector<CardProfile> MW_Factory::getCardsATRs()
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY);
    std::vector<CardProfile> out = CardProfiles::getCardProfiles();
    MW_LoggerC::end1(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY);
    return out;
}

void MW_Factory::setLogger(void (*fnk)(const char*, int))
{
    MW_Logger::setExternalLogger(fnk);
}

// Leaves the readers map alone: later listings are empty until a kind is registered again, yet
// names listed earlier can still be opened through createReader.
void MW_Factory::clearDriver()
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY);
    std::lock_guard<std::mutex> lock(mutex);
    drivers.clear();
    makers.clear();
    MW_LoggerC::end1(__FUNCTION__, kSrc, __LINE__, MW_LOG_FACTORY);
}

void MW_Factory::holdForFork()
{
    // Stays locked on return, so the forking thread must not list, register or look up readers
    // before releaseAfterFork.
    mutex.lock();
    MW_ReaderPCSC::holdSharedStates();
    // Last: a card operation holds the cache's lock inside the others.
    MW_Cache::holdForFork();
}

void MW_Factory::releaseAfterFork(bool inChild)
{
    // Released in the reverse order of holdForFork. Both sides of the fork must call this, each
    // with its own inChild value.
    MW_Cache::releaseAfterFork(inChild);
    MW_ReaderPCSC::releaseSharedStates(inChild);
    mutex.unlock();
}
