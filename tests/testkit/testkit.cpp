/*
 * Gives tests the plumbing around the code they check: hex text, temporary folders, whole files,
 * shell commands, environment changes, and a look at the log and at /proc. Folders are made by
 * makeTempDir and go through removeTree, either with their TempDir or, for freshDir and
 * useFreshRoot, when ProcessDirs is destroyed at exit. readWhole is the one reader beneath
 * readFile, ProcFolder and threadsNamed, so a file that fails halfway gives nothing rather than a
 * part. processesOf builds on ProcFolder, and the group checks leave their work to shell commands
 * sent through run.
 */
#include "testkit.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "paths/paths.h"

namespace testkit {

Bytes hex(std::string_view text)
{
    Bytes out;
    // The first digit of a byte while it waits for its second, -1 when none waits. Separators
    // leave it alone, so they may even stand inside a byte.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == '-')
            continue;
        else
            throw std::invalid_argument("not a hex digit in: " + std::string(text));
        if (high < 0) {
            high = v;
        } else {
            // "A4" arrives as 10, then 4: 10 << 4 | 4 is 164.
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits in: " + std::string(text));
    return out;
}

std::string toHex(const uint8_t* data, size_t size, bool spaced)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Two digits and a blank for each byte, the most that can be needed.
    out.reserve(size * 3);
    for (size_t i = 0; i < size; ++i) {
        if (spaced && i) out.push_back(' ');
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

namespace {

std::string makeTempDir(const std::string& prefix)
{
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so tmpl holds the real path
    // afterwards.
    if (mkdtemp(&tmpl[0]) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    return tmpl;
}

void removeTree(const std::string& path)
{
    // FTW_DEPTH hands over a folder's contents before the folder, which remove can only delete
    // when empty. FTW_PHYS keeps the walk from following symbolic links: the link goes, its target
    // stays. A remove that fails returns nonzero and so ends the walk there.
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// The folders of freshDir, removed when the process that made them exits.
class ProcessDirs {
public:
    static ProcessDirs& get()
    {
        // Made at the first freshDir and destroyed at a normal exit; a process that ends by _exit
        // or a signal does not run the destructor, and its folders stay.
        static ProcessDirs dirs;
        return dirs;
    }
    void add(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.push_back(path);
    }
    ~ProcessDirs()
    {
        // A forked child inherits this object with its list; without the check, its own exit would
        // delete folders the parent still uses.
        if (::getpid() != owner_) return;
        for (const std::string& path : paths_) removeTree(path);
    }

private:
    // Taken when the object is made, so the owner is the process that first called freshDir, not a
    // child forked later.
    const pid_t owner_ = ::getpid();
    std::mutex mutex_;
    std::vector<std::string> paths_;
};

}  // namespace

TempDir::TempDir(const std::string& prefix) : path_(makeTempDir(prefix)) {}

TempDir::~TempDir()
{
    removeTree(path_);
}

namespace {

// The whole file at `path` (relative to the folder `at`, or AT_FDCWD); nothing when it
// cannot be opened or a read fails (a file of /proc whose process ended: ESRCH).
std::optional<std::string> readWhole(int at, const std::string& path)
{
    const int fd = ::openat(at, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Reads until the end instead of asking for a size first, since files of /proc report a size
    // of 0. An interrupted read is tried again; any other error leaves the loop with n at -1,
    // which the test after close turns into nothing, even if some text was already read.
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(fd);
    if (n < 0) return std::nullopt;
    return out;
}

}  // namespace

Bytes readFile(const std::string& path)
{
    const std::optional<std::string> text = readWhole(AT_FDCWD, path);
    return text ? Bytes(text->begin(), text->end()) : Bytes();
}

bool writeFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

bool writeFile(const std::string& path, const std::string& text)
{
    return writeFile(path, Bytes(text.begin(), text.end()));
}

int run(const std::string& command, std::string* output)
{
    // The parentheses make the redirection cover the whole command: in "a; b" the errors of a are
    // caught too, not those of b alone.
    FILE* p = popen(("( " + command + " ) 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    // Only after the output has been read to its end: closing the pipe earlier could stop a
    // command that is still writing.
    const int status = pclose(p);
    if (output != nullptr) *output = text;
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string freshDir(const std::string& prefix)
{
    std::string path = makeTempDir(prefix);
    ProcessDirs::get().add(path);
    return path;
}

std::string useFreshRoot(const std::string& prefix)
{
    const std::string root = freshDir(prefix);
    kelvanor::paths::setRoot(root);
    return root;
}

namespace {

void putEnv(const std::string& name, const std::optional<std::string>& value)
{
    // An empty string counts as a value: the variable is then set and empty, not unset.
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

}  // namespace

ScopedEnv::ScopedEnv(const Values& values)
{
    for (const auto& v : values) {
        const char* was = std::getenv(v.first.c_str());
        // Copied before putEnv, because setting the variable may invalidate the pointer getenv
        // returned.
        saved_.emplace_back(v.first, was ? std::optional<std::string>(was) : std::nullopt);
        putEnv(v.first, v.second);
    }
}

ScopedEnv::~ScopedEnv()
{
    // Backwards, so that a name listed twice ends with its original value: the second entry saved
    // what the first one had set, and the first entry is put back last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) putEnv(it->first, it->second);
}

bool ownGroupIsPrivate()
{
    const std::string me = std::to_string(geteuid()), group = std::to_string(getegid());
    // `others` collects the accounts of the password file that have this group as their own under
    // another user id. The exit status of the final tests is the answer: `others` must be empty,
    // and the member list must be either this user's name alone or empty.
    return run("name=$(id -un); members=$(getent group " + group + " | cut -d: -f4); others=$(awk -F: -v g=" + group +
               " -v u=" + me +
               " '$4==g && $3!=u' /etc/passwd); own=$(id -g);"
               " [ -z \"$others\" ] && { [ \"$members\" = \"$name\" ] ||"
               " { [ -z \"$members\" ] && [ \"$own\" = " +
               group + " ]; }; }") == 0;
}

std::string sharedGroup()
{
    if (geteuid() == 0) return "staff";
    // The groups are tried in the order of `id -G` and the first that fits is printed; when none
    // does, the script exits with 1 and the result is "".
    std::string out;
    // Each group of the user's whose members name someone else, or that is another account's own.
    if (run("me=$(id -un); for g in $(id -G); do"
            " members=$(getent group $g | cut -d: -f4 | tr , ' ');"
            " for m in $members; do [ \"$m\" != \"$me\" ] && { getent group $g | cut -d: -f1; exit 0; }; done;"
            " awk -F: -v g=$g -v u=$(id -u) '$4==g && $3!=u {found=1} END {exit !found}' /etc/passwd &&"
            " { getent group $g | cut -d: -f1; exit 0; }; done; exit 1",
            &out) != 0)
        return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string logMessages(const std::string& path)
{
    const Bytes raw = readFile(path);
    const std::string all(raw.begin(), raw.end());
    std::string out;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        // A view into `all`; the helpers below shorten it from the front and copy nothing until
        // the line is appended.
        std::string_view line(all.data() + start, end - start);
        auto skip = [&line](std::string_view prefix) {
            if (line.substr(0, prefix.size()) == prefix) line.remove_prefix(prefix.size());
        };
        auto skipBracket = [&line](std::string_view opening) {
            // A line that does not start with `opening`, or has no closing bracket, stays as it
            // is.
            if (line.substr(0, opening.size()) != opening) return;
            const size_t close = line.find(']');
            if (close != std::string_view::npos) line.remove_prefix(close + 1);
        };
        auto skipBlanks = [&line] {
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        };
        skip("DEBUG LEVEL | ");
        // The digit tells a time stamp from other bracketed text. "DEBUG LEVEL | [12:00:01]
        // [pid:7][tid:7] hello" comes out as " hello".
        if (line.size() > 1 && line[0] == '[' && std::isdigit(static_cast<unsigned char>(line[1]))) skipBracket("[");
        skipBlanks();
        skipBracket("[pid:");
        skipBracket("[tid:");
        skipBlanks();
        out += ' ';
        out.append(line.data(), line.size());
        out += '\n';
        start = end + 1;
    }
    return out;
}

namespace {

// Entries of a folder of /proc/self: this process's threads or descriptors.
size_t entriesOf(const char* folder)
{
    size_t n = 0;
    if (DIR* d = opendir(folder)) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

}  // namespace

ProcFolder::ProcFolder(const std::string& pid)
    : fd_(::open(("/proc/" + pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
}

ProcFolder::~ProcFolder()
{
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> ProcFolder::read(const std::string& name) const
{
    if (fd_ < 0) return std::nullopt;
    return readWhole(fd_, name);
}

std::optional<long> ProcFolder::parent() const
{
    // The state and the parent follow the command name, which may hold spaces and
    // parentheses: they come after its last ')'.
    const std::optional<std::string> stat = read("stat");
    // In "42 (a) b) S 7 1" the last ')' ends the name "a) b", so the state is S and the parent 7.
    // Searching for the first one would take "b)" for the state.
    const size_t close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    long parent = 0;
    // A zombie still has a readable stat, so its state has to rule it out; runs() relies on this.
    if (!(rest >> state >> parent) || state == "Z" || state == "X") return std::nullopt;
    return parent;
}

// Works in two passes: first every live process with this command name is collected together with
// its parent, then those whose parent was collected too are dropped. The second pass needs the
// full list, as /proc may show a child before its parent.
std::vector<std::vector<std::string>> processesOf(const std::string& program)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> found;  // parent, the process
    DIR* proc = opendir("/proc");
    if (!proc) return {};
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const ProcFolder process(e->d_name);
        const std::optional<std::string> all = process.read("cmdline");
        if (!all) continue;
        std::vector<std::string> args;
        std::string arg;
        for (char c : *all) {
            // Each argument ends with a zero byte. A process without a command line, such as a
            // kernel thread, leaves args empty and is passed over below.
            if (c == '\0') {
                args.push_back(arg);
                arg.clear();
            } else {
                arg += c;
            }
        }
        if (args.empty() || args.front() != program) continue;
        // Its parent, read while it still runs: a process that has ended by now (the leak
        // checker's tracer lives a few milliseconds) is not one that runs, and its parent
        // can no longer be known.
        const std::optional<long> parent = process.parent();
        if (!parent) continue;
        // Only after the comparison with `program`: from here on the front element is the process
        // id, which the second pass and pidsOf read.
        args.insert(args.begin(), e->d_name);
        found.push_back({std::to_string(*parent), std::move(args)});
    }
    closedir(proc);
    std::vector<std::vector<std::string>> out;
    for (const auto& p : found) {
        // Compared with `found`, not `out`, so a whole chain goes: with 100 started by 1, 101 by
        // 100 and 102 by 101, only 100 is left.
        const bool partOfAListedOne =
            std::any_of(found.begin(), found.end(), [&](const auto& q) { return q.second.front() == p.first; });
        if (!partOfAListedOne) out.push_back(p.second);
    }
    return out;
}

std::vector<int> pidsOf(const std::string& program)
{
    std::vector<int> out;
    for (const auto& p : processesOf(program)) out.push_back(std::stoi(p.front()));
    return out;
}

size_t threadCount()
{
    return entriesOf("/proc/self/task");
}

size_t openFdCount()
{
    // Includes the descriptor opendir holds while it lists the folder, so a count is one higher
    // than without the call; two counts compare evenly.
    return entriesOf("/proc/self/fd");
}

std::vector<int> threadsNamed(const std::string& name)
{
    std::vector<int> out;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return out;
    while (const dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        // A thread that has ended meanwhile has no name to read.
        const std::optional<std::string> comm =
            readWhole(AT_FDCWD, std::string("/proc/self/task/") + e->d_name + "/comm");
        // comm ends with a line end, hence the one added to `name`. Linux keeps at most 15
        // characters of a thread's name, so a longer `name` finds nothing.
        if (comm && *comm == name + "\n") out.push_back(std::atoi(e->d_name));
    }
    closedir(tasks);
    return out;
}

}  // namespace testkit
