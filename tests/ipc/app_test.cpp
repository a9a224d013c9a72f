// Start-up pieces of the desktop applications: the single-instance lock across
// processes, the settings file, the log file, sibling start, and the facts about
// the system compared with /etc/os-release, uname and openssl.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "app.h"
#include "common.h"
#include "crypto.h"
#include "os.h"
#include "os/os.h"
#include "paths/paths.h"
#include "security/certificate.h"
#include "settings.h"
#include "testutil.h"

namespace {

constexpr int kWait = 20000;
const QFile::Permissions kOthers = QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;

// The settings store writes a new unnamed file and links it into place (the first
// time) or renames it over the old one: the modes the files had when they took their
// names, while a test watches.
std::mutex g_renameMutex;
QList<QPair<QString, mode_t>>* g_renamedModes = nullptr;

void noteMode(const char* file, const char* name)
{
    std::lock_guard<std::mutex> lock(g_renameMutex);
    struct stat st;
    if (g_renamedModes != nullptr && ::stat(file, &st) == 0)
        g_renamedModes->append({QString::fromLocal8Bit(name), st.st_mode & 07777});
}

QString runText(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Another user, for the cases that give a folder or file away (only root can).
constexpr uid_t kOtherUser = 65534;

bool giveAway(const QString& path)
{
    return ::lchown(QFile::encodeName(path).constData(), kOtherUser, kOtherUser) == 0;
}

bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// The folder moved to `to` and a link to `target` put at its name.
bool swapForLink(const QString& folder, const QString& to, const QString& target)
{
    return QDir().rename(folder, to) && QFile::link(target, folder);
}

// Every file below `dir` (links not followed) whose text holds `marker`.
QStringList filesHolding(const QString& dir, const QString& marker)
{
    QStringList found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(QFile::encodeName(dir).toStdString())) {
        const QString path = QFile::decodeName(entry.path().c_str());
        if (!entry.is_symlink() && entry.is_regular_file() && Common::readFile(path).contains(marker)) found << path;
    }
    return found;
}

// The per-user folders of a root, the logs folder and every folder on the way made as an
// account's are (0700).
struct Folders {
    explicit Folders(const QString& root)
        : home(root), share(root + "/.local/share"), data(share + "/kelvanor"), logs(data + "/logs")
    {
    }
    bool make() const
    {
        for (const QString& dir : {home + "/.local", share, data, logs})
            if (!QDir().mkpath(dir) || !setMode(dir, 0700)) return false;
        return true;
    }
    QString home, share, data, logs;
};

// Holds the lock of key under root and waits to be killed.
int holdLock(const QString& root, const QString& key)
{
    kelvanor::paths::setRoot(root.toStdString());
    CommonAppLock lock(key);
    if (!lock.lock()) return 4;
    std::printf("locked\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

}  // namespace

// Stand in for the C library's calls in this program, to see those modes (the file
// to be linked is named /proc/self/fd/<n>, which stat follows).
extern "C" int rename(const char* from, const char* to)
{
    noteMode(from, to);
    return static_cast<int>(::syscall(SYS_rename, from, to));
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    noteMode(from, to);
    return static_cast<int>(::syscall(SYS_linkat, fromDir, from, toDir, to, flags));
}

class AppTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void secondStartSeesTheFirstUntilItIsKilled();
    void theLockFileIsOpenedOnlyInASoundFolder();
    void settingsRoundTripThroughTheIniFile();
    void settingsIdentifierAndSealedCan();
    void settingsFileIsTheUsersAloneFromItsFirstWrite();
    void checkCanTimeoutTakesWholeNumbersOnly();
    void startUpNamesLogAndChannel();
    void logFileIsTheUsersAloneAndNeverALink();
    void logIsBoundedByTurningOver();
    void noRecordGoesWhereAnotherUserCanReach();
    void aFolderSwappedWhileTheProgramRunsGetsNoRecord();
    void noHomeKeepsNothingAtTheTopOfTheDisk();
    void aFileJustWrittenIsNeverExpired();
    void siblingStartsWithArgumentsAsGiven();
    void osFactsMatchTheSystem();
    void processChecksScanProc();
    void browserProfilesUnderTheHome();
    void certificateFieldsMatchOpenssl();

private:
    std::unique_ptr<QTemporaryDir> root_;
};

void AppTest::init()
{
    root_.reset(new QTemporaryDir);
    QVERIFY(root_->isValid());
    kelvanor::paths::setRoot(root_->path().toStdString());
}

void AppTest::cleanup()
{
    kelvanor::paths::setRoot("");
    root_.reset();
}

void AppTest::secondStartSeesTheFirstUntilItIsKilled()
{
    const QString key = "kelvanor_locktest";
    QVERIFY(!CommonAppLock::isRunning(key));
    QProcess first;
    QVERIFY(startPeer(first, {"--hold-lock", root_->path(), key}, "locked"));
    QVERIFY(CommonAppLock::isRunning(key));
    QVERIFY(CommonAppLock::isRunning("locktest", "kelvanor"));
    CommonAppLock second(key);
    QVERIFY(!second.lock());
    QVERIFY(!second.isLocked());

    first.kill();  // SIGKILL: the holder never unlocks
    QVERIFY(first.waitForFinished(kWait));
    QVERIFY(!CommonAppLock::isRunning(key));
    QVERIFY(second.lock());
    QVERIFY(second.isRunning() == false);  // our own lock is not another instance
    second.unlock();
    second.unlock();  // twice: nothing
    QVERIFY(!second.isLocked());
}

// The lock folder is made as paths' walk makes folders (0700 whatever the umask), and the lock
// file is opened in it held open: never through a link, never waiting on a FIFO, never another
// user's file, and not in a folder another user could reach. What stood there is left as it was.
void AppTest::theLockFileIsOpenedOnlyInASoundFolder()
{
    const QString key = "kelvanor_locktest";
    const mode_t umaskBefore = ::umask(002);
    QString reason;
    int fd = Common::openLockFile(key, O_RDWR | O_CREAT, &reason);
    ::umask(umaskBefore);
    QVERIFY2(fd >= 0, qPrintable(reason));
    ::close(fd);
    const QString data = QString::fromStdString(kelvanor::paths::dataDir()), run = data + "/run";
    const QString lock = Common::lockFilePath(key);
    QCOMPARE(QFileInfo(lock).path(), run);
    for (const QString& dir : {root_->path() + "/.local", root_->path() + "/.local/share", data, run})
        QCOMPARE(QFile::permissions(dir) & kOthers, QFile::Permissions());
    QCOMPARE(QFile::permissions(lock) & kOthers, QFile::Permissions());

    const QString victim = root_->path() + "/victim.txt";
    const QByteArray lockName = QFile::encodeName(lock);
    const struct {
        const char* what;
        bool needsRoot;
        std::function<bool()> arrange;
        const char* said;
    } cases[] = {
        {"a link to another file", false, [&] { return QFile::remove(lock) && QFile::link(victim, lock); },
         "Too many levels of symbolic links"},
        {"a FIFO", false, [&] { return QFile::remove(lock) && ::mkfifo(lockName.constData(), 0600) == 0; },
         "not a regular file of the user's"},
        {"another user's file", true, [&] { return giveAway(lock); }, "not a regular file of the user's"},
        {"the folder above open to all", false, [&] { return setMode(root_->path() + "/.local", 0777); },
         "~/.local is writable by others"},
        {"a link for the lock folder", false,
         [&] { return swapForLink(run, root_->path() + "/run-moved", root_->path() + "/run-moved"); },
         "~/.local/share/kelvanor/run is a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        QVERIFY(Common::writeFile(victim, "kept\n"));
        QVERIFY(c.arrange());
        for (const int flags : {O_RDWR | O_CREAT, O_RDONLY}) {
            reason.clear();
            QCOMPARE(Common::openLockFile(key, flags, &reason), -1);
            QVERIFY2(reason.contains(c.said), qPrintable(reason));
        }
        QVERIFY(!CommonAppLock::isRunning(key));
        QCOMPARE(Common::readFile(victim), QString("kept\n"));
        // Put back as a start leaves it.
        QVERIFY(setMode(root_->path() + "/.local", 0700));
        if (QFileInfo(run).isSymLink()) QVERIFY(QFile::remove(run) && QDir().rename(root_->path() + "/run-moved", run));
        QFile::remove(lock);
        fd = Common::openLockFile(key, O_RDWR | O_CREAT, &reason);
        QVERIFY2(fd >= 0, qPrintable(reason));
        ::close(fd);
    }
}

void AppTest::settingsRoundTripThroughTheIniFile()
{
    const QString path = Settings::defaultPath();
    QCOMPARE(path, root_->path() + "/.config/kelvanor/config.ini");
    {
        Settings s;
        QVERIFY(s.isFirstRun());
        s.setValue("theme", "highContrast");
        s.setValue("demo", true);
        s.setValue("tryIconMsgDelay", 3);
        s.setValue("language", QString::fromUtf8("pl-PL żółć"));
        s.setValue("installVersion", "1.0.12");
        s.sync();
    }
    QVERIFY(QFile::exists(path));
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;
    QVERIFY((QFile::permissions(path) & others) == 0);  // the user's alone
    const QString text = Common::readFile(path);
    QVERIFY(text.contains("theme=highContrast"));
    QVERIFY(text.contains("GUID="));
    Settings again;
    QCOMPARE(again.value("theme").toString(), QString("highContrast"));
    QCOMPARE(again.value("demo").toBool(), true);
    QCOMPARE(again.value("tryIconMsgDelay").toInt(), 3);
    QCOMPARE(again.value("language").toString(), QString::fromUtf8("pl-PL żółć"));
    QVERIFY(!again.isFirstRun());
    QVERIFY(!again.value("absent").isValid());
    QCOMPARE(QSettings(path, QSettings::IniFormat).value("theme").toString(), QString("highContrast"));
}

void AppTest::settingsIdentifierAndSealedCan()
{
    const QString path = Settings::defaultPath();
    QDir().mkpath(QFileInfo(path).path());
    {
        QSettings raw(path, QSettings::IniFormat);
        raw.setValue("e-code:", QByteArray("sealed under a lost identifier"));
    }
    QByteArray guid;
    {
        Settings s;
        QVERIFY(!s.value("e-code:").isValid());
        guid = s.value("GUID").toByteArray();
        QCOMPARE(guid.size(), 64);
        const QByteArray sealed = Crypto::encryptValue("123456", Crypto::hashId(guid));
        s.setValue("e-code:", sealed);
    }
    Settings again;
    QCOMPARE(again.value("GUID").toByteArray(), guid);  // kept
    QCOMPARE(Crypto::decryptValue(again.value("e-code:").toByteArray(), Crypto::hashId(guid)), QByteArray("123456"));
}

void AppTest::settingsFileIsTheUsersAloneFromItsFirstWrite()
{
    const mode_t umaskBefore = ::umask(022);
    QList<QPair<QString, mode_t>> modes;
    {
        std::lock_guard<std::mutex> lock(g_renameMutex);
        g_renamedModes = &modes;
    }
    {
        Settings s;  // writes the new identifier at once
        s.setValue("theme", "light");
        s.sync();
    }
    {
        std::lock_guard<std::mutex> lock(g_renameMutex);
        g_renamedModes = nullptr;
    }
    ::umask(umaskBefore);
    const QString path = Settings::defaultPath();
    int writes = 0;
    for (const auto& named : modes) {
        if (!named.first.endsWith("/config.ini")) continue;
        ++writes;
        QCOMPARE(named.second & 077, mode_t(0));
    }
    QVERIFY(writes >= 1);
    QCOMPARE(QFile::permissions(path) & kOthers, QFile::Permissions());
    struct stat folder;
    QCOMPARE(::stat(QFile::encodeName(QFileInfo(path).path()).constData(), &folder), 0);
    QCOMPARE(folder.st_mode & 077, mode_t(0));
    QVERIFY(Common::readFile(path).contains("theme=light"));
}

void AppTest::checkCanTimeoutTakesWholeNumbersOnly()
{
    Settings s;
    const struct {
        const char* name;
        QVariant stored;
        int expected;
    } cases[] = {{"absent", QVariant(), 150000},
                 {"number", 2000, 2000},
                 {"words", "soon", 150000},
                 {"fraction", "1.5", 150000},
                 {"padded", " 20", 150000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored.isValid()) {
            s.setValue("checkCanTimeout", c.stored);
        } else {
            s.remove("checkCanTimeout");
        }
        s.sync();
        Settings reread;
        QCOMPARE(reread.checkCanTimeout(150000), c.expected);
    }
}

void AppTest::startUpNamesLogAndChannel()
{
    QDir().mkpath(QString::fromStdString(kelvanor::paths::logsDir()));
    const QString logPath = QString::fromStdString(kelvanor::paths::logsDir()) + "/kelvanor_can.log";
    QVERIFY(Common::writeFile(logPath, "an earlier run\n"));
    App app;
    app.init("Can", "/opt/kelvanor", 64, QByteArray());
    QCOMPARE(app.title(), QString("Kelvanor Can"));
    QCOMPARE(app.ipcName(), QByteArray("kelvanor_can"));
    QCOMPARE(app.appLockObject().key(), QString("kelvanor_can"));
    QCOMPARE(App::logFile(), logPath);
    qDebug() << "first record";
    qInstallMessageHandler(nullptr);
    const QString log = Common::readFile(logPath);
    QVERIFY(!log.contains("an earlier run"));
    QVERIFY(log.contains("app_test        \"first record\"") || log.contains("app_test        first record"));
    QCOMPARE(App::sourceColumn(nullptr), QString("common         "));
    QCOMPARE(App::sourceColumn("qrc:/qml/PageHome.qml"), QString("PageHome.qml   "));
    QCOMPARE(App::sourceColumn("/src/a_very_long_source_name.cpp"), QString("a_very_long_so "));
    QVERIFY(app.lock());
    QVERIFY(!app.isMultilanguageSupported());

    // A makefile beside the installation does not switch on the development mode.
    const QString makefile = Common::appRoot() + "/../Makefile";
    const bool existed = QFile::exists(makefile);
    if (!existed) QVERIFY(Common::createFile(makefile.toStdString()));
    QCOMPARE(Common::isDev(), false);
    QCOMPARE(app.kind(), QString("prod"));
    if (!existed) QFile::remove(makefile);
}

// The log is created for its owner alone; at its name nothing but a file of the user's alone
// with one name is ever written, nor opened for writing (a file others may read is neither
// written nor narrowed: a reader that opened it before would read every later record). Once
// the thing at the name is gone, the next record starts a fresh file.
void AppTest::logFileIsTheUsersAloneAndNeverALink()
{
    const mode_t umaskBefore = ::umask(022);
    QDir().mkpath(QString::fromStdString(kelvanor::paths::logsDir()));
    App app;
    app.init("Can", "/opt/kelvanor", 64, QByteArray());
    const QString log = App::logFile();
    QVERIFY(!log.isEmpty());
    qDebug() << "first record";
    QVERIFY(Common::readFile(log).contains("first record"));
    QCOMPARE(QFile::permissions(log) & kOthers, QFile::Permissions());

    const QString outside = root_->path() + "/elsewhere.txt";
    const QByteArray name = QFile::encodeName(log);
    const struct {
        const char* what;
        bool needsRoot;
        std::function<bool()> arrange;
    } cases[] = {
        {"a link", false, [&] { return Common::writeFile(outside, "kept\n") && QFile::link(outside, log); }},
        {"a file with two names (another user's hard link to it, say)", false,
         [&] {
             return Common::writeFile(outside, "kept\n") &&
                    ::link(QFile::encodeName(outside).constData(), name.constData()) == 0;
         }},
        {"a file others may read, held open by a reader", false,
         [&] { return Common::writeFile(log, "kept\n") && setMode(log, 0644); }},
        {"a file its group may write", false, [&] { return Common::writeFile(log, "kept\n") && setMode(log, 0620); }},
        {"a FIFO", false, [&] { return ::mkfifo(name.constData(), 0600) == 0; }},
        {"another user's file", true,
         [&] { return Common::writeFile(log, "kept\n") && setMode(log, 0600) && giveAway(log); }},
    };
    // The application's handler takes every message, so a failed case is named in the check.
    int row = 0;
    for (const auto& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("QINFO  : %s: needs root to make one\n", c.what);
            continue;
        }
        QVERIFY2(QFile::remove(log), c.what);
        QFile::remove(outside);
        QVERIFY2(c.arrange(), c.what);
        struct stat before, after;
        QVERIFY2(::lstat(name.constData(), &before) == 0, c.what);
        const int reader = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a FIFO or a link too
        const QString marker = "record " + QString::number(++row);
        qDebug().noquote() << marker;
        QVERIFY2(filesHolding(root_->path(), marker).isEmpty(), c.what);
        QVERIFY2(::lstat(name.constData(), &after) == 0 && after.st_mode == before.st_mode, c.what);  // not narrowed
        if (reader >= 0) {
            char got[64];
            const ssize_t n = ::read(reader, got, sizeof got);
            ::close(reader);
            QVERIFY2(n <= 0 || QByteArray(got, static_cast<int>(n)) == "kept\n", c.what);
        }
        // Gone: the next record starts a file of the user's alone.
        QVERIFY2(QFile::remove(log), c.what);
        qDebug().noquote() << marker << "again";
        QVERIFY2(filesHolding(root_->path(), marker + " again") == QStringList{log}, c.what);
        QVERIFY2((QFile::permissions(log) & kOthers) == QFile::Permissions(), c.what);
    }
    qInstallMessageHandler(nullptr);
    ::umask(umaskBefore);
}

// The logs folder, or a folder above it, that another user made, can write or swap (one open to
// others, a sticky folder open to all as /tmp is, one of another user's, a link, as another user
// leaves them in a shared home): the application keeps no log (the folder is not used, so no
// record reaches it or the folder a link leads to), and readers.conf there is neither read nor
// cleared. The home itself may be open to all (HOME=/tmp): what counts is every folder below it.
void AppTest::noRecordGoesWhereAnotherUserCanReach()
{
    const struct {
        const char* what;
        bool needsRoot;
        std::function<bool(const Folders&)> arrange;
        bool logKept, dataUsed;
    } cases[] = {
        // The suite's own folders, left open by an older build: narrowed to their owner, and used.
        {"the logs folder open to all", false, [](const Folders& f) { return setMode(f.logs, 0777); }, true, true},
        {"the logs folder its group can write", false, [](const Folders& f) { return setMode(f.logs, 0770); }, true,
         true},
        {"the data folder open to all", false, [](const Folders& f) { return setMode(f.data, 0777); }, true, true},
        {"the data folder its group can write", false, [](const Folders& f) { return setMode(f.data, 0770); }, true,
         true},
        {"the folder above it open to all", false, [](const Folders& f) { return setMode(f.share, 0777); }, false,
         false},
        {"a sticky folder open to all below the home", false, [](const Folders& f) { return setMode(f.share, 01777); },
         false, false},
        {"the data folder a link to a folder of the user's that has a logs folder", false,
         [](const Folders& f) { return swapForLink(f.data, f.home + "/own", f.home + "/own"); }, false, false},
        {"a folder above it a link to a folder of the user's", false,
         [](const Folders& f) { return swapForLink(f.share, f.home + "/own", f.home + "/own"); }, false, false},
        {"the data folder another user's", true, [](const Folders& f) { return giveAway(f.data); }, false, false},
        {"a folder above another user's, the data folder in it their link to the user's", true,
         [](const Folders& f) {
             return swapForLink(f.data, f.home + "/own", f.home + "/own") && giveAway(f.data) && giveAway(f.share);
         },
         false, false},
        {"the home open to all, with the sticky bit (HOME=/tmp)", false,
         [](const Folders& f) { return setMode(f.home, 01777); }, true, true},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) {
            qInfo("%s: needs root to give a folder to another user", c.what);
            continue;
        }
        const Folders f(root_->path() + "/" + QString::number(++row));
        QVERIFY(f.make());
        QVERIFY(Common::writeFile(f.data + "/readers.conf", "ACME Reader=255\n"));
        kelvanor::paths::setRoot(f.home.toStdString());
        QVERIFY(c.arrange(f));
        App app;
        app.init("Can", "/opt/kelvanor", 64, QByteArray());
        const QString log = App::logFile();
        const QString marker = "a record of row " + QString::number(row);
        qDebug().noquote() << marker;
        qInstallMessageHandler(nullptr);
        QCOMPARE(log.isEmpty(), !c.logKept);
        QCOMPARE(filesHolding(root_->path(), marker),
                 c.logKept ? QStringList{f.logs + "/kelvanor_can.log"} : QStringList());
        QCOMPARE(OsLinux::readersConfPath().isEmpty(), !c.dataUsed);
        if (!c.dataUsed) {
            QVERIFY(Common::readersConf().isEmpty());
            QVERIFY(!Common::clearReadersConf());  // refused: not cleared, and said so
        }
        QCOMPARE(Common::readFile(f.data + "/readers.conf"), QString("ACME Reader=255\n"));
    }
}

