// Browser profiles: what compatibility.ini says, the pkcs11.txt edits (the other
// modules kept byte for byte, empty lines included), the writes that are refused
// (read-only, symbolic links, a folder behind a link out of the home), user.js, the
// new NSS database (read back by certutil) and the profile locks of running browsers.
#include <QApplication>
#include <QtTest>

#include <unistd.h>

#include "browsers_test.h"
#include "profile.h"

using browsers::FakeHome;
using browsers::internalStanza;
using browsers::otherStanza;
using browsers::readBytes;
using browsers::writeBytes;

namespace {

// The tests do not create either library. The paths serve as text for the library lines and for
// telling which word size a profile was given.
const QString kModule64 = "/opt/kelvanor/lib/kelvanor-pkcs11-64.so";
const QString kModule32 = "/opt/kelvanor/lib/kelvanor-pkcs11-32.so";
// The path has to stay equal to kModule64, because a row below expects this stanza to count as
// attached. There is no empty line at its end, so rows that put a stanza after it add one.
const QByteArray kOurs =
    "library=/opt/kelvanor/lib/kelvanor-pkcs11-64.so\nname=Kelvanor (64 bits)\nNSS=slotParams={}\n";

// A loaded profile of a folder, its warnings collected.
struct Loaded {
    ProfileSql profile;
    QStringList warnings;
    // Holds the answer of load(), which is false for a folder without a pkcs11.txt. An empty file
    // is enough to make it true.
    bool usable = false;
    Loaded(const QString& app, const QString& dir)
    {
        // Set before load(), so that warnings from the loading are collected as well. The sink
        // points at this object, which must therefore not be copied.
        profile.setWarningSink([this](const QString& text) { warnings << text; });
        // The 32-bit path comes before the 64-bit one. Both are strings, so the compiler would not
        // notice an exchange; compatibilityIni() would.
        usable = profile.load(app, dir, kModule32, kModule64);
    }
};

}  // namespace

// The tests work at three levels: withModule() and withoutModule() on plain bytes, a loaded
// profile on files in a private home, and createDb() with certutil as the outside judge. Functions
// whose names end in _data supply the rows for the test of the same name.
class ProfileTest : public QObject {
    Q_OBJECT
private slots:
    void compatibilityIni_data();
    void compatibilityIni();
    void everyVersionAttachesThroughPkcs11Txt_data();
    void everyVersionAttachesThroughPkcs11Txt();
    void attachedMeansALibraryLineOfThatPath_data();
    void attachedMeansALibraryLineOfThatPath();
    void withoutModule_data();
    void withoutModule();
    void attachThenDetachGivesTheFileBack_data();
    void attachThenDetachGivesTheFileBack();
    void integrateReplacesTheFileWhole();
    void removeModuleLeavesAFileWithoutTheModuleAlone();
    void refusedWrites_data();
    void refusedWrites();
    void linkInsideTheHomeIsWritten();
    void userJsPreferenceLine();
    void createDbMakesADatabaseNssReads();
    void createDbLeavesAnExistingDatabase();
    void createDbRefusesALinkOutOfTheHome();
    void lockOfARunningBrowser_data();
    void lockOfARunningBrowser();
};

