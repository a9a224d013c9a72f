#include "paths/paths.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Writable by no one but its owner: no write bit for others, and one for the group only where the
// group is the owner's private one.
bool closedToOthers(const struct stat& st)
{
    if ((st.st_mode & S_IWOTH) != 0) return false;
    return (st.st_mode & S_IWGRP) == 0 || isPrivateGroup(st.st_gid, st.st_uid);
}

// A step of the walk: a folder of the user's or root's that no one else may write; the base may
// also be a sticky folder (no one can rename or remove what the user made in it).
int judgeStep(const struct stat& st, bool base)
{
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return EPERM;
    if (base && (st.st_mode & S_ISVTX) != 0) return 0;
    return closedToOthers(st) ? 0 : EPERM;
}

// A folder of the suite's own, of the user's, that its group or others may write (made so by an
// older build under the user's umask): narrowed to its owner, through a descriptor of its own
// that must name the same folder as the step held. `st` is the step as it is afterwards; true
// when it was narrowed.
bool narrow(int above, const char* name, int step, struct stat& st)
{
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
    const int fd = ::openat(above, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat same;
    bool narrowed = false;
    // Where it cannot be narrowed, the walk judges it as it is.
    if (::fstat(fd, &same) == 0 && same.st_dev == st.st_dev && same.st_ino == st.st_ino)
        narrowed = ::fchmod(fd, st.st_mode & 0700) == 0;
    ::close(fd);
    if (::fstat(step, &same) == 0) st = same;
    return narrowed;
}

constexpr char kProductStep[] = "kelvanor";

// `path` held open, walked from `base` one step at a time; a missing step is made (0700) in
// the one above it when `make`. -1 otherwise, with the errno and the step it stopped at in `why`.
// Nothing but system calls and the strings' memory, but for the group look-up of a folder its
// group may write.
int walk(const std::string& path, const std::string& base, bool make, Refusal& why)
{
    constexpr int kStep = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    why = Refusal();
    const std::string target = trimmed(path);
    if (target.empty() || target[0] != '/' || (base != target && !isBelow(target, base))) {
        why.err = target.empty() ? ENOENT : EINVAL;
        why.step = target;
        return -1;
    }
    why.step = base;
    int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);  // the base as the system gave it
    if (fd < 0) {
        why.err = errno;
        if (::stat(base.c_str(), &why.st) == 0) why.found = true;
        return -1;
    }
    why.found = ::fstat(fd, &why.st) == 0;
    why.err = why.found ? judgeStep(why.st, true) : errno;
    if (why.err != 0) {
        ::close(fd);
        return -1;
    }
    bool own = false;       // the steps from the suite's own folder down
    bool narrowed = false;  // one of them narrowed
    for (size_t from = base == "/" ? 1 : base.size() + 1; from < target.size();) {
        size_t end = target.find('/', from);
        if (end == std::string::npos) end = target.size();
        const std::string name = target.substr(from, end - from);
        from = end + 1;
        if (name.empty()) continue;
        why = Refusal();
        why.step = target.substr(0, end);
        int next = -1;
        if (name == "." || name == "..") {
            why.err = EINVAL;
        } else {
            next = ::openat(fd, name.c_str(), kStep);
            if (next < 0 && errno == ENOENT && make && (::mkdirat(fd, name.c_str(), 0700) == 0 || errno == EEXIST))
                next = ::openat(fd, name.c_str(), kStep);
            if (next < 0) why.err = errno;
        }
        if (why.err != 0 && why.err != EINVAL &&
            ::fstatat(fd, name.c_str(), &why.st, AT_SYMLINK_NOFOLLOW) == 0) {
            why.found = true;
            if (why.err == ENOTDIR && S_ISLNK(why.st.st_mode)) why.err = ELOOP;
        }
        own = own || name == kProductStep;
        if (next >= 0) {
            if (::fstat(next, &why.st) != 0) {
                why.err = errno;
            } else {
                why.found = true;
                if (own && narrow(fd, name.c_str(), next, why.st)) narrowed = true;
                why.err = judgeStep(why.st, false);
            }
        }
        ::close(fd);
        fd = next;
        if (why.err != 0) {
            if (fd >= 0) ::close(fd);
            why.narrowed = narrowed;
            return -1;
        }
    }
    why = Refusal();
    why.narrowed = narrowed;
    return fd;
}