// The logs folder, or the data folder above it, renamed while the program runs and a link to
// another user's folder put in its place: no record goes through the link; the records go on
// into the folder the program holds, the user's own, wherever it now is.
void AppTest::aFolderSwappedWhileTheProgramRunsGetsNoRecord()
{
    const struct {
        const char* what;
        QString Folders::*swapped;
    } cases[] = {
        {"the logs folder", &Folders::logs},
        {"the data folder", &Folders::data},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Folders f(root_->path() + "/" + QString::number(++row));
        QVERIFY(f.make());
        kelvanor::paths::setRoot(f.home.toStdString());
        const QString theirs = root_->path() + "/theirs" + QString::number(row);
        QVERIFY(QDir().mkpath(theirs + "/logs") && setMode(theirs, 0777) && setMode(theirs + "/logs", 0777));
        if (::geteuid() == 0) QVERIFY(giveAway(theirs) && giveAway(theirs + "/logs"));
        App app;
        app.init("Can", "/opt/kelvanor", 64, QByteArray());
        const QString log = App::logFile();
        qDebug() << "before the swap";
        const QString moved = f.*c.swapped + ".moved";
        const QString target = c.swapped == &Folders::logs ? theirs + "/logs" : theirs;
        const bool swapped = swapForLink(f.*c.swapped, moved, target);
        qDebug() << "after the swap";
        qInstallMessageHandler(nullptr);
        QCOMPARE(log, f.logs + "/kelvanor_can.log");
        QVERIFY(swapped);
        QVERIFY(filesHolding(theirs, "the swap").isEmpty());
        const QString held = c.swapped == &Folders::logs ? moved : moved + "/logs";
        const QString text = Common::readFile(held + "/kelvanor_can.log");
        QVERIFY(text.contains("before the swap"));
        QVERIFY(text.contains("after the swap"));
        // The next start finds the link: no log then.
        App next;
        next.init("Can", "/opt/kelvanor", 64, QByteArray());
        QVERIFY(App::logFile().isEmpty());
        qInstallMessageHandler(nullptr);
    }
}

