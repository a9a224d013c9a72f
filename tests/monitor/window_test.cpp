// The tray window as the monitor runs it, under Xvfb on a session bus of the test's own:
// with a system tray (trayer) the icon is shown with its menu, without one the monitor
// runs on with no icon (KELVANOR_EXPECT_TRAY says which the test's display offers).
// The CAN application and the manager are played by endpoints owning their channels.
// "Zamknij" ends the event loop; the window's end tells both applications "close" and
// joins the reader watcher's thread.
#include <gtest/gtest.h>

#include <QAction>
#include <QDBusConnection>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <memory>

#include "app.h"
#include "app_messages.h"
#include "browser_dialog.h"
#include "integrator.h"
#include "ipc_objc.h"
#include "settings.h"
#include "shared.h"
#include "testkit.h"
#include "updater.h"
#include "window.h"

namespace {

using namespace appmsg;

class Peer : public QObject {
public:
    explicit Peer(const char* channel)
    {
        ipc.setName(QByteArray(channel));
        connect(&ipc, &IpcBase::received, this, [this](IpcMsg m) {
            if (m.to() == ipc.name()) got << m;
        });
    }
    bool start() { return ipc.start(); }
    int count(const char* key) const
    {
        int n = 0;
        for (const IpcMsg& m : got) n += m.contains(key) ? 1 : 0;
        return n;
    }
    Ipc ipc;
    QList<IpcMsg> got;
};

// The desktop's notification service, on a bus connection of its own: notes the
// summary and body of each notification.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    bool start()
    {
        bus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, "kelvanor-test-notifications"));
        return bus_->isConnected() && bus_->registerService("org.freedesktop.Notifications") &&
               bus_->registerObject("/org/freedesktop/Notifications", this, QDBusConnection::ExportAllSlots);
    }
    ~FakeNotifications() override
    {
        if (bus_) QDBusConnection::disconnectFromBus("kelvanor-test-notifications");
    }
    QStringList bodies;

public slots:
    uint Notify(const QString&, uint, const QString&, const QString&, const QString& body, const QStringList&,
                const QVariantMap&, int)
    {
        bodies << body;
        return uint(bodies.size());
    }

private:
    std::unique_ptr<QDBusConnection> bus_;
};

bool expectTray()
{
    return qEnvironmentVariable("KELVANOR_EXPECT_TRAY") == "1";
}

TEST(TrayWindow, ShowsItsMenuQuitsFromItAndTellsTheApplicationsAtTheEnd)
{
    Peer can(kChannelCan), manager(kChannelManager);
    ASSERT_TRUE(can.start());
    ASSERT_TRUE(manager.start());
    auto w = std::make_unique<Window>();
    EXPECT_FALSE(w->isVisible()) << "the window itself is never shown";
    EXPECT_EQ(w->objectName(), "Window");
    EXPECT_TRUE(w->tray()->isVisible());
    // A tray that comes up at the same time as the monitor is taken once it is there.
    if (expectTray()) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return w->isTrayShown(); }, 10000));
    }
    EXPECT_EQ(QSystemTrayIcon::isSystemTrayAvailable(), expectTray());
    EXPECT_EQ(w->isTrayShown(), expectTray());
    EXPECT_EQ(w->tray()->toolTip(), App::instance()->title());
    EXPECT_FALSE(w->tray()->icon().isNull()) << "the idle frame is set";
    EXPECT_EQ(w->icon().frames().size(), 15);
    EXPECT_EQ(w->icon().frameIndex(), 0);

    // The update item: hidden without an HTTPS manifest address; in a build that
    // cannot check (no update keys) shown disabled, the reason as its text.
    QStringList entries, disabled;
    for (QAction* a : w->menu()->actions()) {
        if (a->isVisible()) entries << (a->isSeparator() ? QStringLiteral("|") : a->text());
        if (a->isVisible() && !a->isSeparator() && !a->isEnabled()) disabled << a->text();
    }
    const Updater probe(nullptr, App::instance()->settings());
    const QString updateEntry =
        probe.isEnabled() ? QStringLiteral("Aktualizuj") : Updater::unavailableText(probe.availability());
    QStringList expected{"Manager", "|"};
    if (probe.hasHttpsAddress()) expected << updateEntry;
    expected << QStringList{"Ustawienia", "|", "Zamknij"};
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(disabled, probe.hasHttpsAddress() && !probe.isEnabled() ? QStringList{updateEntry} : QStringList());
    EXPECT_EQ(w->menu()->font().family(), "Poppins");

    // The manager's language change: the tray texts, the browser prompt and the update
    // offer shown at that moment, all in English at once, and back.
    Settings* language = App::instance()->settings();
    Integrator integrator(App::instance());
    BrowserDialog prompt;
    prompt.attach(&integrator, language);
    ASSERT_TRUE(prompt.run(true));
    Updater offer(nullptr, language);
    offer.setAvailableDownloadWidget("1.0.0", "2.0.0");
    for (const char* code : {"en", "pl"}) {
        language->setValue("language", code);
        language->sync();
        IpcMsg change{{kSetLanguage, code}};
        change.setFrom(kChannelManager);
        change.setTo(kChannelMonitor);
        change.senderVerified = true;
        w->events().recvIpcMsg(change);
        QCoreApplication::processEvents();  // the change reaches every window as an event
        const bool en = QString(code) == "en";
        EXPECT_EQ(w->quitEntry()->text(), en ? "Close" : "Zamknij");
        EXPECT_EQ(w->windowTitle(), "Monitor");
        EXPECT_EQ(prompt.form().bSkip->text(), en ? "Skip" : "Pomiń");
        EXPECT_EQ(prompt.popup()->form().lMainTitle->text(), en ? "Integration" : "Integracja");
        EXPECT_TRUE(prompt.form().lDesc3->text().endsWith(App::instance()->productName() + "."));
        EXPECT_EQ(offer.form().bDownload->text(), en ? "Update" : "Aktualizuj");
        EXPECT_EQ(offer.form().lVersionVal->text(), en ? "Your version: 1.0.0" : "Twoja wersja: 1.0.0");
    }
    prompt.popup()->close();
    offer.popup()->close();

    // The first start stores its defaults and gives the start-up balloon.
    Settings* s = App::instance()->settings();
    EXPECT_EQ(s->value("tryIconMsgDelay").toInt(), 0);
    EXPECT_TRUE(s->value("monitorStillWorking").toBool());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->icon().isReady() && w->icon().queued() == 0; }, 5000));

    // The store is served once the event loop runs; the CAN application asks for the
    // reader and gets the reader message (the readers are whatever the machine has).
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->isServing(); }, 5000));
    // Card events of other tests on the run's readers may send the application other
    // messages meanwhile: the answer is the reader message that says certLoad.
    can.ipc.msgToMonitor(IpcMsg{{kGetCurrReader, kOne}});
    auto answer = [&]() -> const IpcMsg* {
        for (const IpcMsg& m : can.got)
            if (m.contains(kCurrReader) && m.value(kCertLoad) == kTrue) return &m;
        return nullptr;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer() != nullptr; }, 5000));
    EXPECT_TRUE(answer()->contains(kIsr));

    // Without a tray a balloon goes to the desktop's notification service, whose body
    // is markup: a reader's or card's name in the text reaches it as plain text.
    if (!expectTray()) {
        FakeNotifications notifications;
        ASSERT_TRUE(notifications.start());
        const QString text = "<img src=\"http://127.0.0.1:9/x\"><b>Reader</b> & co";
        w->icon().showMessage("Odczytano kartę", text);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !notifications.bodies.isEmpty(); }, 10000));
        EXPECT_EQ(notifications.bodies.last(),
                  "&lt;img src=&quot;http://127.0.0.1:9/x&quot;&gt;&lt;b&gt;Reader&lt;/b&gt; &amp; co");
    }

    // "Zamknij" ends the event loop.
    QTimer::singleShot(100, w->quitEntry(), &QAction::trigger);
    QTimer guard;
    guard.setSingleShot(true);
    bool guardFired = false;
    QObject::connect(&guard, &QTimer::timeout, [&] {
        guardFired = true;
        QCoreApplication::exit(7);
    });
    guard.start(20000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(guardFired);

    // The end: both applications get "close"; the watcher's thread is joined promptly.
    can.got.clear();
    manager.got.clear();
    QElapsedTimer clock;
    clock.start();
    w.reset();
    EXPECT_LT(clock.elapsed(), 5000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return can.count(kClose) == 1 && manager.count(kClose) == 1; }, 5000));
}

