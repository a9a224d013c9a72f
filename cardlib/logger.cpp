#include "logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>

#include "Common/process.h"
#include "paths/datafiles.h"
#include "paths/paths.h"

namespace {

constexpr size_t kLineBuffer = 5000;
constexpr size_t kPathBuffer = 200;
constexpr size_t kDumpLimit = 32;
constexpr size_t kHexRow = 16;

// What the commands dumped last on this thread say about the responses that
// follow: the data of a deciphering result, of a key or PIN object read with
// GET DATA and of the CAN and PIN-history files is never dumped.
thread_local bool t_hideResponse = false;
thread_local bool t_secretFileSelected = false;

constexpr unsigned char kInsSelect = 0xA4;
constexpr unsigned char kInsReadBinary = 0xB0;
constexpr unsigned char kInsReadBinaryOdd = 0xB1;
constexpr unsigned char kInsGetResponse = 0xC0;
constexpr unsigned char kInsGetData = 0xCA;
constexpr unsigned char kInsGetDataOdd = 0xCB;
constexpr unsigned char kInsPso = 0x2A;
// PSO DECIPHER: P1 80 (plain value out), P2 86 (padding indicator and cryptogram in).
constexpr unsigned char kPsoPlainOut = 0x80, kPsoCipherIn = 0x86;
// GET DATA of a security data object (a key or PIN object): P1 P2 3F FF.
constexpr unsigned char kSdoP1 = 0x3F, kSdoP2 = 0xFF;

// The CAN file of the ZARN cards and the PIN complexity and PIN history files of
// the Sarv card.
bool isSecretFile(const unsigned char* fid)
{
    static const unsigned char kFiles[][2] = {{0x2F, 0x02}, {0xDC, 0x00}, {0xDC, 0x01}};
    for (const auto& f : kFiles)
        if (fid[0] == f[0] && fid[1] == f[1]) return true;
    return false;
}

// The data field of a plain command (short or extended Lc); false when it has none.
bool commandData(const SecureVector<unsigned char>& apdu, size_t& offset, size_t& length)
{
    const size_t n = apdu.size();
    if (n > 5 && apdu[4] != 0) {
        offset = 5;
        length = apdu[4];
    } else if (n > 7 && apdu[4] == 0) {
        offset = 7;
        length = (static_cast<size_t>(apdu[5]) << 8) | apdu[6];
    } else {
        return false;
    }
    return length > 0 && offset + length <= n;
}

// Learns from a command whether its response may be dumped.
void noteCommand(const SecureVector<unsigned char>& apdu)
{
    if (apdu.size() < 4) return;
    const unsigned char cla = apdu[0], ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
    if (ins == kInsGetResponse) return;  // the rest of the previous response
    if (ins == kInsSelect) {
        size_t offset = 0, length = 0;
        // A wrapped (secure messaging) selection cannot be read: what was known stays.
        if ((cla & 0x0C) == 0 && commandData(apdu, offset, length) && length >= 2)
            t_secretFileSelected = isSecretFile(&apdu[offset + length - 2]);
        else if ((cla & 0x0C) == 0)
            t_secretFileSelected = false;
    }
    const bool decipher = ins == kInsPso && p1 == kPsoPlainOut && p2 == kPsoCipherIn;
    const bool sdo = (ins == kInsGetData || ins == kInsGetDataOdd) && p1 == kSdoP1 && p2 == kSdoP2;
    const bool secretRead = (ins == kInsReadBinary || ins == kInsReadBinaryOdd) && t_secretFileSelected;
    t_hideResponse = decipher || sdo || secretRead;
}

// The log file is rotated when it reaches this size; this many older files are kept
// beside it ("spdlog.1.log", "spdlog.2.log"): at most three files of 10 MiB per process.
constexpr size_t kDefaultLogFileSize = 10 * 1024 * 1024;
constexpr size_t kDefaultRotatedFiles = 2;
std::atomic<size_t> g_logFileSize{kDefaultLogFileSize};
std::atomic<size_t> g_rotatedFiles{kDefaultRotatedFiles};

// The logs folder and every log file are used only as the user's own (platform/paths): the
// folder reached from the home through folders no one else can write, none of them a link, and
// itself the effective user's, writable by no one else; the file a regular one of the user's
// with one name that no one else may read or write, created for its owner alone and never
// emptied when it is opened. Anything else there (a folder another user made or can write, here
// or above, a file of another user's or one others could have opened, a link) leaves logging
// off, so no line reaches a place another user can read, fill or swap. Every file of the log is
// opened, renamed and looked at through the folder held open, so whatever becomes of the path
// (a folder above renamed, another put in its place) no line goes anywhere else.
using kelvanor::paths::isOwnFolder;
using kelvanor::paths::openLogFile;
using kelvanor::paths::openLogsFolder;

bool sameNode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The rotating log file: an spdlog sink that opens every file itself, in the logs folder it
// holds open (openat, O_NOFOLLOW), so a link planted where a log file goes is never followed;
// spdlog's own file sinks open paths with fopen, follow links and make a missing folder again.
// Only a regular file of the user's own with no other name is written, a rotation truncates
// nothing but the file it opened (when no older file is kept), and the names are spdlog's
// rotating sink's ("name.ext", "name.1.ext", ...).
//
// A line comes laid out whole (LineBuffer::forFile) and is written as it is, by one write(2)
// (more only when the system takes part of it), so it is in the system when the call returns;
// the sink's pattern and formatter are fixed. The file is opened O_APPEND, so a whole line per
// write lands whole beside the lines of other threads and processes: the write is made outside
// the sink's lock, which covers only the size count and the rotation. A line counts itself
// among the file's writers before it lets the lock go, and a rotation, or letting the file go,
// waits for them first: no line lands in a file after it was renamed, nor in a descriptor
// closed and used again for something else.
//
// Several processes may append to one file (a forked child writes its parent's): a process
// that finds the file at its size rotates it only while it is still the file at the name,
// under a lock on the folder that every process takes (flock); one that finds a newer file
// there takes that one instead, so one rotation drops one oldest file, whoever made it. A
// failed open, write or rotation marks the sink broken: no line goes to it until the next look
// at the folder opens the file anew.
class LogFileSink final : public spdlog::sinks::sink {
    // How long a rotation waits for another process's: 200 tries half a millisecond apart.
    static constexpr int kRotationLockTries = 200;
    static constexpr std::chrono::microseconds kRotationLockPause{500};

public:
    // Null when the file cannot be had as one of the user's own. The sink takes the folder
    // (openLogsFolder's) and closes it when it goes.
    static std::shared_ptr<LogFileSink> open(int folder, std::string name, size_t maxSize, size_t maxFiles)
    {
        std::shared_ptr<LogFileSink> sink;
        try {
            sink = std::make_shared<LogFileSink>(folder, std::move(name), maxSize, maxFiles);
        } catch (...) {
            ::close(folder);
            throw;
        }
        std::lock_guard<std::mutex> lock(sink->mutex_);
        return sink->reopen(false) ? sink : nullptr;
    }
    LogFileSink(int folder, std::string name, size_t maxSize, size_t maxFiles)
        : folder_(folder), name_(std::move(name)), maxSize_(maxSize), maxFiles_(maxFiles)
    {
    }
    ~LogFileSink() override
    {
        if (fd_ >= 0) ::close(fd_);
        ::close(folder_);
    }
    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;