// Each row is the content of compatibility.ini with the word size and main version expected from
// it. What can't be read falls back to 64 bits and version 0.
void ProfileTest::compatibilityIni_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("version");
    QTest::newRow("no compatibility.ini") << QByteArray() << 64 << 0;
    // The version is the number before the first dot, so 115.0.2 with its build stamps gives 115.
    QTest::newRow("Firefox ESR 115") << QByteArray(
                                            "[Compatibility]\nLastVersion=115.0.2_20230726201356/20230726201356\n"
                                            "LastOSABI=Linux_x86_64-gcc3\n")
                                     << 64 << 115;
    QTest::newRow("76.0.1") << QByteArray("[Compatibility]\nLastVersion=76.0.1\n") << 64 << 76;
    QTest::newRow("77.0") << QByteArray("[Compatibility]\nLastVersion=77.0\n") << 64 << 77;
    // Without a dot nothing counts as the main version: 77 alone gives 0, not 77.
    QTest::newRow("no dot in the version") << QByteArray("[Compatibility]\nLastVersion=77\n") << 64 << 0;
    QTest::newRow("not a number") << QByteArray("[Compatibility]\nLastVersion=abc.1\n") << 64 << 0;
    // The key counts only inside the Compatibility section, so this 90.0 is ignored.
    QTest::newRow("key outside the section") << QByteArray("LastVersion=90.0\n") << 64 << 0;
    QTest::newRow("32-bit Windows build")
        << QByteArray("[Compatibility]\nLastVersion=60.0\nLastOSABI=WINNT_x86-msvc\n") << 32 << 60;
    // x86_64 begins with x86, so a plain search for x86 would take this build for a 32-bit one and
    // choose the wrong module.
    QTest::newRow("64-bit Windows build")
        << QByteArray("[Compatibility]\nLastVersion=60.0\nLastOSABI=WINNT_x86_64-msvc\n") << 64 << 60;
}

void ProfileTest::compatibilityIni()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, bits);
    QFETCH(int, version);
    FakeHome home;
    const QString dir = home.addProfile(".mozilla/firefox", "a.default", QString());
    // The first row holds a null array and gets no file. An empty array that is not null would
    // give an empty file, which is another case.
    if (!ini.isNull()) QVERIFY(writeBytes(dir + "/compatibility.ini", ini));
    Loaded p("Firefox", dir);
    QVERIFY(p.usable);
    QCOMPARE(p.profile.bits, bits);
    QCOMPARE(p.profile.version, version);
    // The word size picks which of the two paths given to load() the profile will write and look
    // for.
    QCOMPARE(p.profile.pkcs11Path, bits == 32 ? kModule32 : kModule64);
    QCOMPARE(p.profile.dir, dir);
    QCOMPARE(p.profile.name(), QString("a.default"));
}

// The versions lie on both sides of 77, where the preference begins on other systems, and one
// carries the long build stamp. The expected result is the same for every row.
void ProfileTest::everyVersionAttachesThroughPkcs11Txt_data()
{
    QTest::addColumn<QString>("app");
    QTest::addColumn<QString>("lastVersion");
    QTest::newRow("Firefox 76.0.1") << "Firefox"
                                    << "76.0.1";
    QTest::newRow("Firefox 77.0") << "Firefox"
                                  << "77.0";
    QTest::newRow("Firefox ESR 153") << "Firefox"
                                     << "153.9.0_20261202012535/20261202012535";
    QTest::newRow("Thunderbird 128") << "Thunderbird"
                                     << "128.3.0";
}

// The preference that Firefox 77 and later take on macOS and Windows would attach
// nothing here: every profile gets the pkcs11.txt stanza, user.js stays as it is.
void ProfileTest::everyVersionAttachesThroughPkcs11Txt()
{
    QFETCH(QString, app);
    QFETCH(QString, lastVersion);
    FakeHome home;
    // The folder is the same for Thunderbird too; the application's name reaches the profile only
    // through load().
    const QString dir = home.addProfile(".mozilla/firefox", "p", lastVersion);
    // The preference is there and switched off, so a profile that took that way to attach would
    // have to change this file, and the comparison below would show it.
    const QByteArray userJs = "user_pref(\"security.osclientcerts.autoload\", false);\n";
    QVERIFY(writeBytes(dir + "/user.js", userJs));
    Loaded p(app, dir);
    QVERIFY(!p.profile.usesPreference());
    QVERIFY(!p.profile.integrated);
    QVERIFY(p.profile.integrate("Kelvanor (64 bits)", "slotParams={}"));
    QCOMPARE(readBytes(dir + "/pkcs11.txt"),
             internalStanza() + "\nlibrary=" + kModule64.toUtf8() + "\nname=Kelvanor (64 bits)\nNSS=slotParams={}\n");
    QCOMPARE(readBytes(dir + "/user.js"), userJs);
    // checkIntegrate() gives two answers: it returns whether the check could be made and puts the
    // finding in its argument. Both are tested, since a failed check must not pass for a detached
    // module.
    bool attached = false;
    QVERIFY(p.profile.checkIntegrate(attached));
    QVERIFY(attached);
    QVERIFY(p.profile.disintegrate());
    QCOMPARE(readBytes(dir + "/pkcs11.txt"), internalStanza());
    QVERIFY(p.profile.checkIntegrate(attached));
    QVERIFY(!attached);
    QVERIFY(p.warnings.isEmpty());
}

