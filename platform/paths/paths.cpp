#include "paths/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace kelvanor {
namespace paths {
namespace {

constexpr char kProduct[] = "/kelvanor";

std::mutex g_mutex;
std::string g_root;

std::string root()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_root;
}

// The home of the password database's entry; empty when there is none (a process of a uid
// that has no entry, as in a container or a service with an arbitrary uid).
std::string passwdHome()
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        return result->pw_dir;
    }
    return std::string();
}

// An absolute path without its trailing slashes.
std::string trimmed(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The variable's value when it is an absolute path; empty otherwise.
std::string absoluteVariable(const char* name)
{
    const char* value = secure_getenv(name);
    return value != nullptr && value[0] == '/' ? trimmed(value) : std::string();
}

// A base folder: the XDG variable's path, else the home and its default sub-path; empty
// when neither is known.
std::string xdgBase(const char* variable, const char* underHome)
{
    const std::string r = root();
    if (!r.empty()) return r + underHome;
    const std::string fromVariable = absoluteVariable(variable);
    if (!fromVariable.empty()) return fromVariable;
    const std::string home = homeDir();
    return home.empty() ? home : home + underHome;
}

// The suite's folder in a base folder; empty with the base.
std::string productDir(const std::string& base)
{
    return base.empty() ? base : base + kProduct;
}

// 0 when `path` is a folder (made now, or there before); ENOTDIR when something
// else stands there; else the errno of mkdir.
int makeDir(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (mkdir(path.c_str(), 0700) == 0) return 0;
    const int err = errno;
    if (err == EEXIST && stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;  // made meanwhile
    return err;
}

// `path` lies below `base` (both without trailing slashes).
bool isBelow(const std::string& path, const std::string& base)
{
    if (base.empty()) return false;
    if (base == "/") return path.size() > 1 && path[0] == '/';
    return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

// A step below the base: a folder of the user's or root's that neither its group nor others
// may write.
bool isSoundStep(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// `path` held open, walked from `base` one step at a time; a missing step is made (0700) in
// the one above it when `make`. -1 otherwise, with the errno in `err` and the path of the step
// it stopped at in `at`. Nothing but system calls and the strings' memory.
int walk(const std::string& path, const std::string& base, bool make, int& err, std::string& at)
{
    constexpr int kStep = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const std::string target = trimmed(path);
    if (target.empty() || target[0] != '/' || (base != target && !isBelow(target, base))) {
        err = target.empty() ? ENOENT : EINVAL;
        at = target;
        return -1;
    }
    int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);  // the base as the system gave it
    if (fd < 0) {
        err = errno;
        at = base;
        return -1;
    }
    for (size_t from = base == "/" ? 1 : base.size() + 1; from < target.size();) {
        size_t end = target.find('/', from);
        if (end == std::string::npos) end = target.size();
        const std::string name = target.substr(from, end - from);
        at = target.substr(0, end);
        from = end + 1;
        if (name.empty()) continue;
        err = 0;
        int next = -1;
        if (name == "." || name == "..") {
            err = EINVAL;
        } else {
            next = ::openat(fd, name.c_str(), kStep);
            if (next < 0 && errno == ENOENT && make && (::mkdirat(fd, name.c_str(), 0700) == 0 || errno == EEXIST))
                next = ::openat(fd, name.c_str(), kStep);
            if (next < 0) err = errno;
        }
        struct stat st;
        if (err == ENOTDIR && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            err = ELOOP;
        ::close(fd);
        fd = next;
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !isSoundStep(st))) err = EPERM;
        if (err != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
    }
    return fd;
}

// A log file that may be written: a regular file of the user's with one name that neither its
// group nor others may read or write.
bool isPrivateFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool sameNode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string homeDir()
{
    const std::string r = root();
    if (!r.empty()) return r;
    const std::string fromVariable = absoluteVariable("HOME");
    const std::string home = fromVariable.empty() ? passwdHome() : fromVariable;
    // A home that is not there is none: nothing of the suite's is made in its place (at the
    // top of the disk, or where another user could make it first).
    struct stat st;
    return !home.empty() && ::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? home : std::string();
}

std::string dataDir()
{
    return productDir(xdgBase("XDG_DATA_HOME", "/.local/share"));
}
std::string logsDir()
{
    const std::string data = dataDir();
    return data.empty() ? data : data + "/logs";
}
std::string settingsDir()
{
    return productDir(xdgBase("XDG_CONFIG_HOME", "/.config"));
}
std::string cacheDir()
{
    return productDir(xdgBase("XDG_CACHE_HOME", "/.cache"));
}

std::string baseOf(const std::string& path)
{
    const std::string target = trimmed(path);
    const std::string r = root();  // under a root, the root stands for the home
    const std::vector<std::string> bases =
        !r.empty() ? std::vector<std::string>{r}
                   : std::vector<std::string>{trimmed(homeDir()), absoluteVariable("XDG_DATA_HOME"),
                                              absoluteVariable("XDG_CONFIG_HOME"), absoluteVariable("XDG_CACHE_HOME")};
    for (const std::string& base : bases)
        if (isBelow(target, base)) return base;
    return "/";
}

int openSoundFolder(const std::string& path, const std::string& base)
{
    int err = 0;
    std::string at;
    const int fd = walk(path, base, false, err, at);
    if (fd < 0) errno = err;
    return fd;
}

int openSoundFolder(const std::string& path)
{
    return openSoundFolder(path, baseOf(path));
}

bool isSoundSoFar(const std::string& path)
{
    const int fd = openSoundFolder(path);
    if (fd < 0) return errno == ENOENT;
    ::close(fd);
    return true;
}

bool isUsersOwn(const struct stat& st)
{
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int openLogsFolder(const std::string& path)
{
    return openLogsFolder(path, baseOf(path));
}

int openLogsFolder(const std::string& path, const std::string& base)
{
    const int fd = openSoundFolder(path, base);
    struct stat st;
    if (fd < 0 || (::fstat(fd, &st) == 0 && isUsersOwn(st))) return fd;
    ::close(fd);
    errno = EPERM;
    return -1;
}

bool isOwnFolder(const std::string& path)
{
    const int fd = openLogsFolder(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

int openLogFile(int folder, const char* name, struct stat& st)
{
    constexpr int kAppend = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Twice at most: a file another process of the user's made between the look and the
    // creation is looked at once more.
    for (int tries = 0; tries < 2; ++tries) {
        struct stat before;
        int fd;
        const bool existed = ::fstatat(folder, name, &before, AT_SYMLINK_NOFOLLOW) == 0;
        if (existed) {
            if (!isPrivateFile(before)) return -1;
            fd = ::openat(folder, name, kAppend);
        } else {
            if (errno != ENOENT) return -1;
            fd = ::openat(folder, name, kAppend | O_CREAT | O_EXCL, 0600);
            if (fd < 0 && errno == EEXIST) continue;
        }
        if (fd < 0) return -1;
        if (::fstat(fd, &st) == 0 && isPrivateFile(st) && (!existed || sameNode(before, st))) return fd;
        ::close(fd);
        return -1;
    }
    return -1;
}

void setRoot(const std::string& root)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_root = root.empty() ? root : trimmed(root);
}

int makeLogsDir(std::string* failedAt)
{
    const std::string logs = logsDir();
    if (logs.empty()) {
        if (failedAt != nullptr) failedAt->clear();
        return ENOENT;
    }
    // The base and each folder above it from the top down, as the system has them (a fresh
    // account's XDG data folder is made too); those that exist are passed over.
    const std::string base = baseOf(logs);
    for (size_t slash = base.find('/', 1); base != "/"; slash = base.find('/', slash + 1)) {
        const std::string step = base.substr(0, slash);
        const int err = makeDir(step);
        if (err != 0) {
            if (failedAt != nullptr) *failedAt = step;
            return err;
        }
        if (slash == std::string::npos) break;
    }
    // Below the base, each in the one above it, held open.
    int err = 0;
    std::string at;
    const int fd = walk(logs, base, true, err, at);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !isUsersOwn(st))) err = EPERM;
    if (fd >= 0) ::close(fd);
    if (err != 0 && failedAt != nullptr) *failedAt = fd >= 0 ? trimmed(logs) : at;
    return err;
}

}  // namespace paths
}  // namespace kelvanor
