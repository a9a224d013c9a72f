#pragma once
// The card library's logger.
//
// Every operation traces through the static calls of MW_LoggerC, each carrying the
// caller's function name, source path, line and a 64-bit category word. A line is
// written only when every bit of its word is set in the logger's category mask and
// logging is on. Lines go through an spdlog sink to "spdlog.log" in the logs folder
// (appended, each handed to the system as it is written, so a crash loses no line
// written before it), and only while that folder exists; the library never creates it.
// The file is rotated at 10 MiB, two older files kept ("spdlog.1.log", "spdlog.2.log"),
// so a process's log takes at most three files. A callback installed with MW_Logger::setExternalLogger
// receives every line instead of the file.
//
// The logs folder and the log file are used only as the user's own: the folder owned by the
// effective user, writable neither by the group nor by others, and reached from the home
// through folders of the user's or root's that no one else can write, none of them a link
// (paths::openLogsFolder); the file a regular one of the user's with no other name that no
// one else may read or write (an existing file of any other kind is never opened for
// writing). Anything else there leaves logging off (the folder counts as missing), and when
// the logger is made with something at the logs folder's path (logging was switched on) and
// no file to write, the system log says why, once, in the self-test's words
// (paths::loggingState: "logging is off: ~/.local is writable by group staff"); with
// no home there is no logs folder at all (platform/paths), never one in a shared folder.
// Everything of the log is done in the folder held open, so a folder put in its place later
// gets nothing (the next look lets it go).
//
// Lines of several threads and processes go to one file: each is written by one write(2)
// of its own to a file opened O_APPEND, outside the sink's lock, which covers only the
// size count and the rotation. Around fork() the logger takes every lock a line can wait
// for and gives them back in the parent and in the child (its fork handlers are installed
// when the library is loaded), so a child forked while other threads log never waits for
// a lock of theirs; its lines carry its own process and thread ids.
//
// Whether the folder is there is looked at when the logger is made and then at most
// once a second (MW_Logger::setFolderLookInterval), by the line being written: a folder
// made while the process runs gets the lines from the next look on, one removed gets
// none from then on (its file is let go), and a log file removed or replaced is opened
// anew at the next look. Between looks a line looks at no path: it is laid out in one
// buffer of its thread's, the file's prefix (time stamp, process and thread ids) before
// it, and handed whole to the sink, which writes it as it is by one write(2).
//
// Usage, in a source "Reader/readerpcsc.cpp":
//   MW_LoggerC::call1(__FUNCTION__, "Reader/readerpcsc", __LINE__, MW_LOG_READER);
//   ...
//   MW_LoggerC::ret2(__FUNCTION__, "Reader/readerpcsc", __LINE__, MW_LOG_ERROR, rv, "Cannot connect");
//
// The data field of commands that carry PINs, PUKs, CANs, key components or PACE
// protocol data (VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER, PUT DATA, CREATE
// of key and PIN objects, GENERAL AUTHENTICATE) is never dumped, whatever the mask and
// options say: only the header and the length are written. Nor is the data of the
// responses to PSO DECIPHER, to GET DATA of key and PIN objects (P1 P2 3F FF) and to
// reads of the CAN file (2F 02) and the PIN complexity and history files (DC 00,
// DC 01): the logger remembers, per thread, the last command it was given and what
// was selected, and writes only the length of such a response. The log file is
// created for its owner alone (0600) and never reached through a link.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Data/bytes.h"

