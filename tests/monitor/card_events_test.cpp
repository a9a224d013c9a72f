// The tray window's card events and message handling against fake peers: readers the
// test sets, applications that record what they are sent and started with, the real
// store and icon state. Messages come in as the channel hands them over (sender
// verified or not, sealed or plain).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <string>

#include "app_messages.h"
#include "card_events.h"
#include "settings.h"
#include "store.h"
#include "tray_icon.h"
#include "vcard.h"

namespace {

using namespace appmsg;

constexpr char kCl[] = "Virtual PCD 00 00";
constexpr char kContact[] = "Virtual PCD 00 01";
constexpr char kOther[] = "ACME Reader 02";

struct Slot {
    std::string name;
    QByteArray atr;
    bool present = true;
};

class FakeReaders : public ReaderQueries {
public:
    QList<Slot> slots_;
    bool hasReaders() const override { return !slots_.isEmpty(); }
    QList<Reader> readers() const override
    {
        QList<Reader> out;
        for (const Slot& s : slots_) {
            SCARD_READERSTATE st{};
            st.szReader = s.name.c_str();
            st.dwCurrentState = s.present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
            st.cbAtr = DWORD(s.atr.size());
            memcpy(st.rgbAtr, s.atr.constData(), size_t(s.atr.size()));
            out << Reader(st);
        }
        return out;
    }
    const Reader* find(const QString& name, QList<Reader>& all) const
    {
        all = readers();
        for (const Reader& r : all)
            if (r.name() == name) return &r;
        return nullptr;
    }
    QString cardName(const QString& r) const override
    {
        QList<Reader> all;
        const Reader* x = find(r, all);
        return x ? x->cardName() : QString();
    }
    QString cardPrefix(const QString& r) const override
    {
        QList<Reader> all;
        const Reader* x = find(r, all);
        return x ? x->cardPrefix() : QString();
    }
    bool forceCardActivation(const QString& r) const override
    {
        QList<Reader> all;
        const Reader* x = find(r, all);
        return x && x->forceCardActivation();
    }
    // A reader name outside Latin-1, as a reader's maker may give it.
    QString diagnose() const override { return QString::fromUtf8("two readers: Czytnik \u0141\u0105cze\n"); }
};

QByteArray atrOf(const char* model)
{
    const auto atr = vcard::VirtualCard::modelAtr(model);
    return QByteArray(reinterpret_cast<const char*>(atr.data()), int(atr.size()));
}

struct Sent {
    QByteArray target;
    IpcMsg msg;
};

class FakePeers : public MonitorPeers {
public:
    bool canRunning = false, managerRunning = false, minimal = false;
    QList<QStringList> canStarts, managerStarts;
    int ctkStarts = 0, languageChanges = 0, updateChecks = 0;
    QList<Sent> sent;
    QList<QPair<IpcMsg, IpcMsg>> replies;

    bool isRunning(const QByteArray& app) const override { return app == "Can" ? canRunning : managerRunning; }
    // A started CAN application counts as running until the test ends it.
    bool runCan(const QStringList& args) override
    {
        canStarts << args;
        canRunning = true;
        return true;
    }
    bool runCtk() override
    {
        ++ctkStarts;
        return true;
    }
    bool runManager(const QStringList& args) override
    {
        managerStarts << args;
        return true;
    }
    bool send(const QByteArray& target, const IpcMsg& m) override
    {
        sent << Sent{target, m};
        return true;
    }
    bool reply(const IpcMsg& q, const IpcMsg& a) override
    {
        replies << qMakePair(q, a);
        return true;
    }
    QSet<QByteArray> taken;  // targets whose bus name a program outside the suite holds
    QByteArray foreignOwner(const QByteArray& target) const override
    {
        return taken.contains(target) ? QByteArray(":1.99") : QByteArray();
    }
    QByteArray channel() const override { return kChannelMonitor; }
    bool isMinimalPlatform() const override { return minimal; }
    void languageChanged() override { ++languageChanges; }
    void updateRequested() override { ++updateChecks; }

