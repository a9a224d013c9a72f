// The token-slot reader over the in-memory slot manager.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Reader/readerctk.h"
#include "apdu.h"
#include "ctk/slots_fake.h"

namespace {

using kelvanor::ctk::FakeSlotManager;
using Bytes = std::vector<unsigned char>;

// Exercises MW_ReaderCTK against an in-memory slot manager that the fixture installs as the
// default one. A reader is used in a fixed order: getReadersList() refreshes a slot list shared by
// all reader objects, init() binds to a name in that list, initCard() prepares the card, and then
// commands are sent, with lock() and unlock() around a session. The tests change slots, cards and
// replies behind the reader's back and check which error code each step reports.
const Bytes kTovuAtr = {0x3B, 0xD7, 0x18, 0xFF, 0x81, 0x91, 0xFE, 0x1F, 0xC3,
                        0x5A, 0x4F, 0x4C, 0x54, 0x43, 0x42, 0x31, 0x3F};
// Listing expects this card's slot to be listed but not to count as supported.
const Bytes kSarvShortAtr = {0x3B, 0xDC, 0x18, 0xFF, 0x8F, 0x91, 0xFE, 0x1F, 0xC3, 0x80, 0x73,
                             0xC8, 0x21, 0x1A, 0x66, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
const Bytes kOtherAtr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F};

// Answers every command with its own header bytes and 90 00.
std::vector<uint8_t> echo(const std::vector<uint8_t>& c)
{
    // Copies at most four bytes, so a shorter command is not read past its end. 00 A4 04 0C comes
    // back as 00 A4 04 0C 90 00.
    std::vector<uint8_t> r(c.begin(), c.begin() + std::min<size_t>(4, c.size()));
    r.push_back(0x90);
    r.push_back(0x00);
    return r;
}

class CtkReaderTest : public ::testing::Test {
protected:
    // The slot list and the timeouts are static and outlive a test, so both are set afresh here;
    // WaitsAreBounded, for one, leaves the timeouts at 50 ms.
    void SetUp() override
    {
        slots = std::make_shared<FakeSlotManager>();
        kelvanor::ctk::setDefaultManager(slots);
        MW_ReaderCTK::clearSlotList();
        MW_ReaderCTK::setReplyTimeouts(std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                                       std::chrono::milliseconds(5000));
    }
    void TearDown() override
    {
        // Emptied before the manager is dropped, so that no record from this test's slots is
        // carried into the next test.
        MW_ReaderCTK::clearSlotList();
        kelvanor::ctk::setDefaultManager(nullptr);
    }
    // A reader bound to `name` with its card prepared.
    std::unique_ptr<MW_ReaderCTK> connected(const std::string& name)
    {
        auto r = std::make_unique<MW_ReaderCTK>();
        // init() refuses a name that no refresh has seen, so the list is refreshed first.
        r->getReadersList(false, true);
        EXPECT_EQ(r->init(name), 0);
        EXPECT_EQ(r->initCard(nullptr, true, nullptr), 0);
        return r;
    }
    static int send(MW_Reader& r, MW_APDU& apdu) { return r.sendAPDU(apdu); }