// Being usable and being attached are separate answers. A profile is attached only if a line with
// the library key holds exactly the path for its word size.
void ProfileTest::attachedMeansALibraryLineOfThatPath_data()
{
    QTest::addColumn<QByteArray>("pkcs11");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<bool>("attached");
    QTest::newRow("no pkcs11.txt") << QByteArray() << false << false;
    // This array is empty but not null, so the file is made with no bytes in it. That is enough
    // for a usable profile, unlike the row above, where the file is missing.
    QTest::newRow("empty pkcs11.txt") << QByteArray("") << true << false;
    QTest::newRow("the module") << internalStanza() + kOurs << true << true;
    // Spaces around the key and the value and the case of the key make no difference.
    QTest::newRow("spaces around the key") << QByteArray("  Library = " + kModule64.toUtf8() + " \n") << true << true;
    // The profile is a 64-bit one, so an entry for the 32-bit library does not count as its
    // module.
    QTest::newRow("the 32-bit module") << QByteArray("library=" + kModule32.toUtf8() + "\n") << true << false;
    // The wanted path is only the beginning of this one, so a test for a prefix or for contained
    // text would be wrong.
    QTest::newRow("a longer path") << QByteArray("library=" + kModule64.toUtf8() + ".old\n") << true << false;
    QTest::newRow("in a comment") << QByteArray("#library=" + kModule64.toUtf8() + "\n") << true << false;
    QTest::newRow("in another module's parameters")
        << QByteArray("library=/usr/lib/x.so\nparameters=see " + kModule64.toUtf8() + "\n") << true << false;
}

void ProfileTest::attachedMeansALibraryLineOfThatPath()
{
    QFETCH(QByteArray, pkcs11);
    QFETCH(bool, usable);
    QFETCH(bool, attached);
    FakeHome home;
    const QString dir = home.addProfile(".mozilla/firefox", "p", "115.0", pkcs11);
    Loaded p("Firefox", dir);
    QCOMPARE(p.usable, usable);
    QCOMPARE(p.profile.integrated, attached);
}

// Removal is wider than the test for being attached: it goes by the library's file name, in
// whatever folder and for either word size. Entries of other installations therefore go too,
// although they do not count as attached.
void ProfileTest::withoutModule_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray internal = internalStanza();
    const QByteArray other = otherStanza();
    const QByteArray ours32 = "library=/opt/kelvanor/lib/kelvanor-pkcs11-32.so\nname=Kelvanor (32 bits)\nNSS=x\n";
    // The empty line after the module goes with it, so the stanzas on both sides keep their usual
    // distance.
    QTest::newRow("between two other modules") << internal + kOurs + "\n" + other << internal + other;
    // With nothing after the module it is the empty line before it that goes, which undoes exactly
    // what an attach added.
    QTest::newRow("as attached, at the end") << internal + other + "\n" + kOurs << internal + other;
    QTest::newRow("first in the file") << kOurs + "\n" + internal << internal;
    QTest::newRow("both word sizes") << internal + "\n" + ours32 + "\n" + kOurs + "\n" + other
                                     << internal + "\n" + other;
    // The library line need not come first. The name line above it belongs to the same stanza and
    // must not be left behind alone.
    QTest::newRow("its name line first") << internal + "name=Kelvanor (64 bits)\nlibrary=/x/kelvanor-pkcs11-64.so\n\n" +
                                                other
                                         << internal + other;
    // No empty line parts the two modules, so the second library line has to mark where the new
    // block starts. The name A stays, and the empty line after the removed block now ends the
    // first stanza.
    QTest::newRow("glued to the stanza before it")
        << QByteArray("library=/usr/lib/a.so\nname=A\nlibrary=/x/kelvanor-pkcs11.so\nname=K\n\n") + other
        << QByteArray("library=/usr/lib/a.so\nname=A\n\n") + other;
    // Line ends are kept as found. A carriage return must neither hide the file name nor keep an
    // empty line from counting as empty.
    QTest::newRow("CRLF line ends") << QByteArray(
                                           "library=\r\nname=NSS\r\n\r\nlibrary=/x/kelvanor-pkcs11.so\r\n"
                                           "name=K\r\n\r\nlibrary=/y.so\r\nname=Y\r\n\r\n")
                                    << QByteArray("library=\r\nname=NSS\r\n\r\nlibrary=/y.so\r\nname=Y\r\n\r\n");
    // The last line of the module has no line end. It is removed all the same, along with the
    // empty line before it, so one byte of the internal stanza's end goes.
    QTest::newRow("no line end at the end") << internal + kOurs.chopped(1) << internal.chopped(1);
    QTest::newRow("only the module") << kOurs << QByteArray("");
}

