#include "settings.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Reader/apdulimit.h"
#include "logger.h"
#include "paths/datafiles.h"
#include "paths/paths.h"

static const char* const kSrc = "settings";

namespace {

namespace paths = kelvanor::paths;

// A readers.conf holds one short line per reader model: anything larger is not ours.
constexpr off_t kMaxFileSize = paths::kReadersConfLimit;
// A file changed less than this before it was read may change again unseen within
// the same time stamp: it is read again until it is older.
constexpr time_t kSettleSeconds = 2;

std::mutex g_writeMutex;

bool hasLineBreak(const char* s)
{
    return std::strpbrk(s, "\r\n") != nullptr;
}

using kelvanor::paths::Fd;

// A writer holds the lock for one read-modify-write of a few short lines. A lock held
// longer than this is held by something else (another program, a stopped process):
// a learned size is not worth the caller's wait, so the write is given up.
constexpr std::chrono::milliseconds kLockWait{500};
std::atomic<long long> g_lockWaitMs{kLockWait.count()};  // MW_Settings::setLockWait
// A lesson (a size a failure lowered) is worth a little longer, and is written without
// the lock after it: the processes after this one must not meet the failure again.
constexpr std::chrono::milliseconds kLessonLockWait{1000};
// After a lock that was not freed in time, the writes of the next while try it once
// without waiting: a listing that learns several sizes waits for it once.
constexpr std::chrono::seconds kLockBackOff{30};

std::mutex g_lockWaitMutex;
std::chrono::steady_clock::time_point g_lockWaitFrom{};  // before it, no write waits for the lock

// How long this write waits for readers.conf.lock: not at all within the back-off after a lock
// that was not freed in time.
std::chrono::milliseconds lockWait(MW_Settings::Write how)
{
    {
        std::lock_guard<std::mutex> guard(g_lockWaitMutex);
        if (std::chrono::steady_clock::now() < g_lockWaitFrom) return std::chrono::milliseconds(0);
    }
    const long long waitMs =
        how == MW_Settings::Write::Lesson ? std::max<long long>(g_lockWaitMs.load(), kLessonLockWait.count())
                                          : g_lockWaitMs.load();
    return std::chrono::milliseconds(waitMs);
}

// The lock taken ends the back-off; one held past the wait starts it.
void noteLock(const paths::FileLock& lock)
{
    if (!lock.held() && !lock.busy()) return;
    std::lock_guard<std::mutex> guard(g_lockWaitMutex);
    g_lockWaitFrom =
        lock.held() ? std::chrono::steady_clock::time_point{} : std::chrono::steady_clock::now() + kLockBackOff;
}

// The data folder held open for one read or write of readers.conf (paths::openSoundFolder: every
// step from its base the user's or root's, writable by no one else, no link), every file of it
// opened by name in it; with `make` (a write) the folder and those above it that are missing are
// made first (0700; never the home), as the desktop programs make it. Nothing is opened by its
// path, so whatever becomes of the path meanwhile, the files are those of the folder the walk took.
class DataFolder {
public:
    explicit DataFolder(bool make)
        : fd_(make ? paths::makeSoundFolder(paths::dataDir()) : paths::openSoundFolder(paths::dataDir()))
    {
    }
    int get() const { return fd_.get(); }

private:
    const Fd fd_;
};

// The first time in this process that readers.conf cannot be kept for a reason of its folder or of
// the file (not a lock another program holds), the system log says why, in the self-test's words
// ("readers.conf is not kept: ~/.local is writable by group staff").
void tellNotKept()
{
    static std::atomic<bool> told{false};
    if (told.exchange(true)) return;
    const paths::FolderState state = paths::readersConfState();
    if (!state.on) syslog(LOG_USER | LOG_WARNING, "%s", state.text.c_str());
}

bool writeAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The entries last parsed, with the identity of the folder and of the file they came from.
struct ParsedFile {
    bool valid = false;
    dev_t folderDev = 0;
    ino_t folderIno = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    time_t readAt = 0;
    MW_Settings::Map entries;

