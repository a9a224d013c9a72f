#include "app.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLibraryInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "caches.h"
#include "ctk/keychain_bus.h"
#include "ipc_msg.h"
#include "kelvanor_layout.h"
#include "kelvanor_version.h"
#include "notify/notify.h"
#include "os.h"
#include "paths/paths.h"
#include "settings.h"

namespace {

// The log the message handler writes: the logs folder held open (-1: no log is kept), the
// file's name in it and its path (App::logFile). Changed under the log's lock.
struct LogTarget {
    int folder = -1;
    QByteArray name;
    QString path;
};

LogTarget& logTarget()
{
    static LogTarget target;
    return target;
}

std::mutex& logMutex()
{
    static std::mutex m;
    return m;
}

QByteArray olderLog(const QByteArray& name, int i)
{
    return i == 0 ? name : name + "." + QByteArray::number(i);
}

// A full log becomes "<log>.1", that one "<log>.2", and so on up to the oldest kept;
// the oldest goes. Names are moved in the folder held open, never followed.
void turnLogOver(int folder, const QByteArray& name)
{
    for (int i = App::kLogFilesKept - 1; i >= 1; --i)
        ::renameat(folder, olderLog(name, i - 1).constData(), folder, olderLog(name, i).constData());
}

// One record at the end of the log, opened through the logs folder held open as the card
// library's log is (paths::openLogFile): a missing file created for its owner alone, an
// existing one written only when it is a regular file of the user's with one name that no one
// else may read or write (anything else at the name is never opened for writing). Bounded as
// that log is: a record that would take the file past kLogFileBytes starts a new one
// (turnLogOver). A record that cannot be written is dropped. Called under the log's lock.
void appendRecord(int folder, const QByteArray& name, const QByteArray& record)
{
    struct stat st;
    int fd = kelvanor::paths::openLogFile(folder, name.constData(), st);
    if (fd < 0) return;
    if (st.st_size > 0 && st.st_size + record.size() > App::kLogFileBytes) {
        ::close(fd);
        turnLogOver(folder, name);
        fd = kelvanor::paths::openLogFile(folder, name.constData(), st);
        if (fd < 0) return;
    }
    const char* data = record.constData();
    qsizetype left = record.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        left -= n;
    }
    ::close(fd);
}

}  // namespace

App* App::instance()
{
    // The application object's destructor still logs: the logging state is made first,
    // so it is destroyed after the object at exit.
    logTarget();
    logMutex();
    static std::unique_ptr<App> holder(new App);
    return holder.get();
}

App::App() : appLock(QString(), CommonAppLock::kDefaultSize)
{
    languages.insert("en", true);
    languages.insert("pl", true);
}

App::~App()
{
    qDebug() << "app destruct";
}

QString App::title() const
{
    QByteArray id = ipcId;
    const int nul = id.indexOf('\0');
    if (nul >= 0) id.truncate(nul);
    return productName() + " " + QString::fromUtf8(id);
}

void App::init(const QString& name, const QString& root, int bits, const QByteArray& ipcId)
{
    Common::timerStart();
    shortName = name;
    this->ipcId = ipcId.isEmpty() ? Common::foldPolish(name).toLatin1() : ipcId;
    setLogFile(title());
    qInstallMessageHandler(&App::messageHandler);
    bundleRoot = root;
    qDebug() << "root:" << root;
    this->bits = bits;
    product = Common::productWord();
    channelName = Common::ipcName(this->ipcId, product);
    buildKind = Common::isDev() ? "dev" : "prod";
    appLock.init(QString::fromUtf8(channelName), CommonAppLock::kDefaultSize);
    Caches::prepare();
    qRegisterMetaType<IpcMsg>("IpcMsg");
    qDebug() << shortName << this->ipcId << title() << channelName << KELVANOR_VERSION << bits << buildKind;
    store = Settings::instance();
}

void App::initQApp()
{
    QCoreApplication::setApplicationName(Common::foldPolish(title()));
    QCoreApplication::setOrganizationName("ZARN S.A.");
    QCoreApplication::addLibraryPath(libDir(bits));
    if (QGuiApplication::platformName() == "minimal") return;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        CommonProcess::takeOverUrlOpening();
        Common::setOwnVariable("QT_QPA_FONTDIR", ":/");
        const QDir fonts(":/fonts/");
        if (fonts.exists()) {
            for (const QString& entry : fonts.entryList(QDir::Files, QDir::Name | QDir::IgnoreCase)) {
                if (!entry.endsWith(".ttf")) continue;
                const int id = QFontDatabase::addApplicationFont(fonts.path() + "/" + entry);
                const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
                qDebug() << "load ttf:" << entry << " available fonts: " << families.join(", ");
            }
        }
    }
    loadQtTranslator();
}