void ProfileTest::withoutModule()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    // Starts as the opposite of the expected value, so the check fails if withoutModule() leaves
    // the flag alone.
    bool changed = false;
    QCOMPARE(ProfileSql::withoutModule(text, &changed), expected);
    QVERIFY(changed);
}

// None of these texts has a block of the module, which makes each one usable both for the case
// without a change and for the round trip.
void ProfileTest::attachThenDetachGivesTheFileBack_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("as Firefox writes it") << internalStanza() + otherStanza("A") + otherStanza("B");
    // Attaching puts an empty line after this text. Detaching has to take back just that one and
    // leave the line end after NSS Internal.
    QTest::newRow("no empty line at the end") << QByteArray("library=\nname=NSS Internal\n");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("comments and CRLF") << QByteArray("# by hand\r\nlibrary=/a.so\r\nname=A\r\n\r\n");
    // The folder and the name value resemble the module's, but the library's file name is
    // other.so, and that name decides.
    QTest::newRow("a module block of ours is not among them")
        << QByteArray("library=/usr/lib/kelvanor/other.so\nname=kelvanor-pkcs\n\n");
}

// Without a block of the suite's module nothing changes; with the module attached
// and detached again the file is what it was, byte for byte.
void ProfileTest::attachThenDetachGivesTheFileBack()
{
    QFETCH(QByteArray, text);
    bool changed = true;
    QCOMPARE(ProfileSql::withoutModule(text, &changed), text);
    QVERIFY(!changed);
    const QByteArray attached = ProfileSql::withModule(text, kModule64, "Kelvanor (64 bits)", "slotParams={}");
    // The new stanza goes at the end, so the existing text remains an untouched beginning.
    QVERIFY(attached.startsWith(text));
    QVERIFY(ProfileSql::namesModule(attached, kModule64));
    QCOMPARE(ProfileSql::withoutModule(attached, &changed), text);
    QVERIFY(changed);
}

