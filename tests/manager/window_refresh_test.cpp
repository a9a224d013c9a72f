// The card page's "Odśwież" reads the card: the manager's window with the card
// library's own Driver, the monitor's card-state store (the real monitor, which also
// keeps the card's files for every process), the virtual contactless ZARN card and the
// virtual Sarv card over the rig's pcscd. The page is shown, pkcs11-tool writes a
// certificate onto the card in a process of its own, and the refresh shows it: the card
// got commands during the refresh, and the store holds the card's files as they are now
// (a second manager's ordinary reading, which takes them from the store, lists it too).
#include <QDir>
#include <QProcess>
#include <QQmlApplicationEngine>

#include <chrono>

#include "app_messages.h"
#include "backend_fixture.h"
#include "ipc_objc.h"
#include "factory.h"
#include "in_reader.h"
#include "manager_ui.h"
#include "ui_rig.h"
#include "os.h"
#include "pcsc_client.h"
#include "pin_steps.h"
#include "sarv.h"
#include "testkit.h"
#include "vcard.h"
#include "vpcd.h"
#include "window_driver.h"
#include "zarn.h"

using namespace std::chrono_literals;

namespace {

const QString kWritten = QStringLiteral("written-by-pkcs11-tool");

// The subjects the card page lists.
QStringList listedSubjects(Backend& backend)
{
    QStringList out;
    for (const QJsonValue& entry : backend.getCerts())
        for (const QJsonValue& sub : entry.toObject()["subItems"].toArray())
            out << sub.toObject()["subject"].toString();
    return out;
}

}  // namespace

class WindowRefreshTest : public QObject {
    Q_OBJECT
private:
    mgrtest::InReader zarnIn{"KELVANOR_TOVU_CL", vcard::kFirstVpcdPort};
    mgrtest::InReader sarvIn{"KELVANOR_SARV", uint16_t(vcard::kFirstVpcdPort + 1)};
    std::shared_ptr<vcard::zarn::ZarnCard> zarn;
    std::shared_ptr<vcard::sarv::SarvCard> sarv;
    QProcess monitor;
    Ipc canApp;
    testkit::TempDir dir;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* w = nullptr;
    Backend* backend = nullptr;

    QString monitorLog() const
    {
        QFile f(OsLinux::ctkLogsDir() + "/kelvanor_monitor.log");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private slots:
    void initTestCase()
    {
        canApp.setName(QByteArray(appmsg::kChannelCan));
        // The monitor serves the store; it starts no CAN application here.
        QVERIFY(QDir().mkpath(OsLinux::ctkLogsDir()));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("MW_MONITOR_NO_CAN", "1");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
        // This process stands in for the CAN application towards it.
        env.insert("KELVANOR_PEER_PROGRAMS", QCoreApplication::applicationFilePath());
        monitor.setProcessEnvironment(env);
        monitor.setProcessChannelMode(QProcess::ForwardedChannels);
        monitor.start(KELVANOR_MONITOR_EXE, QStringList());
        QVERIFY(monitor.waitForStarted());
        QVERIFY(uiwin::waitFor(
            [] {
                return testkit::run("dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                                    "org.freedesktop.DBus.NameHasOwner string:org.kelvanor.Channel.kelvanor_cache "
                                    "| grep -q 'boolean true'") == 0;
            },
            30000));

        zarn = vcard::zarn::install(zarnIn.card);
        sarv = vcard::sarv::install(sarvIn.card);
        QVERIFY(zarnIn.insert());
        QVERIFY(sarvIn.insert());
        // The monitor clears a reader's entries when its card comes: only then is the CAN
        // the CAN application would have verified put there.
        QVERIFY2(uiwin::waitFor(
                     [&] {
                         const QString log = monitorLog();
                         return log.contains("Clearing certs for reader: " + QString::fromStdString(zarnIn.reader)) &&
                                log.contains("Clearing certs for reader: " + QString::fromStdString(sarvIn.reader));
                     },
                     30000),
                 qPrintable(monitorLog()));
        QCOMPARE(MW_Factory::addDriver(MW_Factory::DRIVER_PCSC), 0L);
        MW_Factory::getReadersList(false, true);
        {
            Driver d(zarnIn.reader, CardProfile::CARD_DEFAULT, true, nullptr);
            QCOMPARE(d.lastResult, 0L);
            const std::string& can = zarn->config().can;
            QCOMPARE(d.performSecureConnection(std::vector<unsigned char>(can.begin(), can.end()), DRIVER::PASSWORD_CAN),
                     0L);
        }

        mgrtest::initManagerApp();
        engine = std::make_unique<QQmlApplicationEngine>();
        w = uirig::openManager(*engine, &backend);
        QVERIFY(w);
        // The two cards read, as the CAN application tells the monitor; the monitor then
        // reports them to the manager.
        QVERIFY(canApp.start());
        for (const std::string& reader : {zarnIn.reader, sarvIn.reader})
            QVERIFY(canApp.msgToMonitor(IpcMsg{{appmsg::kPropagationStarted, appmsg::kOne}}) &&
                    canApp.msgToMonitor(IpcMsg{{appmsg::kPropagationFin, "SUCCESS_1"},
                                               {appmsg::kRid, appmsg::readerValue(QString::fromStdString(reader))},
                                               {appmsg::kSetCardIsRead, appmsg::kOne}}));
        QVERIFY2(uiwin::waitFor([&] { return backend->getReaders().size() == 2; }, 30000), qPrintable(monitorLog()));
        QVERIFY(testkit::run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
                             kWritten.toStdString() + " -days 30 -keyout " + dir.path() + "/k.pem -outform DER -out " +
                             dir.path() + "/c.der 2>&1") == 0);
    }
    void cleanupTestCase()
    {
        engine.reset();
        monitor.terminate();
        monitor.waitForFinished(20000);
        zarnIn.remove();
        sarvIn.remove();
    }

