// PINs of the KELVANOR_SARV card on the virtual card: tries counted, block and
// unblock with the PUK, the reuse check against the card's PIN History file and its
// rotation (digests checked with OpenSSL), activation, and the PIN files kept out of
// every cache.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <cstdlib>
#include <functional>

#include "CardController/cardcontrollerkelvanorsarv.h"
#include "Common/errors.h"
#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "factory.h"
#include "harness.h"
#include "logger.h"
#include "paths/paths.h"
#include "sarv.h"
#include "vcard.h"
#include "vcard_reader.h"

namespace {

using bytes = std::vector<uint8_t>;
const std::string kReader = "Virtual Reader 00";

bytes text(const std::string& s)
{
    // The characters go out as they stand, with no padding and no terminator, so "1234" gives the
    // four bytes 31 32 33 34.
    return bytes(s.begin(), s.end());
}

bytes sha256(const std::string& s)
{
    // 32 bytes is the size of a SHA-256 digest and of one block in the history file, so results
    // compare directly with what history() returns.
    bytes d(32);
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

// Each test calls start() itself, first, because the card's configuration differs from test to
// test; until then the pointers are null. Tests drive the library through ctl and compare its
// answers with the state the card keeps, read through card and sarv.
class SarvPinTest : public ::testing::Test {
protected:
    // It returns void because the ASSERT macros can only be used in functions that do.
    void start(const vcard::sarv::Config& config)
    {
        root = ctltest::freshRoot();
        // Every category but the byte buffers' own entry and exit trace (a pair of lines
        // for each byte of every dump, names and no contents: most of the time spent).
        MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS | MW_LOG_OPT_DEBUG | MW_LOG_OPT_DUMP_ALL, ~MW_LOG_BYTES);
        card = std::make_unique<vcard::VirtualCard>("KELVANOR_SARV");
        sarv = vcard::sarv::install(*card, config);
        // The reader gets a raw pointer, so card must stay alive until TearDown detaches it.
        MW_VCardReader::attach(kReader, card.get());
        MW_Factory::getReadersList(false, true);
        ASSERT_NE(MW_Factory::createReader(kReader), nullptr);
        ctl = std::make_unique<MW_Controller>();
        CardProfile::card_type type = CardProfile::CARD_DEFAULT;
        ASSERT_EQ(ctl->create(kReader, type, true, nullptr), 0);
        ASSERT_EQ(ctl->getContainers(list, true), 0);
        // The tests rely on this order: list[0] is the container of the user PIN and list[1] that
        // of the PUK.
        ASSERT_EQ(list.size(), 2u);
        ASSERT_EQ(ctl->performSecureConnection(), 0);
    }
    void TearDown() override
    {
        // The log is copied while the test's root is still set, before the directory is removed
        // below.
        if (HasFailure() && std::getenv("SARV_KEEP_LOG")) {
            std::error_code ignored;
            std::filesystem::copy_file(kelvanor::paths::logsDir() + "/spdlog.log", "/tmp/sarv_fail.log",
                                       std::filesystem::copy_options::overwrite_existing, ignored);
        }
        // The controller goes first, while its reader is still attached and the card behind it
        // still exists.
        ctl.reset();
        MW_VCardReader::detach(kReader);
        kelvanor::paths::setRoot("");
        // The root is empty when start() never ran, and then there is nothing to remove. The
        // error_code overload keeps a failed removal from throwing.
        if (!root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }
    // The digests in DC 01 as the card holds them, after the 6-byte header.
    std::vector<bytes> history()
    {
        // A missing file gives an empty list, through the check of f in the loop condition.
        const vcard::File* f = card->fs().find("3F00/5000/DC01");
        std::vector<bytes> out;
        // With three slots the file has 6 + 3 * 32 = 102 bytes: blocks start at 6, 38 and 70, and
        // the loop ends at 102. A tail shorter than 32 bytes is left out.
        for (size_t at = 6; f && at + 32 <= f->data.size(); at += 32)
            out.emplace_back(f->data.begin() + static_cast<long>(at), f->data.begin() + static_cast<long>(at + 32));
        return out;
    }
    bool pinFileCached(uint8_t low)
    {
        MW_CardObject o = ctl->getCardController()->getCardObjects().getObject(
            MW_CardObject::TYPE_FILE, {0xDC, low}, {}, MW_CardControllerKelvanorSarv::generic_aid);
        return o.type != MW_CardObject::TYPE_NONE;
    }
    // Counts over the card's whole command history, so callers compare the value before and after
    // a step. The second byte of a command APDU is its instruction, and 0x24 is CHANGE REFERENCE
    // DATA.
    size_t changesSent()
    {
        size_t n = 0;
        for (const auto& e : card->history())
            if (e.command.size() > 1 && e.command[1] == 0x24) ++n;
        return n;
    }

    std::string root;
    std::unique_ptr<vcard::VirtualCard> card;
    std::shared_ptr<vcard::sarv::SarvCard> sarv;
    std::unique_ptr<MW_Controller> ctl;
    std::vector<std::shared_ptr<MW_Container>> list;
};

TEST_F(SarvPinTest, TriesAreCountedAndThePukUnblocks)
{
    start({});
    auto pin = list[0];
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(ctl->verifyPassword(pin, text("0000"), MW_Controller::USER_PIN, false), 0);
        // The library's own count must follow the card: 2, 1, then 0 tries left.
        EXPECT_EQ(pin->pin->triesLeft, 3 - i);
    }
    // Even the right PIN is refused now, since no try is left.
    EXPECT_EQ(ctl->verifyPassword(pin, text("1234"), MW_Controller::USER_PIN, false), MW_LIB_ERROR_PIN_BLOCKED);
    ASSERT_EQ(ctl->unblockPassword(pin, text("12345678"), text("4321"), true), 0);
    EXPECT_EQ(ctl->verifyPassword(pin, text("4321"), MW_Controller::USER_PIN, false), 0);
    EXPECT_EQ(pin->pin->triesLeft, 3);
    EXPECT_EQ(history().front(), sha256("4321")) << "the PIN set by the unblock enters the history";
}

// Either form of the unblock spends none of the PUK's tries on the new PIN (8 digits, as
// long as the PUK) and leaves the PUK logged out on the card: a bare RESET RETRY COUNTER
// afterwards is refused, and repeating it costs the PUK nothing.
TEST_F(SarvPinTest, UnblockPresentsOnlyThePukAsThePukAndLogsItOut)
{
    start({});
    auto pin = list[0];
    auto puk = list[1];
    const int pukTries = sarv->config().pukTries;
    struct Case {
        const char* what;
        const char* newPin;
        std::function<long()> unblock;
    };
    // The lambdas capture by reference and run only in the loop below, so each unblock happens
    // after the PIN has been blocked for its case.
    const Case cases[] = {
        {"PUK and new PIN", "4321", [&] { return ctl->unblockPassword(pin, text("12345678"), text("4321"), true); }},
        {"new PIN after the PUK was verified", "56785678",
         [&] {
             long r = ctl->verifyPassword(pin, text("12345678"), MW_Controller::USER_PUK, false);
             // A failed PUK check is returned at once, so it can't be mistaken for a failure of
             // the reset.
             return r != 0 ? r : ctl->unblockPassword(pin, text("56785678"), true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The results are ignored here; the card's own counter, checked next, shows that the PIN
        // is blocked.
        for (int i = 0; i < 3; ++i) ctl->verifyPassword(pin, text("0000"), MW_Controller::USER_PIN, false);
        ASSERT_EQ(sarv->objects().triesLeft(vcard::sarv::PIN_REF), 0);
        ASSERT_EQ(c.unblock(), 0);
        EXPECT_EQ(sarv->objects().triesLeft(vcard::sarv::PUK_REF), pukTries);
        EXPECT_FALSE(sarv->objects().verified(vcard::sarv::PUK_REF));
        EXPECT_FALSE(ctl->isLogin(puk));
        for (int i = 0; i < 2; ++i) {
            EXPECT_NE(ctl->unblockPassword(pin, text("99999999"), true), 0) << "a reset without the PUK";
            EXPECT_EQ(sarv->objects().triesLeft(vcard::sarv::PUK_REF), pukTries);
        }
        // This also shows that the refused resets did not replace the PIN with 99999999.
        EXPECT_EQ(ctl->verifyPassword(pin, text(c.newPin), MW_Controller::USER_PIN, false), 0);
        // The next case starts with the PIN logged out.
        ASSERT_EQ(ctl->logoutPassword(pin, MW_Controller::USER_PIN), 0);
    }
}

TEST_F(SarvPinTest, ReusedPinsAreRefusedWithinTheHistoryDepthAndTheFileRotates)
{
    vcard::sarv::Config config;
    config.historyDepth = 2;
    config.historySlots = 3;
    start(config);
    auto pin = list[0];
    ASSERT_EQ(pin->pin->historyDepth, 2);
    ASSERT_EQ(ctl->changePassword(pin, text("1234"), text("1111")), 0);
    ASSERT_EQ(ctl->changePassword(pin, text("1111"), text("2222")), 0);
    // The newest digest comes first. The third slot lies beyond the depth of two and stays zero.
    EXPECT_EQ(history(), (std::vector<bytes>{sha256("2222"), sha256("1111"), bytes(32, 0)}));

    struct Case {
        const char* pin;
        long result;
    };
    // 2222 is the current PIN and 1111 the one before it, so both lie within the depth.
    for (const Case& c : {Case{"1111", MW_LIB_ERROR_PIN_REUSED}, Case{"2222", MW_LIB_ERROR_PIN_REUSED}}) {
        SCOPED_TRACE(c.pin);
        const size_t before = changesSent();
        EXPECT_EQ(ctl->changePassword(pin, text("2222"), text(c.pin)), c.result);
        EXPECT_EQ(changesSent(), before) << "no CHANGE REFERENCE DATA after a reuse";
        // The refused change leaves the PIN logged out, although the old PIN given was right.
        EXPECT_FALSE(pin->flags & MW_Container::FLAG_LOGGED_IN);
    }
    // 2222 still works as the old PIN, so the refusals changed nothing; this change pushes 1111
    // out.
    ASSERT_EQ(ctl->changePassword(pin, text("2222"), text("3333")), 0);
    EXPECT_EQ(history(), (std::vector<bytes>{sha256("3333"), sha256("2222"), bytes(32, 0)}));
    // 1111 is now beyond the depth of two.
    EXPECT_EQ(ctl->changePassword(pin, text("3333"), text("1111")), 0);
    EXPECT_EQ(ctl->verifyPassword(pin, text("1111"), MW_Controller::USER_PIN, false), 0);
    EXPECT_FALSE(pinFileCached(0x00));
    EXPECT_FALSE(pinFileCached(0x01));
}

TEST_F(SarvPinTest, StaleDigestsBeyondTheDepthDoNotCountAndAreZeroed)
{
    vcard::sarv::Config config;
    config.historyDepth = 1;
    config.historySlots = 3;
    start(config);
    // Blocks left over from a deeper history.
    vcard::File* f = card->fs().find("3F00/5000/DC01");
    ASSERT_NE(f, nullptr);
    const bytes old = sha256("5555");
    // Offset 6 + 32 = 38 is the second slot, the first one beyond a depth of one.
    std::copy(old.begin(), old.end(), f->data.begin() + 6 + 32);
    auto pin = list[0];
    ASSERT_EQ(ctl->changePassword(pin, text("1234"), text("5555")), 0) << "a digest beyond the depth is no reuse";
    // The stale copy in the second slot is gone: the first block is the digest of the PIN just
    // set.
    EXPECT_EQ(history(), (std::vector<bytes>{sha256("5555"), bytes(32, 0), bytes(32, 0)}));
}

TEST_F(SarvPinTest, ActivationClearsTheTransportMarker)
{
    vcard::sarv::Config config;
    config.activated = false;
    start(config);
    auto pin = list[0];
    ASSERT_TRUE(pin->flags & MW_Container::FLAG_NOT_ACTIVATED_SARV);
    ASSERT_FALSE(sarv->activated());
    // The new PIN comes first here and the transport PIN second, the reverse of changePassword.
    ASSERT_EQ(ctl->activeContainer(pin, text("8642"), text("1234"), false), 0);
    EXPECT_TRUE(sarv->activated());
    // The flag is cleared on the container already held, without listing the containers again.
    EXPECT_FALSE(pin->flags & MW_Container::FLAG_NOT_ACTIVATED_SARV);
    EXPECT_EQ(ctl->verifyPassword(pin, text("8642"), MW_Controller::USER_PIN, false), 0);
}

}  // namespace
