// The suite's programs while pcscd restarts under a card or stops answering. The monitor
// runs from a stage of the built programs (it starts the token host and the CAN
// application from beside itself, as in a session), under Xvfb with a system tray on a
// session bus of its own (tests/scripts/session.sh), on a pcscd of this test's own (a
// private rig: its own state folder, socket and vpcd ports), so the run's pcscd is never
// stopped or held.
//
// - A contact card (KELVANOR_TOVU, the CAN on the card: read without the CAN window) in
//   the reader while pcscd is stopped and started again, the token host the last to
//   reconnect: the card is read again once the suite has reconnected, with no failed
//   result in between.
// - pcscd held with SIGSTOP (it takes every request and answers none): the monitor, told
//   to end (SIGTERM), is gone within 2 s, its single-instance lock and bus name free; so is
//   the token host it started.
// - pcscd held with SIGSTOP before the monitor starts: the monitor starts all the same
//   (its lock, its bus name, its tray), its reader watcher waits on pcscd on its own
//   thread; told to end, it is gone within 2 s; once pcscd goes on, a card put in is seen.
// - A balloon: the monitor's GUI thread comes to rest a few seconds later (no timer armed)
//   and does not wake over a quiet spell.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pcsc_client.h"
#include "testkit.h"
#include "vpcd.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

const std::string kReader = "Virtual PCD 00 00";  // the rig's first reader (kFirstVpcdPort)

std::string rigState;

int rigScript(const std::string& what, std::string* out = nullptr)
{
    return testkit::run(
        "KELVANOR_RIG_LOCK_WAIT=30 bash '" RIG_SCRIPT "' " + what + " --owner " + std::to_string(getpid()), out);
}

bool spin(const std::function<bool()>& done, milliseconds limit)
{
    const auto until = steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
    }
}

std::string quote(const std::string& s)
{
    return "'" + s + "'";
}

std::string dataDir()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    return std::string(data ? data : "/tmp") + "/kelvanor";
}

