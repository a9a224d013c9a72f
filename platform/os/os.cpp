/*
 * Answers questions about the running Linux system by reading files, scanning /proc and making
 * plain system calls. Results are collected afresh on each call and no state is kept between
 * calls, so two calls can differ as processes come and go. Small local helpers trim, unquote, read
 * whole files and split path lists for the public functions. Two pairs build on each other: the
 * search folders gathered from the environment are handed to the lookup of installed programs, and
 * the process list is what the command-line search runs over.
 */
#include "os/os.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace kelvanor {
namespace os {
namespace {

std::string trim(const std::string& s)
{
    const char* ws = " \t\r\n";
    size_t a = s.find_first_not_of(ws);
    // A blank string must leave here: substr with npos as its start would throw std::out_of_range.
    if (a == std::string::npos) return std::string();
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Shell-style value of os-release: "..." or '...' quoting, backslash escapes in "".
std::string unquote(const std::string& raw)
{
    // The length check keeps a lone quote character from counting as both its opening and closing
    // quote.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
        const char q = raw.front();
        std::string out;
        for (size_t i = 1; i + 1 < raw.size(); ++i) {
            // The backslash is skipped and the character after it taken as it is, so "a\"b" gives
            // a"b. The bound keeps a backslash that stands last before the closing quote.
            if (q == '"' && raw[i] == '\\' && i + 2 < raw.size()) ++i;
            out += raw[i];
        }
        return out;
    }
    return raw;
}

bool readAll(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    // Copies to the end of the stream instead of asking for a size first, because /proc files
    // report a size of 0.
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// The absolute entries of a ':'-separated list, or of fallback when it is unset or empty.
std::vector<std::string> searchList(const char* value, const char* fallback)
{
    std::vector<std::string> out;
    std::stringstream list(value != nullptr && *value != '\0' ? value : fallback);
    std::string item;
    while (std::getline(list, item, ':'))
        if (!item.empty() && item[0] == '/') out.push_back(item);
    return out;
}

// unique_ptr calls this only for a non-null pointer, so a failed opendir never reaches closedir.
struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

std::map<std::string, std::string> readOsRelease(const std::string& path)
{
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        // Split at the first '=', so later ones stay in the value; a repeated key keeps its last
        // value.
        out[line.substr(0, eq)] = unquote(line.substr(eq + 1));
    }
    return out;
}

bool kernel(KernelInfo& info)
{
    info = KernelInfo();
    struct utsname u;
    if (uname(&u) != 0) return false;
    info.sysname = u.sysname;
    info.release = u.release;
    info.version = u.version;
    info.machine = u.machine;
    return true;
}

bool uptimeSeconds(std::uint64_t& seconds)
{
    seconds = 0;
    std::string text;
    if (!readAll("/proc/uptime", text)) return false;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || value < 0) return false;
    // The cast drops the fraction: 12.9 becomes 12.
    seconds = static_cast<std::uint64_t>(value);
    return true;
}

bool processes(std::vector<Process>& out)
{
    out.clear();
    std::unique_ptr<DIR, DirClose> dir(opendir("/proc"));
    if (!dir) return false;
    while (dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        // Only the all-digit names in /proc are processes; this also skips "." and "..".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        Process p;
        p.pid = std::atoi(name.c_str());
        std::string cmdline;
        if (!readAll("/proc/" + name + "/cmdline", cmdline)) continue;  // it ended meanwhile
        while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
        // The trailing NULs are gone by now, so "sh\0-c\0ls\0" becomes "sh -c ls" with no blank at
        // the end.
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.empty()) {
            std::string comm;
            if (readAll("/proc/" + name + "/comm", comm)) cmdline = "[" + trim(comm) + "]";
        }
        p.commandLine = cmdline;
        out.push_back(p);
    }
    return true;
}

bool isPidAlive(int pid)
{
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only checks the target. EPERM means that the process exists
    // but may not be signalled.
    return kill(pid, 0) == 0 || errno == EPERM;
}

ProgramSearch programSearch()
{
    ProgramSearch where;
    const char* home = std::getenv("HOME");
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    std::vector<std::string> data;
    // A relative XDG_DATA_HOME is treated as unset, so the folder under HOME is used.
    if (dataHome != nullptr && dataHome[0] == '/')
        data.push_back(dataHome);
    else if (home != nullptr && home[0] == '/')
        data.push_back(std::string(home) + "/.local/share");
    for (const std::string& dir : searchList(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share"))
        data.push_back(dir);
    data.push_back("/var/lib/snapd/desktop");
    for (const std::string& dir : data) where.desktopDirs.push_back(dir + "/applications");
    where.binDirs = searchList(std::getenv("PATH"), "/usr/local/bin:/usr/bin:/bin");
    where.binDirs.push_back("/snap/bin");
    return where;
}

std::string findInstalled(const std::vector<std::string>& entries, const std::vector<std::string>& programs,
                          const ProgramSearch& where)
{
    struct stat st;
    for (const std::string& entry : entries)
        for (const std::string& dir : where.desktopDirs) {
            const std::string path = dir + "/" + entry + ".desktop";
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
        }
    for (const std::string& program : programs)
        for (const std::string& dir : where.binDirs) {
            const std::string path = dir + "/" + program;
            // The regular-file test matters because folders usually carry the execute bit too and
            // would pass access alone.
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) return path;
        }
    return std::string();
}

bool isProcessRunning(const std::string& text, bool& ok)
{
    std::vector<Process> list;
    ok = processes(list);
    if (!ok) return false;
    const int self = static_cast<int>(getpid());
    // The caller is left out because its own arguments may contain the text. An empty text matches
    // any other process.
    for (const Process& p : list)
        if (p.pid != self && p.commandLine.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace os
}  // namespace kelvanor
