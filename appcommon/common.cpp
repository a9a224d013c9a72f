/*
 * Common helpers for the programs: paths, text, files, tagged messages, the single-instance lock,
 * and starting and watching other processes. Environment changes made through setOwnVariable are
 * recorded in a map under a mutex, and childEnvironment undoes them for the programs CommonProcess
 * starts. CommonAppLock takes a lock on a file opened by openLockFile and turns to a bus name when
 * the file cannot serve. parseTags indexes its text once with TagIndex, then walks it from front
 * to back and unescapes what it cuts out.
 */
#include "common.h"

#include <openssl/crypto.h>

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTextCodec>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common_c.h"
#include "notify/notify.h"
#include "os.h"
#include "paths/datafiles.h"
#include "paths/paths.h"

namespace {

// One timer for the whole process: each timerStart begins the measurement again for all who read
// it.
QElapsedTimer& stopwatch()
{
    static QElapsedTimer timer;
    return timer;
}

const QRegularExpression& anyTag()
{
    static const QRegularExpression re("<[^>]*>");
    return re;
}

const QRegularExpression& styleAttribute()
{
    static const QRegularExpression re(" style=\"([^<]*)\"");
    return re;
}

constexpr quint32 kExpiryAgeSeconds = 259200;  // three days

}  // namespace

// ---------------------------------------------------------------- paths

QString Common::appDirPath()
{
    // Both kinds of slash are looked for, and a path with neither gives an empty result.
    QString exe = OsLinux::executablePath();
    int cut = std::max(exe.lastIndexOf('/'), exe.lastIndexOf('\\'));
    return cut < 0 ? QString() : exe.left(cut);
}

QString Common::appRoot()
{
    QString dir = appDirPath();
    // Keeps what stands before the first "/Contents/": "/opt/app/Contents/bin" gives "/opt/app".
    // Without that part the folder itself is the root.
    return cut(dir, "^/Contents/^", dir);
}

bool Common::isDev()
{
#ifdef KELVANOR_APP_DEV
    return true;
#else
    return false;
#endif
}

QString Common::absolutePath(const QString& dir)
{
    return QDir(dir).absolutePath();
}

QString Common::fileName(const QString& path)
{
    // A path that ends in a separator gives an empty name.
    int cut = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    return cut < 0 ? path : path.mid(cut + 1);
}

QString Common::bitsSuffix(int bits)
{
    return bits == 32 ? QStringLiteral("32") : QString();
}

QString Common::findInDirs(const QString& name, const QStringList& dirs)
{
    // The order of `dirs` is the priority: the first folder that has the name wins.
    for (const QString& dir : dirs) {
        QString path = dir + QDir::separator() + name;
        if (QFileInfo::exists(path)) return path;
    }
    return QString();
}

QString Common::firstExistingDir(const QStringList& paths)
{
    for (const QString& p : paths)
        if (QFileInfo(p).isDir()) return p;
    return QString();
}

// Existence alone is tested, so a folder at one of the paths is accepted too.
QString Common::firstExistingFile(const QStringList& paths)
{
    for (const QString& p : paths)
        if (QFileInfo::exists(p)) return p;
    return QString();
}

namespace {

// The name is lower-cased, so keys that differ only in case share one lock: "Viewer" gives
// "kelvanor_viewer.lock".
QString lockFileName(const QString& name)
{
    return QString::fromUtf8(Common::productWord()) + "_" + name.toLower() + ".lock";
}

// The variables setOwnVariable changed, each with its value as the program was given it (none:
// it was not set).
std::mutex& ownVariablesMutex()
{
    static std::mutex m;
    return m;
}

// To be touched only with ownVariablesMutex held, as the three users of the map do.
QMap<QByteArray, std::optional<QByteArray>>& ownVariables()
{
    static QMap<QByteArray, std::optional<QByteArray>> given;
    return given;
}

}  // namespace

// Only works out the name and creates nothing. The empty result is what sends CommonAppLock::lock
// to the bus.
QString Common::lockFilePath(const QString& name)
{
    // Without a home there is no data folder to hold the lock in.
    const std::string data = kelvanor::paths::dataDir();
    if (data.empty()) return QString();
    return QString::fromStdString(data) + "/run/" + lockFileName(name);
}

