// Qt's and Mesa's caches of compiled code (appcommon/caches.h): each in a folder of the suite's
// cache folder that paths' walk accepts, made 0700 whatever the umask, or off; what a cache
// holds that is not a regular file of the user's with one name (a link, a FIFO, a hard link,
// another user's file) removed before Qt or Mesa may read it, everything when a walk narrowed a
// folder on the way; and the variables set for this process alone: a program it starts gets them
// as they were given, and a cache the user pointed elsewhere is left alone.
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "caches.h"
#include "common.h"
#include "os.h"
#include "paths/paths.h"
#include "testutil.h"

namespace {

constexpr const char* kVariables[] = {"QML_DISK_CACHE_PATH", "QML_DISABLE_DISK_CACHE", "MESA_SHADER_CACHE_DIR",
                                      "MESA_SHADER_CACHE_DISABLE"};

mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

bool exists(const QString& path)
{
    return modeOf(path) != 0;
}

bool run(const QString& command)
{
    return QProcess::execute("/bin/sh", {"-c", command}) == 0;
}

QString q(const QString& path)
{
    return "'" + path + "'";
}

// The four variables as they are now, "-" for one not set.
QStringList variables()
{
    QStringList out;
    for (const char* v : kVariables) out << (qEnvironmentVariableIsSet(v) ? QString::fromLocal8Bit(qgetenv(v)) : "-");
    return out;
}

}  // namespace

class CachesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup() { kelvanor::paths::setRoot(""); }
    void eachCacheInASoundFolderOrOff_data();
    void eachCacheInASoundFolderOrOff();
    void whatACacheMayNotHoldIsRemoved();
    void aNarrowedCacheFolderIsEmptied();
    void childrenGetTheVariablesAsGiven();
    void aCacheTheUserPointsElsewhereIsLeftAlone();
};

void CachesTest::initTestCase()
{
    // The test's own run names Mesa's cache folder: here the program decides.
    for (const char* v : kVariables) qunsetenv(v);
    ::umask(002);  // folders are made 0700 whatever the umask
}

void CachesTest::eachCacheInASoundFolderOrOff_data()
{
    QTest::addColumn<QString>("arrange");  // a shell command in the root, before the start
    QTest::addColumn<bool>("on");
    QTest::addColumn<bool>("needsRoot");
    QTest::newRow("a fresh home") << "true" << true << false;
    QTest::newRow("the folders as an earlier start left them") << "mkdir -p .cache/kelvanor/qmlcache" << true << false;
    QTest::newRow("the cache folder open to all") << "mkdir -m 777 .cache" << false << false;
    QTest::newRow("a link for the suite's cache folder")
        << "mkdir -p .cache elsewhere && ln -s ../elsewhere .cache/kelvanor" << false << false;
    QTest::newRow("another user's suite folder")
        << "mkdir -p .cache/kelvanor/qmlcache && touch .cache/kelvanor/qmlcache/x.qmlc && "
           "chmod -R 777 .cache/kelvanor && chown -R 65534:65534 .cache/kelvanor"
        << false << true;
}

