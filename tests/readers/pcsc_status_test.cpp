// The PC/SC reader over a scripted PC/SC library: how a failed status poll is
// read. A reader that vanished, a service that stopped or restarted and an
// unexplained poll error must not be taken for the removal of every card. And what a
// failed call of the card connection leaves for the reader's count to tell.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Common/errors.h"
#include "apdu.h"
#include "Reader/reader.h"
#include "Reader/readerpcsc.h"
#include "factory.h"
#include "fake_pcsc.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char kFirst[] = "ACME Reader 00";
const char kSecond[] = "ACME Reader 01";

class PcscStatusTest : public ::testing::Test {
protected:
    // Each look asks (the scripted service changes at once): what one look answers is
    // tested apart from the looks that take another one's records.
    static void SetUpTestSuite()
    {
        MW_ReaderPCSC::setLibraryPath(FAKE_PCSC_LIBRARY);
        MW_ReaderPCSC::setLookReuse(std::chrono::milliseconds(0));
    }
    static void TearDownTestSuite() { MW_ReaderPCSC::setLookReuse(MW_ReaderPCSC::kLookReuse); }

    void SetUp() override
    {
        fakePcscReset();
        // A card whose ATR matches a profile, so the presence test counts it.
        atr_ = MW_Factory::getCardsATRs().front().atr;
        fakePcscSetReader(kFirst, atr_.data(), atr_.size());
        fakePcscSetReader(kSecond, atr_.data(), atr_.size());
        reader_ = std::make_unique<MW_ReaderPCSC>();
        ASSERT_EQ(reader_->init(kFirst), 0);
        ASSERT_EQ(names().size(), 2u);
        ASSERT_EQ(presence(), MW_READER_STATE_CARD);
    }

    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (auto& r : reader_->getReadersList(false, true)) out.push_back(r.first);
        return out;
    }
    int presence()
    {
        int flags = 0;
        EXPECT_EQ(reader_->state(flags, 100), 0);
        return flags;
    }

    Bytes atr_;
    std::unique_ptr<MW_ReaderPCSC> reader_;
};

TEST_F(PcscStatusTest, VanishedReaderIsDroppedAndTheOthersKeepTheirCards)
{
    for (long code : {static_cast<long>(SCARD_E_UNKNOWN_READER), static_cast<long>(SCARD_E_READER_UNAVAILABLE)}) {
        SCOPED_TRACE(code);
        fakePcscSetReader(kSecond, atr_.data(), atr_.size());
        ASSERT_EQ(names().size(), 2u);
        fakePcscQueueStatusResult(code, kSecond);
        EXPECT_EQ(names(), std::vector<std::string>{kFirst});
        EXPECT_EQ(presence(), MW_READER_STATE_CARD);
        Bytes seen;
        EXPECT_EQ(reader_->getCardATR(seen), 0);
        EXPECT_EQ(seen, atr_);
    }
}

// A look that asks about the readers known already polls them without listing them: a
// reader plugged in since waits for the next listing, while a card taken out and a
// reader that went are seen at once.
TEST_F(PcscStatusTest, ALookAtKnownReadersDoesNotListThemAgain)
{
    const char kThird[] = "ACME Reader 02";
    fakePcscSetReader(kThird, atr_.data(), atr_.size());
    {
        MW_ReaderLook look(MW_ReaderLook::Readers::Known);
        EXPECT_EQ(names().size(), 2u);
    }
    {
        MW_ReaderLook look(MW_ReaderLook::Readers::Known);
        fakePcscSetReader(kFirst, nullptr, 0);
        EXPECT_EQ(presence(), MW_READER_STATE_NO_CARD);
    }
    {
        MW_ReaderLook look(MW_ReaderLook::Readers::Known);
        fakePcscRemoveReader(kSecond);
        const std::vector<std::string> seen = names();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), kSecond), 0);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), kFirst), 1);
    }
    {
        MW_ReaderLook look;
        EXPECT_EQ(names(), (std::vector<std::string>{kFirst, kThird}));
    }
}

TEST_F(PcscStatusTest, LostServiceGetsANewContextAndTheListStays)
{
    const long codes[] = {SCARD_E_SERVICE_STOPPED, SCARD_E_NO_SERVICE, SCARD_E_INVALID_HANDLE};
    for (long code : codes) {
        SCOPED_TRACE(code);
        const unsigned before = fakePcscEstablished();
        fakePcscQueueStatusResult(code, nullptr);
        fakePcscRestartService();
        EXPECT_EQ(names().size(), 2u);
        EXPECT_GT(fakePcscEstablished(), before);
        EXPECT_EQ(presence(), MW_READER_STATE_CARD);
    }
}