    QList<IpcMsg> to(const QByteArray& target, const char* key = nullptr) const
    {
        QList<IpcMsg> out;
        for (const Sent& s : sent)
            if (s.target == target && (key == nullptr || s.msg.contains(key))) out << s.msg;
        return out;
    }
};

// A message as the monitor's channel hands it over: from a suite application that owns
// its name unless told otherwise.
IpcMsg incoming(std::initializer_list<std::pair<QByteArray, QVariant>> fields, const QByteArray& from = kChannelCan,
                bool verified = true)
{
    IpcMsg m(fields);
    m.setTo(kChannelMonitor);
    m.setFrom(from);
    m.sender = ":1.42";
    m.senderVerified = verified;
    return m;
}

class Events : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        settings = std::make_unique<Settings>(dir.filePath("config.ini"));
        icon.setFrameSink([this](const QByteArray& svg) { frames << svg; });
        icon.setBalloonSink([this](const TrayIcon::Message& m) { balloons << m; });
        icon.setCardsRead([this] { return store.getReadersQty(); });
        icon.setArtwork("<svg><style></style></svg>", "--a\n.A {x:1}\n--b\n.B {x:1}\n--c\n.C {x:1}\n--\n");
        icon.setPeriods(100000, 100000);
        readers.slots_ = {{kCl, atrOf("KELVANOR_TOVU_CL")}, {kContact, atrOf("KELVANOR_TOVU")}};
        events = std::make_unique<CardEvents>(&readers, &store, &icon, &peers, settings.get());
        events->setDelays(fastDelays());
    }
    // The road's delays, shortened.
    static CardEvents::Delays fastDelays()
    {
        CardEvents::Delays fast;
        fast.beforeCan = 10;
        fast.managerAfterInsert = 10;
        fast.canReadersAfterStart = 20;
        fast.restingFrame = 20;
        fast.browserPrompt = 20;
        fast.activationWarning = 60;
        fast.canNextPoll = 10;
        fast.canNextTries = 5;
        return fast;
    }
    // The balloon a burst ends with (what the tray shows at its next step).
    QString lastBalloonTitle()
    {
        icon.balloonStep();
        return balloons.isEmpty() ? QString() : balloons.last().title;
    }
    void insert(const char* reader)
    {
        events->cardInserted(reader);
        QTest::qWait(60);
    }
    void startPropagation() { events->recvIpcMsg(incoming({{kPropagationStarted, kTrue}})); }
    void finish(const QByteArray& result, const char* reader = kCl)
    {
        IpcMsg m = incoming({{kPropagationFin, result}, {kRid, reader}});
        if (result.startsWith(kSuccessWord)) {
            m.insert(kSetCardIsRead, kOne);
            m.insert("reply", kZero);
        }
        events->recvIpcMsg(m);
    }

    QTemporaryDir dir;
    std::unique_ptr<Settings> settings;
    FakeReaders readers;
    FakePeers peers;
    Store store;
    TrayIcon icon;
    std::unique_ptr<CardEvents> events;
    QList<QByteArray> frames;
    QList<TrayIcon::Message> balloons;
};

TEST_F(Events, InsertionClearsTheReaderStartsTheHostAndTheCanApplication)
{
    icon.setReady();
    store.set(kCl, "PIN_TRIES", "3");
    store.set(kContact, "PIN_TRIES", "3");
    insert(kCl);
    EXPECT_FALSE(store.contains(kCl, "PIN_TRIES")) << "the reader's entries go";
    EXPECT_TRUE(store.contains(kContact, "PIN_TRIES")) << "another reader's stay";
    EXPECT_EQ(lastBalloonTitle(), "Wykryto nową kartę");
    EXPECT_EQ(balloons.last().text, kCl);
    EXPECT_EQ(peers.ctkStarts, 1);
    ASSERT_EQ(peers.canStarts.size(), 1);
    EXPECT_EQ(peers.canStarts.first(), (QStringList{"-m", "requestFromMonitor"}));
    // The manager hears at once (cleared) and again after the start; the CAN application
    // gets the reader message after its start, with "certLoad" false.
    EXPECT_GE(peers.to("Manager", kReaders).size(), 2);
    EXPECT_EQ(peers.to("Manager", kReaders).last().value(kReaders), kNoCardWithSecureConnection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !peers.to("Can", kCurrReader).isEmpty(); }, 2000));
    const IpcMsg r = peers.to("Can", kCurrReader).last();
    EXPECT_EQ(r.value(kCurrReader), kCl);
    EXPECT_EQ(r.value(kCanRequired), kTrue);
    EXPECT_EQ(r.value(kCertLoad), kFalse);
    EXPECT_EQ(r.value(kIsr), kOne);
    EXPECT_FALSE(r.contains(kWindowFocus));

    // On the minimal platform the CAN application is told so; a running one is woken.
    peers.canRunning = false;
    peers.minimal = true;
    insert(kContact);
    EXPECT_EQ(peers.canStarts.last(), (QStringList{"-m", "requestFromMonitor", "-platform", "minimal"}));
    peers.canRunning = true;
    peers.sent.clear();
    insert(kCl);
    EXPECT_EQ(peers.canStarts.size(), 2) << "no second CAN application";
    const QList<IpcMsg> woken = peers.to("Can", kWindowFocus);
    ASSERT_EQ(woken.size(), 1);
    EXPECT_EQ(woken.first().value(kCurrReader), kCl);
    EXPECT_EQ(woken.first().value(kCertLoad), kTrue);
    EXPECT_EQ(woken.first().value(kCanRequired), kTrue);
}

