#include "settings.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"
#include "crypto.h"
#include "paths/paths.h"

Settings* Settings::instance()
{
    static std::unique_ptr<Settings> holder(new Settings);
    return holder.get();
}

QString Settings::defaultPath()
{
    // Without a home there is no settings folder: the values are kept in memory only.
    const std::string folder = kelvanor::paths::settingsDir();
    return folder.empty() ? QString() : QString::fromStdString(folder) + "/config.ini";
}

Settings::Settings() : Settings(defaultPath()) {}

namespace {

// The settings file's folder held open. The suite's settings folder (any folder under the home
// or an XDG folder) as paths' walk takes it, made as paths::makeSoundFolder makes it when `make`:
// every step from the base the user's alone, no link, so no one else can put or swap anything
// in it and QSettings may write it by its path. A folder elsewhere (a test's store) is taken as
// the base of its own walk: there, and the user's or root's, closed to others. -1 when refused.
int openFolder(const QString& iniPath, bool make, kelvanor::paths::Refusal* why)
{
    const std::string folder = QFile::encodeName(QFileInfo(iniPath).absolutePath()).toStdString();
    const std::string base = kelvanor::paths::baseOf(folder);
    if (base == "/") return kelvanor::paths::openSoundFolder(folder, folder, why);
    return make ? kelvanor::paths::makeSoundFolder(folder, why) : kelvanor::paths::openSoundFolder(folder, base, why);
}

// What is wrong with the entry `name` of the folder held open; empty when it is a regular file
// of this user of a settings file's size (or not there: it is made then). It is
// opened without following a link and without waiting for a writer (a FIFO); one open to
// others is narrowed to its owner.
QString unfitReason(int folder, const QByteArray& name)
{
    const int fd = ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return QString();
        if (errno == ELOOP) return QStringLiteral("a link");
        return QString::fromLocal8Bit(::strerror(errno));
    }
    struct stat st;
    QString reason;
    if (::fstat(fd, &st) != 0)
        reason = QString::fromLocal8Bit(::strerror(errno));
    else if (S_ISDIR(st.st_mode))
        reason = QStringLiteral("a folder");
    else if (!S_ISREG(st.st_mode))
        reason = QStringLiteral("not a regular file");
    else if (st.st_uid != ::geteuid())
        reason = QStringLiteral("owned by user %1").arg(st.st_uid);
    else if (st.st_size > Settings::kMaxFileBytes)
        reason = QStringLiteral("%1 bytes, more than a settings file holds").arg(st.st_size);
    else if ((st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
    return reason;
}

// The file holds the identifier that the remembered CAN is sealed under: only the
// user may read it, from its first byte on. Its folder is made the user's alone (paths'
// walk; a folder refused keeps the settings in memory, with the step and why in the log) and
// the file is created empty, owner-only, before the store first writes it; the store
// writes a new file and renames it over the old one, keeping the old one's
// permissions. An existing file open to others is narrowed to its owner.
//
// The store writes through a link and would wait for ever on a FIFO: whatever stands
// at the path that is not a regular file of this user (a link, dangling or not, a
// FIFO, a folder, another user's file, a huge one) is moved aside under the name
// "<path>.unusable-<time>" and a new file is made; the log says so. When it cannot
// be moved aside the store keeps its values in memory only (an empty path).
//
// The store's lock file ("<path>.lock", QLockFile) likewise: in a folder that is the user's
// alone only the user's programs make it, and QLockFile takes one whose process has ended
// (or that is older than its 30 s) as stale; anything else there (another user's file left
// from when an older build had the folder open, a folder, a link), on which QLockFile would
// wait for good, is moved aside the same way.
QString prepareFile(const QString& iniPath)
{
    if (iniPath.isEmpty()) return QString();
    kelvanor::paths::Refusal why;
    const int folder = openFolder(iniPath, true, &why);
    if (folder < 0) {
        qWarning().noquote() << "settings folder refused:" << QString::fromStdString(kelvanor::paths::describe(why))
                             << "- settings are not kept";
        return QString();
    }
    const QByteArray name = QFile::encodeName(QFileInfo(iniPath).fileName());
    QString kept = iniPath;
    for (const QByteArray& entry : {name, name + ".lock"}) {
        const QString path = QFileInfo(iniPath).absolutePath() + "/" + QFile::decodeName(entry);
        const QString reason = unfitReason(folder, entry);
        if (reason.isEmpty()) continue;
        const QByteArray aside =
            entry + ".unusable-" + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss-zzz").toLatin1();
        if (::renameat(folder, entry.constData(), folder, aside.constData()) != 0) {
            qWarning().noquote() << "settings file" << path << "is" << reason << "and cannot be moved aside ("
                                 << QString::fromLocal8Bit(::strerror(errno)) << "): settings are not kept";
            kept.clear();
            break;
        }
        qWarning().noquote() << "settings file" << path << "was" << reason << "- moved aside to"
                             << path + QFile::decodeName(aside.mid(entry.size())) << "and a new one made";
    }
    if (!kept.isEmpty()) {
        const int fd =
            ::openat(folder, name.constData(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        // Anything put there meanwhile is not taken either.
        if (!unfitReason(folder, name).isEmpty()) {
            qWarning().noquote() << "settings file" << iniPath << "changed while it was made: settings are not kept";
            kept.clear();
        }
    }
    ::close(folder);
    return kept;
}

}  // namespace

QVariant Settings::storedValue(const QString& key, const QString& iniPath)
{
    // Read only where the store would write: in a folder that is sound, a file that is fit.
    const int folder = iniPath.isEmpty() ? -1 : openFolder(iniPath, false, nullptr);
    if (folder < 0) return QVariant();
    const QByteArray name = QFile::encodeName(QFileInfo(iniPath).fileName());
    struct stat st;
    const bool fit =
        ::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && unfitReason(folder, name).isEmpty();
    ::close(folder);
    if (!fit) return QVariant();
    return QSettings(iniPath, QSettings::IniFormat).value(key);
}

Settings::Settings(const QString& iniPath)
{
    // No file (no home, or one that cannot be moved aside): the values in memory, and
    // nothing on disk at all (a QSettings over no file would lock and write one in the
    // working folder).
    const QString path = prepareFile(iniPath);
    if (!path.isEmpty()) qsettings.reset(new QSettings(path, QSettings::IniFormat));
    ensureGuid();
}

Settings::~Settings() = default;

void Settings::ensureGuid()
{
    if (!contains("GUID")) {
        remove("e-code:");
        setValue("GUID", newGuid());
        sync();
    }
    if (Common::isDev()) qDebug() << "new GUID:" << value("GUID").toByteArray();
}

QVariant Settings::value(const QString& key) const
{
    return qsettings ? qsettings->value(key) : memory.value(key);
}

void Settings::setValue(const QString& key, const QVariant& value)
{
    if (qsettings)
        qsettings->setValue(key, value);
    else
        memory.insert(key, value);
}

void Settings::remove(const QString& key)
{
    if (qsettings)
        qsettings->remove(key);
    else
        memory.remove(key);
}

void Settings::sync()
{
    if (qsettings) qsettings->sync();
}

bool Settings::contains(const QString& key) const
{
    return qsettings ? qsettings->contains(key) : memory.contains(key);
}

int Settings::checkCanTimeout(int def) const
{
    const QVariant v = value("checkCanTimeout");
    // INI files keep numbers as text: a value counts when it is a whole number
    // written as digits (an optional sign), as the settings writer stores ints.
    if (v.type() == QVariant::Int) return v.toInt();
    if (v.type() == QVariant::String) {
        bool ok = false;
        const QString text = v.toString();
        const int n = text.toInt(&ok);
        if (ok && text == QString::number(n)) return n;
    }
    return def;
}

QByteArray Settings::newGuid()
{
    return Crypto::newGuid();
}