// Category bits.
constexpr uint64_t MW_LOG_INFO = 0x1ULL;
constexpr uint64_t MW_LOG_DETAIL = 0x2ULL;
constexpr uint64_t MW_LOG_CARD = 0x4ULL;
constexpr uint64_t MW_LOG_CARD_CONTROLLER = 0x8ULL;
constexpr uint64_t MW_LOG_CONTROLLER = 0x10ULL;
constexpr uint64_t MW_LOG_PROTOCOL_CONTROLLER = 0x20ULL;
constexpr uint64_t MW_LOG_PROTOCOL = 0x40ULL;
constexpr uint64_t MW_LOG_SECURE_MESSAGING = 0x80ULL;
constexpr uint64_t MW_LOG_APDU_DUMP = 0x100ULL;
constexpr uint64_t MW_LOG_FILE_DUMP = 0x200ULL;
constexpr uint64_t MW_LOG_READER = 0x400ULL;
constexpr uint64_t MW_LOG_FACTORY = 0x800ULL;
constexpr uint64_t MW_LOG_ASN1 = 0x1000ULL;
constexpr uint64_t MW_LOG_PKCS11 = 0x2000ULL;
constexpr uint64_t MW_LOG_CACHE = 0x8000ULL;
constexpr uint64_t MW_LOG_QUEUE = 0x10000ULL;
constexpr uint64_t MW_LOG_SCDL = 0x80000ULL;
constexpr uint64_t MW_LOG_SECURITY = 0x100000ULL;
constexpr uint64_t MW_LOG_TRACE = 0x200000ULL;
constexpr uint64_t MW_LOG_ERROR = 0x400000ULL;
constexpr uint64_t MW_LOG_PKCS1 = 0x800000ULL;
constexpr uint64_t MW_LOG_DATA = 0x1000000ULL;
constexpr uint64_t MW_LOG_OBJECTS = 0x2000000ULL;
constexpr uint64_t MW_LOG_CONTAINER = 0x4000000ULL;
constexpr uint64_t MW_LOG_DRIVER = 0x8000000ULL;
constexpr uint64_t MW_LOG_SETTINGS = 0x10000000ULL;
constexpr uint64_t MW_LOG_BYTES = 0x20000000ULL;
constexpr uint64_t MW_LOG_APDU = 0x40000000ULL;
constexpr uint64_t MW_LOG_CARD_OBJECTS = 0x80000000ULL;
constexpr uint64_t MW_LOG_PASSWORD_MANAGER = 0x100000000ULL;
constexpr uint64_t MW_LOG_LOCAL_STORAGE = 0x200000000ULL;
constexpr uint64_t MW_LOG_LOCK = 0x400000000ULL;
// Lets APDUs marked protected be logged at all.
constexpr uint64_t MW_LOG_PROTECTED_APDU = 0x800000000ULL;

constexpr uint64_t MW_LOG_DEFAULT_MASK = 0xa98606d1dULL;

// Display options.
constexpr uint64_t MW_LOG_OPT_DUMP_ALL = 0x1ULL;    // hex dumps not cut to 32 bytes
constexpr uint64_t MW_LOG_OPT_DEBUG = 0x2ULL;       // debug prefix, P1/P2, hex dumps
constexpr uint64_t MW_LOG_OPT_TIME = 0x4ULL;        // time stamp
constexpr uint64_t MW_LOG_OPT_PID_TID = 0x8ULL;     // process and thread ids
constexpr uint64_t MW_LOG_OPT_LEVEL = 0x10ULL;      // "LEVEL: <category> | " prefix
constexpr uint64_t MW_LOG_OPT_FILE_NAME = 0x20ULL;  // source file in the header

constexpr uint64_t MW_LOG_DEFAULT_OPTIONS = 0x0CULL;

// Receives one finished line (header and message, no line end) and -1.
typedef void (*MW_ExternalLogFnk)(const char* line, int level);

namespace spdlog::sinks {
class sink;
}

class MW_Logger {
public:
    // The process-wide logger; the first call creates it, reading the logs folder once.
    static MW_Logger* get();

    // Replaces the process logger by a fresh one with these options and mask, reading
    // the logs folder again. For test programs and tools, before or between their
    // logging, never while other threads log.
    static void reset(uint64_t options = MW_LOG_DEFAULT_OPTIONS, uint64_t mask = MW_LOG_DEFAULT_MASK);

