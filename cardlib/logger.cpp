#include "logger.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <syslog.h>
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

#include "Common/process.h"
#include "paths/paths.h"

namespace {

constexpr size_t kLineBuffer = 5000;
constexpr size_t kHeaderSpan = 256;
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

// Makes sure `path` is a regular file of its own, never reached through a link:
// created for its owner alone, and narrowed to its owner when it is open to others.
// An existing file is never emptied.
bool prepareLogFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT)
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    struct stat st;
    const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (usable && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
    return usable;
}

// The rotating log file, opened by this code alone: every open is O_NOFOLLOW, so a
// link planted where a log file goes is never followed (there is no check before the
// open for one to slip in after); the file is created 0600 in the folder as it is (a
// removed logs folder is not made again); only a regular file with no other name is
// written, and a rotation truncates the file it opened, nothing else. The names are
// those of spdlog's rotating sink ("name.ext", "name.1.ext", ...). A failure throws:
// the logger's error handler then ends the file logging.
class OwnedRotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    OwnedRotatingSink(std::string path, size_t maxSize, size_t maxFiles)
        : path_(std::move(path)), maxSize_(maxSize), maxFiles_(maxFiles)
    {
        open(false);
    }
    ~OwnedRotatingSink() override
    {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedRotatingSink(const OwnedRotatingSink&) = delete;
    OwnedRotatingSink& operator=(const OwnedRotatingSink&) = delete;

    // Closes the file (under the sink's lock: no line is being written to it); a line
    // that still comes finds the file closed.
    void letGo()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The file open here is the one at its path (not removed, renamed or replaced since).
    bool writesItsPath()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        struct stat open, named;
        return fd_ >= 0 && ::fstat(fd_, &open) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
               open.st_dev == named.st_dev && open.st_ino == named.st_ino;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        // One buffer for every line (under the sink's lock): a line longer than the buffer's
        // inline room costs no allocation of its own.
        spdlog::memory_buf_t& text = text_;
        text.clear();
        formatter_->format(msg, text);
        if (size_ > 0 && size_ + text.size() > maxSize_) rotate();
        if (fd_ < 0) throw spdlog::spdlog_ex("the log file is closed");
        const char* at = text.data();
        size_t left = text.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, at, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw spdlog::spdlog_ex("cannot write the log file", errno);
            at += n;
            left -= static_cast<size_t>(n);
        }
        size_ += text.size();
    }
    void flush_() override {}

private:
    void open(bool truncate)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd_ < 0) throw spdlog::spdlog_ex("cannot open the log file", errno);
        struct stat st;
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
            (truncate && ::ftruncate(fd_, 0) != 0)) {
            ::close(fd_);
            fd_ = -1;
            throw spdlog::spdlog_ex("the log file is not a regular file of its own");
        }
        if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd_, st.st_mode & 0700);
        size_ = truncate ? 0 : static_cast<size_t>(st.st_size);
    }
    void rotate()
    {
        ::close(fd_);
        fd_ = -1;
        using Names = spdlog::sinks::rotating_file_sink_mt;
        for (size_t i = maxFiles_; i > 0; --i) {
            const std::string from = Names::calc_filename(path_, i - 1);
            struct stat st;
            if (::lstat(from.c_str(), &st) != 0) continue;
            if (::rename(from.c_str(), Names::calc_filename(path_, i).c_str()) != 0)
                throw spdlog::spdlog_ex("cannot rotate the log file", errno);
        }
        open(true);
    }

    const std::string path_;
    const size_t maxSize_;
    const size_t maxFiles_;
    int fd_ = -1;
    size_t size_ = 0;
    spdlog::memory_buf_t text_;
};

// The pattern's process id (%P) from the library's kept id: spdlog's own asks the system
// at every line.
class ProcessIdFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        char digits[16];
        const size_t length = static_cast<size_t>(
            std::to_chars(digits, digits + sizeof(digits), static_cast<unsigned>(mwProcessId())).ptr - digits);
        // Padded as spdlog pads its own (%4P: on the left to four characters).
        const size_t pad = padinfo_.enabled() && padinfo_.width_ > length ? padinfo_.width_ - length : 0;
        using side = spdlog::details::padding_info::pad_side;
        const size_t before = padinfo_.side_ == side::left ? pad : padinfo_.side_ == side::center ? pad / 2 : 0;
        for (size_t i = 0; i < before; ++i) dest.push_back(' ');
        dest.append(digits, digits + length);
        for (size_t i = before; i < pad; ++i) dest.push_back(' ');
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ProcessIdFlag>(); }
};