TEST_F(Events, CurrentReaderFollowsInsertionsAndRemovals)
{
    qputenv("MW_MONITOR_NO_CAN", "1");
    insert(kCl);
    insert(kContact);
    qunsetenv("MW_MONITOR_NO_CAN");
    EXPECT_TRUE(peers.canStarts.isEmpty()) << "MW_MONITOR_NO_CAN starts nothing";
    EXPECT_EQ(events->currentReader(), kContact);
    EXPECT_EQ(events->canReaderMessage(true).value(kCanRequired), kFalse) << "a contact card needs no CAN";
    store.set(kContact, "X", "1");
    events->cardRemoved(kContact);
    EXPECT_FALSE(store.contains(kContact, "X"));
    EXPECT_EQ(peers.to("Ctk", kCardRemoved).last().value(kCardRemoved), kContact);
    EXPECT_EQ(peers.to("Can", kCurrReader).last().value(kCurrReader), kCl);
    EXPECT_TRUE(balloons.isEmpty()) << "not ready yet";
    icon.setReady();
    EXPECT_EQ(balloons.last().title, "Karta została wyjęta");
    events->cardRemoved(kCl);
    EXPECT_EQ(peers.to("Can", kCurrReader).last().value(kCurrReader), "");
    EXPECT_EQ(peers.to("Can", kCurrReader).last().value(kCanRequired), kFalse);

    // The last reader gone: the list empties, the store too unless a card was read.
    insert(kCl);
    store.setCardIsRead(kCl, true);
    readers.slots_.clear();
    events->updateReaders();
    EXPECT_TRUE(events->inserted().isEmpty());
    EXPECT_EQ(store.size(), 1u) << "a card was read: the store stays";
    EXPECT_EQ(peers.to("Manager", kReaders).last().value(kReaders), kNoReader);
    EXPECT_EQ(peers.to("Can", kCurrReader).last().value(kIsr), kZero);
    store.setCardIsRead(kCl, false);
    store.set(kCl, "Y", "1");
    events->updateReaders();
    EXPECT_EQ(store.size(), 0u);
}

TEST_F(Events, EveryCardPresentAtStartGetsTheCanApplicationInTurn)
{
    // Both cards reported at once (the monitor starts with them in the readers): one
    // CAN application, which is told about the last one.
    events->cardInserted(kCl);
    events->cardInserted(kContact);
    QTest::qWait(80);
    ASSERT_EQ(peers.canStarts.size(), 1) << "a started CAN application is not started again";
    peers.replies.clear();
    events->recvIpcMsg(incoming({{kGetCurrReader, kOne}}));
    ASSERT_EQ(peers.replies.size(), 1);
    EXPECT_EQ(peers.replies.first().second.value(kCurrReader), kContact);
    EXPECT_EQ(peers.replies.first().second.value(kCanRequired), kFalse);

    // The contact card read, the application closes on it and has not ended yet: the
    // monitor waits for its end, then starts it for the contactless card.
    startPropagation();
    finish("SUCCESS_1", kContact);
    EXPECT_EQ(events->canQueued(), QStringList{kCl});
    EXPECT_EQ(events->currentReader(), kCl);
    peers.sent.clear();
    events->recvIpcMsg(incoming({{kCanClosed, kOne}, {kRid, kContact}}));
    QTest::qWait(30);
    EXPECT_EQ(peers.canStarts.size(), 1) << "not while the closing one runs";
    EXPECT_TRUE(peers.to("Can", kWindowFocus).isEmpty()) << "nothing is sent to a closing application";
    peers.canRunning = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return peers.canStarts.size() == 2; }, 2000));
    peers.replies.clear();
    events->recvIpcMsg(incoming({{kGetCurrReader, kOne}}));
    ASSERT_EQ(peers.replies.size(), 1);
    EXPECT_EQ(peers.replies.first().second.value(kCurrReader), kCl);
    EXPECT_EQ(peers.replies.first().second.value(kCanRequired), kTrue) << "the CAN window";

    // The user cancels the CAN window: the queue is done, nothing more is started.
    events->recvIpcMsg(incoming({{kCanClosed, kOne}, {kRid, kCl}}));
    peers.canRunning = false;
    QTest::qWait(60);
    EXPECT_EQ(peers.canStarts.size(), 2);
    EXPECT_TRUE(events->canQueued().isEmpty());

    // Whatever the order: the contactless card first, then the contact one inserted while
    // the CAN window waits; the contact card is read, the window comes back for the
    // contactless one.
    insert(kCl);
    insert(kContact);
    EXPECT_EQ(peers.to("Can", kWindowFocus).last().value(kCurrReader), kContact);
    startPropagation();
    finish("SUCCESS_0", kContact);
    events->recvIpcMsg(incoming({{kCanClosed, kOne}, {kRid, kContact}}));
    peers.canRunning = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return peers.canStarts.size() == 4; }, 2000));
    EXPECT_EQ(events->currentReader(), kCl);

    // A card taken out leaves the queue; a CAN application that never ends is given up.
    events->cardInserted(kContact);
    events->cardRemoved(kCl);
    EXPECT_EQ(events->canQueued(), QStringList{kContact});
    const int starts = int(peers.canStarts.size());
    events->recvIpcMsg(incoming({{kCanClosed, kOne}, {kRid, kOther}}));
    QTest::qWait(120);
    peers.canRunning = false;
    QTest::qWait(60);
    EXPECT_EQ(int(peers.canStarts.size()), starts) << "the wait for the closing application ends";
}

