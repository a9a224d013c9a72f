/*
 * Answers questions about a Linux desktop for the Qt applications: where shared folders and
 * browser profiles lie, which packages are installed, what the system is and which processes run.
 * Paths and process facts come from the kelvanor libraries and are turned into Qt strings here.
 * Package questions go through run(), which starts dpkg-query without a shell, waits for it and
 * hands back its output for the callers to split. The class keeps no data between calls, so its
 * static methods need no order.
 */
#include "os.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>

#include <algorithm>
#include <vector>

#include "common.h"

#include "os/os.h"
#include "paths/paths.h"
#include "security/certificate.h"

namespace {

QString home()
{
    return QString::fromStdString(kelvanor::paths::homeDir());
}

// dpkg-query -W for the given packages: name -> version of those installed.
QMap<QString, QString> installedPackages(const QStringList& patterns)
{
    QMap<QString, QString> out;
    bool ok = false;
    const QString text = OsLinux::run(
        "dpkg-query", QStringList{"-W", "-f=${db:Status-Abbrev}\t${Package}\t${Version}\n"} + patterns, &ok);
    // ok is not consulted: dpkg-query fails as soon as one pattern matches nothing, although it
    // still lists the packages that did match. With only "chromium" installed, the browser query
    // fails and yet yields that one line.
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
        const QStringList parts = line.split('\t');
        // The status abbreviation is padded, as in "ii ", hence the prefix test. A package that
        // was removed but left its configuration reads "rc" and is skipped.
        if (parts.size() == 3 && parts[0].startsWith("ii")) out.insert(parts[1], parts[2]);
    }
    return out;
}

}  // namespace

QString OsLinux::ctkLogsDir()
{
    return QString::fromStdString(kelvanor::paths::logsDir());
}

QString OsLinux::readersConfPath()
{
    // The path for showing (the file itself is read and cleared through the folder held open:
    // Common::readersConf). No data folder without a home: no file either; nor in a data folder
    // that another user made or can swap, as for the card library, which writes the file.
    const std::string data = kelvanor::paths::dataDir();
    return data.empty() || !kelvanor::paths::isSoundSoFar(data) ? QString()
                                                                : QString::fromStdString(data) + "/readers.conf";
}

QString OsLinux::executablePath()
{
    // Resolves the link to the real file; canonicalFilePath() is empty when the target no longer
    // exists.
    return QFileInfo("/proc/self/exe").canonicalFilePath();
}

QString OsLinux::settingsPath()
{
    return QString::fromStdString(kelvanor::paths::settingsDir());
}

QStringList OsLinux::appProfilesDirs(const QString& app)
{
    // Without this test an unknown home would give paths starting at the root, such as
    // "/.mozilla/firefox/".
    if (home().isEmpty()) return {};
    if (app == "Firefox") return {home() + "/.mozilla/firefox/", home() + "/snap/firefox/common/.mozilla/firefox/"};
    if (app == "Thunderbird") return {home() + "/.thunderbird/"};
    return {};
}

QString OsLinux::appProfilesDir(const QString& app)
{
    const QStringList dirs = appProfilesDirs(app);
    if (dirs.isEmpty()) return QString();
    qDebug() << "Profile dir  " << dirs.first();
    return dirs.first();
}

QStringList OsLinux::appProfiles(const QString& app)
{
    QStringList out;
    for (const QString& root : appProfilesDirs(app)) {
        // A root that does not exist gives an empty list, so a machine without the snap folder
        // needs no special case.
        const QFileInfoList entries = QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo& entry : entries) {
            const QDir dir(entry.absoluteFilePath());
            // One of the three files is enough, since older and newer NSS databases use different
            // names. Folders without them hold no certificate store.
            if (dir.exists("pkcs11.txt") || dir.exists("secmod.db") || dir.exists("cert9.db"))
                out << entry.absoluteFilePath();
        }
    }
    return out;
}

QStringList OsLinux::applicationDirs()
{
    return QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
}

QString OsLinux::findApplication(const QString& text)
{
    QStringList names;
    for (const QString& dir : applicationDirs())
        names << QDir(dir).entryList({"*.desktop"}, QDir::Files | QDir::Hidden);
    // Names from all folders are sorted together, so the answer does not depend on which folder an
    // entry lies in. Only the order ignores case; the search below is case-sensitive, so "Fire"
    // does not find "firefox.desktop".
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    for (const QString& name : names)
        if (name.contains(text)) return name;
    return QString();
}

QString OsLinux::appVersion(const QString& desktopEntry)
{
    for (const QString& dir : applicationDirs()) {
        const QString path = QDir(dir).absoluteFilePath(desktopEntry);
        // The first folder that has the entry decides. If no package owns that file, the answer is
        // empty and later folders are not tried.
        if (!QFileInfo::exists(path)) continue;
        bool ok = false;
        // "package: /usr/share/applications/x.desktop"
        const QString owner = Common::cut(run("dpkg-query", {"-S", path}, &ok), "^:^", QString()).trimmed();
        if (!ok || owner.isEmpty()) return QString();
        // dpkg may name several owners separated by commas, as in "a, b"; the first one is asked
        // for its version.
        return run("dpkg-query", {"-W", "-f=${Version}", owner.split(',').first().trimmed()}).trimmed();
    }
    return QString();
}