// On success the caller owns the descriptor; on failure the result is -1, with errno set and the
// cause in `reason` when one is given.
int Common::openLockFile(const QString& name, int flags, QString* reason)
{
    const auto refuse = [reason](int err, const QString& why) {
        if (reason != nullptr) *reason = why;
        // Set last, since assigning the string could change errno.
        errno = err;
        return -1;
    };
    const std::string data = kelvanor::paths::dataDir();
    if (data.empty()) return refuse(ENOENT, QStringLiteral("there is no home folder"));
    kelvanor::paths::Refusal why;
    const std::string run = data + "/run";
    // The folder is made only for a caller that may create the file, so asking whether a program
    // runs leaves nothing behind on disk.
    const int folder = (flags & O_CREAT) != 0 ? kelvanor::paths::makeSoundFolder(run, &why)
                                              : kelvanor::paths::openSoundFolder(run, &why);
    if (folder < 0) return refuse(why.err, QString::fromStdString(kelvanor::paths::describe(why)));
    const QByteArray file = QFile::encodeName(lockFileName(name));
    // Opened relative to the folder already checked. O_NOFOLLOW refuses a symbolic link,
    // O_NONBLOCK keeps a pipe of that name from blocking the open, and O_CLOEXEC keeps the lock
    // out of started programs.
    const int fd = ::openat(folder, file.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(folder);
    if (fd < 0) return refuse(err, QString::fromLocal8Bit(std::strerror(err)));
    struct stat st;
    // Asked of the open descriptor rather than the path, so what is judged is the very file that
    // gets locked.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return refuse(EPERM, QStringLiteral("not a regular file of the user's"));
    }
    return fd;
}

