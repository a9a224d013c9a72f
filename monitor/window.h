#pragma once
// Window: the tray monitor's central object, a main window that is never shown. Its
// face is the tray icon with its menu and balloons. It owns everything the monitor
// runs: the application channel "kelvanor_monitor", the card-state store behind the
// cache channel "kelvanor_cache", the reader watcher on its own thread, the updater
// and its schedule, the browser integrator and its prompt. The icon's state is a
// TrayIcon, the card events and messages are CardEvents; the window wires them to
// the tray, the channels and the sibling programs.
//
// A tray notice (TrayIcon::setNotice: a program outside the suite holding one of its bus
// names; the monitor running without its single-instance guard, until it holds its bus
// name) is shown below the title in the icon's tool tip and as a disabled entry at the
// top of its menu, for as long as it lasts. The token host's names (its channel's and the
// one it serves under) and the CAN application's are looked at once the store serves,
// before any card.
//
// The channels' bus names are claimed at the start; a session bus that answers neither claim
// (slow) is asked again (claimNames), and a card put in meanwhile waits for its CAN
// application until the channels are up.
//
// The CAN application it starts is watched to its end (ProcessWatch), which CardEvents
// is told of.
//
// Without a system tray (the "minimal" platform, or a desktop that offers none) the
// icon is not shown and balloons go to the desktop's notification service when there
// is one; every other duty is the same.
//
// Threads: the GUI thread runs the window, both channels, the store, the updater and
// the dialogs. The reader watcher makes every pcsc-lite call (its set-up included) on a
// thread of its own, so the window starts whatever pcscd does; it is stopped
// cooperatively (a waiting pass is woken with SCardCancel and the thread joined). The
// cache thread's only work is the queued start of the cache channel on this thread.
//
// Shut-down (shutDown, or destruction, after the event loop): "close" to the CAN
// application and the manager, the store emptied, the threads stopped and joined. A
// reader watcher held in pcsc-lite by a pcscd that does not answer is left behind
// (Readers::stop): shutDown says so, and the process must then end without destroying
// the window.
#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>

#include "card_events.h"
#include "common.h"
#include "ipc_objc.h"
#include "readers.h"
#include "store.h"
#include "tray_icon.h"

class App;
class BrowserDialog;
class GuiScaler;
class Integrator;
class QAction;
class QMenu;
class QThread;
class Settings;
class UpdateCheck;
class Updater;
class UpdaterSubCa;

class Window : public QMainWindow, private MonitorPeers {
    Q_OBJECT
public:
    explicit Window(QWidget* parent = nullptr);
    ~Window() override;
    // The end's work, once; false when the reader watcher was left behind.
    bool shutDown();
    // The tray texts' translations, before GuiLanguage applies the language.
    static void registerResources();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    Store& store() { return cardStore; }
    TrayIcon& icon() { return trayState; }
    CardEvents& events() { return *cardEvents; }
    QSystemTrayIcon* tray() const { return trayIcon; }
    QMenu* menu() const { return trayMenu.get(); }
    QAction* quitEntry() const { return quitAction; }
    QAction* updateEntry() const { return updateAction; }
    // True once the cache channel's end is served by this process.
    bool isServing() const { return serving; }
    // Whether the icon is shown in a system tray (else balloons go to the desktop's
    // notification service).
    bool isTrayShown() const;
    // The tray texts again, after a language change.
    void retranslate();

signals:
    void updateApp();
    void startCacheChannel();

public slots:
    void guiScale(qreal dpi);
    void iconActivated(QSystemTrayIcon::ActivationReason reason);
    bool runManager() { return cardEvents->runManager(); }
    bool runManagerSettings() { return cardEvents->runManagerSettings(); }
    void threadsClose();

public:
    // The exit code of a monitor that ended because another process held one of its bus
    // names (it tells the user first).
    static constexpr int kExitNameTaken = 3;
    // A bus that answers neither claim of the channels' names (slow at the start): they
    // are claimed again every kClaimRetryMs, up to kClaimRetries times.
    static constexpr int kClaimRetryMs = 1000;
    static constexpr int kClaimRetries = 60;
    // The tray notice of a monitor without its single-instance guard, and its texts.
    static constexpr const char* kGuardNotice = "Guard";
    static QPair<QString, QString> unguardedNotice();

private slots:
    void onStartCacheChannel();

private:
    // MonitorPeers
    bool isRunning(const QByteArray& app) const override;
    bool runCan(const QStringList& args) override;
    bool runCtk() override;
    bool runManager(const QStringList& args) override;
    bool send(const QByteArray& target, const IpcMsg& m) override;
    QByteArray foreignOwner(const QByteArray& target) const override;
    bool reply(const IpcMsg& request, const IpcMsg& answer) override;
    QByteArray channel() const override { return ipc.name(); }
    bool isMinimalPlatform() const override;
    void languageChanged() override;
    void updateRequested() override;