// A process with no home (no HOME, no XDG folders, a uid without a password entry) has no
// data, settings or cache folder: no path of the applications falls back to one at the top
// of the disk ("/readers.conf", "/run/..."), the settings are kept in memory, and the
// program runs without its single-instance lock rather than not at all. Run in a child under
// such a uid, which takes root.
void AppTest::noHomeKeepsNothingAtTheTopOfTheDisk()
{
    if (::geteuid() != 0) QSKIP("needs root, to run a child under a uid without a password entry");
    uid_t uid = 54321;
    while (::getpwuid(uid) != nullptr) ++uid;
    kelvanor::paths::setRoot("");
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(100);
        for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) ::unsetenv(v);
        Settings memory(Settings::defaultPath());
        memory.setValue("checkCanTimeout", 1000);
        CommonAppLock guard("kelvanor_test_nohome");
        const bool checks[] = {
            Common::lockFilePath("x").isEmpty(),
            Settings::defaultPath().isEmpty(),
            OsLinux::readersConfPath().isEmpty(),
            OsLinux::appProfilesDirs("Firefox").isEmpty(),
            memory.value("checkCanTimeout").toInt() == 1000,
            guard.lock(),
            !CommonAppLock::isRunning(QString("kelvanor_test_nohome")),
        };
        for (size_t i = 0; i < sizeof(checks) / sizeof(checks[0]); ++i)
            if (!checks[i]) ::_exit(static_cast<int>(i) + 1);
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);  // else the check that failed, from 1 (100: the uid not taken)
}

