#include "Controller/controller.h"

#include <chrono>
#include <thread>

#include "CardController/cardcontroller.h"
#include "Common/errors.h"
#include "Reader/reader.h"
#include "apdu.h"
#include "factory.h"
#include "logger.h"
#include "settings.h"

MW_Controller::MW_Controller() = default;

MW_Controller::~MW_Controller() = default;

long MW_Controller::select(const std::vector<uint8_t>&, unsigned long*, const std::vector<uint8_t>&, bool)
{
    return MW_LIB_ERROR_NO_CARD;
}

long MW_Controller::read(std::vector<uint8_t>&, const std::vector<uint8_t>&, const std::vector<uint8_t>&,
                         unsigned long, unsigned long, unsigned long*, bool, bool, read_mode,
                         std::vector<uint8_t>)
{
    return MW_LIB_ERROR_NO_CARD;
}

long MW_Controller::update(std::vector<uint8_t>&, const std::vector<uint8_t>&, const std::vector<uint8_t>&,
                           unsigned long, bool, bool)
{
    return MW_LIB_ERROR_NO_CARD;
}

unsigned long MW_Controller::getMaxApduSize(bool)
{
    return 255;
}

// ---- reader connection ----

static const char* const kCtlSrc = "Controller/controller";

long MW_Controller::create(const std::string& readerName, CardProfile::card_type& cardType, bool sharedMode,
                           void* outside)
{
    MW_LoggerC::call1(__FUNCTION__, kCtlSrc, __LINE__, MW_LOG_CONTROLLER);
    reader = MW_Factory::createReader(readerName);
    if (!reader) {
        MW_LoggerC::ret2(__FUNCTION__, kCtlSrc, __LINE__, MW_LOG_ERROR, MW_LIB_ERROR_NO_READER, "Reader not found");
        return MW_LIB_ERROR_NO_READER;
    }
    if (reader->init(readerName) != 0) {
        MW_LoggerC::ret2(__FUNCTION__, kCtlSrc, __LINE__, MW_LOG_ERROR, MW_LIB_ERROR_NO_READER, "Cannot init reader");
        return MW_LIB_ERROR_NO_READER;
    }
    int flags = 0;
    if (reader->state(flags, 100) != 0) {
        MW_LoggerC::ret2(__FUNCTION__, kCtlSrc, __LINE__, MW_LOG_ERROR, MW_LIB_ERROR_NO_READER,
                         "Cannot read state of reader");
        return MW_LIB_ERROR_NO_READER;
    }
    if (!(flags & MW_READER_STATE_CARD)) {
        MW_LoggerC::ret2(__FUNCTION__, kCtlSrc, __LINE__, MW_LOG_ERROR, MW_LIB_ERROR_NO_CARD, "No card in reader");
        return MW_LIB_ERROR_NO_CARD;
    }
    int rv = -1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        rv = reader->initCard(this, sharedMode, outside);
        if (rv == 0) break;
    }
    if (rv != 0) {
        MW_LoggerC::ret2(__FUNCTION__, kCtlSrc, __LINE__, MW_LOG_ERROR, MW_LIB_ERROR_NO_CARD, "Cannot Init card");
        return MW_LIB_ERROR_NO_CARD;
    }
    cardController = MW_Factory::createCardController(this, cardType, sharedMode);
    if (!cardController) {
        MW_LoggerC::ret2(__FUNCTION__, kCtlSrc, __LINE__, MW_LOG_ERROR, MW_LIB_ERROR_CARD_NOT_RECOGNIZED,
                         "Card not recognized");
        return MW_LIB_ERROR_CARD_NOT_RECOGNIZED;
    }
    loadApduSize();
    MW_LoggerC::ret1(__FUNCTION__, kCtlSrc, __LINE__, MW_LOG_CONTROLLER, 0);
    return MW_LIB_SUCCESS;
}

void MW_Controller::loadApduSize()
{
    const std::string name = reader->getReaderName();
    int max = -1, next = -1;
    MW_Settings::getReaderMaxAPDUSize(name.c_str(), max, next);
    if (max == -1) {
        reader->maxApduSize = 200;
        reader->extendedApdu = false;
        reader->maxApduFixed = false;
        reader->maxApduSaved = true;
        MW_LoggerC::logf(__FUNCTION__, kCtlSrc, __LINE__, MW_LOG_CONTROLLER | MW_LOG_INFO,
                         "Saving reader %s APDU size: %zu", name.c_str(), static_cast<size_t>(200));
        MW_Settings::setReaderMaxAPDUSize(name.c_str(), 200, 201, false);
    } else if (max >= 65536 || max < 0) {
        MW_LoggerC::log(__FUNCTION__, kCtlSrc, __LINE__, MW_LOG_ERROR, "Reader support APDU size is too big.");
        reader->maxApduSize = 200;
        reader->extendedApdu = reader->maxApduFixed = reader->maxApduSaved = false;
    } else {
        reader->maxApduSize = static_cast<unsigned long long>(max);
        reader->extendedApdu = max > 255;
        reader->maxApduSaved = true;
        reader->maxApduFixed = max >= next;
    }
}

