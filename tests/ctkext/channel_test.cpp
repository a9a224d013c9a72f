// The control channel "kelvanor_ctk" on a session bus of its own (dbus-run-session):
// the version reply, the sender check of "checkCan" (sealed, from the owner of one of
// the suite's names that may order a check), the sealed "canResult" to the asking
// name, the progress notice, the language switch, and no CAN in any notification
// outside the sealed request; nothing posted to a name a process outside the suite holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// Before any Qt header, whose "slots" macro would eat the host's member of that name.
#include "ctkext_testutil.h"

#include "peer.h"
#include "testkit.h"
#include "zarn.h"

#include <QLocale>

namespace {

namespace notify = kelvanor::notify;
using kelvanor::ctkext::TokenDriver;
using namespace ctkexttest;
using namespace std::chrono_literals;

// While armed, answers READ BINARY of the certificate files (EF 5202, 5212, 5222) with
// 6A82; consulted before the card's own handlers, so inside its secure channel.
class FailCertificateReads : public vcard::CommandHandler {
public:
    std::optional<vcard::Bytes> handle(vcard::VirtualCard&, const vcard::Command& c) override
    {
        if (c.ins == 0xA4) selected_ = c.data.size() == 2 ? (c.data[0] << 8 | c.data[1]) : 0;
        const bool certificate = selected_ == 0x5202 || selected_ == 0x5212 || selected_ == 0x5222;
        if (armed && certificate && c.ins == 0xB0) return vcard::Bytes{0x6A, 0x82};
        return std::nullopt;
    }
    std::atomic<bool> armed{false};

private:
    int selected_ = 0;  // under the card's lock
};

class ControlChannelTest : public ::testing::Test, public CardBench {
protected:
    explicit ControlChannelTest(std::size_t maxRunningChecks = TokenDriver::Options().maxRunningChecks)
        : CardBench(maxRunningChecks)
    {
    }
    void SetUp() override
    {
        card = std::make_unique<vcard::VirtualCard>("KELVANOR_TOVU_CL");
        card->addHandler(failReads);
        zarn = vcard::zarn::install(*card, config);
        attach("Zarn Channel Reader");
        provision("(PIN Auth)", config.pinAuth, {0x4B, 0x01}, "Auth key", config.can, provisioned);
        if (HasFatalFailure()) return;
        insert();
        ASSERT_TRUE(driver->listen());
    }
    // A sealed "checkCan" of the CAN application; its request number.
    quint64 orderCheck(Peer& peer, const std::string& rid, const std::string& can)
    {
        return peer.postSealed(
            IpcMsg{{"checkCan", QByteArray::fromStdString(can)}, {"rid", QByteArray::fromStdString(rid)}});
    }
    std::string resultOf(Peer& peer, quint64 n)
    {
        auto answer = peer.sealedAnswer(n);
        return answer ? answer->value("canResult").toStdString() : "no answer";
    }

    vcard::zarn::Config config;
    std::shared_ptr<FailCertificateReads> failReads = std::make_shared<FailCertificateReads>();
    std::shared_ptr<vcard::zarn::ZarnCard> zarn;
    Provisioned provisioned;
};

class OneCheckAtATime : public ControlChannelTest {
protected:
    OneCheckAtATime() : ControlChannelTest(1) {}
};

TEST_F(ControlChannelTest, VersionReply)
{
    Peer can("kelvanor_can");
    auto reply = can.version("req3");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("from"), "kelvanor_ctk");
    EXPECT_EQ(reply->value("to"), "kelvanor_can/req3");
    EXPECT_EQ(reply->value("tokens"), "1");
    EXPECT_EQ(reply->value("pid"), QByteArray::number(getpid()));
    EXPECT_EQ(reply->value("Version").toStdString(), driver->version());
    // The answer is the extension's: it owns the channel's bus name.
    EXPECT_EQ(reply->sender.toStdString(), notify::nameOwner(notify::ownerBusName(kCtk)));
}