// However much is logged (a flood of outside messages), the log and its turned-over
// files stay within their bound, the newest records in the log itself.
void AppTest::logIsBoundedByTurningOver()
{
    QDir().mkpath(QString::fromStdString(kelvanor::paths::logsDir()));
    App app;
    app.init("Can", "/opt/kelvanor", 64, QByteArray());
    const QString log = App::logFile();
    QVERIFY(!log.isEmpty());
    // Left by an earlier run: gone when the application starts its log.
    const QString stale = log + "." + QString::number(App::kLogFilesKept - 1);
    QVERIFY(Common::writeFile(stale, "an earlier run's oldest\n"));
    app.init("Can", "/opt/kelvanor", 64, QByteArray());
    QVERIFY(!QFile::exists(stale));

    const int recordBytes = 512 * 1024;
    const qint64 records = 4 * App::kLogFileBytes * App::kLogFilesKept / recordBytes;
    const QString filler(recordBytes, QChar('x'));
    for (qint64 i = 0; i < records; ++i) qDebug().noquote() << "record" << i << filler;
    qInstallMessageHandler(nullptr);

    qint64 total = 0;
    for (int i = 0; i < App::kLogFilesKept; ++i) {
        const QString file = i == 0 ? log : log + "." + QString::number(i);
        SCOPED_TRACE(file.toUtf8());
        QVERIFY(QFileInfo(file).isFile());
        QVERIFY(QFileInfo(file).size() <= App::kLogFileBytes);
        QCOMPARE(QFile::permissions(file) & kOthers, QFile::Permissions());
        total += QFileInfo(file).size();
    }
    QVERIFY(!QFile::exists(log + "." + QString::number(App::kLogFilesKept)));
    QVERIFY(total > (App::kLogFilesKept - 1) * App::kLogFileBytes);
    QFile newest(log);
    QVERIFY(newest.open(QIODevice::ReadOnly));
    QVERIFY(newest.readAll().contains("record " + QByteArray::number(records - 1) + " x"));
}

