// When the monitor checks for updates and how it tells the other applications and
// the user: the update settings, the refused second check, the disabled updater,
// the reminder on its schedule with the clock moved, and the balloon click.
#include <QAction>
#include <QSignalSpy>

#include "gui_language.h"
#include "ipc_base.h"
#include "settings.h"
#include "subca.h"
#include "update_check.h"
#include "updater.h"
#include "updater_test.h"

namespace {

// The monitor's channel end, keeping what it would post.
class RecordingIpc : public IpcBase {
public:
    QByteArray name() const override { return "kelvanor_monitor"; }
    bool send(IpcMsg m) override
    {
        sent << m.to() + " checkForUpdate=" + m.value("checkForUpdate");
        return true;
    }
    QList<QByteArray> sent;
};

const QList<QByteArray> kToBoth = {"kelvanor_can checkForUpdate=true", "kelvanor_manager checkForUpdate=true"};

}  // namespace

class ScheduleTest : public QObject {
    Q_OBJECT
    QTemporaryDir home;
    updtest::Pki pki;
    updtest::Host host;

    struct World {
        std::unique_ptr<Settings> settings;
        std::unique_ptr<Updater> updater;
        std::unique_ptr<UpdaterSubCa> subCa;
        RecordingIpc ipc;
        QAction action{nullptr};
        std::unique_ptr<UpdateCheck> check;
        QDate today{2026, 3, 10};
        std::unique_ptr<QSignalSpy> balloons;
    };

    std::unique_ptr<World> world(const QString& url, const QMap<QString, QVariant>& stored = {})
    {
        auto w = std::make_unique<World>();
        w->settings = updtest::freshSettings(home.filePath("config.ini"), url, stored);
        w->updater = updtest::testUpdater(w->settings.get(), pki);
        w->subCa = std::make_unique<UpdaterSubCa>(w->updater.get());
        w->check =
            std::make_unique<UpdateCheck>(w->updater.get(), w->subCa.get(), w->settings.get(), &w->ipc, &w->action);
        World* raw = w.get();
        w->check->setClock([raw] { return raw->today; });
        w->balloons = std::make_unique<QSignalSpy>(w->check.get(), &UpdateCheck::showMessage);
        return w;
    }

    // The stored value as another application sees it: through a store of its own.
    QString stored(const QString& key)
    {
        Settings other(home.filePath("config.ini"));
        return other.value(key).toString();
    }

