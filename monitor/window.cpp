#include "window.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDebug>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVariantMap>

#include <cstdio>

#include "app.h"
#include "app_messages.h"
#include "browser_dialog.h"
#include "common.h"
#include "ctk/keychain_bus.h"
#include "gui_base.h"
#include "gui_language.h"
#include "gui_scaler.h"
#include "integrator.h"
#include "notify/notify.h"
#include "os.h"
#include "settings.h"
#include "subca.h"
#include "update_check.h"
#include "updater.h"

// Q_INIT_RESOURCE names a global function: it has to be called outside a namespace.
static void initWindowResources()
{
    Q_INIT_RESOURCE(monitor_window_i18n);
}

void Window::registerResources()
{
    initWindowResources();
}

namespace {

// A balloon through the desktop's notification service, for a desktop without a tray.
bool notifyDesktop(const QString& title, const QString& text, int timeoutMs)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify");
    // The body may hold markup for the notification service (an image it would fetch): a
    // balloon's text (a reader's or a card's name among it) goes as plain text.
    call << App::instance()->title() << 0u << QString() << title << text.toHtmlEscaped() << QStringList()
         << QVariantMap() << timeoutMs;
    return bus.send(call);
}

}  // namespace

Window::Window(QWidget* parent) : QMainWindow(parent)
{
    if (objectName().isEmpty()) setObjectName("Window");
    resize(400, 300);
    auto* central = new QWidget(this);
    central->setObjectName("mainWidget");
    setCentralWidget(central);
    setWindowTitle(QCoreApplication::translate("Window", "Monitor"));

    app = App::instance();
    settings = app->settings() != nullptr ? app->settings() : Settings::instance();
    app->loadQtTranslator();

    scaler = std::make_unique<GuiScaler>(QString());
    integrator = std::make_unique<Integrator>(app);
    browserDialog = std::make_unique<BrowserDialog>();
    browserDialog->attach(integrator.get(), settings);
    updater = std::make_unique<Updater>(this, settings);
    updaterSubCa = std::make_unique<UpdaterSubCa>(updater.get());

    qDebug() << "create actions";
    buildMenu();
    updateCheck = std::make_unique<UpdateCheck>(updater.get(), updaterSubCa.get(), settings, &ipc, updateAction);
    connect(updateAction, &QAction::triggered, updateCheck.get(), [this] { updateCheck->checkUpdate(false); });
    connect(this, &Window::updateApp, updateCheck.get(), [this] { updateCheck->checkUpdate(false); });

    // The tray icon and its artwork.
    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setContextMenu(trayMenu.get());
    trayState.setFrameSink([this](const QByteArray& svg) { setTrayFrame(svg); });
    trayState.setBalloonSink([this](const TrayIcon::Message& m) { showBalloon(m); });
    trayState.setNoticeSink([this](const QStringList& notices) { showNotices(notices); });
    trayState.setCardsRead([this] { return cardStore.getReadersQty(); });
    trayState.setFontColor([] { return OsLinux::textColor(); });
    trayState.setShownCheck([this] { return isTrayShown(); });
    trayState.setArtwork(Common::readFile(":/icons/trayicon-16x16.svg").toLatin1(),
                         Common::readFile(":/icons/trayicon-animate.txt").toLatin1());
    trayIcon->setToolTip(app->title());
    // Shown unless the platform has no windows at all: on a desktop whose tray comes up
    // after the monitor the icon embeds once the tray is there.
    if (!isMinimalPlatform()) trayIcon->show();
    if (!isTrayShown()) qDebug() << "no system tray: balloons go to the desktop's notifications";
    connect(trayIcon, &QSystemTrayIcon::activated, this, &Window::iconActivated);
    connect(trayIcon, &QSystemTrayIcon::messageClicked, updateCheck.get(), &UpdateCheck::messageClicked);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        connect(screen, &QScreen::logicalDotsPerInchChanged, this, &Window::guiScale);
    connect(updateCheck.get(), &UpdateCheck::showMessage, &trayState,
            [this](const QString& title, const QString& text, int ms) { trayState.showMessage(title, text, ms); });
    connect(updateCheck.get(), &UpdateCheck::trayStateChanged, &trayState,
            [this] { trayState.setUpdateAvailable(updateCheck->isUpdateAvailable()); });

    // Settings defaults and the start-up balloon.
    if (!settings->value("tryIconMsgDelay").isValid()) settings->setValue("tryIconMsgDelay", 0);
    if (!settings->value("monitorStillWorking").isValid()) settings->setValue("monitorStillWorking", true);
    settings->sync();
    if (settings->value("monitorStillWorking").toBool()) {
        qDebug() << "show message monitorStillWorking";
        trayState.showMessage(QCoreApplication::translate("Window", "Aplikacja działa w tle."), QString(),
                              TrayIcon::kBalloonMs);
    }
    trayState.setUpdateAvailable(settings->value("updateAvailable").toString() == appmsg::kTrue);

    // The card events. The reader watcher lists the readers on its own thread (started
    // below): nothing here waits on pcscd.
    cardEvents =
        std::make_unique<CardEvents>(&readers, &cardStore, &trayState, static_cast<MonitorPeers*>(this), settings);
    connect(&canWatch, &ProcessWatch::ended, cardEvents.get(), &CardEvents::canEnded);

    // Without its single-instance guard the monitor cannot tell whether another one runs:
    // the user is told once, and the tray says so until the monitor holds its bus name.
    if (app->appLockObject().runsUnguarded()) {
        const QPair<QString, QString> notice = unguardedNotice();
        trayState.setNotice(kGuardNotice, notice.second);
        trayState.showMessage(notice.first, notice.second, TrayIcon::kNoticeBalloonMs);
    }

    // The application channel.
    ipc.setName(*app);
    connect(&ipc, &IpcBase::received, cardEvents.get(), &CardEvents::recvIpcMsg);
    claimRetry.setSingleShot(true);
    claimRetry.setInterval(kClaimRetryMs);
    connect(&claimRetry, &QTimer::timeout, this, &Window::claimNames);
    if (!claimName(ipc)) {
        qWarning() << "application channel started without its bus name";
        if (!endingForName) waitForNames();
    }
    languageToCtk();

    // The cache channel: its end and the store stay on this thread; the cache thread's
    // started() starts the channel here once the event loop runs.
    cacheChannel.setName(QByteArray(appmsg::kChannelCache));
    cacheChannel.setSealedOnly(true);
    connect(&cacheChannel, &IpcBase::received, &cardStore, &Store::received);
    connect(&cardStore, &Store::send, &cacheChannel, &IpcObjc::send);
    connect(&cardStore, &Store::message, &trayState,
            [this](const QString& title, const QString& text) { trayState.showMessage(title, text); });
    connect(this, &Window::startCacheChannel, this, &Window::onStartCacheChannel, Qt::QueuedConnection);
    cacheThread = new QThread;
    connect(cacheThread, &QThread::started, this, &Window::startCacheChannel, Qt::QueuedConnection);
    cacheThread->start(QThread::InheritPriority);

    // The reader watcher on its thread.
    connect(&readers, &Readers::cardInserted, cardEvents.get(), &CardEvents::cardInserted, Qt::QueuedConnection);
    connect(&readers, &Readers::cardRemoved, cardEvents.get(), &CardEvents::cardRemoved, Qt::QueuedConnection);
    connect(&readers, &Readers::updateReaders, cardEvents.get(), &CardEvents::updateReaders, Qt::QueuedConnection);
    readers.start();

    cardStore.clear();
    updateCheck->armStartupCheck();
    trayState.setReady();
}

