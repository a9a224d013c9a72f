// The integrator in a private home: which browsers are installed, their profiles
// from profiles.ini, attaching and detaching with the result texts, the Chrome
// family's database made when missing (read back by certutil), profiles of running
// browsers, the check boxes and the JSON list.
#include <QApplication>
#include <QCheckBox>
#include <QJsonDocument>
#include <QLabel>
#include <QVBoxLayout>
#include <QtTest>

#include "app.h"
#include "browsers_test.h"
#include "integrator.h"

using browsers::FakeHome;
using browsers::internalStanza;
using browsers::otherStanza;
using browsers::readBytes;
using browsers::writeBytes;

namespace {

// The full text for an attach that changed at least one profile. One test compares it whole and
// another only as a beginning, because notes on skipped profiles follow it in the same result.
const QString kAttachedFirefox =
    "Podłączono moduł obsługujący kartę Kelvanor<br/> w programie \"Firefox\".<br/>Zmiany będą widoczne po "
    "ponownym uruchomieniu przeglądarki.";
const QString kDetachedFirefox =
    "Odłączono moduł obsługujący kartę Kelvanor<br/> w programie \"Firefox\".<br/>Zmiany będą widoczne po "
    "ponownym uruchomieniu przeglądarki.";

// An integrator over the application object, its warnings collected.
struct Fixture {
    // The integrator needs the application object to exist already, so a Fixture is built inside
    // the tests and not as a static object.
    Integrator integrator{App::instance()};
    QStringList warnings;
    Fixture()
    {
        // The sink keeps a pointer to this Fixture, so a Fixture must stay where it was built: the
        // sink of a copy would still append to the list of the first object.
        integrator.setWarningSink([this](const QString& text) { warnings << text; });
    }
    // The path the integrator itself would write. Tests build their expected stanzas from it, so
    // they follow the integrator's own choice of path instead of repeating it.
    QString module() const { return integrator.pkcs11Path64; }
};

// A stanza that counts as attached because its library line holds the integrator's path; the NSS
// value plays no part in that, so a dummy is enough. It ends without an empty line, so a caller
// that puts another stanza after it adds one.
QByteArray ourStanza(const QString& module)
{
    return "library=" + module.toUtf8() + "\nname=Kelvanor (64 bits)\nNSS=x\n";
}

}  // namespace

// Tests that touch files build a FakeHome first and use the integrator only after it, so that its
// lookups land in the private home. Most then call getAppsToJson() before attaching or detaching,
// because integrate() works on the Firefox profiles that a listing has found.
class IntegratorTest : public QObject {
    Q_OBJECT
private slots:
    void installedBrowsers_data();
    void installedBrowsers();
    void profilesFromProfilesIni();
    void attachToEveryProfileOnce();
    void detachFromEveryProfile();
    void noProfileBeforeAListing();
    void chromeDatabaseMadeWhenMissing();
    void chromeDatabaseSeenAfterARestart();
    void runningBrowserProfileIsReported();
    void writeFailureCountsAsUnchanged();
    void slotParameters();
    void checkBoxes();
    void noBrowserLabel();
    void jsonList();
};

