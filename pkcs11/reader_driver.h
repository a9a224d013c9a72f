#pragma once
// The readers of the machine as the card library sees them: one Driver per reader,
// made when the reader is first listed and shared by all of that reader's slots.
// This is the source C_Initialize installs unless a test put its own in place.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cardlib/driver.h"
#include "slot_map.h"

namespace MW_PKCS {

class DriverReader : public ReaderAccess {
public:
    explicit DriverReader(std::string readerName);

    std::string readerName() const override { return name_; }
    long state() override;
    long readerFeatures(int& features) override;
    long containers(std::vector<std::shared_ptr<MW_Container>>& out, bool refresh) override;
    bool isActive(const MW_Container& container) override;
    long insertion(unsigned long& count) override;
    bool connectionStillOf(long insertion) override;
    bool connectionFailed() override { return driver_->connectionFailed(); }
    Driver* card() override { return driver_.get(); }

private:
    // Opens the card's secure channel once per insertion of a card: with no
    // password from outside (the Sarv card, the ZARN contact cards, which hold their
    // CAN), or, for a card that needs its CAN, with the CAN the card-state store
    // holds for its reader. Their files are behind the channel. A card without a
    // channel answers "not supported", which is fine. A card the card-state store
    // knows (identified by its serial number) gets its channel from the first
    // command that needs it: listing it needs none.
    void openChannelOnce();

    std::string name_;
    std::shared_ptr<Driver> driver_;
    // The ATR and the reader's event count of the card whose channel was opened;
    // empty when none was.
    std::vector<unsigned char> channelCard_;
    long channelInsertion_ = -1;
    // The reader's event count at the last look that found the Driver connected.
    long connectedInsertion_ = -1;
    // The last count insertion() read, and the card connection open before it was
    // read (0: none).
    long countedInsertion_ = -1;
    uint64_t countedConnection_ = 0;
};

class DriverReaderSource : public ReaderSource {
public:
    std::vector<std::string> readers() override;
    std::shared_ptr<ReaderAccess> open(const std::string& readerName) override;
    // Each reader has a Driver, a card connection and a card-library controller of its
    // own; what they share (the reader service's records, the card-state store's client,
    // the logger, OpenSSL) is guarded.
    bool readsAtOnce() const override { return true; }
    bool mayHoldCard(const std::string& readerName) override;

private:
    // The readers whose card the last readers() saw, from the same look.
    std::mutex withCardMutex_;
    std::set<std::string> withCard_;
};

}  // namespace MW_PKCS
