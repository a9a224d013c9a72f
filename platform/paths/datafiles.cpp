#include "paths/datafiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "paths/paths.h"

namespace kelvanor {
namespace paths {
namespace {

constexpr std::chrono::milliseconds kLockPoll{10};

// Why a file of a held folder is not used, in words: `st` is the file as lstat found it.
std::string fileRefusal(const std::string& path, const struct stat& st)
{
    const std::string shown = shownPath(path);
    if (S_ISLNK(st.st_mode)) return shown + " is a link";
    if (st.st_uid != ::geteuid()) {
        Refusal why;
        why.err = EPERM;
        why.step = path;
        why.found = true;
        why.st = st;
        return describe(why);
    }
    if (!S_ISREG(st.st_mode)) return shown + " is not a regular file";
    if (st.st_nlink != 1) return shown + " has another name (a hard link)";
    if ((st.st_mode & 077) != 0) return shown + " is open to others (not only its owner may read or write it)";
    return shown + " is sound";
}

// A file of a held folder that the library would use as it stands: missing (it is then made), or
// a regular file of the user's (and, for a log file, one that no one else may read or write, with
// one name); with `readable`, one that can be read within the limit. "" when so, else why not.
std::string fileInUse(int folder, const std::string& dir, const char* name, bool logFile, bool readable)
{
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return shownPath(path) + ": " + std::strerror(errno);
        // Made when first written: the folder must take a new file.
        if (::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0)
            return shownPath(dir) + " cannot take a new file: " + std::strerror(errno);
        return "";
    }
    const bool own =
        S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (!logFile || (st.st_nlink == 1 && (st.st_mode & 077) == 0));
    if (!own) return fileRefusal(path, st);
    if (!readable) return "";
    const int fd = openOwnFile(folder, name, O_RDONLY);
    if (fd < 0) return shownPath(path) + " cannot be read: " + std::strerror(errno);
    std::string text;
    const int err = readOwnFile(fd, kReadersConfLimit, text);
    ::close(fd);
    if (err == EFBIG) return shownPath(path) + " is larger than " + std::to_string(kReadersConfLimit / 1024) + " KiB";
    if (err != 0) return shownPath(path) + " cannot be read: " + std::strerror(err);
    return "";
}

FolderState off(FolderState s, const char* head, std::string why, bool refused)
{
    s.on = false;
    s.refused = refused;
    s.why = std::move(why);
    s.text = head + s.why;
    return s;
}

// Empties `name` of the held folder through the file openOwnFile opened: 0 (also when it is
// missing), else the errno.
int truncateOwnFile(int folder, const char* name)
{
    const Fd fd(openOwnFile(folder, name, O_WRONLY));
    if (fd.get() < 0) return errno == ENOENT ? 0 : errno;
    return ::ftruncate(fd.get(), 0) == 0 ? 0 : errno;
}

// The walk to `path` stopped at a missing step that makeSoundFolder would make: one below a sound
// step, or a base it makes.
bool madeWhenMissing(const std::string& path, const Refusal& why)
{
    const std::string base = baseOf(path);
    return why.err == ENOENT && (why.step != base || makesBase(base));
}

// Something stands at `path` (a link counts).
bool somethingAt(const std::string& path)
{
    struct stat st;
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Fd::~Fd()
{
    if (fd_ >= 0) ::close(fd_);
}

int openOwnFile(int folder, const char* name, int flags, struct stat* st)
{
    // Looked at before it is opened, so that nothing but a regular file of the user's is opened at
    // all (opening a device can act on it), and after, through the descriptor.
    struct stat before;
    const bool existed = ::fstatat(folder, name, &before, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && S_ISLNK(before.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (existed && (!S_ISREG(before.st_mode) || before.st_uid != ::geteuid())) {
        errno = EPERM;
        return -1;
    }
    if (!existed && (errno != ENOENT || (flags & O_CREAT) == 0)) return -1;
    const int fd = ::openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;  // ELOOP for a link put there meanwhile
    struct stat opened;
    const int err = ::fstat(fd, &opened) != 0                                                       ? errno
                    : !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()                      ? EPERM
                    : existed && (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) ? EAGAIN
                                                                                                    : 0;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    if (st != nullptr) *st = opened;
    return fd;
}

int readOwnFile(int fd, off_t limit, std::string& text)
{
    text.clear();
    char buf[4096];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) return 0;
        text.append(buf, static_cast<size_t>(r));
        if (text.size() > static_cast<size_t>(limit)) return EFBIG;
    }
}

FileLock::FileLock(int folder, const char* name, std::chrono::milliseconds wait)
    : fd_(openOwnFile(folder, name, O_RDWR | O_CREAT))
{
    if (fd_ < 0) return;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(kLockPoll);
    }
    busy_ = true;
}

FileLock::~FileLock()
{
    if (fd_ < 0) return;
    if (held_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

std::string readFolderFile(const std::string& dir, const char* name, off_t limit)
{
    const Fd folder(dir.empty() ? -1 : openSoundFolder(dir));
    if (folder.get() < 0) return std::string();
    const Fd fd(openOwnFile(folder.get(), name, O_RDONLY));
    std::string text;
    if (fd.get() < 0 || readOwnFile(fd.get(), limit, text) != 0) return std::string();
    return text;
}

int clearFolderFile(const std::string& dir, const char* name, const char* lockName, std::chrono::milliseconds wait)
{
    if (dir.empty()) return 0;  // no home: no folder, nothing to clear
    Refusal why;
    const Fd folder(openSoundFolder(dir, &why));
    if (folder.get() < 0) return why.err == ENOENT ? 0 : why.err;
    struct stat st;
    if (::fstatat(folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (lockName != nullptr) {
        const FileLock lock(folder.get(), lockName, wait);
        if (!lock.held()) return lock.busy() ? EWOULDBLOCK : EPERM;
        return truncateOwnFile(folder.get(), name);
    }
    return truncateOwnFile(folder.get(), name);
}

std::string readReadersConf()
{
    return readFolderFile(dataDir(), kReadersConf, kReadersConfLimit);
}

int clearReadersConf()
{
    return clearFolderFile(dataDir(), kReadersConf, kReadersConfLock, kReadersConfClearWait);
}

FolderState loggingState()
{
    constexpr char kOff[] = "logging is off: ";
    FolderState s;
    s.folder = logsDir();
    if (s.folder.empty()) return off(s, kOff, "there is no home folder", false);
    if (s.folder.size() + 1 >= kLibraryLogDirRoom)
        return off(s, kOff,
                   "the logs folder's path is longer than the card library takes (" +
                       std::to_string(kLibraryLogDirRoom - 2) + " characters)",
                   somethingAt(s.folder));
    Refusal why;
    const Fd folder(openLogsFolder(s.folder, &why));
    if (folder.get() < 0) {
        // Off as logging is until it is switched on: the logs folder is named, not the first step
        // missing on the way to it.
        s.missing = madeWhenMissing(s.folder, why);
        return off(s, kOff, s.missing ? shownPath(s.folder) + " does not exist" : describe(why), somethingAt(s.folder));
    }
    const std::string file = fileInUse(folder.get(), s.folder, kLibraryLog, true, false);
    if (!file.empty()) return off(s, kOff, file, true);
    s.on = true;
    s.text = "logging is on: " + s.folder;
    return s;
}

FolderState readersConfState()
{
    constexpr char kOff[] = "readers.conf is not kept: ";
    FolderState s;
    s.folder = dataDir();
    if (s.folder.empty()) return off(s, kOff, "there is no home folder", true);
    Refusal why;
    const Fd folder(openSoundFolder(s.folder, &why));
    if (folder.get() < 0) {
        // Made when readers.conf is first written.
        s.missing = madeWhenMissing(s.folder, why);
        if (!s.missing) return off(s, kOff, describe(why), true);
    } else {
        for (const char* name : {kReadersConf, kReadersConfLock}) {
            const std::string file = fileInUse(folder.get(), s.folder, name, false, name == kReadersConf);
            if (!file.empty()) return off(s, kOff, file, true);
        }
    }
    s.on = true;
    s.text = "readers.conf is kept in " + s.folder;
    return s;
}

}  // namespace paths
}  // namespace kelvanor