long MW_Controller::getATRcard(std::vector<unsigned char>& atr)
{
    if (!reader) return MW_LIB_ERROR_NO_READER;
    return reader->getCardATR(atr) == 0 ? MW_LIB_SUCCESS : MW_LIB_ERROR_NO_CARD;
}

long MW_Controller::sendApdu(MW_APDU& apdu)
{
    if (!reader) return MW_LIB_ERROR_NO_READER;
    apdu.clearResponseData();
    apdu.setSW1(0);
    apdu.setSW2(0);
    const size_t commandLength = apdu.getAPDU_vector().size();
    int rv = reader->sendAPDU(apdu);
    if (rv == MW_READER_ERROR_CARD_RESET) {
        failedApduSize();
        return MW_LIB_ERROR_CARD_RESET;
    }
    if (rv == MW_READER_ERROR_NOT_INITIALIZED || rv == MW_READER_ERROR_NOT_IN_LIST) return MW_LIB_ERROR_NO_READER;
    if (rv == MW_READER_ERROR_NO_CARD) return MW_LIB_ERROR_NO_CARD;
    if (rv == MW_READER_ERROR_CARD_REMOVED) return MW_LIB_ERROR_CARD_REMOVED;
    if (rv != 0) return MW_LIB_ERROR_RESPONSE_INVALID;

    const std::string name = reader->getReaderName();
    const size_t responseLength = apdu.responseData.size() + 2;
    if (apdu.SW1 == 0x90 && !reader->maxApduFixed) {
        const unsigned long long old = reader->maxApduSize;
        unsigned long long raised = old + 201;
        if (responseLength > raised) raised = responseLength;
        reader->maxApduSize = raised;
        MW_Settings::setReaderMaxAPDUSize(name.c_str(), static_cast<int>(old), static_cast<int>(raised),
                                          reader->extendedApdu);
    }
    if ((commandLength > 255 || responseLength > 255) && !reader->extendedApdu) {
        reader->extendedApdu = true;
        MW_Settings::setReaderMaxAPDUSize(name.c_str(), 2147483647, -1, true);
    }
    return MW_LIB_SUCCESS;
}

long MW_Controller::failedApduSize()
{
    if (!reader) return MW_LIB_ERROR_GENERAL;
    const std::string name = reader->getReaderName();
    if (reader->maxApduFixed) {
        MW_LoggerC::logf(__FUNCTION__, kCtlSrc, __LINE__, MW_LOG_ERROR, "For %s is MAX APDU SIZE: %zu", name.c_str(),
                         static_cast<size_t>(reader->maxApduSize));
        return MW_LIB_ERROR_GENERAL;
    }
    unsigned long long size = reader->maxApduSize;
    if (size >= 457) {
        size -= 201;
    } else if (size >= 200) {
        size = 200;
    } else {
        MW_LoggerC::logf(__FUNCTION__, kCtlSrc, __LINE__, MW_LOG_ERROR, "Failed set MAX supported APDU for %s",
                         name.c_str());
        return MW_LIB_ERROR_GENERAL;
    }
    reader->maxApduSize = size;
    reader->maxApduFixed = true;
    reader->maxApduSaved = true;
    MW_Settings::setReaderMaxAPDUSize(name.c_str(), static_cast<int>(size), static_cast<int>(size),
                                      reader->extendedApdu);
    return MW_LIB_SUCCESS;
}

long MW_Controller::lockReader()
{
    if (!reader) return MW_LIB_ERROR_NO_READER;
    std::lock_guard<std::mutex> lock(readerMutex);
    int rv = reader->lock();
    if (rv == MW_READER_ERROR_CARD_RESET) rv = reader->lock();
    return rv == 0 ? MW_LIB_SUCCESS : MW_LIB_ERROR_GENERAL;
}

long MW_Controller::unlockReader()
{
    if (!reader) return MW_LIB_ERROR_NO_READER;
    std::lock_guard<std::mutex> lock(readerMutex);
    int rv = reader->unlock();
    return (rv == 0 || rv == MW_READER_ERROR_CARD_RESET) ? MW_LIB_SUCCESS : MW_LIB_ERROR_GENERAL;
}
