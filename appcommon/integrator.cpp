/*
 * Finds the installed NSS-based browsers and mail program and their profile folders, and puts the
 * suite's module into those profiles or takes it out. A listing (checksCreate or getAppsToJson)
 * refreshes the module paths, fills apps and loads the profiles into a map keyed by folder.
 * isIntegrated, integrate and disintegrate then work from that map, so a listing comes first;
 * integrate itself loads the shared Chrome database. checksSubmit reads the check boxes back,
 * calls one of the two for each and gathers their HTML answers in resultText.
 */
#include "integrator.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QVBoxLayout>
#include <QVariant>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "os/os.h"
#include "paths/paths.h"

namespace {

// One label may stand for several programs: either list can prove the entry installed, and
// findApps then lists the label once.
struct Browser {
    const char* name;
    std::vector<std::string> desktopEntries;
    std::vector<std::string> programs;
};

// The browsers offered, in the order they are listed.
const std::vector<Browser>& browsers()
{
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid.
    static const std::vector<Browser> list{
        {Integrator::kFirefox, {"firefox", "firefox-esr", "firefox_firefox"}, {"firefox", "firefox-esr"}},
        {Integrator::kChromeFamily,
         {"chromium", "chromium-browser", "chromium_chromium", "google-chrome", "microsoft-edge"},
         {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge",
          "microsoft-edge-stable"}},
        {Integrator::kThunderbird, {"thunderbird", "thunderbird_thunderbird"}, {"thunderbird"}},
    };
    return list;
}

// The browsers' home: $HOME, as theirs is (else the suite's, from the password database);
// empty with no home (paths::homeDir: none, or not there), and then no browser has a profile:
// the top of the disk is never taken for it.
QString home()
{
    const std::string suite = kelvanor::paths::homeDir();
    if (suite.empty()) return QString();
    const QString variable = qEnvironmentVariable("HOME");
    // A relative HOME such as "home/u" is passed over as if it were unset.
    return variable.startsWith('/') ? variable : QString::fromStdString(suite);
}

// A relative XDG_CONFIG_HOME counts as unset. With no home the fallback would be "/.config", so
// profileRoots tests home() before it calls this.
QString configHome()
{
    const QString xdg = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    return xdg.startsWith('/') ? xdg : home() + "/.config";
}

// Names reach a rich-text result, so markup in them must show as text: a<b comes out as "a&lt;b"
// within the quotes.
QString quoted(const QString& text)
{
    return "\"" + text.toHtmlEscaped() + "\"";
}

// The integrator's user texts, in the program's language (context "Integrator", in the
// desktop kit's translations that every program loads).
QString text(const char* polish)
{
    // The Polish literal is both the lookup key and the fallback: translate returns it unchanged
    // when it finds no translation, so editing a literal cuts it off from its translations.
    return QCoreApplication::translate("Integrator", polish);
}

QString attachedText(const QString& product, const QString& app)
{
    return text("Podłączono moduł obsługujący kartę %1<br/> w programie %2.<br/>Zmiany będą widoczne po ponownym "
                "uruchomieniu przeglądarki.")
        .arg(product, quoted(app));
}

QString detachedText(const QString& product, const QString& app)
{
    return text("Odłączono moduł obsługujący kartę %1<br/> w programie %2.<br/>Zmiany będą widoczne po ponownym "
                "uruchomieniu przeglądarki.")
        .arg(product, quoted(app));
}

QString unchangedText(const QString& app)
{
    return text("Ustawienia pozostały bez zmian dla aplikacji %1").arg(quoted(app));
}

QString noProfileText(const QString& app)
{
    return "<span style=\"color:#EA0449;\">" +
           text("Nie udało się odnaleźć profilu aplikacji, uruchom aplikacje %1 i spróbuj ponownie.").arg(quoted(app)) +
           "</span>";
}

// With no home no browser keeps a profile, and starting one makes none.
QString noHomeText(const QString& app)
{
    return "<span style=\"color:#EA0449;\">" +
           text(
               "Brak katalogu domowego: aplikacja %1 nie ma profilu, do którego można dodać moduł. Uruchom "
               "programy jako użytkownik, który ma katalog domowy.")
               .arg(quoted(app)) +
           "</span>";
}

// Starts with a line break because it is appended to the main result, once per locked profile. The
// three-argument arg fills all places in one pass, so a profile name that holds "%2" is not
// expanded in turn.
QString lockedText(const QString& app, const Profile& profile)
{
    return "<br/><span style=\"color:#EA0449;\">" +
           text("Nie zmieniono profilu %1 (%2): jest otwarty w uruchomionej aplikacji %3. Zamknij ją i spróbuj "
                "ponownie.")
               .arg(quoted(profile.name()), profile.dir.toHtmlEscaped(), quoted(app)) +
           "</span>";
}

QString checkBoxText(const QString& app)
{
    if (app == Integrator::kThunderbird) return text("Programie pocztowym %1").arg(app);
    // The comma tells a family from a single browser: "Chrome, Chromium, Edge" gets the plural
    // wording, "Firefox" the singular.
    return (app.contains(',') ? text("Przeglądarkach: %1") : text("Przeglądarce %1")).arg(app);
}

}  // namespace

