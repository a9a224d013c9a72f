/*
 * Gathers facts about the system, the log folder, the reader configuration, browsers, card
 * software and screens, and sets them into a template's placeholders. buildText fills all but
 * "{screens}"; build calls it, adds the screens, turns line breaks into br tags and puts in links.
 * logsSection also records the folder's state in the member logs, which build reads afterwards to
 * choose a link. The link steps find their places by searching for the very labels the sections
 * wrote, so both sides must use the same translated text.
 */
#include "sysinfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>

#include <unistd.h>

#include <cerrno>

#include "common.h"
#include "os.h"
#include "security/shown_text.h"

namespace {

// A value trimmed, or "BRAK" when nothing is left.
QString orNone(const QString& value)
{
    // Whitespace alone counts as nothing, so a file of blank lines shows as BRAK.
    const QString v = value.trimmed();
    return v.isEmpty() ? SysInfo::tr("BRAK") : v;
}

QString esc(const QString& s)
{
    return s.toHtmlEscaped();
}

}  // namespace

QString SysInfo::tr(const char* text)
{
    return QCoreApplication::translate("SysInfo", text);
}

QString SysInfo::logsState(bool active)
{
    return tr("Zbieranie logów: ") + (active ? tr("aktywne") : tr("nieaktywne"));
}

QString SysInfo::shownLines(const QString& outside)
{
    // The split takes the line breaks out before shownText sees the text, and the join puts the
    // same number back.
    QStringList lines = outside.split(QLatin1Char('\n'));
    for (QString& line : lines) line = kelvanor::security::shownText(line);
    return lines.join(QLatin1Char('\n'));
}

QString SysInfo::osVersion()
{
    return OsLinux::osVersion();
}

QString SysInfo::logsDir()
{
    return OsLinux::ctkLogsDir();
}

kelvanor::paths::Refusal SysInfo::logsFolder()
{
    kelvanor::paths::Refusal why;
    const int fd = kelvanor::paths::openLogsFolder(QFile::encodeName(logsDir()).toStdString(), &why);
    // Only the refusal is wanted, so the descriptor is closed at once. Zero is a valid descriptor,
    // hence the test for not negative.
    if (fd >= 0) ::close(fd);
    return why;
}

QString SysInfo::refusalText(const kelvanor::paths::Refusal& why)
{
    using kelvanor::paths::Reason;
    const kelvanor::paths::Explanation e = kelvanor::paths::explain(why);
    const QString step = QFile::decodeName(QByteArray::fromStdString(e.step));
    const QString name = QString::fromLocal8Bit(QByteArray::fromStdString(e.name));
    switch (e.reason) {
    case Reason::Sound:
        return tr("%1 jest w porządku").arg(step);
    case Reason::NoHome:
        return tr("brak katalogu domowego");
    case Reason::Missing:
        return tr("%1 nie istnieje").arg(step);
    case Reason::NotFolder:
        return tr("%1 nie jest katalogiem").arg(step);
    case Reason::Link:
        return tr("%1 jest dowiązaniem").arg(step);
    case Reason::NotPlain:
        return tr("%1 nie jest zwykłą ścieżką (krok „.” lub „..”)").arg(step);
    case Reason::Roots:
        return tr("%1 należy do roota, nie do użytkownika").arg(step);
    case Reason::OtherUsers:
        // Both texts go in through one arg call, so a %2 that happens to stand in the path is not
        // taken for the second place.
        return tr("%1 należy do innego użytkownika (%2)").arg(step, name);
    case Reason::OthersWrite:
        return tr("w %1 mogą zapisywać inni użytkownicy").arg(step);
    case Reason::GroupWrites:
        return tr("w %1 może zapisywać grupa %2").arg(step, name);
    // Has no sentence of its own: it leaves the switch and gets the step and the name joined by a
    // colon.
    case Reason::System:
        break;
    }
    return step + ": " + name;
}

QString SysInfo::settingsPath()
{
    return OsLinux::settingsPath();
}

QString SysInfo::readersConf()
{
    return Common::readersConf();
}

QMap<QString, QString> SysInfo::installedBrowsers()
{
    return OsLinux::installedBrowsers();
}

QStringList SysInfo::cardSoftware()
{
    return OsLinux::cardSoftware();
}

QList<SysInfo::Screen> SysInfo::screens()
{
    QList<Screen> out;
    for (QScreen* s : QGuiApplication::screens())
        out.append({s->size().width(), s->size().height(), s->logicalDotsPerInch(), s->devicePixelRatio()});
    return out;
}

QString SysInfo::systemSection(const QString& appDir)
{
    // Without an appDir the settings path, made absolute, is shown in its place.
    const QString dir = appDir.isEmpty() ? QDir(settingsPath()).absolutePath() : appDir;
    return tr("Katalog: ") + esc(dir) + "\n" + tr("System: ") + esc(osVersion()) + "\n";
}