QMap<QString, QString> OsLinux::installedBrowsers()
{
    // The order is a priority: a browser listed twice takes the version of its first installed
    // package. With both Firefox packages present, "Firefox" maps to the version of firefox-esr.
    static const struct {
        const char* browser;
        const char* package;
    } kBrowsers[] = {{"Firefox", "firefox-esr"},
                     {"Firefox", "firefox"},
                     {"Google Chrome", "google-chrome-stable"},
                     {"Chromium", "chromium"},
                     {"Microsoft Edge", "microsoft-edge-stable"}};
    QStringList names;
    for (const auto& b : kBrowsers) names << b.package;
    const QMap<QString, QString> installed = installedPackages(names);
    QMap<QString, QString> out;
    for (const auto& b : kBrowsers)
        if (installed.contains(b.package) && !out.contains(b.browser))
            out.insert(b.browser, installed.value(b.package));
    return out;
}

QStringList OsLinux::cardSoftware()
{
    static const QStringList kWords{"hidglobal", "reiner", "scm", "ccid", "pcsc", "opensc", "kelvanor"};
    QStringList out;
    // With no pattern dpkg-query lists all the packages it knows, and the filtering is done here.
    const QMap<QString, QString> installed = installedPackages({});
    for (auto it = installed.cbegin(); it != installed.cend(); ++it) {
        for (const QString& word : kWords) {
            if (!it.key().contains(word)) continue;
            qDebug() << "pkgId: " << it.key();
            out << it.key() + " , Ver: " + it.value();
            // One matching word is enough; going on would list a package again for each further
            // word in its name.
            break;
        }
    }
    out.removeDuplicates();
    out.sort();
    return out;
}

QString OsLinux::osVersion()
{
    const auto release = kelvanor::os::readOsRelease();
    // A key missing from os-release gives an empty string, which leaves just its separating spaces
    // in the result.
    auto field = [&](const char* key) {
        auto it = release.find(key);
        return it == release.end() ? QString() : QString::fromStdString(it->second);
    };
    kelvanor::os::KernelInfo kernel;
    kelvanor::os::kernel(kernel);
    return " " + field("NAME") + " " + field("VERSION_ID") + " " + QString::fromStdString(kernel.release) +
           "\nArchitektura: " + QString::fromStdString(kernel.machine);
}

quint64 OsLinux::uptime()
{
    std::uint64_t seconds = 0;
    return kelvanor::os::uptimeSeconds(seconds) ? seconds : 0;
}

bool OsLinux::isDarkMode()
{
    // A palette exists only in a GUI application. Under a plain QCoreApplication, or before one is
    // created, the answer is false.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
    // Lightness runs from 0 to 255, so 128 is the middle: a window colour of #202020 has 32 and
    // counts as dark, #efefef has 239 and counts as light.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

QString OsLinux::textColor()
{
    return isDarkMode() ? QStringLiteral("white") : QStringLiteral("#272321");
}

bool OsLinux::isProcessRunning(const QString& name, bool* ok)
{
    bool scanned = false;
    const bool running = kelvanor::os::isProcessRunning(name.toStdString(), scanned);
    // A failed scan also answers false, so a caller that must tell "not running" from "unknown"
    // has to pass ok.
    if (!scanned) qDebug() << "process list cannot be read";
    if (ok != nullptr) *ok = scanned;
    return running;
}

bool OsLinux::isPidAlive(int pid)
{
    return kelvanor::os::isPidAlive(pid);
}

QString OsLinux::processList()
{
    std::vector<kelvanor::os::Process> list;
    kelvanor::os::processes(list);
    QStringList lines;
    for (const auto& p : list) lines << QString::number(p.pid) + " " + QString::fromStdString(p.commandLine);
    return lines.join('\n');
}

QString OsLinux::whichOne(const QString& name)
{
    const QString path = QStandardPaths::findExecutable(name);
    qDebug() << "which " << name << " return " << path;
    return path;
}

bool OsLinux::certPreview(const QByteArray& der)
{
    if (der.isEmpty()) return false;
    return kelvanor::security::showCertificate(std::vector<unsigned char>(der.begin(), der.end()));
}

QString OsLinux::run(const QString& program, const QStringList& args, bool* ok, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(Common::childEnvironment());
    process.start(program, args, QIODevice::ReadOnly);
    bool done = process.waitForStarted(timeoutMs) && process.waitForFinished(timeoutMs);
    // After a timeout the child is killed and given one second to end, so it is not left running
    // and its output so far can still be read.
    if (!done && process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(1000);
    }
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    const bool succeeded = done && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (ok != nullptr) *ok = succeeded;
    // Output is returned even when the command failed; installedPackages() depends on that.
    QByteArray out = process.readAllStandardOutput();
    // The text ends at the first NUL byte: "ab\0cd" gives "ab", and output that starts with NUL
    // gives an empty string.
    const int nul = out.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? out : out.left(nul));
}
