// The reader watcher over the rig's pcscd with virtual cards in the vpcd readers.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "pcsc_client.h"
#include "readers_events.h"
#include "vcard.h"
#include "vpcd.h"

using namespace std::chrono;

namespace {

// Each port feeds one virtual reader, and tests get the reader's name through rig::readerForPort.
// Two ports are needed so that one card can stay in while another comes and goes.
const uint16_t kPort0 = 35963, kPort1 = 35964;
const auto kWait = seconds(15);

}  // namespace

// Follows one watcher through a card present at the start, an unsupported card in and out, a
// removal, an insertion into the other reader and a stop. Each stage relies on the state the one
// before left, so their order matters.
TEST(ReaderWatcher, CardsPutInTakenOutAndForeignOnesSilent)
{
    const std::string r0 = rig::readerForPort(kPort0), r1 = rig::readerForPort(kPort1);
    // The card of an earlier test in the run leaves its reader once pcscd has seen
    // that test's link close; the watcher must not start before.
    for (const std::string& r : {r0, r1}) ASSERT_TRUE(rig::waitForCard(r, false, kWait)) << r << " still holds a card";
    // A card that sits in its reader when the watcher starts.
    vcard::VirtualCard tovu("KELVANOR_TOVU");
    vcard::VpcdLink link0(tovu, kPort0);
    link0.start();
    ASSERT_TRUE(link0.waitForPowerUp(kWait));
    ASSERT_TRUE(rig::waitForCard(r0, true, kWait));

    Readers readers;
    // Attached before init() and start(), so the report of the card already in the reader is not
    // missed.
    WatcherEvents ev(readers);
    // What a slot sees of the readers when it hears of a card: the records already say so.
    std::mutex seenMutex;
    std::string unseen;
    auto check = [&](bool in, const QString& name) {
        // The list must agree with the signal: after an insertion contains() has to be true, after
        // a removal false. Any other pairing is noted in unseen.
        if (readers.listStr(true).contains(name) == in) return;
        std::lock_guard<std::mutex> lock(seenMutex);
        unseen += (in ? "inserted, not listed: " : "removed, still listed: ") + name.toStdString() + "; ";
    };
    // With no context object given, Qt runs the lambda directly in the thread that emits. The list
    // is thus checked at the moment of the signal, and unseen needs its mutex.
    QObject::connect(&readers, &Readers::cardInserted, [&](const QString& n) { check(true, n); });
    QObject::connect(&readers, &Readers::cardRemoved, [&](const QString& n) { check(false, n); });
    EXPECT_EQ(readers.init(), 0);
    EXPECT_TRUE(readers.hasReaders());
    readers.start();
    ASSERT_TRUE(ev.waitFor('I', r0)) << ev.text();
    EXPECT_EQ(readers.cardName(QString::fromStdString(r0)), "KELVANOR_TOVU");
    EXPECT_TRUE(readers.forceCardActivation(QString::fromStdString(r0)));
    EXPECT_EQ(readers.cardCount(), 1);
    EXPECT_EQ(readers.listStr(true), QStringList{QString::fromStdString(r0)});

    // A card of a model without a profile: no signal, no count, in and out.
    vcard::VirtualCard foreign("UNKNOWN");
    {
        // Lives in its own scope, so this link is gone before the later link1 takes the same port.
        vcard::VpcdLink link1(foreign, kPort1);
        link1.start();
        ASSERT_TRUE(link1.waitForPowerUp(kWait));
        ASSERT_TRUE(rig::waitForCard(r1, true, kWait));
        // A signal that must not come cannot be waited for, so the test gives the watcher a fixed
        // time in which it could wrongly send one.
        std::this_thread::sleep_for(milliseconds(1500));  // a few passes
        const QString report = readers.diagnose();
        EXPECT_TRUE(report.startsWith("Czytniki PCSC:\n")) << report.toStdString();
        // The report does show the foreign card, on the line right after its reader, although no
        // signal announces it.
        EXPECT_TRUE(report.contains(QString::fromStdString(r1) + "\n  - karta: ")) << report.toStdString();
        link1.stop();
        ASSERT_TRUE(rig::waitForCard(r1, false, kWait));
        std::this_thread::sleep_for(milliseconds(1500));
    }
    // Counted after the removal too, so both directions are covered.
    EXPECT_EQ(ev.count('I', r1), 0) << ev.text();
    EXPECT_EQ(ev.count('R', r1), 0) << ev.text();
    EXPECT_EQ(readers.cardCount(), 1);
    EXPECT_EQ(readers.cardName(QString::fromStdString(r1)), "DEFAULT");

    // Taken out, then a ZARN card put into the other reader.
    link0.stop();
    ASSERT_TRUE(ev.waitFor('R', r0)) << ev.text();
    EXPECT_EQ(readers.cardCount(), 0);
    vcard::VirtualCard cl("KELVANOR_TOVU_CL");
    vcard::VpcdLink link1(cl, kPort1);
    link1.start();
    ASSERT_TRUE(ev.waitFor('I', r1)) << ev.text();
    // Still 1 after all the passes since the start: a card that stays in is not announced again.
    EXPECT_EQ(ev.count('I', r0), 1) << "reported once: " << ev.text();
    {
        // The watcher is still running here and its slots may write to unseen.
        std::lock_guard<std::mutex> lock(seenMutex);
        EXPECT_EQ(unseen, "");
    }

    // Stop wakes the pass that waits and joins the thread.
    const auto t0 = steady_clock::now();
    readers.stop();
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 1000);
    EXPECT_FALSE(readers.isRunning());
    link1.stop();
    EXPECT_TRUE(rig::waitForEmptyReader(r1));
}

