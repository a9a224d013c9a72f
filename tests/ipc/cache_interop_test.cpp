// One service speaks both: the card library's cache client (its own key agreement,
// sealing and transport) against a cache service built on this framework.
#include <QtTest>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "cache.h"
#include "ipc_objc.h"
#include "testutil.h"

namespace {

constexpr int kWait = 15000;
const char* const kReader = "ACS ACR1252 Dual Reader [ACR1252 Dual Reader PICC] 00 00";

SecureVector<unsigned char> secure(const std::string& s)
{
    SecureVector<unsigned char> out;
    out.append(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return out;
}

// A card-state store on "kelvanor_cache": entries per reader, in sealed sessions only.
class Store : public QObject {
public:
    Store()
    {
        service.setName(QByteArray("cache"));
        service.setSealedOnly(true);
        connect(&service, &IpcBase::received, this, [this](IpcMsg m) { answer(m); });
    }
    bool start() { return service.start(); }
    QList<IpcMsg> seen;
    QMap<QByteArray, QByteArray> entries;
    CacheIpc service;

private:
    void answer(const IpcMsg& m)
    {
        seen << m;
        const QByteArray rid = m.value("rid");
        IpcMsg a;
        if (m.contains("get")) {
            const QByteArray key = rid + "|" + m.value("get");
            if (entries.contains(key)) {
                a = IpcMsg{{"res", "1"}, {"val", entries.value(key)}};
            } else {
                a = IpcMsg{{"res", "0"}};
            }
        } else {
            for (const QByteArray& k : m.keys())
                if (k.startsWith("set")) entries.insert(rid + "|" + k.mid(3), m.value(k));
            a = IpcMsg{{"res", "1"}};
        }
        service.sendReply(m, a);
    }
};

// Runs a card-library call off the Qt thread (it blocks until its answer) while the
// service's event loop turns; the call's result.
template <typename F>
int offThread(F f)
{
    std::atomic<bool> done{false};
    int result = 0;
    std::thread t([&] {
        result = f();
        done = true;
    });
    for (int waited = 0; !done.load() && waited < kWait; waited += 10) QTest::qWait(10);
    t.join();  // the client's own wait is bounded
    return result;
}

}  // namespace

class CacheInteropTest : public QObject {
    Q_OBJECT
private slots:
    void cacheClientTalksToFrameworkService()
    {
        Store store;
        QVERIFY(store.start());
        MW_Cache::release();
        MW_Cache::setReplyTimeout(std::chrono::seconds(10));

        QCOMPARE(offThread([] { return MW_Cache::set(kReader, secure("ITEM"), secure("value </val> & more"), false); }),
                 0);
        QCOMPARE(store.seen.size(), 1);
        QVERIFY(!store.seen[0].encryptionId.isEmpty());  // it came in a sealed session
        QVERIFY(store.seen[0].contains("setITEM"));

        SecureVector<unsigned char> value;
        QCOMPARE(offThread([&] { return MW_Cache::get(kReader, secure("ITEM"), value, false); }), 0);
        QCOMPARE(std::string(value.begin(), value.end()), std::string("value </val> & more"));
        QCOMPARE(offThread([&] { return MW_Cache::get(kReader, secure("OTHER"), value, false); }),
                 static_cast<int>(MW_CACHE_NOT_FOUND));
        QCOMPARE(store.seen.size(), 3);
        // All three exchanges ran in the one session the client agreed.
        QCOMPARE(store.seen[2].encryptionId, store.seen[0].encryptionId);
        MW_Cache::release();
    }

    // A process that claimed the store's name while no monitor ran is no store: the
    // client sends it no request (no key agreement, no reader's entry).
    void cacheClientSendsNothingToASquatter()
    {
        QTemporaryDir dir;
        QProcess squatter;
        QVERIFY(startStranger(squatter, dir, {"--store"}));
        MW_Cache::release();
        MW_Cache::setReplyTimeout(std::chrono::seconds(2));
        QVERIFY(offThread([] { return MW_Cache::set(kReader, secure("ITEM"), secure("value"), false); }) != 0);
        SecureVector<unsigned char> value;
        QVERIFY(offThread([&] { return MW_Cache::get(kReader, secure("ITEM"), value, false); }) != 0);
        MW_Cache::release();
        squatter.kill();
        QVERIFY(squatter.waitForFinished(kWait));
        QVERIFY2(!squatter.readAllStandardOutput().contains("served"), "the squatter was sent a request");
    }
};

// The store of cacheClientSendsNothingToASquatter's stranger: says "served" for each
// message it takes in.
int runStore()
{
    Store store;
    QObject::connect(&store.service, &IpcBase::received, [] {
        std::printf("served\n");
        std::fflush(stdout);
    });
    if (!store.start()) return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "--store") return runStore();
    CacheInteropTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "cache_interop_test.moc"
