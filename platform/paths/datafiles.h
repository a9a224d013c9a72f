#pragma once
// The files of the suite's folders, each reached through the folder a walk holds open
// (paths.h): opened by name in it (openat), never through a link (O_NOFOLLOW), never
// waiting for a FIFO or a device (O_NONBLOCK), and used only as a regular file of the
// effective user's. The card library keeps "readers.conf" so in the data folder, replaced
// whole under the advisory lock "readers.conf.lock" beside it; the desktop programs show and
// clear it the same way, clearing under the same lock, so a clear never lands inside a
// library's read-modify-write (and is never undone by it).
//
// And what the card library does with its log and readers.conf now, as the same walks find
// it, in the words the user is told ("logging is off: ~/.local is writable by group staff"):
// for the self-test, the tools and the manager's System information page.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace kelvanor {
namespace paths {

constexpr char kReadersConf[] = "readers.conf";
constexpr char kReadersConfLock[] = "readers.conf.lock";
// A readers.conf holds one short line per reader model: a larger one is not the suite's.
constexpr off_t kReadersConfLimit = 64 * 1024;
// The card library's log file in the logs folder, and the room the library has for the logs
// folder's path ("/" and the end of the text included): a longer path leaves logging off.
constexpr char kLibraryLog[] = "spdlog.log";
constexpr size_t kLibraryLogDirRoom = 150;
// How long a clear of readers.conf waits for its lock (a library's write holds it for a moment).
constexpr std::chrono::milliseconds kReadersConfClearWait{1000};

// A descriptor closed when the object goes (unless released).
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// `name` of the held `folder` opened with `flags` (O_CREAT makes a missing one 0600) and
// O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, only when lstat shows a regular file of the effective user's
// (or nothing there, with O_CREAT) before it is opened and fstat the same file after: its
// descriptor, or -1 with errno (ENOENT it is missing, ELOOP a link, EPERM another kind of file or
// another user's, EAGAIN another file put there meanwhile, else the system's). `st` (when given)
// receives the file.
int openOwnFile(int folder, const char* name, int flags, struct stat* st = nullptr);

// The whole of an open file of at most `limit` bytes into `text`: 0, EFBIG when it is (or grows)
// larger, else the errno of the read.
int readOwnFile(int fd, off_t limit, std::string& text);

// The exclusive advisory lock (flock) of the file `name` of the held `folder` (made 0600 when
// missing, opened as openOwnFile opens it), taken within `wait` (tried every 10 ms; 0: once);
// given back when the object goes. The folder need not outlive it.
class FileLock {
public:
    FileLock(int folder, const char* name, std::chrono::milliseconds wait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return held_; }
    // Another holder kept it past the wait (rather than a lock file that cannot be had).
    bool busy() const { return busy_; }

private:
    int fd_ = -1;
    bool held_ = false;
    bool busy_ = false;
};

// The text of `name` in the folder `dir` (walked by openSoundFolder), as openOwnFile opens it
// and at most `limit` bytes; "" when the folder or the file is missing, refused or too large.
std::string readFolderFile(const std::string& dir, const char* name, off_t limit);
// Empties `name` in the folder `dir` by truncating the file openOwnFile opened there, under the
// lock `lockName` of the same folder when given (taken within `wait`). 0 when emptied or when the
// folder or the file is missing (nothing to clear; nothing is made); else the errno of the step
// that failed (EPERM, ELOOP, ENOTDIR: a folder on the way or the file refused; EWOULDBLOCK: the
// lock not had in time).
int clearFolderFile(const std::string& dir, const char* name, const char* lockName = nullptr,
                    std::chrono::milliseconds wait = std::chrono::milliseconds(0));
// readers.conf of the data folder, as the manager shows and clears it.
std::string readReadersConf();
int clearReadersConf();

// What the card library does with its log or with readers.conf, from the walks it makes itself.
struct FolderState {
    bool on = false;       // logging is on; readers.conf is kept (its folder is made when missing)
    bool refused = false;  // off although there is a folder to use: worth telling (see below)
    bool missing = false;  // the folder is missing, and makeSoundFolder would make it
    std::string folder;    // the logs folder, the data folder ("" with no home)
    std::string why;       // when off: the step and the reason ("~/.local is writable by group staff")
    std::string text;      // the whole sentence
};
// "logging is on: <logs folder>" when the logs folder passes openLogsFolder and the log file is
// there as one of the user's alone, or can be made; else "logging is off: <why>". Refused when
// something stands at the logs folder's path (logging was switched on) but is not used.
FolderState loggingState();
// "readers.conf is kept in <data folder>" when the data folder passes the walk, or can be made
// (a missing step in a sound one, or a base that makeSoundFolder makes), and readers.conf and
// its lock are missing or regular files of the user's (readers.conf readable, within the limit);
// else "readers.conf is not kept: <why>", and refused (the library wants the file whenever it
// learns a reader's size).
FolderState readersConfState();

}  // namespace paths
}  // namespace kelvanor
