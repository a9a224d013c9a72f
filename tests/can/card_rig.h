#pragma once
// The card of the CAN application's tests: a virtual contactless ZARN card
// (KELVANOR_TOVU_CL) in the first vpcd reader of the rig's pcscd (named `readerName`
// when the rig's first readers have a name of the test's own), with a key and its
// certificate provisioned in its "(PIN Auth)" container through a Driver of the
// test's own, under a fresh per-user root. Call start() inside a test (it asserts);
// the destructor takes the card out and drops the root. The card's CAN is config.can.
// Include before any Qt header (the card library has members named "slots").
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "ctkext_testutil.h"
#include "pcsc_client.h"
#include "testkit.h"
#include "vpcd.h"
#include "zarn.h"

namespace cantest {

class CardRig {
public:
    void start(const std::string& readerName = std::string())
    {
        using namespace std::chrono_literals;
        root = ctltest::freshRoot();
        ASSERT_EQ(MW_Factory::addDriver(MW_Factory::DRIVER_PCSC), 0);
        reader = readerName.empty() ? rig::readerForPort(vcard::kFirstVpcdPort) : readerName;
        // pcscd may still show the card of the test before: the tests below would open it.
        ASSERT_TRUE(rig::waitForEmptyReader(reader)) << "an earlier card is still in " << reader;
        card.reset(new vcard::VpcdCardProcess({"KELVANOR_TOVU_CL", vcard::kFirstVpcdPort, {"zarn"}, {}, {}}));
        // The card's CAN is config.can (a test may set another before the start).
        setenv("KELVANOR_VCARD_ZARN", ("can=" + config.can).c_str(), 1);
        card->start();
        unsetenv("KELVANOR_VCARD_ZARN");
        ASSERT_TRUE(card->waitForPowerUp(20s));
        ASSERT_TRUE(rig::waitForCard(reader, true, 20s));
        MW_Factory::getReadersList(false, true);
        ctkexttest::provisionOn(reader, "(PIN Auth)", config.pinAuth, {0x4B, 0x01}, "Auth key", config.can, dir.path,
                                key);
    }
    ~CardRig()
    {
        if (card) {
            card->stop();
            rig::waitForCard(reader, false, std::chrono::seconds(10));
        }
        kelvanor::paths::setRoot("");
        if (!root.empty()) testkit::run("rm -rf '" + root + "'");
    }

    std::string root, reader;
    vcard::zarn::Config config;
    std::unique_ptr<vcard::VpcdCardProcess> card;
    zarntest::TempDir dir;
    ctkexttest::Provisioned key;
};

}  // namespace cantest