QString SysInfo::logsSection()
{
    const QString dir = logsDir();
    kelvanor::paths::Refusal why;
    // An empty dir gives ENOENT but no step, which keeps it out of the Missing branch below: it
    // ends as Refused with a reason, and build offers no link to create the folder.
    if (dir.isEmpty())
        why.err = ENOENT;  // no home
    else
        why = logsFolder();
    QString state = logsState(why.err == 0);
    if (why.err == 0) {
        logs = Logs::On;
    } else if (why.err == ENOENT && !why.step.empty()) {
        logs = Logs::Missing;  // made by the activate link
    } else {
        logs = Logs::Refused;
        state += " (" + esc(refusalText(why)) + ")";
    }
    const QString text = tr("Katalog z logami: ") + esc(dir) + "\n" + state;
    return text.trimmed();
}

QString SysInfo::configSection()
{
    return "\n\n" + tr("Zawartość pliku konfiguracyjnego: ") + "\n" + esc(orNone(shownLines(readersConf())));
}

QString SysInfo::browsersSection()
{
    QString lines;
    const QMap<QString, QString> browsers = installedBrowsers();
    // QMap is walked in key order, so the list comes out sorted.
    for (auto it = browsers.cbegin(); it != browsers.cend(); ++it) lines += it.key() + ": " + it.value() + "\n";
    return "\n\n" + tr("Przeglądarki: ") + "\n" + esc(orNone(lines));
}

QString SysInfo::cardSoftwareSection()
{
    QStringList lines = cardSoftware();
    const QString travik = nationalSignatureAppVersion();
    if (!travik.isEmpty()) lines << "E-travik podpis elektroniczny Ver: " + travik;
    // Sorted after the extra entry is added, so that it falls into its place. Capitals come before
    // small letters.
    lines.sort(Qt::CaseSensitive);
    return "\n\n" + tr("Programy/sterowniki do obsługi kart: ") + "\n" + esc(orNone(lines.join("\n")));
}

QString SysInfo::screensSection()
{
    QStringList lines;
    int i = 0;
    for (const Screen& s : screens()) {
        // A first screen of 1920 by 1080 at 96 logical dpi and pixel ratio 1 gives "1) 1920x1080",
        // a scale of 96 / 72 = 1.33 to three significant digits, and a density of 1.
        lines << QStringLiteral("%1) %2x%3 ").arg(++i).arg(s.width).arg(s.height) + tr("skala") +
                     QStringLiteral("=%1, ").arg(QString::number(s.logicalDpi / 72.0, 'g', 3)) + tr("gęstość pikseli") +
                     QStringLiteral("=%1").arg(QString::number(s.pixelRatio, 'g', 3));
    }
    return "\n\n" + tr("Monitory") + ":\n" + lines.join("<br>");
}

QString SysInfo::buildText(const QString& appDir, const QString& tmpl)
{
    // Called whether or not the template has "{logs}", so the member logs is set on every call.
    // This local text hides that member inside the method.
    const QString logs = logsSection();
    const QString config = configSection();
    QString text = tmpl;
    text.replace("{version}", tr("Wersja aplikacji: ") + version() + "\n");
    text.replace("{system}", systemSection(appDir));
    text.replace("{logs}", logs);
    text.replace("{browsers}", browsersSection());
    text.replace("{config}", config);
    text.replace("{readers}", cardSoftwareSection());
    return text.trimmed();
}

QString SysInfo::build(const QString& appDir, const QString& tmpl)
{
    QString text = buildText(appDir, tmpl);
    // Has to come before the line breaks are converted, because the section brings newlines of its
    // own.
    text.replace("{screens}", screensSection());
    text.replace("\n", "<br>");

    const QString inactive = logsState(false);
    const QString active = logsState(true);
    // The recorded state and the text must agree: a template that shows no log state gets no link.
    if (logs == Logs::Missing && text.contains(inactive)) {
        text.replace(inactive, inactive + "&nbsp;&nbsp;<a href='create_folder'>[" + tr("Aktywuj") + "]</a>");
    } else if (logs == Logs::On && text.contains(active)) {
        // Escaped just as in logsSection; otherwise a folder name with an ampersand would not be
        // found in the text.
        const QString dir = esc(logsDir());
        if (!dir.isEmpty()) text.replace(dir, dir + "&nbsp;&nbsp;<a href='open_folder'>[" + tr("Otwórz") + "]</a>");
    }

    // Must equal the label in configSection, trailing space included. When the line below it reads
    // BRAK there is nothing to clear, and the link is left out.
    const QString configLabel = tr("Zawartość pliku konfiguracyjnego: ");
    if (text.contains(configLabel) && !text.contains(configLabel + "<br>" + tr("BRAK") + "<br>"))
        text.replace(configLabel, configLabel + "&nbsp;&nbsp;<a href='clear_config'>[" + tr("Wyczyść") + "]</a>");

    // The system's own line from the platform, only its label translated.
    text.replace("<br>Architektura: ", "<br>" + tr("Architektura") + ": ");
    return text;
}