    QString newerManifest()
    {
        const QByteArray m = "<linVersion>1.0.13</linVersion><linPkcs11Sha256>" + QByteArray(64, 'a') +
                             "</linPkcs11Sha256><linPkcs11Size>1000</linPkcs11Size><linDesktopSha256>" +
                             QByteArray(64, 'b') + "</linDesktopSha256><linDesktopSize>1000</linDesktopSize>";
        host.put("upd/KelManUpdate.xml", m);
        host.put("upd/KelManUpdate.xml.sig", pki.signDigest(m));
        return host.url("upd/KelManUpdate.xml");
    }

private slots:
    void initTestCase()
    {
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(".config")));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath(".cache")));
        uikit::initResources();
        QVERIFY(pki.make());
        QVERIFY(host.start(pki));
    }

    // A silent check that finds an update: "updateInProgress" around it, the
    // messages to both applications at start and end, the action disabled meanwhile,
    // a second check refused, and "updateAvailable" with the reminder at the end.
    void checkRoundTrip()
    {
        auto w = world(newerManifest());
        QCOMPARE(stored("tryIconMsgDelay"), QString("0"));
        QVERIFY(!w->check->isUpdateAvailable());
        updtest::LogCapture log;
        w->check->checkUpdateSilent();
        QVERIFY(!w->action.isEnabled());
        QCOMPARE(stored("updateInProgress"), QString("true"));
        QCOMPARE(w->ipc.sent, kToBoth);
        w->check->checkUpdate(false);
        QCOMPARE(log.count("another update in progress"), 1);
        QCOMPARE(w->ipc.sent.size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(w->action.isEnabled(), 20000);
        QCOMPARE(stored("updateInProgress"), QString("false"));
        QCOMPARE(stored("updateAvailable"), QString("true"));
        QVERIFY(w->check->isUpdateAvailable());
        const QList<QByteArray> found{"kelvanor_can checkForUpdate=1", "kelvanor_manager checkForUpdate=1"};
        QCOMPARE(w->ipc.sent, kToBoth + found + kToBoth);
        QCOMPARE(w->balloons->count(), 1);
        QCOMPARE(w->balloons->at(0).at(0).toString(), QString("Kelvanor Manager"));
        QCOMPARE(w->balloons->at(0).at(1).toString(), UpdateCheck::reminderText());
        QCOMPARE(w->balloons->at(0).at(2).toInt(), UpdateCheck::kReminderMs);
        QCOMPARE(stored("tryIconMsgDate"), QString("2026-03-10"));

        // A new monitor starts from the stored outcome.
        UpdateCheck restarted(w->updater.get(), w->subCa.get(), w->settings.get(), nullptr, nullptr);
        QVERIFY(restarted.isUpdateAvailable());
    }

    // Without a manifest address (or with one that is not HTTPS) every check ends at
    // once with "updateAvailable" = "false" and the two messages.
    void disabledUpdater()
    {
        for (const char* url : {"", "http://127.0.0.1:1/KelManUpdate.xml"}) {
            auto w = world(url, {{"updateAvailable", "true"}});
            QVERIFY(!w->updater->isEnabled());
            QVERIFY(!w->action.isVisible());
            QVERIFY(w->check->isUpdateAvailable());
            updtest::LogCapture log;
            w->check->checkUpdate(false);
            QCOMPARE(log.count("updater disabled"), 1);
            QVERIFY(!w->check->isUpdateAvailable());
            QCOMPARE(stored("updateAvailable"), QString("false"));
            QCOMPARE(stored("updateInProgress"), QString("false"));
            QCOMPARE(w->ipc.sent, kToBoth);
            QVERIFY(!w->updater->isRunning());
        }
    }

    // A build that carries the placeholder manifest certificate can verify nothing:
    // its menu item is shown disabled with the reason (in each language), no check
    // starts and the item stays disabled after one was asked for. A certificate of
    // one's own turns the check on.
    void buildWithoutKeys()
    {
        if (Updater::buildAvailability() != Updater::Availability::NoKeys) QSKIP("this build has update keys");
        auto w = std::make_unique<World>();
        w->settings = updtest::freshSettings(home.filePath("config.ini"), newerManifest(), {});
        w->updater = std::make_unique<Updater>(nullptr, w->settings.get());
        w->updater->setSslConfiguration(pki.tls());
        w->subCa = std::make_unique<UpdaterSubCa>(w->updater.get());
        w->check =
            std::make_unique<UpdateCheck>(w->updater.get(), w->subCa.get(), w->settings.get(), &w->ipc, &w->action);
        QVERIFY(!w->updater->isEnabled());
        QVERIFY(w->action.isVisible());
        QVERIFY(!w->action.isEnabled());
        QCOMPARE(w->action.text(), QString("Aktualizacje wyłączone: ta wersja nie ma kluczy aktualizacji"));
        updtest::LogCapture log;
        w->check->checkUpdate(false);
        QCOMPARE(log.count("updater disabled"), 1);
        QVERIFY(!w->updater->isRunning());
        QVERIFY(!w->action.isEnabled());
        GuiLanguage::apply("en");
        w->check->showAvailability();
        QCOMPARE(w->action.text(), QString("Updates off: this build has no update keys"));
        GuiLanguage::apply("pl");
        QVERIFY(Updater::unavailableText(Updater::Availability::On).isEmpty());
        w->updater->setManifestCertificate(pki.file("manifest.pem"));
        QVERIFY(w->updater->isEnabled());
    }

    // The reminder at most once every "tryIconMsgDelay" days, the clock moved by the test.
    void reminderSchedule_data()
    {
        QTest::addColumn<int>("delay");
        QTest::addColumn<QString>("storedDate");
        QTest::addColumn<QList<int>>("dayOffsets");
        QTest::addColumn<QList<bool>>("shown");
        QTest::newRow("delay 0: every time, twice a day")
            << 0 << "" << QList<int>{0, 0, 1} << QList<bool>{true, true, true};
        QTest::newRow("delay 1: once a calendar day")
            << 1 << "" << QList<int>{0, 0, 1, 1, 3} << QList<bool>{true, false, true, false, true};
        QTest::newRow("delay 3") << 3 << "" << QList<int>{0, 2, 3, 5, 6} << QList<bool>{true, false, true, false, true};
        QTest::newRow("stored date counts") << 2 << "2026-03-09" << QList<int>{0, 1} << QList<bool>{false, true};
        QTest::newRow("unreadable date never stops")
            << 5 << "yesterday" << QList<int>{0, 1} << QList<bool>{true, false};
    }
    void reminderSchedule()
    {
        QFETCH(int, delay);
        QFETCH(QString, storedDate);
        QFETCH(QList<int>, dayOffsets);
        QFETCH(QList<bool>, shown);
        QMap<QString, QVariant> values{{"tryIconMsgDelay", delay}};
        if (!storedDate.isEmpty()) values.insert("tryIconMsgDate", storedDate);
        auto w = world(newerManifest(), values);
        const QDate start = w->today;
        for (int i = 0; i < dayOffsets.size(); ++i) {
            w->today = start.addDays(dayOffsets[i]);
            const int before = w->balloons->count();
            w->check->updateAvailable(true);
            QVERIFY2((w->balloons->count() > before) == shown[i], qPrintable(QString("step %1").arg(i)));
            if (shown[i]) QCOMPARE(stored("tryIconMsgDate"), w->today.toString("yyyy-MM-dd"));
        }
        w->check->updateAvailable(false);
        QVERIFY(!w->check->isUpdateAvailable());
    }

    // Only a click on the reminder, while an update is available, starts a check.
    void balloonClick()
    {
        auto w = world(newerManifest());
        QSignalSpy started(w->check.get(), &UpdateCheck::updateApp);
        w->check->setLastMessageText(UpdateCheck::reminderText());
        w->check->messageClicked();
        QCOMPARE(started.count(), 0);
        w->check->updateAvailable(true);
        w->check->setLastMessageText("Wykryto nową kartę");
        w->check->messageClicked();
        QCOMPARE(started.count(), 0);
        w->check->setLastMessageText(UpdateCheck::reminderText());
        w->check->messageClicked();
        QCOMPARE(started.count(), 1);
        QVERIFY(w->updater->isRunning());
        QVERIFY(!w->action.isEnabled());
        w->updater->closeClicked();
        QTRY_VERIFY(w->action.isEnabled());
        QCOMPARE(stored("updateInProgress"), QString("false"));
    }

    // When the installer of a release ends a balloon says whether it installed, in
    // the language chosen; a click on it starts no check.
    void installerBalloon()
    {
        auto w = world(newerManifest());
        QSignalSpy started(w->check.get(), &UpdateCheck::updateApp);
        w->check->updateAvailable(true);
        w->balloons->clear();
        for (const char* language : {"pl", "en"}) {
            GuiLanguage::apply(language);
            for (const bool installed : {true, false}) emit w->updater->installerEnded(installed);
        }
        GuiLanguage::apply("pl");
        const QStringList texts{"Zainstalowano nową wersję", "Nie zainstalowano nowej wersji", "New version installed",
                                "The new version was not installed"};
        QCOMPARE(w->balloons->count(), texts.size());
        for (int i = 0; i < texts.size(); ++i) {
            QCOMPARE(w->balloons->at(i).at(1).toString(), texts[i]);
            QCOMPARE(w->balloons->at(i).at(2).toInt(), UpdateCheck::kReminderMs);
            w->check->setLastMessageText(texts[i]);
            w->check->messageClicked();
        }
        QCOMPARE(started.count(), 0);
    }

    void startupCheckIsArmed()
    {
        auto w = world(newerManifest());
        w->check->armStartupCheck();
        QVERIFY(w->action.isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!w->action.isEnabled(), 3000);
        QVERIFY(w->updater->isSilent());
        QTRY_VERIFY_WITH_TIMEOUT(w->action.isEnabled(), 20000);
    }
};

QTEST_MAIN(ScheduleTest)
#include "schedule_test.moc"
