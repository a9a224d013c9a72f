#pragma once
// What the browser-integration tests share: a private home in which only the
// browsers and profiles a test makes exist ($HOME, the XDG folders and PATH point
// into it; the suite's own per-user root is a fresh folder too), profiles in the
// form the browsers write them, a holder of a profile's lock in another process,
// and file facts.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

#include "shared.h"
#include "testkit.h"
#include "uikit_test.h"

namespace browsers {

// The stanza of NSS's own module, as Firefox and certutil write pkcs11.txt.
inline QByteArray internalStanza()
{
    return "library=\n"
           "name=NSS Internal PKCS #11 Module\n"
           "parameters=configdir='sql:/somewhere' certPrefix='' keyPrefix='' secmod='secmod.db' "
           "flags=optimizeSpace updatedir='' \n"
           "NSS=Flags=internal,critical trustOrder=75 cipherOrder=100 "
           "slotParams=(1={slotFlags=[ECC,RSA,DSA,DH,RC2,RC4,DES,RANDOM,SHA1,MD5,MD2,SSL,TLS,AES] askpw=any "
           "timeout=30})\n"
           "\n";
}

// Another module's stanza as modutil writes it.
inline QByteArray otherStanza(const QByteArray& name = "SoftHSM")
{
    return "library=/usr/lib/softhsm/libsofthsm2.so\nname=" + name + "\n\n";
}

using uikit::readBytes;
using uikit::writeBytes;

inline ino_t inode(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

inline mode_t mode(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A private home for one test. Restores the environment when it goes.
class FakeHome {
public:
    FakeHome()
    {
        static const bool rooted = (testkit::useFreshRoot("kelvanor-browsers"), true);
        Q_UNUSED(rooted);
        for (const char* name : kVars) saved.insert(name, qgetenv(name));
        for (const char* name : kVars) wasSet.insert(name, qEnvironmentVariableIsSet(name));
        qputenv("HOME", QFile::encodeName(dir.path()));
        qunsetenv("XDG_CONFIG_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path() + "/.local/share"));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(dir.path() + "/system"));
        qputenv("PATH", QFile::encodeName(dir.path() + "/bin"));
        QDir().mkpath(dir.path() + "/bin");
    }
    ~FakeHome()
    {
        for (const char* name : kVars) {
            if (wasSet.value(name))
                qputenv(name, saved.value(name));
            else
                qunsetenv(name);
        }
    }
    FakeHome(const FakeHome&) = delete;
    FakeHome& operator=(const FakeHome&) = delete;

    QString path() const { return dir.path(); }

    // An installed program: an executable <home>/bin/<name> (on the PATH above).
    bool install(const QString& program) const
    {
        const QString file = path() + "/bin/" + program;
        return writeBytes(file, "#!/bin/sh\n") &&
               QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // A desktop entry <name>.desktop in the user's applications folder.
    bool installEntry(const QString& name) const
    {
        return writeBytes(path() + "/.local/share/applications/" + name + ".desktop", "[Desktop Entry]\n");
    }

    // A profile "<root>/<folder>" listed in <root>/profiles.ini (relative), with a
    // compatibility.ini of that LastVersion (none when empty) and that pkcs11.txt
    // (none when null). The profile folder's path.
    QString addProfile(const QString& root, const QString& folder, const QString& lastVersion = "115.0.2",
                       const QByteArray& pkcs11 = internalStanza()) const
    {
        const QString rootDir = path() + "/" + root;
        const QString dirPath = rootDir + "/" + folder;
        QDir().mkpath(dirPath);
        if (!lastVersion.isEmpty())
            writeBytes(dirPath + "/compatibility.ini",
                       "[Compatibility]\nLastVersion=" + lastVersion.toUtf8() + "\nLastOSABI=Linux_x86_64-gcc3\n");
        if (!pkcs11.isNull()) writeBytes(dirPath + "/pkcs11.txt", pkcs11);
        QByteArray ini = readBytes(rootDir + "/profiles.ini");
        const int n = ini.count("[Profile");
        ini += "[Profile" + QByteArray::number(n) + "]\nName=" + folder.toUtf8() +
               "\nIsRelative=1\nPath=" + folder.toUtf8() + "\n\n";
        writeBytes(rootDir + "/profiles.ini", ini);
        return dirPath;
    }

private:
    static constexpr const char* kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "PATH"};
    QTemporaryDir dir{QDir::tempPath() + "/kelvanor-home-XXXXXX"};
    QMap<QString, QByteArray> saved;
    QMap<QString, bool> wasSet;
};

// Another process that holds a POSIX lock on a file (as a running Firefox holds
// its profile's .parentlock) until it is stopped.
class LockHolder {
public:
    explicit LockHolder(const QString& file)
    {
        process.start("/usr/bin/python3", {"-c",
                                           "import fcntl, sys\n"
                                           "f = open(sys.argv[1], 'a')\n"
                                           "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                                           "print('locked', flush=True)\n"
                                           "sys.stdin.read()\n",
                                           file});
        process.waitForStarted(10000);
        process.waitForReadyRead(10000);
        held = process.readAllStandardOutput().contains("locked");
    }
    ~LockHolder()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(5000)) process.kill();
        process.waitForFinished(5000);
    }
    bool isHeld() const { return held; }

private:
    QProcess process;
    bool held = false;
};

// The exit code and output of a program (an independent check: certutil, modutil).
inline int runProgram(const QString& program, const QStringList& args, QString* output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (output != nullptr) *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace browsers
