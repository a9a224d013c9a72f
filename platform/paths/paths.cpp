#include "paths/paths.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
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

bool isUsersOwn(const struct stat& st)
{
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isOwnFolder(const std::string& path)
{
    struct stat st;
    return !path.empty() && ::lstat(trimmed(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && isUsersOwn(st);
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
    // Each folder from the top down; those that exist are passed over.
    for (size_t slash = logs.find('/', 1);; slash = logs.find('/', slash + 1)) {
        const std::string step = logs.substr(0, slash);
        const int err = makeDir(step);
        if (err != 0) {
            if (failedAt != nullptr) *failedAt = step;
            return err;
        }
        if (slash == std::string::npos) return 0;
    }
}

}  // namespace paths
}  // namespace kelvanor
