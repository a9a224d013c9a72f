#pragma once
// Helpers shared by the desktop applications: paths of the running program, the
// cut patterns that pick values out of command output and configuration text, text
// and file helpers, the tag text of inter-process messages, a cooperative thread
// stopper and a process-wide stopwatch; the command-line copy `ArgvCopy`; the
// single-instance lock `CommonAppLock`; the process starter `CommonProcess`.
//
// Nothing here throws; failures show as empty results or false. Messages go to the
// application log as debug records.
#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <string>
#include <vector>

class QSocketNotifier;
class QThread;
class QTimer;

class Common {
public:
    // Paths and build mode.
    static QString appDirPath();  // directory of the running executable
    static QString appRoot();     // text before "/Contents/" of appDirPath, or appDirPath
    // Development build: a build option (KELVANOR_APP_DEV), never a file on disk.
    static bool isDev();
    static QString absolutePath(const QString& dir);
    static QString fileName(const QString& path);
    static QString bitsSuffix(int bits);
    static QString findInDirs(const QString& name, const QStringList& dirs);
    static QString firstExistingDir(const QStringList& paths);
    static QString firstExistingFile(const QStringList& paths);
    // <data folder>/run/kelvanor_<name lower-case>.lock; empty with no home. A path to name in
    // messages: the file is opened by openLockFile.
    static QString lockFilePath(const QString& name);
    // The lock file of that name opened (flags as open(2) takes them; with O_CREAT the lock folder
    // is made as paths::makeSoundFolder makes it, the file 0600), in its folder held open after
    // paths' walk found it sound, without following a link or waiting on a FIFO, and only when it
    // is a regular file of the user's. -1 otherwise, with errno and the reason in *reason (the
    // refused step as paths::describe tells it, "there is no home folder" with no home).
    static int openLockFile(const QString& name, int flags, QString* reason = nullptr);

    // The environment the programs this one starts get: the program's own as it was given, so a
    // variable set for this process alone (setOwnVariable: Qt's and Mesa's cache settings, the
    // font folder) does not reach them. GUI thread, or before other threads use it.
    // A null value puts the variable back as the program was given it.
    static void setOwnVariable(const char* name, const QByteArray& value);
    // The variable as the program was given it (null when it was not set).
    static QByteArray givenVariable(const char* name);
    static QProcessEnvironment childEnvironment();

    // Cut patterns: a marker, a search text X, a marker. "^X^" the text before the
    // first X, "^X$" after the first X, "$X^" before the last X, "$X$" after the last.
    static QString cut(const QString& text, const QString& pattern, const QString& def = QString());
    static QString cut(const QString& text, const QStringList& patterns, const QString& def = QString());

    // Text.
    static QString toHex(const std::vector<unsigned char>& bytes);
    static std::vector<unsigned char> toBytes(const QString& text);
    static QByteArray toByteArray(const std::vector<unsigned char>& bytes);
    static QString removeSuffix(const QString& text, const QString& suffix);
    static QString foldPolish(const QString& text);
    static QString accessibleText(const QString& text);
    static QString removeStyles(const QString& text);
    static QString maskCan(const QString& text);
    static bool isPrintableUtf8(const QByteArray& bytes);
    static bool anyContains(const QString& text, const QStringList& list);
    static QStringList moveToFront(const QString& item, const QStringList& list);
    static QString transferRate(qint64 bytes, qint64 ms);
    static float dpiToScale(float dpi) { return dpi / 72.0f; }
    static QByteArray productWord();
    static QString prefixedName(const QString& name);
    static QByteArray ipcName(const QByteArray& name, const QByteArray& prefix);

