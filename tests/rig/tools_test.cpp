// The rig's scripts and kelvanor-vcard as a user runs them, without pcscd: every
// script runs with a lock file, a state folder and a user's rig folder of its own, and
// the test holds that lock, so nothing here can start a pcscd. And where the rig's
// helpers find its ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "rig.h"
#include "testkit.h"

namespace {

struct Result {
    int status = -1;
    std::string output;
};

// Field 22 of /proc/PID/stat: the start time that tells a process from a reused PID
// (empty once the process has ended).
std::string startTime(pid_t pid)
{
    const std::string stat = testkit::ProcFolder(pid).read("stat").value_or("");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    for (int i = 0; i < 20; ++i) rest >> field;
    return field;
}

// Starts argv with the extra environment, standard output and error into a pipe.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int& out)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    out = fds[0];
    return pid;
}

Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    Result r;
    int out = -1;
    pid_t pid = spawn(argv, env, out);
    if (pid < 0) return r;
    char buf[512];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class RigScriptsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kelvanor-rigtools-XXXXXX";
        dir_ = mkdtemp(tmpl);
        state_ = dir_ + "/state";
        mkdir(state_.c_str(), 0700);
        lock_ = dir_ + "/pcscd.lock";
        lockFd_ = open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lockFd_, 0);
        ASSERT_EQ(flock(lockFd_, LOCK_EX), 0);  // a script that reaches the lock gives up
        env_ = {"KELVANOR_RIG_LOCK=" + lock_, "KELVANOR_RIG_STATE=" + state_, "KELVANOR_RIG_LOCK_WAIT=1",
                "KELVANOR_RIG_USER_DIR=" + dir_ + "/user"};
    }
    void TearDown() override
    {
        close(lockFd_);
        {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    Result script(const std::string& name, const std::vector<std::string>& args,
                  const std::vector<std::string>& extraEnv = {})
    {
        std::vector<std::string> argv = {"bash", std::string(RIG_DIR) + "/" + name};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = env_;
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return run(argv, env);
    }
    bool exists(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    std::string dir_, state_, lock_;
    int lockFd_ = -1;
    std::vector<std::string> env_;
};

TEST_F(RigScriptsTest, WrongArgumentsStopBeforeTheLock)
{
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"start", "--bogus"}, "unknown argument --bogus"},
        {{"start", "--owner"}, "--owner needs a PID or none"},
        {{"start", "--owner", "abc"}, "not 'abc'"},
        {{"stop", "--bogus"}, "unknown argument --bogus"},
        {{"status", "--bogus"}, "unknown argument --bogus"},
        {{"start", "--owner", "999999999"}, "owner 999999999 is not running"},
        {{"env", "--bogus"}, "unknown argument --bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Result r = script("pcscd-rig.sh", c.args);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("waiting for"), std::string::npos) << r.output;
    }
}