Integrator::Integrator(App* app) : app(app)
{
    refreshModulePaths();
}

void Integrator::refreshModulePaths()
{
    // Without an App both paths stay empty, and productName falls back to its fixed name.
    if (app == nullptr) return;
    pkcs11Path32 = app->pkcs11Path(32);
    pkcs11Path64 = app->pkcs11Path(64);
    qDebug() << "pkcs32:" << pkcs11Path32;
    qDebug() << "pkcs64:" << pkcs11Path64;
}

// Both places that make profiles, findProfiles and integrate, come through here, so a profile has
// its warning sink before it is loaded.
std::shared_ptr<ProfileSql> Integrator::newProfile() const
{
    auto profile = std::make_shared<ProfileSql>();
    profile->setWarningSink(warningSink);
    return profile;
}

// The order is that of the map's keys, the folder paths. The list holds shared pointers, so a
// profile in it outlives a replacement of its map entry.
QList<std::shared_ptr<ProfileSql>> Integrator::profilesOf(const QString& name) const
{
    QList<std::shared_ptr<ProfileSql>> out;
    for (const auto& profile : profiles)
        if (profile->app == name) out << profile;
    return out;
}

QString Integrator::productName() const
{
    return app != nullptr ? app->productName() : QStringLiteral("Kelvanor");
}

QString Integrator::moduleName(int bits) const
{
    return productName() + QString(" (%1 bits)").arg(bits);
}

QString Integrator::nssParams()
{
    // The "?" marks are placeholders for the flag text put in at the end. The list grows as
    // 0xffffffff=? 0x0=? ... 0xa=? ... 0x3f=?, in hex without padding: 65 entries, 64 slots and
    // the first one.
    QString ids = "0xffffffff=?";
    for (int id = 0; id <= kLastSlotId; ++id) ids += QString(" 0x%1=?").arg(id, 0, 16);
    QString params = "slotParams={" + ids + "}";
    return params.replace("?", "[slotFlags=PublicCerts]");
}

// With no home this would be "/.pki/nssdb", at the top of the disk; callers test home() first.
QString Integrator::chromeDbDir()
{
    return home() + "/.pki/nssdb";
}

QStringList Integrator::profileRoots(const QString& name)
{
    if (home().isEmpty()) return {};
    if (name == kFirefox)
        return {home() + "/.mozilla/firefox", configHome() + "/mozilla/firefox",
                home() + "/snap/firefox/common/.mozilla/firefox"};
    if (name == kThunderbird)
        return {home() + "/.thunderbird", configHome() + "/thunderbird",
                home() + "/snap/thunderbird/common/.thunderbird"};
    // The Chrome family has no profiles.ini, so profileDirs yields nothing for it and findProfiles
    // adds the shared database itself.
    return {};
}

QStringList Integrator::profileDirs(const QString& name)
{
    QStringList out;
    for (const QString& root : profileRoots(name)) {
        const QMap<QString, QString> ini = Profile::readIni(root + "/profiles.ini");
        for (auto it = ini.cbegin(); it != ini.cend(); ++it) {
            // Keys have the form "section/key"; only a non-empty Path of a section whose name
            // starts with "Profile" names a folder.
            if (!it.key().startsWith("Profile") || !it.key().endsWith("/Path") || it.value().isEmpty()) continue;
            // sizeof counts the closing null, hence the -1: five characters go, and
            // "Profile0/Path" becomes "Profile0".
            const QString section = it.key().chopped(int(sizeof("/Path")) - 1);
            const QString relative = ini.value(section + "/IsRelative");
            // An entry without IsRelative is judged by its path: a leading "/" makes it absolute.
            const bool isRelative = relative.isEmpty() ? !it.value().startsWith('/') : relative == "1";
            // Cleaning the path lets two spellings of one folder compare equal in the duplicate
            // test below.
            const QString dir = QDir::cleanPath(isRelative ? root + "/" + it.value() : it.value());
            if (out.contains(dir)) continue;
            const QString refused = profileDirRefusal(root, dir, isRelative);
            if (refused.isEmpty())
                out << dir;
            else if (QFileInfo::exists(dir) || refused != QLatin1String("missing"))
                qWarning().noquote() << "profile folder not used:" << section << it.value() << "in" << root << "-"
                                     << refused;
        }
    }
    return out;
}