TEST_F(ControlChannelTest, CheckCanOnlySealedFromTheOwnerOfACheckingApplication)
{
    struct Case {
        const char* channel;
        bool owns;
        bool sealed;
        bool acted;
    } cases[] = {
        {"kelvanor_can", true, true, true},      {"kelvanor_monitor", true, true, true},
        {"kelvanor_can", false, true, false},    {"kelvanor_can", true, false, false},
        {"kelvanor_manager", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + (c.owns ? " owner" : " not owner") + (c.sealed ? " sealed" : " plain"));
        Peer peer(c.channel);
        if (c.owns) {
            ASSERT_TRUE(peer.own());
        }
        const std::size_t before = driver->checksOrdered();
        const IpcMsg request{{"checkCan", QByteArray::fromStdString(config.can)},
                             {"rid", QByteArray::fromStdString(reader)}};
        quint64 n = 0;
        if (c.sealed) {
            ASSERT_TRUE(peer.agree());
            n = peer.postSealed(request);
        } else {
            ASSERT_TRUE(peer.postPlain(request));
        }
        ASSERT_TRUE(peer.version());  // handled in order: the check was ordered or refused by now
        EXPECT_EQ(driver->checksOrdered(), before + (c.acted ? 1 : 0));
        if (!c.acted) continue;
        auto answer = peer.sealedAnswer(n);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value("canResult"), "SUCCESS_1");
        EXPECT_EQ(answer->value("rid").toStdString(), reader);
        EXPECT_EQ(answer->value("to").toStdString(), peer.address());
        EXPECT_FALSE(peer.anyRaw("canResult"));  // never in clear
        EXPECT_FALSE(peer.anyRaw(config.can));
    }
    EXPECT_EQ(listed().size(), 2u);
}

TEST_F(ControlChannelTest, ResultsProgressAndLanguage)
{
    Peer can("kelvanor_can");
    ASSERT_TRUE(can.own());
    ASSERT_TRUE(can.agree());
    auto check = [&](const std::string& rid, const std::string& value) -> std::string {
        auto n = can.postSealed(
            IpcMsg{{"checkCan", QByteArray::fromStdString(value)}, {"rid", QByteArray::fromStdString(rid)}});
        auto answer = can.sealedAnswer(n);
        return answer ? answer->value("canResult").toStdString() : "no answer";
    };
    EXPECT_EQ(check(reader, "654321"), std::to_string(MW_LIB_ERROR_WRONG_PIN));
    EXPECT_EQ(check(reader, "12345"), std::to_string(MW_LIB_ERROR_WRONG_PIN_LENGTH));
    EXPECT_EQ(check("Reader X", config.can), "Token not found");
    EXPECT_TRUE(listed().empty());

    // Polish texts; a code outside the shipped list keeps them.
    ASSERT_TRUE(can.postPlain(IpcMsg{{"setLanguage", "pl"}}));
    ASSERT_TRUE(can.postPlain(IpcMsg{{"setLanguage", "../../etc"}}));
    ASSERT_TRUE(can.version());
    EXPECT_EQ(check(reader, config.can), "SUCCESS_1");
    auto progress = can.waitFor([](const IpcMsg& m) { return m.contains("canProgress"); });
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->value("to"), "kelvanor_can");
    EXPECT_EQ(QString::fromUtf8(progress->value("canProgress")).toStdString(), "Odczytywanie danych z karty ...");
    EXPECT_EQ(listed().size(), 2u);
    EXPECT_FALSE(can.anyRaw(config.can));
    EXPECT_FALSE(can.anyRaw("654321"));
    kelvanor::ctkext::Language::setLanguage(std::nullopt);
}

// "setLanguage" as the manager and the monitor send it: the programs' setting "language"
// (a code or a locale's name, empty when none is stored). The progress notice, which the
// CAN window shows, is in the language the programs show by the same setting. Every row
// switches from the other language.
TEST_F(ControlChannelTest, TheProgressNoticeFollowsTheProgramsLanguage)
{
    Peer can("kelvanor_can");
    ASSERT_TRUE(can.own());
    ASSERT_TRUE(can.agree());
    const std::string polish = "Odczytywanie danych z karty ...", english = "Reading cards data ...";
    struct Row {
        const char* sent;
        const char* system;
        bool polish;
    } rows[] = {
        {"pl", "en_US", true},     {"en", "pl_PL", false},       {"en-GB", "pl_PL", false},
        {"en_US", "pl_PL", false}, {"de", "en_US", true},        {"", "en_GB", false},
        {"", "de_DE", true},       {"x-garbage", "en_US", true}, {"../etc", "en_US", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("sent \"") + row.sent + "\" under " + row.system);
        QLocale::setDefault(QLocale(QString::fromLatin1(row.system)));
        ASSERT_TRUE(kelvanor::ctkext::Language::setLanguage(std::string(row.polish ? "en" : "pl")));
        ASSERT_TRUE(can.postPlain(IpcMsg{{"setLanguage", row.sent}}));
        ASSERT_TRUE(can.version());
        EXPECT_EQ(resultOf(can, orderCheck(can, reader, config.can)), "SUCCESS_1");
        auto progress = can.waitFor([](const IpcMsg& m) { return m.contains("canProgress"); });
        ASSERT_TRUE(progress);
        EXPECT_EQ(QString::fromUtf8(progress->value("canProgress")).toStdString(), row.polish ? polish : english);
    }
    QLocale::setDefault(QLocale::system());
    kelvanor::ctkext::Language::setLanguage(std::nullopt);
}