void AppTest::aFileJustWrittenIsNeverExpired()
{
    // Across a turn of the second the file system's stamp runs ahead of time() now and then;
    // the log folder was then taken as expired and the application logged nothing.
    const QString path = root_->path() + "/fresh";
    const QDateTime until = QDateTime::currentDateTime().addMSecs(1100);
    while (QDateTime::currentDateTime() < until) {
        QVERIFY(Common::writeFile(path, "x"));
        QVERIFY(Common::fileAge(path) <= 1);
        QVERIFY(!Common::isExpired(path));
    }
}

void AppTest::siblingStartsWithArgumentsAsGiven()
{
    // A sibling beside this executable (its folder may hold blanks too).
    const QString sibling = Common::appDirPath() + "/kelvanor_sibtest";
    const QString out = root_->path() + "/args of sibling.txt";
    QVERIFY(Common::writeFile(sibling, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$KV_OUT\"\n"));
    QFile::setPermissions(sibling, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("KV_OUT", out.toUtf8());
    App app;
    QCOMPARE(app.findApp("*sibtest"), sibling);
    QVERIFY(app.runApp("*sibtest", false, {"-p", "a b  c", "$(touch /tmp/never)", "'q'"}));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out) && !Common::readFile(out).isEmpty(), kWait);
    QCOMPARE(Common::readFile(out), QString("[-p][a b  c][$(touch /tmp/never)]['q']"));
    QVERIFY(!app.runApp("*missing", false, {}));
    QFile::remove(sibling);
}

