// The settings file when something else stands at its path: a link (to a victim
// file), a dangling link, a FIFO, a folder, another user's file, a huge file. Each is
// moved aside with a warning in the log and a new owner-only file made; nothing is
// written through a link, nothing waits on a FIFO, the store works on.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "paths/paths.h"
#include "settings.h"

namespace {

QStringList& logged()
{
    static QStringList lines;
    return lines;
}

void collect(QtMsgType, const QMessageLogContext&, const QString& text)
{
    logged() << text;
}

QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A start as a program makes one: a store opened, a value set and written; what it held after,
// its file ("" for one in memory), how long it took, and the log lines meanwhile in logged().
struct Start {
    QString value, file;
    qint64 ms = 0;
};
Start startStore()
{
    logged().clear();
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    QElapsedTimer t;
    t.start();
    Start out;
    {
        Settings s;
        s.setValue("language", "en");
        s.sync();
        out.value = s.value("language").toString();
        out.file = s.fileName();
    }
    out.ms = t.elapsed();
    qInstallMessageHandler(previous);
    return out;
}

}  // namespace

class SettingsFilesTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { kelvanor::paths::setRoot(""); }
    void oddFileIsMovedAside_data();
    void oddFileIsMovedAside();
    void aLockFileLeftBehindHoldsNoStartForLong_data();
    void aLockFileLeftBehindHoldsNoStartForLong();
    void aFolderTheWalkRefusesKeepsNothingOnDisk_data();
    void aFolderTheWalkRefusesKeepsNothingOnDisk();
};

void SettingsFilesTest::oddFileIsMovedAside_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("link to a victim file") << "link"
                                           << "a link";
    QTest::newRow("dangling link") << "dangling"
                                   << "a link";
    QTest::newRow("FIFO") << "fifo"
                          << "not a regular file";
    QTest::newRow("folder") << "folder"
                            << "a folder";
    QTest::newRow("another user's file") << "foreign"
                                         << "owned by user 65534";
    QTest::newRow("huge") << "huge"
                          << "more than a settings file holds";
    QTest::newRow("the user's own file") << "own"
                                         << "";
}

void SettingsFilesTest::oddFileIsMovedAside()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    if (kind == "foreign" && ::geteuid() != 0) QSKIP("another user's file needs root to make");
    QTemporaryDir root;
    kelvanor::paths::setRoot(root.path().toStdString());
    const QString path = Settings::defaultPath();
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    const QString victim = root.filePath("victim.txt");
    QVERIFY(write(victim, "victim\n"));
    const QByteArray p = QFile::encodeName(path);
    if (kind == "link") QVERIFY(QFile::link(victim, path));
    if (kind == "dangling") QVERIFY(QFile::link(root.filePath("nowhere.ini"), path));
    if (kind == "fifo") QVERIFY(::mkfifo(p.constData(), 0600) == 0);
    if (kind == "folder") QVERIFY(QDir().mkpath(path + "/inner"));
    if (kind == "foreign") QVERIFY(write(path, "[General]\ntheme=dark\n") && ::chown(p.constData(), 65534, 65534) == 0);
    if (kind == "huge") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(qint64(2) << 30));  // sparse
    }
    if (kind == "own") QVERIFY(write(path, "[General]\ntheme=dark\nGUID=" + QByteArray(64, 'a') + "\n"));

    const Start start = startStore();
    QCOMPARE(start.value, QString("en"));
    QVERIFY2(start.ms < 5000, qPrintable(QString::number(start.ms)));

    // A new regular file of the user, owner-only, with the values and an identifier.
    struct stat st;
    QVERIFY(::lstat(p.constData(), &st) == 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(st.st_uid, ::geteuid());
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    const QByteArray text = read(path);
    QVERIFY(text.contains("language=en"));
    QVERIFY(text.contains("GUID="));
    QCOMPARE(read(victim), QByteArray("victim\n"));
    QVERIFY(!QFileInfo::exists(root.filePath("nowhere.ini")));

    const QStringList aside = QDir(QFileInfo(path).absolutePath())
                                  .entryList({"config.ini.unusable-*"}, QDir::System | QDir::AllEntries | QDir::Hidden);
    int warnings = 0;
    for (const QString& line : logged()) warnings += line.contains("moved aside") ? 1 : 0;
    if (reason.isEmpty()) {
        QVERIFY(aside.isEmpty());
        QCOMPARE(warnings, 0);
        QVERIFY(text.contains("theme=dark"));
        QVERIFY(text.contains("GUID=" + QByteArray(64, 'a')));
        return;
    }
    // What stood there is kept, as it was, under its new name.
    QCOMPARE(aside.size(), 1);
    struct stat old;
    QVERIFY(::lstat(QFile::encodeName(QFileInfo(path).absolutePath() + "/" + aside[0]).constData(), &old) == 0);
    if (kind == "link" || kind == "dangling") QVERIFY(S_ISLNK(old.st_mode));
    if (kind == "fifo") QVERIFY(S_ISFIFO(old.st_mode));
    if (kind == "folder") QVERIFY(S_ISDIR(old.st_mode));
    QCOMPARE(warnings, 1);
    bool said = false;
    for (const QString& line : logged()) said = said || (line.contains("moved aside") && line.contains(reason));
    QVERIFY2(said, qPrintable(logged().join('\n')));
}