// The name of an account or group, else its number.
std::string userName(uid_t uid)
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr) return result->pw_name;
    return std::to_string(uid);
}

std::string groupName(gid_t gid)
{
    std::vector<char> buf(16384);
    struct group gr;
    struct group* result = nullptr;
    int rc;
    while ((rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &result)) == ERANGE && buf.size() < (1u << 24))
        buf.resize(buf.size() * 2);
    if (rc == 0 && result != nullptr) return result->gr_name;
    return std::to_string(gid);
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
    return fromVariable.empty() ? passwdHome() : fromVariable;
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
        if (!base.empty() && (target == base || isBelow(target, base))) return base;
    return "/";
}

int openSoundFolder(const std::string& path, const std::string& base, Refusal* why)
{
    Refusal refusal;
    const int fd = walk(path, base, false, refusal);
    if (why != nullptr) *why = refusal;
    if (fd < 0) errno = refusal.err;
    return fd;
}

int openSoundFolder(const std::string& path, Refusal* why)
{
    return openSoundFolder(path, baseOf(path), why);
}

bool isSoundSoFar(const std::string& path)
{
    const int fd = openSoundFolder(path);
    if (fd < 0) return errno == ENOENT;
    ::close(fd);
    return true;
}

int makeSoundFolder(const std::string& path, Refusal* why)
{
    Refusal refusal;
    const std::string target = trimmed(path);
    int fd = -1;
    if (target.empty()) {
        refusal.err = ENOENT;
    } else {
        const std::string base = baseOf(target);
        // The base and each folder above it from the top down, as the system has them (a fresh
        // account's XDG folder); those that exist are passed over. Never the home.
        for (size_t slash = base.find('/', 1); makesBase(base); slash = base.find('/', slash + 1)) {
            const std::string step = base.substr(0, slash);
            refusal.err = makeDir(step);
            if (refusal.err != 0) {
                refusal.step = step;
                refusal.found = ::lstat(step.c_str(), &refusal.st) == 0;
                break;
            }
            if (slash == std::string::npos) break;
        }
        if (refusal.err == 0) fd = walk(target, base, true, refusal);
    }
    if (why != nullptr) *why = refusal;
    if (fd < 0) errno = refusal.err;
    return fd;
}

bool makesBase(const std::string& base)
{
    return base != "/" && !base.empty() && (!root().empty() || trimmed(base) != trimmed(homeDir()));
}

std::string shownPath(const std::string& path)
{
    const std::string home = trimmed(homeDir());
    if (!home.empty() && home != "/" && (path == home || isBelow(path, home))) return "~" + path.substr(home.size());
    return path;
}

bool isPrivateGroup(gid_t gid, uid_t uid)
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> pwBuf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd pw;
    struct passwd* owner = nullptr;
    if (getpwuid_r(uid, &pw, pwBuf.data(), pwBuf.size(), &owner) != 0 || owner == nullptr) return false;
    std::vector<char> grBuf(16384);
    struct group gr;
    struct group* group = nullptr;
    int rc;
    while ((rc = getgrgid_r(gid, &gr, grBuf.data(), grBuf.size(), &group)) == ERANGE && grBuf.size() < (1u << 24))
        grBuf.resize(grBuf.size() * 2);
    if (rc != 0 || group == nullptr) return false;
    bool listed = false;
    for (char** member = group->gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (std::strcmp(*member, owner->pw_name) != 0) return false;
        listed = true;
    }
    if (!listed && owner->pw_gid != gid) return false;
    // Accounts whose own group it is are its members too. The password file is read as it is
    // (fgetpwent_r keeps no state of the process's, unlike getpwent).
    FILE* file = std::fopen("/etc/passwd", "re");
    if (file == nullptr) return true;
    bool alone = true;
    std::vector<char> buf(16384);
    struct passwd entry;
    struct passwd* other = nullptr;
    while (alone && fgetpwent_r(file, &entry, buf.data(), buf.size(), &other) == 0 && other != nullptr)
        alone = other->pw_gid != gid || other->pw_uid == uid;
    std::fclose(file);
    return alone;
}

