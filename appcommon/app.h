#pragma once
// App: the application object of each desktop application (manager, monitor,
// CAN application). It fixes the identity (short name, title, channel name that is
// also the single-instance lock key), installs the logging (one log file per
// application in the shared logs folder, standard output in development builds),
// prepares the Qt application object, holds the single-instance lock and the Qt
// translator, and finds and starts the sibling applications installed beside it.
//
// Start-up order: App::instance()->init(...) (it also makes Qt's and Mesa's caches ready,
// appcommon/caches.h, which must come before the Qt application object), construct the Qt
// application, initQApp(), GuiLanguage::applySetting() for the widget kit's translations in
// the language of the setting "language" (the kit is a library of its own), lock().
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTranslator>
#include <QtGlobal>

#include <memory>
#include <string>

#include "common.h"

class QQmlApplicationEngine;
class Settings;

class App {
public:
    static App* instance();

    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // name: short name ("Manager", "Monitor", "Can"); root: the installation root;
    // bits: word size (64); ipcId: application id (empty: the folded name).
    void init(const QString& name, const QString& root, int bits, const QByteArray& ipcId);
    void initQApp();
    bool lock() { return appLock.lock(); }
    CommonAppLock& appLockObject() { return appLock; }

    QString title() const;
    QString productName() const { return QStringLiteral("Kelvanor"); }
    QByteArray ipcName() const { return channelName; }
    QString root() const { return bundleRoot; }
    QString name() const { return shortName; }
    QString kind() const { return buildKind; }
    bool isMultilanguageSupported() const { return false; }
    const QMap<QString, bool>& languageTable() const { return languages; }

    void setQmlEngine(QQmlApplicationEngine* e) { engine = e; }
    QQmlApplicationEngine* qmlEngine() const { return engine; }
    Settings* settings() const { return store; }

    // Each application's log is at most kLogFileBytes (a record longer than that one is
    // written whole into a file of its own) and kLogFilesKept files (the log and
    // "<log>.1" .. "<log>.N-1", oldest last), as the card library's log.
    static constexpr qint64 kLogFileBytes = 10 * 1024 * 1024;
    static constexpr int kLogFilesKept = 3;
    // Starts this run's log (a fresh file, the older ones removed) in the logs folder, held open
    // for the run, when it is there as the user's own and every folder from the home down to it
    // is the user's or root's, writable by no one else and no link (paths::openLogsFolder), and
    // not expired (Common::isExpired; the monitor moves such a folder aside); otherwise no log is
    // kept, and a folder refused is told on stderr with the step and why. Each record is opened
    // through the folder held open
    // (paths::openLogFile): nothing at the log's name but a file of the user's alone is written.
    static void setLogFile(const QString& title);
    static QString logFile();
    static void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text);
    // The 15-character source column of a log record.
    static QString sourceColumn(const char* file);
    void loadQtTranslator();

    // Siblings: "*name" is the product's executable kelvanor_name (or kelvanor-name),
    // looked for beside this executable; empty when none exists.
    QString findApp(const QString& name) const;
    // Starts the sibling detached from this process (argument list, no shell), its
    // process id in *pid when asked for. False when it is not found or does not start, and
    // for any but the token host while this program runs without its single-instance
    // guard (CommonAppLock::runsUnguarded): each of them would start this one again.
    bool runApp(const QString& name, bool viaOpen, const QStringList& args, qint64* pid = nullptr);
    bool runCan(const QStringList& args, qint64* pid = nullptr) { return runApp("*can", false, args, pid); }
    // The token host (kelvanor-ctkapp), unless the suite's host serves its channel
    // already (then true at once: a second host would only end again). False when a
    // process that is no program of the suite holds the channel's name or the name the
    // host serves under (kelvanor::ctk::kTokenHostBusName), where a host would only end at
    // once: that process's unique bus name in *foreignOwner then, and the name it holds
    // ("kelvanor_ctk", the channel, or the host's bus name) in *heldName.
    bool runCtk(const QStringList& args, QString* foreignOwner = nullptr, QByteArray* heldName = nullptr);
    // The unique bus name of the process that holds busName and is no program of the
    // suite; empty when nobody holds it (or no bus) or a program of the suite does.
    static QByteArray foreignOwner(const std::string& busName);
    bool runManager(const QStringList& args) { return runApp("*manager", false, args); }
    bool runMonitor() { return runApp("*monitor", true, {}); }

    QString libDir(int bits = -1) const;
    QString pkcs11Path(int bits = -1) const;
    QString certsDir() const;
    QString changelogPath() const;
    QString licensePath() const;
    QString manualPath() const;
    QString demoPath() const;
    QString cacheDir() const;

private:
    QString shareDir() const;

    int bits = 64;
    QMap<QString, bool> languages;
    CommonAppLock appLock;
    QByteArray product;
    QByteArray ipcId;
    QByteArray channelName;
    QString shortName;
    QString bundleRoot;
    QString buildKind;
    QTranslator qtTranslator;
    QQmlApplicationEngine* engine = nullptr;
    Settings* store = nullptr;
};
