// The reader watcher's passes over the scripted PC/SC library (tests/readers/fake_pcsc.h),
// for what the rig cannot play on cue: failing waits, a reader that goes in the very
// next pass, a service that stops.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "fake_pcsc.h"
#include "readers_events.h"
#include "vcard.h"

namespace {

const char* const kA = "ACME Reader 00";
const char* const kB = "ACME Reader 01";

void putCard(const char* reader, const char* model)
{
    const auto atr = vcard::VirtualCard::modelAtr(model);
    fakePcscSetReader(reader, atr.data(), atr.size());
}

class WatcherPasses : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakePcscReset();
        putCard(kA, "KELVANOR_TOVU");
        putCard(kB, "KELVANOR_SARV_II");
        readers = std::make_unique<Readers>();
        events = std::make_unique<WatcherEvents>(*readers);
        ASSERT_EQ(readers->init(), 0);
        passes(2);
        ASSERT_EQ(events->count('I', kA), 1) << events->text();
        ASSERT_EQ(events->count('I', kB), 1) << events->text();
    }
    void passes(int n)
    {
        for (int i = 0; i < n; ++i) readers->detectReaderChanges();
    }
    std::unique_ptr<Readers> readers;
    std::unique_ptr<WatcherEvents> events;
};

}  // namespace

TEST_F(WatcherPasses, FailedWaitsReportNothingAgain)
{
    // Waits that fail fill no record: they must not read as a change.
    fakePcscQueueStatusResult(SCARD_E_UNKNOWN_READER, "");
    fakePcscQueueStatusResult(SCARD_E_UNKNOWN_READER, "");
    fakePcscQueueStatusResult(SCARD_E_INVALID_HANDLE, "");
    passes(6);
    EXPECT_EQ(events->count('I', kA), 1) << events->text();
    EXPECT_EQ(events->count('R', kA), 0) << events->text();
    EXPECT_EQ(readers->cardCount(), 2);
}

TEST_F(WatcherPasses, AReaderThatGoesTakesItsCardAlong)
{
    // The reader goes in the pass right after its card was put in.
    fakePcscRemoveReader(kB);
    putCard("ACME Reader 02", "KELVANOR_TOVU_CL");
    passes(1);  // lists the new reader and sees its card
    ASSERT_EQ(events->count('I', "ACME Reader 02"), 1) << events->text();
    fakePcscRemoveReader("ACME Reader 02");
    passes(1);
    EXPECT_EQ(events->count('R', kB), 1) << events->text();
    EXPECT_EQ(events->count('R', "ACME Reader 02"), 1) << events->text();

    // The last reader goes: pcsc-lite says "no readers" on the length call itself.
    fakePcscRemoveReader(kA);
    passes(1);
    EXPECT_EQ(events->count('R', kA), 1) << events->text();
    EXPECT_FALSE(readers->hasReaders());
    EXPECT_EQ(readers->cardCount(), 0);
    EXPECT_GE(events->count('U', ""), 1);
}

TEST_F(WatcherPasses, AServiceThatStopsAndComesBack)
{
    fakePcscSetServiceRunning(0);
    passes(3);
    EXPECT_EQ(events->count('R', kA), 1) << events->text();
    EXPECT_EQ(events->count('R', kB), 1) << events->text();
    EXPECT_FALSE(readers->hasReaders());
    fakePcscSetServiceRunning(1);
    passes(3);
    EXPECT_EQ(events->count('I', kA), 2) << events->text();
    EXPECT_EQ(events->count('I', kB), 2) << events->text();

    // A restart that keeps the readers: a new context, the same cards, no news.
    const unsigned before = fakePcscEstablished();
    fakePcscRestartService();
    passes(3);
    EXPECT_GT(fakePcscEstablished(), before);
    EXPECT_EQ(events->count('I', kA), 2) << events->text();
    EXPECT_EQ(events->count('R', kA), 1) << events->text();
}

TEST_F(WatcherPasses, DiagnoseAndQueries)
{
    const QString report = readers->diagnose();
    EXPECT_TRUE(report.startsWith("Czytniki PCSC:\nACME Reader 00\n  - karta: 3b:")) << report.toStdString();
    EXPECT_EQ(readers->cardPrefix("nobody"), QString());
    EXPECT_FALSE(readers->forceCardActivation("nobody"));
    fakePcscRemoveReader(kA);
    fakePcscRemoveReader(kB);
    passes(1);
    EXPECT_EQ(readers->diagnose(), "Czytniki PCSC:\nBRAK");
    fakePcscSetReader(kA, nullptr, 0);
    passes(2);
    EXPECT_EQ(readers->diagnose(), "Czytniki PCSC:\nACME Reader 00\n  - brak karty");
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