// The pattern's time stamp, "%Y-%m-%d %T:%e" of the line's local time (the same text),
// from the date and time of its second made once a second: spdlog's own takes eight
// steps a line.
class TimeStampFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        using namespace std::chrono;
        const auto since = msg.time.time_since_epoch();
        const auto secs = duration_cast<seconds>(since);
        if (secs != second_ || length_ == 0) {
            const std::time_t t = static_cast<std::time_t>(secs.count());
            std::tm local{};
            ::localtime_r(&t, &local);
            length_ = std::strftime(text_, sizeof(text_), "%Y-%m-%d %H:%M:%S", &local);
            second_ = secs;
        }
        const auto ms = static_cast<unsigned>(duration_cast<milliseconds>(since - secs).count());
        const char tail[4] = {':', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                              static_cast<char>('0' + ms % 10)};
        dest.append(text_, text_ + length_);
        dest.append(tail, tail + sizeof(tail));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<TimeStampFlag>(); }

private:
    std::chrono::seconds second_{-1};
    char text_[32] = {};
    size_t length_ = 0;
};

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
std::once_flag g_once;
std::mutex g_resetMutex;

// At process exit the callback is removed, so nothing calls into code being unloaded.
struct ExitGuard {
    ~ExitGuard() { g_external.store(nullptr, std::memory_order_release); }
} g_exitGuard;

// Every logger ever made stays alive until the process ends: a thread or a static
// destructor that still holds one after reset() never sees freed memory. The first
// one lives in static storage, so a library that holds it leaves nothing on the heap
// when it is unloaded; those of reset() chain to the one they replaced.
alignas(MW_Logger) unsigned char g_firstLogger[sizeof(MW_Logger)];

bool isDirectory(const std::string& path)
{
    struct stat st;
    return path.size() >= 2 && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each thread reuses one line buffer; a line written while that buffer is in use
// (a callback that logs) gets a buffer of its own from the heap.
struct LineBuffer {
    char* buffer = nullptr;
    bool owned = false;
    size_t used = kLineBuffer;  // the bytes written, wiped at the end
    LineBuffer()
    {
        if (!inUse()) {
            inUse() = true;
            buffer = threadBuffer();
        } else {
            buffer = static_cast<char*>(std::malloc(kLineBuffer));
            owned = true;
        }
    }
    ~LineBuffer()
    {
        if (buffer == nullptr) return;
        mwSecureWipe(buffer, used < kLineBuffer ? used : kLineBuffer);
        if (owned) {
            std::free(buffer);
        } else {
            inUse() = false;
        }
    }
    static bool& inUse()
    {
        static thread_local bool used = false;
        return used;
    }
    static char* threadBuffer()
    {
        static thread_local char line[kLineBuffer];
        return line;
    }
};

// Builds and hands on one line: header, then the message copied (or formatted) after
// it. The level and logging tests come first so an unwanted line costs nothing.
void writeLine(const char* function, const char* file, int line, uint64_t level, const char* format, va_list* args)
{
    MW_Logger* logger = MW_Logger::get();
    if (!logger->levelEnabled(level) || !logger->loggingEnabled()) return;
    LineBuffer lineBuffer;
    char* buffer = lineBuffer.buffer;
    if (buffer == nullptr) return;
    size_t index = MW_LoggerC::prepareHeader(buffer, kLineBuffer, function, file, line, level);
    size_t start = index + 1;
    if (start < kLineBuffer) {
        size_t room = kLineBuffer - start;
        const char* text = format != nullptr ? format : "";
        size_t n;
        if (args != nullptr) {
            const int f = std::vsnprintf(buffer + start, room, text, *args);
            n = f < 0 ? room - 1 : std::min(static_cast<size_t>(f), room - 1);
        } else {
            // A plain message: copied, cut at the buffer's end.
            n = std::min(std::strlen(text), room - 1);
            std::memcpy(buffer + start, text, n);
            buffer[start + n] = '\0';
        }
        lineBuffer.used = start + n + 1;
    } else {
        buffer[kLineBuffer - 1] = '\0';
    }
    logger->log(buffer);
}

void writeMessage(const char* function, const char* file, int line, uint64_t level, const char* message)
{
    writeLine(function, file, line, level, message, nullptr);
}

}  // namespace

// ---------------------------------------------------------------- MW_Logger

struct MW_Logger::FileLog {
    std::shared_ptr<OwnedRotatingSink> sink;
    std::shared_ptr<spdlog::logger> logger;
    // Set when the file can no longer be written safely: no line goes to it.
    std::shared_ptr<std::atomic<bool>> broken = std::make_shared<std::atomic<bool>>(false);
};