    // Files.
    static QString readFile(const QString& path);
    static QByteArray readFileBytes(const QString& path);
    // Writes through a temporary file renamed over the target, so a failed write
    // never leaves a half-written file.
    static bool writeFile(const QString& path, const QByteArray& data);
    static bool createFile(const std::string& path);
    // Empties the file through its folder held open by the walk of platform/paths, the file opened
    // in it without following a link or blocking and truncated only as a regular file of the
    // user's (paths::clearFolderFile): true when emptied, or when the folder or the file is missing
    // (nothing is made); false when a folder on the way or the file is refused or cannot be opened.
    static bool clearFile(const QString& path);
    static bool removeFile(const std::string& path);
    static bool fileExists(const std::string& path);
    static quint32 fileAge(const QString& path);
    static bool isExpired(const QString& path);
    // The same of a file's change time (st_ctime).
    static bool isExpired(qint64 changeTime);

    // The per-reader settings file "readers.conf" of the card library, read and cleared as the
    // library keeps it: in the data folder held open by the walk, opened in it without following a
    // link or blocking, and used only as a regular file of the user's (paths::readReadersConf,
    // paths::clearReadersConf). The text is empty when the folder or the file is missing or
    // refused; clearing truncates the open file under readers.conf's lock, as the library writes
    // it, and is true when the folder or the file is missing (nothing to clear), false when the
    // folder or the file is refused or the lock stays held for a second.
    static QString readersConf();
    static bool clearReadersConf();
    static QString maxApduSize(const QString& reader);

    // Tag text ("<key>value</key>..."). Keys and values are escaped by
    // escapeTagText ("&" "<" ">" as "&amp;" "&lt;" "&gt;"), so no value can close a
    // field or open another; parseTags undoes it. parseTags takes time linear in the
    // text whatever it holds, and refuses (an empty map) a text above
    // kMaxTagTextBytes, which no message on the bus can carry.
    static constexpr int kMaxTagTextBytes = 96 * 1024;
    static QByteArray escapeTagText(const QByteArray& raw);
    static QByteArray unescapeTagText(const QByteArray& text);
    // Appends text with some bytes replaced: escape(c, buffer) writes the replacement of c
    // (8 bytes at most) to the buffer and gives its length, or 0 for a byte kept as it is.
    // The runs between are copied whole (a value of tens of kilobytes has few such bytes).
    template <typename Escape>
    static void appendEscaped(QByteArray& out, const QByteArray& text, Escape escape)
    {
        const char* run = text.constData();
        const char* const end = run + text.size();
        char replacement[8];
        for (const char* p = run; p != end; ++p) {
            const int length = escape(*p, replacement);
            if (length == 0) continue;
            out.append(run, int(p - run)).append(replacement, length);
            run = p + 1;
        }
        out.append(run, int(end - run));
    }
    static QMap<QByteArray, QByteArray> parseTags(const QByteArray& text);
    static QByteArray tagValue(const QByteArray& text, const QString& tag);

    // Process level.
    void log(const std::string& text);
    static void timerStart();
    static qint64 timerElapsed();
    // Stops each thread cooperatively: asks for interruption, quits its event loop
    // and joins it. A thread is never terminated.
    static void stopThreads(std::vector<QThread*>& threads);
};

// An owned copy of the command line, for a short-lived application object.
class ArgvCopy {
public:
    ArgvCopy(int argc, char** argv);
    ~ArgvCopy();
    ArgvCopy(const ArgvCopy&) = delete;
    ArgvCopy& operator=(const ArgvCopy&) = delete;
    int& argc() { return argCount; }
    char** argv() { return pointers.data(); }

private:
    int argCount = 0;
    std::vector<char*> pointers;
    std::vector<char*> buffers;
};