Window::~Window()
{
    shutDown();
}

bool Window::shutDown()
{
    if (!shutDownDone) {
        shutDownDone = true;
        // A second monitor's end closes nothing of the first one's.
        if (!duplicate) cardEvents->closeApplications();
        cardStore.clear();
    }
    threadsClose();
    return !readers.isLeftBehind();
}

void Window::buildMenu()
{
    trayMenu = std::make_unique<QMenu>();
    managerAction = new QAction(this);
    updateAction = new QAction(this);
    pkcs11Action = new QAction(this);
    settingsAction = new QAction(this);
    quitAction = new QAction(this);
    connect(managerAction, &QAction::triggered, this, [this] { runManager(); });
    connect(settingsAction, &QAction::triggered, this, [this] { runManagerSettings(); });
    connect(pkcs11Action, &QAction::triggered, browserDialog.get(), [this] { browserDialog->run(true); });
    connect(quitAction, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    trayMenu->addAction(managerAction);
    trayMenu->addSeparator();
    trayMenu->addAction(updateAction);
    trayMenu->addAction(settingsAction);
    trayMenu->addSeparator();
    trayMenu->addAction(quitAction);
    retranslate();
    QFont font("Poppins");
    font.setPixelSize(11);
    trayMenu->setFont(font);
    guiScale(0);
}

void Window::retranslate()
{
    managerAction->setText("Manager");
    updateAction->setText(QCoreApplication::translate("Window", "Aktualizuj"));
    if (updateCheck) updateCheck->showAvailability();
    pkcs11Action->setText("PKCS#11");
    settingsAction->setText(QCoreApplication::translate("Window", "Ustawienia"));
    quitAction->setText(QCoreApplication::translate("Window", "Zamknij"));
    setWindowTitle(QCoreApplication::translate("Window", "Monitor"));
}

void Window::guiScale(qreal dpi)
{
    if (dpi > 0) scaler->setDpi(dpi);
    scaler->font(".QMenu", {trayMenu.get()});
}

void Window::iconActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick) runManager();
}

