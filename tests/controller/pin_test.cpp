// PIN operations through the controller and the base card controller's templates:
// verify (and its status form), logout, change and unblock, with the tries left and
// the container flags kept current, and no PIN in the log.

#include <functional>

#include "Data/Container/container.h"
#include "fixture.h"
#include "logger.h"
#include "testkit.h"

namespace ctltest {
namespace {

using C = MW_Container;

class PinTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        card.pins[1] = {hex("31 32 33 34"), 3, 3, 2};
        card.pins[2] = {hex("39 38 37 36 35 34 33 32"), 3, 3, 0};
        connect();
        user = container(1);
        puk = container(2);
    }
    static std::shared_ptr<C> container(uint8_t ref)
    {
        auto c = std::make_shared<C>();
        c->pin = std::make_unique<C::pin_record>();
        c->pin->reference = ref;
        c->pin->maxTries = 3;
        c->pin->triesLeft = 3;
        return c;
    }
    std::string logText() { return testkit::logMessages(MW_Logger::get()->logFilePath()); }

    std::shared_ptr<C> user, puk;
};

TEST_F(PinTest, TriesAndFlagsFollowTheCard)
{
    enum Op { Verify, Status, Logout, Change, VerifyPuk, Unblock };
    struct Step {
        const char* what;
        Op op;
        const char* pin;
        const char* newPin;
        long expected;
        int64_t tries;
        uint64_t set, clear;  // flags that must be set / clear afterwards
    } steps[] = {
        {"status of a fresh PIN", Status, "", "", 0, 3, 0, C::FLAG_LOGGED_IN | C::FLAG_LOCKED},
        {"wrong PIN", Verify, "0000", "", MW_LIB_ERROR_WRONG_PIN, 2, 0, C::FLAG_LOGGED_IN | C::FLAG_LOCKED},
        {"status reports the tries", Status, "", "", 0, 2, 0, C::FLAG_LOGGED_IN},
        {"right PIN", Verify, "1234", "", 0, 3, C::FLAG_LOGGED_IN, C::FLAG_LOCKED},
        {"status of a verified PIN", Status, "", "", 0, 3, C::FLAG_LOGGED_IN, 0},
        {"logout", Logout, "", "", 0, 3, 0, C::FLAG_LOGGED_IN},
        {"status after logout", Status, "", "", 0, 3, 0, C::FLAG_LOGGED_IN},
        {"change with a wrong PIN", Change, "9999", "5678", MW_LIB_ERROR_WRONG_PIN, 2, 0,
         C::FLAG_LOGGED_IN | C::FLAG_LOCKED},
        {"change", Change, "1234", "5678", 0, 3, 0, C::FLAG_LOGGED_IN},
        {"old PIN is gone", Verify, "1234", "", MW_LIB_ERROR_WRONG_PIN, 2, 0, C::FLAG_LOGGED_IN},
        {"second wrong", Verify, "1234", "", MW_LIB_ERROR_WRONG_PIN, 1, 0, C::FLAG_LOCKED},
        {"last try: blocked", Verify, "1234", "", MW_LIB_ERROR_PIN_BLOCKED, 0, C::FLAG_LOCKED, C::FLAG_LOGGED_IN},
        {"blocked even with the right PIN", Verify, "5678", "", MW_LIB_ERROR_PIN_BLOCKED, 0, C::FLAG_LOCKED, 0},
        {"unblock without the PUK", Unblock, "", "", MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED, 0, C::FLAG_LOCKED, 0},
        {"PUK", VerifyPuk, "98765432", "", 0, 0, C::FLAG_LOCKED, 0},
        {"unblock", Unblock, "", "", 0, 3, 0, C::FLAG_LOCKED},
        {"PIN works again", Verify, "5678", "", 0, 3, C::FLAG_LOGGED_IN, C::FLAG_LOCKED},
    };
    auto text = [](const char* s) { return bytes(s, s + std::strlen(s)); };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        long r = 0;
        switch (s.op) {
            case Verify: r = ctl->verifyPassword(user, text(s.pin), MW_Controller::USER_PIN, false); break;
            case Status: r = ctl->verifyPassword(user, {}, MW_Controller::USER_PIN, true); break;
            case Logout: r = ctl->logoutPassword(user, MW_Controller::USER_PIN); break;
            case Change: r = ctl->changePassword(user, text(s.pin), text(s.newPin)); break;
            case VerifyPuk: r = ctl->verifyPassword(puk, text(s.pin), MW_Controller::USER_PIN, false); break;
            case Unblock: r = ctl->unblockPassword(user, {}); break;
        }
        EXPECT_EQ(r, s.expected);
        EXPECT_EQ(user->pin->triesLeft, s.tries);
        EXPECT_EQ(user->flags & s.set, s.set);
        EXPECT_EQ(user->flags & s.clear, 0u);
        EXPECT_FALSE(reader->locked);
    }
    // Every PIN went to the card, none to the log.
    const std::string log = logText();
    ASSERT_NE(log.find("INS: 20"), std::string::npos) << "the log holds the VERIFY lines";
    ASSERT_NE(log.find("INS: 24"), std::string::npos) << "and the CHANGE lines";
    for (const char* secret :
         {"1234", "5678", "9999", "98765432", "31323334", "35363738", "3938373635343332", "31 32 33 34", "35 36 37 38"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The card is taken out right after it answered a PIN command: what it answered is the
// result, though the reader's transaction can no longer be ended after it.
TEST_F(PinTest, AnswerStandsWhenTheCardGoesRightAfterIt)
{
    auto text = [](const char* s) { return bytes(s, s + std::strlen(s)); };
    const struct {
        const char* what;
        uint8_t ins;  // the command after whose answer the card goes
        std::function<long()> op;
        long expected;
        const char* pinAfter;  // the user PIN the card holds then
        int triesAfter;
    } cases[] = {
        {"change", 0x24, [&] { return ctl->changePassword(user, text("1234"), text("5678")); }, 0, "5678", 3},
        {"change with a wrong PIN", 0x24, [&] { return ctl->changePassword(user, text("0000"), text("4321")); },
         MW_LIB_ERROR_WRONG_PIN, "5678", 2},
        {"unblock after the PUK",
         0x2C,
         [&] {
             const long puked = ctl->verifyPassword(puk, text("98765432"), MW_Controller::USER_PIN, false);
             return puked != 0 ? puked : ctl->unblockPassword(user, {});
         },
         0, "5678", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reader->leaveAfterIns = c.ins;
        EXPECT_EQ(c.op(), c.expected);
        EXPECT_EQ(reader->card, nullptr) << "the card went after its answer";
        EXPECT_EQ(card.pins[1].value, text(c.pinAfter));
        EXPECT_EQ(card.pins[1].tries, c.triesAfter);
        EXPECT_EQ(user->pin->triesLeft, c.triesAfter);
        // Back in the reader, for a controller of its own.
        reader->insertCard(&card);
        ctl = std::make_unique<MW_Controller>();
        connect();
    }
    EXPECT_NE(logText().find("Reader cannot unlock"), std::string::npos);
}

TEST_F(PinTest, UnknownReferenceAndMissingRecords)
{
    auto none = container(9);
    EXPECT_EQ(ctl->verifyPassword(none, bytes{0x31}, MW_Controller::USER_PIN, false), MW_LIB_ERROR_PIN_NOT_FOUND);
    EXPECT_EQ(none->pin->verifiedReference, 0);
    EXPECT_EQ(ctl->logoutPassword(none, MW_Controller::USER_PIN), MW_LIB_ERROR_PIN_NOT_FOUND);
    clearHistory();
    std::shared_ptr<C> null;
    EXPECT_EQ(ctl->verifyPassword(null, {}, MW_Controller::USER_PIN, true), MW_LIB_ERROR_NO_CONTAINER);
    auto bare = std::make_shared<C>();
    EXPECT_EQ(ctl->verifyPassword(bare, {}, MW_Controller::USER_PIN, true), MW_LIB_ERROR_PIN_NOT_FOUND);
    // The PUK container is looked up among the controller's containers.
    EXPECT_EQ(ctl->verifyPassword(user, {}, MW_Controller::USER_PUK, true), MW_LIB_ERROR_PIN_NOT_FOUND);
    EXPECT_TRUE(card.commands.empty());
}

TEST_F(PinTest, StatusOfAllContainers)
{
    card.pins[1].tries = 1;
    std::vector<std::shared_ptr<C>> list = {user, puk, std::make_shared<C>()};
    EXPECT_EQ(ctl->statusContainers(list, true), 0);
    EXPECT_EQ(user->pin->triesLeft, 1);
    EXPECT_EQ(puk->pin->triesLeft, 3);
    for (auto& c : list) EXPECT_TRUE(c->flags & C::FLAG_DEFAULT);
}

}  // namespace
}  // namespace ctltest
