// Which connections are programs of the suite: the daemon's word on a connection's
// process and user, and that process's executable against the suite's programs.
#include "notify/notify.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "kelvanor_layout.h"

namespace kelvanor {
namespace notify {
namespace {

// The programs and the folders of a build tree they are built in.
struct Program {
    const char* name;
    const char* buildDir;
};
constexpr Program kPrograms[] = {
    {"kelvanor-can", "can"},         {"kelvanor-manager", "manager"},
    {"kelvanor-monitor", "monitor"}, {"kelvanor-monitor-store", "monitor"},
    {"kelvanor-ctkapp", "ctkapp"},   {"kelvanor-ctk", "platform/ctk"},
};

std::string realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (path.empty() || realpath(path.c_str(), resolved) == nullptr) return std::string();
    return resolved;
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool isFile(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The binary this code is part of: the PKCS#11 module in a host program, else the
// program itself.
std::string ownBinary()
{
    Dl_info info{};
    const std::string self = realPath("/proc/self/exe");
    if (dladdr(reinterpret_cast<void*>(&suitePrograms), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] == '/') {
        const std::string found = realPath(info.dli_fname);
        if (!found.empty()) return found;
    }
    return self;
}

// The build tree a binary lies in: the nearest folder above it with a CMakeCache.txt.
std::string buildTreeOf(const std::string& binary)
{
    for (std::string dir = folderOf(binary); dir != "/"; dir = folderOf(dir))
        if (isFile(dir + "/CMakeCache.txt")) return dir;
    return std::string();
}

// The folder of the installed programs: the binary's own, or for the module the bin
// folder beside its lib folder (PREFIX/lib/<arch>/pkcs11/module -> PREFIX/bin).
std::string installedBinDir(const std::string& binary)
{
    const std::string dir = folderOf(binary);
    const std::string moduleDir = std::string("/") + KELVANOR_PKCS11_SUBDIR;
    if (dir.size() > moduleDir.size() && dir.compare(dir.size() - moduleDir.size(), moduleDir.size(), moduleDir) == 0)
        return dir.substr(0, dir.size() - moduleDir.size()) + "/bin";
    return dir;
}

std::vector<std::string> findPrograms()
{
    std::vector<std::string> found;
    const auto add = [&](const std::string& path) {
        const std::string real = realPath(path);
        if (!real.empty() && isFile(real)) found.push_back(real);
    };
    const std::string binary = ownBinary();
    if (binary.empty()) return found;
    // Installed: as the applications find their siblings, "kelvanor_name" or
    // "kelvanor-name" beside them (in a build tree too: a staged copy of the suite).
    const std::string bin = installedBinDir(binary);
    for (const Program& p : kPrograms) {
        std::string underscored = p.name;
        for (char& c : underscored)
            if (c == '-') c = '_';
        add(bin + "/" + p.name);
        add(bin + "/" + underscored);
    }
    const std::string tree = buildTreeOf(binary);
    if (!tree.empty()) {
        for (const Program& p : kPrograms) add(tree + "/" + p.buildDir + "/" + p.name);
        if (const char* extra = getenv("KELVANOR_PEER_PROGRAMS")) {
            const std::string list = extra;
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t colon = std::min(list.find(':', at), list.size());
                const std::string entry = list.substr(at, colon - at);
                if (!entry.empty() && entry[0] == '/') add(entry);
                at = colon + 1;
            }
        }
    }
    return found;
}

std::mutex g_peerGuard;
std::map<std::string, bool> g_verdicts;  // by unique name; at most kKeptVerdicts

}  // namespace

std::vector<std::string> suitePrograms()
{
    static const std::vector<std::string> programs = findPrograms();
    return programs;
}

bool isSuiteProcess(std::uint32_t pid)
{
    if (pid == 0) return false;
    if (pid == static_cast<std::uint32_t>(getpid())) return true;
    char link[PATH_MAX];
    const std::string proc = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    // A program replaced on disk since it started shows " (deleted)": no file to match.
    const std::string exe(link, static_cast<std::size_t>(n));
    for (const std::string& program : suitePrograms())
        if (exe == program) return true;
    return false;
}

bool isSuitePeer(const std::string& uniqueName)
{
    if (uniqueName.empty()) return false;
    {
        std::lock_guard<std::mutex> lock(g_peerGuard);
        auto it = g_verdicts.find(uniqueName);
        if (it != g_verdicts.end()) return it->second;
    }
    PeerProcess peer;
    if (!peerProcess(uniqueName, peer)) return false;  // gone, or no bus: not kept
    const bool suite = peer.uid == static_cast<std::uint32_t>(getuid()) && isSuiteProcess(peer.pid);
    std::lock_guard<std::mutex> lock(g_peerGuard);
    if (g_verdicts.size() >= kKeptVerdicts) g_verdicts.clear();
    g_verdicts.emplace(uniqueName, suite);
    return suite;
}

}  // namespace notify
}  // namespace kelvanor