TEST(ReaderWatcher, ReaderValues)
{
    SCARD_READERSTATE s{};
    const std::string name = "Virtual PCD 00 00";
    // The record only borrows this pointer, so name must outlive its use.
    s.szReader = name.c_str();
    s.dwCurrentState = SCARD_STATE_PRESENT;
    const auto atr = vcard::VirtualCard::modelAtr("KELVANOR_TOVU");
    s.cbAtr = DWORD(atr.size());
    std::copy(atr.begin(), atr.end(), s.rgbAtr);
    Reader r(s);
    EXPECT_TRUE(r.isPresent());
    EXPECT_TRUE(r.isSupported());
    EXPECT_EQ(r.cardName(), "KELVANOR_TOVU");
    EXPECT_FALSE(r.secureConnectionWithPassword());
    s.cbAtr = 40;  // longer than a record holds
    // The claimed 40 bytes come back as 33, the size of the record's array; copying 40 would read
    // past its end.
    EXPECT_EQ(Reader(s).atr().size(), 33);
    EXPECT_FALSE(Reader::isSupported(QByteArray()));
    const auto unknown = vcard::VirtualCard::modelAtr("UNKNOWN");
    EXPECT_FALSE(Reader::isSupported(QByteArray(reinterpret_cast<const char*>(unknown.data()), int(unknown.size()))));
    // Type 2 needs both bits: the next two values each lack one of them and give 0.
    EXPECT_EQ(Reader::cardChipType(0xFFFFFFFFUL), 2);
    EXPECT_EQ(Reader::cardChipType(0x0FFFFFFFUL), 0);  // without 0x80000000
    EXPECT_EQ(Reader::cardChipType(0xF7FFFFFFUL), 0);  // without 0x08000000
    EXPECT_TRUE(Reader::isProfileRequiresPacePass());
}

// Readers::status gets its list and its "is read" test as arguments, so hand-made records cover
// each answer without a running watcher.
TEST(ReaderWatcher, ReadersStatus)
{
    const std::string names[] = {"Virtual PCD 00 00", "Virtual PCD 00 01", "Virtual PCD 2 00 00"};
    // A null model makes an empty reader.
    auto record = [&](int i, const char* model) {
        SCARD_READERSTATE s{};
        s.szReader = names[i].c_str();
        if (model != nullptr) {
            s.dwCurrentState = SCARD_STATE_PRESENT;
            const auto atr = vcard::VirtualCard::modelAtr(model);
            s.cbAtr = DWORD(atr.size());
            std::copy(atr.begin(), atr.end(), s.rgbAtr);
        } else {
            s.dwCurrentState = SCARD_STATE_EMPTY;
        }
        return Reader(s);
    };
    const QString read0 = QString::fromStdString(names[0]), read2 = QString::fromStdString(names[2]);
    // Reader 1 never counts as read, so in the last case its supported card is left out while
    // readers 0 and 2 are listed, each entry closed by "||".
    auto isRead = [&](const QString& r) { return r == read0 || r == read2; };
    struct Case {
        const char* what;
        QList<Reader> readers;
        QByteArray status;
    } cases[] = {
        {"no reader", {}, "NO_READER"},
        {"no card", {record(0, nullptr), record(1, nullptr)}, "NO_CARD"},
        {"foreign card", {record(0, "UNKNOWN"), record(1, nullptr)}, "NO_SUPPORTED_CARD"},
        {"not read", {record(1, "KELVANOR_TOVU")}, "NO_CARD_WITH_SECURE_CONNECTION"},
        {"two read, in reader order",
         {record(0, "KELVANOR_TOVU"), record(1, "KELVANOR_SARV"), record(2, "KELVANOR_TOVU_CL")},
         "KELVANOR_TOVU:Virtual PCD 00 00||KELVANOR_TOVU_CL:Virtual PCD 2 00 00||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Readers::status(c.readers, isRead), c.status);
    }
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