// The card-event count of a reader whose service restarted: a new context, the count.
// A stopped service stays an error.
TEST_F(PcscStatusTest, CardEventsAfterARestartTakeANewContext)
{
    unsigned long count = 99;
    ASSERT_EQ(reader_->cardEvents(count), 0);
    const unsigned long first = count;
    const unsigned before = fakePcscEstablished();
    fakePcscRestartService();
    count = 99;
    EXPECT_EQ(reader_->cardEvents(count), 0);
    EXPECT_EQ(count, first);
    EXPECT_EQ(fakePcscEstablished(), before + 1);
    EXPECT_EQ(reader_->cardEvents(count), 0) << "the new context stays";
    EXPECT_EQ(fakePcscEstablished(), before + 1);

    fakePcscSetServiceRunning(0);
    EXPECT_EQ(reader_->cardEvents(count), MW_READER_ERROR_GENERAL);
    fakePcscSetServiceRunning(1);
    EXPECT_EQ(reader_->cardEvents(count), 0);
}

TEST_F(PcscStatusTest, UnexplainedPollErrorKeepsTheLastStates)
{
    fakePcscQueueStatusResult(SCARD_F_INTERNAL_ERROR, nullptr);
    EXPECT_EQ(presence(), MW_READER_STATE_CARD);
    fakePcscQueueStatusResult(SCARD_E_NO_MEMORY, nullptr);
    EXPECT_EQ(names().size(), 2u);
    // The next good poll reads the cards afresh.
    fakePcscSetReader(kFirst, nullptr, 0);
    EXPECT_EQ(presence(), MW_READER_STATE_NO_CARD);
}

TEST_F(PcscStatusTest, RealRemovalIsReported)
{
    fakePcscSetReader(kFirst, nullptr, 0);
    EXPECT_EQ(presence(), MW_READER_STATE_NO_CARD);
    auto list = reader_->getReadersList(false, true);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[kFirst].empty());
    EXPECT_EQ(list[kSecond], atr_);
}

TEST_F(PcscStatusTest, StoppedServiceIsReportedAsSuch)
{
    fakePcscSetServiceRunning(0);
    EXPECT_EQ(reader_->detectReaderChanges(), MW_READER_ERROR_NO_SERVICE);
    EXPECT_TRUE(reader_->getReadersList(false, true).empty());
    EXPECT_EQ(presence(), MW_READER_STATE_NO_CARD);
    // A new object finds no service either, and recovers once it is back.
    MW_ReaderPCSC other;
    EXPECT_EQ(other.detectReaderChanges(), MW_READER_ERROR_NO_SERVICE);
    fakePcscSetServiceRunning(1);
    EXPECT_EQ(names().size(), 2u);
    EXPECT_EQ(other.detectReaderChanges(), 0);
}

// Every reader object lists and polls through one context of the process: another
// object makes none of its own to look at its reader, and the context goes with the
// last object (the next object makes a new one).
TEST_F(PcscStatusTest, TheReadersArePolledThroughOneContextThatEndsWithTheLast)
{
    const unsigned before = fakePcscEstablished();
    {
        MW_ReaderPCSC second;
        ASSERT_EQ(second.init(kSecond), 0);
        int flags = 0;
        ASSERT_EQ(second.state(flags, 100), 0);
        EXPECT_EQ(flags & MW_READER_STATE_CARD, MW_READER_STATE_CARD);
        unsigned long count = 0;
        EXPECT_EQ(second.cardEvents(count), 0);
        EXPECT_EQ(fakePcscEstablished(), before);
    }
    reader_.reset();
    MW_ReaderPCSC next;
    ASSERT_EQ(next.init(kFirst), 0);
    EXPECT_EQ(fakePcscEstablished(), before + 1);
}

// Within one look the states asked once answer every reader object's questions, also
// when a card went meanwhile; the next look asks again. Outside a look each question
// asks.
TEST_F(PcscStatusTest, ALookAsksOnceAndTheNextLookAsksAgain)
{
    MW_ReaderPCSC second;
    ASSERT_EQ(second.init(kSecond), 0);
    const auto secondPresence = [&] {
        int flags = 0;
        EXPECT_EQ(second.state(flags, 100), 0);
        return flags;
    };
    {
        MW_ReaderLook look;
        EXPECT_EQ(presence(), MW_READER_STATE_CARD);
        fakePcscSetReader(kSecond, nullptr, 0);
        EXPECT_EQ(secondPresence(), MW_READER_STATE_CARD) << "the look's states";
        unsigned long count = 0;
        EXPECT_EQ(second.cardEvents(count), 0);
    }
    {
        MW_ReaderLook look;
        EXPECT_EQ(secondPresence(), MW_READER_STATE_NO_CARD);
        unsigned long count = 0;
        EXPECT_EQ(second.cardEvents(count), MW_READER_ERROR_NO_CARD);
    }
    fakePcscSetReader(kSecond, atr_.data(), atr_.size());
    EXPECT_EQ(secondPresence(), MW_READER_STATE_CARD);
}