void AppTest::osFactsMatchTheSystem()
{
    const QString name = runText("sh", {"-c", ". /etc/os-release; printf %s \"$NAME\""});
    const QString version = runText("sh", {"-c", ". /etc/os-release; printf %s \"$VERSION_ID\""});
    const QString expected =
        " " + name + " " + version + " " + runText("uname", {"-r"}) + "\nArchitektura: " + runText("uname", {"-m"});
    QCOMPARE(OsLinux::osVersion(), expected);
    const double procUptime = Common::readFile("/proc/uptime").split(' ').first().toDouble();
    QVERIFY(OsLinux::uptime() > 0);
    QVERIFY(qAbs(static_cast<double>(OsLinux::uptime()) - procUptime) < 5.0);
    const auto release = kelvanor::os::readOsRelease(root_->path().toStdString() + "/missing");
    QVERIFY(release.empty());

    // Card-reader software as dpkg knows it (pcscd is installed here).
    const QString pcscd = runText("dpkg-query", {"-W", "-f=${Version}", "pcscd"});
    QVERIFY(!pcscd.isEmpty());
    QVERIFY(OsLinux::cardSoftware().contains("pcscd , Ver: " + pcscd));

    // Desktop entries and the package that installed them.
    const QString entry = OsLinux::findApplication("");
    if (!entry.isEmpty()) {
        QString path;
        for (const QString& dir : OsLinux::applicationDirs())
            if (path.isEmpty() && QFile::exists(dir + "/" + entry)) path = dir + "/" + entry;
        const QString owner = runText("dpkg-query", {"-S", path}).section(':', 0, 0);
        const QString version = owner.isEmpty() ? QString() : runText("dpkg-query", {"-W", "-f=${Version}", owner});
        QCOMPARE(OsLinux::appVersion(entry), version);
    }
    QVERIFY(OsLinux::findApplication("no such application here").isEmpty());

    const QPalette light = QApplication::palette();
    QPalette dark = light;
    dark.setColor(QPalette::Window, Qt::black);
    QApplication::setPalette(dark);
    QVERIFY(OsLinux::isDarkMode());
    QCOMPARE(OsLinux::textColor(), QString("white"));
    QApplication::setPalette(light);
    QCOMPARE(OsLinux::textColor(), QString(OsLinux::isDarkMode() ? "white" : "#272321"));
}

