// Endpoints over the session bus: two processes exchanging messages by name,
// requests with answers, time-outs and refusals, proxies, and sealed sessions with
// tampered, replayed and foreign messages.
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "app_messages.h"
#include "ipc_objc.h"
#include "notify/notify.h"
#include "stranger.h"
#include "testutil.h"

namespace {

constexpr int kWait = 10000;  // bound for waits that end as soon as the answer is in

// What a raw observer of one channel saw (JSON texts), for looking at the wire.
class Tap {
public:
    explicit Tap(const std::string& channel)
        : token_(kelvanor::notify::observe(channel, [this](const kelvanor::notify::Notification& n) {
              std::lock_guard<std::mutex> lock(mutex_);
              texts_ << QByteArray::fromStdString(n.text);
          }))
    {
    }
    ~Tap() { kelvanor::notify::remove(token_); }
    QList<QByteArray> texts()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    QList<QByteArray> texts_;
    kelvanor::notify::Token token_;
};

QJsonObject lastObject(Tap& tap)
{
    const QList<QByteArray> texts = tap.texts();
    return texts.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(texts.last()).object();
}

// A sealed-only service on "kelvanor_testcache": it answers "q" with prefix + q
// (or nothing) and keeps what it was served.
class SealedService : public QObject {
public:
    explicit SealedService(const QByteArray& prefix, bool answers = true)
    {
        service.setName(QByteArray("testcache"));
        service.setSealedOnly(true);
        connect(&service, &IpcBase::received, this, [this, prefix, answers](IpcMsg m) {
            served << m;
            if (answers) service.sendReply(m, IpcMsg{{"answer", prefix + m.value("q")}});
        });
    }
    CacheIpc service;
    QList<IpcMsg> served;
};

// Opens a sealed session of client with the service: its id, empty when refused.
QByteArray agree(IpcBase& client, Catcher& catcher)
{
    const int before = catcher.count();
    client.openSession("TestCache", &catcher, SLOT(take(IpcMsg)), kWait);
    for (int waited = 0; catcher.count() == before && waited < kWait; waited += 10) QTest::qWait(10);
    if (catcher.count() == before || catcher.last().value("res") != "1") return QByteArray();
    return catcher.last().encryptionId;
}

// The peer process: answers "ping" with "pong", turns a "notice" into a message to
// the test's channel, and answers "subping" through its proxy "sub" only.
int runPeer()
{
    Ipc ipc;
    ipc.setName(QByteArray("testpeer"));
    IpcProxy proxy(&ipc, "sub");
    QObject::connect(&ipc, &IpcBase::received, [&ipc](IpcMsg m) {
        if (m.to() != ipc.name()) return;  // for a sub-address
        if (m.contains("ping") && m.isReplyExpected()) ipc.sendReply(m, IpcMsg{{"pong", m.value("ping")}});
        if (m.contains("notice"))
            ipc.msgTo("TestMain", IpcMsg{{"echo", m.value("notice")}, {"verified", m.senderVerified}});
        if (m.contains("quit")) QCoreApplication::quit();
        if (m.contains("lastWord")) {
            ipc.msgTo("TestMain", IpcMsg{{"bye", "1"}});
            _exit(0);  // gone, and its bus name with it, before the message is read
        }
    });
    QObject::connect(&proxy, &IpcBase::received, [&proxy](IpcMsg m) {
        if (m.contains("subping")) proxy.sendReply(m, IpcMsg{{"subpong", m.value("subping")}});
    });
    if (!ipc.start()) return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// A process of the user that is no program of the suite, holding the suite's free
// names: it answers key agreements and pings as a service would, and on a "notice"
// sends the test a result in the name it holds.
int runSquatter()
{
    std::vector<std::unique_ptr<Ipc>> endpoints;
    for (const char* channel : {"kelvanor_ctk", "kelvanor_manager", "kelvanor_cache"}) {
        auto ipc = std::make_unique<Ipc>();
        ipc->setName(QByteArray(channel));
        Ipc* self = ipc.get();
        QObject::connect(self, &IpcBase::received, [self](IpcMsg m) {
            if (m.contains("ping") && m.isReplyExpected()) self->sendReply(m, IpcMsg{{"pong", "squatter"}});
            if (m.contains("notice")) self->msgTo("TestMain", IpcMsg{{"result", "SUCCESS_0"}, {"echo", self->name()}});
            if (m.contains("quit")) QCoreApplication::quit();
        });
        if (!ipc->start()) return 2;
        endpoints.push_back(std::move(ipc));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

}  // namespace

class EndpointTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void processesExchangeMessagesByName();
    void requestGetsItsResponse();
    void requestWithoutResponderTimesOut();
    void busyEndpointAnswersAtOnce();
    void proxyRoutesBySubAddress();
    void secondEndpointOfAChannelIsSeen();
    void secondServiceCannotTakeTheChannel();
    void sealedSessionWorksBothWays();
    void sealedRequestThroughAProxy();
    void tamperedReplayedAndForeignSealedMessagesAreRefused();
    void forgedSealedAnswerIsRefused();
    void agreementAnswerFromANonOwnerIsRefused();
    void answerFromANonOwnerIsIgnored();
    void badSlotEndsRequestWithoutCall();
    void squatterOfTheSuitesNamesIsNoPeer();
    void lastMessageOfAnEndedOwnerIsStillVerified();

private:
    QProcess peer_;
    Ipc* main_ = nullptr;
};

void EndpointTest::initTestCase()
{
    qRegisterMetaType<IpcMsg>("IpcMsg");
    QVERIFY(startPeer(peer_, {"--peer"}));
    main_ = new Ipc;
    main_->setName(QByteArray("testmain"));
    QVERIFY(main_->start());
}

// Holding a suite name that was free makes no process a peer: no session is agreed
// with it (so no sealed request, no CAN, reaches it), nothing is sent to an application's
// name it holds, no answer of its is taken and no message of its counts as the suite's.
void EndpointTest::squatterOfTheSuitesNamesIsNoPeer()
{
    QTemporaryDir dir;
    QProcess squatter;
    QVERIFY(startStranger(squatter, dir, {"--squat"}));
    for (const QByteArray target : {"Ctk", "Manager", "Cache"}) {
        SCOPED_TRACE(target);
        Catcher agreement, request;
        main_->openSession(target, &agreement, SLOT(take(IpcMsg)), 1500);
        QTRY_COMPARE_WITH_TIMEOUT(agreement.count(), 1, kWait);
        QVERIFY(agreement.last().value("res") != "1");
        QVERIFY(agreement.last().encryptionId.isEmpty());
        main_->sendReceive(target, IpcMsg{{"ping", "1"}}, &request, SLOT(take(IpcMsg)), 1500);
        QTRY_COMPARE_WITH_TIMEOUT(request.count(), 1, kWait);
        QVERIFY(request.last().isTimeout());

        QList<IpcMsg> got;
        auto c = connect(main_, &IpcBase::received, this, [&](IpcMsg m) {
            if (m.contains("echo")) got << m;
        });
        // Nothing is sent to an application's channel that it holds (the cache channel is
        // no application's); its own word, asked for by another process, counts for nothing.
        const bool application = target != "Cache";
        QCOMPARE(main_->msgTo(target, IpcMsg{{"notice", "1"}, {"reply", false}}), !application);
        if (application) {
            IpcMsg notice{{"notice", "1"}, {"reply", false}};
            notice.setFrom("kelvanor_stranger");
            notice.setTo(IpcBase::channelOf(target));
            QVERIFY(postFromAnotherProcess(notice));
        }
        QTRY_COMPARE_WITH_TIMEOUT(got.size(), 1, kWait);
        disconnect(c);
        QCOMPARE(got[0].from(), IpcBase::channelOf(target));
        QVERIFY(!got[0].senderVerified);
        QVERIFY(!appmsg::fromSuite(got[0]));
    }
    // The same exchanges with a peer that is a program of the suite (here: this test's
    // own program, trusted as one) go through.
    Catcher agreement;
    main_->openSession("TestPeer", &agreement, SLOT(take(IpcMsg)), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(agreement.count(), 1, kWait);
    QCOMPARE(agreement.last().value("res"), QByteArray("1"));
    squatter.kill();
    squatter.waitForFinished(kWait);
}

// Runs last: the peer ends with it.
void EndpointTest::lastMessageOfAnEndedOwnerIsStillVerified()
{
    QList<IpcMsg> got;
    auto c = connect(main_, &IpcBase::received, this, [&](IpcMsg m) {
        if (m.contains("bye")) got << m;
    });
    QVERIFY(main_->msgTo("TestPeer", IpcMsg{{"lastWord", "1"}, {"reply", false}}));
    // The peer's message is taken in only after the peer and its name are gone.
    QVERIFY(peer_.waitForFinished(kWait));
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), 1, kWait);
    disconnect(c);
    QVERIFY(got[0].senderVerified);
    QCOMPARE(got[0].from(), QByteArray("kelvanor_testpeer"));
}

void EndpointTest::cleanupTestCase()
{
    main_->msgTo("TestPeer", IpcMsg{{"quit", 1}});
    peer_.waitForFinished(kWait);
    delete main_;
}

void EndpointTest::processesExchangeMessagesByName()
{
    QList<IpcMsg> got;
    bool onOwnThread = true;  // delivered on the endpoint's thread, never the bus dispatch thread
    auto c = connect(main_, &IpcBase::received, this, [&](IpcMsg m) {
        onOwnThread = onOwnThread && QThread::currentThread() == main_->thread();
        got << m;
    });
    const QByteArray tricky = "BASE64 </notice><k>forged</k>&amp;";
    QVERIFY(main_->msgTo("TestPeer", IpcMsg{{"notice", tricky}, {"reply", false}}));
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), 1, kWait);
    disconnect(c);
    QCOMPARE(got[0].value("echo"), tricky);
    QVERIFY(onOwnThread);
    QCOMPARE(got[0].from(), QByteArray("kelvanor_testpeer"));
    QCOMPARE(got[0].value("verified"), QByteArray("1"));  // we own kelvanor_testmain
    QVERIFY(got[0].senderVerified);                       // and the peer owns kelvanor_testpeer
    QVERIFY(!got[0].contains("k"));
    QVERIFY(!main_->msgTo("TestPeer", IpcMsg{{"reply", false}}));  // nothing but addresses: not posted
}

