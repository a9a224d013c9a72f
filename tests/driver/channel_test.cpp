// A card whose files are behind a secure channel that nobody opened: every command
// to the application is refused, and the library gives up instead of trying
// again at every level of an operation repeated inside a repeat.
#include <gtest/gtest.h>

#include <filesystem>

#include "Common/errors.h"
#include "cardlib/driver.h"
#include "factory.h"
#include "harness.h"
#include "paths/paths.h"
#include "vcard.h"
#include "vcard_reader.h"
#include "zarn.h"

namespace {

TEST(DriverChannel, ContainersOfACardWithoutItsChannelEndWithAnError)
{
    const std::string root = ctltest::freshRoot();
    const std::string reader = "Channel Test Reader";
    vcard::VirtualCard card("KELVANOR_TOVU");
    auto zarn = vcard::zarn::install(card);
    MW_VCardReader::attach(reader, &card);
    MW_Factory::getReadersList(false, true);
    {
        Driver driver(reader, CardProfile::CARD_DEFAULT, true, nullptr);
        ASSERT_EQ(driver.lastResult, 0);
        std::vector<std::shared_ptr<MW_Container>> list;
        EXPECT_NE(driver.getContainers(list, true), 0);
        // Once opened, the same Driver reads them.
        ASSERT_EQ(driver.performSecureConnection(), 0);
        EXPECT_EQ(driver.getContainers(list, true), 0);
        EXPECT_FALSE(list.empty());
    }
    MW_VCardReader::detach(reader);
    kelvanor::paths::setRoot("");
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
}

}  // namespace