void AppTest::processChecksScanProc()
{
    QVERIFY(OsLinux::isPidAlive(static_cast<int>(getpid())));
    const QString marker = "kv-marker-" + QString::number(getpid());
    QProcess sleeper;
    sleeper.start("sh", {"-c", "sleep 30", marker});
    QVERIFY(sleeper.waitForStarted(kWait));
    const int pid = static_cast<int>(sleeper.processId());
    bool ok = false;
    QTRY_VERIFY_WITH_TIMEOUT(OsLinux::isProcessRunning(marker, &ok), kWait);
    QVERIFY(ok);
    QVERIFY(OsLinux::processList().contains(marker));
    sleeper.kill();
    QVERIFY(sleeper.waitForFinished(kWait));  // reaped
    QVERIFY(!OsLinux::isPidAlive(pid));
    QVERIFY(!OsLinux::isProcessRunning(marker, &ok));
    QVERIFY(ok);
    QVERIFY(!OsLinux::isPidAlive(0));
    QVERIFY(!OsLinux::whichOne("sh").isEmpty());
}

void AppTest::browserProfilesUnderTheHome()
{
    const QString home = root_->path();
    const struct {
        const char* dir;
        const char* file;
    } layout[] = {{"/.mozilla/firefox/a.default", "pkcs11.txt"},
                  {"/.mozilla/firefox/b.old", "secmod.db"},
                  {"/.mozilla/firefox/c.none", "prefs.js"},
                  {"/snap/firefox/common/.mozilla/firefox/d.snap", "cert9.db"},
                  {"/.thunderbird/e.mail", "pkcs11.txt"}};
    for (const auto& l : layout) {
        QDir().mkpath(home + l.dir);
        QVERIFY(Common::createFile((home + l.dir + "/" + l.file).toStdString()));
    }
    QCOMPARE(OsLinux::appProfiles("Firefox"),
             (QStringList{home + "/.mozilla/firefox/a.default", home + "/.mozilla/firefox/b.old",
                          home + "/snap/firefox/common/.mozilla/firefox/d.snap"}));
    QCOMPARE(OsLinux::appProfiles("Thunderbird"), QStringList{home + "/.thunderbird/e.mail"});
    QVERIFY(OsLinux::appProfiles("firefox").isEmpty());
    QCOMPARE(OsLinux::appProfilesDir("Firefox"), home + "/.mozilla/firefox/");
}