TEST_F(Events, OnlyACardTheClosingApplicationWasToldAboutLeavesTheQueue)
{
    // Each case: the contactless card in, the CAN application started and told about it;
    // then the steps, the application's end, and what is left queued.
    struct Case {
        const char* name;
        std::function<void()> steps;
        QStringList queued;
        bool startedAgain;
    };
    const auto closedOn = [this](const char* reader) {
        return [this, reader] { events->recvIpcMsg(incoming({{kCanClosed, kOne}, {kRid, reader}})); };
    };
    const QList<Case> cases{
        {"the user's cancel", closedOn(kCl), {}, false},
        {"a close that names no reader", closedOn(""), {kCl}, true},
        {"the card put back while the application closes on its success",
         [&] {
             startPropagation();
             finish("SUCCESS_1", kCl);
             events->cardRemoved(kCl);
             insert(kCl);
             closedOn(kCl)();
         },
         {kCl},
         true},
        {"a card put in while the cancelled application ends",
         [&] {
             closedOn(kCl)();
             insert(kContact);
             EXPECT_TRUE(peers.to("Can", kWindowFocus).isEmpty()) << "nothing is sent to a closing application";
         },
         {kContact},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peers = FakePeers();
        events = std::make_unique<CardEvents>(&readers, &store, &icon, &peers, settings.get());
        CardEvents::Delays patient = fastDelays();
        patient.canNextTries = 50;
        events->setDelays(patient);
        insert(kCl);
        ASSERT_EQ(peers.canStarts.size(), 1);
        ASSERT_EQ(peers.to("Can", kCurrReader).last().value(kCurrReader), kCl);
        peers.sent.clear();
        c.steps();
        QTest::qWait(30);
        EXPECT_EQ(peers.canStarts.size(), 1) << "never a second one beside the closing one";
        peers.canRunning = false;
        QTest::qWait(80);
        EXPECT_EQ(events->canQueued(), c.queued);
        EXPECT_EQ(peers.canStarts.size(), c.startedAgain ? 2 : 1);
    }
}

// The CAN application the monitor started ends without saying it closes (a crash, a
// signal): as a close on the card it was on, which leaves the queue, and the next queued
// card gets its start at once; a propagation it ran has failed. An end after its close
// message starts the next one at once too.
TEST_F(Events, TheEndOfTheCanApplicationMovesTheQueueOn)
{
    constexpr char kCl2[] = "Virtual PCD 2 00 00";
    readers.slots_ << Slot{kCl2, atrOf("KELVANOR_TOVU_CL")};
    struct Case {
        const char* name;
        std::function<void()> before;  // after both cards are in, before the end
        bool failedRead;
    };
    const QList<Case> cases{
        {"killed at the window", [] {}, false},
        {"killed during the propagation", [&] { startPropagation(); }, true},
        {"ended after its close message",
         [&] {
             events->recvIpcMsg(incoming({{kCanClosed, kOne}, {kRid, kCl2}}));
         },
         false},
        {"ended after its success without a close message",
         [&] {
             startPropagation();
             finish("SUCCESS_1", kCl2);
         },
         false},
    };
    icon.setReady();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peers = FakePeers();
        balloons.clear();
        events = std::make_unique<CardEvents>(&readers, &store, &icon, &peers, settings.get());
        CardEvents::Delays noPoll = fastDelays();
        noPoll.canNextPoll = 100000;  // only the end starts the next one
        events->setDelays(noPoll);
        insert(kCl);
        insert(kCl2);
        ASSERT_EQ(peers.canStarts.size(), 1);
        ASSERT_EQ(peers.to("Can", kWindowFocus).last().value(kCurrReader), kCl2) << "it turned to the second card";
        store.set(kCl2, "PIN_TRIES", "3");
        c.before();
        peers.canRunning = false;
        events->canEnded();
        EXPECT_EQ(peers.canStarts.size(), 2) << "the next one at once";
        EXPECT_EQ(events->canQueued(), QStringList{kCl});
        EXPECT_EQ(events->currentReader(), kCl);
        EXPECT_FALSE(events->isPropagationRunning());
        EXPECT_FALSE(icon.isAnimating());
        EXPECT_EQ(store.contains(kCl2, "PIN_TRIES"), !c.failedRead);
        const QString title = lastBalloonTitle();
        if (c.failedRead) {
            EXPECT_EQ(title, "Nieudany odczyt certyfikatów");
            EXPECT_EQ(balloons.last().text, kCl2);
        }
        // The next one ends as well, on the last card: nothing is left to start.
        peers.canRunning = false;
        events->canEnded();
        EXPECT_EQ(peers.canStarts.size(), 2);
        EXPECT_TRUE(events->canQueued().isEmpty());
        store.clear();
    }
}

