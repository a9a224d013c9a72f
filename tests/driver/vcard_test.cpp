// The facade on the in-process virtual card with the ChipDoc extension, served by
// the generic card controller: construction and the reader answers, the generic
// card's containers, PINs on the card's PIN objects, and a signature request that
// the generic controller cannot serve.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Common/errors.h"
#include "Controller/controller.h"
#include "cardlib/driver.h"
#include "chipdoc.h"
#include "factory.h"
#include "harness.h"
#include "logger.h"
#include "paths/paths.h"
#include "vcard.h"
#include "vcard_reader.h"

namespace {

using bytes = std::vector<uint8_t>;
const std::string kReader = "Driver Virtual Reader 00";

// Copies the characters without the closing zero, which would otherwise count as a PIN digit. The
// argument must not be null.
bytes text(const char* s)
{
    return bytes(s, s + std::strlen(s));
}

// Sets up a virtual card, its reader and a Driver on it. The user container is filled in by hand,
// because the generic controller delivers no containers that the PIN and signature tests could
// use.
class DriverVirtualCardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = ctltest::freshRoot();
        MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS, ~0ULL);
        card = std::make_unique<vcard::VirtualCard>("GENERIC");
        pins = vcard::chipdoc::install(*card);
        // The reader gets a plain pointer while the fixture keeps ownership, so TearDown has to
        // detach it before the card is destroyed.
        MW_VCardReader::attach(kReader, card.get());
        MW_Factory::getReadersList(false, true);
        reader = dynamic_cast<MW_VCardReader*>(MW_Factory::createReader(kReader));
        ASSERT_NE(reader, nullptr);
        // Read before the Driver is built, since building the first one sets up OpenSSL's secure
        // heap for the whole process. If an earlier test already did that, this test's log has no
        // set-up message to look for.
        heapBefore = CRYPTO_secure_malloc_initialized() == 1;
        driver = std::make_unique<Driver>(kReader, CardProfile::CARD_DEFAULT, true, nullptr);
        user = std::make_shared<MW_Container>();
        user->name = "PIN";
        user->pin = std::make_unique<MW_Container::pin_record>();
        user->pin->reference = vcard::chipdoc::ChipDocHandler::DEFAULT_PIN_REF;
        // Equal bounds make six digits the only accepted length: "12345" is refused by the driver,
        // while "000000" goes to the card.
        user->pin->minLength = 6;
        user->pin->maxLength = 6;
        user->pin->maxTries = user->pin->triesLeft = 3;
    }
    // The driver goes first, while its reader and card still exist, and then the reader lets go of
    // the card. The directory is removed last, with an error_code so that a failed removal does
    // not throw out of TearDown.
    void TearDown() override
    {
        driver.reset();
        MW_VCardReader::detach(kReader);
        kelvanor::paths::setRoot("");
        {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }

    std::string root;
    std::unique_ptr<vcard::VirtualCard> card;
    std::shared_ptr<vcard::chipdoc::ChipDocHandler> pins;
    MW_VCardReader* reader = nullptr;
    std::unique_ptr<Driver> driver;
    std::shared_ptr<MW_Container> user;
    bool heapBefore = false;
};

