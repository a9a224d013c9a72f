#pragma once
// Integrator: finds the browsers and mail clients of the NSS family on this
// machine, their profiles, and attaches the suite's PKCS#11 module to every profile
// of one of them or detaches it. It also makes what the applications show for it: a
// JSON list for the manager's settings page, one check box per browser for the
// monitor's browser prompt, and Polish HTML result texts (not translated).
//
// Browsers (the integrator's own labels, also the check boxes' object names):
//   "Firefox"                 profiles.ini in ~/.mozilla/firefox, $XDG_CONFIG_HOME/mozilla/firefox
//                             and ~/snap/firefox/common/.mozilla/firefox
//   "Chrome, Chromium, Edge"  the shared database ~/.pki/nssdb, made when missing
//   "Thunderbird"             profiles.ini in ~/.thunderbird, $XDG_CONFIG_HOME/thunderbird and
//                             ~/snap/thunderbird/common/.thunderbird
// each listed when installed: a desktop entry in an applications folder or the
// program on PATH (snap's included). The home is $HOME, the one the browsers use.
//
// Attaching writes, per profile that lacks it, a stanza for the module at
// App::pkcs11Path (named "Kelvanor (64 bits)") with the slot flag PublicCerts for the
// slot IDs the module hands out (0x0 to 0x3f: ten a reader) and 0xffffffff. A
// profile that a running browser holds is left alone and named in the result, its
// name and path HTML-escaped like every text from outside.
//
// integrate and disintegrate work on the profiles of the last listing
// (getAppsToJson, checksCreate); the map of profiles only grows. GUI thread only.
#include <QJsonArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

#include "profile.h"

class App;
class QLayout;
class QVBoxLayout;
class QWidget;

class Integrator {
public:
    static constexpr const char* kFirefox = "Firefox";
    static constexpr const char* kChromeFamily = "Chrome, Chromium, Edge";
    static constexpr const char* kThunderbird = "Thunderbird";
    // The last slot ID given the PublicCerts flag.
    static constexpr int kLastSlotId = 0x3f;

    explicit Integrator(App* app);

    int findApps();
    int findProfiles(const QString& app);
    bool profileExist(const QString& app);
    bool isIntegrated(const QString& app);
    QString integrate(const QString& app);
    QString disintegrate(const QString& app);
    int checksCreate(QLayout* layout, QWidget* previous);
    void checksRemove(QLayout* layout);
    void checksSubmit(QVBoxLayout* layout);
    QJsonArray getAppsToJson();

    // Where the profiles warn (a write that failed); an empty sink shows pop-ups.
    void setWarningSink(const Profile::WarningSink& sink) { warningSink = sink; }

    // The folders that hold a browser's profiles.ini, and the profile folders it lists.
    static QStringList profileRoots(const QString& app);
    static QStringList profileDirs(const QString& app);
    // Why a profile folder of a profiles.ini is not used; empty when it is. Firefox
    // and Thunderbird allow a profile anywhere (IsRelative=0, an absolute path); the
    // module is attached only to a folder of this user whose real place (links
    // followed) is inside the home, and a relative entry must also stay inside the
    // folder of its profiles.ini (no "../" out of it). "missing" when it is not there.
    static QString profileDirRefusal(const QString& root, const QString& dir, bool isRelative);
    static QString chromeDbDir();  // <home>/.pki/nssdb
    static QString nssParams();    // "slotParams={0xffffffff=[slotFlags=PublicCerts] 0x0=... 0x3f=...}"
    QString moduleName(int bits) const;

    QStringList apps;
    QString pkcs11Path32;
    QString pkcs11Path64;
    QMap<QString, std::shared_ptr<ProfileSql>> profiles;
    QString resultText;

private:
    void refreshModulePaths();
    QString productName() const;
    std::shared_ptr<ProfileSql> newProfile() const;
    QList<std::shared_ptr<ProfileSql>> profilesOf(const QString& app) const;

    App* app = nullptr;
    Profile::WarningSink warningSink;
};