QString Integrator::profileDirRefusal(const QString& root, const QString& dir, bool isRelative)
{
    const QString clean = QDir::cleanPath(dir);
    // Compared as text, after cleanPath has resolved any "../". The added "/" keeps a sibling such
    // as "firefox-old" from passing as part of "firefox".
    if (isRelative && !clean.startsWith(QDir::cleanPath(root) + "/"))
        return QStringLiteral("it leaves its profiles folder");
    // Follows the links and gives an empty string when nothing is there. The tests below use this
    // real path, not the one written in the file.
    const QString real = QFileInfo(clean).canonicalFilePath();
    if (real.isEmpty()) return QStringLiteral("missing");
    struct stat st;
    if (::lstat(QFile::encodeName(real).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return QStringLiteral("not a folder");
    if (st.st_uid != ::geteuid()) return QStringLiteral("a folder of user %1").arg(st.st_uid);
    // The home is resolved too: if /home/u is itself a link to /data/u, the real profile path
    // starts with /data/u and would not match the unresolved home.
    const QString homeDir = QDir(home()).canonicalPath();
    if (homeDir.isEmpty() || !real.startsWith(homeDir + "/"))
        return real == clean ? QStringLiteral("outside the home") : QStringLiteral("a link out of the home");
    return QString();
}

int Integrator::findApps()
{
    apps.clear();
    const kelvanor::os::ProgramSearch where = kelvanor::os::programSearch();
    for (const Browser& browser : browsers()) {
        if (browser.name == QLatin1String(kChromeFamily) && Profile::platformTag() != "lin") continue;
        const std::string found = kelvanor::os::findInstalled(browser.desktopEntries, browser.programs, where);
        if (!found.empty()) apps << browser.name;
    }
    qDebug() << "applications that can be integrated: " << apps.join(", ");
    return apps.size();
}

// Loads the profiles of one browser into the map; a folder already there gets a freshly loaded
// object in place of the old one. The count returned covers the whole map, other browsers
// included.
int Integrator::findProfiles(const QString& name)
{
    QStringList dirs = profileDirs(name);
    // The shared database counts once it exists; integrate makes it when it is missing.
    if (name == kChromeFamily && !home().isEmpty() && QFileInfo(chromeDbDir()).isDir()) dirs << chromeDbDir();
    for (const QString& dir : dirs) {
        auto profile = newProfile();
        if (!profile->load(name, dir, pkcs11Path32, pkcs11Path64)) continue;  // no pkcs11.txt
        profiles.insert(dir, profile);
        qDebug() << "profile" << profile->name() << "is" << profile->type() << ", app: " << name << profile->version;
    }
    return profiles.size();
}

bool Integrator::profileExist(const QString& name)
{
    const QList<std::shared_ptr<ProfileSql>> list = profilesOf(name);
    if (list.isEmpty()) return false;
    qDebug() << "profile exists for" << list.first()->app;
    return true;
}

// True only when every loaded profile has the module: with two of three attached the box stays
// unchecked, and integrate then completes the third. No profiles means false.
bool Integrator::isIntegrated(const QString& name)
{
    if (!profileExist(name)) return false;
    for (const auto& profile : profilesOf(name)) {
        bool attached = false;
        profile->checkIntegrate(attached);
        if (!attached) return false;
    }
    return true;
}

// Attaches the module to the loaded profiles of one browser that lack it. Each profile is handled
// on its own, so with one attached and one locked the answer is the success text followed by the
// note on the locked one.
QString Integrator::integrate(const QString& name)
{
    qDebug() << "integrate: " << name;
    if (home().isEmpty()) return noHomeText(name);
    // Matches the Chrome family's label. findProfiles takes the shared database only if it exists,
    // so it is made here and loaded before the profiles are looked up.
    if (name.contains("Chrom")) {
        qDebug() << "Integration Chrome ";
        auto profile = newProfile();
        const QString dir = chromeDbDir();
        Profile::createDb(dir);
        profile->load(name, dir, pkcs11Path32, pkcs11Path64);
        profiles.insert(dir, profile);
    }
    if (!profileExist(name)) return noProfileText(name);
    bool changed = false;
    QString notes;
    for (const auto& profile : profilesOf(name)) {
        if (profile->usesPreference()) profile->removeModule();  // an entry from before the preference
        bool attached = false;
        profile->checkIntegrate(attached);
        // Tested before the lock, so a running browser that already has the module draws no note.
        if (attached) continue;
        // No module of this profile's bitness is known; the profile is skipped with a log line
        // only.
        if (profile->pkcs11Path.isEmpty()) {
            qDebug() << "no module path for" << profile->dir;
            continue;
        }
        if (profile->isLocked()) {
            qDebug() << "profile in use:" << profile->dir;
            notes += lockedText(name, *profile);
            continue;
        }
        if (profile->integrate(moduleName(profile->bits), nssParams())) changed = true;
    }
    return (changed ? attachedText(productName(), name) : unchangedText(name) + ".") + notes;
}

// The reverse of integrate, without its tests for a home or a profile: with nothing loaded the
// loop does not run and the answer is the "unchanged" text.
QString Integrator::disintegrate(const QString& name)
{
    qDebug() << "disintegrate: " << name;
    bool changed = false;
    QString notes;
    for (const auto& profile : profilesOf(name)) {
        bool attached = false;
        profile->checkIntegrate(attached);
        if (!attached) continue;
        if (profile->isLocked()) {
            qDebug() << "profile in use:" << profile->dir;
            notes += lockedText(name, *profile);
            continue;
        }
        if (profile->disintegrate()) changed = true;
    }
    return (changed ? detachedText(productName(), name) : unchangedText(name)) + notes;
}

int Integrator::checksCreate(QLayout* layout, QWidget* previous)
{
    // The order matters: findProfiles hands the module paths to each profile it loads, and the
    // loop runs over the names that findApps collects.
    refreshModulePaths();
    findApps();
    for (const QString& name : apps) findProfiles(name);
    if (apps.isEmpty()) {
        auto* label = new QLabel(text("Brak zainstalowanych przeglądarek wymagających integracji"));
        label->setWordWrap(true);
        label->setProperty("class", "no_apps_to_integrity");
        // A label takes no keyboard focus by default; this puts the message into the tab order in
        // place of the check boxes.
        label->setFocusPolicy(Qt::StrongFocus);
        layout->addWidget(label);
        if (previous != nullptr) QWidget::setTabOrder(previous, label);
    }
    QWidget* before = previous;
    for (const QString& name : apps) {
        auto* box = new QCheckBox(checkBoxText(name));
        // The object name carries the browser's label back to checksSubmit; the visible text is
        // translated and could not serve as a key.
        box->setObjectName(name);
        box->setChecked(isIntegrated(name));
        layout->addWidget(box);
        if (before != nullptr) QWidget::setTabOrder(before, box);
        // Chains the tab order box by box, starting from the widget the caller gave.
        before = box;
    }
    qDebug() << "create checks fin";
    return apps.size();
}

// Empties a layout and destroys its widgets at once, so it must not run from a signal of one of
// those widgets.
void Integrator::checksRemove(QLayout* layout)
{
    if (layout == nullptr) return;
    // takeAt hands the item over, so it has to be deleted here; a layout item does not own its
    // widget, which is deleted separately. An empty layout returns null and ends the loop.
    while (QLayoutItem* item = layout->takeAt(0)) {
        // For a nested layout the item is the layout itself: its content goes first, then the
        // delete below removes it.
        if (QLayout* inner = item->layout()) {
            checksRemove(inner);
        } else if (QWidget* widget = item->widget()) {
            delete widget;
        }
        delete item;
    }
}

// Acts on each box, changed or not: for a browser already in the wanted state, integrate and
// disintegrate skip the attached or detached profiles and report no change.
void Integrator::checksSubmit(QVBoxLayout* layout)
{
    qDebug() << "submit checks";
    resultText.clear();
    for (int i = 0; i < layout->count(); ++i) {
        auto* box = qobject_cast<QCheckBox*>(layout->itemAt(i)->widget());
        // Spacers, nested layouts and the "no browsers" label are not check boxes and are skipped.
        if (box == nullptr) continue;
        const QString name = box->property("objectName").toString();
        const QString result = box->isChecked() ? integrate(name) : disintegrate(name);
        resultText += "<span>" + result + "</span><br/><br/>";
    }
}

// The same listing as checksCreate without widgets, one object per installed browser, such as
// {"browser":"Firefox","checked":true}; an empty array when there is none.
QJsonArray Integrator::getAppsToJson()
{
    refreshModulePaths();
    findApps();
    for (const QString& name : apps) findProfiles(name);
    QJsonArray out;
    for (const QString& name : apps) out.append(QJsonObject{{"browser", name}, {"checked", isIntegrated(name)}});
    qDebug() << "create checks fin";
    return out;
}