void CachesTest::eachCacheInASoundFolderOrOff()
{
    QFETCH(QString, arrange);
    QFETCH(bool, on);
    QFETCH(bool, needsRoot);
    if (needsRoot && ::geteuid() != 0) QSKIP("another user's folder needs root to make");
    QTemporaryDir root;
    QVERIFY(run("cd " + q(root.path()) + " && " + arrange));
    kelvanor::paths::setRoot(root.path().toStdString());
    const QStringList before =
        QDir(root.path() + "/.cache/kelvanor").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    Caches::prepare();
    const QString cache = root.path() + "/.cache/kelvanor";
    QVERIFY(QCoreApplication::testAttribute(Qt::AA_DisableShaderDiskCache));
    if (on) {
        QCOMPARE(variables(), (QStringList{cache + "/qmlcache/", "-", cache + "/mesa", "-"}));
        for (const QString& dir : {cache, cache + "/qmlcache", cache + "/mesa"})
            QCOMPARE(modeOf(dir), mode_t(S_IFDIR | 0700));
        if (arrange == "true") QCOMPARE(modeOf(root.path() + "/.cache"), mode_t(S_IFDIR | 0700));
    } else {
        QCOMPARE(variables(), (QStringList{"-", "1", "-", "true"}));
        // Nothing made in, or taken from, what was refused.
        QCOMPARE(QDir(cache).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
        QVERIFY(!exists(root.path() + "/elsewhere/qmlcache"));
    }
}

void CachesTest::whatACacheMayNotHoldIsRemoved()
{
    QTemporaryDir root;
    kelvanor::paths::setRoot(root.path().toStdString());
    const QString qml = root.path() + "/.cache/kelvanor/qmlcache", mesa = root.path() + "/.cache/kelvanor/mesa";
    Caches::prepare();
    QVERIFY(exists(qml) && exists(mesa));
    const bool root0 = ::geteuid() == 0;
    const QString victim = root.path() + "/victim";
    QVERIFY(run("cd " + q(qml) + " && echo victim > " + q(victim) + " && echo own > a.qmlc && ln -s " + q(victim) +
                " l.qmlc && mkfifo f.qmlc && ln " + q(victim) +
                " h.qmlc && mkdir -p sub/deeper && echo own > sub/b.qmlc &&"
                " ln -s " +
                q(victim) + " sub/deeper/l && cd " + q(mesa) +
                " && mkdir -p mesa_shader_cache/ab && echo code > mesa_shader_cache/ab/cdef && "
                "ln -s " +
                q(victim) + " mesa_shader_cache/ab/0123 && echo index > mesa_shader_cache/index"));
    if (root0)
        QVERIFY(run("cd " + q(qml) +
                    " && echo planted > o.qmlc && mkdir od && echo planted > od/p && "
                    "chown -R 65534:65534 o.qmlc od"));
    Caches::prepare();
    QCOMPARE(variables(), (QStringList{qml + "/", "-", mesa, "-"}));
    for (const QString& kept : {qml + "/a.qmlc", qml + "/sub/b.qmlc", qml + "/sub/deeper",
                                mesa + "/mesa_shader_cache/ab/cdef", mesa + "/mesa_shader_cache/index"})
        QVERIFY2(exists(kept), qPrintable(kept));
    for (const QString& gone : {qml + "/l.qmlc", qml + "/f.qmlc", qml + "/h.qmlc", qml + "/sub/deeper/l",
                                qml + "/o.qmlc", qml + "/od", mesa + "/mesa_shader_cache/ab/0123"})
        QVERIFY2(!exists(gone), qPrintable(gone));
    QCOMPARE(Common::readFile(victim), QString("victim\n"));

    // Nested deeper than a cache goes, or what cannot be removed: the cache is off.
    QString deep = qml + "/n";
    for (int i = 0; i <= Caches::kMaxDepth; ++i) deep += "/n";
    QVERIFY(QDir().mkpath(deep));
    Caches::prepare();
    QCOMPARE(variables(), (QStringList{"-", "1", mesa, "-"}));
    QVERIFY(run("rm -rf " + q(qml + "/n")));
    Caches::prepare();
    QCOMPARE(variables(), (QStringList{qml + "/", "-", mesa, "-"}));
    if (!root0) {
        QVERIFY(run("mkdir " + q(qml + "/ro") + " && ln -s " + q(victim) + " " + q(qml + "/ro/l") + " && chmod 500 " +
                    q(qml + "/ro")));
        Caches::prepare();
        QCOMPARE(variables(), (QStringList{"-", "1", mesa, "-"}));
        QVERIFY(run("chmod 700 " + q(qml + "/ro")));
    }
}

// A folder of the suite's own that an older build left open to others is narrowed when found:
// what it held may have come from another user, so each cache in it starts empty.
void CachesTest::aNarrowedCacheFolderIsEmptied()
{
    for (const char* open : {".cache/kelvanor", ".cache/kelvanor/qmlcache"}) {
        SCOPED_TRACE(open);
        QTemporaryDir root;
        kelvanor::paths::setRoot(root.path().toStdString());
        const QString cache = root.path() + "/.cache/kelvanor";
        QVERIFY(run("cd " + q(root.path()) +
                    " && mkdir -m 700 .cache && mkdir -p .cache/kelvanor/qmlcache "
                    ".cache/kelvanor/mesa/mesa_shader_cache/ab && chmod -R 700 .cache && echo x > "
                    ".cache/kelvanor/qmlcache/a.qmlc && echo x > .cache/kelvanor/mesa/mesa_shader_cache/ab/cd && "
                    "chmod 777 " +
                    QString(open)));
        Caches::prepare();
        QCOMPARE(variables(), (QStringList{cache + "/qmlcache/", "-", cache + "/mesa", "-"}));
        QCOMPARE(modeOf(root.path() + "/" + open), mode_t(S_IFDIR | 0700));
        const QDir::Filters all = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
        QCOMPARE(QDir(cache + "/qmlcache").entryList(all), QStringList());
        // The narrowed folder's caches all start empty; a narrowed cache folder alone empties itself.
        QCOMPARE(QDir(cache + "/mesa").entryList(all).isEmpty(), QString(open) == ".cache/kelvanor");
    }
}

// The programs this one starts (the other desktop programs, xdg-open, dpkg-query) get the
// environment as the user gave it, not the cache settings made for this process.
void CachesTest::childrenGetTheVariablesAsGiven()
{
    QTemporaryDir root;
    kelvanor::paths::setRoot(root.path().toStdString());
    Caches::prepare();
    QVERIFY(qEnvironmentVariableIsSet("QML_DISK_CACHE_PATH"));
    bool ok = false;
    const QString env = OsLinux::run("/usr/bin/env", {}, &ok, 10000);
    QVERIFY(ok);
    QVERIFY(env.contains("HOME="));
    for (const char* v : kVariables) QVERIFY2(!env.contains(QString(v) + "="), v);
    const QProcessEnvironment child = Common::childEnvironment();
    for (const char* v : kVariables) QVERIFY2(!child.contains(v), v);
}

void CachesTest::aCacheTheUserPointsElsewhereIsLeftAlone()
{
    // A process of its own: this one's variables are the program's by now.
    QTemporaryDir root;
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : kVariables) env.remove(v);
    env.insert("QML_DISK_CACHE_PATH", root.path() + "/mine");
    env.insert("MESA_SHADER_CACHE_DISABLE", "false");
    env.insert("KELVANOR_CACHES_PROBE", root.path());
    probe.setProcessEnvironment(env);
    probe.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(), QString(root.path() + "/mine - - false"));
    QVERIFY(!exists(root.path() + "/.cache"));
}

int main(int argc, char** argv)
{
    if (const QByteArray probe = qgetenv("KELVANOR_CACHES_PROBE"); !probe.isEmpty()) {
        kelvanor::paths::setRoot(probe.toStdString());
        Caches::prepare();
        std::printf("%s\n", qPrintable(variables().join(' ')));
        return 0;
    }
    QCoreApplication app(argc, argv);
    CachesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "caches_test.moc"
