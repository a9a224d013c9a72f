#pragma once
// Browser profiles: one NSS database folder of a browser or mail client (a Firefox
// or Thunderbird profile, or ~/.pki/nssdb, the database the Chrome family shares)
// to which the suite's PKCS#11 module is attached or from which it is detached.
// ProfileSql is the one kind: databases in the sql format ("pkcs11.txt", "key4.db",
// "cert9.db").
//
// Attaching. On Linux the module is always a stanza of the profile's "pkcs11.txt":
// an empty line, then "library=<module>", "name=<name>" and "NSS=<parameters>". The
// Firefox preference "security.osclientcerts.autoload" (user.js) loads the system's
// own certificates on macOS and Windows only, so it is used there alone, for
// Firefox 77 and later.
//
// The text of pkcs11.txt. NSS reads it in stanzas that end at an empty line. A
// rewrite replaces the whole file through a temporary file in the same folder
// (never a half-written file) and keeps every line outside the suite's stanzas byte
// for byte, empty lines included: with them gone NSS would read every module of the
// file as one. A block of the suite's module runs from a "library=" line naming
// "kelvanor-pkcs11" to the next "library=" line or the end of its stanza; with it goes
// one empty line beside it (the one its attaching added).
//
// Files that are not read: the files of a profile (profiles.ini, pkcs11.txt,
// compatibility.ini, user.js) are opened without following a link and without
// waiting (a FIFO), and read only when they are regular files of this user of at
// most kMaxFileBytes (they hold kilobytes); any other is refused with a log line
// and reads as absent, and a write that would replace its text fails with the
// warning below.
//
// Files that are not written: a pkcs11.txt that is a symbolic link, one without its
// owner's write permission or that this user may not write, and every file of a
// profile folder reached through a symbolic link that leads out of the user's home.
// Such a write fails (false) after the warning "Nie można zapisać pliku: " with the
// file's path. Warnings go to the profile's warning sink, by default a modal pop-up.
//
// A profile that a running browser holds (its "lock" link naming a live process, or
// a lock held on its ".parentlock") is reported by isLocked(): the browser writes its
// own pkcs11.txt again when it closes, so callers leave such a profile alone.
//
// Plain objects, GUI thread only; the integrator's map owns them.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

class Profile {
public:
    using WarningSink = std::function<void(const QString& text)>;

    Profile();
    virtual ~Profile() = 0;
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

    // Fills the profile from its folder ("compatibility.ini": the module's word size
    // and the browser's major version) and answers checkIntegrate on `integrated`.
    bool load(const QString& app, const QString& dir, const QString& pkcs11Path32, const QString& pkcs11Path64);
    // Makes dir an NSS database folder: the missing folders (owner only), then a new
    // database made by NSS itself (libnss3, an empty password, as "certutil -N
    // --empty-password" makes it) when cert9.db or key4.db is missing; files still
    // missing after that are created empty. False when the folder cannot be made.
    static bool createDb(const QString& dir);
    // Replaces every line of user.js that mentions "security.osclientcerts.autoload"
    // (and drops the empty lines) by user_pref("name", value); at the end.
    bool userjsSetValue(const QString& name, const QString& value);

    virtual bool checkIntegrate(bool& integrated) = 0;
    virtual bool disintegrate() = 0;
    virtual bool removeModule() = 0;
    virtual bool integrate(const QString& name, const QString& nssParams) = 0;
    virtual QString type() const = 0;
    virtual QStringList dbFiles() const = 0;

    // "lin" on Linux ("mac", "win" elsewhere).
    static QString platformTag();
    // Whether this profile is attached through the user.js preference (Firefox 77
    // and later, on macOS and Windows only).
    bool usesPreference() const;
    // Whether a running browser holds the profile.
    bool isLocked() const;
    // Whether dir is reached through a symbolic link that leads out of the home.
    static bool leadsOutOfHome(const QString& dir);
    // A profile file's bytes (see above); null when it is missing (reason left
    // empty) or refused (reason says why).
    static constexpr qint64 kMaxFileBytes = qint64(1) << 20;
    static QByteArray readProfileFile(const QString& path, QString* reason = nullptr);
    // The same as text, cut at a NUL.
    static QString readProfileText(const QString& path);
    // The folder's last component.
    QString name() const;
    QString filePath(const QString& file) const { return dir + "/" + file; }

    // The sink of the profile's warnings; an empty one shows the pop-up.
    void setWarningSink(const WarningSink& sink) { warningSink = sink; }

    // "[section]" and "key=value" lines: "section/key" -> value as written (no
    // quoting, escapes or lists); a key before any section has no "section/".
    // Empty when the file cannot be read.
    static QMap<QString, QString> readIni(const QString& path);

    int bits = 64;
    int version = 0;
    bool integrated = false;
    QString dir;
    QString app;
    QString pkcs11Path;

protected:
    void warn(const QString& text) const;
    // Whether file (a path inside dir) may be written (warnUser: warn when not).
    bool mayWrite(const QString& file, bool warnUser) const;
    // mayWrite, then the bytes through a temporary file renamed over file; a failure
    // is warned.
    bool writeFile(const QString& file, const QByteArray& bytes) const;
    bool isFirefox() const;

private:
    WarningSink warningSink;
};

class ProfileSql : public Profile {
public:
    bool checkIntegrate(bool& integrated) override;
    bool disintegrate() override;
    // Removes the suite's blocks from pkcs11.txt; true when the file holds none
    // afterwards (also when there was nothing to remove), false when the rewrite
    // failed (warned, the file as it was).
    bool removeModule() override;
    // Adds the module's stanza to pkcs11.txt (blocks of the suite's module for other
    // paths go in the same rewrite); false, the file unchanged, when it cannot be
    // written or a value would break the file's lines.
    bool integrate(const QString& name, const QString& nssParams) override;
    QString type() const override { return QStringLiteral("sql"); }
    QStringList dbFiles() const override;

    // The text edits, without files.
    // Whether a library line names the module at exactly that path.
    static bool namesModule(const QByteArray& text, const QString& modulePath);
    // The text without the suite's blocks; `changed` tells whether anything went.
    static QByteArray withoutModule(const QByteArray& text, bool* changed);
    // The text with the module's stanza appended (on a line of its own, after an
    // empty line).
    static QByteArray withModule(const QByteArray& text, const QString& modulePath, const QString& name,
                                 const QString& nssParams);
};
