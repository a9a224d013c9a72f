#include "reader_driver.h"

#include "Common/errors.h"
#include "Common/trace.h"
#include "factory.h"

MW_TRACE_SOURCE("reader_driver", MW_ErrorDomain::Library);

namespace MW_PKCS {

DriverReader::DriverReader(std::string readerName)
    : name_(std::move(readerName)), driver_(std::make_shared<Driver>(name_, CardProfile::CARD_DEFAULT, true, nullptr))
{
}

long DriverReader::state()
{
    long st = driver_->state(false);
    if (st == MW_LIB_SUCCESS) {
        unsigned long count = 0;
        const bool counted = driver_->cardEvents(count) == MW_LIB_SUCCESS;
        if (counted && connectedInsertion_ >= 0 && static_cast<long>(count) != connectedInsertion_) {
            // The card was taken out since the Driver connected to it, and its
            // connection is stale: a hold meets that, and the next look connects
            // to the card that is in now.
            if (driver_->holdCard() == MW_LIB_SUCCESS) driver_->releaseCard();
            st = driver_->state(false);
        }
        connectedInsertion_ = counted ? static_cast<long>(count) : -1;
    }
    if (st == MW_LIB_SUCCESS) {
        openChannelOnce();
        // What this look at the reader reads of the PIN states serves the calls of the
        // listing that follow (a pass left open is kept: it ends by itself).
        if (driver_->pinStatePass() == 0) driver_->beginPinStatePass();
    } else {
        channelCard_.clear();
    }
    return st;
}

void DriverReader::openChannelOnce()
{
    const std::vector<unsigned char> atr = driver_->getAtr();
    unsigned long count = 0;
    const long insertion = driver_->cardEvents(count) == MW_LIB_SUCCESS ? static_cast<long>(count) : -1;
    if (!channelCard_.empty() && channelCard_ == atr && channelInsertion_ == insertion) return;
    channelCard_.clear();
    if (driver_->isRequiredPasswordForSecureConnection()) {
        // A card that needs its CAN opens with the CAN the card-state store holds for
        // it (verified by another process of the suite), once per card: a CAN that
        // fails is not tried again for that insertion, so it costs the card one try
        // at most.
        int features = 0;
        if (driver_->getReaderFeatures(features) != MW_LIB_SUCCESS) return;
        if (features & (READER_FEATURE_NO_SECURE_PASSWORD | READER_FEATURE_CARD_NOT_READ)) return;
        channelCard_ = atr;
        channelInsertion_ = insertion;
        const long restored = driver_->deferSecureConnection(true);
        if (restored != MW_LIB_SUCCESS)
            MW_ERROR("No secure channel with the stored CAN: %ld (not tried again for this insertion)", restored);
        return;
    }
    const long opened = driver_->deferSecureConnection(false);
    if (opened == MW_LIB_SUCCESS || opened == MW_LIB_ERROR_NOT_SUPPORTED) {
        channelCard_ = atr;
        channelInsertion_ = insertion;
    }
}

long DriverReader::insertion(unsigned long& count)
{
    // The connection is read first: if it still works later, its card has been in
    // the reader since before the count.
    const uint64_t connection = driver_->connectionNumber();
    const long rc = driver_->cardEvents(count);
    countedConnection_ = rc == MW_LIB_SUCCESS ? connection : 0;
    countedInsertion_ = rc == MW_LIB_SUCCESS ? static_cast<long>(count) : -1;
    return rc;
}

bool DriverReader::connectionStillOf(long insertion)
{
    const uint64_t connection = driver_->connectionNumber();
    return connection != 0 && connection == countedConnection_ && insertion >= 0 && insertion == countedInsertion_ &&
           !driver_->connectionFailed();
}

long DriverReader::readerFeatures(int& features)
{
    return driver_->getReaderFeatures(features);
}

long DriverReader::containers(std::vector<std::shared_ptr<MW_Container>>& out, bool refresh)
{
    return driver_->getContainers(out, refresh);
}

bool DriverReader::isActive(const MW_Container& container)
{
    // The Driver takes its containers by shared pointer; find ours among them.
    std::vector<std::shared_ptr<MW_Container>> list;
    if (driver_->getContainers(list, false) != MW_LIB_SUCCESS) return true;
    for (auto& c : list) {
        if (c.get() == &container) return driver_->isActive(c);
    }
    return true;
}

std::vector<std::string> DriverReaderSource::readers()
{
    std::vector<std::string> names = MW_Factory::getReadersList(false);
    // A present card of a known model, as a reader's own state() tells it; the look that
    // listed the readers answers this without asking the service again.
    std::set<std::string> withCard;
    for (const auto& entry : MW_Factory::getReadersList(true, false)) withCard.insert(entry.first);
    std::lock_guard<std::mutex> lock(withCardMutex_);
    withCard_ = std::move(withCard);
    return names;
}

bool DriverReaderSource::mayHoldCard(const std::string& readerName)
{
    std::lock_guard<std::mutex> lock(withCardMutex_);
    return withCard_.count(readerName) != 0;
}

std::shared_ptr<ReaderAccess> DriverReaderSource::open(const std::string& readerName)
{
    return std::make_shared<DriverReader>(readerName);
}

}  // namespace MW_PKCS
