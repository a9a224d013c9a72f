// The controller against the virtual card in-process: transport behaviour the card
// scripts (chaining refused, 61xx, 6Cxx, size limits, a reset, a removal), the
// learned size in readers.conf, the file cache across a card swap, and PINs on the
// ChipDoc PIN objects.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "CardController/cardcontroller.h"
#include "Common/errors.h"
#include "Controller/controller.h"
#include "Controller/sharedcache.h"
#include "Data/Container/container.h"
#include "apdu.h"
#include "chipdoc.h"
#include "factory.h"
#include "harness.h"
#include "logger.h"
#include "paths/paths.h"
#include "testkit.h"
#include "vcard.h"
#include "vcard_reader.h"

namespace {

using bytes = std::vector<uint8_t>;
const std::string kReader = "Virtual Reader 00";

// Byte i is seed + 3 * i modulo 256, so pattern(600, 1) starts 1, 4, 7 and wraps to 0 at index 85.
// As 3 and 256 share no factor, the bytes repeat only every 256 positions, and data read from a
// slightly wrong offset does not match. Two different seeds differ at every position.
bytes pattern(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 3);
    return b;
}

class VirtualCardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = ctltest::freshRoot();
        // Every category but the byte buffers' own entry and exit trace (a pair of lines
        // for each byte of every dump, names and no contents: most of the time spent).
        MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS | MW_LOG_OPT_DEBUG | MW_LOG_OPT_DUMP_ALL, ~MW_LOG_BYTES);
        card = std::make_unique<vcard::VirtualCard>("GENERIC");
        card->fs().addEF("3F00/5031", pattern(600, 1));
        pins = vcard::chipdoc::install(*card);
        // The reader gets a raw pointer while the fixture keeps ownership, so the card has to
        // outlive the attachment. Attaching comes before the list and createReader calls that look
        // for kReader.
        MW_VCardReader::attach(kReader, card.get());
        MW_Factory::getReadersList(false, true);
        reader = MW_Factory::createReader(kReader);
        ASSERT_NE(reader, nullptr);
        // Drops whatever size the reader object already holds before create runs, so each test
        // starts from the same state.
        reader->apduLimit = MW_ApduLimit();
        ctl = std::make_unique<MW_Controller>();
        CardProfile::card_type type = CardProfile::CARD_DEFAULT;
        ASSERT_EQ(ctl->create(kReader, type, true, nullptr), 0);
        ASSERT_NE(ctl->getCardController(), nullptr);
    }
    void TearDown() override
    {
        // The controller goes while its reader is still attached, and the card itself is freed
        // last, with the fixture's members.
        ctl.reset();
        MW_VCardReader::detach(kReader);
        kelvanor::paths::setRoot("");
        {
            // The error_code overload does not throw, so a directory that cannot be removed does
            // not fail the test.
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }
    // Reads EF 5031 through the file cache. A length of 0 means up to the end of the file. A test
    // that needs the card itself to answer clears the card objects first, otherwise earlier
    // contents may be served.
    long readFile(bytes& out, unsigned long offset, unsigned long length)
    {
        return ctl->read(out, {}, {0x50, 0x31}, offset, length, nullptr, false, true, MW_Controller::READ_MODE_CACHE,
                         {});
    }
    // Gives an empty string when the file cannot be opened, so a missing readers.conf shows up as
    // a failed comparison.
    std::string conf()
    {
        std::ifstream in(kelvanor::paths::dataDir() + "/readers.conf");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string root;
    std::unique_ptr<vcard::VirtualCard> card;
    std::shared_ptr<vcard::chipdoc::ChipDocHandler> pins;
    // Borrowed from the factory, never deleted here.
    MW_Reader* reader = nullptr;
    std::unique_ptr<MW_Controller> ctl;
};

TEST_F(VirtualCardTest, TransportAnswersTheCardScripts)
{
    struct Case {
        const char* what;
        vcard::CardConfig config;
        const char* command;
        size_t dataLength;  // UPDATE BINARY data when no command text
        size_t expectedData;
        uint16_t expectedSw;
    } cases[] = {
        {"chaining refused: sent whole", {true, false, false, false}, nullptr, 400, 0, 0x9000},
        {"chaining accepted", {true, true, false, false}, nullptr, 400, 0, 0x9000},
        {"61xx fetched", {true, true, false, true}, "00 B0 00 00 64", 0, 100, 0x9000},
        {"6Cxx asked again", {true, true, true, false}, "00 B0 02 3A 40", 0, 30, 0x9000},
    };
    // Holds the size still, so that a successful command in one row does not change how the next
    // row is sent.
    ctltest::fixSize(reader, reader->apduLimit.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card->setConfig(c.config);
        // The commands below carry no file identifier and act on the currently selected file, so
        // it is selected again for each row.
        ASSERT_EQ(ctl->select({0x50, 0x31}, nullptr, {}, true), 0);
        card->clearHistory();
        MW_APDU a;
        if (c.command) {
            ASSERT_TRUE(a.setAPDU_vector(SecureVector<unsigned char>(ctltest::hex(c.command))));
        } else {
            a = MW_APDU(0x00, 0xD6, 0x00, 0x00);
            a.setData(SecureVector<unsigned char>(pattern(c.dataLength, 9)));
        }
        ASSERT_EQ(ctl->sendApdu(a), 0);
        EXPECT_EQ((a.SW1 << 8) | a.SW2, c.expectedSw);
        EXPECT_EQ(a.responseData.size(), c.expectedData);
        if (!c.command) {
            card->setConfig({});
            bytes out;
            // Without this the comparison could be met from the cache instead of from what UPDATE
            // BINARY wrote to the card.
            ctl->getCardController()->getCardObjects().clear();
            ASSERT_EQ(readFile(out, 0, c.dataLength), 0);
            EXPECT_EQ(out, pattern(c.dataLength, 9));
        }
    }
}

TEST_F(VirtualCardTest, SizeGrowsThenShrinksAndReadersConfKeepsIt)
{
    // The line is already there after create in SetUp, under the reader's name without its
    // trailing 00.
    EXPECT_EQ(conf(), "Virtual Reader=200:201\n");
    bytes out;
    // 230 bytes answered whole at 200: the size grows and the pair is stored.
    MW_APDU a;
    ASSERT_EQ(ctl->select({0x50, 0x31}, nullptr, {}, true), 0);
    // Le E6 is 230: above 200, yet well within the 600 byte file, so the answer is full length.
    ASSERT_TRUE(a.setAPDU_vector(SecureVector<unsigned char>(ctltest::hex("00 B0 00 00 E6"))));
    ASSERT_EQ(ctl->sendApdu(a), 0);
    EXPECT_EQ(reader->apduLimit.size(), 401u);
    EXPECT_EQ(conf(), "Virtual Reader=200:401\n");
    // The card refuses long answers: the size is lowered once and fixed, reading
    // goes on in smaller chunks.
    card->setMaxResponseSize(220);
    ASSERT_EQ(readFile(out, 0, 0), 0);
    EXPECT_EQ(out, pattern(600, 1));
    EXPECT_TRUE(reader->apduLimit.fixed());
    EXPECT_EQ(reader->apduLimit.size(), 200u);
    EXPECT_EQ(conf(), "Virtual Reader=200:200\n");
    // Another controller of the reader starts from what readers.conf says.
    ctl = std::make_unique<MW_Controller>();
    // Forgets the size in memory, so the fixed 200 expected below can only come from the stored
    // 200:200.
    reader->apduLimit = MW_ApduLimit();
    CardProfile::card_type type = CardProfile::CARD_DEFAULT;
    ASSERT_EQ(ctl->create(kReader, type, true, nullptr), 0);
    EXPECT_EQ(reader->apduLimit.size(), 200u);
    EXPECT_TRUE(reader->apduLimit.fixed());
}

TEST_F(VirtualCardTest, ResetMidCommandAndRemoval)
{
    ctltest::fixSize(reader, reader->apduLimit.size());
    bytes out;
    ASSERT_EQ(ctl->select({0x50, 0x31}, nullptr, {}, true), 0);
    // The reset hits the read after the file was selected. The read still has to return 0 with
    // bytes 5 to 14, and leave neither the reader locked nor a lock depth behind.
    card->resetAtNextCommand();
    ASSERT_EQ(readFile(out, 5, 10), 0);
    const bytes whole = pattern(600, 1);
    EXPECT_EQ(out, bytes(whole.begin() + 5, whole.begin() + 15));
    EXPECT_FALSE(reader->isLocked());
    EXPECT_EQ(ctl->getLockDepth(), 0);

    card->remove();
    // Forces the next read to go to the card, where the removal is noticed.
    ctl->getCardController()->getCardObjects().clear();
    EXPECT_EQ(readFile(out, 0, 4), MW_LIB_ERROR_CARD_REMOVED);
    EXPECT_EQ(ctl->state(false), MW_LIB_ERROR_NO_CARD);
    card->insert();
    EXPECT_EQ(ctl->state(false), 0);
    EXPECT_EQ(readFile(out, 0, 4), 0);
}

TEST_F(VirtualCardTest, CacheServesTheSameCardOnly)
{
    bytes out;
    // Reads the whole file once to fill the cache. The later part read must then leave the command
    // history empty.
    ASSERT_EQ(readFile(out, 0, 0), 0);
    card->clearHistory();
    ASSERT_EQ(readFile(out, 100, 50), 0);
    const bytes first = pattern(600, 1);
    EXPECT_EQ(out, bytes(first.begin() + 100, first.begin() + 150));
    EXPECT_TRUE(card->history().empty());

    // The card leaves: nothing is served while it is out, and another card of the
    // same model in the same reader gets none of the first card's files.
    card->remove();
    EXPECT_EQ(readFile(out, 100, 50), MW_LIB_ERROR_CARD_REMOVED);
    // The vector still held 50 bytes from the previous read; a failed read must not leave them
    // there.
    EXPECT_TRUE(out.empty());
    {
        auto l = card->lock();
        // The same card object plays the second card: same path and length, other contents. Byte
        // 100 was 45 with seed 1 and is 143 with seed 99, so stale data cannot pass. The block
        // releases the card's lock before insert.
        card->fs().find("3F00/5031")->data = pattern(600, 99);
    }
    card->insert();
    EXPECT_EQ(ctl->state(false), 0);
    ASSERT_EQ(readFile(out, 100, 50), 0);
    const bytes second = pattern(600, 99);
    EXPECT_EQ(out, bytes(second.begin() + 100, second.begin() + 150));
}

TEST_F(VirtualCardTest, PinsOnTheCard)
{
    using C = MW_Container;
    auto user = std::make_shared<C>();
    user->pin = std::make_unique<C::pin_record>();
    user->pin->reference = vcard::chipdoc::ChipDocHandler::DEFAULT_PIN_REF;
    user->pin->maxTries = user->pin->triesLeft = 3;
    // Copies the characters without the terminating zero.
    auto text = [](const char* s) { return bytes(s, s + std::strlen(s)); };

    // A wrong PIN costs one try, 3 to 2, and the container's record must agree with the card's own
    // counter.
    EXPECT_EQ(ctl->verifyPassword(user, text("000000"), MW_Controller::USER_PIN, false), MW_LIB_ERROR_WRONG_PIN);
    EXPECT_EQ(user->pin->triesLeft, pins->triesLeft(1));
    EXPECT_EQ(user->pin->triesLeft, 2);
    // With no PIN given and the last argument true, the call succeeds without using up a try: the
    // count stays at 2.
    EXPECT_EQ(ctl->verifyPassword(user, {}, MW_Controller::USER_PIN, true), 0);
    EXPECT_EQ(user->pin->triesLeft, 2);
    EXPECT_EQ(ctl->verifyPassword(user, text("123456"), MW_Controller::USER_PIN, false), 0);
    EXPECT_TRUE(user->flags & C::FLAG_LOGGED_IN);
    EXPECT_TRUE(pins->verified(1));
    EXPECT_EQ(user->pin->triesLeft, 3);
    // Logging out has to clear both the container's flag and the verified state on the card.
    EXPECT_EQ(ctl->logoutPassword(user, MW_Controller::USER_PIN), 0);
    EXPECT_FALSE(user->flags & C::FLAG_LOGGED_IN);
    EXPECT_FALSE(pins->verified(1));
    // Works straight after the logout, since the old PIN is passed along with the new one.
    EXPECT_EQ(ctl->changePassword(user, text("123456"), text("654321")), 0);
    EXPECT_EQ(ctl->verifyPassword(user, text("654321"), MW_Controller::USER_PIN, false), 0);
    EXPECT_FALSE(reader->isLocked());

    const std::string log = testkit::logMessages(MW_Logger::get()->logFilePath());
    // Proves that the VERIFY commands (INS 20) were logged at all; with an empty log the searches
    // below would pass without showing anything.
    ASSERT_NE(log.find("INS: 20"), std::string::npos);
    // Both PINs that were accepted are searched as text and as the hex of their ASCII digits, the
    // form a byte dump would show.
    for (const char* secret : {"123456", "654321", "000000", "31 32 33 34 35 36", "36 35 34 33 32 31"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