// A null value restores the variable as it was given, while an empty but non-null one sets it to
// empty. Given "a", then set to "b", a null brings "a" back.
void Common::setOwnVariable(const char* name, const QByteArray& value)
{
    std::lock_guard<std::mutex> lock(ownVariablesMutex());
    auto& given = ownVariables();
    // Recorded on the first change only; a later call would otherwise store the program's own
    // value as the given one.
    if (!given.contains(name))
        given.insert(name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
    const std::optional<QByteArray> now = value.isNull() ? given.value(name) : std::optional<QByteArray>(value);
    if (now)
        qputenv(name, *now);
    else
        qunsetenv(name);
}

// A variable never changed here is read from the live environment. One that was not set at the
// start gives a null array.
QByteArray Common::givenVariable(const char* name)
{
    std::lock_guard<std::mutex> lock(ownVariablesMutex());
    const auto& given = ownVariables();
    const auto it = given.constFind(name);
    if (it == given.cend()) return qgetenv(name);
    return it.value() ? *it.value() : QByteArray();
}

QProcessEnvironment Common::childEnvironment()
{
    // Starts from the current environment, so only the recorded variables are turned back and all
    // others pass on as they are.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    std::lock_guard<std::mutex> lock(ownVariablesMutex());
    const auto& given = ownVariables();
    for (auto it = given.cbegin(); it != given.cend(); ++it) {
        const QString name = QString::fromLocal8Bit(it.key());
        if (it.value())
            env.insert(name, QString::fromLocal8Bit(*it.value()));
        else
            env.remove(name);
    }
    return env;
}

// ---------------------------------------------------------------- cut patterns

QString Common::cut(const QString& text, const QString& pattern, const QString& def)
{
    // The first character picks the occurrence ("^" the first, otherwise the last) and the last
    // character the side kept ("$" after it, otherwise before it). On "a=b=c", "^=^" gives "a",
    // "^=$" gives "b=c", "$=^" gives "a=b" and "$=$" gives "c". Two characters or fewer leave
    // nothing to search for.
    if (pattern.size() <= 2) return def;
    const QString x = pattern.mid(1, pattern.size() - 2);
    const int at = pattern.front() == '^' ? text.indexOf(x) : text.lastIndexOf(x);
    if (at < 0) return def;
    return pattern.back() == '$' ? text.mid(at + x.size()) : text.left(at);
}

QString Common::cut(const QString& text, const QStringList& patterns, const QString& def)
{
    // Each pattern works on the result of the one before. A miss makes the text empty, it stays
    // empty through the rest, and `def` is returned, as it is when a match leaves nothing.
    QString running = text;
    for (const QString& p : patterns) running = cut(running, p, QString());
    return running.isEmpty() ? def : running;
}

// ---------------------------------------------------------------- text

QString Common::toHex(const std::vector<unsigned char>& bytes)
{
    return QString::fromLatin1(toByteArray(bytes).toHex());
}

std::vector<unsigned char> Common::toBytes(const QString& text)
{
    // One byte per character, so only text within Latin-1 survives the conversion.
    QByteArray latin = text.toLatin1();
    return std::vector<unsigned char>(latin.begin(), latin.end());
}

QByteArray Common::toByteArray(const std::vector<unsigned char>& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
}

QString Common::removeSuffix(const QString& text, const QString& suffix)
{
    return !suffix.isEmpty() && text.endsWith(suffix) ? text.left(text.size() - suffix.size()) : text;
}

QString Common::foldPolish(const QString& text)
{
    // The two strings pair up by position and must stay equally long; "ż" and "ź" both become "z".
    static const QString from = QString::fromUtf8("ęĘóÓąĄśŚłŁżŻźŹćĆńŃ");
    static const QString to = QStringLiteral("eEoOaAsSlLzZzZcCnN");
    QString out = text;
    for (int i = 0; i < from.size(); ++i) out.replace(from[i], to[i]);
    return out;
}

QString Common::accessibleText(const QString& text)
{
    QString out = text;
    // Tags go first, so a word split by markup, such as "C<b>A</b>N", is whole again when it is
    // replaced.
    out.remove(anyTag());
    return out.replace("CAN", "kan");
}

QString Common::removeStyles(const QString& text)
{
    QString out = text;
    return out.remove(styleAttribute());
}

QString Common::maskCan(const QString& text)
{
    // The same marker opens and closes the value: "<can>123456<can>" becomes "<can>private<can>".
    const QString marker = QStringLiteral("<can>");
    int start = text.indexOf(marker);
    if (start < 0) return text;
    start += marker.size();
    int end = text.indexOf(marker, start);
    QString can = end < 0 ? text.mid(start) : text.mid(start, end - start);
    QString out = text;
    return out.replace(marker + can + marker, marker + "private" + marker);
}

bool Common::isPrintableUtf8(const QByteArray& bytes)
{
    QTextCodec* codec = QTextCodec::codecForName("UTF-8");
    QTextCodec::ConverterState state;
    const QString text = codec->toUnicode(bytes.constData(), bytes.size(), &state);
    // invalidChars counts malformed sequences, and remainingChars a multi-byte character cut off
    // at the end of the input.
    if (state.invalidChars > 0 || state.remainingChars > 0) return false;
    for (const QChar c : text) {
        // Characters beyond the first 65536 code points arrive as surrogate pairs and are refused
        // with the control characters, line breaks among them. Empty input passes.
        if (!c.isPrint() || c.isSurrogate() || c.category() == QChar::Other_PrivateUse) return false;
    }
    return true;
}

// Looks for `text` inside the entries, not the entries inside `text`; an empty text is found in
// the first entry there is.
bool Common::anyContains(const QString& text, const QStringList& list)
{
    for (const QString& entry : list)
        if (entry.contains(text)) return true;
    return false;
}

// The item is put first even when the list lacks it, and its later copies are dropped.
QStringList Common::moveToFront(const QString& item, const QStringList& list)
{
    QStringList out{item};
    for (const QString& entry : list)
        if (entry != item) out << entry;
    return out;
}

QString Common::transferRate(qint64 bytes, qint64 ms)
{
    // For 3000000 bytes in 1500 ms the rate is 2000000 B/s, above 1048576, so the result is "1.9
    // MB/s". A rate of exactly 1024 stays in B/s.
    double rate = static_cast<double>(bytes) * 1000.0 / static_cast<double>(ms);
    QString unit = "B/s";
    if (rate > 1048576.0) {
        unit = "MB/s";
        rate /= 1048576.0;
    } else if (rate > 1024.0) {
        unit = "kB/s";
        rate /= 1024.0;
    }
    return QString("%1 %2").arg(rate, 3, 'f', 1).arg(unit);
}

QByteArray Common::productWord()
{
    return QByteArrayLiteral("kelvanor");
}

QString Common::prefixedName(const QString& name)
{
    return QString::fromUtf8(productWord()) + "_" + name;
}

// Only the name is lower-cased; the prefix keeps its case.
QByteArray Common::ipcName(const QByteArray& name, const QByteArray& prefix)
{
    return prefix + "_" + name.toLower();
}

// ---------------------------------------------------------------- files

QString Common::readFile(const QString& path)
{
    QByteArray bytes = readFileBytes(path);
    // A null array means the read failed, and gives a null string. Otherwise the text ends at the
    // first zero byte.
    if (bytes.isNull()) return QString();
    int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

QByteArray Common::readFileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    QByteArray all = file.readAll();
    if (all.isNull()) all = QByteArray("");  // an empty file is not a failure
    return all;
}

bool Common::writeFile(const QString& path, const QByteArray& data)
{
    // The data goes to a temporary file that commit renames over the target, so a failed write
    // leaves the old contents in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool Common::createFile(const std::string& path)
{
    // An existing file is emptied and keeps its permissions; the mode 0600 applies only to a new
    // one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool Common::clearFile(const QString& path)
{
    const std::string p = QFile::encodeName(path).toStdString();
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == p.size()) return false;
    // Splits the path for a call that takes folder and name apart: "/a/b" becomes "/a" and "b",
    // and "/b" becomes "/" and "b". A path without a slash or without a name after it was turned
    // away above.
    return kelvanor::paths::clearFolderFile(slash == 0 ? "/" : p.substr(0, slash), p.c_str() + slash + 1) == 0;
}

bool Common::removeFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0;
}

bool Common::fileExists(const std::string& path)
{
    // stat follows symbolic links, so a link to nothing counts as absent.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

quint32 ageOf(qint64 changeTime)
{
    // A file written a moment ago can carry a change time a second past time(): the file system
    // stamps it from a finer clock than time() reads. It, and a file dated ahead, are new.
    const qint64 now = std::time(nullptr);
    if (changeTime >= now) return 0;
    const quint64 age = static_cast<quint64>(now - changeTime);
    // Capped, because an age beyond 32 bits would wrap round and make a very old file look new.
    return static_cast<quint32>(std::min<quint64>(age, std::numeric_limits<quint32>::max()));
}

}  // namespace

quint32 Common::fileAge(const QString& path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    // The inode's change time, which a rename or a change of permissions renews as well as a
    // write. A file that cannot be examined has age 0 and so is not expired.
    return ageOf(st.st_ctime);
}

bool Common::isExpired(const QString& path)
{
    // An age of exactly 259200 seconds is not expired yet.
    return fileAge(path) > kExpiryAgeSeconds;
}

bool Common::isExpired(qint64 changeTime)
{
    return ageOf(changeTime) > kExpiryAgeSeconds;
}

QString Common::readersConf()
{
    const std::string text = kelvanor::paths::readReadersConf();
    const size_t nul = text.find('\0');
    return QString::fromUtf8(text.data(), static_cast<int>(nul == std::string::npos ? text.size() : nul));
}

bool Common::clearReadersConf()
{
    return kelvanor::paths::clearReadersConf() == 0;
}

// Takes lines of the form "key=value", split at the last "=". With the line "Foo Reader=261", the
// reader "Foo Reader 00 00" gets "261"; the first line whose key occurs in the reader's name
// decides, and "200" stands when none does.
QString Common::maxApduSize(const QString& reader)
{
    const QStringList lines = readersConf().split('\n');
    for (const QString& line : lines) {
        QString key = cut(line, "$=^", QString());
        // An empty key must be skipped, since every reader name contains the empty string.
        if (key.isEmpty() || !reader.contains(key)) continue;
        QString value = cut(line, "$=$", QString());
        qDebug() << "reader maxApdu is" << value;
        return value;
    }
    return QStringLiteral("200");
}

// ---------------------------------------------------------------- tag text

QByteArray Common::escapeTagText(const QByteArray& raw)
{
    QByteArray out;
    out.reserve(raw.size() + raw.size() / 16);
    // The callback writes the entity to `to`, at most five bytes without a terminating zero, and
    // returns its length, or 0 for a character that has no entity.
    appendEscaped(out, raw, [](char c, char* to) {
        const char* entity = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : nullptr;
        if (entity == nullptr) return 0;
        const int n = int(std::strlen(entity));
        std::memcpy(to, entity, size_t(n));
        return n;
    });
    return out;
}

// One pass from left to right in which replaced text is not read again: "&amp;lt;" becomes "&lt;"
// and not "<". An "&" that starts none of the three entities is copied as it stands.
QByteArray Common::unescapeTagText(const QByteArray& text)
{
    static const struct {
        const char* entity;
        int length;
        char c;
    } kEntities[] = {{"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}};
    QByteArray out;
    out.reserve(text.size());
    const char* const begin = text.constData();
    const int n = text.size();
    int run = 0;  // start of the text not copied yet
    for (int i = text.indexOf('&'); i >= 0; i = text.indexOf('&', i + 1)) {
        for (const auto& e : kEntities) {
            // The length is checked first, so the comparison cannot read past the end of the text.
            if (n - i < e.length || std::memcmp(begin + i, e.entity, size_t(e.length)) != 0) continue;
            // In "a&lt;b" the "&" is at 1: "a" and "<" are appended, run becomes 5, and i becomes
            // 4 so that the search goes on at 5. The "b" is added after the loop.
            out.append(begin + run, i - run).append(e.c);
            run = i + e.length;
            i = run - 1;
            break;
        }
    }
    return out.append(begin + run, n - run);
}

namespace {

// What the tag text reader needs of a text, found in one pass each: the next "<" and
// the next ">" after every position, and every closing tag "</k>" filed under a hash
// of its key k. A key, of an opening or a closing tag, is the text from some position
// up to the next ">" (a key holds no ">"); its hash is a polynomial one modulo the
// prime 2^61 - 1 with a base drawn once per process, so nobody can make keys collide
// on purpose, and a match is compared byte for byte all the same.
class TagIndex {
public:
    // Keeps a pointer into the text, which must outlive the index unchanged. The tables have n + 1
    // entries so that position n can be looked up too and n can stand for "none".
    explicit TagIndex(const QByteArray& text)
        : t_(text.constData()), n(text.size()), nextGt(n + 1, n), nextLt(n + 1, n), prefix_(n + 1, 0), power_(n + 1, 1)
    {
        // Filled from the back, each entry taking over its right neighbour's answer. For
        // "<a>x</a>", nextGt[0] is 2, nextGt[3] is 7 and nextLt[1] is 4.
        for (int i = n - 1; i >= 0; --i) {
            nextGt[i] = t_[i] == '>' ? i : nextGt[i + 1];
            nextLt[i] = t_[i] == '<' ? i : nextLt[i + 1];
        }
        const quint64 base = hashBase();
        for (int i = 0; i < n; ++i) {
            // The 1 added to each byte makes a zero byte count; otherwise a key with leading zero
            // bytes would hash like the key without them.
            prefix_[i + 1] = addMod(mulMod(prefix_[i], base), static_cast<unsigned char>(t_[i]) + 1u);
            power_[i + 1] = mulMod(power_[i], base);
        }
        // Going upwards files each list in rising order, which the cursor in closingAtOrAfter
        // relies on. A "</" with no ">" after it is left out.
        for (int c = 0; c + 2 < n; ++c)
            if (t_[c] == '<' && t_[c + 1] == '/' && nextGt[c + 2] < n)
                closings_[hash(c + 2, nextGt[c + 2])].push_back(c);
    }

    // The first closing tag at or after `from` of the key t[begin, end); n when none.
    // The scan asks from places that never go back, so each list is walked once.
    int closingAtOrAfter(int begin, int end, int from)
    {
        auto it = closings_.find(hash(begin, end));
        if (it == closings_.end()) return n;
        const std::vector<int>& list = it->second;
        // A reference into the map, so the progress lasts between calls. Places before `from` are
        // dropped for good, which is why `from` may not go down from one call to the next.
        std::size_t& next = cursor_[it->first];
        while (next < list.size() && list[next] < from) ++next;
        const int length = end - begin;
        // Runs on a copy of the cursor: a place passed over here because its key differs may still
        // be the answer for another key with the same hash.
        for (std::size_t i = next; i < list.size(); ++i) {
            const int c = list[i];
            if (nextGt[c + 2] - (c + 2) == length && std::memcmp(t_ + c + 2, t_ + begin, length) == 0) return c;
        }
        return n;
    }

    const char* const t_;
    const int n;
    std::vector<int> nextGt, nextLt;

private:
    // A prime of the form 2^61 - 1 lets mulMod reduce by shifting and adding instead of dividing.
    static constexpr quint64 kPrime = (quint64(1) << 61) - 1;
    static quint64 mulMod(quint64 a, quint64 b)
    {
        const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
        // Since 2^61 leaves remainder 1, the bits above the low 61 can simply be added to them.
        // With both factors below the prime the sum is below twice the prime, so one subtraction
        // finishes the reduction.
        const quint64 r = static_cast<quint64>(p & kPrime) + static_cast<quint64>(p >> 61);
        return r >= kPrime ? r - kPrime : r;
    }
    static quint64 addMod(quint64 a, quint64 b)
    {
        const quint64 r = a + b;
        return r >= kPrime ? r - kPrime : r;
    }
    static quint64 hashBase()
    {
        // The base lies between 257 and kPrime - 258, above the largest value a byte adds, 256.
        static const quint64 base = 257 + QRandomGenerator::system()->generate64() % (kPrime - 514);
        return base;
    }
    quint64 hash(int begin, int end) const
    {
        // Takes the part before `begin`, shifted by the key's length, out of the hash up to `end`,
        // so equal keys hash alike wherever they stand. Adding kPrime minus the product avoids
        // going below zero in unsigned numbers.
        return addMod(prefix_[end], kPrime - mulMod(prefix_[begin], power_[end - begin]));
    }

    std::vector<quint64> prefix_, power_;
    std::unordered_map<quint64, std::vector<int>> closings_;
    // For each hash, the position in its list of the first closing tag not yet passed.
    std::unordered_map<quint64, std::size_t> cursor_;
};

}  // namespace

// A key that occurs twice keeps its last value. Tags inside a value are not parsed but stay in it
// as text.
QMap<QByteArray, QByteArray> Common::parseTags(const QByteArray& text)
{
    QMap<QByteArray, QByteArray> out;
    if (text.size() > kMaxTagTextBytes) {
        qDebug() << "tag text of" << text.size() << "bytes refused";
        return out;
    }
    // The scan: the next "<" and the first ">" after it make an opening tag; its value
    // runs to the first "</key>" after it, and the scan goes on after that closing tag.
    // An opening tag without one is passed over. Linear in the text, unclosed tags too.
    TagIndex index(text);
    const int n = index.n;
    int pos = 0;
    while (pos < n) {
        const int a = index.nextLt[pos];
        const int b = a < n ? index.nextGt[a] : n;
        // No ">" lies ahead, so no complete tag can follow.
        if (b >= n) break;
        const int c = index.closingAtOrAfter(a + 1, b, b + 1);
        if (c >= n) {
            // Steps over the "<" alone, so tags that stand inside the unclosed one's content are
            // still found.
            pos = a + 1;
            continue;
        }
        // The value's raw cut goes once read: the text may be an opened sealed message
        // carrying a CAN (its caller wipes the text and the values it keeps).
        QByteArray raw = text.mid(b + 1, c - b - 1);
        // Unescaped only after cutting, so an escaped "<" in a value is not taken for the start of
        // a tag.
        out.insert(unescapeTagText(text.mid(a + 1, b - a - 1)), unescapeTagText(raw));
        // Wiped only when it is a copy of its own, so that the caller's text is not overwritten.
        if (!raw.isEmpty() && raw.constData() != text.constData() + b + 1)
            OPENSSL_cleanse(raw.data(), static_cast<size_t>(raw.size()));
        // In "<a>1</a>", a is 0, b is 2 and c is 4, so pos becomes 4 + 2 + 2 = 8, the end of the
        // text.
        pos = c + (b - a) + 2;  // just after "</key>"
    }
    return out;
}

// Returns the raw text between the first opening and the first closing tag; unlike parseTags it
// leaves entities as they are. A missing tag of either kind gives a null array.
QByteArray Common::tagValue(const QByteArray& text, const QString& tag)
{
    const QByteArray open = "<" + tag.toLatin1() + ">", close = "</" + tag.toLatin1() + ">";
    const int s = text.indexOf(open), e = text.indexOf(close);
    if (s < 0 || e < 0) return QByteArray();
    const int start = s + open.size();
    return e < start ? text.mid(start) : text.mid(start, e - start);
}

// ---------------------------------------------------------------- process level

void Common::log(const std::string& text)
{
    qDebug().noquote() << QString::fromStdString(text);
}

void Common::timerStart()
{
    stopwatch().restart();
}

qint64 Common::timerElapsed()
{
    // Before the first timerStart the timer is not valid, and 0 is returned.
    return stopwatch().isValid() ? stopwatch().elapsed() : 0;
}

void Common::stopThreads(std::vector<QThread*>& threads)
{
    for (QThread* thread : threads) {
        if (thread == nullptr) continue;
        // Both requests are needed: quit ends a thread's event loop, while the interruption flag
        // reaches a run() that checks it.
        thread->requestInterruption();
        thread->quit();
        // Up to four waits, 500 + 3 * 200 = 1100 ms in all. The requests are repeated because
        // either has no effect on a thread that has not got going yet.
        for (int attempt = 0; attempt < 4 && !thread->wait(attempt == 0 ? 500 : 200); ++attempt) {
            thread->requestInterruption();
            thread->quit();
        }
        if (thread->isRunning()) {
            qDebug() << "waiting for a thread that has not stopped yet";
            // Waits without limit rather than terminating the thread, so none is still running on
            // return. The thread objects remain the caller's to delete.
            thread->wait();
        }
    }
}

// ---------------------------------------------------------------- ArgvCopy

ArgvCopy::ArgvCopy(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        const size_t n = std::strlen(argv[i]);
        // The parentheses fill the buffer with zeros, so the byte after the n copied ones ends the
        // string.
        char* buffer = new char[n + 1]();
        buffers.push_back(buffer);
        // Kept in two lists because code given an argv may reorder or drop entries of it; the
        // destructor frees through `buffers`, which stays complete.
        pointers.push_back(buffer);
        CommonC::memCopy(buffer, n, argv[i], n);
    }
    // C programs expect argv[argc] to be a null pointer.
    pointers.push_back(nullptr);
    argCount = argc;
}

ArgvCopy::~ArgvCopy()
{
    for (char* b : buffers) delete[] b;
}

// ---------------------------------------------------------------- CommonAppLock

CommonAppLock::CommonAppLock(const QString& key, int size)
{
    if (!key.isEmpty()) init(key, size);
}

CommonAppLock::~CommonAppLock()
{
    unlock();
}

void CommonAppLock::init(const QString& key, int size)
{
    // A lock held under the old key is given up before the key changes.
    unlock();
    keyName = key;
    this->size = size;
}

// True means that the program may run, which includes the unguarded case from lockOnBus; false
// means that another instance was found or that no key was set.
bool CommonAppLock::lock()
{
    if (isLocked()) return true;
    if (keyName.isEmpty()) return false;
    const QByteArray path = QFile::encodeName(Common::lockFilePath(keyName));
    if (path.isEmpty()) return lockOnBus();  // no data folder (no home)
    QString refused;
    int fd = Common::openLockFile(keyName, O_RDWR | O_CREAT, &refused);
    if (fd < 0) {
        qDebug().noquote() << "lock file cannot be opened:" << path << refused;
        return lockOnBus();
    }
    // LOCK_NB returns at once instead of waiting for the other instance to end.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        // EWOULDBLOCK alone says that someone else holds the lock. Any other error says that the
        // file cannot be locked at all, so the bus is tried.
        if (error != EWOULDBLOCK) {
            qDebug() << "lock file cannot be locked:" << path << std::strerror(error);
            return lockOnBus();
        }
        qDebug().noquote() << "Another '" + keyName + "' app seems to be running";
        return false;
    }
    // The descriptor stays open for as long as the lock is wanted. The kernel drops the lock when
    // it is closed, also after a crash, so a file left on disk blocks nobody.
    fd_ = fd;
    guard_ = Guard::File;
    qDebug() << "lock created" << keyName;
    return true;
}

bool CommonAppLock::lockOnBus()
{
    const std::string name = kelvanor::notify::ownerBusName(keyName.toStdString());
    if (kelvanor::notify::requestName(name)) {
        guard_ = Guard::BusName;
        qDebug() << "lock held as the bus name" << QString::fromStdString(name);
        return true;
    }
    // The request can fail for want of a bus as well as for a taken name; only an owner from the
    // suite counts as another instance.
    const std::string owner = kelvanor::notify::nameOwner(name);
    if (!owner.empty() && kelvanor::notify::isSuitePeer(owner)) {
        qDebug().noquote() << "Another '" + keyName + "' app seems to be running";
        return false;
    }
    // No bus, or its name held by a program outside the suite: run rather than not at
    // all, but unguarded. Said on stderr too: without a home there is no log.
    guard_ = Guard::None;
    const QString text = "'" + keyName +
                         "' runs without its single-instance guard (no lock file and no bus name): it starts "
                         "none of the suite's programs that would start it again";
    qWarning().noquote() << text;
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    return true;
}

void CommonAppLock::unlock()
{
    // Read before the state is reset below, so that only the release of a lock really held is
    // logged.
    const bool held = isLocked();
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
    guard_ = Guard::NotAsked;
    if (held) qDebug() << "lock" << keyName << "removed";
}

bool CommonAppLock::isRunning(const QString& key)
{
    if (key.isEmpty()) return false;
    const QByteArray path = QFile::encodeName(Common::lockFilePath(key));
    if (!path.isEmpty()) {
        // Without O_CREAT, so neither folder nor file comes into being through the question.
        const int fd = Common::openLockFile(key, O_RDONLY);
        if (fd >= 0) {
            // A shared lock conflicts with the holder's exclusive one but not with other probes,
            // so two programs asking at once do not take each other for a running instance.
            const int locked = ::flock(fd, LOCK_SH | LOCK_NB);
            const int error = errno;
            ::close(fd);
            // The probe's lock went with close; having got it shows that nobody held the file, and
            // the bus is not asked.
            if (locked == 0) return false;
            if (error == EWOULDBLOCK) return true;
        }
    }
    // The file cannot tell (none, or one that cannot be opened or locked: a holder may
    // hold the bus name instead).
    const std::string owner = kelvanor::notify::nameOwner(kelvanor::notify::ownerBusName(key.toStdString()));
    return !owner.empty() && kelvanor::notify::isSuitePeer(owner);
}

// The key is made by ipcName, so it finds only instances locked under "<prefix>_<name>" in that
// form.
bool CommonAppLock::isRunning(const QByteArray& name, const QByteArray& prefix)
{
    return isRunning(QString::fromUtf8(Common::ipcName(name, prefix)));
}

bool CommonAppLock::isRunning() const
{
    return !isLocked() && isRunning(keyName);  // while we hold it, no other process can
}

// ---------------------------------------------------------------- CommonProcess

void CommonProcess::start(const QString& program, const QStringList& args)
{
    // The object outlives this call and deletes itself, in the finished handler or, as finished is
    // not emitted then, in the one for a failed start.
    auto* process = new QProcess;
    const QString name = Common::fileName(program);
    QObject::connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), process,
                     [process, name](int code, QProcess::ExitStatus status) {
                         qDebug() << name << "exit code:" << code;
                         if (status == QProcess::CrashExit) qDebug() << "crash";
                         if (code != 0) {
                             // The error output stays buffered in the QProcess until now and is
                             // logged only for a nonzero exit code.
                             QString err = QString::fromUtf8(process->readAllStandardError());
                             if (!err.isEmpty()) qDebug().noquote() << err;
                         }
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, name](QProcess::ProcessError error) {
        // Other errors leave the deletion to the finished handler; a crash, for one, is followed
        // by that signal.
        if (error == QProcess::FailedToStart) {
            qDebug() << name << "could not be started";
            process->deleteLater();
        }
    });
    qDebug() << "run:" << program << args;
    // Gives the child the variables as the user set them, without this program's own changes.
    process->setProcessEnvironment(Common::childEnvironment());
    process->start(program, args, QIODevice::ReadWrite);
}