// A process of the test's standing in for a card or a pcscd; gone() once it has ended.
struct Sleeper {
    pid_t pid = -1;
    Sleeper()
    {
        int out = -1;
        pid = spawn({"sleep", "60"}, {}, out);
        close(out);
    }
    ~Sleeper()
    {
        if (pid > 0 && !gone()) kill(pid, SIGKILL);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    bool gone()
    {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
        return pid <= 0;
    }
    std::string record() const { return std::to_string(pid) + " " + startTime(pid) + "\n"; }
};

// pcscd lives in /usr/sbin, which the PATH of a user other than root lacks: the rig finds it there
// and goes on to its lock; a pcscd that cannot be run stops the start before the lock, saying so.
TEST_F(RigScriptsTest, FindsPcscdOffAUsersPath)
{
    Result r = script("pcscd-rig.sh", {"start"}, {"PATH=/usr/local/bin:/usr/bin:/bin"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("waiting for the rig's lock"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("could not take the lock"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("pcscd is not"), std::string::npos) << r.output;

    const std::string missing = dir_ + "/nowhere/pcscd";
    r = script("pcscd-rig.sh", {"start"}, {"KELVANOR_PCSCD=" + missing});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("pcscd " + missing + " is not a program that can be run"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("waiting for"), std::string::npos) << r.output;
}

TEST_F(RigScriptsTest, DownStopsOnlyTheRigItsCallerStarted)
{
    const std::string starter = state_ + "/rig.starter", record = state_ + "/card-0.pid";
    Sleeper card;
    ASSERT_GT(card.pid, 0);
    // Brought up by another process: left alone.
    write(starter, "1 " + startTime(1) + "\n");
    write(record, card.record());
    Result r = script("rig.sh", {"down"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("not by this caller"), std::string::npos) << r.output;
    EXPECT_TRUE(exists(record));
    EXPECT_TRUE(exists(starter));
    EXPECT_FALSE(card.gone());
    EXPECT_EQ(script("rig.sh", {"down", "--bogus"}).status, 2);

    // Brought up by this caller (the parent of the script is this test): taken down, its card
    // ended.
    write(starter, std::to_string(getpid()) + " " + startTime(getpid()) + "\n");
    r = script("rig.sh", {"down"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(exists(record));
    EXPECT_FALSE(exists(starter));
    EXPECT_TRUE(card.gone());

    // Nobody's rig: nothing to stop unless forced.
    r = script("rig.sh", {"down"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(script("rig.sh", {"down", "--force"}).status, 0);
}

// stop ends the cards its state folder's records name, whether pcscd runs or not, and only the
// processes they name with their start times; a rig of another owner keeps its cards.
TEST_F(RigScriptsTest, StopEndsTheCardsItsRecordsNameAndNoOtherProcess)
{
    const std::string marker = dir_ + "/ran";
    struct Case {
        const char* name;
        bool pcscd;          // a pcscd.state (of owner none) beside the records
        const char* owner;   // the owner stop is called for
        const char* record;  // "ours", "reused" (another start time), "bare" (no start time), "command"
        bool ended;
    } cases[] = {
        {"a card of ours, pcscd stopped already", false, "none", "ours", true},
        {"a card of ours beside its pcscd", true, "none", "ours", true},
        {"a reused process id", false, "none", "reused", false},
        {"a record without a start time", false, "none", "bare", false},
        {"a record that is a command", false, "none", "command", false},
        {"the rig of another owner", true, "1", "ours", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sleeper card, pcscd;
        ASSERT_GT(card.pid, 0);
        const std::string kind = c.record, file = state_ + "/card-3.pid";
        if (kind == "ours") write(file, card.record());
        if (kind == "reused") write(file, std::to_string(card.pid) + " 1\n");
        if (kind == "bare") write(file, std::to_string(card.pid) + "\n");
        if (kind == "command") write(file, "$(touch " + marker + ") " + startTime(card.pid) + "\n");
        write(state_ + "/card-3.sock", "");
        if (c.pcscd) {
            write(state_ + "/pcscd.state", "PCSCD_PID=" + std::to_string(pcscd.pid) +
                                               "\nPCSCD_START=" + startTime(pcscd.pid) +
                                               "\nHOLDER_PID=\nHOLDER_START=\nOWNER=none\nMODE=namespace\n");
        }
        const Result r = script("pcscd-rig.sh", {"stop", "--owner", c.owner});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(card.gone(), c.ended) << r.output;
        const bool otherOwner = std::string(c.owner) != "none";
        EXPECT_EQ(exists(file), otherOwner) << "the record stays only with its rig";
        EXPECT_EQ(exists(state_ + "/card-3.sock"), otherOwner);
        if (c.pcscd) EXPECT_EQ(pcscd.gone(), !otherOwner);
        EXPECT_FALSE(exists(marker)) << "a record's text ran as a command";
        std::filesystem::remove(file);
        std::filesystem::remove(state_ + "/card-3.sock");
        std::filesystem::remove(state_ + "/pcscd.state");
    }
}

TEST_F(RigScriptsTest, DemoUsesARigThatIsAlreadyUp)
{
    // A running rig: its pcscd is, for the script, this test process.
    write(state_ + "/pcscd.state", "PCSCD_PID=" + std::to_string(getpid()) + "\nPCSCD_START=" + startTime(getpid()) +
                                       "\nHOLDER_PID=\nHOLDER_START=\nOWNER=none\nMODE=namespace\nPORT_BASE=24000\n");
    write(state_ + "/rig.env", "PCSCLITE_CSOCK_NAME=" + state_ + "/run/pcscd.comm\nKELVANOR_VPCD_PORT_BASE=24000\n");
    const std::string libDir = dir_ + "/lib";
    mkdir(libDir.c_str(), 0700);
    ASSERT_EQ(symlink(FAKE_PCSC_LIBRARY, (libDir + "/libpcsclite.so.1").c_str()), 0);
    Result r =
        script("demo.sh", {BUILD_DIR}, {"LD_LIBRARY_PATH=" + libDir, "FAKE_PCSC_READERS=Virtual PCD 00 00=3B0212FF"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Using the rig that is already up"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("socket=" + state_ + "/run/pcscd.comm ports=24000..24003"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Starting pcscd"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Reader:  Virtual PCD 00 00"), std::string::npos) << r.output;
    EXPECT_TRUE(exists(state_ + "/pcscd.state"));  // not taken down

    // `env` gives a shell the rig's socket and ports.
    r = script("pcscd-rig.sh", {"env"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output,
              "export PCSCLITE_CSOCK_NAME=" + state_ + "/run/pcscd.comm\nexport KELVANOR_VPCD_PORT_BASE=24000\n");
}

TEST_F(RigScriptsTest, WithoutANamespaceSaysSoAndFallsBackToTheMachineSocket)
{
    // An unshare that the machine refuses, and the rig told to do without.
    const std::string bin = dir_ + "/bin";
    mkdir(bin.c_str(), 0700);
    write(bin + "/unshare", "#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n");
    chmod((bin + "/unshare").c_str(), 0700);
    struct Case {
        std::vector<std::string> env;
        const char* why;
    } cases[] = {
        {{"PATH=" + bin + ":" + std::getenv("PATH"), "KELVANOR_RIG_NAMESPACE=auto"},
         "unshare: unshare failed: Operation not permitted"},
        {{"KELVANOR_RIG_NAMESPACE=off"}, "KELVANOR_RIG_NAMESPACE=off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Result r = script("pcscd-rig.sh", {"start"}, c.env);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("gives the rig no mount namespace of its own"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.why), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("falling back to the machine's pcscd socket /run/pcscd/pcscd.comm"), std::string::npos)
            << r.output;
        // The machine-wide form waits for the lock (held by this test) and gives up; a user other
        // than root cannot serve the machine's socket and is told so before the lock.
        EXPECT_NE(r.output.find(geteuid() == 0 ? "could not take the lock" : "can be written only by root"),
                  std::string::npos)
            << r.output;
        EXPECT_FALSE(exists(state_ + "/pcscd.state"));
    }
    Result r = script("pcscd-rig.sh", {"start"}, {"KELVANOR_RIG_NAMESPACE=sometimes"});
    EXPECT_EQ(r.status, 2) << r.output;
}

TEST_F(RigScriptsTest, LeavesARigInUseAlone)
{
    // The state folder records a pcscd whose holder still lives: a run that took another lock
    // (an older form of the script) uses it. Start must not take it for a leftover and stop it.
    Sleeper pcscd;
    ASSERT_GT(pcscd.pid, 0);
    write(state_ + "/pcscd.state", "PCSCD_PID=" + std::to_string(pcscd.pid) + "\nPCSCD_START=" + startTime(pcscd.pid) +
                                       "\nHOLDER_PID=" + std::to_string(getpid()) + "\nHOLDER_START=" +
                                       startTime(getpid()) + "\nOWNER=none\nMODE=machine\nPORT_BASE=24000\n");
    Result r = script("pcscd-rig.sh", {"start"}, {"KELVANOR_RIG_LOCK=" + dir_ + "/free.lock"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("is in use (pcscd " + std::to_string(pcscd.pid)), std::string::npos) << r.output;
    EXPECT_FALSE(pcscd.gone()) << "the rig stopped a pcscd in use";
    EXPECT_TRUE(exists(state_ + "/pcscd.state"));
}

// A state folder or a user's rig folder that another user made or could write: start refuses it
// before it takes any lock or opens anything in it (nothing is made through a planted link), and
// stop, status and env read nothing from such a state folder.
TEST_F(RigScriptsTest, RefusesFoldersThatAreNotTheUsersOwn)
{
    const bool root = geteuid() == 0;
    const std::string target = dir_ + "/target";
    struct Case {
        const char* name;
        const char* folder;  // "state" or "user"
        const char* plant;   // "link", "nobody", "0777", "0775"
        const char* says;
    } cases[] = {
        {"a link as the state folder", "state", "link", "the state folder " /* path */},
        {"a link as the user's folder", "user", "link", "the user's rig folder "},
        {"the state folder of nobody", "state", "nobody", "belongs to another user"},
        {"the user's folder of nobody", "user", "nobody", "belongs to another user"},
        {"a state folder all may write", "state", "0777", "can be written by other users (mode 777)"},
        {"a user's folder all may write", "user", "0777", "can be written by other users (mode 777)"},
        {"a user's folder a shared group may write", "user", "0775", "can be written by other users (mode 775)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string plant = c.plant;
        if ((plant == "nobody" || plant == "0775") && !root) {
            std::cout << "skipped (needs root to give a folder another owner or group): " << c.name << "\n";
            continue;
        }
        const std::string folder = std::string(c.folder) == "state" ? dir_ + "/planted-state" : dir_ + "/user";
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(target);
        mkdir(target.c_str(), 0700);
        if (plant == "link") {
            ASSERT_EQ(symlink(target.c_str(), folder.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            if (plant == "nobody") ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
            // A group the user shares with others (not a private group named as the user).
            if (plant == "0775") ASSERT_EQ(chown(folder.c_str(), geteuid(), 65534), 0);
            if (plant != "nobody") ASSERT_EQ(chmod(folder.c_str(), std::stoi(plant, nullptr, 8)), 0);
        }
        const std::vector<std::string> env = {"KELVANOR_RIG_STATE=" +
                                              (std::string(c.folder) == "state" ? folder : state_)};
        Result r = script("pcscd-rig.sh", {"start"}, env);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("not using it"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("waiting for"), std::string::npos) << r.output;
        EXPECT_TRUE(std::filesystem::is_empty(target)) << "a file was made through the link";
        if (std::string(c.folder) == "state") {
            for (const char* command : {"status", "env", "stop"}) {
                r = script("pcscd-rig.sh", {command}, env);
                EXPECT_EQ(r.status, 1) << command << ": " << r.output;
                EXPECT_NE(r.output.find(c.says), std::string::npos) << command << ": " << r.output;
            }
        }
        std::filesystem::remove_all(folder);
    }
    // A folder that is not there yet is made for the user alone.
    std::filesystem::remove_all(dir_ + "/user");
    Result r = script("pcscd-rig.sh", {"start"});
    EXPECT_NE(r.output.find("could not take the lock"), std::string::npos) << r.output;
    struct stat st {};
    ASSERT_EQ(lstat((dir_ + "/user").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The state files are read as data: a value that would be a command in a shell stays a value.
TEST_F(RigScriptsTest, ReadsTheStateFilesAsData)
{
    const std::string marker = dir_ + "/ran";
    write(state_ + "/pcscd.state",
          "PCSCD_PID=$(touch " + marker + ")\nPCSCD_START=`touch " + marker + "`\ntouch " + marker + "\nOWNER=none\n");
    write(state_ + "/rig.env",
          "PCSCLITE_CSOCK_NAME=$(touch " + marker + ")\nKELVANOR_VPCD_PORT_BASE=24000;touch " + marker + "\n");
    EXPECT_EQ(script("pcscd-rig.sh", {"status"}).status, 1);
    EXPECT_EQ(script("pcscd-rig.sh", {"env"}).status, 1);
    EXPECT_EQ(script("pcscd-rig.sh", {"stop", "--owner", "none"}).status, 0);
    Result r = run({"bash", "-c", ". '" + std::string(RIG_DIR) + "/rig-env.sh'; rig_env; echo \"rig_env $?\""},
                   {"KELVANOR_RIG_STATE=" + state_, "KELVANOR_VPCD_PORT_BASE="});
    EXPECT_NE(r.output.find("rig_env 1"), std::string::npos) << r.output;
    EXPECT_FALSE(exists(marker)) << "a state file's value ran as a command";
}

// The process environment for one case, put back when it goes.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_.empty())
            unsetenv(name_);
        else
            setenv(name_, old_.c_str(), 1);
    }

private:
    const char* name_;
    std::string old_;
};

TEST(RigPorts, FromTheEnvironmentOrTheRigsStateFolder)
{
    char tmpl[] = "/tmp/kelvanor-rigports-XXXXXX";
    const std::string up = mkdtemp(tmpl), down = up + "/down";
    mkdir(down.c_str(), 0700);
    std::ofstream(up + "/rig.env") << "PCSCLITE_CSOCK_NAME=" << up
                                   << "/run/pcscd.comm\nKELVANOR_VPCD_PORT_BASE=30000\n";
    struct Case {
        const char* base;   // KELVANOR_VPCD_PORT_BASE
        std::string state;  // KELVANOR_RIG_STATE
        uint16_t first;     // vpcdPortBase()
    } cases[] = {
        {"24000", up, 24000},  // a shell's rig comes first
        {nullptr, up, 30000},  // the rig of the state folder
        {nullptr, down, 0},    // that rig is not up: nothing to connect to
        {nullptr, "", 35963},  // no rig asked for: a machine-wide vpcd
        {"abc", "", 0},        // not a port
        {"65534", "", 0},      // four ports do not fit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base ? c.base : "-") + " " + c.state);
        ScopedEnv base("KELVANOR_VPCD_PORT_BASE", c.base);
        ScopedEnv state("KELVANOR_RIG_STATE", c.state.empty() ? nullptr : c.state.c_str());
        EXPECT_EQ(testkit::vpcdPortBase(), c.first);
        if (c.first == 0) {
            EXPECT_EQ(testkit::vpcdPortFor(35963), 0);
            EXPECT_EQ(testkit::vpcdPort(0), 0);
            continue;
        }
        for (unsigned reader = 0; reader < testkit::kRigReaders; ++reader) {
            const uint16_t port = static_cast<uint16_t>(c.first + reader);
            EXPECT_EQ(testkit::vpcdPort(reader), port);
            // The historic port and this run's stand for the same reader.
            EXPECT_EQ(testkit::vpcdPortFor(static_cast<uint16_t>(35963 + reader)), port);
            EXPECT_EQ(testkit::vpcdPortFor(port), port);
            EXPECT_EQ(testkit::rigReaderOf(port), static_cast<int>(reader));
            EXPECT_EQ(testkit::rigReaderOf(static_cast<uint16_t>(35963 + reader)), static_cast<int>(reader));
        }
        EXPECT_EQ(testkit::vpcdPort(testkit::kRigReaders), 0);
        EXPECT_EQ(testkit::vpcdPortFor(5000), 5000);  // any other port as it is
        EXPECT_EQ(testkit::rigReaderOf(5000), -1);
    }
    EXPECT_EQ(testkit::rigReaderName(0), "Virtual PCD 00 00");
    EXPECT_EQ(testkit::rigReaderName(3), "Virtual PCD 2 00 01");
    EXPECT_EQ(testkit::rigReaderName(4), "");
    {
        std::error_code ignored;
        std::filesystem::remove_all(up, ignored);
    }
}

TEST(VcardTool, SaysWhenNoVirtualReaderListens)
{
    // A port nobody listens on: bound once, then freed (not one of the rig's reader names).
    sockaddr_in addr{};
    do {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        close(s);
    } while (testkit::rigReaderOf(ntohs(addr.sin_port)) >= 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    int out = -1;
    pid_t pid = spawn({VCARD_TOOL, "--port", port}, {}, out);
    ASSERT_GT(pid, 0);
    std::string text;
    const std::string expected = "no virtual reader listens on 127.0.0.1:" + port;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.find(expected) == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        char buf[256];
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
