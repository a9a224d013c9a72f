#include "reader_driver.h"

#include "Common/errors.h"
#include "factory.h"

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
    if (st == MW_LIB_SUCCESS)
        openChannelOnce();
    else
        channelCard_.clear();
    return st;
}

void DriverReader::openChannelOnce()
{
    const std::vector<unsigned char> atr = driver_->getAtr();
    unsigned long count = 0;
    const long insertion = driver_->cardEvents(count) == MW_LIB_SUCCESS ? static_cast<long>(count) : -1;
    if (!channelCard_.empty() && channelCard_ == atr && channelInsertion_ == insertion) return;
    channelCard_.clear();
    if (driver_->isRequiredPasswordForSecureConnection()) return;
    const long opened = driver_->performSecureConnection();
    if (opened == MW_LIB_SUCCESS || opened == MW_LIB_ERROR_NOT_SUPPORTED) {
        channelCard_ = atr;
        channelInsertion_ = insertion;
    }
}

long DriverReader::insertion(unsigned long& count)
{
    return driver_->cardEvents(count);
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
    return MW_Factory::getReadersList(false);
}

std::shared_ptr<ReaderAccess> DriverReaderSource::open(const std::string& readerName)
{
    return std::make_shared<DriverReader>(readerName);
}

}  // namespace MW_PKCS