    // Lets every logger's file go, with what writing it took on the heap: for a module
    // that is unloaded while its host runs on. Lines logged afterwards go nowhere;
    // never while other threads log.
    static void release();

    // Registers the fork handlers that take the logger's locks around fork() (once; done when
    // the library is loaded). A part whose own fork handlers take locks that a logging call
    // may hold calls it before it registers them: the prepare handlers run in the reverse
    // order of registration, so the logger's locks are then taken last, as the calls take them.
    static void registerForkHandlers();

    // Installs the callback that receives every line in place of the file (null removes it).
    static void setExternalLogger(MW_ExternalLogFnk fnk);
    // The size at which the log file is rotated (0: the default, 10 MiB) and how many
    // older files are kept beside it (default 2). Loggers made afterwards use them; for
    // tests, before reset().
    static void setFileLimits(size_t maxFileSize, size_t rotatedFiles);
    // How long a logger goes between two looks at the logs folder (default one second; 0:
    // a look at every line). For tests.
    static void setFolderLookInterval(std::chrono::milliseconds interval);

    // Looks at the logs folder now and opens the log file anew: 0 when ready (or a
    // callback is installed), -2 when the logs folder is missing or not the user's own, -1
    // when the log file can be neither opened nor created as one of the user's own.
    int init();
    // The logs folder is there as one of the user's own (not a link, owned by the effective
    // user, writable by no one else).
    bool logDirExists() const;
    int logFileExists() const;
    // Empties the log file; 0, or -1 when it cannot be opened as one of the user's own.
    int logFileRecreate() const;
    // The log file opened with the fopen mode ("r", or "w" and "a", both appending, "w" emptying
    // it first), in the logs folder held open as the log's own file is opened; the caller closes
    // it. Null on failure.
    FILE* logFileOpen(const char* mode) const;
    bool optionEnabled(uint64_t option) const { return (options_ & option) != 0; }
    bool levelEnabled(uint64_t level) const { return (level & mask_) == level; }
    // A callback is installed, or the logs folder was there, as the user's own, at the last
    // look (the folder is looked at again when the interval has passed).
    bool loggingEnabled();
    // Hands one finished line on: to the callback when installed, else to the file.
    void log(const char* line);
    // The spdlog sink that writes the log file, null while there is none. For tests, never
    // while other threads log.
    std::shared_ptr<spdlog::sinks::sink> fileSink();

    uint64_t options() const { return options_; }
    uint64_t mask() const { return mask_; }
    // The log directory text ("<logs>/"), whether the folder is there or not.
    const char* logDir() const { return logDir_; }
    std::string logFilePath() const;

    ~MW_Logger();

private:
    MW_Logger(uint64_t options, uint64_t mask);
    MW_Logger(const MW_Logger&) = delete;
    MW_Logger& operator=(const MW_Logger&) = delete;

    friend struct MW_LoggerLine;  // logger.cpp: hands each line on
    friend struct MW_LoggerFork;  // logger.cpp: the locks around fork()
    class FileLog;
    // Both with lookMutex_ held. openFile: the folder looked at and the file opened anew
    // (init's result); lookAtFolder: the file kept while the folder at its path is the one
    // held open and still the user's own and the file at its name the one being written,
    // else looked at anew (let go when the folder went or is no longer the user's own).
    int openFile();
    void lookAtFolder();
    // The file lines go to from now on (null: none); the one before is closed at once and
    // freed once no line holds it (dropRetiredFiles, at the next look at the latest).
    void setFile(FileLog* next);
    void dropRetiredFiles();