void AppTest::certificateFieldsMatchOpenssl()
{
    const QString dir = root_->path();
    const QString der = dir + "/cert.der";
    QProcess req;
    req.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", dir + "/key.pem", "-subj", "/CN=Jan Kowalski/O=Test, Inc./C=PL", "-days", "30",
                          "-set_serial", "0x1234ABCD", "-outform", "DER", "-out", der});
    QVERIFY(req.waitForFinished(30000) && req.exitCode() == 0);
    const QByteArray bytes = Common::readFileBytes(der);
    kelvanor::security::CertificateFields fields;
    QVERIFY(kelvanor::security::readCertificate(std::vector<unsigned char>(bytes.begin(), bytes.end()), fields));
    auto x509 = [&](const QStringList& args) {
        return runText("openssl", QStringList{"x509", "-inform", "DER", "-in", der, "-noout"} + args);
    };
    QCOMPARE("subject=" + QString::fromStdString(fields.subject), x509({"-subject", "-nameopt", "RFC2253"}));
    QCOMPARE("serial=" + QString::fromStdString(fields.serial), x509({"-serial"}));
    QCOMPARE("sha256 Fingerprint=" + QString::fromStdString(fields.sha256), x509({"-fingerprint", "-sha256"}));

    QByteArray trailing = bytes + "x";
    QVERIFY(!kelvanor::security::readCertificate(std::vector<unsigned char>(trailing.begin(), trailing.end()), fields));
    QVERIFY(!OsLinux::certPreview(QByteArray()));
    QVERIFY(!OsLinux::certPreview("not a certificate"));
    QWidget* shown = nullptr;
    QVERIFY(
        kelvanor::security::showCertificate(std::vector<unsigned char>(bytes.begin(), bytes.end()), nullptr, &shown));
    QVERIFY(shown != nullptr);
    auto* subject = shown->findChild<QLabel*>("Subject");
    QVERIFY(subject != nullptr);
    QCOMPARE(subject->text(), QString("C=PL,O=Test\\, Inc.,CN=Jan Kowalski"));
    shown->close();  // deletes itself
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc > 3 && QByteArray(argv[1]) == "--hold-lock") return holdLock(argv[2], argv[3]);
    AppTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "app_test.moc"