    bool matches(const struct stat& folder, const struct stat& st) const
    {
        return valid && folderDev == folder.st_dev && folderIno == folder.st_ino && dev == st.st_dev &&
               ino == st.st_ino && size == st.st_size && sameTime(mtime, st.st_mtim) &&
               mtime.tv_sec + kSettleSeconds <= readAt;
    }
};

std::mutex g_cacheMutex;
ParsedFile g_cache;

enum class ReadResult { Ok, Missing, Failed };

// Splits the text as lines of at most 299 bytes (a longer line gives several);
// trailing spaces, CR and LF are removed, the key ends at the first "=", the
// first line of a key wins.
void parse(const std::string& text, MW_Settings::Map& out)
{
    constexpr size_t kPiece = 299;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t n = 0;
        while (n < kPiece && pos + n < text.size() && text[pos + n] != '\n') ++n;
        if (n < kPiece && pos + n < text.size()) ++n;  // the line feed belongs to the line
        const std::string piece(text.c_str() + pos);   // up to a NUL, as a C line reader
        MW_Bytes line(static_cast<unsigned long>(std::min(n, piece.size())), piece.data());
        pos += n;
        MW_Bytes stripped = line.rstrip();
        const char* s = stripped.c_str();
        const char* eq = std::strchr(s, '=');
        if (!eq) continue;
        MW_Bytes key(static_cast<unsigned long>(eq - s), s);
        MW_Bytes value(static_cast<unsigned long>(std::strlen(eq + 1)), eq + 1);
        MW_LoggerC::logf("getAll", kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO, "k=(%s), v=(%s)", key.c_str(),
                         value.c_str());
        out.insert(std::make_pair(key, value));
    }
}

// Reads readers.conf of the held folder once per change: a file with the same identity, size
// and time stamp in the same folder as the one parsed last gives the same entries. Only a regular
// file of the user's of at most kMaxFileSize bytes, opened in the folder without following a link
// or waiting for a FIFO (paths::openOwnFile), is read.
ReadResult readEntries(int folder, MW_Settings::Map& out)
{
    if (folder < 0) return ReadResult::Missing;
    struct stat st, held;
    Fd fd(paths::openOwnFile(folder, paths::kReadersConf, O_RDONLY, &st));
    if (fd.get() < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    if (::fstat(folder, &held) != 0) return ReadResult::Failed;
    if (st.st_size > kMaxFileSize) {
        MW_LoggerC::logf("getAll", kSrc, __LINE__, MW_LOG_ERROR, "File %s is too large (%lld bytes)",
                         paths::kReadersConf, static_cast<long long>(st.st_size));
        return ReadResult::Failed;
    }
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        if (g_cache.matches(held, st)) {
            for (auto& e : g_cache.entries) out.insert(e);
            return ReadResult::Ok;
        }
    }
    const time_t readAt = ::time(nullptr);
    std::string text;
    if (paths::readOwnFile(fd.get(), kMaxFileSize, text) != 0) return ReadResult::Failed;  // or it grew meanwhile
    MW_Settings::Map entries;
    parse(text, entries);
    for (auto& e : entries) out.insert(e);
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    g_cache.valid = true;
    g_cache.folderDev = held.st_dev;
    g_cache.folderIno = held.st_ino;
    g_cache.dev = st.st_dev;
    g_cache.ino = st.st_ino;
    g_cache.size = st.st_size;
    g_cache.mtime = st.st_mtim;
    g_cache.readAt = readAt;
    g_cache.entries = std::move(entries);
    return ReadResult::Ok;
}