// A process outside the suite holds the CAN application's name: the extension posts it
// nothing, neither the progress notice of a check the monitor orders (whose sealed
// answer still comes) nor the answer to a request that asks it under that name.
TEST_F(ControlChannelTest, AnApplicationNameHeldOutsideTheSuiteIsSentNothing)
{
    const std::string dir = testkit::freshDir("kelvanor-ctkext-holder"), record = dir + "/held.txt";
    Child holder({KELVANOR_NAME_HOLDER, "--record", record, "kelvanor_can"}, {}, dir + "/out.txt");
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (testkit::run("grep -q ready '" + dir + "/out.txt'") != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(notify::nameOwner(notify::ownerBusName("kelvanor_can")).empty());
    Peer can("kelvanor_can");  // hears what is posted under the name, owns nothing
    Peer monitor("kelvanor_monitor");
    ASSERT_TRUE(monitor.own());
    ASSERT_TRUE(monitor.agree());
    EXPECT_EQ(resultOf(monitor, orderCheck(monitor, reader, config.can)), "SUCCESS_1");
    ASSERT_TRUE(can.postPlain(IpcMsg{{"getVersion", "1"}}, "kelvanor_can/req3"));
    // Handled in order, and posted (or not) in order: what would have reached the name
    // is on the bus before this answer.
    ASSERT_TRUE(monitor.version());
    EXPECT_FALSE(can.anyRaw("canProgress"));
    EXPECT_FALSE(can.anyRaw("Version"));
    EXPECT_EQ(testkit::run("test ! -s '" + record + "'"), 0) << "the holder got something";
    EXPECT_EQ(listed().size(), 2u);
    holder.stop();
    testkit::run("rm -rf '" + dir + "'");
}

// One check per reader at a time: while a reader's check runs (its card held by the
// test), another check of that reader is answered "ERR_BUSY" at once. Once the first
// ends, the reader can be checked again.
TEST_F(ControlChannelTest, ASecondCheckOfABusyReaderIsAnsweredBusy)
{
    Peer can("kelvanor_can");
    ASSERT_TRUE(can.own());
    ASSERT_TRUE(can.agree());
    quint64 first = 0;
    {
        auto holdCard = card->lock();  // the running check waits for the card
        first = orderCheck(can, reader, config.can);
        EXPECT_EQ(resultOf(can, orderCheck(can, reader, config.can)), "ERR_BUSY");
    }
    EXPECT_EQ(resultOf(can, first), "SUCCESS_1");
    EXPECT_EQ(resultOf(can, orderCheck(can, reader, config.can)), "SUCCESS_1");
    EXPECT_EQ(driver->checksOrdered(), 3u);
    EXPECT_FALSE(can.anyRaw(config.can));
}

TEST_F(OneCheckAtATime, ChecksBeyondTheBoundAreAnsweredBusy)
{
    Peer can("kelvanor_can");
    ASSERT_TRUE(can.own());
    ASSERT_TRUE(can.agree());
    quint64 first = 0;
    {
        auto holdCard = card->lock();
        first = orderCheck(can, reader, config.can);
        EXPECT_EQ(resultOf(can, orderCheck(can, "Reader X", config.can)), "ERR_BUSY");
    }
    EXPECT_EQ(resultOf(can, first), "SUCCESS_1");
    EXPECT_EQ(resultOf(can, orderCheck(can, "Reader X", config.can)), "Token not found");
}

// The card's objects cannot be read after the secure channel is up: the check reports
// the failure and publishes nothing, not a success over part of the card.
TEST_F(ControlChannelTest, AFailedReadingIsNoSuccess)
{
    Peer can("kelvanor_can");
    ASSERT_TRUE(can.own());
    ASSERT_TRUE(can.agree());
    failReads->armed = true;
    // The card's certificate could not be read, so its container stayed unread.
    EXPECT_EQ(resultOf(can, orderCheck(can, reader, config.can)), std::to_string(MW_LIB_ERROR_GENERAL));
    EXPECT_TRUE(listed().empty());
    failReads->armed = false;
    EXPECT_EQ(resultOf(can, orderCheck(can, reader, config.can)), "SUCCESS_1");
    EXPECT_EQ(listed().size(), 2u);
}

}  // namespace
