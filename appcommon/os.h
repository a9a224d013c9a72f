#pragma once
// Platform services of the desktop applications on Linux: the paths shared with
// the card library, facts about the system and the installed software, process
// checks and the certificate preview. Commands run with argument lists (never a
// shell) and are waited for at most 30 s. Failures give empty answers, and a check
// that could not be made says so instead of answering "running".
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

class OsLinux {
public:
    virtual ~OsLinux() = default;

    static QString ctkLogsDir();       // shared logs folder (platform/paths logs)
    static QString readersConfPath();  // the card library's readers.conf
    static QString executablePath();   // /proc/self/exe; empty when unreadable
    static QString settingsPath();     // folder of the settings file

    // Profile folders of "Firefox" (the classic and the snap folder) and
    // "Thunderbird" under the home; empty for any other name.
    static QStringList appProfilesDirs(const QString& app);
    static QString appProfilesDir(const QString& app);  // the first of them
    // Profile folders that hold an NSS database ("pkcs11.txt", "secmod.db" or "cert9.db").
    static QStringList appProfiles(const QString& app);

    // Folders of installed applications' desktop entries (XDG data dirs, "applications").
    static QStringList applicationDirs();
    // The first desktop entry (file name, by name ignoring case) whose name contains
    // text; empty when none does.
    static QString findApplication(const QString& text);
    // Version of the package that installed a desktop entry (dpkg); empty when unknown.
    static QString appVersion(const QString& desktopEntry);

    // Browser name -> version of the installed browsers (dpkg), e.g. "Firefox".
    static QMap<QString, QString> installedBrowsers();
    // "package , Ver: version" of installed card-reader software (dpkg), sorted.
    static QStringList cardSoftware();

    // " NAME VERSION_ID kernel-release\nArchitektura: arch" from /etc/os-release and uname.
    static QString osVersion();
    static quint64 uptime();  // seconds since boot; 0 when unknown

    static bool isDarkMode();  // the application palette's window colour is dark
    static QString textColor();

    // Scans /proc; ok (when given) is false when the scan itself failed.
    static bool isProcessRunning(const QString& name, bool* ok = nullptr);
    static bool isPidAlive(int pid);
    static QString processList();  // "pid command line" lines
    static QString whichOne(const QString& name);

    // Shows the fields of one DER certificate in a dialog; false, nothing shown,
    // for bytes that are not a certificate.
    static bool certPreview(const QByteArray& der);

    // Runs program with args (no shell), waits at most timeoutMs and answers its
    // standard output; ok is false when it did not start, did not end or failed.
    static QString run(const QString& program, const QStringList& args, bool* ok = nullptr, int timeoutMs = 30000);
};

class Os : public OsLinux {
public:
    ~Os() override = default;
};