// A temporary file of its own in the held folder ("readers.conf.tmp." and 12 random hex digits),
// created exclusively for its owner alone (0600), never through a link; -1 when none can be made.
int makeTemporary(int folder, std::string& name)
{
    for (int tries = 0; tries < 16; ++tries) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
        char suffix[2 * sizeof random + 1];
        for (size_t i = 0; i < sizeof random; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
        name = std::string(paths::kReadersConf) + ".tmp." + suffix;
        const int fd =
            ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes the entries to a new temporary file in the held folder and renames it over readers.conf
// there.
bool replaceFile(int folder, const MW_Settings::Map& entries)
{
    std::string name;
    Fd fd(makeTemporary(folder, name));
    if (fd.get() < 0) return false;
    MW_LoggerC::log("set", kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO, "SAVING FILE");
    bool ok = true;
    for (auto& e : entries) {
        MW_LoggerC::logf("set", kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO, "k=(%s), v=(%s)", e.first.c_str(),
                         e.second.c_str());
        std::string line = std::string(e.first.c_str()) + "=" + e.second.c_str() + "\n";
        ok = ok && writeAll(fd.get(), line.data(), line.size());
    }
    ok = (::fsync(fd.get()) == 0) && ok;
    ok = (::close(fd.release()) == 0) && ok;
    if (!ok || ::renameat(folder, name.c_str(), folder, paths::kReadersConf) != 0) {
        ::unlinkat(folder, name.c_str(), 0);
        return false;
    }
    return true;
}

}  // namespace

bool MW_Settings::cmp_str::operator()(const MW_Bytes& a, const MW_Bytes& b) const
{
    return std::strcmp(a.c_str(), b.c_str()) < 0;
}

MW_Bytes getSettingsFilename()
{
    std::string path = mac_setting_file(paths::kReadersConf);
    return MW_Bytes(static_cast<unsigned long>(path.size()), path.data());
}

int MW_Settings::getAll(const char*, Map& out)
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS);
    const DataFolder folder(false);
    if (readEntries(folder.get(), out) != ReadResult::Ok) {
        MW_LoggerC::ret2f(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_FILE,
                          "Cannot open file %s in %s", paths::kReadersConf, paths::dataDir().c_str());
        return MW_SETTINGS_ERROR_FILE;
    }
    MW_LoggerC::ret1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS, 0);
    return MW_SETTINGS_SUCCESS;
}

int MW_Settings::set(const char*, const char* key, const char* value)
{
    return setEntry(key, value, Write::Hint);
}

int MW_Settings::setEntry(const char* key, const char* value, Write how)
{
    if (!value || hasLineBreak(value)) {
        MW_LoggerC::ret2(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_INVALID_KEY,
                         "Key or value cannot be stored");
        return MW_SETTINGS_ERROR_INVALID_KEY;
    }
    const std::string v(value);
    return updateEntry(
        key,
        [&v](const std::string*, std::string& out) {
            out = v;
            return true;
        },
        how);
}

int MW_Settings::updateEntry(const char* key,
                             const std::function<bool(const std::string* now, std::string& value)>& update, Write how)
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS);
    if (!key || hasLineBreak(key) || std::strchr(key, '=')) {
        MW_LoggerC::ret2(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_INVALID_KEY,
                         "Key or value cannot be stored");
        return MW_SETTINGS_ERROR_INVALID_KEY;
    }
    const std::string dir = paths::dataDir();
    MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO, "Settings dir %s", dir.c_str());

    std::lock_guard<std::mutex> guard(g_writeMutex);
    const DataFolder folder(true);
    if (folder.get() < 0) {
        tellNotKept();
        MW_LoggerC::ret2f(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_FILE,
                          "Cannot keep file %s in %s", paths::kReadersConf, dir.c_str());
        return MW_SETTINGS_ERROR_FILE;
    }
    const paths::FileLock lock(folder.get(), paths::kReadersConfLock, lockWait(how));
    noteLock(lock);
    if (!lock.held()) {
        if (!lock.busy()) tellNotKept();  // a lock file that cannot be had as the user's
        if (how != Write::Lesson) {
            MW_LoggerC::ret2f(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_FILE,
                              "Cannot lock file %s, left as it is", paths::kReadersConf);
            return MW_SETTINGS_ERROR_FILE;
        }
        // Replaced whole all the same: a writer that holds the lock meanwhile may put its
        // own entries over it (a hint lost, learnt again), never a torn file.
        MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, "Cannot lock file %s, written without the lock",
                         paths::kReadersConf);
    }
    // A file that exists but cannot be read is never replaced: its entries would be lost.
    Map entries;
    if (readEntries(folder.get(), entries) == ReadResult::Failed) {
        tellNotKept();
        MW_LoggerC::ret2f(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_FILE,
                          "Cannot read file %s, left as it is", paths::kReadersConf);
        return MW_SETTINGS_ERROR_FILE;
    }
    MW_Bytes k(static_cast<unsigned long>(std::strlen(key)), key);
    const auto held = entries.find(k);
    const std::string now = held == entries.end() ? std::string() : std::string(held->second.begin(), held->second.end());
    std::string value;
    if (!update(held == entries.end() ? nullptr : &now, value)) {
        MW_LoggerC::ret1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS, 0);
        return MW_SETTINGS_SUCCESS;
    }
    if (hasLineBreak(value.c_str()) || value.find('\0') != std::string::npos) {
        MW_LoggerC::ret2(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_INVALID_KEY,
                         "Key or value cannot be stored");
        return MW_SETTINGS_ERROR_INVALID_KEY;
    }
    entries[k] = MW_Bytes(static_cast<unsigned long>(value.size()), value.data());
    if (!replaceFile(folder.get(), entries)) {
        MW_LoggerC::ret2f(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_FILE, "Cannot write file %s",
                          paths::kReadersConf);
        return MW_SETTINGS_ERROR_FILE;
    }
    MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO, "Set key '%s' with value '%s'", key,
                     value.c_str());
    MW_LoggerC::ret1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS, 0);
    return MW_SETTINGS_SUCCESS;
}

