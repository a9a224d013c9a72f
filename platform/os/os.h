#pragma once
// Facts about the Linux system for the desktop applications: the distribution
// (/etc/os-release), the kernel (uname), time since boot (/proc/uptime) and the
// processes (/proc). No function starts a shell or another program.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelvanor {
namespace os {

// The key=value lines of an os-release file, quotes and backslash escapes removed.
// Empty when the file cannot be read.
std::map<std::string, std::string> readOsRelease(const std::string& path = "/etc/os-release");

struct KernelInfo {
    std::string sysname, release, version, machine;
};
// False (info empty) when uname fails.
bool kernel(KernelInfo& info);

// Whole seconds since boot; false when /proc/uptime cannot be read.
bool uptimeSeconds(std::uint64_t& seconds);

struct Process {
    int pid = 0;
    std::string commandLine;  // arguments joined by blanks; "[comm]" for kernel threads
};
// Every process /proc lists now; false when /proc cannot be read.
bool processes(std::vector<Process>& out);

// Whether a process with this id exists (kill(pid, 0); a process of another user
// counts). False for pid <= 0.
bool isPidAlive(int pid);

// Whether another process's command line contains the text. ok is false (and the
// answer false) when the process list cannot be read.
bool isProcessRunning(const std::string& text, bool& ok);

// Where the desktop finds installed programs: folders of desktop entries (each XDG
// data folder's "applications": $XDG_DATA_HOME or <home>/.local/share, then
// $XDG_DATA_DIRS or /usr/local/share:/usr/share, then snapd's) and folders of
// executables ($PATH, then /snap/bin). Read from the environment at each call.
struct ProgramSearch {
    std::vector<std::string> desktopDirs;
    std::vector<std::string> binDirs;
};
ProgramSearch programSearch();

// The path of the first desktop entry "<entry>.desktop" or executable program
// found (entries first, in the order given); empty when none is installed.
std::string findInstalled(const std::vector<std::string>& entries, const std::vector<std::string>& programs,
                          const ProgramSearch& where);

}  // namespace os
}  // namespace kelvanor