void ProfileTest::integrateReplacesTheFileWhole()
{
    FakeHome home;
    // An entry of the module at another path (an older installation) goes in the same write.
    const QByteArray stale = "library=/usr/lib/kelvanor/kelvanor-pkcs11-64.so\nname=Kelvanor (64 bits)\n";
    const QString dir =
        home.addProfile(".mozilla/firefox", "p", "115.0", internalStanza() + stale + "\n" + otherStanza());
    const QString file = dir + "/pkcs11.txt";
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
    // The inode tells whether the file was replaced or written in place. With a rename, whoever
    // opens the file finds the old text or the new one, not half of one.
    const ino_t before = browsers::inode(file);
    // Hidden names are listed too, since a temporary file may begin with a dot.
    const QStringList entries = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    Loaded p("Firefox", dir);
    // The stale entry has the right file name in another folder, so it does not count as attached,
    // and integrate() has to write.
    QVERIFY(!p.profile.integrated);
    QVERIFY(p.profile.integrate("Kelvanor (64 bits)", "slotParams={0x0=[slotFlags=PublicCerts]}"));
    // The stale stanza is gone and the new one stands at the end, not in the old one's place.
    QCOMPARE(readBytes(file), internalStanza() + otherStanza() + "\nlibrary=" + kModule64.toUtf8() +
                                  "\nname=Kelvanor (64 bits)\nNSS=slotParams={0x0=[slotFlags=PublicCerts]}\n");
    QVERIFY(browsers::inode(file) != before);  // a new file renamed over the old one
    // The replacement has to carry the permissions of the file it replaces, set to 0600 above.
    QCOMPARE(browsers::mode(file), mode_t(0600));
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), entries);  // none left over
    // A value that would end its line and begin another is not written.
    QVERIFY(p.profile.removeModule());
    QVERIFY(!p.profile.integrate("Kelvanor\nlibrary=/tmp/evil.so", "x"));
    QVERIFY(!readBytes(file).contains("evil"));
}

// Having nothing to remove is a success. The same inode shows that the file was not even replaced
// by an equal copy.
void ProfileTest::removeModuleLeavesAFileWithoutTheModuleAlone()
{
    FakeHome home;
    const QString dir = home.addProfile(".mozilla/firefox", "p", "115.0", internalStanza() + otherStanza());
    const QString file = dir + "/pkcs11.txt";
    const ino_t before = browsers::inode(file);
    Loaded p("Firefox", dir);
    QVERIFY(p.profile.removeModule());
    QCOMPARE(browsers::inode(file), before);
    QCOMPARE(readBytes(file), internalStanza() + otherStanza());
    QVERIFY(p.warnings.isEmpty());
}

// The kind selects how the test prepares the profile. A new kind needs its own branch there,
// because any unknown word ends in the folder link case.
void ProfileTest::refusedWrites_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("read-only pkcs11.txt") << "read-only";
    QTest::newRow("pkcs11.txt a link") << "file link";
    QTest::newRow("profile folder a link out of the home") << "folder link";
}

// Each refusal warns with the file's path, answers false and leaves every file as it
// was: removeModule too (it does not report a module as gone that is still there).
void ProfileTest::refusedWrites()
{
    QFETCH(QString, kind);
    // Both directions are tried: with the module present its removal is refused, and without it
    // the attach is.
    for (const bool attached : {true, false}) {
        FakeHome home;
        QTemporaryDir outside;
        const QByteArray text = attached ? internalStanza() + kOurs : internalStanza();
        QString dir = home.addProfile(".mozilla/firefox", "p", "115.0", text);
        QString target = dir + "/pkcs11.txt";
        if (kind == "read-only") {
            // The write replaces the file by a rename, which a writable folder would allow even
            // for a read-only file. The refusal must therefore come from a check of the file
            // itself.
            QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::ReadGroup));
        } else if (kind == "file link") {
            // The link points to a file inside the home, so it is refused for being a link and not
            // for where it leads.
            target = home.path() + "/elsewhere.txt";
            QVERIFY(writeBytes(target, text));
            QVERIFY(QFile::remove(dir + "/pkcs11.txt"));
            QVERIFY(QFile::link(target, dir + "/pkcs11.txt"));
        } else {
            // The folder makes way for a link of the same name. The target is set to the real file
            // outside, so that the last comparison reads the file that a wrong write would have
            // changed.
            QVERIFY(QDir(dir).removeRecursively());
            QVERIFY(writeBytes(outside.path() + "/pkcs11.txt", text));
            QVERIFY(QFile::link(outside.path(), dir));
            target = outside.path() + "/pkcs11.txt";
        }
        Loaded p("Firefox", dir);
        QVERIFY(p.usable);
        // A pkcs11.txt that is a link is not read at all: nothing counts as attached.
        QCOMPARE(p.profile.integrated, attached && kind != "file link");
        if (attached)
            QVERIFY(!p.profile.removeModule());
        else
            QVERIFY(!p.profile.integrate("Kelvanor (64 bits)", "x"));
        // The warning names the path inside the profile folder, not the target of the link, and
        // there is exactly one.
        QCOMPARE(p.warnings, QStringList{"Nie można zapisać pliku: " + dir + "/pkcs11.txt"});
        QCOMPARE(readBytes(target), text);
    }
}