// Programs outside the suite hold the token host's names (its channel's and the one it
// serves under) and the CAN application's before the monitor starts: the tray names each
// from the start, before any card, where it stays (the icon's tool tip and the top of its
// menu, disabled), until the names are free again.
TEST(TrayWindow, NamesHeldOutsideTheSuiteStayInTheToolTipAndTheMenuFromTheStart)
{
    QProcess holder;
    holder.start(KELVANOR_NAME_HOLDER, {kChannelCtk, kChannelCan, "org.kelvanor.TokenHost"});
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    auto w = std::make_unique<Window>();
    const QString title = App::instance()->title();
    const QStringList notices{CardEvents::takenNotice("Can").second, CardEvents::takenNotice("Ctk").second,
                              CardEvents::takenNotice(CardEvents::kTokenHost).second};
    EXPECT_TRUE(notices[2].contains("(org.kelvanor.TokenHost)")) << notices[2].toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->isServing() && w->icon().notices().size() == 3; }, 10000))
        << w->icon().notices().join('\n').toStdString();
    EXPECT_TRUE(w->events().inserted().isEmpty()) << "no card came";
    EXPECT_EQ(w->tray()->toolTip(), (QStringList(title) + notices).join('\n'));
    const QList<QAction*> entries = w->menu()->actions();
    ASSERT_GE(entries.size(), 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i]->text(), notices[i]);
        EXPECT_FALSE(entries[i]->isEnabled());
    }
    EXPECT_TRUE(entries[3]->isSeparator());

    // The holder gone: the next look (a card's insertion asks again) clears them.
    holder.terminate();
    holder.waitForFinished();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return w->events().tellIfHostTaken(false).isEmpty() && !w->events().tellIfTaken("Can", false); }, 10000));
    EXPECT_EQ(w->tray()->toolTip(), title);
    EXPECT_EQ(w->menu()->actions().first()->text(), "Manager");
}

}  // namespace

int main(int argc, char** argv)
{
    testkit::useFreshRoot("kelvanor-monitor-window");
    App::instance()->init("Monitor", QString(), 64, QByteArray());
    QApplication app(argc, argv);
    Shared::loadResources();
    Updater::registerResources();
    Window::registerResources();
    App::instance()->initQApp();
    QApplication::setQuitOnLastWindowClosed(false);
    qRegisterMetaType<IpcMsg>("IpcMsg");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "window_test.moc"
