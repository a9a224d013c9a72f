#pragma once
// What every test folder needs and used to write for itself: hex text, a private
// temporary folder, files, the command line (the openssl tool as an independent
// check) and a private per-user root for the library's paths.
//
//     testkit::Bytes apdu = testkit::hex("00 A4 04 00");        // spaces, ':' ignored
//     testkit::TempDir dir;                                       // removed at scope end
//     testkit::writeFile(dir.file("sig.bin"), signature);
//     std::string out;
//     int rc = testkit::run("openssl pkeyutl -verify ...", &out);  // stdout+stderr, exit code

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

using Bytes = std::vector<uint8_t>;

// Bytes from hex text; whitespace, ':' and '-' are ignored. Throws
// std::invalid_argument on any other character or an odd number of digits.
Bytes hex(std::string_view text);
// Upper-case hex, a space between bytes when `spaced`.
std::string toHex(const uint8_t* data, size_t size, bool spaced = true);
template <typename Container>
std::string toHex(const Container& data, bool spaced = true)
{
    return toHex(reinterpret_cast<const uint8_t*>(data.data()), data.size(), spaced);
}

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kelvanor-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Empty when unreadable, a file of /proc whose process ended while it was read included.
Bytes readFile(const std::string& path);
bool writeFile(const std::string& path, const Bytes& data);
bool writeFile(const std::string& path, const std::string& text);

// Runs `command` through the shell; its exit status (-1 when it did not exit
// normally) and, when asked, its standard output and error together.
int run(const std::string& command, std::string* output = nullptr);

// A fresh folder under /tmp for the rest of the process: removed, with everything
// in it, when the process that made it exits (a forked child leaves it alone).
std::string freshDir(const std::string& prefix);

// Points every per-user path of the process at a fresh private folder (a freshDir)
// and returns it (tests never touch the real home).
std::string useFreshRoot(const std::string& prefix = "kelvanor-root");

// Environment variables set (a value) or unset (nullopt) for the object's life; what was there is
// put back when it goes.
class ScopedEnv {
public:
    using Values = std::vector<std::pair<std::string, std::optional<std::string>>>;
    explicit ScopedEnv(const Values& values);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    Values saved_;
};

// Groups as the folder rule sees them, told by getent and the password file rather than by the
// code under test. ownGroupIsPrivate: the process's group holds this user alone (its one member,
// or no member listed and the user's own group; and no other account's own group).
// sharedGroup: a group this process may give a folder (chgrp) that holds another account too
// (root: "staff", as Debian has it; else one of the user's groups with another member or another
// account's own group), "" when there is none.
bool ownGroupIsPrivate();
std::string sharedGroup();

// The library's log file with each line's header taken off ("DEBUG LEVEL | ", the time
// stamp, the process and thread ids): what the code wrote, a blank before each line.
// A test that looks for a secret in the log looks here, so a process id of 12345 is not
// taken for the PIN 1234. Empty when the file cannot be read.
std::string logMessages(const std::string& path);

// A process's folder of /proc, held open: what is read through it is that process's
// even after its id goes to another one. A process that has ended is gone, whenever it
// ended (before the folder opened, between two reads, during one: a read of an ended
// process's file fails with ESRCH): the folder is not opened, a read gives nothing,
// runs() is false. Nothing here throws.
class ProcFolder {
public:
    explicit ProcFolder(const std::string& pid);  // a process id, or "self"
    explicit ProcFolder(long pid) : ProcFolder(std::to_string(pid)) {}
    ~ProcFolder();
    ProcFolder(const ProcFolder&) = delete;
    ProcFolder& operator=(const ProcFolder&) = delete;

    bool opened() const { return fd_ >= 0; }
    int fd() const { return fd_; }  // -1 when not opened; for openat
    // The whole file `name` of the folder ("cmdline", "stat", "task/12/comm").
    std::optional<std::string> read(const std::string& name) const;
    // The process's parent id from its stat (0 for the first process of a pid
    // namespace); nothing once it has ended, a zombie included.
    std::optional<long> parent() const;
    // Whether it runs: it has not ended and is no zombie.
    bool runs() const { return parent().has_value(); }

private:
    int fd_ = -1;
};

// The running programs started from the executable `program` (its full path as it was
// started), as a user counts them: each with its process id in front of its command
// line. A process that has ended is not listed (a zombie neither), and a process one
// of them made for itself is left out: the leak checker of a sanitized program clones
// a tracer at its exit that shares its memory, command line included. Each one's
// command line and parent are read through its ProcFolder as it is listed: one that
// ends meanwhile is gone, never an error.
std::vector<std::vector<std::string>> processesOf(const std::string& program);
// Their process ids alone.
std::vector<int> pidsOf(const std::string& program);

// The threads this process has now (its entries in /proc/self/task), and its open
// descriptors (/proc/self/fd).
size_t threadCount();
size_t openFdCount();
// The ids of this process's threads of that name (/proc/self/task/<id>/comm).
std::vector<int> threadsNamed(const std::string& name);

}  // namespace testkit