// The counterpart of the folder link case above: a linked profile folder is accepted as long as it
// leads to a place inside the home. The text is then found in the real folder.
void ProfileTest::linkInsideTheHomeIsWritten()
{
    FakeHome home;
    const QString real = home.addProfile(".mozilla/firefox", "real", "115.0");
    const QString dir = home.path() + "/.mozilla/firefox/linked";
    QVERIFY(QFile::link(real, dir));
    Loaded p("Firefox", dir);
    QVERIFY(p.profile.integrate("Kelvanor (64 bits)", "x"));
    QVERIFY(ProfileSql::namesModule(readBytes(real + "/pkcs11.txt"), kModule64));
    QVERIFY(p.warnings.isEmpty());
}

void ProfileTest::userJsPreferenceLine()
{
    FakeHome home;
    const QString dir = home.addProfile(".mozilla/firefox", "p", "115.0");
    // Besides the old setting there are an empty line and a comment that mentions the preference,
    // to show what becomes of them.
    QVERIFY(writeBytes(dir + "/user.js",
                       "user_pref(\"a\", 1);\n\n"
                       "user_pref(\"security.osclientcerts.autoload\", false);\n"
                       "// security.osclientcerts.autoload was set by hand\n"
                       "user_pref(\"b\", \"x\");\n"));
    Loaded p("Firefox", dir);
    QVERIFY(p.profile.userjsSetValue("security.osclientcerts.autoload", "true"));
    // Every line that mentions the preference is gone, the comment included, and so is the empty
    // line. The new setting stands last, where it wins, as a later user_pref line overrides an
    // earlier one.
    QCOMPARE(readBytes(dir + "/user.js"), QByteArray("user_pref(\"a\", 1);\nuser_pref(\"b\", \"x\");\n"
                                                     "user_pref(\"security.osclientcerts.autoload\", true);\n"));
    const QString fresh = home.addProfile(".mozilla/firefox", "q", "115.0");
    Loaded q("Firefox", fresh);
    // The value goes in as it is given, without quotes, which makes it a boolean here. With no
    // user.js yet, the file is made with this one line.
    QVERIFY(q.profile.userjsSetValue("security.osclientcerts.autoload", "false"));
    QCOMPARE(readBytes(fresh + "/user.js"), QByteArray("user_pref(\"security.osclientcerts.autoload\", false);\n"));
}

void ProfileTest::createDbMakesADatabaseNssReads()
{
    FakeHome home;
    const QString dir = home.path() + "/.pki/nssdb";
    // The path ends in a slash, which must make no difference, and .pki does not exist yet, so two
    // folders have to be made.
    QVERIFY(Profile::createDb(dir + "/"));
    for (const QString& file : QStringList{"pkcs11.txt", "key4.db", "cert9.db"})
        QVERIFY2(QFileInfo::exists(dir + "/" + file), qPrintable(file));
    // The database can hold private keys, so only the owner may enter. The mode is checked on .pki
    // as well, because that folder is made by the same call.
    QCOMPARE(browsers::mode(dir), mode_t(0700));
    QCOMPARE(browsers::mode(home.path() + "/.pki"), mode_t(0700));
    QString out;
    QCOMPARE(browsers::runProgram("/usr/bin/certutil", {"-L", "-d", "sql:" + dir}, &out), 0);
    QVERIFY2(!out.contains("needs user init"), qPrintable(out));  // an empty password, as certutil -N makes
    // The new folder loads like a browser profile. It has no compatibility.ini, hence version 0.
    Loaded p("Chrome, Chromium, Edge", dir);
    QVERIFY(p.usable);
    QCOMPARE(p.profile.version, 0);
}

