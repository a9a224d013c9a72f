/*
 * Reads and edits the files that decide whether a browser profile uses the suite's PKCS#11 module.
 * load() has to run first, because the file paths, the choice of method and the integration check
 * rest on the folder, version and module path it sets. Attaching and detaching then either rewrite
 * one preference line in user.js or pass the text of pkcs11.txt through the pure edits
 * withoutModule() and withModule(). Both ways read through readProfileFile(), whose reason
 * separates a missing file from a refused one, and both ask mayWrite() before replacing anything.
 */
#include "profile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"
#include "os/os.h"
#include "popup.h"

namespace {

const char kPrefName[] = "security.osclientcerts.autoload";
// Matched case-sensitively anywhere in a library value, so the module counts as the suite's at
// whatever path it was attached.
const char kModuleWord[] = "kelvanor-pkcs11";
const char kWriteError[] = "Nie można zapisać pliku: ";

QByteArray trimmed(const QByteArray& line)
{
    return line.trimmed();
}

// The key of a "key=value" line (trimmed, lower-case) and its value (trimmed).
void splitLine(const QByteArray& line, QByteArray* key, QByteArray* value)
{
    // Only the first '=' splits: " Library = /a=b.so " gives the key "library" and the value
    // "/a=b.so". A line without '=' is all key with an empty value.
    const QByteArray t = trimmed(line);
    const int eq = t.indexOf('=');
    *key = (eq < 0 ? t : t.left(eq)).trimmed().toLower();
    *value = eq < 0 ? QByteArray() : t.mid(eq + 1).trimmed();
}

// The value is filled whatever the answer, so it means a library path only after true.
bool isLibraryLine(const QByteArray& line, QByteArray* value)
{
    QByteArray key;
    splitLine(line, &key, value);
    return key == "library";
}

bool isOurs(const QByteArray& library)
{
    return library.contains(kModuleWord);
}

// A new NSS database in dir, made by NSS itself (read-write open, then an empty
// password on the key database where it has none), as "certutil -N --empty-password"
// makes one. False when libnss3 cannot be loaded or refuses the folder.
bool makeNssDatabase(const QString& dir)
{
    using InitContext = void* (*)(const char*, const char*, const char*, const char*, void*, unsigned int);
    using ShutdownContext = int (*)(void*);
    using IsInitialized = int (*)();
    using GetInternalKeySlot = void* (*)();
    using NeedUserInit = int (*)(void*);
    using InitPin = int (*)(void*, const char*, const char*);
    using FreeSlot = void (*)(void*);

    // NSS stays loaded once loaded: unloading it under its own threads is not safe.
    void* nss = ::dlopen("libnss3.so", RTLD_NOW | RTLD_LOCAL);
    if (nss == nullptr) {
        qDebug() << "NSS library not loaded:" << ::dlerror();
        return false;
    }
    auto initContext = reinterpret_cast<InitContext>(::dlsym(nss, "NSS_InitContext"));
    auto shutdownContext = reinterpret_cast<ShutdownContext>(::dlsym(nss, "NSS_ShutdownContext"));
    auto isInitialized = reinterpret_cast<IsInitialized>(::dlsym(nss, "NSS_IsInitialized"));
    auto keySlot = reinterpret_cast<GetInternalKeySlot>(::dlsym(nss, "PK11_GetInternalKeySlot"));
    auto needUserInit = reinterpret_cast<NeedUserInit>(::dlsym(nss, "PK11_NeedUserInit"));
    auto initPin = reinterpret_cast<InitPin>(::dlsym(nss, "PK11_InitPin"));
    auto freeSlot = reinterpret_cast<FreeSlot>(::dlsym(nss, "PK11_FreeSlot"));
    // All seven calls are checked before the first is used, so a library lacking one never leaves
    // a half-made database.
    if (!initContext || !shutdownContext || !isInitialized || !keySlot || !needUserInit || !initPin || !freeSlot) {
        qDebug() << "NSS library without the calls a new database needs";
        return false;
    }
    // With NSS already open in this process the internal key slot is another database's.
    const bool alone = isInitialized() == 0;
    // The "sql:" prefix selects the cert9.db and key4.db format; the folder goes in as file-system
    // bytes, not as UTF-16 text.
    const QByteArray config = "sql:" + QFile::encodeName(dir);
    void* context = initContext(config.constData(), "", "", "secmod.db", nullptr, 0);
    if (context == nullptr) {
        qDebug() << "NSS did not open a database in" << dir;
        return false;
    }
    // Skipped when NSS was already open, since the empty password would then go to the other
    // database's key slot. The call still answers true in that case, and also when setting the
    // password fails.
    if (alone) {
        if (void* slot = keySlot()) {
            if (needUserInit(slot) != 0 && initPin(slot, nullptr, "") != 0)
                qDebug() << "NSS did not set the empty password of" << dir;
            // The slot reference has to go back before the shutdown below, as NSS counts an open
            // reference as still in use.
            freeSlot(slot);
        }
    }
    shutdownContext(context);
    return true;
}

// mkdir -p with owner-only folders for the parts it makes.
bool makePrivateDirs(const QString& path)
{
    // Climbs to the nearest existing folder and makes the missing parts on the way back: for
    // ~/.pki/nssdb with neither present, .pki comes first, then nssdb. Folders that already exist
    // keep their mode.
    if (QFileInfo(path).isDir()) return true;
    const QString parent = QFileInfo(path).absolutePath();
    if (parent != path && !makePrivateDirs(parent)) return false;
    // mkdir also fails when another process made the folder in the meantime; the second test
    // accepts that.
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0 || QFileInfo(path).isDir();
}

}  // namespace