    // Rotates first when the line would take the file past its size.
    void log(const spdlog::details::log_msg& msg) override
    {
        const char* const at = msg.payload.data();
        const size_t length = msg.payload.size();
        int fd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (broken()) return;
            if (fd_ < 0 || (size_ != 0 && size_ + length > maxSize_ && !rotate(length))) {
                broken_.store(true);
                return;
            }
            fd = fd_;
            size_ += length;
            writers_.fetch_add(1, std::memory_order_relaxed);
        }
        if (!writeAll(fd, at, length)) broken_.store(true);
        writers_.fetch_sub(1, std::memory_order_release);
    }
    // Nothing to do: each line is handed to the system whole.
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    bool broken() const { return broken_.load(std::memory_order_relaxed); }
    // Closes the file once the lines writing it are done; a line that still comes finds it
    // closed and marks the sink broken.
    void letGo()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waitForWriters();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The folder at `folderPath`, walked anew from the home, is still the one held here and still
    // the user's own, and the file at the name is the one being written (looked at under the
    // lock: a rotation of this process's does not make it another file); the size count takes in
    // what other processes wrote to it meanwhile.
    bool writesItsPath(const char* folderPath, const char* base)
    {
        struct stat held, atPath, named;
        const int now = openLogsFolder(folderPath, base);
        const bool same =
            now >= 0 && ::fstat(folder_, &held) == 0 && ::fstat(now, &atPath) == 0 && sameNode(held, atPath);
        if (now >= 0) ::close(now);
        if (!same) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0 || ::fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameNode(named, file_))
            return false;
        size_ = std::max(size_, static_cast<size_t>(named.st_size));
        return true;
    }
    // Around fork(): no thread counts or rotates while the process is copied, and the child,
    // whose only thread is the one that forked, has no line being written.
    void holdForFork() { mutex_.lock(); }
    void releaseAfterFork(bool inChild)
    {
        if (inChild) writers_.store(0);
        mutex_.unlock();
    }

