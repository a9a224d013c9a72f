// Browser profile files and folders that are not what they seem, in a private home:
// each profile file (profiles.ini, pkcs11.txt, compatibility.ini, user.js) as a link,
// a dangling link, a FIFO, a huge file, a link to /dev/zero, a folder or another
// user's file is refused at once (no wait, no memory, nothing written outside), and
// the profile folders of a profiles.ini follow one rule (relative ones stay in their
// profiles folder, every one really lies in the home).
#include <QElapsedTimer>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "app.h"
#include "browsers_test.h"
#include "integrator.h"
#include "profile.h"

using browsers::FakeHome;
using browsers::readBytes;
using browsers::writeBytes;

namespace {

// What a case puts where a profile file should be.
enum class Odd { Link, DanglingLink, Fifo, Huge, DevZero, Folder, NotOwned };

// Puts the odd thing at path; victim is a file outside the profile a link may name.
bool plant(Odd odd, const QString& path, const QString& victim)
{
    const QByteArray p = QFile::encodeName(path);
    QFile::remove(path);
    switch (odd) {
        case Odd::Link: return QFile::link(victim, path);
        case Odd::DanglingLink: return QFile::link(victim + ".missing", path);
        case Odd::Fifo: return ::mkfifo(p.constData(), 0600) == 0;
        case Odd::Huge: {
            // Sparse: 300 MiB that take no disk.
            QFile f(path);
            return f.open(QIODevice::WriteOnly) && f.resize(qint64(300) << 20);
        }
        case Odd::DevZero: return QFile::link("/dev/zero", path);
        case Odd::Folder: return QDir().mkpath(path);
        case Odd::NotOwned: return writeBytes(path, "[x]\n") && ::chown(p.constData(), 65534, 65534) == 0;
    }
    return false;
}

struct Fixture {
    Integrator integrator{App::instance()};
    QStringList warnings;
    Fixture()
    {
        integrator.setWarningSink([this](const QString& text) { warnings << text; });
    }
};

qint64 peakKiB()
{
    const QByteArray status = readBytes("/proc/self/status");
    const int at = status.indexOf("VmHWM:");
    return status.mid(at + 6, status.indexOf('\n', at) - at - 6).trimmed().split(' ').value(0).toLongLong();
}

}  // namespace

Q_DECLARE_METATYPE(Odd)

class FilesTest : public QObject {
    Q_OBJECT
private slots:
    void oddProfileFiles_data();
    void oddProfileFiles();
    void profileFolderRule_data();
    void profileFolderRule();
};

void FilesTest::oddProfileFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<Odd>("odd");
    const struct {
        const char* name;
        Odd odd;
    } odds[] = {{"link", Odd::Link},         {"dangling link", Odd::DanglingLink}, {"FIFO", Odd::Fifo},
                {"huge", Odd::Huge},         {"/dev/zero", Odd::DevZero},          {"folder", Odd::Folder},
                {"not owned", Odd::NotOwned}};
    for (const char* file : {"profiles.ini", "pkcs11.txt", "compatibility.ini", "user.js"})
        for (const auto& o : odds) QTest::newRow(QByteArray(file) + ", " + o.name) << QString(file) << o.odd;
}