    std::shared_ptr<FakeSlotManager> slots;
};

// The first flag asks for supported cards only, but the second, when true, overrides it: (true,
// true) still gives all five slots, and only (true, false) filters.
TEST_F(CtkReaderTest, Listing)
{
    slots->addSlot("Empty Slot");
    slots->insertCard("Tovu Slot", kTovuAtr, echo);
    slots->insertCard("Other Slot", kOtherAtr, echo);
    slots->insertCard("Mute Slot", kTovuAtr, echo, kelvanor::ctk::SLOT_MUTE_CARD);
    slots->insertCard("Short Sarv Slot", kSarvShortAtr, echo);
    MW_ReaderCTK enumerator;
    auto all = enumerator.getReadersList(false, true);
    EXPECT_EQ(all.size(), 5u);
    EXPECT_TRUE(all["Empty Slot"].empty());
    EXPECT_EQ(enumerator.getReadersList(false, false).size(), 5u);
    EXPECT_EQ(enumerator.getReadersList(true, true).size(), 5u);
    // One of five remains: the others are empty, hold an unsupported ATR, or, for the mute slot,
    // have the right ATR but a card that cannot be used.
    auto supported = enumerator.getReadersList(true, false);
    ASSERT_EQ(supported.size(), 1u);
    EXPECT_EQ(supported.begin()->first, "Tovu Slot");
    EXPECT_EQ(supported.begin()->second, kTovuAtr);

    // A slot gone between the name list and the slot query is not listed.
    slots->hideOnQuery("Tovu Slot", true);
    EXPECT_EQ(enumerator.getReadersList(false, true).count("Tovu Slot"), 0u);
    slots->removeSlot("Other Slot");
    // Five slots less the hidden one and the removed one.
    EXPECT_EQ(enumerator.getReadersList(false, true).size(), 3u);
}

TEST_F(CtkReaderTest, BindingAndState)
{
    slots->insertCard("Tovu Slot", kTovuAtr, echo);
    MW_ReaderCTK reader;
    EXPECT_EQ(reader.init(""), MW_READER_ERROR_EMPTY_NAME);
    // Listed by the platform, but not yet seen by a refresh.
    EXPECT_EQ(reader.init("Tovu Slot"), MW_READER_ERROR_NOT_IN_LIST);
    reader.getReadersList(false, true);
    EXPECT_EQ(reader.init("Tovu Slot"), 0);
    EXPECT_EQ(reader.getReaderName(), "Tovu Slot");

    // 0x100 stands for a bit that state() does not own. The call must swap the card bits and leave
    // this one as it was.
    int flags = MW_READER_STATE_NO_CARD | 0x100;
    EXPECT_EQ(reader.state(flags, 100), 0);
    EXPECT_EQ(flags, MW_READER_STATE_CARD | 0x100);
    // An empty or mute slot has no usable card.
    slots->removeCard("Tovu Slot");
    // There is no refresh or new init() since the card left, so state() has to ask the slot itself
    // rather than rely on what was listed.
    EXPECT_EQ(reader.state(flags, 100), 0);
    EXPECT_EQ(flags, MW_READER_STATE_NO_CARD | 0x100);
    slots->insertCard("Tovu Slot", kTovuAtr, echo, kelvanor::ctk::SLOT_MUTE_CARD);
    EXPECT_EQ(reader.state(flags, 100), 0);
    EXPECT_EQ(flags, MW_READER_STATE_NO_CARD | 0x100);
    EXPECT_FALSE(reader.isPinpad());
}

TEST_F(CtkReaderTest, ExchangeAndAtr)
{
    slots->insertCard("Tovu Slot", kTovuAtr, echo);
    auto reader = connected("Tovu Slot");
    Bytes atr;
    ASSERT_EQ(reader->getCardATR(atr), 0);
    EXPECT_EQ(atr, kTovuAtr);
    ASSERT_EQ(reader->lock(), 0);
    EXPECT_TRUE(reader->isLocked());
    // lock() opens a session on the slot and unlock() ends it, which the fake confirms
    // independently of isLocked().
    EXPECT_TRUE(slots->sessionOpen("Tovu Slot"));
    MW_APDU apdu(0x00, 0xA4, 0x04, 0x0C);
    ASSERT_EQ(send(*reader, apdu), 0);
    EXPECT_EQ(apdu.SW1, 0x90);
    EXPECT_EQ(apdu.SW2, 0x00);
    // The six-byte reply is split: the last two bytes become SW1 and SW2, and the four before them
    // the response data.
    EXPECT_EQ(Bytes(apdu.responseData.begin(), apdu.responseData.end()), (Bytes{0x00, 0xA4, 0x04, 0x0C}));
    ASSERT_EQ(reader->unlock(), 0);
    EXPECT_FALSE(reader->isLocked());
    EXPECT_FALSE(slots->sessionOpen("Tovu Slot"));

    // Reader-side PIN entry and secure channel are not offered.
    MW_APDU verify(0x00, 0x20, 0x00, 0x81);
    EXPECT_EQ(reader->verifyPassword(verify, nullptr, 25, 255), MW_READER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(reader->performSecureConnection(SecureVector<unsigned char>(), 2), MW_READER_ERROR_NOT_SUPPORTED);
}

TEST_F(CtkReaderTest, FailedTransmissions)
{
    std::vector<uint8_t> reply;
    // The reply is captured by reference, so assigning to it changes what the card answers next.
    slots->insertCard("Tovu Slot", kTovuAtr, [&reply](const std::vector<uint8_t>&) { return reply; });
    auto reader = connected("Tovu Slot");
    MW_APDU apdu(0x00, 0xB0, 0x00, 0x00, 0L);
    // Every platform error reads as a transmission failure.
    for (int error : {-1, -2, -3, -5, -7, -8, -99}) {
        // The failure is set again for each code because it applies to the next transmission.
        // These sends run without lock(), so an exchange does not depend on an open session.
        slots->failNextTransmit("Tovu Slot", error);
        EXPECT_EQ(send(*reader, apdu), MW_READER_ERROR_TRANSMIT) << error;
    }
    // A reply too short for a status word.
    reply = {0x90};
    EXPECT_EQ(send(*reader, apdu), MW_READER_ERROR_TRANSMIT);
    reply = {0x6A, 0x82};
    // A bare status word is a complete reply. The card's refusal 6A 82 is left in SW1 and SW2,
    // while the call itself succeeds with 0.
    EXPECT_EQ(send(*reader, apdu), 0);
    EXPECT_EQ(apdu.SW1, 0x6A);
    // An APDU that cannot be encoded is not sent.
    MW_APDU bad;
    EXPECT_EQ(send(*reader, bad), MW_READER_ERROR_TRANSMIT);
    // Session errors are converted.
    slots->failNextSession("Tovu Slot", -7);
    // Unlike a transmission, where -7 is folded into the general transmit error, opening a session
    // keeps the causes apart: -7 is a removed card and -4 a cancelled request.
    EXPECT_EQ(reader->lock(), MW_READER_ERROR_CARD_REMOVED);
    slots->failNextSession("Tovu Slot", -4);
    EXPECT_EQ(reader->lock(), MW_READER_ERROR_CANCELLED);
}

TEST_F(CtkReaderTest, ResetEmptiesTheContext)
{
    slots->insertCard("Tovu Slot", kTovuAtr, echo);
    auto reader = connected("Tovu Slot");
    ASSERT_EQ(reader->lock(), 0);
    ASSERT_EQ(reader->unlock(), 0);
    slots->resetCard("Tovu Slot");
    // The lock() that reports the reset must not open a session, hence the unchanged count. The
    // report is given once, and the following lock() succeeds.
    const int before = slots->sessionsOpened("Tovu Slot");
    EXPECT_EQ(reader->lock(), MW_READER_ERROR_CARD_RESET);
    EXPECT_EQ(slots->sessionsOpened("Tovu Slot"), before);
    EXPECT_EQ(reader->lock(), 0);
    ASSERT_EQ(reader->unlock(), 0);

    // A session opened by another client empties this reader's context too.
    MW_ReaderCTK other;
    // No refresh is needed here, because the list filled by the first reader is shared.
    ASSERT_EQ(other.init("Tovu Slot"), 0);
    ASSERT_EQ(other.initCard(nullptr, true, nullptr), 0);
    // The other object shares the slot record, so it uses the same card object;
    // a card object made elsewhere stands for another client.
    auto slotCard = [this] {
        // The slot is used right after the lookup, so this relies on the callback having run
        // before getSlotWithName() returns.
        std::shared_ptr<kelvanor::ctk::Slot> slot;
        slots->getSlotWithName("Tovu Slot", [&slot](std::shared_ptr<kelvanor::ctk::Slot> s) { slot = s; });
        return slot->makeSmartCard();
    }();
    ASSERT_TRUE(slotCard);
    // Opening and closing is enough: the other session is already over when the reader locks, yet
    // its context still counts as lost.
    slotCard->beginSession([](int) {});
    slotCard->endSession();
    EXPECT_EQ(reader->lock(), MW_READER_ERROR_CARD_RESET);
    EXPECT_EQ(reader->lock(), 0);
    reader->unlock();
}

TEST_F(CtkReaderTest, CardReplacedOrSlotGone)
{
    slots->insertCard("Tovu Slot", kTovuAtr, echo);
    auto reader = connected("Tovu Slot");
    // A new card in the slot: the old card object is no longer valid and a new
    // one is made.
    slots->removeCard("Tovu Slot");
    // The failure leaves the reader bound to its slot, so once a card is back initCard() works
    // without another init().
    EXPECT_EQ(reader->initCard(nullptr, true, nullptr), MW_READER_ERROR_NO_CARD);
    slots->insertCard("Tovu Slot", kOtherAtr, echo);
    EXPECT_EQ(reader->initCard(nullptr, true, nullptr), 0);
    Bytes atr;
    ASSERT_EQ(reader->getCardATR(atr), 0);
    EXPECT_EQ(atr, kOtherAtr);

    // The slot vanishes: its record goes with the next refresh.
    slots->removeSlot("Tovu Slot");
    // A refresh by an unrelated, temporary reader is enough to drop the record that this reader
    // depends on.
    MW_ReaderCTK().getReadersList(false, true);
    MW_APDU apdu(0x00, 0xA4, 0x00, 0x00);
    EXPECT_EQ(reader->lock(), MW_READER_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(reader->unlock(), MW_READER_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(send(*reader, apdu), MW_READER_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(reader->initCard(nullptr, true, nullptr), MW_READER_ERROR_NOT_INITIALIZED);
    // Calls that work on the prepared card report "not initialized", while the ATR and state
    // queries report that the name is not in the list.
    EXPECT_EQ(reader->getCardATR(atr), MW_READER_ERROR_NOT_IN_LIST);
    int flags = 0;
    EXPECT_EQ(reader->state(flags, 100), MW_READER_ERROR_NOT_IN_LIST);
    // The flags are filled in even though the call failed, so a caller that looks only at them
    // sees no card.
    EXPECT_EQ(flags, MW_READER_STATE_NO_CARD);
    EXPECT_FALSE(reader->isLocked());
}

TEST_F(CtkReaderTest, WaitsAreBounded)
{
    slots->insertCard("Tovu Slot", kTovuAtr, echo);
    auto reader = connected("Tovu Slot");
    // Shortened only after connecting, so that setup has the long limits and the unanswered calls
    // below fail quickly.
    MW_ReaderCTK::setReplyTimeouts(std::chrono::milliseconds(50), std::chrono::milliseconds(50),
                                   std::chrono::milliseconds(50));
    slots->setReplies(false);
    MW_APDU apdu(0x00, 0xA4, 0x00, 0x00);
    // The same silence reads differently by call: a timeout for the session, a transmit error for
    // the command.
    EXPECT_EQ(reader->lock(), MW_READER_ERROR_TIMEOUT);
    EXPECT_EQ(send(*reader, apdu), MW_READER_ERROR_TRANSMIT);
    // A slot that never answers is treated as gone.
    EXPECT_TRUE(reader->getReadersList(true, false).empty());
    slots->setReplies(true);
    // Being treated as gone is not lasting; the next refresh that gets an answer lists the slot
    // again.
    EXPECT_EQ(reader->getReadersList(true, false).size(), 1u);
}

// One thread keeps adding and removing records in the shared list while the other sends through a
// record that stays. Churn must not disturb the bound reader.
TEST_F(CtkReaderTest, RefreshWhileExchanging)
{
    slots->insertCard("Tovu Slot", kTovuAtr, echo);
    auto reader = connected("Tovu Slot");
    std::atomic<bool> stop{false};
    std::thread refresher([this, &stop] {
        MW_ReaderCTK enumerator;
        int i = 0;
        while (!stop) {
            // Cycles through Churn 0, 1 and 2, so names that were removed earlier come back.
            const std::string name = "Churn " + std::to_string(i++ % 3);
            slots->insertCard(name, kOtherAtr, echo);
            enumerator.getReadersList(false, true);
            slots->removeSlot(name);
            enumerator.getReadersList(true, false);
        }
    });
    // Failures are counted rather than asserted in the loop: a fatal assertion would return with
    // the thread still joinable, which ends the program.
    int failures = 0;
    for (int i = 0; i < 300; ++i) {
        // The cast wraps above 255, so pass 299 sends 43.
        MW_APDU apdu(0x00, 0xB0, 0x00, static_cast<unsigned char>(i), 0L);
        if (send(*reader, apdu) != 0 || apdu.SW1 != 0x90) ++failures;
    }
    // Must come before join(), as the refresher runs until it sees this flag.
    stop = true;
    refresher.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
