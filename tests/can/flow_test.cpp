// The CAN window's flow and the certificate propagator against scripted peers on a
// session bus of the test's own: a monitor ("kelvanor_monitor") that reports a reader
// and answers "existCanVerified", and a token host ("kelvanor_ctk") that answers the
// version poll with a scripted token count and process id, agrees a sealed session
// and answers (or holds) the sealed "checkCan". The window is a recording fake.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <functional>

#include "app.h"
#include "app_messages.h"
#include "can_flow.h"
#include "cert_propagator.h"
#include "ctk/keychain_bus.h"
#include "ipc_objc.h"
#include "../ipc/stranger.h"
#include "settings.h"
#include "testkit.h"

namespace {

using namespace std::chrono_literals;
using namespace appmsg;

constexpr char kReader[] = "Virtual PCD 00 00";

template <typename Done>
bool spin(Done done, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

void settle(std::chrono::milliseconds ms)
{
    spin([] { return false; }, ms);
}

class FakeView : public CanView {
public:
    bool shown = false;
    int page = 0;  // 0 home, 1 progress, 2 token-host error
    QString error, note, reader;
    QByteArray can;
    bool verify = false, quit = false;
    QString hostTaken;  // the name the token host's page says is held
    void guiShow(bool) override
    {
        shown = true;
        page = 0;
    }
    void guiHide() override { shown = false; }
    bool isShown() const override { return shown; }
    void activate() override {}
    void showPageError(const QString& t) override
    {
        page = 0;
        error = t;
    }
    void showPageCtkError() override
    {
        page = 2;
        hostTaken.clear();
    }
    void showPageHostTaken(const QString& heldName) override
    {
        page = 2;
        hostTaken = heldName;
    }
    void showProgressPage(const QString&, const QString&) override { page = 1; }
    void log(const QString& t) override { note = t; }
    void setReader(const QString& full, const QString&) override { reader = full; }
    QByteArray enteredCan() const override { return can; }
    void setEnteredCan(const QByteArray& c) override { can = c; }
    void clearEnteredCan() override { can.clear(); }
    void clearError() override { error.clear(); }
    bool rememberChecked() const override { return false; }
    void setRemember(bool, bool, bool) override {}
    void setVerifyEnabled(bool e) override { verify = e; }
    void retranslate() override {}
    void reloadTheme() override {}
    void quitApp() override { quit = true; }
};

// A scripted peer on a channel: every message to it is kept, and the handler answers.
class Peer : public QObject {
    Q_OBJECT
public:
    explicit Peer(const char* channel)
    {
        ipc.setName(QByteArray(channel));
        connect(&ipc, &IpcBase::received, this, &Peer::take);
    }
    bool start() { return ipc.start(); }
    QList<IpcMsg> with(const char* key) const
    {
        QList<IpcMsg> out;
        for (const IpcMsg& m : got)
            if (m.contains(key)) out << m;
        return out;
    }
    std::function<void(Peer&, const IpcMsg&)> handler;
    Ipc ipc;
    QList<IpcMsg> got;

public slots:
    void take(IpcMsg m)
    {
        if (m.channel() != ipc.name()) return;
        got << m;
        if (handler) handler(*this, m);
    }
};

struct Script {
    QByteArray existVerified = "0";
    QList<QByteArray> tokens{"1"};  // the token counts of the version answers, the last repeats
    int tokenAfterMs = -1;          // >= 0: "0" until this long after the first question, then "1"
    int pid = 0;                    // 0: the test's own
    bool answerCheck = true;        // false: "checkCan" is held
    QByteArray canResult = "SUCCESS_2";
    int ctkPeer = 1;  // 0: no token host at all
};

struct Rig {
    void begin(const Script& s)
    {
        script = s;
        monitor.handler = [this](Peer& p, const IpcMsg& m) {
            if (m.contains(kExistCanVerified)) p.ipc.sendReply(m, IpcMsg{{kExistCanVerifiedRes, script.existVerified}});
        };
        ASSERT_TRUE(monitor.start());
        if (script.ctkPeer) {
            ctk.handler = [this](Peer& p, const IpcMsg& m) {
                if (m.contains(kGetVersion)) {
                    if (!firstQuestion.isValid()) firstQuestion.start();
                    QByteArray tokens = script.tokens.size() > 1 ? script.tokens.takeFirst() : script.tokens.first();
                    if (script.tokenAfterMs >= 0) tokens = firstQuestion.elapsed() < script.tokenAfterMs ? "0" : "1";
                    p.ipc.sendReply(
                        m, IpcMsg{{"Version", "1.0"},
                                  {"tokens", tokens},
                                  {"pid",
                                   QByteArray::number(script.pid ? script.pid : QCoreApplication::applicationPid())}});
                }
                if (m.contains(kCheckCan) && script.answerCheck) {
                    EXPECT_FALSE(m.encryptionId.isEmpty()) << "the CAN travels sealed";
                    p.ipc.sendReply(m, IpcMsg{{kCanResult, script.canResult}, {kRid, m.value(kRid)}});
                }
            };
            ASSERT_TRUE(ctk.start());
        }
        can.setName(QByteArray(kChannelCan));
        ASSERT_TRUE(can.start());
        propagator.reset(new CertPropagator(nullptr, &can));
        flow.reset(new CanFlow(&view, &can, propagator.get(), nullptr));
        flow->setCtkCheckIntervalMs(300);
        flow->setCtkCheckLimit(4);
        QObject::connect(&can, &IpcBase::received, flow.get(), &CanFlow::recvIpcMsg);
        flow->start(true);
    }
    void report(bool canRequired = true)
    {
        monitor.ipc.msgToCan(IpcMsg{
            {kCurrReader, kReader}, {kCanRequired, canRequired ? kTrue : kFalse}, {kIsr, kOne}, {kCertLoad, kFalse}});
    }
    void submit(const QByteArray& value = "123456")
    {
        ASSERT_TRUE(spin([&] { return view.shown; }, 10s));
        view.can = value;
        flow->submitCanForm();
    }
    QList<IpcMsg> results() const { return monitor.with(kPropagationFin); }
    // A propagation that waits for the host's answer to "checkCan" (the host's process
    // is hostPid, 0: this one).
    void untilCheckHeld(int hostPid = 0)
    {
        Script s;
        s.answerCheck = false;
        s.pid = hostPid;
        begin(s);
        if (::testing::Test::HasFatalFailure()) return;
        report();
        submit();
        ASSERT_TRUE(spin([&] { return !ctk.with(kCheckCan).isEmpty(); }, 10s));
    }

    Script script;
    QElapsedTimer firstQuestion;
    FakeView view;
    Peer monitor{kChannelMonitor}, ctk{kChannelCtk};
    Ipc can;
    std::unique_ptr<CertPropagator> propagator;
    std::unique_ptr<CanFlow> flow;
};

TEST(Flow, SuccessReportsOnceAndCloses)
{
    Rig r;
    r.begin({});
    r.report();
    r.submit();
    EXPECT_TRUE(r.view.can.isEmpty()) << "the input is emptied once the CAN is taken from it";
    ASSERT_TRUE(spin([&] { return r.view.quit; }, 20s));
    ASSERT_EQ(r.results().size(), 1);
    EXPECT_EQ(r.results()[0].value(kPropagationFin), "SUCCESS_2");
    EXPECT_EQ(r.results()[0].value(kSetCardIsRead), "1");
    ASSERT_TRUE(spin([&] { return !r.monitor.with(kCanClosed).isEmpty(); }, 5s));
    EXPECT_EQ(r.monitor.with(kCanClosed)[0].value(kRid), kReader);
    settle(500ms);
    EXPECT_EQ(r.monitor.with(kCanClosed).size(), 1);
    EXPECT_EQ(r.results().size(), 1) << "exactly one result";
}

TEST(Flow, MessagesFromOutsideTheSuiteAreIgnored)
{
    Rig r;
    r.begin({});
    // Another process on the bus, under its own name and claiming to be the monitor.
    for (const char* from : {"kelvanor_stranger", kChannelMonitor}) {
        SCOPED_TRACE(from);
        for (IpcMsg m : {IpcMsg{{kClose, kOne}},
                         IpcMsg{{kCurrReader, kReader}, {kCanRequired, kTrue}, {kIsr, kOne}, {kCertLoad, kFalse}}}) {
            m.setFrom(from);
            m.setTo(kChannelCan);
            ASSERT_TRUE(postFromAnotherProcess(m));
        }
    }
    settle(800ms);
    EXPECT_FALSE(r.view.quit);
    EXPECT_FALSE(r.view.shown);
    // The monitor itself is heard.
    r.report();
    ASSERT_TRUE(spin([&] { return r.view.shown; }, 10s));
    r.monitor.ipc.msgToCan(IpcMsg{{kClose, kOne}});
    ASSERT_TRUE(spin([&] { return r.view.quit; }, 10s));
}

// The host answers at once but has the card's token only a moment later: the wait goes
// on at the poll's pace (it spent its whole limit in a few round trips before) and the
// CAN is checked.
TEST(Flow, AHostWhoseTokenComesAMomentLaterIsWaitedFor)
{
    Rig r;
    Script late;
    late.tokenAfterMs = 450;
    r.begin(late);
    r.report();
    r.submit();
    ASSERT_TRUE(spin([&] { return !r.results().isEmpty(); }, 20s));
    EXPECT_EQ(r.results()[0].value(kPropagationFin), "SUCCESS_2");
    EXPECT_FALSE(r.ctk.with(kCheckCan).isEmpty());
    EXPECT_GE(r.ctk.with(kGetVersion).size(), 2);
    EXPECT_LE(r.flow->ctkChecks(), 3);
}

TEST(Flow, ResultsOfTheFlow)
{
    struct Case {
        const char* name;
        Script script;
        QByteArray result;  // what the monitor gets in "propagationFin" (empty: none)
        int page;
    };
    Script connected;
    connected.existVerified = "1";
    Script wrong;
    wrong.canResult = "-2305";
    Script noTokens;
    noTokens.tokens = {"0"};
    Script noHost;
    noHost.ctkPeer = 0;
    const Case cases[] = {
        {"existCanVerifiedRes 1", connected, kErrConnected, 0},
        {"card-level failure", wrong, "-2305", 0},
        {"host never has a token", noTokens, "", 2},
        {"no host at all", noHost, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig fresh;
        fresh.begin(c.script);
        if (HasFatalFailure()) return;
        fresh.report();
        fresh.submit();
        if (c.result.isEmpty()) {
            // The poll limit: the error page in a visible window, and the monitor told.
            ASSERT_TRUE(spin([&] { return fresh.view.page == 2; }, 20s));
            EXPECT_TRUE(fresh.view.shown);
            EXPECT_FALSE(fresh.flow->isWaitingForCtk());
            ASSERT_TRUE(spin([&] { return !fresh.results().isEmpty(); }, 5s));
            EXPECT_EQ(fresh.results()[0].value(kPropagationFin), kErrCtkNotResponding);
            EXPECT_EQ(fresh.results()[0].value(kRid), kReader);
            // Leaving the window then tells the monitor, with the reader.
            EXPECT_TRUE(fresh.monitor.with(kCanClosed).isEmpty());
            fresh.flow->quitClicked();
            ASSERT_TRUE(spin([&] { return !fresh.monitor.with(kCanClosed).isEmpty(); }, 5s));
            EXPECT_EQ(fresh.monitor.with(kCanClosed)[0].value(kRid), kReader);
            EXPECT_EQ(fresh.flow->ctkChecks(), 4);
            if (c.script.tokens == QList<QByteArray>{"0"}) {
                EXPECT_GE(fresh.ctk.with(kGetVersion).size(), 3);
            }
        } else {
            ASSERT_TRUE(spin([&] { return !fresh.results().isEmpty(); }, 20s));
            EXPECT_EQ(fresh.results()[0].value(kPropagationFin), c.result);
            EXPECT_FALSE(fresh.results()[0].contains(kSetCardIsRead));
            ASSERT_TRUE(spin([&] { return !fresh.view.error.isEmpty(); }, 5s));
            EXPECT_EQ(fresh.view.error, CanFlow::resultText(c.result));
            EXPECT_EQ(fresh.view.page, c.page);
            EXPECT_TRUE(fresh.view.shown) << "the entry again, for another try";
            EXPECT_FALSE(fresh.view.quit);
            if (c.result == kErrConnected) {
                EXPECT_TRUE(fresh.ctk.with(kCheckCan).isEmpty());
            }
        }
    }
}

TEST(Flow, ReaderNamedNoneIsAReaderAndTheEnvironmentCanWaitsForADevelopmentBuild)
{
    Rig r;
    r.begin({});
    // A release build takes no CAN from the environment.
    qputenv("MW_CAN_NUMBER", "123456");
    r.monitor.ipc.msgToCan(
        IpcMsg{{kCurrReader, "Reader none 01"}, {kCanRequired, kTrue}, {kIsr, kOne}, {kCertLoad, kFalse}});
    ASSERT_TRUE(spin([&] { return r.view.shown; }, 10s));
    qunsetenv("MW_CAN_NUMBER");
    EXPECT_TRUE(r.flow->hasReader());
    EXPECT_EQ(r.view.reader, "Reader none 01");
    r.view.can = "123456";
    r.flow->enableVerify();
    EXPECT_TRUE(r.view.verify);
    settle(300ms);
    EXPECT_TRUE(r.monitor.with(kPropagationStarted).isEmpty());
    EXPECT_TRUE(r.ctk.with(kGetVersion).isEmpty());
    // No reader at all: the footer says so and the application ends.
    r.monitor.ipc.msgToCan(IpcMsg{{kCurrReader, ""}, {kIsr, kZero}});
    ASSERT_TRUE(spin([&] { return r.view.quit; }, 10s));
    EXPECT_FALSE(r.flow->hasReader());
}

TEST(Flow, AReaderReportedBeforeTheNoReaderCloseKeepsTheWindow)
{
    // At the monitor's start the first report may name no card and the next one, a
    // moment later, the card: the window is for that card and does not close.
    Rig r;
    r.begin({});
    r.flow->setCloseDelays(1500, 300);
    r.monitor.ipc.msgToCan(IpcMsg{{kCurrReader, ""}, {kIsr, kOne}});
    r.report();
    ASSERT_TRUE(spin([&] { return r.view.shown; }, 10s));
    settle(700ms);
    EXPECT_FALSE(r.view.quit);
    EXPECT_TRUE(r.monitor.with(kCanClosed).isEmpty());
    EXPECT_EQ(r.flow->reader(), kReader);
}

TEST(Flow, ReaderReportsWaitWhileAPropagationIsTimed)
{
    Rig r;
    r.untilCheckHeld();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(r.flow->isTimerActive());
    r.view.shown = false;
    r.monitor.ipc.msgToCan(IpcMsg{{kCurrReader, "Another reader"}, {kCanRequired, kTrue}, {kIsr, kOne}});
    settle(500ms);
    EXPECT_EQ(r.view.reader, kReader);
    EXPECT_FALSE(r.view.shown);
    EXPECT_TRUE(r.flow->isPropagationRunning());
}

TEST(Flow, SecondRequestIsRefusedToItsCallerOnly)
{
    Rig r;
    r.untilCheckHeld();
    if (HasFatalFailure()) return;
    QStringList refused;
    QObject::connect(r.propagator.get(), &CertPropagator::busyRefused, [&](const QString& r) { refused << r; });
    EXPECT_FALSE(r.propagator->setCan("Other", "654321"));
    EXPECT_FALSE(r.propagator->run());
    EXPECT_EQ(refused, QStringList({kErrBusy, kErrBusy}));
    EXPECT_TRUE(r.results().isEmpty()) << "nothing reported for the running verification";
    EXPECT_TRUE(r.propagator->isBusy());
    EXPECT_EQ(r.propagator->reader(), kReader);
    // The running one still completes with its own answer, once.
    const IpcMsg held = r.ctk.with(kCheckCan).first();
    r.ctk.ipc.sendReply(held, IpcMsg{{kCanResult, "SUCCESS_1"}, {kRid, kReader}});
    ASSERT_TRUE(spin([&] { return !r.results().isEmpty(); }, 10s));
    settle(300ms);
    ASSERT_EQ(r.results().size(), 1);
    EXPECT_EQ(r.results()[0].value(kPropagationFin), "SUCCESS_1");
    EXPECT_EQ(r.results()[0].value(kRid), kReader);
}

TEST(Flow, WithoutATimeOutNothingIsBusyAndNothingPolls)
{
    struct Case {
        int timeoutMs;
    };
    for (const Case& c : {Case{0}, Case{-1}}) {
        SCOPED_TRACE(c.timeoutMs);
        Settings::instance()->setValue("checkCanTimeout", c.timeoutMs);
        Rig r;
        // The token host's process is gone from the start: a liveness poll would end
        // the verification with "ERR_CTK_NOT_RESPONDING" within its first round.
        QProcess gone;
        gone.start("true", QStringList());
        ASSERT_TRUE(gone.waitForFinished());
        r.untilCheckHeld(static_cast<int>(gone.processId()));
        Settings::instance()->remove("checkCanTimeout");
        if (HasFatalFailure()) return;
        EXPECT_FALSE(r.flow->isTimerActive());
        EXPECT_FALSE(r.propagator->isBusy());
        settle(std::chrono::milliseconds(CertPropagator::kAlivePollMs + 1000));
        EXPECT_TRUE(r.results().isEmpty()) << "no liveness poll";

        // A second request is taken, never "ERR_BUSY"; the first ends without a report
        // and its late answer reaches nothing.
        QStringList refused;
        QObject::connect(r.propagator.get(), &CertPropagator::busyRefused, [&](const QString& x) { refused << x; });
        EXPECT_TRUE(r.propagator->setCan("Other reader", "654321"));
        EXPECT_TRUE(r.propagator->run());
        EXPECT_TRUE(refused.isEmpty());
        ASSERT_TRUE(spin([&] { return r.ctk.with(kCheckCan).size() == 2; }, 10s));
        r.ctk.ipc.sendReply(r.ctk.with(kCheckCan).first(), IpcMsg{{kCanResult, "SUCCESS_1"}, {kRid, kReader}});
        settle(300ms);
        EXPECT_TRUE(r.results().isEmpty()) << "the superseded verification reports nothing";
        r.ctk.ipc.sendReply(r.ctk.with(kCheckCan).last(), IpcMsg{{kCanResult, "SUCCESS_2"}, {kRid, "Other reader"}});
        ASSERT_TRUE(spin([&] { return !r.results().isEmpty(); }, 10s));
        settle(300ms);
        ASSERT_EQ(r.results().size(), 1);
        EXPECT_EQ(r.results()[0].value(kPropagationFin), "SUCCESS_2");
        EXPECT_EQ(r.results()[0].value(kRid), "Other reader");
    }
}

TEST(Flow, TokenHostGoneMidCheckEndsWithinThePoll)
{
    Rig r;
    QProcess sleeper;
    sleeper.start("sleep", {"120"});
    ASSERT_TRUE(sleeper.waitForStarted());
    r.untilCheckHeld(static_cast<int>(sleeper.processId()));
    if (HasFatalFailure()) return;
    settle(300ms);
    EXPECT_TRUE(r.results().isEmpty());
    sleeper.kill();
    sleeper.waitForFinished();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(spin([&] { return !r.results().isEmpty(); }, 15s));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 2500ms + 3s);
    EXPECT_EQ(r.results()[0].value(kPropagationFin), kErrCtkNotResponding);
    // A late answer of the host is dropped: still one result.
    r.ctk.ipc.sendReply(r.ctk.with(kCheckCan).first(), IpcMsg{{kCanResult, "SUCCESS_1"}, {kRid, kReader}});
    settle(500ms);
    EXPECT_EQ(r.results().size(), 1);
}

// The monitor's routine report of the card being read (the same reader, no CAN asked for,
// no load) while the flow waits for the host: the wait goes on and the card is read.
// Stopped, it left a contact card hidden and unread, with no end.
TEST(Flow, TheRoutineReportOfTheCardBeingReadLeavesTheWaitForTheHost)
{
    Rig r;
    Script noToken;
    noToken.tokens = {"0"};  // until the report has come
    r.begin(noToken);
    r.flow->setCtkCheckLimit(100);
    r.monitor.ipc.msgToCan(IpcMsg{{kCurrReader, kReader}, {kCanRequired, kFalse}, {kIsr, kOne}, {kCertLoad, kTrue}});
    ASSERT_TRUE(spin([&] { return r.flow->isWaitingForCtk(); }, 10s));
    r.report(false);
    settle(500ms);
    EXPECT_TRUE(r.flow->isWaitingForCtk());
    r.script.tokens = {"1"};
    ASSERT_TRUE(spin([&] { return !r.results().isEmpty(); }, 20s)) << "the card is read";
    EXPECT_EQ(r.results()[0].value(kPropagationFin), "SUCCESS_2");
    EXPECT_FALSE(r.view.shown) << "a card that needs no CAN shows no window";
}

// A program outside the suite holds one of the token host's bus names (its channel's, or the
// one it serves under): no CAN is asked for and no read is started that no host could serve;
// a wait that finds the name taken ends at once. The window says why, naming it; the holder is
// sent nothing.
TEST(Flow, AHostNameHeldOutsideTheSuiteEndsTheWaitAtOnce)
{
    struct Case {
        const char* name;
        bool canRequired;
        bool takenAfterTheEntry;  // the name taken while the entry is shown, before the submit
        const char* held;
    };
    for (const Case& c : {Case{"a card that needs no CAN", false, false, kChannelCtk},
                          Case{"a contactless card", true, false, kChannelCtk},
                          Case{"taken before the submit", true, true, kChannelCtk},
                          Case{"the name it serves under", true, false, kelvanor::ctk::kTokenHostBusName},
                          Case{"the name it serves under, before the submit", true, true,
                               kelvanor::ctk::kTokenHostBusName}}) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir("kelvanor-can-holder");
        const QString record = QString::fromStdString(dir.path() + "/held.txt");
        QProcess holder;
        const auto hold = [&] {
            holder.start(KELVANOR_NAME_HOLDER, {"--record", record, c.held});
            ASSERT_TRUE(holder.waitForReadyRead(10000)) << holder.readAllStandardError().toStdString();
        };
        Script noHost;
        noHost.ctkPeer = 0;
        Rig r;
        if (!c.takenAfterTheEntry) hold();
        if (HasFatalFailure()) return;
        r.begin(noHost);
        r.monitor.ipc.msgToCan(IpcMsg{
            {kCurrReader, kReader}, {kCanRequired, c.canRequired ? kTrue : kFalse}, {kIsr, kOne}, {kCertLoad, kTrue}});
        if (c.takenAfterTheEntry) {
            ASSERT_TRUE(spin([&] { return r.view.shown && r.view.page == 0; }, 10s));
            hold();
            if (HasFatalFailure()) return;
            r.submit();
            ASSERT_TRUE(spin([&] { return !r.results().isEmpty(); }, 10s));
            EXPECT_EQ(r.results()[0].value(kPropagationFin), kErrCtkNotResponding)
                << "the propagation the monitor was told of ends";
        }
        ASSERT_TRUE(spin([&] { return r.view.shown && r.view.page == 2; }, 10s));
        EXPECT_EQ(r.view.hostTaken.toStdString(), c.held) << "the reason, not the card again";
        EXPECT_FALSE(r.flow->isWaitingForCtk());
        EXPECT_TRUE(r.monitor.with(kMsgWaitingForCtk).isEmpty());
        if (!c.takenAfterTheEntry) EXPECT_TRUE(r.monitor.with(kPropagationStarted).isEmpty());
        settle(300ms);
        holder.terminate();
        holder.waitForFinished();
        QFile held(record);
        EXPECT_TRUE(!held.open(QIODevice::ReadOnly) || held.readAll().isEmpty()) << "nothing sent to it";
    }
}

}  // namespace

int main(int argc, char** argv)
{
    testkit::useFreshRoot("kelvanor-can-flow");
    App::instance()->init("Can", QString(), 64, QByteArray());
    QCoreApplication app(argc, argv);
    qRegisterMetaType<IpcMsg>("IpcMsg");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "flow_test.moc"
