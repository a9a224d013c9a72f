#include "settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

static const char* const kSrc = "settings";

namespace {

// A readers.conf holds one short line per reader model: anything larger is not ours.
constexpr off_t kMaxFileSize = 64 * 1024;
// A file changed less than this before it was read may change again unseen within
// the same time stamp: it is read again until it is older.
constexpr time_t kSettleSeconds = 2;

std::mutex g_writeMutex;

bool hasLineBreak(const char* s)
{
    return std::strpbrk(s, "\r\n") != nullptr;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// A writer holds the lock for one read-modify-write of a few short lines. A lock held
// longer than this is held by something else (another program, a stopped process):
// a learned size is not worth the caller's wait, so the write is given up.
constexpr std::chrono::milliseconds kLockWait{500};
std::atomic<long long> g_lockWaitMs{kLockWait.count()};  // MW_Settings::setLockWait
// A lesson (a size a failure lowered) is worth a little longer, and is written without
// the lock after it: the processes after this one must not meet the failure again.
constexpr std::chrono::milliseconds kLessonLockWait{1000};
constexpr std::chrono::milliseconds kLockPoll{10};
// After a lock that was not freed in time, the writes of the next while try it once
// without waiting: a listing that learns several sizes waits for it once.
constexpr std::chrono::seconds kLockBackOff{30};

std::mutex g_lockWaitMutex;
std::chrono::steady_clock::time_point g_lockWaitFrom{};  // before it, no write waits for the lock

bool lockWithin(int fd, MW_Settings::Write how)
{
    auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point from;
    {
        std::lock_guard<std::mutex> guard(g_lockWaitMutex);
        from = g_lockWaitFrom;
    }
    const long long waitMs =
        how == MW_Settings::Write::Lesson ? std::max<long long>(g_lockWaitMs.load(), kLessonLockWait.count())
                                          : g_lockWaitMs.load();
    const auto until = now < from ? now : now + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::lock_guard<std::mutex> guard(g_lockWaitMutex);
            g_lockWaitFrom = {};
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        now = std::chrono::steady_clock::now();
        if (now >= until) break;
        std::this_thread::sleep_for(kLockPoll);
    }
    std::lock_guard<std::mutex> guard(g_lockWaitMutex);
    g_lockWaitFrom = now + kLockBackOff;
    return false;
}

// Holds the advisory lock beside the file for one read-modify-write, taken within
// the lock wait. The lock file is never reached through a symbolic link.
class FileLock {
public:
    FileLock(const std::string& path, MW_Settings::Write how)
        : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600))
    {
        struct stat st;
        held_ = fd_.get() >= 0 && ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode) && lockWithin(fd_.get(), how);
    }
    ~FileLock()
    {
        if (held_) ::flock(fd_.get(), LOCK_UN);
    }
    bool held() const { return held_; }

private:
    Fd fd_;
    bool held_ = false;
};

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

// The entries last parsed, with the identity of the file they came from.
struct ParsedFile {
    bool valid = false;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    time_t readAt = 0;
    MW_Settings::Map entries;

    bool matches(const std::string& p, const struct stat& st) const
    {
        return valid && path == p && dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
               sameTime(mtime, st.st_mtim) && mtime.tv_sec + kSettleSeconds <= readAt;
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

// Reads the file once per change: a file with the same identity, size and time
// stamp as the one parsed last gives the same entries. Only a regular file of at
// most kMaxFileSize bytes, not reached through a symbolic link, is read.
ReadResult readEntries(const std::string& path, MW_Settings::Map& out)
{
    if (path.empty()) return ReadResult::Missing;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadResult::Failed;
    if (st.st_size > kMaxFileSize) {
        MW_LoggerC::logf("getAll", kSrc, __LINE__, MW_LOG_ERROR, "File %s is too large (%lld bytes)", path.c_str(),
                         static_cast<long long>(st.st_size));
        return ReadResult::Failed;
    }
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        if (g_cache.matches(path, st)) {
            for (auto& e : g_cache.entries) out.insert(e);
            return ReadResult::Ok;
        }
    }
    const time_t readAt = ::time(nullptr);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return ReadResult::Failed;
        if (r == 0) break;
        text.append(buf, static_cast<size_t>(r));
        if (text.size() > static_cast<size_t>(kMaxFileSize)) return ReadResult::Failed;  // grew while read
    }
    MW_Settings::Map entries;
    parse(text, entries);
    for (auto& e : entries) out.insert(e);
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    g_cache.valid = true;
    g_cache.path = path;
    g_cache.dev = st.st_dev;
    g_cache.ino = st.st_ino;
    g_cache.size = st.st_size;
    g_cache.mtime = st.st_mtim;
    g_cache.readAt = readAt;
    g_cache.entries = std::move(entries);
    return ReadResult::Ok;
}

// Writes the entries to a new temporary file beside `path` (created exclusively,
// 0600) and renames it over the file.
bool replaceFile(const std::string& path, const MW_Settings::Map& entries)
{
    std::string tmpl = path + ".tmp.XXXXXX";
    Fd fd(::mkostemp(&tmpl[0], O_CLOEXEC));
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
    if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) {
        ::unlink(tmpl.c_str());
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
    std::string path = mac_setting_file("readers.conf");
    return MW_Bytes(static_cast<unsigned long>(path.size()), path.data());
}

int MW_Settings::getAll(const char*, Map& out)
{
    MW_LoggerC::call1(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS);
    MW_Bytes path = getSettingsFilename();
    if (readEntries(path.c_str(), out) != ReadResult::Ok) {
        MW_LoggerC::ret2f(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_FILE, "Cannot open file %s",
                          path.c_str());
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
    MW_Bytes pathBytes = getSettingsFilename();
    const std::string path(pathBytes.c_str());
    MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO, "Settings path %s", path.c_str());
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos)
        MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_SETTINGS | MW_LOG_INFO, "Settings dir %s",
                         path.substr(0, slash).c_str());
    if (path.empty()) {
        MW_LoggerC::ret2f(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_FILE, "Cannot open file %s",
                          path.c_str());
        return MW_SETTINGS_ERROR_FILE;
    }

    std::lock_guard<std::mutex> guard(g_writeMutex);
    FileLock lock(path, how);
    if (!lock.held()) {
        if (how != Write::Lesson) {
            MW_LoggerC::ret2f(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_FILE,
                              "Cannot lock file %s, left as it is", path.c_str());
            return MW_SETTINGS_ERROR_FILE;
        }
        // Replaced whole all the same: a writer that holds the lock meanwhile may put its
        // own entries over it (a hint lost, learnt again), never a torn file.
        MW_LoggerC::logf(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, "Cannot lock file %s, written without the lock",
                         path.c_str());
    }
    // A file that exists but cannot be read is never replaced: its entries would be lost.
    Map entries;
    if (readEntries(path, entries) == ReadResult::Failed) {
        MW_LoggerC::ret2f(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_FILE,
                          "Cannot read file %s, left as it is", path.c_str());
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
    if (!replaceFile(path, entries)) {
        MW_LoggerC::ret2f(__FUNCTION__, kSrc, __LINE__, MW_LOG_ERROR, MW_SETTINGS_ERROR_FILE, "Cannot write file %s",
                          path.c_str());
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