void EndpointTest::requestGetsItsResponse()
{
    Catcher catcher;
    main_->sendReceive("TestPeer", IpcMsg{{"ping", "42"}}, &catcher, SLOT(take(IpcMsg)), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(catcher.count(), 1, kWait);
    QCOMPARE(catcher.last().value("pong"), QByteArray("42"));
    QVERIFY(!catcher.last().isTimeout());
    QVERIFY(catcher.last().to().startsWith("kelvanor_testmain/req"));
    QVERIFY(!main_->isWaiting());
}

void EndpointTest::requestWithoutResponderTimesOut()
{
    Catcher catcher;
    main_->sendReceive("Nobody", IpcMsg{{"ping", "1"}}, &catcher, SLOT(take(IpcMsg)), 200);
    QVERIFY(main_->isWaiting());
    QTRY_COMPARE_WITH_TIMEOUT(catcher.count(), 1, kWait);
    QCOMPARE(catcher.last().allKeys(), QList<QByteArray>{"TIMEOUT"});
    QCOMPARE(catcher.last().value("TIMEOUT"), QByteArray("1"));
    // A request that is not even posted (no data) ends the same way.
    main_->sendReceive("TestPeer", IpcMsg(), &catcher, SLOT(take(IpcMsg)), 200);
    QTRY_COMPARE_WITH_TIMEOUT(catcher.count(), 2, kWait);
    QVERIFY(catcher.last().isTimeout());
}

void EndpointTest::busyEndpointAnswersAtOnce()
{
    Catcher first, second;
    main_->sendReceive("Nobody", IpcMsg{{"ping", "1"}}, &first, SLOT(take(IpcMsg)), 60000);
    main_->sendReceive("TestPeer", IpcMsg{{"ping", "2"}}, &second, SLOT(take(IpcMsg)), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(second.count(), 1, kWait);
    QVERIFY(second.last().isBusy());
    QCOMPARE(first.count(), 0);
    QVERIFY(main_->isWaiting());  // the first request still waits
    main_->sendReceiveCancel();
    main_->sendReceive("TestPeer", IpcMsg{{"ping", "3"}}, &second, SLOT(take(IpcMsg)), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(second.count(), 2, kWait);
    QCOMPARE(second.last().value("pong"), QByteArray("3"));
    QCOMPARE(first.count(), 0);  // the cancelled request never completes
}

void EndpointTest::proxyRoutesBySubAddress()
{
    IpcProxy proxy(main_, "checker");
    QCOMPARE(proxy.name(), QByteArray("kelvanor_testmain/checker"));
    QList<IpcMsg> parentSaw, proxySaw;
    auto c1 = connect(main_, &IpcBase::received, this, [&parentSaw](IpcMsg m) { parentSaw << m; });
    auto c2 = connect(&proxy, &IpcBase::received, this, [&proxySaw](IpcMsg m) { proxySaw << m; });

    // The proxy's request: the answer travels on the parent's channel to the proxy's
    // address, the parent sees it and the proxy completes with it.
    Catcher proxied;
    proxy.sendReceive("TestPeer", IpcMsg{{"ping", "9"}}, &proxied, SLOT(take(IpcMsg)), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(proxied.count(), 1, kWait);
    QCOMPARE(proxied.last().value("pong"), QByteArray("9"));
    QVERIFY(proxied.last().to().startsWith("kelvanor_testmain/checker/req"));
    QCOMPARE(parentSaw.size(), 1);
    QVERIFY(!main_->isWaiting());

    // At the peer only its proxy "sub" answers "subping"; its own channel does not.
    Catcher plain;
    main_->sendReceive("TestPeer", IpcMsg{{"subping", "7"}}, &plain, SLOT(take(IpcMsg)), 300);
    QTRY_COMPARE_WITH_TIMEOUT(plain.count(), 1, kWait);
    QVERIFY(plain.last().isTimeout());
    IpcMsg direct{{"subping", "8"}};
    direct.setFrom("kelvanor_testmain/checker/note");
    direct.setTo("kelvanor_testpeer/sub");
    QVERIFY(main_->send(direct));
    QTRY_COMPARE_WITH_TIMEOUT(proxySaw.size(), 1, kWait);
    QCOMPARE(proxySaw[0].value("subpong"), QByteArray("8"));
    QCOMPARE(proxySaw[0].from(), QByteArray("kelvanor_testpeer/sub"));
    QCOMPARE(parentSaw.size(), 2);
    disconnect(c1);
    disconnect(c2);
}

void EndpointTest::secondEndpointOfAChannelIsSeen()
{
    QProcess second;
    second.start(QCoreApplication::applicationFilePath(), {"--second"});
    QVERIFY(second.waitForFinished(kWait));
    QCOMPARE(second.exitCode(), 3);  // its start saw the channel owned by us
}

void EndpointTest::secondServiceCannotTakeTheChannel()
{
    SealedService cache("kept-");
    QVERIFY(cache.service.start());
    QProcess second;
    second.start(QCoreApplication::applicationFilePath(), {"--second-service"});
    QVERIFY(second.waitForFinished(kWait));
    QCOMPARE(second.exitCode(), 3);
    QCOMPARE(kelvanor::notify::nameOwner(kelvanor::notify::ownerBusName("kelvanor_testcache")),
             kelvanor::notify::uniqueName());
    // The first service goes on: its answers are still taken as the owner's.
    Catcher catcher;
    IpcMsg q{{"q", "x"}};
    q.encryptionId = agree(*main_, catcher);
    QVERIFY(!q.encryptionId.isEmpty());
    main_->sendReceive("TestCache", q, &catcher, SLOT(take(IpcMsg)), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(catcher.count(), 2, kWait);
    QCOMPARE(catcher.last().value("answer"), QByteArray("kept-x"));
}

void EndpointTest::sealedSessionWorksBothWays()
{
    SealedService cache("sealed-");
    QVERIFY(cache.service.start());
    const QList<IpcMsg>& served = cache.served;
    Tap toService("kelvanor_testcache"), toClient("kelvanor_testmain");

    Catcher catcher;
    const QByteArray session = agree(*main_, catcher);
    QCOMPARE(session.size(), Crypto::kIdLength);
    QVERIFY(served.isEmpty());  // the agreement is never emitted

    IpcMsg q{{"q", "hello"}};
    q.encryptionId = session;
    main_->sendReceive("TestCache", q, &catcher, SLOT(take(IpcMsg)), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(catcher.count(), 2, kWait);
    QCOMPARE(catcher.last().value("answer"), QByteArray("sealed-hello"));
    QCOMPARE(catcher.last().encryptionId, session);
    QCOMPARE(served.size(), 1);
    QCOMPARE(served[0].value("q"), QByteArray("hello"));
    QCOMPARE(served[0].encryptionId, session);

    // On the wire both directions carry only the addresses and the sealed envelope.
    const QJsonObject request = lastObject(toService), answer = lastObject(toClient);
    QCOMPARE(request.keys(), (QStringList{"encID", "from", "msg", "req", "to"}));
    QCOMPARE(answer.keys(), (QStringList{"encID", "from", "msg", "req", "to"}));
    for (const QByteArray& text : toService.texts() + toClient.texts()) {
        QVERIFY(!text.contains("hello"));
        QVERIFY(!text.contains(QByteArray("hello").toBase64()));
    }

    // A plain message on the sealed channel is refused.
    QVERIFY(main_->msgTo("TestCache", IpcMsg{{"q", "plain"}}));
    q.insert("q", "after plain");
    main_->sendReceive("TestCache", q, &catcher, SLOT(take(IpcMsg)), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(catcher.count(), 3, kWait);
    QCOMPARE(served.size(), 2);
    QCOMPARE(served.last().value("q"), QByteArray("after plain"));
}

void EndpointTest::sealedRequestThroughAProxy()
{
    SealedService cache("proxied-");
    QVERIFY(cache.service.start());
    Tap toClient("kelvanor_testmain");
    IpcProxy proxy(main_, "checker");
    QList<IpcMsg> parentSaw;
    auto c = connect(main_, &IpcBase::received, this, [&parentSaw](IpcMsg m) { parentSaw << m; });

    // The key agreement and the sealed request go out through the parent and their
    // answers come back on the parent's channel to the proxy's address.
    Catcher catcher;
    IpcMsg q{{"q", "through"}};
    q.encryptionId = agree(proxy, catcher);
    QCOMPARE(q.encryptionId.size(), Crypto::kIdLength);
    proxy.sendReceive("TestCache", q, &catcher, SLOT(take(IpcMsg)), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(catcher.count(), 2, kWait);
    QCOMPARE(catcher.last().value("answer"), QByteArray("proxied-through"));
    QCOMPARE(catcher.last().encryptionId, q.encryptionId);
    QCOMPARE(cache.served.size(), 1);
    QVERIFY(cache.served[0].from().startsWith("kelvanor_testmain/checker/req"));
    // The parent passed the sealed answer on unopened; on the wire it was sealed.
    QVERIFY(!parentSaw.isEmpty());
    QCOMPARE(parentSaw.last().value("answer"), QByteArray());
    QVERIFY(!parentSaw.last().value("msg").isEmpty());
    for (const QByteArray& text : toClient.texts()) QVERIFY(!text.contains("proxied-through"));

    // The session is the parent's too: it can ask in it itself.
    q.insert("q", "parent");
    main_->sendReceive("TestCache", q, &catcher, SLOT(take(IpcMsg)), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(catcher.count(), 3, kWait);
    QCOMPARE(catcher.last().value("answer"), QByteArray("proxied-parent"));
    disconnect(c);
}

void EndpointTest::tamperedReplayedAndForeignSealedMessagesAreRefused()
{
    SealedService cache("");
    QVERIFY(cache.service.start());
    const QList<IpcMsg>& served = cache.served;
    Tap toService("kelvanor_testcache");
    Catcher catcher;
    const QByteArray session = agree(*main_, catcher);
    QVERIFY(!session.isEmpty());

    IpcMsg q{{"q", "original"}};
    q.encryptionId = session;
    main_->sendReceive("TestCache", q, &catcher, SLOT(take(IpcMsg)), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(catcher.count(), 2, kWait);
    QCOMPARE(served.size(), 1);
    const QJsonObject original = lastObject(toService);

    auto variant = [&](const char* field, const QByteArray& value) {
        QJsonObject o = original;
        o.insert(field, QString::fromUtf8(value));
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    };
    QByteArray sealed = QByteArray::fromBase64(original.value("msg").toString().toUtf8());
    sealed[Crypto::kNonceLength] = static_cast<char>(sealed[Crypto::kNonceLength] ^ 1);

    // Another client's session: its sealed request moved under our session's id.
    Ipc other;
    other.setName(QByteArray("testother"));
    QVERIFY(other.start());
    Catcher otherCatcher;
    IpcMsg foreign{{"q", "foreign"}};
    foreign.encryptionId = agree(other, otherCatcher);
    QVERIFY(!foreign.encryptionId.isEmpty());
    const int before = toService.texts().size();
    QVERIFY(other.send([&] {
        IpcMsg f = foreign;
        f.setTo("kelvanor_testcache");
        return f;
    }()));
    QTRY_COMPARE_WITH_TIMEOUT(toService.texts().size(), before + 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(served.size(), 2, kWait);  // under its own session it is served
    const QJsonObject foreignWire = QJsonDocument::fromJson(toService.texts().last()).object();

    const struct {
        const char* name;
        QByteArray json;
    } cases[] = {
        {"replayed", QJsonDocument(original).toJson(QJsonDocument::Compact)},
        {"tampered cipher", variant("msg", sealed.toBase64())},
        {"other number", variant("req", "9")},
        {"unknown session", variant("encID", QByteArray("unknown!").toBase64())},
        {"foreign key", variant("msg", foreignWire.value("msg").toString().toUtf8())},
        {"no envelope", variant("msg", "")},
        {"plain", QByteArray(R"({"from":"kelvanor_testmain","to":"kelvanor_testcache","q":"plain"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVERIFY(kelvanor::notify::post("kelvanor_testcache", c.json.toStdString()));
    }
    // Notifications from one connection arrive in order: once the next good request
    // is served, every case above has been looked at.
    q.insert("q", "next");
    main_->sendReceive("TestCache", q, &catcher, SLOT(take(IpcMsg)), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(catcher.count(), 3, kWait);
    QCOMPARE(catcher.last().value("answer"), QByteArray("next"));
    QCOMPARE(served.size(), 3);
    QCOMPARE(served.last().value("q"), QByteArray("next"));
}

void EndpointTest::forgedSealedAnswerIsRefused()
{
    SealedService cache("", false);  // agrees keys but answers nothing
    QVERIFY(cache.service.start());
    Tap toService("kelvanor_testcache");
    Catcher catcher;
    IpcMsg q{{"q", "x"}};
    q.encryptionId = agree(*main_, catcher);
    QVERIFY(!q.encryptionId.isEmpty());
    main_->sendReceive("TestCache", q, &catcher, SLOT(take(IpcMsg)), 1500);
    QTRY_VERIFY_WITH_TIMEOUT(!lastObject(toService).value("msg").isUndefined(), kWait);
    const QJsonObject request = lastObject(toService);
    // A plain answer and a sealed-looking answer with garbage, to the right address.
    for (const QByteArray& json :
         {QByteArray(R"({"to":")" + request.value("from").toString().toUtf8() + R"(","answer":"forged"})"),
          QByteArray(R"({"to":")" + request.value("from").toString().toUtf8() + R"(","encID":"BASE64)" +
                     q.encryptionId.toBase64() + R"(","req":")" + request.value("req").toString().toUtf8() +
                     R"(","msg":"BASE64AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})")}) {
        QVERIFY(kelvanor::notify::post("kelvanor_testmain", json.toStdString()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(catcher.count(), 2, kWait);
    QVERIFY(catcher.last().isTimeout());
}

void EndpointTest::agreementAnswerFromANonOwnerIsRefused()
{
    // Nobody owns "kelvanor_testsilent"; this process answers in its name.
    Tap toSilent("kelvanor_testsilent");
    Catcher catcher;
    main_->openSession("TestSilent", &catcher, SLOT(take(IpcMsg)), 1500);
    QTRY_COMPARE_WITH_TIMEOUT(toSilent.texts().size(), 1, kWait);
    const IpcMsg request = IpcObjc::fromWireText(toSilent.texts().last());
    QByteArray B;
    QVERIFY(!Crypto::generateKey(QByteArray::fromBase64(request.value("A")), B).isEmpty());
    IpcMsg forged{{"encID", QByteArray::fromBase64(request.value("encID"))}, {"B", B}};
    forged.setFrom("kelvanor_testsilent");
    forged.setTo(request.from());
    QVERIFY(kelvanor::notify::post("kelvanor_testmain", IpcObjc::wireText(forged).toStdString()));
    QTRY_COMPARE_WITH_TIMEOUT(catcher.count(), 1, kWait);
    QVERIFY(catcher.last().isTimeout());
    QVERIFY(catcher.last().encryptionId.isEmpty());
}

void EndpointTest::answerFromANonOwnerIsIgnored()
{
    // Whoever sees the request's "/req" address on the bus can post an answer to it.
    Tap toSilent("kelvanor_testsilent");
    const struct {
        const char* name;
        QByteArray from;
    } cases[] = {
        {"nobody owns the asked channel", "kelvanor_testsilent"},
        {"the channel named is another process's", "kelvanor_testpeer"},
        {"the sender owns another channel", "kelvanor_testmain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int seen = toSilent.texts().size();
        Catcher catcher;
        main_->sendReceive("TestSilent", IpcMsg{{"ping", "1"}}, &catcher, SLOT(take(IpcMsg)), 1500);
        QTRY_COMPARE_WITH_TIMEOUT(toSilent.texts().size(), seen + 1, kWait);
        IpcMsg forged{{"pong", "forged"}};
        forged.setFrom(c.from);
        forged.setTo(IpcObjc::fromWireText(toSilent.texts().last()).from());
        QVERIFY(kelvanor::notify::post("kelvanor_testmain", IpcObjc::wireText(forged).toStdString()));
        QTRY_COMPARE_WITH_TIMEOUT(catcher.count(), 1, kWait);
        QVERIFY(catcher.last().isTimeout());
    }
}

void EndpointTest::badSlotEndsRequestWithoutCall()
{
    Catcher catcher;
    main_->sendReceive("Nobody", IpcMsg{{"ping", "1"}}, &catcher, "take(IpcMsg)", 100);
    QTRY_VERIFY_WITH_TIMEOUT(!main_->isWaiting(), kWait);
    QTest::qWait(50);
    QCOMPARE(catcher.count(), 0);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qRegisterMetaType<IpcMsg>("IpcMsg");
    trustThisProgramAsPeer();
    if (argc > 1 && QByteArray(argv[1]) == "--peer") return runPeer();
    if (argc > 1 && QByteArray(argv[1]) == "--squat") return runSquatter();
    if (argc > 1 && QByteArray(argv[1]) == "--second") {
        Ipc again;
        again.setName(QByteArray("testmain"));
        return again.start() ? 0 : 3;
    }
    if (argc > 1 && QByteArray(argv[1]) == "--second-service") {
        CacheIpc again;
        again.setName(QByteArray("testcache"));
        return again.start() ? 0 : 3;
    }
    EndpointTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "endpoint_test.moc"