    char logDir_[150];
    // Where the walk to the logs folder starts (paths::baseOf), found when the logger is made:
    // a look takes no lock of the paths' then (a forked child may look).
    char logBase_[150];
    const char* logFileName_;
    uint64_t options_;
    uint64_t mask_;
    // The open log file, null while there is none. A line counts itself in writers_ while
    // it writes; every file made is in files_ (with lookMutex_) until it is freed.
    std::atomic<FileLog*> file_{nullptr};
    std::atomic<int> writers_{0};
    std::vector<FileLog*> files_;
    std::mutex lookMutex_;                  // one look at a time
    std::atomic<bool> folderThere_{false};  // at the last look
    std::atomic<int64_t> nextLook_{0};      // steady milliseconds
    std::atomic<bool> released_{false};     // release(): no file any more
    MW_Logger* replaced_ = nullptr;         // the one reset() replaced: still reachable, never freed
};

class MW_LoggerC {
public:
    static void log(const char* function, const char* file, int line, uint64_t level, const char* message);
    static void logf(const char* function, const char* file, int line, uint64_t level, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    static void call(const char* function, const char* file, int line);
    static void call1(const char* function, const char* file, int line, uint64_t level);
    static void end1(const char* function, const char* file, int line, uint64_t level);
    static void end2(const char* function, const char* file, int line, uint64_t level, const char* message);
    static void end2f(const char* function, const char* file, int line, uint64_t level, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    static void ret(const char* function, const char* file, int line, int code);
    static void ret1(const char* function, const char* file, int line, uint64_t level, int code);
    static void ret2(const char* function, const char* file, int line, uint64_t level, int code, const char* message);
    static void ret2f(const char* function, const char* file, int line, uint64_t level, int code, const char* format,
                      ...) __attribute__((format(printf, 6, 7)));
    static void retPtr(const char* function, const char* file, int line, bool isNull, uint64_t level);
    static void retPtr2(const char* function, const char* file, int line, bool isNull, uint64_t level,
                        const char* message);

    static bool levelEnabled(uint64_t level);

    // Lays out the header at the start of buffer (size bytes) and returns the index
    // after which the message starts.
    static size_t prepareHeader(char*& buffer, size_t size, const char* function, const char* file, int line,
                                uint64_t level);

    // APDU lines: a header line, the status word or CLA/INS, and with the debug option
    // a hex dump (cut to 32 bytes unless MW_LOG_OPT_DUMP_ALL). Sensitive commands are
    // dumped as their header only.
    static void apdu(const char* function, int line, uint64_t level, const SecureVector<unsigned char>& apdu,
                     bool isResponse, bool isProtected, bool withText);
    static void apdu(const char* function, int line, uint64_t level, const std::vector<unsigned char>& apdu,
                     bool isResponse, bool isProtected, bool withText);
    // Card-file lines: path, size and index, and with the debug option a hex dump.
    static void file(const char* function, int line, uint64_t level, const std::vector<unsigned char>& path,
                     size_t index, const std::vector<unsigned char>& content, bool withText);
    // Hex dump in rows of 16; "     ....." after the rows when wasCut.
    static void logHex(const char* function, int line, uint64_t level, const std::vector<unsigned char>& data,
                       bool withText, bool wasCut);
    // Titled hex dump; with cut, only the first 16 bytes followed by "...".
    static void logHex(const char* function, const char* file, int line, uint64_t level, const char* title,
                       const unsigned char* data, size_t length, bool withText, bool cut);

    // True for the commands whose data field must never reach the log.
    static bool isSensitiveCommand(unsigned char ins);
};

// The log directory ("<logs>/"), or "" when it is not an existing folder of the user's own
// (paths::isOwnFolder).
std::string mac_log_dir();
// The path of the named file in the data directory (where "readers.conf" lives), for showing,
// or "" when that directory does not exist or is not sound (paths::openSoundFolder: a folder
// on the way from the home that another user owns or can write, or a link). The files
// themselves are opened through the folder held open (settings.h).
std::string mac_setting_file(const char* name);
// Writes "log file: <text>" to standard error (the platform's system log stand-in).
void mac_log(const char* text);
