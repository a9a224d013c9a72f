// PIN operations through the facade: password kinds, lengths against the PIN
// record, PUK and Admin-PIN targets, container reset, and the PIN-pad path on a
// scripted reader that reports a PIN pad.
#include <algorithm>
#include <functional>

#include "Common/errors.h"
#include "apdu.h"
#include "driver_fixture.h"
#include "factory.h"

using namespace drvtest;

namespace {

class PinTest : public DriverTest {
protected:
    // DriverTest::SetUp must come first because open and addKeys build on the base fixture. A
    // failed ASSERT in here keeps the test body from running, so the tests need no null checks on
    // driver, user or puk.
    void SetUp() override
    {
        DriverTest::SetUp();
        driver = open("Pin Reader 00", card, &scripted);
        user = addKeys(scripted, makeEc("P-256"), MW_Object::KEY_EC).container;
        puk = std::make_shared<MW_Container>();
        puk->name = "PUK";
        puk->flags = MW_Container::FLAG_PUK;
        puk->pin = std::make_unique<MW_Container::pin_record>();
        puk->pin->reference = 2;
        // Equal bounds make eight digits the one accepted PUK length. The tables rely on it: a
        // seven-digit PUK and a four-digit new PUK are both refused, although four digits would do
        // for the user PIN.
        puk->pin->minLength = puk->pin->maxLength = 8;
        puk->pin->triesLeft = puk->pin->maxTries = 3;
        // This is only the address of a record that the PUK container owns. The fixture's puk
        // member keeps that container alive, so the pointer stays good while user is in use.
        user->puk = puk->pin.get();
        scripted->script.push_back(puk);
        std::vector<container_ptr> list;
        ASSERT_EQ(driver->getContainers(list, false), 0);
    }
    // Declared before driver so that it is destroyed after it: members go in reverse order, and
    // the driver may still talk to the card while it closes.
    ctltest::MiniCard card;
    ScriptedCardController* scripted = nullptr;
    std::unique_ptr<Driver> driver;
    container_ptr user, puk;
};

TEST_F(PinTest, KindsAndLengthsAreCheckedBeforeTheCard)
{
    // The field stored tells whether the refusal also lands in driver->lastResult. Verify and
    // logout with an unknown user type return -1102 and leave lastResult alone, while
    // initContainer returns the same code and does store it. In the row that changes the PUK, the
    // old value has its eight digits and passes, and the new value "1234" fails because the last
    // argument, true, selects the PUK's record of exactly 8 instead of the PIN's.
    struct Row {
        const char* what;
        std::function<long()> call;
        long code;
        const char* message;
        bool stored;
    } rows[] = {
        {"user type 3", [&] { return driver->verifyPassword(user, text("1234"), static_cast<Driver::user_type>(3)); },
         -1102, "Unknown type of password", false},
        {"logout with user type 0", [&] { return driver->logoutPassword(user, static_cast<Driver::user_type>(0)); },
         -1102, "Unknown type of password", false},
        {"PIN too short", [&] { return driver->verifyPassword(user, text("123"), Driver::USER_PIN); }, -2310,
         "PIN length is wrong", true},
        {"PIN too long", [&] { return driver->verifyPassword(user, text("123456789"), Driver::USER_PIN); }, -2310,
         "PIN length is wrong", true},
        {"no Admin PIN", [&] { return driver->verifyPassword(user, text("1234"), Driver::USER_ADMIN_PIN); }, -2311,
         "Cannot find Admin PIN", true},
        {"no PUK for the PUK itself", [&] { return driver->verifyPassword(puk, text("98765432"), Driver::USER_PUK); },
         -2311, "Cannot find PUK", true},
        {"change: empty old PIN without PIN pad", [&] { return driver->changePassword(user, {}, text("5678"), false); },
         -2310, "PIN length is wrong", true},
        {"change: new PIN too short", [&] { return driver->changePassword(user, text("1234"), text("12"), false); },
         -2310, "New PIN length is wrong", true},
        {"change of the PUK is checked against the PUK's record",
         [&] { return driver->changePassword(user, text("98765432"), text("1234"), true); }, -2310,
         "New PIN length is wrong", true},
        {"unblock: PUK too short", [&] { return driver->unblockPassword(user, text("1234567"), text("1234"), true); },
         -2310, "New PIN length is wrong", true},
        {"unblock: empty new PIN", [&] { return driver->unblockPassword(user, {}, true); }, -2310,
         "New PIN length is wrong", true},
        {"reset with user type 3",
         [&] { return driver->initContainer(user, text("1234"), text("label"), static_cast<Driver::user_type>(3)); },
         -1102, "Unknown type of password", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The value 4711 is none of the codes in the table, so finding it afterwards proves that
        // the call did not write lastResult.
        driver->lastResult = 4711;
        card.commands.clear();
        // Several rows expect the same message. Searching the log only from this mark keeps the
        // text of an earlier row from satisfying a later one.
        const size_t mark = logMark();
        EXPECT_EQ(r.call(), r.code);
        EXPECT_EQ(driver->lastResult, r.stored ? r.code : 4711);
        EXPECT_TRUE(card.commands.empty());
        EXPECT_NE(logSince(mark).find(r.message), std::string::npos);
    }
}

// The facade's copies of PINs, PUKs and activation codes hold zeros once a call is over.
// Each value is moved into its parameter, so the test knows the buffer; the parameters
// themselves end with the full expression (the platform's ABI), after the check.
TEST_F(PinTest, SecretCopiesAreWipedWhenTheCallReturns)
{
    // Holds the address and size of a vector's storage, taken before the move. Moving a vector
    // hands its storage on without copying, so data then points into the callee's parameter, while
    // the local vector can no longer be used to reach those bytes.
    struct Buffer {
        const uint8_t* data;
        size_t size;
        explicit Buffer(const bytes& b) : data(b.data()), size(b.size()) {}
        bool zero() const
        {
            return std::all_of(data, data + size, [](uint8_t x) { return x == 0; });
        }
    };
    struct Row {
        const char* what;
        std::function<bool()> wiped;
    } rows[] = {
        {"verify",
         [&] {
             bytes pin = text("1234");
             Buffer b(pin);
             // The comma operator finishes the call first and then runs zero() in the same full
             // expression. Split into two statements, the check could read memory that is already
             // freed. The call's return code is dropped, so the row tests the wiping whatever the
             // outcome.
             return (driver->verifyPassword(user, std::move(pin), Driver::USER_PIN), b.zero());
         }},
        {"change",
         [&] {
             bytes oldPin = text("1234"), newPin = text("5678");
             Buffer a(oldPin), b(newPin);
             // Both the old and the new value have to be zero; wiping only one of them fails the
             // row.
             return (driver->changePassword(user, std::move(oldPin), std::move(newPin), false), a.zero() && b.zero());
         }},
        {"unblock with the PUK",
         [&] {
             bytes pukValue = text("98765432"), newPin = text("4321");
             Buffer a(pukValue), b(newPin);
             return (driver->unblockPassword(user, std::move(pukValue), std::move(newPin), true), a.zero() && b.zero());
         }},
        {"unblock",
         [&] {
             bytes newPin = text("4321");
             Buffer b(newPin);
             // This overload takes no PUK, so the new PIN is the only secret to follow.
             return (driver->unblockPassword(user, std::move(newPin), true), b.zero());
         }},
        {"activation",
         [&] {
             bytes newPin = text("8642"), code = text("135790");
             Buffer a(newPin), b(code);
             // The new PIN comes before the activation code in this call, and both buffers are
             // followed.
             return (driver->activeContainer(user, std::move(newPin), std::move(code), false), a.zero() && b.zero());
         }},
        {"channel with a CAN",
         [&] {
             bytes can = text("123456");
             Buffer b(can);
             return (driver->performSecureConnection(std::move(can), DRIVER::PASSWORD_CAN), b.zero());
         }},
    };
    // The rows share one driver and one card and run in order. As each ignores the result of its
    // call, none depends on the PIN that an earlier row left behind.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_TRUE(r.wiped());
    }
}

// One continuous sequence in which each step needs the card state left by the step before: the PIN
// is 1234 at first, 5678 after the change, blocked after three wrong entries, and 4321 after the
// unblocking.
TEST_F(PinTest, VerifyChangeUnblockOnTheCard)
{
    EXPECT_EQ(driver->verifyPassword(user, text("0000"), Driver::USER_PIN), MW_LIB_ERROR_WRONG_PIN);
    // One wrong entry takes the count from 3 to 2, and the driver writes it into the shared
    // container record, where the caller sees it.
    EXPECT_EQ(user->pin->triesLeft, 2);
    EXPECT_EQ(driver->verifyPassword(user, text("1234"), Driver::USER_PIN), 0);
    EXPECT_TRUE(driver->isLogin(user));
    EXPECT_EQ(driver->logoutPassword(user, Driver::USER_PIN), 0);
    EXPECT_FALSE(driver->isLogin(user));
    EXPECT_EQ(driver->changePassword(user, text("1234"), text("5678"), false), 0);
    // A wrong PIN at the reset stops before the card resets anything.
    EXPECT_EQ(driver->initContainer(user, text("1234"), text("label"), Driver::USER_PIN), MW_LIB_ERROR_WRONG_PIN);
    // The current PIN gets past the verification, and only then does the reset end as not
    // supported. Together with the refusal of the old 1234 this also shows that the change took
    // effect.
    EXPECT_EQ(driver->initContainer(user, text("5678"), text("label"), Driver::USER_PIN), MW_LIB_ERROR_NOT_SUPPORTED);
    // Blocked, then unblocked with the PUK verified first.
    for (int i = 0; i < 3; ++i) driver->verifyPassword(user, text("0000"), Driver::USER_PIN);
    EXPECT_TRUE(driver->isLock(user));
    EXPECT_EQ(driver->verifyPassword(user, text("98765432"), Driver::USER_PUK), 0);
    // No PUK is passed here, so the call relies on the PUK verification just before it.
    EXPECT_EQ(driver->unblockPassword(user, text("4321"), true), 0);
    EXPECT_FALSE(driver->isLock(user));
    EXPECT_EQ(driver->verifyPassword(user, text("4321"), Driver::USER_PIN), 0);
}

TEST_F(PinTest, RefusedTransmissionsAreTriedThreeTimesAtMost)
{
    // Counts the VERIFY commands the card received: the second byte of a command is its INS, and
    // 0x20 is VERIFY. The size check guards the index, and other commands do not disturb the
    // count.
    auto verifies = [&] {
        size_t n = 0;
        for (const auto& c : card.commands)
            if (c.size() > 1 && c[1] == 0x20) ++n;
        return n;
    };
    card.commands.clear();
    // Each entry replaces the card's answer to one command. With three entries every permitted
    // attempt is refused; a fourth would find the list empty and succeed, so the error code and
    // the count of 3 together prove the limit.
    card.failNext = {0x6982, 0x6982, 0x6982};
    EXPECT_EQ(driver->verifyPassword(user, text("1234"), Driver::USER_PIN), MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED);
    EXPECT_EQ(verifies(), 3u);
    // The counter has to be back at 0 even after a failure, so that the retries of one call do not
    // use up those of the next.
    EXPECT_EQ(driver->getController().retransmitCount, 0);
    card.commands.clear();
    card.failNext = {0x6982};
    EXPECT_EQ(driver->verifyPassword(user, text("1234"), Driver::USER_PIN), 0);
    // The first attempt takes the single refusal and the second reaches the card's normal answer,
    // hence two commands and success.
    EXPECT_EQ(verifies(), 2u);
    EXPECT_EQ(driver->getController().getLockDepth(), 0);
}

// A reader with a PIN pad: its PIN entry answers with the scripted reader code;
// on success the card's answer is 90 00 (or 63 C2 for a wrong PIN).
class PinpadReader : public ctltest::CardReader {
public:
    static int next;
    static int entries;
    static uint16_t sw;
    // The status word is written only when the reader reports success. With a reader error the
    // APDU keeps its old status bytes, since no card answer exists. For example, sw 0x63C2 is
    // split into SW1 63 and SW2 C2.
    static int answer(MW_APDU& apdu)
    {
        ++entries;
        if (next == 0) {
            apdu.setSW1(static_cast<unsigned char>(sw >> 8));
            apdu.setSW2(static_cast<unsigned char>(sw & 0xFF));
        }
        return next;
    }
    int verifyPassword(MW_APDU& apdu, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long) override
    {
        return answer(apdu);
    }
    int changePassword(MW_APDU& apdu, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long, bool) override
    {
        return answer(apdu);
    }
    int unblockPassword(MW_APDU& apdu, const std::shared_ptr<MW_Container>&, unsigned long, unsigned long, bool,
                        bool) override
    {
        return answer(apdu);
    }
};
int PinpadReader::next = 0;
int PinpadReader::entries = 0;
// The row with reader code 0 relies on this start value, because the test does not set sw until
// after the table.
uint16_t PinpadReader::sw = 0x9000;

// Adds only the reader listing. It is the object the factory asks for names, while the readers
// themselves come from the creation function registered next to it.
class PinpadLister : public PinpadReader {
public:
    std::map<std::string, std::vector<unsigned char>> getReadersList(bool, bool) override
    {
        return {{"Pinpad Reader 00", {}}};
    }
};

TEST_F(PinTest, PinPadEntryAndItsResults)
{
    MW_Factory::addDriverObject(0x41, std::make_unique<PinpadLister>(),
                                [] { return std::shared_ptr<MW_Reader>(std::make_shared<PinpadReader>()); });
    MW_Factory::getReadersList(false, true);
    // The cast gives null if the factory made some other kind of reader, and the assertion then
    // stops the test before the pointer is used. The pointer is not owned here.
    auto* reader = dynamic_cast<PinpadReader*>(MW_Factory::createReader("Pinpad Reader 00"));
    ASSERT_NE(reader, nullptr);
    ctltest::MiniCard padCard;
    padCard.pins[1] = {text("1234"), 3, 3, 0};
    // The card and the PIN-pad flag are set before the Driver is built, because the Driver reaches
    // this same reader object by its name.
    reader->card = &padCard;
    reader->pinpad = true;
    Driver pad("Pinpad Reader 00", CardProfile::CARD_DEFAULT, true, nullptr);
    ASSERT_EQ(pad.lastResult, 0);
    EXPECT_TRUE(pad.isPinPad());
    auto s = std::make_unique<ScriptedCardController>(&pad.getController());
    // The script holds the fixture's own container, not a copy, so the tries that this second
    // Driver records show up in user->pin.
    s->script = {user};
    pad.getController().setCardController(std::move(s));
    std::vector<container_ptr> list;
    ASSERT_EQ(pad.getContainers(list, true), 0);

    struct Row {
        int readerCode;
        long expected;
    } rows[] = {
        {0, 0},
        {MW_READER_ERROR_PIN_LENGTH, MW_LIB_ERROR_WRONG_PIN_LENGTH},
        {MW_READER_ERROR_PIN_MISMATCH, MW_LIB_ERROR_PIN_MISMATCH},
        {MW_READER_ERROR_TIMEOUT, MW_LIB_ERROR_PINPAD_TIMEOUT},
        {MW_READER_ERROR_CANCELLED, MW_LIB_ERROR_PINPAD_CANCELLED},
        {MW_READER_ERROR_NO_CARD, MW_LIB_ERROR_NO_CARD},
        {MW_READER_ERROR_END_TRANSACTION, MW_LIB_ERROR_GENERAL},  // no reader code leaks out as a library code
    };
    // Empty PINs send the entry to the PIN pad, where a reader without one refuses them by length.
    // Three calls must give exactly three entries, so a failed entry is not repeated, and the
    // reader must be unlocked after errors as well.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.readerCode);
        PinpadReader::next = r.readerCode;
        PinpadReader::entries = 0;
        EXPECT_EQ(pad.verifyPassword(user, {}, Driver::USER_PIN), r.expected);
        EXPECT_EQ(pad.changePassword(user, {}, {}, false), r.expected);
        EXPECT_EQ(pad.unblockPassword(user, {}, true), r.expected);
        EXPECT_EQ(PinpadReader::entries, 3);
        EXPECT_FALSE(reader->locked);
    }
    // The card's answer after the entry decides: a wrong PIN counts down.
    PinpadReader::next = 0;
    // In 63 Cx the low four bits are the tries left, so 63 C2 means a wrong PIN with 2 remaining.
    PinpadReader::sw = 0x63C2;
    EXPECT_EQ(pad.verifyPassword(user, {}, Driver::USER_PIN), MW_LIB_ERROR_WRONG_PIN);
    EXPECT_EQ(user->pin->triesLeft, 2);
    // A PIN given by the caller does not go to the PIN pad.
    PinpadReader::entries = 0;
    // The scripted pad answer is still 63 C2, so success can only come from padCard, whose PIN is
    // 1234.
    EXPECT_EQ(pad.verifyPassword(user, text("1234"), Driver::USER_PIN), 0);
    EXPECT_EQ(PinpadReader::entries, 0);
}

}  // namespace