// Each row gives the programs to install, the desktop entries to install and the application names
// expected back. Either kind of evidence is enough alone, and several program names lead to one
// application name.
void IntegratorTest::installedBrowsers_data()
{
    QTest::addColumn<QStringList>("programs");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("apps");
    QTest::newRow("none") << QStringList{} << QStringList{} << QStringList{};
    QTest::newRow("Firefox ESR on PATH") << QStringList{"firefox-esr"} << QStringList{} << QStringList{"Firefox"};
    QTest::newRow("Chromium by its desktop entry")
        << QStringList{} << QStringList{"chromium"} << QStringList{"Chrome, Chromium, Edge"};
    // Snap names a desktop entry after the package and the application, joined by an underscore,
    // so this entry has to count as Firefox although no such program is installed.
    QTest::newRow("Firefox from snap") << QStringList{} << QStringList{"firefox_firefox"} << QStringList{"Firefox"};
    QTest::newRow("Google Chrome") << QStringList{"google-chrome-stable"} << QStringList{}
                                   << QStringList{"Chrome, Chromium, Edge"};
    // The expected order differs from the order of installation: Firefox comes first although only
    // its desktop entry exists and thunderbird is the first program. The order belongs to the
    // integrator, and the check boxes show the same one.
    QTest::newRow("all three, in order") << QStringList{"thunderbird", "chromium"} << QStringList{"firefox"}
                                         << QStringList{"Firefox", "Chrome, Chromium, Edge", "Thunderbird"};
    // Both names contain a browser's name, so a search for a part of the name would list two
    // applications here where none is expected.
    QTest::newRow("names that only contain a browser's")
        << QStringList{"firefox-helper"} << QStringList{"org.example.chromium-tool"} << QStringList{};
}

void IntegratorTest::installedBrowsers()
{
    QFETCH(QStringList, programs);
    QFETCH(QStringList, entries);
    QFETCH(QStringList, apps);
    FakeHome home;
    for (const QString& p : programs) QVERIFY(home.install(p));
    for (const QString& e : entries) QVERIFY(home.installEntry(e));
    // A file of a browser's name that cannot be run is no installed browser.
    QVERIFY(writeBytes(home.path() + "/bin/microsoft-edge", "not a program"));
    Fixture f;
    // findApps() returns the count and leaves the names in apps. Both are compared, so neither can
    // change without the other.
    QCOMPARE(f.integrator.findApps(), apps.size());
    QCOMPARE(f.integrator.apps, apps);
}

// Checks two stages in turn: profileDirs() gives the existing folders that profiles.ini lists,
// whether or not they hold a pkcs11.txt, and findProfiles() then keeps those that have one.
void IntegratorTest::profilesFromProfilesIni()
{
    FakeHome home;
    // The snap profile is added before the .config one, yet the expected list has them the other
    // way round. The order of the roots decides, not the order in which the profiles were made.
    const QString classic = home.addProfile(".mozilla/firefox", "abc.default-esr");
    const QString snap = home.addProfile("snap/firefox/common/.mozilla/firefox", "def.snap");
    const QString xdg = home.addProfile(".config/mozilla/firefox", "ghi.new");
    const QString mail = home.addProfile(".thunderbird", "jkl.mail");
    // An absolute profile (firefox -CreateProfile "name DIR"), a path with a comma, one
    // listed twice, one whose folder is gone, and a folder no profiles.ini lists.
    const QString absolute = home.path() + "/profiles/work";
    QVERIFY(QDir().mkpath(absolute));
    const QString comma = home.addProfile(".mozilla/firefox", "x,y");
    QVERIFY(QDir().mkpath(home.path() + "/.mozilla/firefox/unlisted"));
    // The entries made by addProfile() are kept and the new ones are appended, so the order within
    // this file stays abc.default-esr, then x,y, then the work folder.
    QByteArray ini = readBytes(home.path() + "/.mozilla/firefox/profiles.ini");
    // With IsRelative=0 the path is taken as it stands; with IsRelative=1, as in the next two
    // entries, it starts at the folder that holds profiles.ini.
    ini += "[Profile7]\nName=work\nIsRelative=0\nPath=" + absolute.toUtf8() + "\n\n";
    ini += "[Profile8]\nName=again\nIsRelative=1\nPath=abc.default-esr\n\n";
    ini += "[Profile9]\nName=gone\nIsRelative=1\nPath=gone.default\n\n";
    // The Install section also names abc.default-esr, but under Default and not as a profile.
    // Neither it nor General may add an entry to the list.
    ini += "[Install4F96D1932A9F858E]\nDefault=abc.default-esr\nLocked=1\n\n[General]\nStartWithLastProfile=1\n";
    QVERIFY(writeBytes(home.path() + "/.mozilla/firefox/profiles.ini", ini));

    // The five entries of .mozilla/firefox give three folders: the second mention of
    // abc.default-esr and the missing gone.default drop out. The .config and snap roots add one
    // each, which makes five.
    QCOMPARE(Integrator::profileDirs("Firefox"), (QStringList{classic, comma, absolute, xdg, snap}));
    QCOMPARE(Integrator::profileDirs("Thunderbird"), QStringList{mail});
    // The Chrome family has no profiles.ini. Its one shared database is found through
    // chromeDbDir() instead.
    QVERIFY(Integrator::profileDirs("Chrome, Chromium, Edge").isEmpty());

    // Index 1 is the root under the configuration folder. The variable is read at each call: the
    // list above still came from .config, and this call already follows the new value.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + "/elsewhere"));
    QCOMPARE(Integrator::profileRoots("Firefox").at(1), home.path() + "/elsewhere/mozilla/firefox");

    // Only profiles with a pkcs11.txt are kept.
    QVERIFY(QFile::remove(xdg + "/pkcs11.txt"));
    Fixture f;
    // What remains is abc.default-esr, x,y and the snap profile, so 3.
    QCOMPARE(f.integrator.findProfiles("Firefox"), 3);  // the absolute one has none either
    QVERIFY(f.integrator.profiles.contains(classic) && f.integrator.profiles.contains(snap));
}

