// Start-up pieces of the desktop applications: the single-instance lock across
// processes, the settings file, the log file, sibling start, and the facts about
// the system compared with /etc/os-release, uname and openssl.
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QJsonArray>
#include <QJsonDocument>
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
#include "notify/notify.h"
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

// What a lock holds, as a word each: "file", "session", "bus", or "none" (unguarded).
QString guardWords(const CommonAppLock& lock)
{
    QStringList words;
    if (lock.holdsLockFile()) words << "file";
    if (lock.holdsSessionLock()) words << "session";
    if (words.isEmpty()) words << (lock.runsUnguarded() ? "none" : lock.isLocked() ? "bus" : "no");
    return words.join(' ');
}

// Holds the lock of key under root and waits to be killed; says what it holds.
int holdLock(const QString& root, const QString& key)
{
    kelvanor::paths::setRoot(root.toStdString());
    CommonAppLock lock(key);
    if (!lock.lock()) return 4;
    std::printf("locked %s\n", guardWords(lock).toUtf8().constData());
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// Holds a bus name and waits to be killed.
int holdName(const QString& name)
{
    if (!kelvanor::notify::requestName(name.toStdString())) return 4;
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// A store in memory shared in the session, as a program with no home keeps its settings: it
// holds the bus name of the monitor's channel (a program of the suite runs), sets "theme"
// and then answers lines on stdin: "set KEY JSON-VALUE", "remove KEY", "get KEY" (printed
// as "KEY=VALUE", with the value's type: "KEY=VALUE (type)").
int shareSettings()
{
    Settings store{QString()};
    store.shareInSession();
    if (store.isKept() || !kelvanor::notify::requestName(kelvanor::notify::ownerBusName("kelvanor_monitor"))) return 4;
    store.setValue("theme", "dark");
    std::printf("ready %s\n", store.value("GUID").toByteArray().constData());
    std::fflush(stdout);
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) return 5;
    for (QByteArray line = in.readLine(); !line.isEmpty(); line = in.readLine()) {
        const QList<QByteArray> words = line.trimmed().split(' ');
        const QString key = words.value(1);
        if (words.value(0) == "set")
            store.setValue(key, QJsonDocument::fromJson("[" + words.value(2) + "]").array().at(0).toVariant());
        else if (words.value(0) == "remove")
            store.remove(key);
        const QVariant v = store.value(key);
        std::printf("%s=%s (%s)\n", qPrintable(key), qPrintable(v.toString()), v.typeName() ? v.typeName() : "none");
        std::fflush(stdout);
    }
    return 0;
}

// Takes and lets go of the lock of key under root again and again for `ms`, holding it a
// moment each time; while it holds it, `marker` exists, made by it alone (O_EXCL): a second
// holder at the same time finds it there and says "overlap". Prints how often it held it.
int churnLock(const QString& root, const QString& key, int ms, const QString& marker)
{
    kelvanor::paths::setRoot(root.toStdString());
    const QByteArray mark = QFile::encodeName(marker);
    QElapsedTimer clock;
    clock.start();
    int held = 0;
    while (clock.elapsed() < ms) {
        CommonAppLock lock(key);
        if (!lock.lock()) {
            ::usleep(200);
            continue;
        }
        const int fd = ::open(mark.constData(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) {
            std::printf("overlap holding %s\n", guardWords(lock).toUtf8().constData());
            return 3;
        }
        ::close(fd);
        ++held;
        ::usleep(static_cast<useconds_t>(QRandomGenerator::global()->bounded(2000)));
        ::unlink(mark.constData());
        lock.unlock();
        ::usleep(static_cast<useconds_t>(QRandomGenerator::global()->bounded(1000)));
    }
    std::printf("held %d\n", held);
    return 0;
}

// Posts one notification under the settings' name, as any process of the user can.
int postSettings(const QString& text)
{
    if (!kelvanor::notify::post(Settings::kShareName, text.toStdString())) return 4;
    std::printf("ready\n");
    std::fflush(stdout);
    return 0;
}

// The lock folder of the paths' root made impossible (a file in its place), or mended (that
// file removed; a lock folder there stays, with the locks held in it).
void breakLockFolder(bool broken)
{
    const QString run = QString::fromStdString(kelvanor::paths::dataDir()) + "/run";
    if (QFileInfo(run).isFile()) QFile::remove(run);
    if (broken) {
        QDir(run).removeRecursively();
        QDir().mkpath(QFileInfo(run).path());
        Common::writeFile(run, "");
    }
}

QString sessionLock(const QString& key)
{
    return CommonAppLock::sessionLockPath(key, QString::fromStdString(kelvanor::paths::dataDir()));
}

// The session lock's name taken by a folder, or freed (that folder removed).
void plantSessionLock(const QString& key, bool planted)
{
    QDir().rmdir(sessionLock(key));
    if (planted && !QFileInfo::exists(sessionLock(key))) QDir().mkdir(sessionLock(key));
}

bool nameGone(const QString& key)
{
    const std::string name = kelvanor::notify::ownerBusName(key.toStdString());
    for (int i = 0; i < 100 && !kelvanor::notify::nameOwner(name).empty(); ++i) QTest::qWait(50);
    return kelvanor::notify::nameOwner(name).empty();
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
    void anInstanceIsSeenByWhicheverGuardItHolds();
    void theSessionLockIsHeldByOneAtATimeAsHoldersComeAndGo();
    void withNoGuardTheBusNameIsTakenOnceItIsOwn();
    void settingsRoundTripThroughTheIniFile();
    void settingsIdentifierAndSealedCan();
    void settingsInMemoryAreSharedInTheSession();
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
    // The session locks the test's locks made for its root's data folder.
    const QString mine = QFileInfo(sessionLock("x")).fileName().section('-', -1);
    for (const QString& file : QDir("/dev/shm").entryList({"kelvanor-*-" + mine}, QDir::Files))
        QFile::remove("/dev/shm/" + file);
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
    QFile::remove(sessionLock(key));
}

// The first instance holds what it could take when it started: the lock file, the session
// lock, or, with neither, its bus name. Whatever was mended since (the lock folder made, the
// session lock's name freed), a second start is refused while the first runs, and the first
// is seen running; once it is killed the second takes every lock it can.
void AppTest::anInstanceIsSeenByWhicheverGuardItHolds()
{
    const QString key = "kelvanor_guardtest";
    const struct {
        const char* what;
        bool folder, session;            // what the first could take
        bool folderLater, sessionLater;  // what the second finds
        const char* held;
    } rows[] = {
        {"both locks", true, true, true, true, "file session"},
        {"the session lock alone, the lock folder mended since", false, true, true, true, "session"},
        {"the lock file alone, the session lock's name freed since", true, false, true, true, "file"},
        {"the bus name alone, both mended since", false, false, true, true, "bus"},
        {"the bus name alone, the lock folder mended since", false, false, true, false, "bus"},
        {"the bus name alone, nothing mended", false, false, false, false, "bus"},
    };
    for (const auto& row : rows) {
        const CaseTrace trace(row.what);
        breakLockFolder(!row.folder);
        plantSessionLock(key, !row.session);
        QProcess first;
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(QCoreApplication::applicationFilePath(), {"--hold-lock", root_->path(), key});
        QVERIFY(first.waitForStarted(kWait));
        QByteArray said;
        while (!said.contains('\n') && first.waitForReadyRead(kWait)) said += first.readAllStandardOutput();
        QCOMPARE(said.trimmed(), QByteArray("locked ") + row.held);
        breakLockFolder(!row.folderLater);
        plantSessionLock(key, !row.sessionLater);
        QVERIFY(CommonAppLock::isRunning(key));
        {
            CommonAppLock second(key);
            QVERIFY(!second.lock());
            QVERIFY(!second.isLocked());
        }
        first.kill();
        QVERIFY(first.waitForFinished(kWait));
        QVERIFY(nameGone(key));
        QVERIFY(!CommonAppLock::isRunning(key));
        CommonAppLock second(key);
        QVERIFY(second.lock());
        QCOMPARE(second.holdsLockFile(), row.folderLater);
        QCOMPARE(second.holdsSessionLock(), row.sessionLater);
        QVERIFY(!second.isRunning());
        second.unlock();
        plantSessionLock(key, false);
        QFile::remove(sessionLock(key));
    }
    breakLockFolder(false);
}

// A holder removes the session lock's file as it lets go, so that none is left behind: four
// processes that take it and let it go again and again for three seconds, with no lock file
// beside it, never hold it two at a time (a lock taken on a file removed meanwhile counts for
// nothing), and each gets it; nothing is left at its name.
void AppTest::theSessionLockIsHeldByOneAtATimeAsHoldersComeAndGo()
{
    const QString key = "kelvanor_churntest";
    breakLockFolder(true);
    const QString marker = root_->path() + "/holder";
    std::vector<std::unique_ptr<QProcess>> holders;
    for (int i = 0; i < 4; ++i) {
        holders.push_back(std::make_unique<QProcess>());
        holders.back()->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        holders.back()->start(QCoreApplication::applicationFilePath(),
                              {"--churn-lock", root_->path(), key, "3000", marker});
    }
    for (auto& h : holders) {
        QVERIFY(h->waitForFinished(60000));
        const QByteArray said = h->readAllStandardOutput().trimmed();
        QVERIFY2(h->exitCode() == 0, said.constData());
        QVERIFY2(said.startsWith("held ") && said.mid(5).toInt() > 0, said.constData());
    }
    QVERIFY(!QFileInfo::exists(sessionLock(key)));
    breakLockFolder(false);
}

// With neither lock and the bus name held by a process outside the suite, the program runs
// unguarded; once its own process owns the name (its channel claims it when the other lets
// it go), it takes the name as its guard.
void AppTest::withNoGuardTheBusNameIsTakenOnceItIsOwn()
{
    const QString key = "kelvanor_unguardedtest";
    const std::string name = kelvanor::notify::ownerBusName(key.toStdString());
    breakLockFolder(true);
    plantSessionLock(key, true);
    QTemporaryDir dir;
    QProcess stranger;
    QVERIFY(startStranger(stranger, dir, {"--hold-name", QString::fromStdString(name)}));
    CommonAppLock lock(key);
    QVERIFY(lock.lock());
    QVERIFY(lock.runsUnguarded());
    QVERIFY(!lock.isLocked());
    QVERIFY(!lock.recheck());
    QVERIFY(!CommonAppLock::isRunning(key));  // a holder outside the suite is no instance
    stranger.kill();
    QVERIFY(stranger.waitForFinished(kWait));
    QVERIFY(nameGone(key));
    QVERIFY(!lock.recheck());
    QVERIFY(kelvanor::notify::requestName(name));
    QVERIFY(lock.recheck());
    QVERIFY(lock.isLocked());
    QVERIFY(!lock.runsUnguarded());
    lock.unlock();
    kelvanor::notify::releaseName(name);
    plantSessionLock(key, false);
    breakLockFolder(false);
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

// With no file the process's store keeps its values in memory and shares them with the other
// programs' stores of the session: it takes what a program that runs holds when it is made,
// and each value set or removed on either side reaches the other, of its kind; the
// identifier stays each process's own, a file's store shares nothing, and a process outside
// the suite sets nothing.
void AppTest::settingsInMemoryAreSharedInTheSession()
{
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(QCoreApplication::applicationFilePath(), {"--share-settings"});
    QVERIFY(peer.waitForStarted(kWait));
    QByteArray said;
    while (!said.contains('\n') && peer.waitForReadyRead(kWait)) said += peer.readAllStandardOutput();
    QVERIFY2(said.startsWith("ready "), said.constData());
    const QByteArray theirGuid = said.mid(6).trimmed();
    const auto ask = [&](const QByteArray& line) {
        peer.write(line + "\n");
        QByteArray answer;
        while (!answer.contains('\n') && peer.waitForReadyRead(kWait)) answer += peer.readAllStandardOutput();
        return answer.trimmed();
    };
    const auto within = [](const std::function<bool()>& done) {
        for (int i = 0; i < 100 && !done(); ++i) QTest::qWait(50);
        return done();
    };

    Settings mine{QString()};
    QVERIFY(!mine.isKept());
    mine.shareInSession();
    QCOMPARE(mine.value("theme").toString(), QString("dark"));
    QVERIFY(!mine.value("GUID").toByteArray().isEmpty());
    QVERIFY(mine.value("GUID").toByteArray() != theirGuid);

    mine.setValue("language", "en");
    QVERIFY(within([&] { return ask("get language") == "language=en (QString)"; }));
    QCOMPARE(ask("set hideCheckboxCANRemember true"), QByteArray("hideCheckboxCANRemember=true (bool)"));
    QVERIFY(within([&] { return mine.value("hideCheckboxCANRemember") == QVariant(true); }));
    QVERIFY(ask("set checkCanTimeout 1000").startsWith("checkCanTimeout=1000 "));
    QVERIFY(within([&] { return mine.checkCanTimeout(5) == 1000; }));
    mine.remove("theme");
    QVERIFY(within([&] { return ask("get theme") == "theme= (none)"; }));
    mine.setValue("GUID", QByteArray("mine"));
    QTest::qWait(300);
    QCOMPARE(ask("get GUID"), QByteArray("GUID=" + theirGuid + " (QByteArray)"));

    // A process outside the suite.
    QTemporaryDir dir;
    QProcess stranger;
    QVERIFY(startStranger(stranger, dir, {"--post-settings", R"({"set":{"language":"xx"}})"}));
    QVERIFY(stranger.waitForFinished(kWait));
    QTest::qWait(300);
    QCOMPARE(mine.value("language").toString(), QString("en"));

    // A store over a file shares nothing.
    Settings file(root_->path() + "/shared.ini");
    QVERIFY(file.isKept());
    file.shareInSession();
    file.setValue("language", "pl");
    QTest::qWait(300);
    QCOMPARE(mine.value("language").toString(), QString("en"));

    peer.closeWriteChannel();
    QVERIFY(peer.waitForFinished(kWait));
    QCOMPARE(peer.exitCode(), 0);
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
// program holds its session lock in place of the lock file. Run in a child under such a uid,
// which takes root.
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
            guard.holdsSessionLock() && !guard.holdsLockFile(),
            !guard.isRunning(),
        };
        for (size_t i = 0; i < sizeof(checks) / sizeof(checks[0]); ++i)
            if (!checks[i]) ::_exit(static_cast<int>(i) + 1);
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QFile::remove(QString("/dev/shm/kelvanor-%1-kelvanor_test_nohome.lock").arg(uid));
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
    if (argc > 2 && QByteArray(argv[1]) == "--hold-name") return holdName(argv[2]);
    if (argc > 1 && QByteArray(argv[1]) == "--share-settings") return shareSettings();
    if (argc > 5 && QByteArray(argv[1]) == "--churn-lock") return churnLock(argv[2], argv[3], atoi(argv[4]), argv[5]);
    if (argc > 2 && QByteArray(argv[1]) == "--post-settings") return postSettings(argv[2]);
    AppTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "app_test.moc"