// A program outside the suite holds a bus name of the suite: the user is told in a
// balloon for each card and by the notice that stays while it holds it. The CAN
// application's name: nothing is started; the token host's: the CAN application is,
// and its "ERR_CTK_NOT_RESPONDING" says why rather than "put the card on again".
TEST_F(Events, NamesHeldOutsideTheSuiteAreToldEachTime)
{
    icon.setReady();
    peers.taken = {"Can"};
    for (int i = 0; i < 2; ++i) {
        insert(kCl);
        EXPECT_EQ(lastBalloonTitle(), "Aplikacja CAN niedostępna");
        EXPECT_EQ(balloons.last().timeoutMs, TrayIcon::kNoticeBalloonMs);
    }
    EXPECT_TRUE(peers.canStarts.isEmpty()) << "a CAN application that could hear nothing";
    EXPECT_TRUE(icon.notice("Can").contains("kelvanor_can")) << icon.notice("Can").toStdString();
    EXPECT_EQ(events->canQueued(), QStringList{kCl}) << "the card waits for a start";

    // Either of the token host's names: its channel's, and the one it serves under.
    struct Case {
        const char* target;
        const char* shown;
    };
    for (const Case& c : {Case{"Ctk", "(kelvanor_ctk)"}, Case{CardEvents::kTokenHost, "(org.kelvanor.TokenHost)"}}) {
        SCOPED_TRACE(c.target);
        peers.taken = {c.target};
        peers.canRunning = false;  // the one the last case started has ended
        const int canStarts = peers.canStarts.size();
        insert(kContact);
        EXPECT_EQ(peers.canStarts.size(), canStarts + 1);
        EXPECT_TRUE(icon.notice("Can").isEmpty()) << "gone with the holder";
        EXPECT_EQ(icon.notices().size(), 1) << icon.notices().join('\n').toStdString();
        EXPECT_TRUE(icon.notice(c.target).contains(c.shown)) << icon.notice(c.target).toStdString();
        EXPECT_EQ(lastBalloonTitle(), "Host tokenów niedostępny");
        EXPECT_EQ(balloons.last().text, icon.notice(c.target));

        // The CAN application waits for a host that cannot come, and gives up on it: the
        // reason each time, neither "waiting" nor "put the card on again".
        balloons.clear();
        events->recvIpcMsg(incoming({{kMsgWaitingForCtk, kOne}}));
        EXPECT_EQ(lastBalloonTitle(), "Host tokenów niedostępny");
        startPropagation();
        finish(kErrCtkNotResponding, kContact);
        EXPECT_FALSE(icon.isAnimating());
        EXPECT_EQ(lastBalloonTitle(), "Host tokenów niedostępny");
        EXPECT_EQ(balloons.last().text, icon.notice(c.target));
        peers.taken.clear();
        startPropagation();
        finish(kErrCtkNotResponding, kContact);
        EXPECT_EQ(lastBalloonTitle(), "Plugin CrtyptoTokenKit nie odpowiada");
        EXPECT_EQ(balloons.last().text, "Przyłóż ponownie kartę do czytnika");
        EXPECT_TRUE(icon.notices().isEmpty());
        events->recvIpcMsg(incoming({{kMsgWaitingForCtk, kOne}}));
        EXPECT_EQ(lastBalloonTitle(), "Trwa oczekiwanie");
    }
}