// Two profiles, one with the module and one without: only the second is written.
void IntegratorTest::attachToEveryProfileOnce()
{
    FakeHome home;
    QVERIFY(home.install("firefox"));
    Fixture f;
    // The module sits between two other stanzas here, so a needless rewrite that moved it to the
    // end would show in the byte comparison below.
    const QString with = home.addProfile(".mozilla/firefox", "a.with", "115.0",
                                         internalStanza() + ourStanza(f.module()) + "\n" + otherStanza());
    const QString without = home.addProfile(".mozilla/firefox", "b.without", "76.0.1");
    const QByteArray withBefore = readBytes(with + "/pkcs11.txt");
    // The listing fills the set of profiles that the calls below work on. Without it integrate()
    // would answer that no profile was found.
    f.integrator.getAppsToJson();
    QVERIFY(f.integrator.profileExist("Firefox"));
    // An application counts as integrated only when its profiles all have the module. One of two
    // has it here, so the answer is false until the second is written.
    QVERIFY(!f.integrator.isIntegrated("Firefox"));

    QCOMPARE(f.integrator.integrate("Firefox"), kAttachedFirefox);
    QCOMPARE(readBytes(with + "/pkcs11.txt"), withBefore);
    const QByteArray written = readBytes(without + "/pkcs11.txt");
    // The new stanza goes after the existing text, set apart by an empty line. Only the start of
    // the slot parameters is compared here; slotParameters() checks the rest of that long value.
    QVERIFY(written.startsWith(internalStanza() + "\nlibrary=" + f.module().toUtf8() +
                               "\nname=Kelvanor (64 bits)\nNSS=slotParams={0xffffffff=[slotFlags=PublicCerts] 0x0="));
    QVERIFY(f.integrator.isIntegrated("Firefox"));

    QCOMPARE(f.integrator.integrate("Firefox"), "Ustawienia pozostały bez zmian dla aplikacji \"Firefox\".");
    QCOMPARE(readBytes(without + "/pkcs11.txt"), written);
    QVERIFY(f.warnings.isEmpty());
}