MW_Logger::MW_Logger(uint64_t options, uint64_t mask) : logFileName_("spdlog.log"), options_(options), mask_(mask)
{
    std::memset(logDir_, 0, sizeof(logDir_));
    // Named whether the folder is there or not: it may come while the process runs. A
    // path too long for the field names none (never a shorter, other folder).
    const std::string dir = kelvanor::paths::logsDir() + "/";
    if (dir.size() < sizeof(logDir_)) std::memcpy(logDir_, dir.c_str(), dir.size());
    if (isDirectory(dir)) syslog(LOG_USER | LOG_INFO, "log directory is: %s", logDir_);
    init();
}

MW_Logger::~MW_Logger()
{
    for (FileLog* file : files_) delete file;
}

void MW_Logger::setFile(FileLog* next)
{
    FileLog* const before = file_.exchange(next);
    if (before != nullptr && before != next) before->sink->letGo();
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
    std::call_once(g_once, [] {
        std::lock_guard<std::mutex> lock(g_resetMutex);
        if (g_current.load() != nullptr) return;
        MW_Logger* created = new (g_firstLogger) MW_Logger(MW_LOG_DEFAULT_OPTIONS, MW_LOG_DEFAULT_MASK);
        g_current.store(created, std::memory_order_release);
    });
    return g_current.load(std::memory_order_acquire);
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
    const bool there = !released_.load() && logDirExists();
    folderThere_.store(there, std::memory_order_release);
    if (!there) return -2;
    std::string path = logFilePath();
    if (!prepareLogFile(path)) return -1;

    char pattern[100];
    pattern[0] = '\0';
    auto add = [&pattern](const char* piece) {
        size_t used = std::strlen(pattern);
        if (used + 1 < sizeof(pattern)) std::strncat(pattern, piece, sizeof(pattern) - used - 1);
    };
    if (optionEnabled(MW_LOG_OPT_DEBUG)) add("DEBUG LEVEL | ");
    // "[%Y-%m-%d %T:%e]  ", the time stamp made by TimeStampFlag.
    if (optionEnabled(MW_LOG_OPT_TIME)) add("[%*]  ");
    if (optionEnabled(MW_LOG_OPT_PID_TID)) add("[pid: %4P][tid: %7t]     ");
    add("%v");

    // A rotating sink bounds the log; it opens every file itself (OwnedRotatingSink).
    // A failed write, open or rotation ends the file logging quietly until the next look.
    try {
        auto file = std::make_unique<FileLog>();
        file->sink = std::make_shared<OwnedRotatingSink>(path, g_logFileSize.load(), g_rotatedFiles.load());
        file->logger = std::make_shared<spdlog::logger>("kelvanor_logger", file->sink);
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
        formatter->add_flag<ProcessIdFlag>('P').add_flag<TimeStampFlag>('*').set_pattern(pattern);
        file->logger->set_formatter(std::move(formatter));
        file->logger->set_level(spdlog::level::info);
        file->logger->set_error_handler([broken = file->broken](const std::string&) { broken->store(true); });
        setFile(file.release());
    } catch (...) {
    }
    return 0;
}

void MW_Logger::lookAtFolder()
{
    FileLog* const file = file_.load();
    if (!logDirExists()) {
        // Gone: no line is written into a folder no one can see any more.
        nextLook_.store(steadyMs() + g_folderLookMs.load(std::memory_order_relaxed), std::memory_order_relaxed);
        folderThere_.store(false, std::memory_order_release);
        setFile(nullptr);
        return;
    }
    if (file && !file->broken->load() && file->sink->writesItsPath()) {
        nextLook_.store(steadyMs() + g_folderLookMs.load(std::memory_order_relaxed), std::memory_order_relaxed);
        folderThere_.store(true, std::memory_order_release);
        dropRetiredFiles();
        return;
    }
    openFile();
}

