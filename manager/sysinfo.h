#pragma once
// SysInfo: the system information report of the manager's home page: version,
// folder and system, log collection, the reader configuration file, screens,
// browsers and card software, as rich text with the links "open_folder",
// "create_folder" and "clear_config" that the page acts on.
//
// Every fact from outside (configuration file, package names and versions, the
// system's name, paths) is HTML-escaped before it goes into the text, so nothing
// read from the machine can add markup or a link of its own. The reader configuration
// file, which holds readers' names, is shown line by line as the text it is
// (shownLines).
//
// Logging is said to be on only where the card library and the programs write: the logs
// folder as paths::openLogsFolder takes it. Off, the report says why when a folder on the way is
// refused (the step and the reason, "~/.local is writable by group staff", in the report's
// language) and offers to make the folder only where it is missing.
//
// The facts come from the platform services; a test overrides the virtual fact
// readers. build() runs dpkg-query synchronously on the caller's thread (each
// command at most 30 s), so callers limit how often they ask.
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "kelvanor_version.h"
#include "paths/paths.h"

class SysInfo {
public:
    struct Screen {
        int width = 0, height = 0;  // logical pixels
        double logicalDpi = 72;
        double pixelRatio = 1;
    };

    virtual ~SysInfo() = default;

    // The finished report for a template holding "{version}", "{system}", "{logs}",
    // "{config}", "{screens}", "{browsers}", "{readers}"; other text stays.
    QString build(const QString& appDir, const QString& tmpl);
    // The plain-text stage: every placeholder but "{screens}" replaced, "\n" line ends.
    QString buildText(const QString& appDir, const QString& tmpl);

    QString systemSection(const QString& appDir);
    QString browsersSection();
    QString cardSoftwareSection();
    QString screensSection();
    QString logsSection();
    QString configSection();

    static QString version() { return QStringLiteral(KELVANOR_VERSION); }
    // A text of the report in the current language (its Polish original given).
    static QString tr(const char* text);
    // "Zbieranie logów: aktywne" / "... nieaktywne", translated.
    static QString logsState(bool active);
    // Why paths' walk refused a folder, as paths::describe says it, in the report's language.
    static QString refusalText(const kelvanor::paths::Refusal& why);
    // Outside text of several lines (readers' names among it) as it is shown: each line
    // by security::shownText, the line ends ("\n") kept.
    static QString shownLines(const QString& outside);

protected:
    virtual QString osVersion();
    virtual QString logsDir();
    // The logs folder as the card library takes it (paths::openLogsFolder): err 0 when logging
    // is on, else why it is off.
    virtual kelvanor::paths::Refusal logsFolder();
    virtual QString settingsPath();
    virtual QString readersConf();
    virtual QMap<QString, QString> installedBrowsers();
    virtual QStringList cardSoftware();
    virtual QString nationalSignatureAppVersion() { return QString(); }  // none on this platform
    virtual QList<Screen> screens();

private:
    enum class Logs { On, Missing, Refused };
    Logs logs = Logs::Missing;  // as logsSection found it
};