Explanation explain(const Refusal& why)
{
    Explanation out;
    out.step = shownPath(why.step);
    if (out.step.empty()) {
        out.reason = Reason::NoHome;
        return out;
    }
    switch (why.err) {
    case 0:
        out.reason = Reason::Sound;
        return out;
    case ENOENT:
        out.reason = Reason::Missing;
        return out;
    case ENOTDIR:
        out.reason = Reason::NotFolder;
        return out;
    case ELOOP:
        out.reason = Reason::Link;
        return out;
    case EINVAL:
        out.reason = Reason::NotPlain;
        return out;
    case EPERM:
        if (!why.found) break;
        if (why.st.st_uid != ::geteuid()) {
            if (why.st.st_uid == 0 && (why.st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
                out.reason = Reason::Roots;
            } else {
                out.reason = Reason::OtherUsers;
                out.name = userName(why.st.st_uid);
            }
            return out;
        }
        if ((why.st.st_mode & S_IWOTH) != 0) {
            out.reason = Reason::OthersWrite;
            return out;
        }
        if ((why.st.st_mode & S_IWGRP) != 0) {
            out.reason = Reason::GroupWrites;
            out.name = groupName(why.st.st_gid);
            return out;
        }
        break;
    default:
        break;
    }
    out.reason = Reason::System;
    out.name = std::strerror(why.err);
    return out;
}

std::string describe(const Refusal& why)
{
    const Explanation e = explain(why);
    switch (e.reason) {
    case Reason::Sound:
        return e.step + " is sound";
    case Reason::NoHome:
        return "there is no home folder";
    case Reason::Missing:
        return e.step + " does not exist";
    case Reason::NotFolder:
        return e.step + " is not a folder";
    case Reason::Link:
        return e.step + " is a link";
    case Reason::NotPlain:
        return e.step + " is not a plain path (a \".\" or \"..\" step)";
    case Reason::Roots:
        return e.step + " is root's, not the user's";
    case Reason::OtherUsers:
        return e.step + " is another user's (" + e.name + ")";
    case Reason::OthersWrite:
        return e.step + " is writable by others";
    case Reason::GroupWrites:
        return e.step + " is writable by group " + e.name;
    case Reason::System:
        break;
    }
    return e.step + ": " + e.name;
}

bool isUsersOwn(const struct stat& st)
{
    return st.st_uid == ::geteuid() && closedToOthers(st);
}

int openLogsFolder(const std::string& path, Refusal* why)
{
    return openLogsFolder(path, baseOf(path), why);
}

int openLogsFolder(const std::string& path, const std::string& base, Refusal* why)
{
    Refusal refusal;
    const int fd = openSoundFolder(path, base, &refusal);
    if (fd >= 0 && ::fstat(fd, &refusal.st) == 0 && !isUsersOwn(refusal.st)) {
        ::close(fd);
        refusal.err = EPERM;
        refusal.found = true;
        refusal.step = trimmed(path);
        if (why != nullptr) *why = refusal;
        errno = EPERM;
        return -1;
    }
    if (fd >= 0) {
        const bool narrowed = refusal.narrowed;
        refusal = Refusal();
        refusal.narrowed = narrowed;
    }
    if (why != nullptr) *why = refusal;
    if (fd < 0) errno = refusal.err;
    return fd;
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

int makeLogsDir(std::string* failedAt, Refusal* why)
{
    const std::string logs = logsDir();
    Refusal refusal;
    int fd = makeSoundFolder(logs, &refusal);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && !isUsersOwn(st)) {
        refusal.err = EPERM;
        refusal.step = trimmed(logs);
        refusal.found = true;
        refusal.st = st;
    } else if (fd >= 0) {
        const bool narrowed = refusal.narrowed;
        refusal = Refusal();
        refusal.narrowed = narrowed;
    }
    if (fd >= 0) ::close(fd);
    if (failedAt != nullptr && refusal.err != 0) *failedAt = refusal.step;
    if (why != nullptr) *why = refusal;
    return refusal.err;
}

}  // namespace paths
}  // namespace kelvanor