private:
    static bool writeAll(int fd, const char* at, size_t left)
    {
        while (left > 0) {
            const ssize_t n = ::write(fd, at, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += n;
            left -= static_cast<size_t>(n);
        }
        return true;
    }
    // With mutex_: until every line that took the file has been handed to the system.
    void waitForWriters()
    {
        while (writers_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }
    // With mutex_ and no writers: the file at the name opened anew (emptied when `truncate`).
    bool reopen(bool truncate)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = openLogFile(folder_, name_.c_str(), file_);
        if (fd_ >= 0 && truncate && ::ftruncate(fd_, 0) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        size_ = truncate ? 0 : static_cast<size_t>(file_.st_size);
        return fd_ >= 0;
    }
    // With mutex_: room for a line of `length` bytes, the file rotated when it is full.
    bool rotate(size_t length)
    {
        waitForWriters();
        struct stat open;
        if (::fstat(fd_, &open) != 0) return false;
        if (static_cast<size_t>(open.st_size) + length <= maxSize_) {  // emptied meanwhile
            size_ = static_cast<size_t>(open.st_size);
            return true;
        }
        // One rotation at a time among the processes writing the folder (a lock on the folder
        // opened anew, so that a forked child's rotation excludes its parent's too). Another
        // process holds it for a rename and an open; one stopped while holding it is waited
        // for a while only, so the log never stops this process (at worst a file too many is
        // rotated away).
        const int shared = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int tries = 0; shared >= 0 && ::flock(shared, LOCK_EX | LOCK_NB) != 0 && tries < kRotationLockTries;
             ++tries)
            std::this_thread::sleep_for(kRotationLockPause);
        struct stat named;
        bool rotated;
        if (::fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && !sameNode(open, named)) {
            rotated = reopen(false);  // another process rotated it first: its new file
        } else {
            rotated = renameOlder() && reopen(maxFiles_ == 0);
        }
        if (shared >= 0) ::close(shared);  // the lock with it
        return rotated;
    }
    // "name.1.ext" to "name.2.ext" and so on, the oldest dropped, "name.ext" to "name.1.ext".
    bool renameOlder()
    {
        using Names = spdlog::sinks::rotating_file_sink_mt;
        for (size_t i = maxFiles_; i > 0; --i) {
            const std::string from = Names::calc_filename(name_, i - 1);
            struct stat st;
            if (::fstatat(folder_, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (::renameat(folder_, from.c_str(), folder_, Names::calc_filename(name_, i).c_str()) != 0) return false;
        }
        return true;
    }

    const int folder_;
    const std::string name_;
    const size_t maxSize_;
    const size_t maxFiles_;
    std::mutex mutex_;  // the size count, the rotation, the descriptor
    int fd_ = -1;
    struct stat file_ = {};  // the file fd_ opened
    size_t size_ = 0;
    std::atomic<int> writers_{0};  // lines between the lock and the end of their write
    std::atomic<bool> broken_{false};
};

}  // namespace

// The log file as the logger holds it: its spdlog sink, to which each line is handed at
// spdlog's info level. The sink is called itself, not through an spdlog::logger: the logger
// would add its level test, the flush and its error handler to every line, about 150
// instructions, for the same bytes.
class MW_Logger::FileLog {
public:
    // Null when the file cannot be had as one of the user's own (or no memory could be had).
    // Takes the folder (openLogsFolder's).
    static FileLog* open(int folder, const char* name, size_t maxSize, size_t maxFiles)
    {
        try {
            std::shared_ptr<LogFileSink> sink = LogFileSink::open(folder, name, maxSize, maxFiles);
            return sink != nullptr ? new FileLog(std::move(sink)) : nullptr;
        } catch (...) {
            return nullptr;
        }
    }

    bool broken() const { return sink_->broken(); }
    // Appends one line (its end included) written at `when`; a line that cannot be written
    // is dropped.
    void write(const char* at, size_t length, spdlog::log_clock::time_point when)
    {
        spdlog::details::log_msg msg;
        msg.logger_name = "kelvanor_logger";
        msg.level = spdlog::level::info;
        msg.time = when;
        msg.payload = spdlog::string_view_t(at, length);
        try {
            sink_->log(msg);
        } catch (...) {
        }
    }
    void letGo() { sink_->letGo(); }
    bool writesItsPath(const char* folder, const char* base) { return sink_->writesItsPath(folder, base); }
    void holdForFork() { sink_->holdForFork(); }
    void releaseAfterFork(bool inChild) { sink_->releaseAfterFork(inChild); }
    const std::shared_ptr<LogFileSink>& sink() const { return sink_; }

private:
    explicit FileLog(std::shared_ptr<LogFileSink> sink) : sink_(std::move(sink)) {}

    const std::shared_ptr<LogFileSink> sink_;
};

namespace {

// Held around the local time's conversion of a line's second: the C library's time zone lock
// is not given back in a forked child, so a fork must not come while a thread of the
// logger's is inside that conversion (the fork handlers take this lock first).
std::mutex g_clockMutex;

// What a line in the file carries before its header, as the options ask: "DEBUG LEVEL | ",
// the local time "[%Y-%m-%d %H:%M:%S:<ms>]  " and "[pid: %4d][tid: %7d]     " (the
// numbers padded on the left to 4 and 7 places, never cut). Each thread keeps the whole
// prefix of its current second and process, made anew when either changes; a line copies
// it and puts in its milliseconds.
class LinePrefix {
public:
    static constexpr size_t kRoom = 128;  // room before a line's header

    // Writes the prefix of a line written now (the time it reads) so that it ends at `end`;
    // returns its length (at most kRoom).
    size_t put(char* end, uint64_t options, struct timespec& now)
    {
        options &= kParts;
        ::clock_gettime(CLOCK_REALTIME, &now);
        const pid_t pid = (options & MW_LOG_OPT_PID_TID) != 0 ? mwProcessId() : 0;
        if (options != options_ || now.tv_sec != second_ || pid != pid_ || length_ == 0) make(options, now.tv_sec, pid);
        char* const at = end - length_;
        std::memcpy(at, text_, length_);
        if ((options & MW_LOG_OPT_TIME) != 0) {
            const unsigned ms = static_cast<unsigned>(now.tv_nsec / 1000000);
            at[msAt_] = static_cast<char>('0' + ms / 100);
            at[msAt_ + 1] = static_cast<char>('0' + ms / 10 % 10);
            at[msAt_ + 2] = static_cast<char>('0' + ms % 10);
        }
        return length_;
    }

private:
    static constexpr uint64_t kParts = MW_LOG_OPT_DEBUG | MW_LOG_OPT_TIME | MW_LOG_OPT_PID_TID;

    // Appends `value` padded on the left with spaces to `width` places.
    static char* padded(char* at, unsigned long long value, size_t width)
    {
        char digits[24];
        const size_t n = static_cast<size_t>(std::to_chars(digits, digits + sizeof(digits), value).ptr - digits);
        for (size_t i = n; i < width; ++i) *at++ = ' ';
        std::memcpy(at, digits, n);
        return at + n;
    }
    static char* text(char* at, const char* piece) { return std::copy_n(piece, std::strlen(piece), at); }

    void make(uint64_t options, time_t second, pid_t pid)
    {
        char* at = text_;
        if ((options & MW_LOG_OPT_DEBUG) != 0) at = text(at, "DEBUG LEVEL | ");
        if ((options & MW_LOG_OPT_TIME) != 0) {
            char date[40];
            size_t n;
            {
                std::lock_guard<std::mutex> clock(g_clockMutex);
                std::tm local{};
                ::localtime_r(&second, &local);
                n = std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
            }
            *at++ = '[';
            at = std::copy_n(date, n, at);
            msAt_ = static_cast<size_t>(at - text_) + 1;
            at = text(at, ":000]  ");
        }
        if ((options & MW_LOG_OPT_PID_TID) != 0) {
            // The thread's id as the system gives it, asked again in a forked child.
            at = text(at, "[pid: ");
            at = padded(at, static_cast<unsigned>(pid), 4);
            at = text(at, "][tid: ");
            at = padded(at, static_cast<unsigned long long>(::syscall(SYS_gettid)), 7);
            at = text(at, "]     ");
        }
        length_ = static_cast<size_t>(at - text_);
        options_ = options;
        second_ = second;
        pid_ = pid;
    }

    char text_[kRoom] = {};
    size_t length_ = 0;
    size_t msAt_ = 0;
    uint64_t options_ = 0;
    time_t second_ = 0;
    pid_t pid_ = 0;
};
// The longest: 14 + 1 + 39 + 7 and 6 + 10 + 7 + 20 + 6 characters.
static_assert(14 + 1 + 39 + 7 + 6 + 10 + 7 + 20 + 6 <= LinePrefix::kRoom, "the prefix fits its room");

// Milliseconds of the coarse monotonic clock (no system call).
int64_t steadyMs()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr int64_t kDefaultFolderLookMs = 1000;
std::atomic<int64_t> g_folderLookMs{kDefaultFolderLookMs};

std::atomic<MW_Logger*> g_current{nullptr};
std::atomic<MW_ExternalLogFnk> g_external{nullptr};
std::mutex g_resetMutex;  // the loggers made, replaced and released

// At process exit the callback is removed, so nothing calls into code being unloaded.
struct ExitGuard {
    ~ExitGuard() { g_external.store(nullptr, std::memory_order_release); }
} g_exitGuard;

// Every logger ever made stays alive until the process ends: a thread or a static
// destructor that still holds one after reset() never sees freed memory. The first
// one lives in static storage, so a library that holds it leaves nothing on the heap
// when it is unloaded; those of reset() chain to the one they replaced.
alignas(MW_Logger) unsigned char g_firstLogger[sizeof(MW_Logger)];

// A line's bytes for one thread: room for the file's prefix, then the header and message
// (kLineBuffer with its terminating NUL, where a line end takes the NUL's place when it
// goes to the file), and what the prefix keeps of the thread.
struct ThreadLine {
    char text[LinePrefix::kRoom + kLineBuffer];
    bool inUse = false;
    LinePrefix prefix;
};
ThreadLine& threadLine()
{
    static thread_local ThreadLine line;
    return line;
}

// Each thread reuses its line; a line written while that one is in use (a callback that
// logs) gets one of its own from the heap. The bytes written are wiped at the end.
class LineBuffer {
public:
    LineBuffer() : thread_(threadLine())
    {
        if (!thread_.inUse) {
            thread_.inUse = true;
            base_ = thread_.text;
        } else {
            base_ = static_cast<char*>(std::malloc(LinePrefix::kRoom + kLineBuffer));
            owned_ = true;
        }
    }
    ~LineBuffer()
    {
        if (base_ == nullptr) return;
        // The line's bytes (the prefix before them holds no message); explicit_bzero is
        // OPENSSL_cleanse's wipe without its calls.
        explicit_bzero(line(), std::min(used_, kLineBuffer));
        if (owned_) {
            std::free(base_);
        } else {
            thread_.inUse = false;
        }
    }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    // The header and message (kLineBuffer bytes); null when no buffer could be had.
    char* line() const { return base_ != nullptr ? base_ + LinePrefix::kRoom : nullptr; }
    void setUsed(size_t used) { used_ = used; }
    // The line of `length` bytes with the file's prefix before it and its end after it,
    // in place: where it starts; `length` becomes the whole length and `when` the line's time.
    const char* forFile(size_t& length, uint64_t options, spdlog::log_clock::time_point& when)
    {
        struct timespec now;
        const size_t before = thread_.prefix.put(line(), options, now);
        line()[length] = '\n';  // the NUL's place: the line fits the buffer with it
        length += before + 1;
        when = spdlog::log_clock::time_point(std::chrono::duration_cast<spdlog::log_clock::duration>(
            std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
        return line() - before;
    }

private:
    ThreadLine& thread_;
    char* base_ = nullptr;
    bool owned_ = false;
    size_t used_ = kLineBuffer;  // the bytes written, wiped at the end
};

}  // namespace

// Hands a line made in a LineBuffer on (MW_Logger's friend).
struct MW_LoggerLine {
    // To the callback when installed, else to the file with its prefix and line end.
    static void deliver(MW_Logger& logger, LineBuffer& line, size_t length);
};

namespace {

// A formatted message, written as vsnprintf writes it, for the conversions the library's
// lines use: d i u x X c s and %%, with the flags '-' and '0', a width, a precision for s
// and the length modifiers hh h l ll j z t. vsnprintf's own work (its stream set up, its
// locale) costs a short line more than the rest of the line together.
class MessageWriter {
public:
    MessageWriter(char* out, size_t room) : out_(out), cap_(room - 1) {}

    // False, part-way through args, at a conversion this writer does not make (or a null
    // string, which vsnprintf writes as "(null)"): the caller formats the line anew.
    bool format(const char* f, va_list* args)
    {
        for (;;) {
            const char* const conversion = strchrnul(f, '%');
            put(f, static_cast<size_t>(conversion - f));
            if (*conversion == '\0') break;
            Spec s;
            f = parse(conversion + 1, s);
            if (f == nullptr) return false;
            switch (s.conversion) {
                case '%': put("%", 1); break;
                case 'c': {
                    const char c = static_cast<char>(static_cast<unsigned char>(va_arg(*args, int)));
                    pad(s, 1, &c);
                    break;
                }
                case 's': {
                    const char* text = va_arg(*args, const char*);
                    if (text == nullptr) return false;
                    const size_t n = s.precision >= 0 ? strnlen(text, static_cast<size_t>(s.precision)) : strlen(text);
                    pad(s, n, text);
                    break;
                }
                case 'd':
                case 'i': signedNumber(s, args); break;
                default: unsignedNumber(s, args); break;
            }
        }
        out_[used_] = '\0';
        return true;
    }
    size_t length() const { return used_; }

private:
    enum class Length { none, hh, h, l, ll, j, z, t };
    struct Spec {
        bool left = false, zero = false;
        size_t width = 0;
        long precision = -1;
        Length length = Length::none;
        char conversion = 0;
    };
    static constexpr long kMaxWidth = static_cast<long>(kLineBuffer);

    // Parses one conversion after its '%'; null when it is not one this writer makes.
    static const char* parse(const char* f, Spec& s)
    {
        for (;; ++f) {
            if (*f == '-') {
                s.left = true;
            } else if (*f == '0') {
                s.zero = true;
            } else {
                break;
            }
        }
        for (; *f >= '0' && *f <= '9'; ++f) {
            s.width = s.width * 10 + static_cast<size_t>(*f - '0');
            if (s.width > static_cast<size_t>(kMaxWidth)) return nullptr;
        }
        if (*f == '.') {
            s.precision = 0;
            for (++f; *f >= '0' && *f <= '9'; ++f) {
                s.precision = s.precision * 10 + (*f - '0');
                if (s.precision > kMaxWidth) return nullptr;
            }
        }
        switch (*f) {
            case 'h': s.length = f[1] == 'h' ? Length::hh : Length::h; break;
            case 'l': s.length = f[1] == 'l' ? Length::ll : Length::l; break;
            case 'j': s.length = Length::j; break;
            case 'z': s.length = Length::z; break;
            case 't': s.length = Length::t; break;
            default: break;
        }
        f += s.length == Length::none ? 0 : (s.length == Length::hh || s.length == Length::ll) ? 2 : 1;
        s.conversion = *f;
        const bool plain = s.length == Length::none;
        switch (s.conversion) {
            case '%': return plain && !s.left && !s.zero && s.width == 0 && s.precision < 0 ? f + 1 : nullptr;
            case 'c': return plain && !s.zero && s.precision < 0 ? f + 1 : nullptr;
            case 's': return plain && !s.zero ? f + 1 : nullptr;
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X': return s.precision < 0 ? f + 1 : nullptr;
            default: return nullptr;
        }
    }

    void put(const char* text, size_t n)
    {
        n = std::min(n, cap_ - used_);
        std::memcpy(out_ + used_, text, n);
        used_ += n;
    }
    void fill(char c, size_t n)
    {
        if (n == 0) return;
        n = std::min(n, cap_ - used_);
        std::memset(out_ + used_, c, n);
        used_ += n;
    }
    void pad(const Spec& s, size_t n, const char* text)
    {
        const size_t spaces = s.width > n ? s.width - n : 0;
        if (!s.left) fill(' ', spaces);
        put(text, n);
        if (s.left) fill(' ', spaces);
    }
    // Digits with the sign before them: zeros go between the two, spaces around both.
    void number(const Spec& s, bool negative, unsigned long long magnitude, int base, bool upper)
    {
        char digits[24];
        char* const end = base == 16 ? std::to_chars(digits, digits + sizeof(digits), magnitude, 16).ptr
                                     : std::to_chars(digits, digits + sizeof(digits), magnitude).ptr;
        if (upper)
            for (char* c = digits; c != end; ++c)
                if (*c >= 'a') *c = static_cast<char>(*c - 'a' + 'A');
        const size_t count = static_cast<size_t>(end - digits);
        const size_t n = count + (negative ? 1 : 0);
        const size_t padding = s.width > n ? s.width - n : 0;
        if (!s.left && !s.zero) fill(' ', padding);
        if (negative) put("-", 1);
        if (!s.left && s.zero) fill('0', padding);
        put(digits, count);
        if (s.left) fill(' ', padding);
    }
    void signedNumber(const Spec& s, va_list* args)
    {
        long long v;
        switch (s.length) {
            case Length::ll: v = va_arg(*args, long long); break;
            case Length::l: v = va_arg(*args, long); break;
            case Length::j: v = va_arg(*args, intmax_t); break;
            case Length::z: v = va_arg(*args, ssize_t); break;
            case Length::t: v = va_arg(*args, ptrdiff_t); break;
            case Length::hh: v = static_cast<signed char>(va_arg(*args, int)); break;
            case Length::h: v = static_cast<short>(va_arg(*args, int)); break;
            default: v = va_arg(*args, int); break;
        }
        const unsigned long long magnitude =
            v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        number(s, v < 0, magnitude, 10, false);
    }
    void unsignedNumber(const Spec& s, va_list* args)
    {
        unsigned long long v;
        switch (s.length) {
            case Length::ll: v = va_arg(*args, unsigned long long); break;
            case Length::l: v = va_arg(*args, unsigned long); break;
            case Length::j: v = va_arg(*args, uintmax_t); break;
            case Length::z: v = va_arg(*args, size_t); break;
            case Length::t: v = static_cast<std::make_unsigned_t<ptrdiff_t>>(va_arg(*args, ptrdiff_t)); break;
            case Length::hh: v = static_cast<unsigned char>(va_arg(*args, unsigned)); break;
            case Length::h: v = static_cast<unsigned short>(va_arg(*args, unsigned)); break;
            default: v = va_arg(*args, unsigned); break;
        }
        number(s, false, v, s.conversion == 'u' ? 10 : 16, s.conversion == 'X');
    }

    char* out_;
    size_t cap_;
    size_t used_ = 0;
};

// Formats into out (room bytes) as vsnprintf would, cut at room - 1 bytes; returns the
// length written.
size_t formatMessage(char* out, size_t room, const char* format, va_list* args)
{
    va_list again;
    va_copy(again, *args);
    MessageWriter writer(out, room);
    size_t n;
    if (writer.format(format, args)) {
        n = writer.length();
    } else {
        const int f = std::vsnprintf(out, room, format, again);
        n = f < 0 ? room - 1 : std::min(static_cast<size_t>(f), room - 1);
    }
    va_end(again);
    return n;
}

// The header of a line at the start of buffer (size bytes): with the level option
// "LEVEL: <level, left in 9 columns> | ", then "[file:]function:line" in a column of 99
// characters (199 with the file name; a longer one is cut), then " : ". Returns the index
// after which the message starts.
size_t layOutHeader(const MW_Logger& logger, char* buffer, size_t size, const char* function, const char* file,
                    int line, uint64_t level)
{
    size_t p = 0;
    char digits[24] = {};
    if (logger.optionEnabled(MW_LOG_OPT_LEVEL) && size > 0) {
        // As snprintf("LEVEL: %-9llu | ") writes it, cut to the buffer.
        const size_t n = static_cast<size_t>(std::to_chars(digits, digits + sizeof(digits), level).ptr - digits);
        char text[48] = "LEVEL: ";
        std::memcpy(text + 7, digits, n);
        size_t used = 7 + n;
        while (used < 16) text[used++] = ' ';
        std::memcpy(text + used, " | ", 3);
        used += 3;
        p = std::min(used, size - 1);
        std::memcpy(buffer, text, p);
        buffer[p] = ' ';
    }
    const bool withFile = logger.optionEnabled(MW_LOG_OPT_FILE_NAME);
    const size_t limit = withFile ? 200 : 100;
    const size_t width = limit - 1;
    if (p + width + 4 > size) {
        // Too small for a header: an empty header, the message at the start.
        if (size > 0) buffer[0] = '\0';
        return 0;
    }
    // "[file:]function:line", cut to limit - 1 characters (as snprintf would), then spaces
    // to the column's end.
    char* const at = buffer + p;
    size_t written = 0;
    auto put = [&](const char* text, size_t n) {
        n = std::min(n, limit - 1 - written);
        std::memcpy(at + written, text, n);
        written += n;
    };
    if (withFile) {
        const char* src = file != nullptr ? file : "";
        put(src, std::strlen(src));
        put(":", 1);
    }
    const char* fn = function != nullptr ? function : "";
    put(fn, std::strlen(fn));
    digits[0] = ':';
    put(digits, static_cast<size_t>(std::to_chars(digits + 1, digits + sizeof(digits), line).ptr - digits));
    std::memset(at + written, ' ', width + 2 - written);
    at[width + 2] = ':';
    at[width + 3] = ' ';
    return p + width + 3;
}

// Builds and hands on one line: the header, then what `message(at, room)` writes after
// it (at most room - 1 bytes and their NUL; it returns how many). A NUL among them (a %c
// of 0) ends the line. The level and logging tests come first so an unwanted line costs
// nothing.
template <typename Message>
void writeLineWith(const char* function, const char* file, int line, uint64_t level, Message&& message)
{
    MW_Logger* logger = MW_Logger::get();
    if (!logger->levelEnabled(level) || !logger->loggingEnabled()) return;
    LineBuffer lineBuffer;
    char* buffer = lineBuffer.line();
    if (buffer == nullptr) return;
    size_t index = layOutHeader(*logger, buffer, kLineBuffer, function, file, line, level);
    size_t start = index + 1;
    size_t length;
    if (start < kLineBuffer) {
        const size_t n = message(buffer + start, kLineBuffer - start);
        lineBuffer.setUsed(start + n + 1);
        length = start + strnlen(buffer + start, n);  // the header holds no NUL
    } else {
        buffer[kLineBuffer - 1] = '\0';
        length = std::strlen(buffer);
    }
    MW_LoggerLine::deliver(*logger, lineBuffer, length);
}

// Copies text (cut to room - 1 bytes) with its NUL; returns its length.
size_t copyText(char* at, size_t room, const char* text, size_t length)
{
    const size_t n = std::min(length, room - 1);
    std::memcpy(at, text, n);
    at[n] = '\0';
    return n;
}

// A line of a printf format and its arguments, or of a plain message (args null).
void writeLine(const char* function, const char* file, int line, uint64_t level, const char* format, va_list* args)
{
    writeLineWith(function, file, line, level, [format, args](char* at, size_t room) {
        const char* text = format != nullptr ? format : "";
        return args != nullptr ? formatMessage(at, room, text, args) : copyText(at, room, text, std::strlen(text));
    });
}

// "returning with: <code>", as printf's "%i" writes the code.
void writeResult(const char* function, const char* file, int line, uint64_t level, int code)
{
    writeLineWith(function, file, line, level, [code](char* at, size_t room) {
        char text[48] = "returning with: ";
        constexpr size_t kTitle = sizeof("returning with: ") - 1;
        const size_t n = static_cast<size_t>(std::to_chars(text + kTitle, text + sizeof(text), code).ptr - text);
        return copyText(at, room, text, n);
    });
}

void writeMessage(const char* function, const char* file, int line, uint64_t level, const char* message)
{
    writeLine(function, file, line, level, message, nullptr);
}

}  // namespace

// ---------------------------------------------------------------- MW_Logger

MW_Logger::MW_Logger(uint64_t options, uint64_t mask)
    : logFileName_(kelvanor::paths::kLibraryLog), options_(options), mask_(mask)
{
    static_assert(sizeof(logDir_) == kelvanor::paths::kLibraryLogDirRoom, "the room paths::loggingState counts on");
    std::memset(logDir_, 0, sizeof(logDir_));
    // Named whether the folder is there or not: it may come while the process runs. A
    // path too long for the field names none (never a shorter, other folder).
    // With no per-user data folder (no home) there is no logs folder: logging stays off.
    const std::string logs = kelvanor::paths::logsDir();
    const std::string dir = logs.empty() ? logs : logs + "/";
    std::memset(logBase_, 0, sizeof(logBase_));
    const std::string base = kelvanor::paths::baseOf(logs);
    if (dir.size() < sizeof(logDir_) && base.size() < sizeof(logBase_)) {
        std::memcpy(logDir_, dir.c_str(), dir.size());
        std::memcpy(logBase_, base.c_str(), base.size());
    }
    init();
    if (logDirExists()) syslog(LOG_USER | LOG_INFO, "log directory is: %s", logDir_);
    // Logging switched on (something at the logs folder's path) and no file to write: the user is
    // told once, with the step and the reason, in the self-test's words ("logging is off: ~/.local
    // is writable by group staff").
    if (file_.load() == nullptr) {
        const kelvanor::paths::FolderState state = kelvanor::paths::loggingState();
        if (!state.on && state.refused) syslog(LOG_USER | LOG_WARNING, "%s", state.text.c_str());
    }
}

MW_Logger::~MW_Logger()
{
    for (FileLog* file : files_) delete file;
}

void MW_Logger::setFile(FileLog* next)
{
    FileLog* const before = file_.exchange(next);
    if (before != nullptr && before != next) before->letGo();
    if (next != nullptr) files_.push_back(next);
    dropRetiredFiles();
}

void MW_Logger::dropRetiredFiles()
{
    // A line loads the file only after it counted itself among the writers: with none
    // counted now, no line holds a file that is no longer the current one.
    if (writers_.load() != 0) return;
    FileLog* const current = file_.load();
    auto retired = std::remove_if(files_.begin(), files_.end(), [current](FileLog* f) {
        if (f == current) return false;
        delete f;
        return true;
    });
    files_.erase(retired, files_.end());
}

MW_Logger* MW_Logger::get()
{
    MW_Logger* current = g_current.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    // Made under the lock the fork handlers take (a std::call_once under way in another
    // thread would never end in a forked child).
    std::lock_guard<std::mutex> lock(g_resetMutex);
    current = g_current.load();
    if (current == nullptr) {
        current = new (g_firstLogger) MW_Logger(MW_LOG_DEFAULT_OPTIONS, MW_LOG_DEFAULT_MASK);
        g_current.store(current, std::memory_order_release);
    }
    return current;
}

void MW_Logger::reset(uint64_t options, uint64_t mask)
{
    get();  // the first logger exists before its replacement
    std::lock_guard<std::mutex> lock(g_resetMutex);
    MW_Logger* created = new MW_Logger(options, mask);
    created->replaced_ = g_current.load();
    g_current.store(created, std::memory_order_release);
}

void MW_Logger::release()
{
    std::lock_guard<std::mutex> lock(g_resetMutex);
    for (MW_Logger* logger = g_current.load(); logger != nullptr; logger = logger->replaced_) {
        std::lock_guard<std::mutex> look(logger->lookMutex_);
        logger->released_.store(true);
        logger->setFile(nullptr);
        if (logger->files_.empty()) std::vector<FileLog*>().swap(logger->files_);  // nothing left on the heap
    }
}

// Around fork(): every lock a line or a look can wait for is taken before the fork, in the
// order the logger takes them, and given back after it in the parent and in the child. A
// child has only the thread that forked, so without this it could wait for ever for a lock
// that a thread of its parent held at the fork: the sink's, the look's, the logger's own
// making, the clock's. What the process id is kept in is made first (mwProcessId's first
// call). The handlers are registered when the library is loaded, or earlier by a part of it
// that registers its own after them (registerForkHandlers): the handlers of a caller of it
// run first then, and wait for their calls, which log, to end.
struct MW_LoggerFork {
    static void prepare()
    {
        mwProcessId();
        g_resetMutex.lock();
        for (MW_Logger* logger = g_current.load(); logger != nullptr; logger = logger->replaced_) {
            logger->lookMutex_.lock();
            for (MW_Logger::FileLog* file : logger->files_) file->holdForFork();
        }
        g_clockMutex.lock();
    }
    static void giveBack(bool inChild)
    {
        g_clockMutex.unlock();
        for (MW_Logger* logger = g_current.load(); logger != nullptr; logger = logger->replaced_) {
            for (MW_Logger::FileLog* file : logger->files_) file->releaseAfterFork(inChild);
            // The lines the parent's other threads were writing are not the child's.
            if (inChild) logger->writers_.store(0);
            logger->lookMutex_.unlock();
        }
        g_resetMutex.unlock();
    }
    static void parent() { giveBack(false); }
    static void child() { giveBack(true); }
};

void MW_Logger::registerForkHandlers()
{
    [[maybe_unused]] static const int registered =
        pthread_atfork(MW_LoggerFork::prepare, MW_LoggerFork::parent, MW_LoggerFork::child);
}

namespace {
[[maybe_unused]] const bool g_forkHandlers = (MW_Logger::registerForkHandlers(), true);
}  // namespace

void MW_Logger::setFolderLookInterval(std::chrono::milliseconds interval)
{
    g_folderLookMs.store(interval.count() < 0 ? 0 : static_cast<int64_t>(interval.count()));
}

void MW_Logger::setFileLimits(size_t maxFileSize, size_t rotatedFiles)
{
    g_logFileSize.store(maxFileSize == 0 ? kDefaultLogFileSize : maxFileSize);
    g_rotatedFiles.store(rotatedFiles);
}

void MW_Logger::setExternalLogger(MW_ExternalLogFnk fnk)
{
    g_external.store(fnk, std::memory_order_release);
}

std::string MW_Logger::logFilePath() const
{
    char path[kPathBuffer];
    std::snprintf(path, sizeof(path), "%s%s", logDir_, logFileName_);
    return path;
}

int MW_Logger::init()
{
    if (g_external.load(std::memory_order_acquire) != nullptr) return 0;
    std::lock_guard<std::mutex> look(lookMutex_);
    return openFile();
}

int MW_Logger::openFile()
{
    nextLook_.store(steadyMs() + g_folderLookMs.load(std::memory_order_relaxed), std::memory_order_relaxed);
    setFile(nullptr);
    const int folder = released_.load() ? -1 : openLogsFolder(logDir_, logBase_);
    folderThere_.store(folder >= 0, std::memory_order_release);
    if (folder < 0) return -2;

    // The file's spdlog sink rotates it at its size and opens every file itself, in the
    // folder held open here (LogFileSink). A failed write, open or rotation ends the file
    // logging quietly until the next look.
    FileLog* const file = FileLog::open(folder, logFileName_, g_logFileSize.load(), g_rotatedFiles.load());
    if (file == nullptr) return -1;
    setFile(file);
    return 0;
}

void MW_Logger::lookAtFolder()
{
    FileLog* const file = file_.load();
    if (file && !file->broken() && file->writesItsPath(logDir_, logBase_)) {
        nextLook_.store(steadyMs() + g_folderLookMs.load(std::memory_order_relaxed), std::memory_order_relaxed);
        folderThere_.store(true, std::memory_order_release);
        dropRetiredFiles();
        return;
    }
    // No file yet, or the folder gone, no longer the user's own or another one, or another
    // file at the name: the folder is looked at anew (and no line written into a folder no
    // one can see any more, or one others can reach).
    openFile();
}

bool MW_Logger::logDirExists() const
{
    const int folder = openLogsFolder(logDir_, logBase_);
    if (folder >= 0) ::close(folder);
    return folder >= 0;
}

int MW_Logger::logFileExists() const
{
    FILE* f = logFileOpen("r");
    if (f == nullptr) return 0;
    std::fclose(f);
    return 1;
}

int MW_Logger::logFileRecreate() const
{
    const int folder = openLogsFolder(logDir_, logBase_);
    if (folder < 0) return -1;
    struct stat st;
    const int fd = openLogFile(folder, logFileName_, st);
    ::close(folder);
    if (fd < 0) return -1;
    const bool emptied = ::ftruncate(fd, 0) == 0;
    ::close(fd);
    return emptied ? 0 : -1;
}

FILE* MW_Logger::logFileOpen(const char* mode) const
{
    if (mode == nullptr || logDir_[0] == '\0') return nullptr;
    const bool read = mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
    if (!read && mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a') return nullptr;
    const int folder = openLogsFolder(logDir_, logBase_);
    if (folder < 0) return nullptr;
    // In the folder held open: a file to read as a regular one of the user's, one to write as the
    // log itself is written (openLogFile), emptied first for "w".
    struct stat st;
    int fd =
        read ? kelvanor::paths::openOwnFile(folder, logFileName_, O_RDONLY) : openLogFile(folder, logFileName_, st);
    ::close(folder);
    if (fd >= 0 && mode[0] == 'w' && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        fd = -1;
    }
    FILE* const f = fd >= 0 ? ::fdopen(fd, read ? "r" : "a") : nullptr;
    if (f == nullptr && fd >= 0) ::close(fd);
    return f;
}

bool MW_Logger::loggingEnabled()
{
    if (g_external.load(std::memory_order_acquire) != nullptr) return true;
    if (released_.load(std::memory_order_relaxed)) return false;
    const int64_t now = steadyMs();
    if (now >= nextLook_.load(std::memory_order_relaxed)) {
        // One thread looks; the others take what the last look saw.
        std::unique_lock<std::mutex> look(lookMutex_, std::try_to_lock);
        if (look.owns_lock() && now >= nextLook_.load(std::memory_order_relaxed)) lookAtFolder();
    }
    return folderThere_.load(std::memory_order_acquire);
}

void MW_Logger::log(const char* line)
{
    if (line == nullptr) return;
    LineBuffer copy;
    char* buffer = copy.line();
    if (buffer == nullptr) return;
    const size_t length = std::min(std::strlen(line), kLineBuffer - 1);
    std::memcpy(buffer, line, length);
    buffer[length] = '\0';
    copy.setUsed(length + 1);
    MW_LoggerLine::deliver(*this, copy, length);
}

std::shared_ptr<spdlog::sinks::sink> MW_Logger::fileSink()
{
    std::lock_guard<std::mutex> look(lookMutex_);
    FileLog* const file = file_.load();
    return file != nullptr ? file->sink() : nullptr;
}

void MW_LoggerLine::deliver(MW_Logger& logger, LineBuffer& line, size_t length)
{
    MW_ExternalLogFnk fnk = g_external.load(std::memory_order_acquire);
    if (fnk != nullptr) {
        fnk(line.line(), -1);
        return;
    }
    // Counted among the writers before the file is taken (see dropRetiredFiles).
    logger.writers_.fetch_add(1);
    MW_Logger::FileLog* const file = logger.file_.load();
    if (file != nullptr && !file->broken()) {
        // A line that cannot be written is dropped (and the file marked broken).
        spdlog::log_clock::time_point when;
        const char* text = line.forFile(length, logger.options_, when);
        file->write(text, length, when);
    }
    logger.writers_.fetch_sub(1);
}

// ---------------------------------------------------------------- MW_LoggerC

bool MW_LoggerC::levelEnabled(uint64_t level)
{
    return MW_Logger::get()->levelEnabled(level);
}

size_t MW_LoggerC::prepareHeader(char*& buffer, size_t size, const char* function, const char* file, int line,
                                 uint64_t level)
{
    return layOutHeader(*MW_Logger::get(), buffer, size, function, file, line, level);
}

void MW_LoggerC::log(const char* function, const char* file, int line, uint64_t level, const char* message)
{
    writeMessage(function, file, line, level, message);
}

void MW_LoggerC::logf(const char* function, const char* file, int line, uint64_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeLine(function, file, line, level, format, &args);
    va_end(args);
}

void MW_LoggerC::call(const char* function, const char* file, int line)
{
    writeMessage(function, file, line, MW_LOG_TRACE | MW_LOG_INFO, "called");
}

void MW_LoggerC::call1(const char* function, const char* file, int line, uint64_t level)
{
    writeMessage(function, file, line, level | MW_LOG_TRACE | MW_LOG_INFO, "called");
}

void MW_LoggerC::end1(const char* function, const char* file, int line, uint64_t level)
{
    writeMessage(function, file, line, level | MW_LOG_TRACE | MW_LOG_INFO, "end");
}

void MW_LoggerC::end2(const char* function, const char* file, int line, uint64_t level, const char* message)
{
    writeMessage(function, file, line, level | MW_LOG_INFO, message);
    writeMessage(function, file, line, level | MW_LOG_TRACE | MW_LOG_INFO, "end");
}

void MW_LoggerC::end2f(const char* function, const char* file, int line, uint64_t level, const char* format, ...)
{
    // Formatted once, straight into the line: a '%' coming from an argument is written as it is.
    va_list args;
    va_start(args, format);
    writeLine(function, file, line, level | MW_LOG_INFO, format, &args);
    va_end(args);
    writeMessage(function, file, line, level | MW_LOG_TRACE | MW_LOG_INFO, "end");
}

void MW_LoggerC::ret(const char* function, const char* file, int line, int code)
{
    writeResult(function, file, line, MW_LOG_TRACE | MW_LOG_INFO, code);
}

void MW_LoggerC::ret1(const char* function, const char* file, int line, uint64_t level, int code)
{
    writeResult(function, file, line, level | MW_LOG_TRACE | MW_LOG_INFO, code);
}

void MW_LoggerC::ret2(const char* function, const char* file, int line, uint64_t level, int code, const char* message)
{
    writeMessage(function, file, line, level | MW_LOG_INFO, message);
    writeResult(function, file, line, level | MW_LOG_TRACE | MW_LOG_INFO, code);
}

void MW_LoggerC::ret2f(const char* function, const char* file, int line, uint64_t level, int code, const char* format,
                       ...)
{
    // Formatted once, straight into the line: a '%' coming from an argument is written as it is.
    va_list args;
    va_start(args, format);
    writeLine(function, file, line, level | MW_LOG_INFO, format, &args);
    va_end(args);
    writeResult(function, file, line, level | MW_LOG_TRACE | MW_LOG_INFO, code);
}

void MW_LoggerC::retPtr(const char* function, const char* file, int line, bool isNull, uint64_t level)
{
    if (isNull) {
        writeMessage(function, file, line, level | MW_LOG_INFO, "returning nullptr");
    } else {
        writeMessage(function, file, line, level | MW_LOG_TRACE | MW_LOG_INFO, "returning ptr");
    }
}

void MW_LoggerC::retPtr2(const char* function, const char* file, int line, bool isNull, uint64_t level,
                         const char* message)
{
    writeMessage(function, file, line, level, message);
    retPtr(function, file, line, isNull, level);
}

bool MW_LoggerC::isSensitiveCommand(unsigned char ins)
{
    switch (ins) {
        case 0x20:  // VERIFY
        case 0x21:
        case 0x24:  // CHANGE REFERENCE DATA
        case 0x25:
        case 0x2C:  // RESET RETRY COUNTER
        case 0x2D:
        case 0xDA:  // PUT DATA
        case 0xDB:
        case 0xE1:  // CREATE of key and PIN objects
        case 0x86:  // GENERAL AUTHENTICATE (PACE)
        case 0x87: return true;
        default: return false;
    }
}

void MW_LoggerC::apdu(const char* function, int line, uint64_t level, const std::vector<unsigned char>& apdu,
                      bool isResponse, bool isProtected, bool withText)
{
    SecureVector<unsigned char> copy(apdu);
    MW_LoggerC::apdu(function, line, level, copy, isResponse, isProtected, withText);
}

void MW_LoggerC::apdu(const char* function, int line, uint64_t level, const SecureVector<unsigned char>& apdu,
                      bool isResponse, bool isProtected, bool withText)
{
    MW_Logger* logger = MW_Logger::get();
    if (!logger->levelEnabled(level)) return;
    if (!isResponse) noteCommand(apdu);
    if (isProtected && !logger->levelEnabled(MW_LOG_PROTECTED_APDU)) return;
    uint64_t lv = level | MW_LOG_APDU_DUMP;
    size_t n = apdu.size();
    logf(function, "", line, lv, " %s APDU | %sPROTECTED | len: %zu", isResponse ? "<== Recive" : "==> Send",
         isProtected ? "" : "UN", n);
    bool debug = logger->optionEnabled(MW_LOG_OPT_DEBUG);
    if (isResponse && n >= 2) {
        logf(function, "", line, lv, "     SW1: %02X | SW2: %02X", apdu[n - 2], apdu[n - 1]);
    } else if (!isResponse && n >= 4) {
        if (debug) {
            logf(function, "", line, lv, "     CLA: %02X | INS: %02X | P1: %02X | P2: %02X", apdu[0], apdu[1], apdu[2],
                 apdu[3]);
        } else {
            logf(function, "", line, lv, "     CLA: %02X | INS: %02X", apdu[0], apdu[1]);
        }
    } else {
        log(function, "", line, lv, " Unsupported format APDU");
    }
    if (!debug) return;

    if (isResponse && n > 2 && t_hideResponse) {
        logf(function, "", line, lv, "     data field not logged | %zu bytes before the status word", n - 2);
        return;
    }
    size_t shown = n;
    bool cut = false;
    bool hidden = !isResponse && n > 4 && isSensitiveCommand(apdu[1]);
    if (hidden) {
        shown = 4;
    } else if (n > kDumpLimit && !logger->optionEnabled(MW_LOG_OPT_DUMP_ALL)) {
        shown = kDumpLimit;
        cut = true;
    }
    std::vector<unsigned char> head(apdu.begin(), apdu.begin() + shown);
    logHex(function, line, lv, head, withText, cut);
    mwSecureWipe(head.data(), head.size());
    if (hidden) logf(function, "", line, lv, "     data field not logged | %zu bytes after the header", n - 4);
}

void MW_LoggerC::file(const char* function, int line, uint64_t level, const std::vector<unsigned char>& path,
                      size_t index, const std::vector<unsigned char>& content, bool withText)
{
    MW_Logger* logger = MW_Logger::get();
    if (!logger->levelEnabled(level)) return;
    uint64_t lv = level | MW_LOG_FILE_DUMP;
    MW_Bytes pathHex = MW_Bytes(path).toHex(false, true);
    logf(function, "", line, lv, "Read file: %s | size: %zu | idx: %zu", pathHex.c_str(), content.size(), index);
    if (!logger->optionEnabled(MW_LOG_OPT_DEBUG)) return;
    if (path.size() >= 2 && isSecretFile(&path[path.size() - 2])) {
        logf(function, "", line, lv, "     content not logged | %zu bytes", content.size());
        return;
    }
    bool cut = content.size() > kDumpLimit && !logger->optionEnabled(MW_LOG_OPT_DUMP_ALL);
    if (cut) {
        std::vector<unsigned char> head(content.begin(), content.begin() + kDumpLimit);
        logHex(function, line, lv, head, withText, true);
    } else {
        logHex(function, line, lv, content, withText, false);
    }
}

void MW_LoggerC::logHex(const char* function, int line, uint64_t level, const std::vector<unsigned char>& data,
                        bool withText, bool wasCut)
{
    if (!levelEnabled(level)) return;
    for (size_t off = 0; off < data.size(); off += kHexRow) {
        size_t len = data.size() - off < kHexRow ? data.size() - off : kHexRow;
        MW_Bytes row(len, data.data() + off);
        MW_Bytes hex = row.toHex(true, true);
        if (withText) {
            MW_Bytes text = row.toPlainText();
            logf(function, "", line, level, "     %-50s | %s", hex.c_str(), text.c_str());
        } else {
            logf(function, "", line, level, "     %-50s", hex.c_str());
        }
    }
    if (!data.empty() && wasCut) log(function, "", line, level, "     .....");
}

void MW_LoggerC::logHex(const char* function, const char* file, int line, uint64_t level, const char* title,
                        const unsigned char* data, size_t length, bool withText, bool cut)
{
    if (!levelEnabled(level) || data == nullptr || length == 0) return;
    const char* heading = title != nullptr ? title : "";
    bool shorten = cut && length > kHexRow;
    size_t total = shorten ? kHexRow : length;
    const char* suffix = shorten ? "..." : "";
    for (size_t off = 0; off < total; off += kHexRow) {
        size_t len = total - off < kHexRow ? total - off : kHexRow;
        MW_Bytes row(len, data + off);
        MW_Bytes hex = row.toHex(true, true);
        if (withText) {
            MW_Bytes text = row.toPlainText();
            logf(function, file, line, level, "%s %s%s | %s%s", heading, hex.c_str(), suffix, text.c_str(), suffix);
        } else {
            logf(function, file, line, level, "%s %s%s", heading, hex.c_str(), suffix);
        }
    }
}

// ---------------------------------------------------------------- paths

std::string mac_log_dir()
{
    std::string dir = kelvanor::paths::logsDir();
    if (!isOwnFolder(dir.c_str())) return std::string();
    dir += "/";
    syslog(LOG_USER | LOG_INFO, "log directory is: %s", dir.c_str());
    return dir;
}

std::string mac_setting_file(const char* name)
{
    // For showing: readers.conf itself is read and written through the data folder held open
    // (settings.cpp), never by this path.
    const std::string dir = kelvanor::paths::dataDir();
    const int folder = dir.empty() ? -1 : kelvanor::paths::openSoundFolder(dir);
    if (folder < 0) return std::string();
    ::close(folder);
    return dir + "/" + (name != nullptr ? name : "");
}

void mac_log(const char* text)
{
    if (text == nullptr) return;
    syslog(LOG_USER | LOG_INFO, "log file: %s", text);
}