bool MW_Logger::logDirExists() const
{
    return isDirectory(logDir_);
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
    if (logDir_[0] == '\0') return -1;
    int fd = ::open(logFilePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    ::close(fd);
    return 0;
}

FILE* MW_Logger::logFileOpen(const char* mode) const
{
    if (mode == nullptr || logDir_[0] == '\0') return nullptr;
    return std::fopen(logFilePath().c_str(), mode);
}

bool MW_Logger::optionEnabled(uint64_t option) const
{
    return (options_ & option) != 0;
}

bool MW_Logger::levelEnabled(uint64_t level) const
{
    return (level & mask_) == level;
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
    MW_ExternalLogFnk fnk = g_external.load(std::memory_order_acquire);
    if (fnk != nullptr) {
        fnk(line, -1);
        return;
    }
    // Counted among the writers before the file is taken (see dropRetiredFiles).
    writers_.fetch_add(1);
    FileLog* const file = file_.load();
    if (file != nullptr && !file->broken->load()) {
        try {
            file->logger->log(spdlog::level::info, spdlog::string_view_t(line));
            if (!file->broken->load()) file->logger->flush();
        } catch (...) {
            // A line that cannot be written is dropped.
        }
    }
    writers_.fetch_sub(1);
}

// ---------------------------------------------------------------- MW_LoggerC

bool MW_LoggerC::levelEnabled(uint64_t level)
{
    return MW_Logger::get()->levelEnabled(level);
}

size_t MW_LoggerC::prepareHeader(char*& buffer, size_t size, const char* function, const char* file, int line,
                                 uint64_t level)
{
    MW_Logger* logger = MW_Logger::get();
    // The header's columns (at most the level, 200 characters and " : "); the message
    // goes after them.
    std::memset(buffer, ' ', size < kHeaderSpan ? size : kHeaderSpan);
    size_t p = 0;
    if (logger->optionEnabled(MW_LOG_OPT_LEVEL)) {
        int n = std::snprintf(buffer, size, "LEVEL: %-9llu | ", static_cast<unsigned long long>(level));
        if (n > 0) p = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
        buffer[p] = ' ';
    }
    const char* fn = function != nullptr ? function : "";
    const char* src = file != nullptr ? file : "";
    size_t limit;
    size_t width;
    if (logger->optionEnabled(MW_LOG_OPT_FILE_NAME)) {
        limit = 200;
        width = 199;
    } else {
        limit = 100;
        width = 99;
    }
    if (p + width + 4 > size) {
        // Too small for a header: an empty header, the message at the start.
        if (size > 0) buffer[0] = '\0';
        return 0;
    }
    // "[file:]function:line", cut to limit - 1 characters (as snprintf would), by hand:
    // every line has one.
    char* const at = buffer + p;
    size_t written = 0;
    auto put = [&](const char* text, size_t n) {
        n = std::min(n, limit - 1 - written);
        std::memcpy(at + written, text, n);
        written += n;
    };
    if (logger->optionEnabled(MW_LOG_OPT_FILE_NAME)) {
        put(src, std::strlen(src));
        put(":", 1);
    }
    put(fn, std::strlen(fn));
    char number[16] = {':'};
    put(number, static_cast<size_t>(std::to_chars(number + 1, number + sizeof(number), line).ptr - number));
    buffer[p + written] = ' ';
    buffer[p + width + 1] = ' ';
    buffer[p + width + 2] = ':';
    buffer[p + width + 3] = ' ';
    return p + width + 3;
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
    logf(function, file, line, MW_LOG_TRACE | MW_LOG_INFO, "returning with: %i", code);
}

void MW_LoggerC::ret1(const char* function, const char* file, int line, uint64_t level, int code)
{
    logf(function, file, line, level | MW_LOG_TRACE | MW_LOG_INFO, "returning with: %i", code);
}

void MW_LoggerC::ret2(const char* function, const char* file, int line, uint64_t level, int code, const char* message)
{
    writeMessage(function, file, line, level | MW_LOG_INFO, message);
    logf(function, file, line, level | MW_LOG_TRACE | MW_LOG_INFO, "returning with: %i", code);
}

void MW_LoggerC::ret2f(const char* function, const char* file, int line, uint64_t level, int code, const char* format,
                       ...)
{
    // Formatted once, straight into the line: a '%' coming from an argument is written as it is.
    va_list args;
    va_start(args, format);
    writeLine(function, file, line, level | MW_LOG_INFO, format, &args);
    va_end(args);
    logf(function, file, line, level | MW_LOG_TRACE | MW_LOG_INFO, "returning with: %i", code);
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
    if (!isDirectory(dir)) return std::string();
    dir += "/";
    syslog(LOG_USER | LOG_INFO, "log directory is: %s", dir.c_str());
    return dir;
}

std::string mac_setting_file(const char* name)
{
    std::string dir = kelvanor::paths::dataDir();
    if (!isDirectory(dir)) return std::string();
    return dir + "/" + (name != nullptr ? name : "");
}

void mac_log(const char* text)
{
    if (text == nullptr) return;
    syslog(LOG_USER | LOG_INFO, "log file: %s", text);
}