// A look that begins within the reuse time of the last one that asked takes its records
// (a listing's questions one slot at a time ask the service once); one that begins later,
// or after a doubt (here a failed connection), asks again; a look that lists the readers
// never takes the records of one that did not.
TEST_F(PcscStatusTest, ALookAMomentAfterAnotherTakesItsRecords)
{
    MW_ReaderPCSC::setLookReuse(std::chrono::milliseconds(400));
    struct Back {
        ~Back() { MW_ReaderPCSC::setLookReuse(std::chrono::milliseconds(0)); }
    } back;
    const auto looked = [&](MW_ReaderLook::Readers readers) {
        const unsigned before = fakePcscStatusCalls();
        MW_ReaderLook look(readers);
        presence();
        return fakePcscStatusCalls() - before;
    };
    const auto listed = MW_ReaderLook::Readers::Listed, known = MW_ReaderLook::Readers::Known;
    EXPECT_EQ(looked(listed), 1u);
    fakePcscSetReader(kFirst, nullptr, 0);
    EXPECT_EQ(looked(known), 0u);
    EXPECT_EQ(looked(listed), 0u);
    {
        MW_ReaderLook look(known);
        EXPECT_EQ(presence(), MW_READER_STATE_CARD) << "the records of the look before";
    }

    // After the reuse time the look asks, and sees the card gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    {
        const unsigned before = fakePcscStatusCalls();
        MW_ReaderLook look(known);
        EXPECT_EQ(presence(), MW_READER_STATE_NO_CARD);
        EXPECT_EQ(fakePcscStatusCalls() - before, 1u);
    }
    // Records a look at the known readers asked do not answer a look that lists them.
    EXPECT_EQ(looked(known), 0u);
    EXPECT_EQ(looked(listed), 1u);

    // A failed connection casts doubt on the records: the next look asks.
    EXPECT_NE(reader_->initCard(nullptr, true, nullptr), 0);
    EXPECT_EQ(looked(known), 1u);
}

// A call of the card connection that failed at the reader (a command not carried, a
// transaction refused) leaves the connection failed, its number the same: its card may be
// going. A transaction that goes through does not end that (the reader service takes one
// until it has seen the card go); a command answered, or a new connection, does.
TEST_F(PcscStatusTest, AFailedCallLeavesTheConnectionFailedUntilACommandIsAnswered)
{
    EXPECT_FALSE(reader_->connectionFailed()) << "no connection";
    ASSERT_EQ(reader_->initCard(nullptr, true, nullptr), 0);
    const uint64_t first = reader_->connectionNumber();
    ASSERT_NE(first, 0u);
    const auto command = [&] {
        MW_APDU apdu(0x00, 0xA4, 0x04, 0x00);
        return reader_->sendAPDU(apdu);
    };
    const auto transaction = [&] {
        const int locked = reader_->lock();
        if (locked == 0) reader_->unlock();
        return locked;
    };
    struct Step {
        const char* what;
        long transmit, begin;  // results queued for the call (0: none)
        bool command;          // a command, else a transaction
        bool succeeds, failedAfter;
    } steps[] = {
        {"a command answered", 0, 0, true, true, false},
        {"a command not carried", SCARD_E_NOT_TRANSACTED, 0, true, false, true},
        {"a transaction", 0, 0, false, true, true},
        {"a command answered after it", 0, 0, true, true, false},
        {"a transaction refused: the card went", 0, SCARD_W_REMOVED_CARD, false, false, true},
        {"a command of the card that went", SCARD_W_REMOVED_CARD, 0, true, false, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.transmit) fakePcscQueueTransmitResult(step.transmit);
        if (step.begin) fakePcscQueueBeginResult(step.begin);
        EXPECT_EQ((step.command ? command() : transaction()) == 0, step.succeeds);
        EXPECT_EQ(reader_->connectionFailed(), step.failedAfter);
        EXPECT_EQ(reader_->connectionNumber(), first);
    }
    // A new connection to the card (here one made again with a reset).
    ASSERT_EQ(reader_->reconnect(), 0);
    EXPECT_NE(reader_->connectionNumber(), first);
    EXPECT_FALSE(reader_->connectionFailed());
}

}  // namespace