void App::loadQtTranslator()
{
    if (qtTranslator.load("qtbase_pl", QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qtTranslator);
}

// ---------------------------------------------------------------- logging

void App::setLogFile(const QString& title)
{
    // The logs folder is held open for the whole run (through folders no other user can write,
    // none of them a link: paths::openLogsFolder), so every record goes to the folder checked
    // here, whatever becomes of its path.
    LogTarget next;
    const QString dir = OsLinux::ctkLogsDir();
    kelvanor::paths::Refusal why;
    const int folder = dir.isEmpty() ? -1 : kelvanor::paths::openLogsFolder(QFile::encodeName(dir).toStdString(), &why);
    struct stat st;
    if (folder < 0) {
        // A folder that is there but refused is told (a missing one is logging switched off).
        if (QFileInfo(dir).isDir())
            std::fprintf(stderr, "no log is kept: %s\n", kelvanor::paths::describe(why).c_str());
    } else if (::fstat(folder, &st) != 0 || Common::isExpired(qint64(st.st_ctime))) {
        ::close(folder);
    } else {
        next.folder = folder;
        const QString file = Common::foldPolish(title.toLower().replace(" ", "_") + ".log");
        next.name = QFile::encodeName(file);
        next.path = dir + QDir::separator() + file;
        // A fresh log each start.
        for (int i = 0; i < kLogFilesKept; ++i) ::unlinkat(next.folder, olderLog(next.name, i).constData(), 0);
    }
    std::lock_guard<std::mutex> lock(logMutex());
    LogTarget& target = logTarget();
    if (target.folder >= 0) ::close(target.folder);
    target = next;
}

QString App::logFile()
{
    return logTarget().path;
}

QString App::sourceColumn(const char* file)
{
    QString source = file != nullptr ? QString::fromUtf8(file) : QString();
    source.remove(".cpp").remove("qrc:").remove("/qml/");
    const int slash = source.lastIndexOf('/');
    if (slash >= 0) {
        source = source.mid(slash + 1);
    } else if (source.isEmpty()) {
        source = "common";
    }
    return source.left(14).leftJustified(15, ' ');
}

void App::messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    const QString line = sourceColumn(context.file) + " " + text;
    const QByteArray utf8 = line.toUtf8();
    std::lock_guard<std::mutex> lock(logMutex());
    const LogTarget& target = logTarget();
    if (target.folder >= 0) {
        const QByteArray stamp = QDateTime::currentDateTime().toString("yyyy-MM-ddTHH:mm:ss.zzz").toLocal8Bit();
        appendRecord(target.folder, target.name, stamp + " " + utf8 + "\n");
    }
    if (Common::isDev() || line.contains("[test]")) {
        std::fprintf(stdout, "%09lld %s\n", static_cast<long long>(Common::timerElapsed()), utf8.constData());
        std::fflush(stdout);
    }
    // Qt ends the program after a fatal message: its reason is told on stderr as well, so
    // an end with no log folder (or before it is known) still says why.
    if (type == QtFatalMsg || type == QtCriticalMsg) {
        std::fprintf(stderr, "%s\n", utf8.constData());
        std::fflush(stderr);
    }
}

// ---------------------------------------------------------------- siblings and paths

QString App::findApp(const QString& requested) const
{
    QString name = requested;
    QString prefix;
    if (name.startsWith('*')) {
        prefix = QString::fromUtf8(product.isEmpty() ? Common::productWord() : product);
        name.remove(0, 1);
    }
    const QString here = Common::appDirPath();
    QStringList dirs{here};
    if (Common::isDev()) dirs << QDir(here + "/../" + name).absolutePath();
    QStringList files;
    if (prefix.isEmpty()) {
        files << name + Common::bitsSuffix(bits);
    } else {
        files << prefix + "_" + name + Common::bitsSuffix(bits) << prefix + "-" + name + Common::bitsSuffix(bits);
    }
    for (const QString& file : files) {
        const QString path = Common::findInDirs(file, dirs);
        if (!path.isEmpty() && QFileInfo(path).isExecutable()) return path;
    }
    qDebug() << "Application" << files.first() << "could not be found in directory:" << dirs.join(";");
    return QString();
}