void Window::threadsClose()
{
    if (closed) return;
    closed = true;
    readers.stop();
    std::vector<QThread*> threads{cacheThread};
    Common::stopThreads(threads);
    delete cacheThread;
    cacheThread = nullptr;
    close();
}

void Window::onStartCacheChannel()
{
    cacheStartAsked = true;
    serving = claimName(cacheChannel);
    if (!serving) {
        qWarning() << "cache channel not started: no session bus, or its name is taken";
        if (!endingForName) waitForNames();
        return;
    }
    startServing();
}

void Window::startServing()
{
    const bool ctkStarted = startCtk();
    qDebug() << "ctk started:" << (ctkStarted ? "true" : "false");
    // The CAN application's name from the start too, not only at the first card: the tray
    // names every held name as soon as the monitor runs.
    cardEvents->tellIfTaken("Can", false);
}

bool Window::claimName(IpcObjc& channel)
{
    if (channel.start()) {
        guardedByName();
        return true;
    }
    const std::string name = kelvanor::notify::ownerBusName(channel.name().toStdString());
    const std::string owner = kelvanor::notify::nameOwner(name);
    // Nobody: no bus, or one that has not answered (the claim may have reached it all the
    // same, and the next one finds the name ours).
    if (owner.empty()) return false;
    if (owner == kelvanor::notify::uniqueName()) {
        const bool owned = channel.start();
        if (owned) guardedByName();
        return owned;
    }
    // A holder that has ended: the bus lets its names go a moment after.
    kelvanor::notify::PeerProcess peer;
    if (kelvanor::notify::peerProcess(owner, peer) &&
        QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(peer.pid)).isEmpty())
        return false;
    if (app->appLockObject().runsUnguarded() && kelvanor::notify::isSuitePeer(owner)) {
        // Without a guard this monitor could not see the one that holds the name: it is the
        // second, and ends as a second start does.
        qWarning().noquote() << "another monitor holds the bus name of " + QString::fromUtf8(channel.name()) +
                                    ": this one ends";
        endingForName = duplicate = true;
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(1); });
        return false;
    }
    // This process holds the single-instance lock: whoever owns the name is no monitor of
    // the suite, and peers would take its word for this one's.
    endForTakenName(channel.name());
    return false;
}

void Window::waitForNames()
{
    if (claimRetry.isActive() || !kelvanor::notify::sessionBusNamed()) return;
    if (claimTries >= kClaimRetries) {
        qWarning() << "the session bus has not answered: the monitor runs without its channels";
        return;
    }
    ++claimTries;
    claimRetry.start();
}

void Window::claimNames()
{
    if (endingForName) return;
    if (!ipc.ownsName() && claimName(ipc)) {
        qDebug() << "application channel's bus name claimed once the bus answered";
        languageToCtk();
    }
    if (endingForName) return;
    // The cache channel is started once the event loop runs (onStartCacheChannel).
    if (cacheStartAsked && !serving) {
        serving = claimName(cacheChannel);
        if (serving) {
            qDebug() << "cache channel served once the bus answered";
            startServing();
        }
    }
    if (endingForName) return;
    if (!ipc.ownsName() || (cacheStartAsked && !serving)) {
        waitForNames();
        return;
    }
    // A card put in before the channels were up waits for its CAN application.
    cardEvents->channelsReady();
}

void Window::guardedByName()
{
    if (!app->appLockObject().runsUnguarded() || !app->appLockObject().recheck()) return;
    trayState.setNotice(kGuardNotice, QString());
}

QPair<QString, QString> Window::unguardedNotice()
{
    return {QCoreApplication::translate("Window", "Monitor działa bez blokady"),
            QCoreApplication::translate("Window",
                                        "Monitor nie może upewnić się, że działa tylko jeden: nie ma pliku "
                                        "blokady ani nazwy w sesji.")};
}

void Window::languageToCtk()
{
    ipc.msgToCtk(IpcMsg{{appmsg::kSetLanguage, settings->value("language").toString().toUtf8()}});
}

void Window::endForTakenName(const QByteArray& channel)
{
    if (endingForName) return;
    endingForName = true;
    qCritical().noquote() << "monitor ends: the bus name of" << channel << "is held by another process";
    tellUser(
        QCoreApplication::translate("Window", "Inny program zajął nazwę monitora w sesji (%1). Monitor kończy pracę.")
            .arg(QString::fromUtf8(channel)));
    // From the event loop: the constructor may not have returned to it yet.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(kExitNameTaken); });
}