    void buildMenu();
    void showNotices(const QStringList& notices);
    void showBalloon(const TrayIcon::Message& m);
    void setTrayFrame(const QByteArray& svg);
    // Another process holds the channel's bus name: the user is told (stderr, the log, a
    // balloon or the desktop's notification) and the event loop ends with kExitNameTaken.
    void endForTakenName(const QByteArray& channel);
    // Claims the channel's bus name: true when it is this process's. Nobody holding it (no
    // bus, or one that has not answered) leaves it to a later claim (waitForNames). Held by
    // another process: the monitor ends, told as endForTakenName says, or, for a monitor
    // without its guard that finds another monitor of the suite holding it, as a second
    // start ends (1, nothing told, nothing of the other's closed).
    bool claimName(IpcObjc& channel);
    // The next claim of the names not yet held, while the process has a session bus named
    // and kClaimRetries are not spent.
    void waitForNames();
    void claimNames();
    // The token host and the held names, once the cache channel serves.
    void startServing();
    // The application channel's name is this process's: an unguarded monitor takes it as its
    // guard (CommonAppLock::recheck) and the tray's notice goes.
    void guardedByName();
    void languageToCtk();
    // Text for the user: on stderr, in a balloon when the tray is shown, and in the
    // desktop's notification.
    void tellUser(const QString& text);
    // The token host, unless the suite's one serves; a process outside the suite that
    // holds one of its names is told to the user once.
    bool startCtk();

    App* app = nullptr;
    Settings* settings = nullptr;
    std::unique_ptr<GuiScaler> scaler;
    std::unique_ptr<Integrator> integrator;
    std::unique_ptr<BrowserDialog> browserDialog;
    std::unique_ptr<Updater> updater;
    std::unique_ptr<UpdaterSubCa> updaterSubCa;
    std::unique_ptr<UpdateCheck> updateCheck;
    Readers readers;
    Ipc ipc;
    CacheIpc cacheChannel;
    Store cardStore;
    TrayIcon trayState;
    std::unique_ptr<CardEvents> cardEvents;
    std::unique_ptr<QMenu> trayMenu;
    QAction* managerAction = nullptr;
    QAction* updateAction = nullptr;
    QAction* pkcs11Action = nullptr;
    QAction* settingsAction = nullptr;
    QAction* quitAction = nullptr;
    QList<QAction*> noticeActions;  // the notices at the menu's top, and their separator
    QSystemTrayIcon* trayIcon = nullptr;
    QThread* cacheThread = nullptr;
    // The CAN application started last, until it has ended, and its executable.
    ProcessWatch canWatch;
    QString canExe;
    QString toldCtkOwner;  // the unique bus name of the foreign token host told of
    bool serving = false;
    bool cacheStartAsked = false;
    QTimer claimRetry;
    int claimTries = 0;
    bool duplicate = false;
    bool closed = false;
    bool shutDownDone = false;
    bool endingForName = false;
};
