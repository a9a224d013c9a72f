#pragma once
// A controller bound to the test reader, with a stand-in secure channel for the
// wrapping path.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CardController/cardcontroller.h"
#include "Common/errors.h"
#include "Controller/controller.h"
#include "harness.h"

namespace ctltest {

// The card side of the stand-in channel lives in the reader: it unwraps commands
// of the form CLA|0C, data 87 L <plain data>, and answers 87 L <data> 99 02 SW 90 00.
class ChannelReader;

// A card controller with a stand-in channel: wrapping puts the command data into a
// TLV 87, unwrapping takes data and status word back out of 87 and 99.
class ChannelCardController : public MW_CardController {
public:
    ChannelCardController(MW_Controller* c, bool shared) : MW_CardController(c, CardProfile(), shared) {}
    bool supportPinpad() override { return false; }
    long performSecureConnection() override;
    long destroySecureConnection() override { return 0; }
    long restoreSecureConnection() override;
    long encryptApdu(MW_APDU& command) override;
    long decryptApdu(MW_APDU& protectedResponse, MW_APDU& plainResponse) override;

    bool failOpen = false;  // the channel cannot be opened (again)
    // As a real session: an answer that fails its check wipes the keys, and no
    // command can be wrapped until the channel is opened again.
    bool sessionWiped = false;
    int opens = 0;
    CardReader* cardSide = nullptr;  // opening the channel opens it on the card side too
};

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Binds the controller to the reader; `sharedMode` as given.
    void connect(bool sharedMode = true);
    // Puts the stand-in channel card controller in place and opens the channel.
    ChannelCardController* openChannel();
    // Commands the card received since the last clear, as hex.
    std::vector<std::string> received() const;
    void clearHistory();
    static bytes file(size_t n, uint8_t seed = 1);

    std::string root;
    std::string readerName = "Test Reader 00";
    MiniCard card;
    CardReader* reader = nullptr;
    std::unique_ptr<MW_Controller> ctl;
};

}  // namespace ctltest