// The store's lock file ("config.ini.lock", QLockFile, which QSettings waits on without a time
// limit) as it may be found: in a folder only the user can write, QLockFile takes one whose
// process has ended as stale at once; anything else at its name (a folder, a link, another
// user's file, which QLockFile could wait on for good) is moved aside. Each start is quick.
void SettingsFilesTest::aLockFileLeftBehindHoldsNoStartForLong_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a fresh lock of a process that has ended") << "ended";
    QTest::newRow("a folder") << "folder";
    QTest::newRow("a link") << "link";
    QTest::newRow("another user's fresh lock of a running process") << "foreign";
}

void SettingsFilesTest::aLockFileLeftBehindHoldsNoStartForLong()
{
    QFETCH(QString, kind);
    if (kind == "foreign" && ::geteuid() != 0) QSKIP("another user's file needs root to make");
    QTemporaryDir root;
    kelvanor::paths::setRoot(root.path().toStdString());
    const QString path = Settings::defaultPath(), lock = path + ".lock";
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    // What QLockFile writes: the holder's process id, its program's name and the host's name.
    const auto lockText = [](qint64 pid) {
        return QByteArray::number(pid) + "\nkelvanor-manager\n" + QSysInfo::machineHostName().toUtf8() + "\n";
    };
    if (kind == "ended") {
        QProcess ended;
        ended.start("/bin/true", QStringList());
        QVERIFY(ended.waitForFinished());
        QVERIFY(write(lock, lockText(ended.processId() > 0 ? ended.processId() : 999999)));
    }
    if (kind == "folder") QVERIFY(QDir().mkpath(lock + "/inner"));
    if (kind == "link") QVERIFY(QFile::link(root.filePath("elsewhere"), lock));
    if (kind == "foreign") {
        QVERIFY(write(lock, lockText(QCoreApplication::applicationPid())));
        QVERIFY(::chown(QFile::encodeName(lock).constData(), 65534, 65534) == 0);
    }
    const Start start = startStore();
    QVERIFY2(start.ms < 5000, qPrintable(QString::number(start.ms)));
    QCOMPARE(start.file, path);
    QVERIFY(read(path).contains("language=en"));
    QVERIFY(!QFileInfo::exists(root.filePath("elsewhere")));
}

// A settings folder paths' walk refuses (a step open to others or another user's, a link):
// the values are kept in memory, nothing is written there, and the log names the step and why.
void SettingsFilesTest::aFolderTheWalkRefusesKeepsNothingOnDisk_data()
{
    QTest::addColumn<QString>("arrange");
    QTest::addColumn<QString>("said");
    QTest::addColumn<bool>("needsRoot");
    QTest::newRow("the folder above open to all") << "mkdir -m 777 .config"
                                                  << "~/.config is writable by others" << false;
    QTest::newRow("a link for the settings folder") << "mkdir .config elsewhere && ln -s ../elsewhere .config/kelvanor"
                                                    << "~/.config/kelvanor is a link" << false;
    QTest::newRow("another user's folder, open to all, with a fresh lock")
        << "mkdir -p .config/kelvanor && echo 1 > .config/kelvanor/config.ini.lock && chmod 777 .config/kelvanor && "
           "chown -R 65534:65534 .config/kelvanor"
        << "~/.config/kelvanor is another user's (nobody)" << true;
}

void SettingsFilesTest::aFolderTheWalkRefusesKeepsNothingOnDisk()
{
    QFETCH(QString, arrange);
    QFETCH(QString, said);
    QFETCH(bool, needsRoot);
    if (needsRoot && ::geteuid() != 0) QSKIP("another user's folder needs root to make");
    QTemporaryDir root;
    QCOMPARE(QProcess::execute("/bin/sh", {"-c", "cd '" + root.path() + "' && " + arrange}), 0);
    kelvanor::paths::setRoot(root.path().toStdString());
    const auto listing = [&] {
        QProcess ls;
        ls.start("/bin/sh", {"-c", "cd '" + root.path() + "' && ls -laR --time-style=+"});
        return ls.waitForFinished() ? ls.readAllStandardOutput() : QByteArray();
    };
    const QByteArray before = listing();
    const Start start = startStore();
    QCOMPARE(start.value, QString("en"));
    QCOMPARE(start.file, QString());
    QVERIFY2(start.ms < 5000, qPrintable(QString::number(start.ms)));
    QCOMPARE(listing(), before);
    bool told = false;
    for (const QString& line : logged())
        told = told || (line.contains("settings folder refused") && line.contains(said));
    QVERIFY2(told, qPrintable(logged().join('\n')));
}

QTEST_MAIN(SettingsFilesTest)
#include "settings_files_test.moc"
