// testkit::processesOf counts the programs a user would see running: not the copies a
// program makes of itself for a moment (a forked child that shares its command line,
// as the leak checker's tracer at a sanitized program's exit), whenever they come and go.
// A process that ends between two reads of its /proc folder is gone to every reader of
// the test kit (ProcFolder, readFile, scanMemory), never an error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "memory_scan.h"
#include "testkit.h"

namespace {

using namespace std::chrono_literals;

// bash under a name of the test's own (its argv[0]), running `script`.
class Named {
public:
    Named(const std::string& name, const std::string& script)
    {
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/bash", name.c_str(), "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Named()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

bool waitFor(const std::string& name, size_t count)
{
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (testkit::processesOf(name).size() == count) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ProcessesOf, ListsTheProgramNotTheCopiesItMakesOfItself)
{
    const std::string name = "/kelvanor-processes-test-" + std::to_string(getpid());
    // Subshells that live a moment each, one after the other, with the parent's command
    // line: each is seen by some looks, gone by the end of others.
    Named forker(name, "while :; do ( : ) & wait; done");
    ASSERT_TRUE(waitFor(name, 1));
    for (int i = 0; i < 2000; ++i) {
        const auto running = testkit::processesOf(name);
        ASSERT_EQ(running.size(), 1u) << "look " << i;
        EXPECT_EQ(running.front().front(), std::to_string(forker.pid()));
        EXPECT_EQ(running.front().at(1), name);
    }
    EXPECT_EQ(testkit::pidsOf(name), std::vector<int>{forker.pid()});
}

TEST(ProcessesOf, AProgramThatEndedIsNotListed)
{
    const std::string name = "/kelvanor-processes-test-ended-" + std::to_string(getpid());
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/bash", name.c_str(), "-c", "sleep 1; :", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(waitFor(name, 1));
    // Ended and not yet reaped (a zombie): not running.
    ASSERT_TRUE(waitFor(name, 0));
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
}

// A child read while it runs, then after it has ended (a zombie) and once it is reaped:
// through the folder held open from the start, and by its path.
TEST(ProcFolder, AProcessThatEndsBetweenTwoReadsIsGone)
{
    const pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    const std::string path = "/proc/" + std::to_string(pid);
    const testkit::ProcFolder process(pid);
    ASSERT_TRUE(process.opened());
    EXPECT_TRUE(process.read("cmdline").has_value());
    EXPECT_EQ(process.parent(), std::optional<long>(getpid()));

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    siginfo_t ended{};
    ASSERT_EQ(waitid(P_PID, pid, &ended, WEXITED | WNOWAIT), 0);  // a zombie, not yet reaped
    EXPECT_FALSE(process.runs());
    EXPECT_EQ(testkit::scanMemory(pid, "kelvanor").total(), -2);

    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    for (const char* file : {"stat", "cmdline", "maps"}) {
        SCOPED_TRACE(file);
        EXPECT_FALSE(process.read(file).has_value());
        EXPECT_TRUE(testkit::readFile(path + "/" + file).empty());
    }
    EXPECT_FALSE(process.runs());
    EXPECT_FALSE(testkit::ProcFolder(pid).opened());
    EXPECT_EQ(testkit::scanMemory(pid, "kelvanor").total(), -2);
}

}  // namespace