int MW_Settings::get(const char*, const char* key, std::vector<char>& value)
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS);
    Map entries;
    getAll(nullptr, entries);
    auto it = key ? entries.find(MW_Bytes(static_cast<unsigned long>(std::strlen(key)), key)) : entries.end();
    if (it == entries.end()) {
        MW_LoggerC::ret1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS, MW_SETTINGS_ERROR_NOT_FOUND);
        return MW_SETTINGS_ERROR_NOT_FOUND;
    }
    value.insert(value.end(), it->second.begin(), it->second.end());
    MW_LoggerC::ret1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS, 0);
    return MW_SETTINGS_SUCCESS;
}

void MW_Settings::setLockWait(std::chrono::milliseconds wait)
{
    g_lockWaitMs.store(wait.count());
}

MW_Bytes MW_Settings::readerKey(const char* readerName)
{
    if (!readerName) return MW_Bytes();
    const char* last = std::strrchr(readerName, ' ');
    size_t n = last ? static_cast<size_t>(last - readerName) : std::strlen(readerName);
    return MW_Bytes(static_cast<unsigned long>(n), readerName);
}

int MW_Settings::setReaderMaxAPDUSize(const char* readerName, int max, int next, bool extended, Write how)
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS);
    MW_Bytes key = readerKey(readerName);
    const std::string value = MW_ApduLimit::pairText(max, next, extended);
    MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO,
                     "Reader: %s  is extended with len APDU %i, next test value APDU %i", readerName ? readerName : "",
                     max, next);
    int rv = setEntry(key.c_str(), value.c_str(), how);
    MW_LoggerC::ret1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS, rv);
    return rv;
}

int MW_Settings::getReaderMaxAPDUSize(const char* readerName, int& max, int& next)
{
    std::string text;
    max = next = -1;
    if (getReaderApduText(readerName, text)) MW_ApduLimit::pairOf(text, max, next);
    return 0;
}

bool MW_Settings::getReaderApduText(const char* readerName, std::string& text)
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS);
    MW_Bytes key = readerKey(readerName);
    MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO, "Read max APDU size for reader: %s",
                     key.c_str());
    std::vector<char> raw;
    const bool found = get(nullptr, key.c_str(), raw) == 0;
    text.assign(raw.begin(), raw.end());
    MW_LoggerC::ret1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS, found ? 0 : MW_SETTINGS_ERROR_NOT_FOUND);
    return found;
}

int MW_Settings::updateReaderApduText(const char* readerName,
                                      const std::function<bool(const std::string* now, std::string& text)>& update,
                                      Write how)
{
    MW_Bytes key = readerKey(readerName);
    return updateEntry(key.c_str(), update, how);
}