// Single-instance lock: an exclusive flock on a file in the per-user data folder.
// The kernel drops the lock with its holder, so a killed instance never blocks the
// next start. The key is the application's channel name ("kelvanor_manager").
//
// Where no such file can be locked (no home, hence no data folder; a lock folder or file
// that cannot be opened or locked), the guard is the key's bus name on the user's session
// bus (notify::ownerBusName(key), the name the application's channel owns anyway): the
// bus admits only this user's connections and lets the name go with the process, and a
// second instance finds it held by a program of the suite and is refused as the file
// would refuse it. The name then stays with the process to its end (the channel's
// endpoint uses it): unlock() forgets it and lets nothing go. With no bus either, or the
// name held by a program outside the suite, lock() still lets the program run, unguarded
// (runsUnguarded): it cannot tell whether its siblings run, nor can they tell it runs, so
// it must start none of them that would start it again (App::runApp).
class CommonAppLock {
public:
    static constexpr int kDefaultSize = 500;  // kept for callers; the lock has no size

    explicit CommonAppLock(const QString& key = QString(), int size = kDefaultSize);
    ~CommonAppLock();
    CommonAppLock(const CommonAppLock&) = delete;
    CommonAppLock& operator=(const CommonAppLock&) = delete;

    void init(const QString& key, int size = kDefaultSize);
    // True when this process now holds the lock (the file, or the bus name), and when it
    // runs unguarded; false when another instance holds it ("Another '<key>' app seems to
    // be running").
    bool lock();
    void unlock();
    // Holds the file lock or the bus name.
    bool isLocked() const { return guard_ == Guard::File || guard_ == Guard::BusName; }
    // lock() let the program run with neither.
    bool runsUnguarded() const { return guard_ == Guard::None; }
    QString key() const { return keyName; }

    // Whether another process holds the lock of that key: its file locked, or, where the
    // file cannot tell (no data folder, a file that cannot be opened or locked), the key's
    // bus name held by a program of the suite. Never creates a lock file.
    static bool isRunning(const QByteArray& name, const QByteArray& prefix);
    static bool isRunning(const QString& key);
    bool isRunning() const;

private:
    enum class Guard { NotAsked, File, BusName, None };
    bool lockOnBus();

    QString keyName;
    int size = kDefaultSize;
    int fd_ = -1;
    Guard guard_ = Guard::NotAsked;
};

// Tells when a process started detached from this one (CommonProcess::startApp) has
// ended, whatever ended it: its own close, a crash, a signal. Such a process is no child
// of this one (the system's init, or the session's subreaper, reaps it), so it is watched
// through a pidfd, readable once it has ended; where the kernel offers none, by a look at
// /proc every kPollMs while it lives. One process at a time: watch() replaces the one
// watched before. GUI thread; ended() comes from the event loop, once per watch().
class ProcessWatch : public QObject {
    Q_OBJECT
public:
    static constexpr int kPollMs = 1000;

    using QObject::QObject;
    ~ProcessWatch() override;

    // Watches pid, which is to run exe now: a process that is gone already, or whose id
    // another program has taken meanwhile, counts as ended at once.
    void watch(qint64 pid, const QString& exe);
    void stop();
    // The process watched; 0 when none is (or it has ended).
    qint64 pid() const { return pid_; }
    // Whether the process runs that executable (false once it has ended, a zombie too).
    static bool isProcessOf(qint64 pid, const QString& exe);

signals:
    void ended(qint64 pid);

private:
    void finish();

    qint64 pid_ = 0;
    QString exe_;
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* poll_ = nullptr;
};

// Starts other programs (argument lists, never a shell) and logs how they end.
class CommonProcess : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Starts program with args as a child; its end is logged on the calling thread.
    static void start(const QString& program, const QStringList& args);
    // Starts an application detached from this process; true when it started (its
    // process id in *pid when asked for).
    static bool startApp(const QString& exe, const QStringList& args, qint64* pid = nullptr);
    // Opens a path with the desktop's default application (xdg-open).
    static void open(const QString& path);
    // QDesktopServices' opening of file and web addresses (Qt.openUrlExternally too) goes through
    // open(), so the application it starts gets the child environment as well.
    static void takeOverUrlOpening();
    Q_INVOKABLE void openUrl(const QUrl& url);
};