TEST_F(DriverVirtualCardTest, GenericCardThroughTheFacade)
{
    ASSERT_EQ(driver->lastResult, 0);
    EXPECT_EQ(CRYPTO_secure_malloc_initialized(), 1);
    if (!heapBefore) {
        // The first Driver of the process set the secure heap up and says how.
        std::ifstream in(MW_Logger::get()->logFilePath());
        // The braces stand for a default-built iterator, which marks the end of the stream, so the
        // whole log file is read.
        const std::string log((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(log.find("secure_malloc_init from 32 to 16384 bytes success"), std::string::npos);
    }
    EXPECT_EQ(driver->getReaderName(), kReader);
    EXPECT_EQ(driver->getCardType(), CardProfile::CARD_DEFAULT);
    EXPECT_FALSE(driver->getAtr().empty());
    EXPECT_FALSE(driver->isPinPad());
    EXPECT_FALSE(driver->isRequiredPasswordForSecureConnection());
    int features = 0;
    EXPECT_EQ(driver->getReaderFeatures(features), 0);
    EXPECT_TRUE(features & 0x02);  // card present

    // The generic card has no containers of its own.
    std::vector<std::shared_ptr<MW_Container>> list;
    EXPECT_EQ(driver->getContainers(list, false), MW_LIB_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(driver->readDataAllObjects(list, false), MW_LIB_ERROR_NOT_SUPPORTED);
    std::shared_ptr<MW_Container> out;
    // A failed lookup must leave out empty, so that a caller cannot mistake it for a container.
    EXPECT_NE(driver->getContainer(0, out), 0);
    EXPECT_FALSE(out);
}

TEST_F(DriverVirtualCardTest, PinsOnTheCard)
{
    const unsigned long before = reader->sent();
    // This PIN has the right length, so the user type alone causes the refusal. The next call has
    // a valid type and is one digit short, so each check is tested by itself.
    EXPECT_EQ(driver->verifyPassword(user, text("123456"), static_cast<Driver::user_type>(3)), -1102);
    EXPECT_EQ(driver->verifyPassword(user, text("12345"), Driver::USER_PIN), MW_LIB_ERROR_WRONG_PIN_LENGTH);
    EXPECT_EQ(reader->sent(), before) << "refusals send nothing";

    EXPECT_EQ(driver->verifyPassword(user, text("000000"), Driver::USER_PIN), MW_LIB_ERROR_WRONG_PIN);
    // The count is compared on both sides: 3 becomes 2 in the driver's container record and in the
    // card's own PIN object.
    EXPECT_EQ(driver->getTriesLeft(user, false), 2);
    EXPECT_EQ(pins->triesLeft(1), 2);
    EXPECT_EQ(driver->verifyPassword(user, text("123456"), Driver::USER_PIN), 0);
    EXPECT_TRUE(driver->isLogin(user));
    EXPECT_TRUE(pins->verified(1));
    // A correct PIN restores the full count of 3 after the earlier failure.
    EXPECT_EQ(driver->getTriesLeft(user, false), 3);
    EXPECT_EQ(driver->logoutPassword(user, Driver::USER_PIN), 0);
    EXPECT_FALSE(driver->isLogin(user));
    EXPECT_FALSE(pins->verified(1));
    // The change works after the logout because it carries the old PIN itself. Verifying 654321
    // afterwards shows that the card really took the new value.
    EXPECT_EQ(driver->changePassword(user, text("123456"), text("654321"), false), 0);
    EXPECT_EQ(driver->verifyPassword(user, text("654321"), Driver::USER_PIN), 0);
    EXPECT_EQ(driver->getController().getLockDepth(), 0);
    EXPECT_FALSE(reader->isLocked());
}

TEST_F(DriverVirtualCardTest, GenericControllerCannotSign)
{
    auto key = std::make_unique<MW_PrivKeyObject>();
    key->keyType = MW_Object::KEY_RSA;
    key->keySize = 2048;
    key->usage = MW_Object::KEY_USAGE_SIGN;
    user->addObject(key.get());
    auto m = std::make_shared<MW_Container::mechanism_info>();
    m->keyTypes = 0x001;
    m->hashFormats = 0x3F;
    // PKCS#1 is the only padding offered, which separates the two requests below: PSS fails at the
    // mechanism check, while PKCS#1 passes it.
    m->paddings = MW_Security::PADDING_PKCS1;
    user->addMechanism(m);
    bytes sig;
    const unsigned long before = reader->sent();
    // No raw RSA among the mechanisms: PSS is refused before the card.
    EXPECT_EQ(driver->signatureData(user, key.get(), bytes(32, 1), Driver::SIG_RSA_PSS_SHA256, sig),
              MW_LIB_ERROR_MECHANISM_NOT_SUPPORTED);
    // This request gets as far as the generic controller, which has no signing. The result differs
    // from the PSS refusal, yet again no command is sent and sig stays empty.
    EXPECT_EQ(driver->signatureData(user, key.get(), bytes(32, 1), Driver::SIG_RSA_PKCS1_SHA256, sig),
              MW_LIB_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(driver->lastResult, MW_LIB_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(reader->sent(), before);
    EXPECT_TRUE(sig.empty());
    EXPECT_FALSE(reader->isLocked());
    // The container outlives this test body, but the key is freed at its end. Taking the key out
    // first leaves no dangling pointer for the container's destruction.
    user->deleteObject(key.get());
}

}  // namespace
