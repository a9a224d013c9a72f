#include "paths/paths.h"

#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace kelvanor {
namespace paths {
namespace {

std::mutex g_mutex;
std::string g_root;

std::string passwdHome()
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
        return result->pw_dir;
    }
    return "/tmp";
}

}  // namespace

std::string homeDir()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_root.empty()) return g_root;
    }
    return passwdHome();
}

std::string dataDir()
{
    return homeDir() + "/.local/share/kelvanor";
}
std::string logsDir()
{
    return dataDir() + "/logs";
}
std::string settingsDir()
{
    return homeDir() + "/.config/kelvanor";
}

void setRoot(const std::string& root)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_root = root;
    while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
}

}  // namespace paths
}  // namespace kelvanor
