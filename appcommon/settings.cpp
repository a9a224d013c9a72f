#include "settings.h"

#include <QDebug>
#include <QDir>
#include <QFile>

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

Settings::Settings(const QString& iniPath) : qsettings(new QSettings(iniPath, QSettings::IniFormat))
{
    ensureGuid();
}

Settings::~Settings() = default;

namespace {

// The file holds the identifier that the remembered CAN is sealed under: only the
// user may read it.
void restrict(const QSettings& settings)
{
    QFile::setPermissions(settings.fileName(), QFile::ReadOwner | QFile::WriteOwner);
}

}  // namespace

void Settings::ensureGuid()
{
    if (!qsettings->contains("GUID")) {
        qsettings->remove("e-code:");
        qsettings->setValue("GUID", newGuid());
        qsettings->sync();
        restrict(*qsettings);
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
    restrict(*qsettings);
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