bool CommonProcess::startApp(const QString& exe, const QStringList& args, qint64* pid)
{
    qDebug() << "run:" << exe << args;
    QProcess process;
    process.setProgram(exe);
    process.setArguments(args);
    process.setProcessEnvironment(Common::childEnvironment());
    // A detached program runs on by itself, so the local QProcess may go at the end of this call.
    const bool started = process.startDetached(pid);
    if (!started) qDebug() << Common::fileName(exe) << "could not be started";
    return started;
}

// ---------------------------------------------------------------- ProcessWatch

ProcessWatch::~ProcessWatch()
{
    stop();
}

bool ProcessWatch::isProcessOf(qint64 pid, const QString& exe)
{
    if (pid <= 0) return false;
    // A process that has ended and is not yet reaped (a zombie) has no executable.
    const QString link = QFile::symLinkTarget(QString("/proc/%1/exe").arg(pid));
    // Both sides are resolved to canonical paths, so a program started through a symbolic link is
    // still recognised.
    return !link.isEmpty() && QFileInfo(link).canonicalFilePath() == QFileInfo(exe).canonicalFilePath();
}

// Watches one process at a time; a new call drops the earlier one without a signal for it.
void ProcessWatch::watch(qint64 pid, const QString& exe)
{
    stop();
    pid_ = pid;
    exe_ = exe;
#ifdef SYS_pidfd_open
    // The descriptor becomes readable when the process ends. Where the call is not there or fails,
    // fd_ is negative and the timer below polls instead.
    fd_ = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#endif
    // Opened after the start: the id is the process's only while it runs that program.
    if (!isProcessOf(pid, exe)) {
        // Already over: `ended` is emitted from the event loop rather than inside this call. The
        // comparison drops it when stop() or another watch() came first.
        QTimer::singleShot(0, this, [this, pid] {
            if (pid_ == pid) finish();
        });
        return;
    }
    if (fd_ >= 0) {
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &ProcessWatch::finish);
        return;
    }
    poll_ = new QTimer(this);
    connect(poll_, &QTimer::timeout, this, [this] {
        if (!isProcessOf(pid_, exe_)) finish();
    });
    poll_->start(kPollMs);
}