void Window::tellUser(const QString& text)
{
    const QString title = app->title();
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    std::fflush(stderr);
    if (isTrayShown()) trayIcon->showMessage(title, text, QIcon(), TrayIcon::kBalloonMs);
    notifyDesktop(title, text, TrayIcon::kBalloonMs);
}

bool Window::startCtk()
{
    QString foreign;
    QByteArray held;
    const bool started = app->runCtk({}, &foreign, &held);
    // On stderr and in the desktop's notification once for each process found holding
    // one of the host's names; the tray notice stays while it holds it (every card
    // insertion asks again, and CardEvents gives its balloon).
    if (!foreign.isEmpty() && foreign != toldCtkOwner) {
        toldCtkOwner = foreign;
        const QByteArray target = held == kelvanor::ctk::kTokenHostBusName ? CardEvents::kTokenHost : "Ctk";
        tellUser(CardEvents::takenNotice(target).second);
    }
    cardEvents->tellIfHostTaken(false);
    return started;
}

void Window::showNotices(const QStringList& notices)
{
    trayIcon->setToolTip((QStringList(app->title()) + notices).join('\n'));
    for (QAction* a : noticeActions) {
        trayMenu->removeAction(a);
        a->deleteLater();
    }
    noticeActions.clear();
    if (notices.isEmpty()) return;
    QAction* first = trayMenu->actions().value(0);
    for (const QString& text : notices) {
        auto* entry = new QAction(text, this);
        entry->setEnabled(false);
        noticeActions << entry;
    }
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    noticeActions << separator;
    trayMenu->insertActions(first, noticeActions);
}

void Window::setTrayFrame(const QByteArray& svg)
{
    QIcon icon(GuiBase::trayPixmap(svg));
    icon.setIsMask(true);
    trayIcon->setIcon(icon);
}

void Window::showBalloon(const TrayIcon::Message& m)
{
    updateCheck->setLastMessageText(m.text);
    if (isTrayShown()) {
        trayIcon->showMessage(m.title, m.text, QIcon(), m.timeoutMs);
    } else if (!notifyDesktop(m.title, m.text, m.timeoutMs)) {
        qDebug().noquote() << "balloon not shown (no tray, no notification service): " + m.title;
    }
}

// ---------------------------------------------------------------- MonitorPeers

bool Window::isRunning(const QByteArray& name) const
{
    if (CommonAppLock::isRunning(name, QByteArray("kelvanor"))) return true;
    // The CAN application started last, before it takes its lock or after it has let go
    // of it (its end can take a while): one at a time.
    return name == "Can" && ProcessWatch::isProcessOf(canWatch.pid(), canExe);
}

bool Window::runCan(const QStringList& args)
{
    // The CAN application hears of its card only from this channel: without it (no bus, or
    // one that has not answered yet) the card waits in the queue (CardEvents::channelsReady).
    if (!ipc.ownsName()) {
        qDebug() << "no CAN application started: the monitor's channel has no bus name";
        return false;
    }
    qint64 pid = 0;
    canExe = app->findApp("*can");
    const bool started = app->runCan(args, &pid);
    if (started) {
        canWatch.watch(pid, canExe);
    } else {
        canWatch.stop();
    }
    return started;
}

bool Window::runCtk()
{
    // Not before the store serves: the host's card library would go on without it.
    if (!serving) return false;
    return startCtk();
}

bool Window::runManager(const QStringList& args)
{
    return app->runManager(args);
}

bool Window::send(const QByteArray& target, const IpcMsg& m)
{
    return ipc.msgTo(target, m);
}

QByteArray Window::foreignOwner(const QByteArray& target) const
{
    if (target == CardEvents::kTokenHost) return App::foreignOwner(kelvanor::ctk::kTokenHostBusName);
    return IpcObjc::foreignOwner(IpcBase::channelOf(target));
}

bool Window::reply(const IpcMsg& request, const IpcMsg& answer)
{
    return ipc.sendReply(request, answer);
}

bool Window::isTrayShown() const
{
    return !isMinimalPlatform() && trayIcon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

bool Window::isMinimalPlatform() const
{
    return QGuiApplication::platformName() == "minimal";
}

void Window::languageChanged()
{
    settings->sync();  // the manager stored the language before it told us
    app->loadQtTranslator();
    GuiLanguage::applySetting();
    retranslate();
    // The notices shown, in the new language.
    for (const char* target : {"Ctk", CardEvents::kTokenHost, "Can"})
        if (!trayState.notice(target).isEmpty()) cardEvents->tellIfTaken(target, false);
    if (!trayState.notice(kGuardNotice).isEmpty()) trayState.setNotice(kGuardNotice, unguardedNotice().second);
}

void Window::updateRequested()
{
    emit updateApp();
}