std::string logOf(const char* name)
{
    std::ifstream in(dataDir() + "/logs/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string monitorLog()
{
    return logOf("kelvanor_monitor.log");
}

// The token host's log (the card library's log file, which the host writes).
const char* const hostLog = "spdlog.log";

// The lines of a log that hold the text (and the second one, when given).
int countIn(const char* logName, const std::string& text, const std::string& also = std::string())
{
    std::istringstream log(logOf(logName));
    int n = 0;
    for (std::string line; std::getline(log, line);)
        if (line.find(text) != std::string::npos && line.find(also) != std::string::npos) ++n;
    return n;
}

// The last `most` lines of a log that hold the text.
std::string linesOf(const char* logName, const std::string& text, size_t most)
{
    std::istringstream log(logOf(logName));
    std::deque<std::string> kept;
    for (std::string line; std::getline(log, line);) {
        if (line.find(text) == std::string::npos) continue;
        kept.push_back(line);
        if (kept.size() > most) kept.pop_front();
    }
    std::string out;
    for (const std::string& line : kept) out += line + "\n";
    return out;
}

int countInMonitorLog(const std::string& text, const std::string& also = std::string())
{
    return countIn("kelvanor_monitor.log", text, also);
}

// The read results of the card in the reader that the monitor took: successes, and all.
int resultsOn(const std::string& reader, bool successOnly)
{
    return countInMonitorLog(successOnly ? "propagationFin:SUCCESS_" : "propagationFin:", "rid:" + reader + ",");
}

// The process ids of the running programs of that executable.
std::vector<pid_t> processesOf(const std::string& program)
{
    const std::vector<int> pids = testkit::pidsOf(program);
    return {pids.begin(), pids.end()};
}

bool busNameOwned(const char* channel)
{
    return testkit::run(std::string("dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                                    "org.freedesktop.DBus.NameHasOwner string:org.kelvanor.Channel.") +
                        channel + " | grep -q 'boolean true'") == 0;
}

// Whether the channel's bus name is free within a second: the bus daemon drops the name of a
// program that ended when it reads the closed connection, a moment after the program is gone.
bool busNameFreed(const char* channel)
{
    return spin([channel] { return !busNameOwned(channel); }, 1s);
}

// Whether another process holds the monitor's single-instance lock (the lock file of its
// channel's name).
bool monitorLockHeld()
{
    const int fd = ::open((dataDir() + "/run/kelvanor_kelvanor_monitor.lock").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "no lock file";
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// Whether the process's reader watcher (its thread "reader watcher") is held in a call to
// pcscd: blocked in poll() on one descriptor for longer than a pause between two passes
// (between passes it sleeps in its event loop until the pass timer, 200 ms at most).
// x86-64 numbers poll 7 (/proc/PID/task/TID/syscall: the number, then the arguments).
bool watcherHeldInPcscd(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return false;
    bool held = false;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string comm, call, fds, nfds, timeout;
        std::getline(std::ifstream(tasks + "/" + e->d_name + "/comm"), comm);
        if (comm != "reader watcher") continue;
        std::ifstream(tasks + "/" + e->d_name + "/syscall") >> call >> fds >> nfds >> timeout;
        const unsigned long ms = timeout.empty() ? 0 : std::stoul(timeout, nullptr, 16);
        held = call == "7" && nfds == "0x1" && ms > 1000;
    }
    closedir(dir);
    return held;
}

// The GUI thread of a process: whether it waits in poll() with no time limit (no timer
// is armed on it), and how often it has been switched to so far (each wake-up is one).
bool mainThreadWaitsWithoutLimit(pid_t pid)
{
    std::string call, fds, nfds, timeout;
    std::ifstream("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall") >> call >> fds >>
        nfds >> timeout;
    return call == "7" && timeout == "0xffffffff";
}

long mainThreadSwitches(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    long n = 0;
    for (std::string line; std::getline(status, line);)
        if (line.find("ctxt_switches:") != std::string::npos) n += std::stol(line.substr(line.find(':') + 1));
    return n;
}

pid_t rigPcscd()
{
    const testkit::Bytes bytes = testkit::readFile(rigState + "/pcscd.state");
    std::istringstream state(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(state, line);)
        if (line.rfind("PCSCD_PID=", 0) == 0) return pid_t(std::stol(line.substr(10)));
    return -1;
}

// The programs copied side by side, as installed (the monitor finds its siblings beside
// itself); whatever the monitor started from there ends with the test.
struct Stage {
    std::string dir = STAGE_DIR;
    Stage()
    {
        const std::string files =
            quote(KELVANOR_MONITOR_EXE) + " " + quote(KELVANOR_CAN_EXE) + " " + quote(KELVANOR_CTKAPP_EXE);
        EXPECT_EQ(
            testkit::run("rm -rf " + quote(dir) + " && mkdir -p " + quote(dir) + " && cp " + files + " " + quote(dir)),
            0);
    }
    // Before the rig stops: a program whose pcscd goes while it ends waits for it.
    ~Stage()
    {
        for (const char* program : {"/kelvanor-can", "/kelvanor-ctkapp", "/kelvanor-monitor"}) {
            for (pid_t p : processesOf(dir + program)) {
                kill(p, SIGCONT);  // one a test held and did not let go on
                kill(p, SIGTERM);
            }
            spin([&] { return processesOf(dir + program).empty(); }, 20s);
        }
    }
};

// The monitor, started from the stage with its output in a file.
class Monitor {
public:
    // `noCan`: the monitor starts no CAN application (MW_MONITOR_NO_CAN), as for a card
    // it reports without reading it.
    explicit Monitor(const Stage& stage, bool noCan = false)
    {
        EXPECT_EQ(testkit::run("mkdir -p " + quote(dataDir() + "/logs")), 0);
        out_ = testkit::freshDir("kn-pcscd-mon") + "/out.txt";
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            setenv("KELVANOR_CTK_LANGUAGES", KELVANOR_CTK_LANGUAGES, 1);
            if (noCan) setenv("MW_MONITOR_NO_CAN", "1", 1);
            const std::string exe = stage.dir + "/kelvanor-monitor";
            execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Monitor()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (waitForExit(20s) != -2) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // What it wrote to its standard output and error.
    std::string output() const
    {
        const testkit::Bytes bytes = testkit::readFile(out_);
        return std::string(bytes.begin(), bytes.end());
    }
    // Its exit status once it has ended within the limit; -2 while it runs, -1 when it
    // did not end normally.
    int waitForExit(milliseconds limit)
    {
        if (pid_ <= 0) return status_;
        int st = 0;
        pid_t r = 0;
        spin([&] { return (r = waitpid(pid_, &st, WNOHANG)) != 0; }, limit);
        if (r == 0) return -2;
        pid_ = -1;
        status_ = r < 0 || !WIFEXITED(st) ? -1 : WEXITSTATUS(st);
        return status_;
    }

private:
    std::string out_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// The card in the rig's first reader: a process of its own, on this rig's ports.
std::unique_ptr<vcard::VpcdCardProcess> contactCard()
{
    auto card = std::make_unique<vcard::VpcdCardProcess>(
        vcard::VpcdCardProcess::Options{"KELVANOR_TOVU", vcard::kFirstVpcdPort, {"zarn"}, {}, {}});
    card->start();
    EXPECT_TRUE(card->waitForPowerUp(20s));
    return card;
}

class MonitorUnderPcscd : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string out;
        ASSERT_EQ(rigScript("start", &out), 0) << out;
        const testkit::Bytes state = testkit::readFile(rigState + "/pcscd.state");
        if (std::string(state.begin(), state.end()).find("MODE=namespace") == std::string::npos)
            GTEST_SKIP() << "no mount namespace here: a pcscd of the test's own cannot run beside the run's";
    }
    void TearDown() override
    {
        const pid_t pcscd = rigPcscd();
        if (pcscd > 0) kill(pcscd, SIGCONT);
        rigScript("stop");
    }
};

// The token host meets pcscd again after the monitor and the CAN application do: it is
// held (SIGSTOP) while pcscd goes and comes back, and when it goes on, another program
// holds the card (an exclusive connection) until the CAN application has asked the host
// to read it. So the host has no token for the card when the check comes, whatever the
// machine's pace: the check waits for the host to make it.
TEST_F(MonitorUnderPcscd, ACardInTheReaderWhilePcscdRestartsIsReadAgain)
{
    auto card = contactCard();
    if (HasFailure()) return;
    Stage stage;
    Monitor monitor(stage);
    ASSERT_TRUE(spin([] { return resultsOn(kReader, false) > 0; }, 120s)) << monitorLog() << logOf("kelvanor_can.log");
    ASSERT_EQ(resultsOn(kReader, true), 1) << monitorLog();
    ASSERT_TRUE(spin([&] { return processesOf(stage.dir + "/kelvanor-can").empty(); }, 30s))
        << "the CAN application closes after its success";
    const std::vector<pid_t> host = processesOf(stage.dir + "/kelvanor-ctkapp");
    ASSERT_EQ(host.size(), 1u);
    const int checksBefore = countIn(hostLog, "recv | checkCan");

    // pcscd goes away with the card in its reader and comes back (on new ports, where
    // the card connects again at once, as a card that stayed in its reader).
    ASSERT_EQ(kill(host.front(), SIGSTOP), 0);
    std::string out;
    ASSERT_EQ(rigScript("stop", &out), 0) << out;
    ASSERT_TRUE(spin([] { return countInMonitorLog("Card removed from:", kReader) == 1; }, 30s)) << monitorLog();
    card.reset();
    ASSERT_EQ(rigScript("start", &out), 0) << out;
    card = contactCard();
    if (HasFailure()) return;
    rig::Connection holder;
    ASSERT_TRUE(spin([&] { return holder.connect(kReader, SCARD_SHARE_EXCLUSIVE) == SCARD_S_SUCCESS; }, 20s));
    ASSERT_EQ(kill(host.front(), SIGCONT), 0);
    ASSERT_TRUE(spin([&] { return countIn(hostLog, "recv | checkCan") > checksBefore; }, 120s))
        << monitorLog() << logOf("kelvanor_can.log");
    holder.disconnect();

    // Read again, with nothing for the user to do, and no failure told meanwhile.
    ASSERT_TRUE(spin([] { return resultsOn(kReader, false) > 1; }, 120s)) << monitorLog();
    EXPECT_EQ(resultsOn(kReader, true), 2) << monitorLog() << logOf("kelvanor_can.log");
    EXPECT_EQ(countInMonitorLog("Token not found"), 0) << monitorLog();
    EXPECT_EQ(countInMonitorLog("Show message: Nieudany odczyt certyfikatów"), 0) << monitorLog();
    EXPECT_GT(countIn(hostLog, "has no token yet"), 0) << "the check came before the host had the card";
    EXPECT_EQ(monitor.waitForExit(0ms), -2) << "the monitor runs on";
}

TEST_F(MonitorUnderPcscd, TheMonitorAndTheTokenHostEndWhilePcscdDoesNotAnswer)
{
    Stage stage;
    Monitor monitor(stage);
    ASSERT_TRUE(spin([] { return countInMonitorLog("Tray is ready") > 0 && busNameOwned("kelvanor_monitor"); }, 60s))
        << monitorLog();
    ASSERT_TRUE(spin([] { return busNameOwned("kelvanor_ctk"); }, 60s)) << "the monitor starts the token host";
    ASSERT_TRUE(monitorLockHeld());

    // pcscd takes every request and answers none: the reader watcher's wait (or the next
    // pass's listing), its cancel and the release of its context never return.
    const pid_t pcscd = rigPcscd();
    ASSERT_GT(pcscd, 0);
    ASSERT_EQ(kill(pcscd, SIGSTOP), 0);
    ASSERT_TRUE(spin([&] { return watcherHeldInPcscd(monitor.pid()); }, 20s));
    ASSERT_EQ(kill(monitor.pid(), SIGTERM), 0);
    const auto t0 = steady_clock::now();
    const int status = monitor.waitForExit(2s);
    const auto took = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_EQ(status, 0) << "still running " << took << " ms after SIGTERM\n" << monitorLog();
    if (status == -2) {
        // How the code before ended, for the record: it did not, until pcscd went on.
        EXPECT_EQ(monitor.waitForExit(0ms), -2);
        kill(pcscd, SIGCONT);
        monitor.waitForExit(20s);
        return;
    }
    std::cout << "the monitor ended " << took << " ms after SIGTERM\n";
    // What it held is free at once: the lock, the bus name; its log says how it ended.
    EXPECT_FALSE(monitorLockHeld());
    EXPECT_TRUE(busNameFreed("kelvanor_monitor"));
    EXPECT_TRUE(busNameFreed("kelvanor_cache"));
    EXPECT_GT(countInMonitorLog("signal received: quit"), 0) << monitorLog();
    EXPECT_EQ(countInMonitorLog("the reader watcher did not end", "its thread is held in pcsc-lite"), 1)
        << monitorLog();

    // The token host the monitor started ends as well (its watcher waits on pcscd too).
    const std::vector<pid_t> host = processesOf(stage.dir + "/kelvanor-ctkapp");
    ASSERT_EQ(host.size(), 1u);
    ASSERT_EQ(kill(host.front(), SIGTERM), 0);
    const auto t1 = steady_clock::now();
    EXPECT_TRUE(spin([&] { return processesOf(stage.dir + "/kelvanor-ctkapp").empty(); }, 4s))
        << "the token host still runs 4 s after SIGTERM";
    std::cout << "the token host ended " << duration_cast<milliseconds>(steady_clock::now() - t1).count()
              << " ms after SIGTERM\n";
    EXPECT_TRUE(busNameFreed("kelvanor_ctk"));
    // The library's line header gives the process id right-aligned in four columns.
    char ofHost[32];
    std::snprintf(ofHost, sizeof ofHost, "[pid: %4d]", static_cast<int>(host.front()));
    EXPECT_EQ(countIn(hostLog, "the end waits on pcscd", ofHost), 1) << linesOf(hostLog, ofHost, 40);
    kill(pcscd, SIGCONT);
}

// pcscd takes every request and answers none from before the monitor starts: the
// monitor's start does not wait on it. It takes its lock, serves its channel and shows
// its tray while its reader watcher waits in pcsc-lite on a thread of its own; told to
// end in that state it is gone within 2 s, and once pcscd answers again the watcher
// comes to the readers and a card put in is seen.
TEST_F(MonitorUnderPcscd, TheMonitorStartsWhilePcscdDoesNotAnswer)
{
    const pid_t pcscd = rigPcscd();
    ASSERT_GT(pcscd, 0);
    struct Row {
        const char* name;
        bool pcscdGoesOn;  // the second row lets pcscd go on and puts a card in
    } rows[] = {{"SIGTERM while pcscd still does not answer", false}, {"pcscd goes on, a card is put in", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(kill(pcscd, SIGSTOP), 0);
        // Each start writes its log anew; none of the last row's lines may count here.
        ASSERT_EQ(testkit::run("rm -f " + quote(dataDir() + "/logs/kelvanor_monitor.log")), 0);
        Stage stage;
        Monitor monitor(stage, true);
        // pcscd stays stopped all through this wait: a start that waits on it never comes.
        EXPECT_TRUE(
            spin([] { return countInMonitorLog("Tray is ready") > 0 && busNameOwned("kelvanor_monitor"); }, 60s))
            << "the monitor did not start while pcscd does not answer\n"
            << monitorLog() << monitor.output();
        EXPECT_TRUE(monitorLockHeld());
        EXPECT_TRUE(spin([&] { return watcherHeldInPcscd(monitor.pid()); }, 20s))
            << "the reader watcher's thread is not the one that waits on pcscd";
        if (!row.pcscdGoesOn) {
            ASSERT_EQ(kill(monitor.pid(), SIGTERM), 0);
            const auto t0 = steady_clock::now();
            const int status = monitor.waitForExit(2s);
            const auto took = duration_cast<milliseconds>(steady_clock::now() - t0).count();
            EXPECT_EQ(status, 0) << (status == -2 ? "still running " : "ended abnormally ") << took
                                 << " ms after SIGTERM\n"
                                 << monitorLog();
            std::cout << "the monitor started under a stopped pcscd ended " << took << " ms after SIGTERM\n";
            EXPECT_FALSE(monitorLockHeld());
            EXPECT_TRUE(busNameFreed("kelvanor_monitor"));
            kill(pcscd, SIGCONT);
            continue;
        }
        ASSERT_EQ(kill(pcscd, SIGCONT), 0);
        auto card = contactCard();
        if (HasFailure()) return;
        EXPECT_TRUE(spin([] { return countInMonitorLog("Show message: Wykryto nową kartę") > 0; }, 60s))
            << monitorLog();
        EXPECT_GT(countInMonitorLog("Card inserted:", kReader), 0) << monitorLog();
        ASSERT_EQ(kill(monitor.pid(), SIGTERM), 0);
        EXPECT_EQ(monitor.waitForExit(20s), 0) << monitorLog();
    }
}

// After a balloon the monitor's GUI thread comes to rest once the balloon's own steps are
// over (the balloon loop's period, the pause before the CAN application, Qt's own hiding
// of the balloon: a few seconds), and stays there: no timer of the monitor's or of Qt's
// wakes it. (Qt's pixmap cache, which the style's pieces of a balloon go into, used to
// trim itself every 30 s and then every 10 s for minutes.)
TEST_F(MonitorUnderPcscd, TheMonitorsGuiThreadRestsAfterABalloon)
{
    Stage stage;
    Monitor monitor(stage, true);
    ASSERT_TRUE(spin([] { return countInMonitorLog("Tray is ready") > 0; }, 60s)) << monitorLog();
    auto card = contactCard();
    if (HasFailure()) return;
    ASSERT_TRUE(spin([] { return countInMonitorLog("Show message: Wykryto nową kartę") > 0; }, 30s)) << monitorLog();
    EXPECT_TRUE(spin([&] { return mainThreadWaitsWithoutLimit(monitor.pid()); }, 20s))
        << "a timer still runs on the GUI thread 20 s after the balloon";
    // A quiet spell: nothing happens, so nothing should wake the thread (a generous count).
    const long before = mainThreadSwitches(monitor.pid());
    std::this_thread::sleep_for(10s);
    const long wakeUps = mainThreadSwitches(monitor.pid()) - before;
    std::cout << "the GUI thread woke " << wakeUps << " times in 10 s of rest\n";
    EXPECT_LE(wakeUps, 2);
}

}  // namespace

int main(int argc, char** argv)
{
    // Before the first PC/SC call of any process here: the private rig's socket and
    // ports, for the test and every program it starts.
    rigState = testkit::freshDir("kn-pcscd");
    setenv("KELVANOR_RIG_STATE", rigState.c_str(), 1);
    setenv("PCSCLITE_CSOCK_NAME", (rigState + "/run/pcscd.comm").c_str(), 1);
    unsetenv("KELVANOR_VPCD_PORT_BASE");
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    rigScript("stop");
    return rc;
}