TEST_F(Events, ReadersStatus)
{
    struct Case {
        const char* name;
        QList<Slot> present;
        QList<const char*> read;
        QByteArray status;
    };
    const QByteArray junk = QByteArray::fromHex("3b0211aa");
    const Case cases[] = {
        {"no reader", {}, {}, kNoReader},
        {"no card", {{kCl, {}, false}}, {}, kNoCard},
        {"only unsupported cards", {{kOther, junk}}, {}, kNoSupportedCard},
        {"a supported card not read",
         {{kOther, junk}, {kContact, atrOf("KELVANOR_TOVU")}},
         {},
         kNoCardWithSecureConnection},
        {"one read", {{kOther, junk}, {kCl, atrOf("KELVANOR_TOVU_CL")}}, {kCl}, "KELVANOR_TOVU_CL:Virtual PCD 00 00||"},
        {"two read, in watcher order",
         {{kContact, atrOf("KELVANOR_TOVU")}, {kCl, atrOf("KELVANOR_TOVU_CL")}},
         {kCl, kContact},
         "KELVANOR_TOVU:Virtual PCD 00 01||KELVANOR_TOVU_CL:Virtual PCD 00 00||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.clear();
        readers.slots_ = c.present;
        for (const char* r : c.read) store.setCardIsRead(r, true);
        EXPECT_EQ(events->readersStatus(), c.status);
        // The manager's question gets the same text, with an empty "canAppStatus".
        peers.replies.clear();
        events->recvIpcMsg(incoming({{kGetReadersWithPace, kOne}}, kChannelManager));
        ASSERT_EQ(peers.replies.size(), 1);
        EXPECT_EQ(peers.replies.first().second.value(kReaders), c.status);
        EXPECT_TRUE(peers.replies.first().second.contains(kCanAppStatus));
    }
}

TEST_F(Events, PropagationResultsGiveTheirBalloons)
{
    icon.setReady();
    struct Case {
        QByteArray result;
        QString title, text;
        bool keepsState;
    };
    const QString retry = "Przyłóż ponownie kartę do czytnika";
    const Case cases[] = {
        {"SUCCESS_0", "Odczytano kartę", "brak certyfikatów na karcie.", true},
        {"SUCCESS_1", "Odczytano 1 certyfikat", kCl, true},
        {"SUCCESS_3", "Odczytano 3 certyfikaty", kCl, true},
        {"SUCCESS_7", "Liczba odczytanych certyfikatów: 7", kCl, true},
        {"SUCCESS_x", "Odczytano kartę", "brak certyfikatów na karcie.", true},
        {"ERR_CTK_NOT_RESPONDING", "Plugin CrtyptoTokenKit nie odpowiada", retry, true},
        {"ERR_CONNECTED", "Połączenie jest już zestawione", kCl, true},
        {"ERR_TIMEOUT", "Karta nie odpowiada", retry, false},
        {"-2305", "Nieudany odczyt certyfikatów", kCl, false},
        {"ERR_WRONG_CARD_TYPE", "Nieudany odczyt certyfikatów", kCl, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result.toStdString());
        store.clear();
        store.set(kCl, Store::kCanVerified, "123456");
        startPropagation();
        EXPECT_TRUE(icon.isAnimating());
        EXPECT_TRUE(events->isPropagationRunning());
        finish(c.result);
        EXPECT_FALSE(icon.isAnimating());
        EXPECT_FALSE(events->isPropagationRunning());
        EXPECT_EQ(events->currReader(), kCl);
        EXPECT_EQ(lastBalloonTitle(), c.title);
        EXPECT_EQ(balloons.last().text, c.text);
        EXPECT_EQ(store.contains(kCl, Store::kCanVerified), c.keepsState);
        EXPECT_EQ(store.isCardRead(kCl), c.result.startsWith("SUCCESS"));
        EXPECT_TRUE(peers.replies.isEmpty()) << "\"reply\" = 0 and answerless keys get no answer";
        if (c.result.startsWith("SUCCESS")) {
            EXPECT_EQ(peers.to("Manager", kReaders).last().value(kReaders), "KELVANOR_TOVU_CL:Virtual PCD 00 00||")
                << "the card is marked read before the result is evaluated";
            EXPECT_EQ(frames.last(), icon.frames().last()) << "the card-read icon";
        }
    }
    // A result while no propagation runs is only logged.
    balloons.clear();
    store.clear();
    finish("SUCCESS_2");
    EXPECT_EQ(lastBalloonTitle(), QString());
    EXPECT_TRUE(store.isCardRead(kCl)) << "the read mark of the message itself is kept";
}

// A reader's name in a balloon is shown as the text it is; the messages, the store and
// the readers status keep the name as PC/SC gives it.
TEST_F(Events, ReaderNamesAreShownAsTextAndKeptAsTheyAre)
{
    icon.setReady();
    const struct {
        const char* name;   // as PC/SC gives it (UTF-8)
        const char* shown;  // in the balloons
    } cases[] = {
        {"Bank \u202eredaeR\u202c <b>B</b> 00 00", "Bank [U+202E]redaeR[U+202C] <b>B</b> 00 00"},
        {"Czytnik \u2066x\u2069 Zero\u200bWidth 00 01", "Czytnik [U+2066]x[U+2069] Zero[U+200B]Width 00 01"},
        {"Line\nBreak\x1b[31m 00 00", "Line[U+000A]Break[U+001B][31m 00 00"},
        {"\u05D1\u05E0\u05E7 00 00", "\u2068\u05D1\u05E0\u05E7 00 00\u2069"},
        {"Czytnik \u0141\u0105cze 00 00", "Czytnik \u0141\u0105cze 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromUtf8(c.name), shown = QString::fromUtf8(c.shown);
        readers.slots_ = {{c.name, atrOf("KELVANOR_TOVU_CL")}};
        peers.sent.clear();
        insert(c.name);
        EXPECT_EQ(lastBalloonTitle(), "Wykryto nową kartę");
        EXPECT_EQ(balloons.last().text, shown);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !peers.to("Can", kCurrReader).isEmpty(); }, 2000));
        EXPECT_EQ(peers.to("Can", kCurrReader).last().value(kCurrReader), QByteArray(c.name));

        startPropagation();
        finish("SUCCESS_1", c.name);
        EXPECT_EQ(lastBalloonTitle(), "Odczytano 1 certyfikat");
        EXPECT_EQ(balloons.last().text, shown);
        EXPECT_TRUE(store.isCardRead(name));
        EXPECT_EQ(peers.to("Manager", kReaders).last().value(kReaders),
                  "KELVANOR_TOVU_CL:" + QByteArray(c.name) + "||");
        startPropagation();
        finish("ERR_CONNECTED", c.name);
        EXPECT_EQ(lastBalloonTitle(), "Połączenie jest już zestawione");
        EXPECT_EQ(balloons.last().text, shown);

        events->cardRemoved(name);
        EXPECT_EQ(lastBalloonTitle(), "Karta została wyjęta");
        EXPECT_EQ(balloons.last().text, shown);
        EXPECT_EQ(peers.to("Ctk", kCardRemoved).last().value(kCardRemoved), QByteArray(c.name));
        peers.canRunning = false;
    }
}