void IntegratorTest::detachFromEveryProfile()
{
    FakeHome home;
    QVERIFY(home.install("firefox"));
    Fixture f;
    // In profile a another stanza follows the module and in b the module is last. The two cases
    // differ in which empty line goes away with it.
    const QString a = home.addProfile(".mozilla/firefox", "a", "115.0",
                                      internalStanza() + ourStanza(f.module()) + "\n" + otherStanza());
    const QString b = home.addProfile(".mozilla/firefox", "b", "115.0", internalStanza() + ourStanza(f.module()));
    f.integrator.getAppsToJson();
    QVERIFY(f.integrator.isIntegrated("Firefox"));
    QCOMPARE(f.integrator.disintegrate("Firefox"), kDetachedFirefox);
    QCOMPARE(readBytes(a + "/pkcs11.txt"), internalStanza() + otherStanza());
    // With nothing after the module, the line end that separated it from the stanza before goes
    // too, so the file is one byte shorter than the internal stanza.
    QCOMPARE(readBytes(b + "/pkcs11.txt"), internalStanza().chopped(1));
    QVERIFY(!f.integrator.isIntegrated("Firefox"));
    // The unchanged text of a detach has no full stop at its end, while that of an attach has one.
    // The comparison is exact, so the two texts can't be merged into one.
    QCOMPARE(f.integrator.disintegrate("Firefox"), "Ustawienia pozostały bez zmian dla aplikacji \"Firefox\"");
    // Thunderbird has no profile here. A detach then reports no change, where an attach without a
    // known profile gives the red error text.
    QCOMPARE(f.integrator.disintegrate("Thunderbird"), "Ustawienia pozostały bez zmian dla aplikacji \"Thunderbird\"");
}

// The profile exists on disk, but integrate() does not search for it: it works from the last
// listing, and there has been none. The user is told to start the browser and try again.
void IntegratorTest::noProfileBeforeAListing()
{
    FakeHome home;
    QVERIFY(home.install("firefox"));
    home.addProfile(".mozilla/firefox", "a");
    Fixture f;
    QCOMPARE(f.integrator.integrate("Firefox"),
             "<span style=\"color:#EA0449;\">Nie udało się odnaleźć profilu aplikacji, uruchom aplikacje "
             "\"Firefox\" i spróbuj ponownie.</span>");
}

// Unlike Firefox, the Chrome family needs neither a listing nor an installed browser before
// integrate(): the database folder is fixed, and it is made when it isn't there.
void IntegratorTest::chromeDatabaseMadeWhenMissing()
{
    FakeHome home;
    Fixture f;
    const QString db = home.path() + "/.pki/nssdb";
    QCOMPARE(Integrator::chromeDbDir(), db);
    QVERIFY(f.integrator.integrate("Chrome, Chromium, Edge").startsWith("Podłączono moduł"));
    QVERIFY(ProfileSql::namesModule(readBytes(db + "/pkcs11.txt"), f.module()));
    QString out;
    // An exit code of 0 shows that NSS itself can open the database. certutil prints the column
    // heading even when there are no certificates, so the heading is what to look for in a new
    // database.
    QCOMPARE(browsers::runProgram("/usr/bin/certutil", {"-L", "-d", "sql:" + db}, &out), 0);
    QVERIFY2(out.contains("Certificate Nickname"), qPrintable(out));
}

// A later listing (the monitor started again) sees the module in the shared
// database: its box is ticked, and leaving it unticked detaches the module.
void IntegratorTest::chromeDatabaseSeenAfterARestart()
{
    FakeHome home;
    QVERIFY(home.install("chromium"));
    const QString db = home.path() + "/.pki/nssdb";
    {
        // The block ends the first integrator before the second is built. What the second one
        // knows must therefore come from the disk and not from anything kept in memory.
        Fixture first;
        first.integrator.integrate("Chrome, Chromium, Edge");
    }
    Fixture f;
    const QJsonArray list = f.integrator.getAppsToJson();
    QCOMPARE(QJsonDocument(list).toJson(QJsonDocument::Compact),
             QByteArray("[{\"browser\":\"Chrome, Chromium, Edge\",\"checked\":true}]"));
    QVERIFY(f.integrator.disintegrate("Chrome, Chromium, Edge").startsWith("Odłączono moduł"));
    QVERIFY(!ProfileSql::namesModule(readBytes(db + "/pkcs11.txt"), f.module()));
}