void ProfileTest::createDbLeavesAnExistingDatabase()
{
    FakeHome home;
    const QString dir = home.path() + "/db";
    QVERIFY(QDir().mkpath(dir));
    // Each file holds just its own name, which is no valid database. The call succeeds because the
    // files are there, and any attempt to make them again would show in the bytes.
    for (const QString& file : QStringList{"pkcs11.txt", "key4.db", "cert9.db"})
        QVERIFY(writeBytes(dir + "/" + file, file.toUtf8()));
    QVERIFY(Profile::createDb(dir));
    for (const QString& file : QStringList{"pkcs11.txt", "key4.db", "cert9.db"})
        QCOMPARE(readBytes(dir + "/" + file), file.toUtf8());
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

void ProfileTest::createDbRefusesALinkOutOfTheHome()
{
    // The database folder a link, or a folder above it that is still to be made.
    for (const QString& link : {QString("/.pki/nssdb"), QString("/.pki")}) {
        FakeHome home;
        QTemporaryDir outside;
        QVERIFY(QDir().mkpath(home.path() + "/.pki"));
        // In the second case .pki itself has to become the link, so the folder just made is
        // removed first. In the first case it stays, and only nssdb inside it is a link.
        if (link == "/.pki") QVERIFY(QDir(home.path() + "/.pki").removeRecursively());
        QVERIFY(QFile::link(outside.path(), home.path() + link));
        QVERIFY2(!Profile::createDb(home.path() + "/.pki/nssdb"), qPrintable(link));
        // An empty folder outside shows that the refusal came before anything was made through the
        // link, not after a failed start.
        QVERIFY(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }
}

// There are two signs of a running browser: a lock held on .parentlock, and a link called lock
// whose target names a process. What a crash leaves behind must not count, or the profile would
// stay closed to changes.
void ProfileTest::lockOfARunningBrowser_data()
{
    QTest::addColumn<QString>("lock");
    QTest::addColumn<bool>("locked");
    QTest::newRow("no lock files") << "none" << false;
    QTest::newRow(".parentlock held by a process") << "held" << true;
    QTest::newRow(".parentlock left behind") << "file" << false;
    QTest::newRow("lock link naming a live process") << "live link" << true;
    QTest::newRow("lock link of a crashed browser") << "dead link" << false;
}

void ProfileTest::lockOfARunningBrowser()
{
    QFETCH(QString, lock);
    QFETCH(bool, locked);
    FakeHome home;
    const QString dir = home.addProfile(".mozilla/firefox", "p", "115.0");
    // Declared outside the branches, so that the lock is still held when isLocked() is asked at
    // the end.
    std::unique_ptr<browsers::LockHolder> holder;
    if (lock == "held") {
        holder = std::make_unique<browsers::LockHolder>(dir + "/.parentlock");
        QVERIFY(holder->isHeld());
    } else if (lock == "file") {
        QVERIFY(writeBytes(dir + "/.parentlock", ""));
    } else if (lock != "none") {
        // A process that is gone: a child that has ended and been reaped.
        QProcess gone;
        gone.start("/bin/sh", {"-c", "exit 0"});
        QVERIFY(gone.waitForStarted());
        // The process ID is read before waiting for the end, because QProcess reports 0 once the
        // program is no longer running.
        const qint64 dead = gone.processId();
        QVERIFY(gone.waitForFinished());
        // The test's own process is certain to be alive during the check, so its ID serves as that
        // of a running browser.
        const qint64 pid = lock == "live link" ? qint64(::getpid()) : dead;
        // The target is an address and a process ID, not a path, so the link leads nowhere. A test
        // for existence that follows links would miss it; the link's text has to be read.
        QVERIFY(QFile::link(QString("127.0.0.1:+%1").arg(pid), dir + "/lock"));
    }
    Loaded p("Firefox", dir);
    QCOMPARE(p.profile.isLocked(), locked);
}

// Starts a Qt application and runs the slots in their declared order, each one that has a _data
// function once per row.
QTEST_MAIN(ProfileTest)
#include "profile_test.moc"
