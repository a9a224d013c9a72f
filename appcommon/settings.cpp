#include "settings.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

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
    return QString::fromStdString(kelvanor::paths::settingsDir()) + "/config.ini";
}

Settings::Settings() : Settings(defaultPath()) {}

namespace {

// The file holds the identifier that the remembered CAN is sealed under: only the
// user may read it, from its first byte on. Its folder is made the user's alone and
// the file is created empty, owner-only, before the store first writes it; the store
// writes a new file and renames it over the old one, keeping the old one's
// permissions. An existing file open to others is narrowed to its owner.
QString prepareFile(const QString& iniPath)
{
    const QString folder = QFileInfo(iniPath).absolutePath();
    QDir().mkpath(QFileInfo(folder).absolutePath());
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    const int fd =
        ::open(QFile::encodeName(iniPath).constData(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
            ::fchmod(fd, st.st_mode & 0700);
        ::close(fd);
    }
    return iniPath;
}

}  // namespace

Settings::Settings(const QString& iniPath) : qsettings(new QSettings(prepareFile(iniPath), QSettings::IniFormat))
{
    ensureGuid();
}

Settings::~Settings() = default;

void Settings::ensureGuid()
{
    if (!qsettings->contains("GUID")) {
        qsettings->remove("e-code:");
        qsettings->setValue("GUID", newGuid());
        qsettings->sync();
    }
    if (Common::isDev()) qDebug() << "new GUID:" << qsettings->value("GUID").toByteArray();
}

QVariant Settings::value(const QString& key) const
{
    return qsettings->value(key);
}

void Settings::setValue(const QString& key, const QVariant& value)
{
    qsettings->setValue(key, value);
}

void Settings::remove(const QString& key)
{
    qsettings->remove(key);
}

void Settings::sync()
{
    qsettings->sync();
}

int Settings::checkCanTimeout(int def) const
{
    const QVariant v = qsettings->value("checkCanTimeout");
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
