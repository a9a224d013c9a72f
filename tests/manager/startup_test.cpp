// kelvanor-manager's start-up as a user starts it: the self-test line, the demo
// option of a release build, a second instance that only calls the first to the
// front, and a full start whose Backend greets the monitor and ends on "close".
// The program runs as a child with private XDG folders on this test's session bus.
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "app_messages.h"
#include "common.h"
#include "ipc_objc.h"
#include "../ipc/stranger.h"

class StartupTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir home;
    QProcessEnvironment env;
    QList<IpcMsg> heard;

    QString program() const { return QStringLiteral(MANAGER_PROGRAM); }
    int run(const QStringList& args, QByteArray* out = nullptr)
    {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(program(), args);
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
            return -100;
        }
        if (out) *out = p.readAllStandardOutput();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -101;
    }
    bool heardKey(const QByteArray& key, int timeoutMs = 60000)
    {
        QElapsedTimer t;
        t.start();
        auto found = [&] {
            for (const IpcMsg& m : heard)
                if (m.contains(key)) return true;
            return false;
        };
        while (!found() && t.elapsed() < timeoutMs) QTest::qWait(20);
        return found();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        // This process and the program share the per-user folders (the lock files).
        for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            qputenv(var, (home.path() + "/" + var).toUtf8());
        env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QUICK_BACKEND", "software");
        env.insert("QT_SCREEN_SCALE_FACTORS", "1");
        qRegisterMetaType<IpcMsg>("IpcMsg");
    }

    void selfTestLine()
    {
        QByteArray out;
        for (const QStringList& args : {QStringList{"-t"}, QStringList{"-p", "help", "-t"}}) {
            QCOMPARE(run(args, &out), 0);
            QCOMPARE(out, QByteArray("<Version>1.0.12</Version><Fix>2306</Fix><Translation>Zamknij</Translation>\n"));
        }
    }

    void commandLineRefusals()
    {
        QByteArray out;
        QCOMPARE(run({"-d"}, &out), 1);  // a release build
        QCOMPARE(out, QByteArray("Debug version is required!\n"));
        QVERIFY(run({"-h"}) != 0);
        QVERIFY(run({"-r"}) != 0);  // needs a value
        QCOMPARE(run({"--version"}, &out), 0);
        QVERIFY(out.contains("1.0.12"));
    }

    void secondInstanceCallsTheFirst()
    {
        // This process holds the manager's lock and listens on its channel.
        CommonAppLock lock(QStringLiteral("kelvanor_manager"));
        QVERIFY(lock.lock());
        IpcObjc first;
        first.setName(QByteArray(appmsg::kChannelManager));
        connect(&first, &IpcBase::received, this, [this](IpcMsg m) { heard << m; });
        QVERIFY(first.start());
        heard.clear();
        QCOMPARE(run({"-p", "settings"}), 1);
        QVERIFY(heardKey(appmsg::kWindowFocus));
        QCOMPARE(heard.first().value(appmsg::kWindowFocus), QByteArray("1"));
        QCOMPARE(heard.first().keys().size(), 1);  // no page switch
    }

    void fullStartAndClose()
    {
        IpcObjc monitor;
        monitor.setName(QByteArray(appmsg::kChannelMonitor));
        connect(&monitor, &IpcBase::received, this, [this](IpcMsg m) { heard << m; });
        QVERIFY(monitor.start());
        heard.clear();

        // A home of its own: what the manager writes lies under the XDG folders above (the
        // compiled QML in the suite's cache folder), nothing under the home itself.
        const QString fakeHome = home.path() + "/home";
        QVERIFY(QDir().mkpath(fakeHome));
        QProcessEnvironment ownHome = env;
        ownHome.insert("HOME", fakeHome);
        ownHome.remove("QML_DISK_CACHE_PATH");

        QProcess manager;
        manager.setProcessEnvironment(ownHome);
        manager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        manager.start(program(), QStringList());
        QVERIFY(manager.waitForStarted());
        // The root document made its Backend: it asks the monitor for the readers.
        QVERIFY(heardKey(appmsg::kGetReadersWithPace));
        QVERIFY(heardKey(appmsg::kSetLanguage));
        QVERIFY(CommonAppLock::isRunning("Manager", "kelvanor"));

        // "close" from a process that merely claims to be the monitor is not obeyed.
        IpcMsg forged{{appmsg::kClose, appmsg::kOne}};
        forged.setFrom(appmsg::kChannelMonitor);
        forged.setTo(appmsg::kChannelManager);
        QVERIFY(postFromAnotherProcess(forged));
        QVERIFY(!manager.waitForFinished(1500));

        IpcMsg close{{appmsg::kClose, appmsg::kOne}};
        QVERIFY(monitor.msgToManager(close));
        QVERIFY(manager.waitForFinished(60000));
        QCOMPARE(manager.exitStatus(), QProcess::NormalExit);
        QCOMPARE(manager.exitCode(), 0);

        const QString cache = home.path() + "/XDG_CACHE_HOME";
        QVERIFY2(!QDir(cache + "/kelvanor/qmlcache").entryList({"*.qmlc"}, QDir::Files).isEmpty(),
                 qPrintable(QDir(cache).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(", ")));
        QCOMPARE(QDir(cache).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"kelvanor"});
        QCOMPARE(QDir(fakeHome).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
    }
};

QTEST_MAIN(StartupTest)
#include "startup_test.moc"