// A profile that a running browser holds is not written and is named in the result,
// its name and folder escaped; the other profiles are done.
void IntegratorTest::runningBrowserProfileIsReported()
{
    FakeHome home;
    QVERIFY(home.install("firefox"));
    Fixture f;
    // These characters are legal in a Linux folder name. The result text is HTML, so without
    // escaping the name would become an image tag in it.
    const QString busy = home.addProfile(".mozilla/firefox", "<img src=x>&busy");
    const QString idle = home.addProfile(".mozilla/firefox", "idle");
    // The lock has to last until integrate() has run, so the holder lives to the end of the test.
    browsers::LockHolder lock(busy + "/.parentlock");
    QVERIFY(lock.isHeld());
    f.integrator.getAppsToJson();
    const QString result = f.integrator.integrate("Firefox");
    // The idle profile was changed, so the usual success text comes first and the note on the busy
    // one is added after it.
    QVERIFY2(result.startsWith(kAttachedFirefox), qPrintable(result));
    const QString escapedDir = busy.toHtmlEscaped();
    QVERIFY2(result.contains("Nie zmieniono profilu \"&lt;img src=x&gt;&amp;busy\" (" + escapedDir +
                             "): jest otwarty w uruchomionej aplikacji \"Firefox\""),
             qPrintable(result));
    QVERIFY(!result.contains("<img"));
    QCOMPARE(readBytes(busy + "/pkcs11.txt"), internalStanza());
    QVERIFY(ProfileSql::namesModule(readBytes(idle + "/pkcs11.txt"), f.module()));
}

// A file that can't be written doesn't stop the attach with an error. The user reads the same text
// as when there was nothing to do, and only the warning names the file.
void IntegratorTest::writeFailureCountsAsUnchanged()
{
    FakeHome home;
    QVERIFY(home.install("firefox"));
    Fixture f;
    const QString dir = home.addProfile(".mozilla/firefox", "ro");
    QVERIFY(QFile::setPermissions(dir + "/pkcs11.txt", QFile::ReadOwner));
    f.integrator.getAppsToJson();
    QCOMPARE(f.integrator.integrate("Firefox"), "Ustawienia pozostały bez zmian dla aplikacji \"Firefox\".");
    QCOMPARE(f.warnings, QStringList{"Nie można zapisać pliku: " + dir + "/pkcs11.txt"});
    QCOMPARE(readBytes(dir + "/pkcs11.txt"), internalStanza());
}

void IntegratorTest::slotParameters()
{
    const QString params = Integrator::nssParams();
    QVERIFY(params.startsWith("slotParams={0xffffffff=[slotFlags=PublicCerts] 0x0=[slotFlags=PublicCerts] "));
    QVERIFY(params.endsWith(" 0x3f=[slotFlags=PublicCerts]}"));
    // The slot IDs of a card in a third reader (reader bases 0, 10, 20, ...) are among them.
    for (int id : {0, 9, 10, 21, 59, 63}) QVERIFY(params.contains(QString(" 0x%1=[").arg(id, 0, 16)));
    // Slots 0x0 to 0x3f are 64 entries, and the one for 0xffffffff makes 65.
    QCOMPARE(params.count("[slotFlags=PublicCerts]"), 65);
    QVERIFY(!params.contains('?'));
}