void ProcessWatch::stop()
{
    // Either may be the sender of the call that ends up here.
    if (notifier_) {
        // Switched off before its descriptor is closed below, so it does not go on watching a
        // number that may be given out again.
        notifier_->setEnabled(false);
        notifier_->deleteLater();
    }
    notifier_ = nullptr;
    if (poll_) {
        poll_->stop();
        poll_->deleteLater();
    }
    poll_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // 0 marks the watch as idle, and finish() then does nothing.
    pid_ = 0;
}

void ProcessWatch::finish()
{
    const qint64 pid = pid_;
    if (pid == 0) return;
    // The pid was copied because this clears it. Stopping before the signal lets a receiver start
    // a new watch at once without it being undone here.
    stop();
    emit ended(pid);
}

void CommonProcess::open(const QString& path)
{
    start(QStringLiteral("xdg-open"), {path});
}

void CommonProcess::openUrl(const QUrl& url)
{
    // A local file is passed as a plain path, any other address in fully encoded form.
    open(url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded));
}

void CommonProcess::takeOverUrlOpening()
{
    // Made once, on the first call, as a child of the application object, which must exist by
    // then. Qt calls "openUrl" by name, so links opened through QDesktopServices end in start()
    // and get the environment as the user gave it.
    static CommonProcess* opener = new CommonProcess(QCoreApplication::instance());
    for (const char* scheme : {"file", "http", "https"}) QDesktopServices::setUrlHandler(scheme, opener, "openUrl");
}