bool App::runApp(const QString& name, bool, const QStringList& args, qint64* pid)
{
    // Each desktop program starts the others when it finds them not running (the monitor
    // the CAN application and the manager, they the monitor), which an unguarded one cannot
    // tell, nor can they tell that it runs: started from it they would start it again, and
    // so on without end. The token host starts none of them and keeps its own guard (its
    // bus names).
    if (appLock.runsUnguarded() && name != QLatin1String("*ctkapp")) {
        qWarning().noquote() << QString(name).remove('*') +
                                    " not started: this program runs without its single-instance guard";
        return false;
    }
    const QString path = findApp(name);
    if (path.isEmpty()) {
        qDebug() << "runApp(), application:" << name << "not found";
        return false;
    }
    return CommonProcess::startApp(path, args, pid);
}

QByteArray App::foreignOwner(const std::string& busName)
{
    const std::string owner = kelvanor::notify::nameOwner(busName);
    return owner.empty() || kelvanor::notify::isSuitePeer(owner) ? QByteArray() : QByteArray::fromStdString(owner);
}

bool App::runCtk(const QStringList& args, QString* foreignOwner, QByteArray* heldName)
{
    const QByteArray channel = "kelvanor_ctk";
    const std::string owner = kelvanor::notify::nameOwner(kelvanor::notify::ownerBusName(channel.toStdString()));
    if (!owner.empty() && kelvanor::notify::isSuitePeer(owner)) return true;
    // The host takes its channel's name and then the name it serves its listing under, and
    // ends at once when another process holds either: the suite's peers take no word of a
    // process outside the suite, and no host of ours can serve while it holds one.
    QByteArray held = channel, holder = QByteArray::fromStdString(owner);
    QString what = "the bus name of " + QString::fromLatin1(channel);
    if (holder.isEmpty()) {
        held = kelvanor::ctk::kTokenHostBusName;
        holder = App::foreignOwner(held.toStdString());
        what = "the bus name " + QString::fromLatin1(held);
    }
    if (holder.isEmpty()) return runApp("*ctkapp", true, args);
    qWarning().noquote() << "token host not started: " + what + " is held by " + QString::fromUtf8(holder) +
                                " which is no program of the suite";
    if (foreignOwner) *foreignOwner = QString::fromUtf8(holder);
    if (heldName) *heldName = held;
    return false;
}

QString App::libDir(int bits) const
{
    Q_UNUSED(bits);
    // Installed, the module lies in the system's PKCS#11 folder under the prefix the
    // programs' bin/ is in (/usr/bin -> /usr/lib/<multiarch>/pkcs11).
    return Common::absolutePath(Common::appDirPath() + "/../" + KELVANOR_PKCS11_SUBDIR);
}

QString App::pkcs11Path(int bits) const
{
    const int b = bits == -1 ? this->bits : bits;
    const QString fileName = QString("%1-pkcs11-%2.%3").arg(QString::fromUtf8(Common::productWord())).arg(b).arg("so");
    const QString installed = libDir(b) + "/" + fileName;
    if (b != 64 || QFileInfo::exists(installed)) return installed;
    // A program of a build tree (a CMakeCache.txt in a folder above it) takes the
    // module that tree built.
    for (QString dir = Common::appDirPath(); dir.startsWith('/') && dir != "/"; dir = QFileInfo(dir).path()) {
        if (!QFileInfo::exists(dir + "/CMakeCache.txt")) continue;
        const QString built = dir + "/pkcs11/" + fileName;
        return QFileInfo::exists(built) ? built : installed;
    }
    return installed;
}

QString App::shareDir() const
{
    return Common::absolutePath(Common::appDirPath() + "/../share/" + QString::fromUtf8(Common::productWord())) + "/";
}

QString App::certsDir() const
{
    return shareDir();
}

QString App::changelogPath() const
{
    return shareDir() + "historia_zmian.html";
}

QString App::licensePath() const
{
    return shareDir() + "license.html";
}

QString App::manualPath() const
{
    return shareDir() + "instrukcja.html";
}

QString App::demoPath() const
{
    return shareDir() + "demo.json";
}

QString App::cacheDir() const
{
    const std::string cache = kelvanor::paths::cacheDir();
    return cache.empty() ? QString() : QString::fromStdString(cache) + "/";
}
