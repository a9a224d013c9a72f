#include "settings.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"
#include "crypto.h"
#include "notify/notify.h"
#include "paths/paths.h"

Settings* Settings::instance()
{
    static std::unique_ptr<Settings> holder([] {
        auto* store = new Settings;
        store->shareInSession();
        return store;
    }());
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

Settings::~Settings()
{
    if (shareToken != 0) kelvanor::notify::remove(shareToken);
}

namespace {

// Each process's own: the key a remembered CAN was sealed under, and that sealed form.
bool isShared(const QString& key)
{
    return key != QLatin1String("GUID") && key != QLatin1String("e-code:");
}

// A value as it travels, and back: a number that is whole stays a whole number.
QVariant fromShared(const QJsonValue& v)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (d == static_cast<double>(static_cast<int>(d))) return static_cast<int>(d);
        return d;
    }
    if (v.isBool()) return v.toBool();
    if (v.isString()) return v.toString();
    return QVariant();
}

QJsonValue toShared(const QVariant& v)
{
    switch (v.type()) {
        case QVariant::Bool: return v.toBool();
        case QVariant::Int:
        case QVariant::UInt:
        case QVariant::LongLong:
        case QVariant::ULongLong:
        case QVariant::Double: return v.toDouble();
        default: return v.toString();
    }
}

QByteArray json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

}  // namespace

void Settings::shareInSession()
{
    if (qsettings || shareToken != 0 || !kelvanor::notify::sessionBusNamed()) return;
    const std::string own = kelvanor::notify::uniqueName();
    if (own.empty()) return;
    shareToken = kelvanor::notify::observe(kShareName, [this, own](const kelvanor::notify::Notification& n) {
        if (n.sender == own || !kelvanor::notify::isSuitePeer(n.sender)) return;
        take(QByteArray::fromStdString(n.text), true);
    });
    if (shareToken == 0) return;
    // What the programs that run hold; none runs: nobody to ask.
    bool running = false;
    for (const char* channel : {"kelvanor_monitor", "kelvanor_manager", "kelvanor_can"}) {
        const std::string owner = kelvanor::notify::nameOwner(kelvanor::notify::ownerBusName(channel));
        running = running || (!owner.empty() && owner != own);
    }
    if (!running) return;
    kelvanor::notify::Exchange answers(std::string(kShareName) + "_to_" + std::to_string(::getpid()) + "_" +
                                       std::to_string(QRandomGenerator::system()->generate()));
    if (!answers.post(kShareName, json(QJsonObject{{"ask", QString::fromStdString(answers.name())}}).toStdString()))
        return;
    const bool got = answers.take(
        [&](const kelvanor::notify::Notification& n) {
            if (n.sender == own || !kelvanor::notify::isSuitePeer(n.sender)) return false;
            const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(n.text)).object();
            if (!o.value("all").isObject()) return false;
            take(QByteArray::fromStdString(n.text), false);
            return true;
        },
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAskMs));
    qDebug() << "settings kept in memory, shared in the session;"
             << (got ? "taken from a program that runs" : "no answer");
}

void Settings::post(const QByteArray& text) const
{
    if (shareToken != 0) kelvanor::notify::post(kShareName, text.toStdString());
}

void Settings::take(const QByteArray& text, bool answerAsks)
{
    const QJsonObject o = QJsonDocument::fromJson(text).object();
    if (answerAsks && o.value("ask").isString()) {
        QJsonObject all;
        {
            std::lock_guard<std::mutex> lock(memoryMutex);
            for (auto it = memory.constBegin(); it != memory.constEnd(); ++it)
                if (isShared(it.key())) all.insert(it.key(), toShared(it.value()));
        }
        kelvanor::notify::post(o.value("ask").toString().toStdString(), json(QJsonObject{{"all", all}}).toStdString());
        return;
    }
    std::lock_guard<std::mutex> lock(memoryMutex);
    const QJsonObject values = o.value(o.contains("all") ? "all" : "set").toObject();
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        const QVariant v = fromShared(it.value());
        if (isShared(it.key()) && v.isValid()) memory.insert(it.key(), v);
    }
    const QString removed = o.value("remove").toString();
    if (isShared(removed)) memory.remove(removed);
}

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
    if (qsettings) return qsettings->value(key);
    std::lock_guard<std::mutex> lock(memoryMutex);
    return memory.value(key);
}

void Settings::setValue(const QString& key, const QVariant& value)
{
    if (qsettings) {
        qsettings->setValue(key, value);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(memoryMutex);
        if (memory.value(key) == value && memory.contains(key)) return;
        memory.insert(key, value);
    }
    if (isShared(key)) post(json(QJsonObject{{"set", QJsonObject{{key, toShared(value)}}}}));
}

void Settings::remove(const QString& key)
{
    if (qsettings) {
        qsettings->remove(key);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(memoryMutex);
        if (!memory.remove(key)) return;
    }
    if (isShared(key)) post(json(QJsonObject{{"remove", key}}));
}

void Settings::sync()
{
    if (qsettings) qsettings->sync();
}

bool Settings::contains(const QString& key) const
{
    if (qsettings) return qsettings->contains(key);
    std::lock_guard<std::mutex> lock(memoryMutex);
    return memory.contains(key);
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