void IntegratorTest::checkBoxes()
{
    FakeHome home;
    QVERIFY(home.install("firefox"));
    QVERIFY(home.install("chromium"));
    QVERIFY(home.install("thunderbird"));
    Fixture f;
    home.addProfile(".mozilla/firefox", "a", "115.0", internalStanza() + ourStanza(f.module()));
    const QString mail = home.addProfile(".thunderbird", "m");
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    auto* before = new QLabel("before", &page);
    QCOMPARE(f.integrator.checksCreate(layout, before), 3);
    QStringList texts, names;
    QList<bool> ticks;
    // The boxes are reached as children of the page, in the order they were added, so the three
    // lists also check the order on screen.
    for (auto* box : page.findChildren<QCheckBox*>()) {
        texts << box->text();
        names << box->objectName();
        ticks << box->isChecked();
    }
    // The object name is the plain application name and serves as the key to a box. The text
    // beside it is a Polish phrase in the grammatical case the sentence needs, so it can't serve
    // as one.
    QCOMPARE(names, (QStringList{"Firefox", "Chrome, Chromium, Edge", "Thunderbird"}));
    QCOMPARE(texts, (QStringList{"Przeglądarce Firefox", "Przeglądarkach: Chrome, Chromium, Edge",
                                 "Programie pocztowym Thunderbird"}));
    QCOMPARE(ticks, (QList<bool>{true, false, false}));
    // The widget passed in is the one after which the boxes come in the tab order.
    QCOMPARE(before->nextInFocusChain(), page.findChild<QCheckBox*>("Firefox"));

    // A label among the boxes is passed over; the Chrome family and Thunderbird get the
    // module, Firefox loses it.
    layout->insertWidget(1, new QLabel("between"));
    page.findChild<QCheckBox*>("Firefox")->setChecked(false);
    page.findChild<QCheckBox*>("Chrome, Chromium, Edge")->setChecked(true);
    page.findChild<QCheckBox*>("Thunderbird")->setChecked(true);
    f.integrator.checksSubmit(layout);
    // Each application with a result adds one span, in the order of the boxes, and two line breaks
    // follow it. Here all three boxes were changed, so there are three.
    QCOMPARE(f.integrator.resultText.count("<span>"), 3);
    QVERIFY(f.integrator.resultText.startsWith("<span>" + kDetachedFirefox + "</span><br/><br/>"));
    QVERIFY(
        f.integrator.resultText.contains("<span>Podłączono moduł obsługujący kartę Kelvanor<br/> w programie "
                                         "\"Chrome, Chromium, Edge\""));
    QVERIFY(ProfileSql::namesModule(readBytes(mail + "/pkcs11.txt"), f.module()));

    f.integrator.checksRemove(layout);
    QCOMPARE(layout->count(), 0);
    // The boxes must be gone from the page when checksRemove() returns. With deleteLater() alone
    // they would stay its children until the event loop ran.
    QVERIFY(page.findChildren<QCheckBox*>().isEmpty());
}

void IntegratorTest::noBrowserLabel()
{
    FakeHome home;
    Fixture f;
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    QCOMPARE(f.integrator.checksCreate(layout, nullptr), 0);
    // The returned count is of check boxes, so it is 0 although the layout now holds the label
    // that stands in for them.
    QCOMPARE(layout->count(), 1);
    auto* label = qobject_cast<QLabel*>(layout->itemAt(0)->widget());
    QVERIFY(label != nullptr);
    QCOMPARE(label->text(), "Brak zainstalowanych przeglądarek wymagających integracji");
    QCOMPARE(label->property("class").toString(), "no_apps_to_integrity");
    QVERIFY(label->wordWrap());
    // A plain label takes no focus. With StrongFocus the Tab key can reach this one, so keyboard
    // users come to the message too.
    QCOMPARE(label->focusPolicy(), Qt::StrongFocus);
    QVERIFY(f.integrator.getAppsToJson().isEmpty());
}

void IntegratorTest::jsonList()
{
    FakeHome home;
    QVERIFY(home.install("firefox"));
    Fixture f;
    home.addProfile(".mozilla/firefox", "a", "115.0", internalStanza() + ourStanza(f.module()));
    // QJsonObject keeps its keys sorted, so "browser" comes before "checked" and the compact text
    // can be compared byte for byte.
    QCOMPARE(QJsonDocument(f.integrator.getAppsToJson()).toJson(QJsonDocument::Compact),
             QByteArray("[{\"browser\":\"Firefox\",\"checked\":true}]"));
}

// Creates the QApplication that the widget tests need and then runs the private slots in the order
// of their declaration.
QTEST_MAIN(IntegratorTest)
#include "integrator_test.moc"