void FilesTest::oddProfileFiles()
{
    QFETCH(QString, file);
    QFETCH(Odd, odd);
    if (odd == Odd::NotOwned && ::geteuid() != 0) QSKIP("another user's file needs root to make");
    FakeHome home;
    const QString profile = home.addProfile(".mozilla/firefox", "abc.default");
    const QString victim = home.path() + "/../" + QFileInfo(home.path()).fileName() + "-victim";
    QVERIFY(writeBytes(victim, "victim\n"));
    const QString at = file == "profiles.ini" ? home.path() + "/.mozilla/firefox/profiles.ini" : profile + "/" + file;
    QVERIFY(plant(odd, at, victim));
    const qint64 startKiB = peakKiB();

    QElapsedTimer t;
    t.start();
    QString reason;
    QVERIFY(Profile::readProfileFile(at, &reason).isNull());
    if (odd == Odd::DanglingLink || odd == Odd::Link || odd == Odd::DevZero)
        QCOMPARE(reason, QString("a link"));
    else
        QVERIFY(!reason.isEmpty());

    // The whole round the applications make: list, attach, detach. A pkcs11.txt
    // whose text is not known is never replaced: attaching warns.
    Fixture f;
    f.integrator.findProfiles("Firefox");
    const bool listed = f.integrator.profiles.contains(profile);
    QCOMPARE(listed, file != "profiles.ini" && !(file == "pkcs11.txt" && odd == Odd::DanglingLink));
    if (listed) {
        f.integrator.integrate("Firefox");
        f.integrator.disintegrate("Firefox");
    }
    if (listed && file == "pkcs11.txt")
        QCOMPARE(f.warnings, QStringList{"Nie można zapisać pliku: " + at.toHtmlEscaped()});
    else
        QCOMPARE(f.warnings, QStringList());
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    QVERIFY(peakKiB() - startKiB < 64 * 1024);
    QCOMPARE(readBytes(victim), QByteArray("victim\n"));
    QVERIFY(!QFileInfo::exists(victim + ".missing"));
    QFile::remove(victim);
}

void FilesTest::profileFolderRule_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("isRelative");
    QTest::addColumn<bool>("used");
    QTest::addColumn<QString>("refusal");
    // HOME/.mozilla/firefox holds profiles.ini; "@" is the home, "%" a folder outside it.
    QTest::newRow("relative") << "abc.default"
                              << "1" << true << "";
    QTest::newRow("relative, up and back in") << "../firefox/abc.default"
                                              << "1" << true << "";
    QTest::newRow("relative, ../ out of the profiles folder") << "../../work"
                                                              << "1" << false << "it leaves its profiles folder";
    QTest::newRow("relative, ../../.. to the root") << "../../../../../../.."
                                                    << "1" << false << "it leaves its profiles folder";
    QTest::newRow("absolute inside the home") << "@/work"
                                              << "0" << true << "";
    QTest::newRow("absolute outside the home") << "%"
                                               << "0" << false << "outside the home";
    QTest::newRow("absolute, the home itself") << "@"
                                               << "0" << false << "outside the home";
    QTest::newRow("relative link out of the home") << "out.link"
                                                   << "1" << false << "a link out of the home";
    QTest::newRow("absolute link out of the home") << "@/.mozilla/firefox/out.link"
                                                   << "0" << false << "a link out of the home";
    QTest::newRow("relative link inside the home") << "in.link"
                                                   << "1" << true << "";
    QTest::newRow("a file, not a folder") << "plain.file"
                                          << "1" << false << "not a folder";
    QTest::newRow("gone") << "gone.default"
                          << "1" << false << "missing";
}

void FilesTest::profileFolderRule()
{
    QFETCH(QString, path);
    QFETCH(QString, isRelative);
    QFETCH(bool, used);
    QFETCH(QString, refusal);
    FakeHome home;
    const QString root = home.path() + "/.mozilla/firefox";
    home.addProfile(".mozilla/firefox", "abc.default");
    QTemporaryDir outside;
    QVERIFY(QDir().mkpath(home.path() + "/work"));
    QVERIFY(QFile::link(outside.path(), root + "/out.link"));
    QVERIFY(QFile::link(home.path() + "/work", root + "/in.link"));
    QVERIFY(writeBytes(root + "/plain.file", "x"));
    QString entry = path;
    entry.replace("@", home.path()).replace("%", outside.path());
    QVERIFY(writeBytes(root + "/profiles.ini",
                       "[Profile0]\nName=case\nIsRelative=" + isRelative.toUtf8() + "\nPath=" + entry.toUtf8() + "\n"));
    const QString dir = QDir::cleanPath(isRelative == "1" ? root + "/" + entry : entry);
    QCOMPARE(Integrator::profileDirRefusal(root, dir, isRelative == "1"), refusal);
    QCOMPARE(Integrator::profileDirs("Firefox"), used ? QStringList{dir} : QStringList());
}

QTEST_MAIN(FilesTest)
#include "files_test.moc"
