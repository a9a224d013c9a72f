#pragma once
// The per-user settings store shared by the desktop applications: one INI file,
// <settings folder>/config.ini (platform/paths; organisation "kelvanor",
// application "config"). A value one application writes reaches the others once
// the writer synced and the reader synced again.
//
// On opening, a store without "GUID" gets a new one (64 lower-case hex digits) and
// loses "e-code:", which is sealed under a key derived from the old identifier.
//
// The file is the user's own regular file, mode 0600: anything else at its path (a
// link, a FIFO, a folder, another user's file, one above kMaxFileBytes) is moved
// aside to "<path>.unusable-<time>" with a warning in the log and a new file made;
// nothing is ever written through a link; the same of its lock file ("<path>.lock"). The
// folder is the one paths' walk accepts (made 0700 in the folder above it held open, every
// step from the home the user's alone, no link), so no one else can put anything in it. When
// a file cannot be moved aside, with no settings folder (no home), and with a folder the walk
// refuses (the log names the step and why), the store keeps its values in memory for the life
// of the process and reads and writes nothing on disk.
#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>

class Settings {
public:
    // The process's store, created on the first call.
    static Settings* instance();

    Settings();
    // A store over another file (tests).
    explicit Settings(const QString& iniPath);
    virtual ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    static constexpr qint64 kMaxFileBytes = qint64(1) << 20;

    static QString defaultPath();
    // The key as the file at iniPath holds it, read without opening a store on it: no
    // identifier made, nothing moved aside, nothing written to it (for a process that
    // only follows the programs' settings, as the token host does). Invalid when the key
    // is absent, the file is not there, it is not a regular file of this user's of a
    // settings file's size, or its folder is one the store would refuse.
    static QVariant storedValue(const QString& key, const QString& iniPath = defaultPath());
    QString fileName() const { return qsettings ? qsettings->fileName() : QString(); }

    QVariant value(const QString& key) const;
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);
    void sync();
    bool contains(const QString& key) const;
    bool isFirstRun() const { return !contains("installVersion"); }
    // "checkCanTimeout" when stored as a whole number, else def.
    int checkCanTimeout(int def) const;

    static QByteArray newGuid();

private:
    void ensureGuid();
    std::unique_ptr<QSettings> qsettings;  // none: the values in `memory`
    QVariantMap memory;
};