// ---------------------------------------------------------------- Profile

Profile::Profile() = default;

// Pure in the header yet defined here: destroying a ProfileSql still runs the base destructor, and
// without a body the program would not link.
Profile::~Profile() = default;

QString Profile::platformTag()
{
#if defined(__APPLE__)
    return QStringLiteral("mac");
#elif defined(_WIN32)
    return QStringLiteral("win");
#else
    return QStringLiteral("lin");
#endif
}

// Opens first and judges the open descriptor, so the checks and the reads concern the same file
// even if the path is replaced in between. A missing file gives null bytes with an empty reason, a
// refused one null bytes with a reason, and an empty file gives bytes that are empty but not null.
// Callers that rewrite a file depend on these three cases.
QByteArray Profile::readProfileFile(const QString& path, QString* reason)
{
    QString why;
    QByteArray bytes;
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from waiting on a
    // FIFO that has no writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
        if (errno != ENOENT)
            why = errno == ELOOP ? QStringLiteral("a link") : QString::fromLocal8Bit(::strerror(errno));
    } else if (::fstat(fd, &st) != 0) {
        why = QString::fromLocal8Bit(::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        why = QStringLiteral("not a regular file");
    } else if (st.st_uid != ::geteuid()) {
        why = QStringLiteral("owned by user %1").arg(st.st_uid);
    } else if (st.st_size > kMaxFileBytes) {
        why = QStringLiteral("%1 bytes, more than a profile file holds").arg(st.st_size);
    } else {
        // It may grow while it is read: never more than the limit.
        bytes = QByteArray("");
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = QString::fromLocal8Bit(::strerror(errno));
                break;
            }
            if (n == 0) break;
            // Tested before appending: 64 full buffers of 16384 bytes make exactly 1048576, which
            // is still accepted, and one more byte refuses the file.
            if (bytes.size() + n > kMaxFileBytes) {
                why = QStringLiteral("grew beyond %1 bytes").arg(kMaxFileBytes);
                break;
            }
            bytes.append(buffer, int(n));
        }
        // A partly read text is dropped whole, because a rewrite based on it would lose the rest
        // of the file.
        if (!why.isEmpty()) bytes = QByteArray();
    }
    if (fd >= 0) ::close(fd);
    if (!why.isEmpty()) qWarning().noquote() << "profile file not read:" << path << "is" << why;
    if (reason != nullptr) *reason = why;
    return bytes;
}