    void refreshShowsWhatAnotherProcessWrote_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("token");  // the token label that names the container's slot
        QTest::addColumn<QString>("pin");
        QTest::newRow("KELVANOR_TOVU_CL") << 0 << "kelvanor_tovu_cl" << "PIN Auth" << "1234";
        QTest::newRow("KELVANOR_SARV") << 1 << "kelvanor_sarv" << "Card PIN" << "1234";
    }
    void refreshShowsWhatAnotherProcessWrote()
    {
        QFETCH(int, which);
        QFETCH(QString, page);
        QFETCH(QString, token);
        QFETCH(QString, pin);
        mgrtest::InReader& in = which == 0 ? zarnIn : sarvIn;
        vcard::VirtualCard& card = in.card;

        // The card's page, from its reader's tile on the home page.
        uiwin::click(w, "sideMenuLogo");
        QVERIFY(uiwin::waitFor([&] { return uiwin::currentPage(w) == "pageHome"; }));
        QObject* stack = w->findChild<QObject*>("stackView");
        QVERIFY(uiwin::waitFor([&] { return !stack->property("busy").toBool(); }));
        QVERIFY(uiwin::click(w, QString::fromStdString("readerTile_" + in.reader)));
        QVERIFY(uiwin::waitFor([&] { return uiwin::currentPage(w) == page; }, 60000));
        QVERIFY(uiwin::waitFor([&] { return !stack->property("busy").toBool(); }));
        const QStringList before = listedSubjects(*backend);
        QVERIFY2(!before.contains(kWritten), qPrintable(before.join(", ")));

        // Another process writes a certificate onto the card.
        const std::string slot = pinsteps::slotOf(token.toStdString());
        std::string out;
        pinsteps::pkcs11Tool("-L", out);
        QVERIFY2(!slot.empty(), out.c_str());
        QVERIFY2(pinsteps::pkcs11Tool("--slot " + slot + " --login --pin " + pin.toStdString() +
                                          " --write-object " + dir.path() + "/c.der --type cert --id 0a0b --label " +
                                          kWritten.toStdString(),
                                      out) == 0,
                 out.c_str());

        // The refresh asks the card, and the page lists the certificate.
        card.clearHistory();
        QSignalSpy listed(backend, &Backend::certsChanged);
        QVERIFY(uiwin::click(w, "refreshButton"));
        QVERIFY(mgrtest::arrived(listed, 1, 60000));
        QVERIFY(uiwin::waitFor([&] { return !stack->property("busy").toBool(); }));
        QVERIFY(!card.history().empty());
        QVERIFY2(listedSubjects(*backend).contains(kWritten), qPrintable(listedSubjects(*backend).join(", ")));
        uirig::shot(w, "refresh_" + page);

        // The store holds the card as it is now: another reading that takes the card's
        // files from there lists the certificate too.
        {
            MW_Factory::getReadersList(false, true);
            Driver other(in.reader, CardProfile::CARD_DEFAULT, true, nullptr);
            QCOMPARE(other.lastResult, 0L);
            if (other.isRequiredPasswordForSecureConnection())
                QCOMPARE(other.deferSecureConnection(true), 0L);
            else
                other.performSecureConnection();
            std::vector<std::shared_ptr<MW_Container>> containers;
            QCOMPARE(other.getContainers(containers, false), 0L);
            bool found = false;
            for (auto& c : containers) {
                std::vector<MW_Object*> certs;
                c->getCerts(certs);
                for (MW_Object* o : certs) found = found || o->label == kWritten.toStdString();
            }
            QVERIFY(found);
        }

        // Cleaned up for the next run: the certificate deleted by the same tool.
        QVERIFY2(pinsteps::pkcs11Tool("--slot " + slot + " --login --pin " + pin.toStdString() +
                                          " --delete-object --type cert --id 0a0b",
                                      out) == 0,
                 out.c_str());
        QVERIFY2(uiwin::warnings().isEmpty(), qPrintable(uiwin::warnings().join("\n")));
    }
};

QTEST_MAIN(WindowRefreshTest)
#include "window_refresh_test.moc"