TEST_F(Events, CloseMessagesEndThePropagationSoTheNextOneIsNotSwallowed)
{
    icon.setReady();
    struct Case {
        const char* key;
        bool clearsStore;
        QByteArray managerStatus;
    };
    const Case cases[] = {{kCanClosed, false, kCanClosedStatus}, {kCanClosedPaceInprogress, true, QByteArray()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        store.clear();
        store.setCardIsRead(kCl, true);
        peers.sent.clear();
        startPropagation();
        events->recvIpcMsg(incoming({{c.key, kOne}, {kRid, kCl}}));
        EXPECT_FALSE(icon.isAnimating());
        EXPECT_FALSE(events->isPropagationRunning());
        EXPECT_EQ(store.isCardRead(kCl), !c.clearsStore);
        if (!c.managerStatus.isEmpty()) {
            EXPECT_EQ(peers.to("Manager", kCanAppStatus).last().value(kCanAppStatus), c.managerStatus);
        }
        // The next propagation animates again and its result is evaluated.
        startPropagation();
        EXPECT_TRUE(icon.isAnimating());
        finish("SUCCESS_1");
        EXPECT_EQ(lastBalloonTitle(), "Odczytano 1 certyfikat");
    }
}

TEST_F(Events, QueriesAndStoreMessages)
{
    store.set(kCl, Store::kCanVerified, "123456");
    IpcMsg q = incoming({{kExistCanVerified, kCl}}, "kelvanor_can/canchecker/req3");
    q.setTo(kChannelMonitor);
    events->recvIpcMsg(q);
    events->recvIpcMsg(incoming({{kExistCanVerified, kContact}}, "kelvanor_can/canchecker/req4"));
    ASSERT_EQ(peers.replies.size(), 2);
    EXPECT_EQ(peers.replies.at(0).second.value(kExistCanVerifiedRes), kOne);
    EXPECT_EQ(peers.replies.at(0).first.from(), "kelvanor_can/canchecker/req3");
    EXPECT_EQ(peers.replies.at(1).second.value(kExistCanVerifiedRes), kZero);

    // "getCurrReader" gets the reader message with "certLoad" true.
    events->cardInserted(kCl);
    peers.replies.clear();
    events->recvIpcMsg(incoming({{kGetCurrReader, kOne}}));
    ASSERT_EQ(peers.replies.size(), 1);
    EXPECT_EQ(peers.replies.first().second.value(kCurrReader), kCl);
    EXPECT_EQ(peers.replies.first().second.value(kCertLoad), kTrue);

    // "setCanToVerify" only sealed; then with the card's name and prefix.
    peers.replies.clear();
    events->recvIpcMsg(incoming({{kSetCanToVerify, "111111"}, {kRid, kCl}}));
    EXPECT_FALSE(store.contains(kCl, Store::kCanToVerify)) << "a CAN in clear is refused";
    EXPECT_TRUE(peers.replies.isEmpty());
    store.clear();
    IpcMsg sealed = incoming({{kSetCanToVerify, "111111"}, {kRid, kCl}});
    sealed.encryptionId = "session1";
    events->recvIpcMsg(sealed);
    EXPECT_EQ(store.get(kCl, Store::kCanToVerify), "111111");
    ASSERT_EQ(peers.replies.size(), 1);
    EXPECT_EQ(peers.replies.first().second.value(kSetCanToVerifyRes), kOne);
    EXPECT_EQ(peers.replies.first().second.value(kCardType), "KELVANOR_TOVU_CL");
    EXPECT_EQ(peers.replies.first().second.encryptionId, "session1");
    // Sealed, but no CAN: six decimal digits or nothing.
    peers.replies.clear();
    store.clear();
    IpcMsg notACan = incoming({{kSetCanToVerify, "12345x"}, {kRid, kCl}});
    notACan.encryptionId = "session1";
    events->recvIpcMsg(notACan);
    EXPECT_FALSE(store.contains(kCl, Store::kCanToVerify));
    EXPECT_TRUE(peers.replies.isEmpty());

    // "setCanVerified" from the bus changes nothing, sealed or not.
    peers.replies.clear();
    IpcMsg verified = incoming({{kSetCanVerified, "222222"}, {kRid, kCl}});
    verified.encryptionId = "session1";
    events->recvIpcMsg(verified);
    EXPECT_FALSE(store.hasCan(kCl, false));
    EXPECT_TRUE(peers.replies.isEmpty());

    // "setCardIsRead" "1"/"0"; "diagnoseReaders" goes to the manager as a message.
    events->recvIpcMsg(incoming({{kSetCardIsRead, kOne}, {kRid, kContact}}));
    EXPECT_TRUE(store.isCardRead(kContact));
    events->recvIpcMsg(incoming({{kSetCardIsRead, kZero}, {kRid, kContact}}));
    EXPECT_FALSE(store.isCardRead(kContact));
    events->recvIpcMsg(incoming({{kDiagnoseReaders, kOne}}, kChannelManager));
    EXPECT_EQ(peers.to("Manager", kDiagnoseReaders).last().value(kDiagnoseReaders),
              QByteArray("two readers: Czytnik \xc5\x81\xc4\x85"
                         "cze\n"));
    EXPECT_EQ(peers.to("Manager", kDiagnoseReaders).last().value(kIsr), kOne);

    // "updateApp" only with "true"; "setLanguage"; balloons of the CAN application.
    events->recvIpcMsg(incoming({{kUpdateApp, kOne}}));
    EXPECT_EQ(peers.updateChecks, 0);
    events->recvIpcMsg(incoming({{kUpdateApp, kTrue}}));
    EXPECT_EQ(peers.updateChecks, 1);
    events->recvIpcMsg(incoming({{kSetLanguage, "en"}}, kChannelManager));
    EXPECT_EQ(peers.languageChanges, 1);
    icon.setReady();
    events->recvIpcMsg(incoming({{kMsgWaitingForCtk, kOne}}));
    EXPECT_EQ(lastBalloonTitle(), "Trwa oczekiwanie");
    EXPECT_EQ(balloons.last().timeoutMs, 3000);
    events->recvIpcMsg(incoming({{kMsgCtkWorking, kOne}}));
    EXPECT_EQ(lastBalloonTitle(), "CryptoTokenKit");
}

TEST_F(Events, OnlyTheSuitesApplicationsSteerTheMonitor)
{
    struct Case {
        const char* name;
        QByteArray from, to;
        bool verified;
        bool taken;
    };
    const Case cases[] = {
        {"the CAN application", kChannelCan, kChannelMonitor, true, true},
        {"its propagator's sub-address", "kelvanor_can/canchecker/req9", kChannelMonitor, true, true},
        {"the manager", kChannelManager, kChannelMonitor, true, true},
        {"the token host", kChannelCtk, kChannelMonitor, true, true},
        {"a sender that does not own the name it gives", kChannelCan, kChannelMonitor, false, false},
        {"a channel outside the suite", "kelvanor_evil", kChannelMonitor, true, false},
        {"the cache clients' channel", kChannelCore, kChannelMonitor, true, false},
        {"no from", "", kChannelMonitor, true, false},
        {"a reply address as to", kChannelCan, "kelvanor_monitor/req1", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.clear();
        store.setCardIsRead(kCl, true);
        peers.replies.clear();
        peers.sent.clear();
        startPropagation();
        IpcMsg m =
            incoming({{kCanClosedPaceInprogress, kOne}, {kRid, kCl}, {kGetReadersWithPace, kOne}}, c.from, c.verified);
        m.setTo(c.to);
        events->recvIpcMsg(m);
        EXPECT_EQ(!store.isCardRead(kCl), c.taken);
        EXPECT_EQ(peers.replies.size(), c.taken ? 1 : 0);
        events->recvIpcMsg(incoming({{kCanClosed, kOne}}));
    }
}

TEST_F(Events, ActivationWarningAndTheManager)
{
    store.set(kCl, Store::kCardNotActivated, "1");
    startPropagation();
    finish("SUCCESS_1");
    EXPECT_EQ(peers.managerStarts.size(), 1) << "the manager is started for the warning";
    EXPECT_TRUE(peers.managerStarts.first().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !peers.to("Manager", kShowInfoCardNotActivated).isEmpty(); }, 2000));
    EXPECT_EQ(peers.to("Manager", kShowInfoCardNotActivated).first().value(kShowInfoCardNotActivated), kCl);

    settings->setValue("showActivationWarning", false);
    EXPECT_FALSE(events->checkIfShowCardActivationWarning(kCl));
    settings->setValue("showActivationWarning", true);
    EXPECT_TRUE(events->checkIfShowCardActivationWarning(kCl));
    EXPECT_FALSE(events->checkIfShowCardActivationWarning(kContact)) << "no CARD_NOT_ACTIVATED entry";
    EXPECT_FALSE(events->checkIfShowCardActivationWarning(QString()));

    // The tray's manager entries: started with the status or settings page, woken when running.
    peers.managerStarts.clear();
    events->runManager();
    events->runManagerSettings();
    ASSERT_EQ(peers.managerStarts.size(), 2);
    EXPECT_EQ(peers.managerStarts.at(0), (QStringList{"-r", "KELVANOR_TOVU_CL:Virtual PCD 00 00||"}));
    EXPECT_EQ(peers.managerStarts.at(1), (QStringList{"-p", "settings"}));
    peers.managerRunning = true;
    peers.sent.clear();
    events->runManager();
    events->runManagerSettings();
    EXPECT_EQ(peers.to("Manager", kWindowFocus).size(), 1);
    EXPECT_EQ(peers.to("Manager", kSettings).size(), 1);
    EXPECT_EQ(peers.managerStarts.size(), 2);

    // Quitting tells both applications.
    peers.sent.clear();
    events->closeApplications();
    EXPECT_EQ(peers.to("Can", kClose).size(), 1);
    EXPECT_EQ(peers.to("Manager", kClose).size(), 1);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qRegisterMetaType<IpcMsg>("IpcMsg");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
