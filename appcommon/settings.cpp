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

// What is wrong with the file at a settings path; empty when it is a regular file of
// this user of a settings file's size (or not there: it is made then). The file is
// opened without following a link and without waiting for a writer (a FIFO).
QString unfitReason(const QString& iniPath)
{
    const int fd = ::open(QFile::encodeName(iniPath).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
// user may read it, from its first byte on. Its folder is made the user's alone and
// the file is created empty, owner-only, before the store first writes it; the store
// writes a new file and renames it over the old one, keeping the old one's
// permissions. An existing file open to others is narrowed to its owner.
//
// The store writes through a link and would wait for ever on a FIFO: whatever stands
// at the path that is not a regular file of this user (a link, dangling or not, a
// FIFO, a folder, another user's file, a huge one) is moved aside under the name
// "<path>.unusable-<time>" and a new file is made; the log says so. When it cannot
// be moved aside the store keeps its values in memory only (an empty path).
QString prepareFile(const QString& iniPath)
{
    if (iniPath.isEmpty()) return QString();
    const QString folder = QFileInfo(iniPath).absolutePath();
    QDir().mkpath(QFileInfo(folder).absolutePath());
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    const QString reason = unfitReason(iniPath);
    if (!reason.isEmpty()) {
        const QString aside = iniPath + ".unusable-" + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss-zzz");
        if (::rename(QFile::encodeName(iniPath).constData(), QFile::encodeName(aside).constData()) != 0) {
            qWarning().noquote() << "settings file" << iniPath << "is" << reason << "and cannot be moved aside ("
                                 << QString::fromLocal8Bit(::strerror(errno)) << "): settings are not kept";
            return QString();
        }
        qWarning().noquote() << "settings file" << iniPath << "was" << reason << "- moved aside to" << aside
                             << "and a new one made";
    }
    const int fd =
        ::open(QFile::encodeName(iniPath).constData(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    // Anything put there meanwhile is not taken either.
    if (!unfitReason(iniPath).isEmpty()) {
        qWarning().noquote() << "settings file" << iniPath << "changed while it was made: settings are not kept";
        return QString();
    }
    return iniPath;
}

}  // namespace

QVariant Settings::storedValue(const QString& key, const QString& iniPath)
{
    if (!QFileInfo::exists(iniPath) || !unfitReason(iniPath).isEmpty()) return QVariant();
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
