// The CAN application's route to the real token host. The host app kelvanor-ctkapp
// runs as a process of its own on the rig's pcscd, with a virtual contactless ZARN
// card (a key and its certificate provisioned first) in a vpcd reader, on a session
// bus of its own. This process plays the CAN application with the framework's own
// endpoint "kelvanor_can" and its proxy "kelvanor_can/canchecker": the version poll
// until the host has a token, the key agreement, a sealed "checkCan" with a wrong and
// then the right CAN, the progress notice on the main endpoint, and the items that
// kelvanor-ctk --list then shows. Neither CAN nor "canResult" ever travels in clear.
// What the host keeps of the right CAN goes when the card is taken out or another card
// is put in (a memory scan of the host), and the other card is never tried with it.
#include <gtest/gtest.h>

// Before any Qt header, whose "slots" macro would eat the host's member of that name.
#include "ctkext_testutil.h"

#include <QCoreApplication>
#include <QObject>

#include <chrono>
#include <mutex>
#include <thread>

#include "ipc_objc.h"
#include "pcsc_client.h"
#include "memory_scan.h"
#include "peer.h"
#include "testkit.h"
#include "vpcd.h"
#include "zarn.h"

namespace {

using namespace ctkexttest;
using namespace std::chrono_literals;

// The completions that IpcBase delivers to a slot.
class Completions : public QObject {
    Q_OBJECT
public:
    QList<IpcMsg> got;
public slots:
    void take(IpcMsg m) { got << m; }
};

// Runs the event loop until done() or the limit.
template <typename Done>
bool spin(Done done, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

// One request to the token host through `endpoint`, and its completion (the answer,
// or "TIMEOUT").
IpcMsg ask(IpcBase& endpoint, const IpcMsg& request, int timeoutMs)
{
    Completions c;
    endpoint.sendReceive("Ctk", request, &c, SLOT(take(IpcMsg)), timeoutMs);
    spin([&] { return !c.got.isEmpty(); }, std::chrono::milliseconds(timeoutMs) + 10s);
    return c.got.isEmpty() ? IpcMsg{{"TIMEOUT", "1"}} : c.got.first();
}

// A CAN made at run time from `digits`, each moved on by `shift`: its buffer lies on the
// heap, outside the short-string buffers of the stack and the program's constants, so a
// copy found in the host is one the host made.
std::string runTimeCan(const std::string& digits, int shift)
{
    std::string can;
    can.reserve(64);
    for (const char d : digits) can.push_back(char('0' + ((d - '0' + shift) % 10)));
    return can;
}

// Polls `listing` until it gives `want`.
template <typename Listing>
bool waitForListing(const Listing& listing, const std::string& want)
{
    for (int i = 0; i < 100; ++i) {
        if (listing() == want) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// The PACE commands (MSE:SET AT for PACE, GENERAL AUTHENTICATE) in a virtual card's
// "apdus log" answer, whose entries start with the command's header in hex.
int paceCommands(const std::string& log)
{
    int n = 0;
    for (std::size_t at = log.find(" | "); at != std::string::npos; at = log.find(" | ", at + 3)) {
        const std::string header = log.substr(at + 3, 8);
        if (header == "0022C1A4" || header.substr(2, 2) == "86") ++n;
    }
    return n;
}

// Every text posted on a channel.
class Tap {
public:
    explicit Tap(const std::string& channel)
        : token_(notify::observe(channel, [this](const notify::Notification& n) {
              std::lock_guard<std::mutex> lock(mutex_);
              all_ += n.text + "\n";
          }))
    {
    }
    ~Tap() { notify::remove(token_); }
    std::string all()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return all_;
    }

private:
    std::mutex mutex_;
    std::string all_;
    notify::Token token_;
};

TEST(CanRouteToTheTokenHost, SealedCheckThroughTheProxy)
{
    const std::string root = ctltest::freshRoot();
    ASSERT_EQ(MW_Factory::addDriver(MW_Factory::DRIVER_PCSC), 0);
    const std::string reader = rig::readerForPort(vcard::kFirstVpcdPort);
    // The card's CAN is made at run time too, so that a copy of it in the host is found.
    vcard::zarn::Config config;
    config.can = runTimeCan("806142", 5);
    setenv("KELVANOR_VCARD_ZARN", ("can=" + config.can).c_str(), 1);
    vcard::VpcdCardProcess card{{"KELVANOR_TOVU_CL", vcard::kFirstVpcdPort, {"zarn"}, {}, {}}};
    card.start();
    unsetenv("KELVANOR_VCARD_ZARN");
    ASSERT_TRUE(card.waitForPowerUp(20s));
    ASSERT_TRUE(rig::waitForCard(reader, true, 20s));
    MW_Factory::getReadersList(false, true);
    zarntest::TempDir dir;
    Provisioned key;
    provisionOn(reader, "(PIN Auth)", config.pinAuth, {0x4B, 0x01}, "Auth key", config.can, dir.path, key);
    if (HasFatalFailure()) return;

    Tap toHost(kCtk), toCan("kelvanor_can");
    const std::string home = testkit::freshDir("kelvanor-ctkapp");
    // The programs' stored language, which the host takes at its start: German has no
    // texts of the suite, so the programs show Polish, and so does the host.
    ASSERT_EQ(testkit::run("mkdir -p '" + home + "/.config/kelvanor'"), 0);
    ASSERT_TRUE(testkit::writeFile(home + "/.config/kelvanor/config.ini", std::string("[General]\nlanguage=de\n")));
    Child app({KELVANOR_CTKAPP_EXE}, {"KELVANOR_CTK_HOME=" + home}, home + "/out.txt");

    Ipc can;
    can.setName(QByteArray("kelvanor_can"));
    ASSERT_TRUE(can.start());
    IpcProxy checker(&can, "canchecker");
    QList<IpcMsg> mainSaw;
    QObject::connect(&can, &IpcBase::received, [&mainSaw](IpcMsg m) { mainSaw << m; });

    // The CAN application polls the version until the host has made a token.
    IpcMsg version;
    for (int i = 0; i < 60 && version.value("tokens").toInt() == 0; ++i) {
        version = ask(checker, IpcMsg{{"getVersion", "1"}}, 2000);
        if (version.isTimeout() || version.value("tokens") == "0") spin([] { return false; }, 500ms);
    }
    ASSERT_EQ(version.value("tokens"), "1") << version.toString().toStdString();
    EXPECT_EQ(version.value("pid"), QByteArray::number(app.pid()));
    EXPECT_TRUE(version.to().startsWith("kelvanor_can/canchecker/req"));

    // Nothing is published before the check, and the listing says why.
    auto listing = [] {
        std::string out;
        testkit::run(std::string(KELVANOR_CTK_EXE) + " --list", &out);
        return out;
    };
    EXPECT_EQ(listing(), "no tokens\n  reader \"" + reader + "\": waiting for a CAN check\n");

    Completions agreed;
    checker.openSession("Ctk", &agreed, SLOT(take(IpcMsg)), 30000);
    ASSERT_TRUE(spin([&] { return !agreed.got.isEmpty(); }, 40s));
    ASSERT_EQ(agreed.got[0].value("res"), "1") << agreed.got[0].toString().toStdString();
    const QByteArray session = agreed.got[0].encryptionId;
    ASSERT_EQ(session.size(), Crypto::kIdLength);

    auto check = [&](const std::string& value) {
        IpcMsg request{{"checkCan", QByteArray::fromStdString(value)}, {"rid", QByteArray::fromStdString(reader)}};
        request.encryptionId = session;
        return ask(checker, request, 60000);
    };
    // A CAN, made at run time like the card's own, must not be found anywhere in the
    // host's memory (UTF-8 or UTF-16) after it has failed the card's check.
    const std::string wrongCan = runTimeCan("806142", 3);
    const IpcMsg wrong = check(wrongCan);
    EXPECT_EQ(wrong.value("canResult").toStdString(), std::to_string(MW_LIB_ERROR_WRONG_PIN));
    EXPECT_EQ(listing(), "no tokens\n  reader \"" + reader + "\": the last CAN check failed (" +
                             std::to_string(MW_LIB_ERROR_WRONG_PIN) + ")\n");
    const testkit::MemoryHits failed = testkit::scanMemory(app.pid(), wrongCan);
    EXPECT_EQ(failed.utf8, 0) << "the wrong CAN as UTF-8";
    EXPECT_EQ(failed.utf16, 0) << "the wrong CAN as UTF-16";
    // A CAN (made at run time, outside the short-string buffers of the stack) for a
    // reader the host has no token of: once it is answered, the way from the bus to the
    // token has left it nowhere in the host's memory.
    const std::string stray = runTimeCan("806142", 1);
    IpcMsg strayRequest{{"checkCan", QByteArray::fromStdString(stray)}, {"rid", "No Such Reader 00 00"}};
    strayRequest.encryptionId = session;
    EXPECT_EQ(ask(checker, strayRequest, 60000).value("canResult"), "Token not found");
    const testkit::MemoryHits kept = testkit::scanMemory(app.pid(), stray);
    EXPECT_EQ(kept.utf8, 0) << "the CAN as UTF-8";
    EXPECT_EQ(kept.utf16, 0) << "the CAN as UTF-16";
    const IpcMsg right = check(config.can);
    // With the channel open the host keeps the right CAN on purpose, to open the channel
    // again after a reset of the card: the controller's copy, the card controller's
    // session copy and the PACE record's, each a wiped buffer. No other copy is made.
    const testkit::MemoryHits open = testkit::scanMemory(app.pid(), config.can);
    EXPECT_LE(open.utf8, 3) << "the right CAN as UTF-8";
    EXPECT_EQ(open.utf16, 0) << "the right CAN as UTF-16";
    EXPECT_EQ(right.value("canResult"), "SUCCESS_1") << right.toString().toStdString();
    EXPECT_EQ(right.value("rid").toStdString(), reader);
    EXPECT_EQ(right.encryptionId, session);
    EXPECT_TRUE(right.to().startsWith("kelvanor_can/canchecker/req"));

    // The progress notice reaches the application's main endpoint, in the language the
    // programs show.
    EXPECT_TRUE(spin(
        [&] {
            for (const IpcMsg& m : mainSaw)
                if (QString::fromUtf8(m.value("canProgress")) == "Odczytywanie danych z karty ...") return true;
            return false;
        },
        10s));

    const std::string published = listing();
    EXPECT_NE(published.find("token \"" + reader + "\""), std::string::npos) << published;
    EXPECT_NE(published.find(key.certLabel), std::string::npos) << published;

    // The card taken out: what the host kept of it to reopen the channel goes with it.
    ASSERT_TRUE(card.remove());
    EXPECT_TRUE(waitForListing(listing, "no tokens (no card in a reader)\n")) << listing();
    const testkit::MemoryHits removed = testkit::scanMemory(app.pid(), config.can);
    EXPECT_EQ(removed.utf8, 0) << "the CAN of a card taken out, as UTF-8";
    EXPECT_EQ(removed.utf16, 0) << "the CAN of a card taken out, as UTF-16";
    // Put in again, the card is asked for its CAN again and published again.
    ASSERT_TRUE(card.insert());
    ASSERT_TRUE(waitForListing(listing, "no tokens\n  reader \"" + reader + "\": waiting for a CAN check\n"))
        << listing();
    EXPECT_EQ(check(config.can).value("canResult"), "SUCCESS_1");
    EXPECT_NE(listing().find(key.certLabel), std::string::npos) << listing();

    // Another card (of the same model, another CAN) in the same reader: the old card's
    // CAN is not tried on it and not kept; the new card waits for its own CAN.
    card.stop();
    EXPECT_TRUE(waitForListing(listing, "no tokens (no card in a reader)\n")) << listing();
    const std::string otherCan = runTimeCan("806142", 7);
    setenv("KELVANOR_VCARD_ZARN", ("can=" + otherCan).c_str(), 1);
    vcard::VpcdCardProcess other{{"KELVANOR_TOVU_CL", vcard::kFirstVpcdPort, {"zarn"}, {}, {}}};
    other.start();
    unsetenv("KELVANOR_VCARD_ZARN");
    ASSERT_TRUE(other.waitForPowerUp(20s));
    ASSERT_TRUE(waitForListing(listing, "no tokens\n  reader \"" + reader + "\": waiting for a CAN check\n"))
        << listing();
    EXPECT_EQ(paceCommands(other.command("apdus log")), 0) << other.command("apdus log");
    const testkit::MemoryHits swapped = testkit::scanMemory(app.pid(), config.can);
    EXPECT_EQ(swapped.total(), 0) << "the CAN of the card before, with another card in the reader";
    EXPECT_EQ(check(otherCan).value("canResult"), "SUCCESS_0");
    EXPECT_GT(paceCommands(other.command("apdus log")), 0);
    EXPECT_EQ(app.stop(), 0);
    other.stop();

    for (const std::string& wire : {toHost.all(), toCan.all()}) {
        EXPECT_FALSE(wire.empty());
        EXPECT_EQ(wire.find(config.can), std::string::npos);
        EXPECT_EQ(wire.find(wrongCan), std::string::npos);
        EXPECT_EQ(wire.find("canResult"), std::string::npos);
    }
    rig::waitForCard(reader, false, 10s);
    kelvanor::paths::setRoot("");
    testkit::run("rm -rf '" + root + "'");
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qRegisterMetaType<IpcMsg>("IpcMsg");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "proxy_test.moc"