QString Profile::readProfileText(const QString& path)
{
    const QByteArray bytes = readProfileFile(path);
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

// "[Compatibility]" followed by "LastVersion=115.0" gives "Compatibility/LastVersion" -> "115.0".
// A repeated key keeps its last value.
QMap<QString, QString> Profile::readIni(const QString& path)
{
    QMap<QString, QString> out;
    QString section;
    for (const QString& raw : readProfileText(path).split('\n')) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#')) continue;
        if (line.startsWith('[') && line.endsWith(']')) {
            section = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        const int eq = line.indexOf('=');
        // Drops lines without '=' as well as those with nothing before it.
        if (eq <= 0) continue;
        const QString key = line.left(eq).trimmed();
        out.insert(section.isEmpty() ? key : section + "/" + key, line.mid(eq + 1).trimmed());
    }
    return out;
}

bool Profile::load(const QString& app, const QString& dir, const QString& pkcs11Path32, const QString& pkcs11Path64)
{
    this->dir = dir;
    this->app = app;
    const QMap<QString, QString> ini = readIni(filePath("compatibility.ini"));
    bits = 64;
    pkcs11Path = pkcs11Path64;
    // "x86_64-msvc" does not contain "x86-msvc", so a 64-bit build keeps the default set above.
    if (ini.value("Compatibility/LastOSABI").contains("x86-msvc")) {
        bits = 32;
        pkcs11Path = pkcs11Path32;
    }
    const QString last = ini.value("Compatibility/LastVersion");
    // "115.0.2" gives 115. A missing value or one without a dot gives 0, which keeps
    // usesPreference() false.
    const QString major = last.contains('.') ? last.left(last.indexOf('.')) : QStringLiteral("0");
    bool ok = false;
    version = major.toInt(&ok, 10);
    if (!ok) version = 0;
    // Comes last because the check reads dir, app, version and pkcs11Path.
    return checkIntegrate(integrated);
}

bool Profile::createDb(const QString& dirIn)
{
    QString dir = dirIn;
    if (dir.endsWith('/')) dir.chop(1);
    // Asked before any folder is made, so that nothing is created behind such a link.
    if (leadsOutOfHome(dir)) {
        qDebug() << "not making a database behind a link out of the home:" << dir;
        return false;
    }
    if (!makePrivateDirs(dir) || !QFileInfo(dir).isDir()) return false;
    const QDir folder(dir);
    ProfileSql files;
    // The answer is not used: without NSS the loop below still creates the missing files, empty,
    // and the call succeeds.
    if (!folder.exists("cert9.db") || !folder.exists("key4.db")) makeNssDatabase(dir);
    for (const QString& name : files.dbFiles())
        if (!folder.exists(name)) Common::createFile(QFile::encodeName(folder.filePath(name)).toStdString());
    return true;
}

bool Profile::userjsSetValue(const QString& name, const QString& value)
{
    qDebug() << "dir " << dir;
    const QString file = filePath("user.js");
    QString text;
    QString refused;
    const QByteArray old = readProfileFile(file, &refused);
    if (!refused.isEmpty()) {
        // Its text is not known: a new one would lose it.
        warn(kWriteError + file.toHtmlEscaped());
        return false;
    }
    if (!old.isNull()) {
        const int nul = old.indexOf('\0');
        for (const QString& line : QString::fromUtf8(nul < 0 ? old : old.left(nul)).split('\n')) {
            if (line.trimmed().isEmpty() || line.contains(kPrefName)) continue;
            text += line + "\n";
        }
    }
    // The value goes in unquoted, as a JavaScript literal: "true" ends up as the boolean true, not
    // as a string.
    text += QString("user_pref(\"%1\", %2);%3").arg(name, value, "\n");
    const bool ok = mayWrite(file, false) && Common::writeFile(file, text.toUtf8());
    qDebug() << "Result of f write " << ok;
    return ok;
}

bool Profile::usesPreference() const
{
    return platformTag() != "lin" && isFirefox() && version >= 77;
}

bool Profile::isLocked() const
{
    const QByteArray parentLock = QFile::encodeName(filePath(".parentlock"));
    const int fd = ::open(parentLock.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        struct flock query = {};
        // F_GETLK takes no lock. It asks whether a write lock on the whole file would be possible;
        // the type comes back as F_UNLCK if so, and otherwise as that of the lock in the way.
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;
        const bool held = ::fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK;
        ::close(fd);
        if (held) return true;
    }
    // "lock" -> "address:+pid" while the browser runs; a crashed one leaves it behind.
    char target[512];
    const QByteArray link = QFile::encodeName(filePath("lock"));
    const ssize_t n = ::readlink(link.constData(), target, sizeof(target) - 1);
    if (n <= 0) return false;
    const QByteArray text(target, static_cast<int>(n));
    const int plus = text.lastIndexOf(":+");
    bool ok = false;
    const int pid = plus < 0 ? 0 : text.mid(plus + 2).toInt(&ok);
    return ok && kelvanor::os::isPidAlive(pid);
}

bool Profile::leadsOutOfHome(const QString& dirIn)
{
    // A folder still to be made is judged by the nearest one that exists.
    QString dir = QDir::cleanPath(QFileInfo(dirIn).absoluteFilePath());
    while (!QFileInfo::exists(dir) && dir != "/") dir = QFileInfo(dir).path();
    const QFileInfo folder(dir);
    const QString real = folder.canonicalFilePath();
    // A path that resolves to itself holds no link and passes, even outside the home.
    if (real.isEmpty() || real == QDir::cleanPath(folder.absoluteFilePath())) return false;
    const QString home = QDir(QDir::homePath()).canonicalPath();
    // With the home /home/u, a link to /home/u/q stays inside and one to /data/q leads out. The
    // added slash keeps /home/u2 from passing as inside. A home that cannot be resolved counts
    // every linked folder as outside.
    return home.isEmpty() || (real != home && !real.startsWith(home + "/"));
}

QString Profile::name() const
{
    // dir must not end in a slash, or the name comes out empty.
    return QFileInfo(dir).fileName();
}

bool Profile::isFirefox() const
{
    return app.contains("firefox", Qt::CaseInsensitive);
}

void Profile::warn(const QString& text) const
{
    if (warningSink) {
        warningSink(text);
        return;
    }
    // Modal: without a sink the failing call returns only once the user has answered.
    Popup::warning(nullptr, QString(), text, QDialogButtonBox::Close);
}

bool Profile::mayWrite(const QString& file, bool warnUser) const
{
    const auto refuse = [&](const char* why) {
        qDebug() << "not writing" << file << ":" << why;
        if (warnUser) warn(kWriteError + file.toHtmlEscaped());
        return false;
    };
    if (!QFileInfo(dir).isDir()) return refuse("no profile folder");
    if (leadsOutOfHome(dir)) return refuse("the profile folder is a link out of the home");
    struct stat st;
    const QByteArray path = QFile::encodeName(file);
    if (::lstat(path.constData(), &st) != 0) return true;  // a new file
    if (S_ISLNK(st.st_mode)) return refuse("a symbolic link");
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    // Replacing a file by renaming needs write permission on the folder only, so a read-only file
    // has to be refused here. The owner's bit is tested separately because access() lets root
    // write regardless of it.
    if ((st.st_mode & S_IWUSR) == 0 || ::access(path.constData(), W_OK) != 0) return refuse("read-only");
    return true;
}

bool Profile::writeFile(const QString& file, const QByteArray& bytes) const
{
    // mayWrite() has already warned, so a refusal gets no second message.
    if (!mayWrite(file, true)) return false;
    if (Common::writeFile(file, bytes)) return true;
    qDebug() << "write failed:" << file;
    warn(kWriteError + file.toHtmlEscaped());
    return false;
}

// ---------------------------------------------------------------- ProfileSql

QStringList ProfileSql::dbFiles() const
{
    return {"pkcs11.txt", "key4.db", "cert9.db"};
}

bool ProfileSql::namesModule(const QByteArray& text, const QString& modulePath)
{
    const QByteArray want = modulePath.toUtf8();
    QByteArray value;
    // The whole path must match, unlike in isOurs(): the suite's module at another path does not
    // count as attached.
    for (const QByteArray& line : text.split('\n'))
        if (isLibraryLine(line, &value) && value == want) return true;
    return false;
}

// Undoes withModule(): "library=/a.so", an empty line and the suite's stanza come back as
// "library=/a.so" alone. Stanzas are cut into blocks, the suite's blocks are left out, and a
// stanza that vanishes takes one empty line with it.
QByteArray ProfileSql::withoutModule(const QByteArray& text, bool* changed)
{
    // Lines with their own line ends, so that what is kept is kept byte for byte.
    QList<QByteArray> lines;
    for (int from = 0; from < text.size();) {
        const int nl = text.indexOf('\n', from);
        const int to = nl < 0 ? text.size() : nl + 1;
        lines << text.mid(from, to - from);
        from = to;
    }
    *changed = false;

    QList<QByteArray> out;
    bool skipBlank = false;  // the empty line after a removed stanza goes with it
    int i = 0;
    while (i < lines.size()) {
        if (trimmed(lines[i]).isEmpty()) {
            if (!skipBlank) out << lines[i];
            skipBlank = false;
            ++i;
            continue;
        }
        skipBlank = false;
        // A stanza: its lines up to the next empty one, in blocks that begin at each
        // library line (the lines before the first one belong to the first block).
        int end = i;
        while (end < lines.size() && !trimmed(lines[end]).isEmpty()) ++end;
        QList<QByteArray> kept;
        QList<QByteArray> block;
        bool blockOurs = false;
        bool seenLibrary = false;
        const auto closeBlock = [&] {
            if (blockOurs)
                *changed = true;
            else
                kept << block;
            block.clear();
            blockOurs = false;
        };
        for (int k = i; k < end; ++k) {
            QByteArray value;
            if (isLibraryLine(lines[k], &value)) {
                // The first library line closes nothing, so lines above it stay in its block. In a
                // stanza of "name=X", "library=/a.so", "library=/x/kelvanor-pkcs11.so", "name=K",
                // the first two lines form a kept block and the last two a removed one.
                if (seenLibrary) closeBlock();
                seenLibrary = true;
                blockOurs = isOurs(value);
            }
            block << lines[k];
        }
        closeBlock();
        // True only when every block of the stanza was the suite's. The empty line before it goes,
        // or, where none precedes it as at the top of the file, the one after it. A partly kept
        // stanza keeps its empty lines, which still separate it from its neighbours.
        if (kept.isEmpty()) {
            if (!out.isEmpty() && trimmed(out.last()).isEmpty())
                out.removeLast();
            else
                skipBlank = true;
        }
        out << kept;
        i = end;
    }
    return *changed ? out.join() : text;
}

QByteArray ProfileSql::withModule(const QByteArray& text, const QString& modulePath, const QString& name,
                                  const QString& nssParams)
{
    QByteArray out = text;
    // Without this, a last line lacking its line end would swallow the leading "\n" of the entry,
    // and the new stanza would join the one above.
    if (!out.isEmpty() && !out.endsWith('\n')) out += '\n';
    const QString entry = QString("{endln}library=%1{endln}name=%2{endln}NSS=%3{endln}")
                              .arg(modulePath, name, nssParams)
                              .replace("{endln}", "\n");
    return out + entry.toUtf8();
}

bool ProfileSql::checkIntegrate(bool& integratedOut)
{
    integratedOut = false;
    // The return value tells whether the folder has a pkcs11.txt at all; whether the module is
    // attached goes to integratedOut only.
    if (!QFileInfo::exists(filePath("pkcs11.txt"))) return false;
    if (usesPreference()) {
        const QString userJs = filePath("user.js");
        if (!QFileInfo::exists(userJs)) {
            qDebug() << "user.js not found in dir" << dir;
            return true;
        }
        const QString value = Common::cut(
            Common::cut(Common::cut(readProfileText(userJs), "^" + QString(kPrefName) + "$"), "^,$"), "^)^");
        integratedOut = value.contains("true");
        return true;
    }
    integratedOut = namesModule(readProfileFile(filePath("pkcs11.txt")), pkcs11Path);
    return true;
}

bool ProfileSql::integrate(const QString& name, const QString& nssParams)
{
    if (usesPreference()) return userjsSetValue(kPrefName, "true");
    const QString file = filePath("pkcs11.txt");
    // Each value fills one line of pkcs11.txt, so a line break inside it would begin a further
    // line that NSS reads as its own setting.
    for (const QString& value : {pkcs11Path, name, nssParams}) {
        if (value.contains('\n') || value.contains('\r')) {
            qDebug() << "a line break in a module value; nothing written to" << file;
            return false;
        }
    }
    QString refused;
    QByteArray text = readProfileFile(file, &refused);
    if (!refused.isEmpty()) {
        warn(kWriteError + file.toHtmlEscaped());
        return false;
    }
    // The flag is not needed, as the stanza is appended either way. Removal must come before
    // appending, since withoutModule() would take the new stanza out too; it also makes a repeated
    // call leave one stanza, not two.
    bool stale = false;
    text = withoutModule(text, &stale);  // the module at another path
    return writeFile(file, withModule(text, pkcs11Path, name, nssParams));
}

bool ProfileSql::disintegrate()
{
    qDebug() << "disintegrate sql " << dir;
    if (usesPreference()) {
        qDebug() << "disable osclientcerts.autoload";
        // Writes "false" instead of dropping the line, because Firefox keeps values once taken
        // from user.js in its own preferences, where an earlier true would live on.
        return userjsSetValue(kPrefName, "false");
    }
    return removeModule();
}

bool ProfileSql::removeModule()
{
    const QString file = filePath("pkcs11.txt");
    QString refused;
    const QByteArray text = readProfileFile(file, &refused);
    if (!refused.isEmpty()) {
        warn(kWriteError + file.toHtmlEscaped());
        return false;
    }
    if (text.isNull()) return true;
    bool changed = false;
    const QByteArray without = withoutModule(text, &changed);
    // Returning before the write lets a read-only file without the suite's module succeed with no
    // warning.
    if (!changed) return true;
    return writeFile(file, without);
}
