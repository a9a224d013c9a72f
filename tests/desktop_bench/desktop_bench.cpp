// The desktop at rest beside its floor (a benchmark, not a test; bench.sh runs it under
// Xvfb with a tray and a session bus of its own, on a rig of its own).
//
// It starts the floors (floor_quick: a Qt Quick window with the manager's QML modules;
// floor_tray: a widget program with a tray icon), then the monitor as a user's session
// starts it (the monitor starts the token host), and the manager. It puts a contactless
// card in (KELVANOR_TOVU_CL, provisioned with a key and its certificate), types the CAN
// into the CAN window with xdotool, waits for "certificates read" and for rest, and
// then measures every process over 30 s together: wake-ups a second (context switches
// of its threads, from /proc/PID/task/*/status), CPU (utime + stime of /proc/PID/stat),
// RSS and PSS (/proc/PID/smaps_rollup), each beside its floor as a ratio; and the times
// card in -> CAN window and CAN typed -> "certificates read". Last it takes the card out;
// the times event -> balloon (card in, CAN typed with the card's work apart, card out)
// come from the monitor's log stamps.
//
// Threads that start and end inside the window take their switches with them; their
// CPU stays counted.
// Before any Qt header, whose "slots" macro would eat the host's member of that name.
#include "../can/card_rig.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "peer.h"
#include "testkit.h"

namespace {

using namespace std::chrono_literals;
using ctkexttest::Child;
using Clock = std::chrono::steady_clock;

const int kWindowSeconds = 30;
// The CAN window waiting for the CAN is measured longer: its goal is a few ticks of CPU
// a minute.
const int kCanWaitSeconds = 60;

std::string quote(const std::string& s)
{
    return "'" + s + "'";
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string logsDir()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    return std::string(data ? data : "/tmp") + "/kelvanor/logs";
}

bool monitorLogHas(const std::string& line)
{
    return readFile(logsDir() + "/kelvanor_monitor.log").find(line) != std::string::npos;
}

// When the first line of the monitor's log from byte `from` on that holds `text` was
// written (the line's "yyyy-MM-ddTHH:mm:ss.zzz", local time); false when there is none.
bool loggedAt(const std::string& text, size_t from, std::chrono::system_clock::time_point& at)
{
    const std::string log = readFile(logsDir() + "/kelvanor_monitor.log");
    const auto found = log.find(text, from);
    if (found == std::string::npos) return false;
    const auto lineEnd = log.rfind('\n', found);
    const size_t line = lineEnd == std::string::npos ? 0 : lineEnd + 1;
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(log.c_str() + line, "%d-%d-%dT%d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    at = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
    return true;
}

size_t monitorLogSize()
{
    return readFile(logsDir() + "/kelvanor_monitor.log").size();
}

// How long after `event` the monitor logged `text` (from byte `from` of its log on), in
// ms; -1 when it does not within 10 s.
long long loggedAfter(std::chrono::system_clock::time_point event, const std::string& text, size_t from)
{
    std::chrono::system_clock::time_point at;
    const auto until = Clock::now() + 10s;
    while (!loggedAt(text, from, at)) {
        if (Clock::now() >= until) return -1;
        std::this_thread::sleep_for(20ms);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - event).count();
}

template <typename Done>
bool spin(Done done, std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The process started from `program` (its first argument), or 0.
pid_t processOf(const std::string& program)
{
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    pid_t found = 0;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string cmdline = readFile(std::string("/proc/") + e->d_name + "/cmdline");
        if (cmdline.c_str() == program) found = static_cast<pid_t>(std::stol(e->d_name));
    }
    closedir(proc);
    return found;
}

struct Sample {
    std::map<std::string, long> switches;      // of each thread alive now
    std::map<std::string, std::string> names;  // the threads' names
    long cpuTicks = 0;                         // utime + stime, the ended threads' included
    long rssKb = 0, pssKb = 0;
};

long statusValue(const std::string& text, const std::string& key)
{
    const auto at = text.find(key + ":");
    return at == std::string::npos ? 0 : std::stol(text.substr(at + key.size() + 1));
}

Sample sample(pid_t pid)
{
    Sample s;
    const std::string dir = "/proc/" + std::to_string(pid);
    if (DIR* tasks = opendir((dir + "/task").c_str())) {
        while (dirent* e = readdir(tasks)) {
            if (e->d_name[0] == '.') continue;
            const std::string status = readFile(dir + "/task/" + e->d_name + "/status");
            s.switches[e->d_name] =
                statusValue(status, "voluntary_ctxt_switches") + statusValue(status, "nonvoluntary_ctxt_switches");
            const auto name = status.find("Name:\t");
            if (name != std::string::npos)
                s.names[e->d_name] = status.substr(name + 6, status.find('\n', name) - name - 6);
        }
        closedir(tasks);
    }
    const std::string stat = readFile(dir + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string f;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) s.cpuTicks += std::stol(f);
            if (i == 15) s.cpuTicks += std::stol(f);
        }
    }
    const std::string rollup = readFile(dir + "/smaps_rollup");
    s.rssKb = statusValue(rollup, "Rss");
    s.pssKb = statusValue(rollup, "Pss");
    return s;
}

struct Figures {
    double wakeups = 0, cpuMs = 0, rssMb = 0, pssMb = 0;
    std::string busiest;  // the threads that woke most, with their wake-ups a second
};

Figures figures(const Sample& a, const Sample& b, int seconds = kWindowSeconds)
{
    const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    long switches = 0;
    std::vector<std::pair<long, std::string>> threads;
    for (const auto& [tid, n] : b.switches) {
        auto before = a.switches.find(tid);
        const long woke = n - (before == a.switches.end() ? 0 : before->second);
        switches += woke;
        if (woke > 0) threads.emplace_back(woke, b.names.count(tid) ? b.names.at(tid) : tid);
    }
    std::sort(threads.rbegin(), threads.rend());
    std::string busiest;
    for (size_t i = 0; i < threads.size() && i < 3; ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%s %.1f", i ? ", " : "", threads[i].second.c_str(),
                      static_cast<double>(threads[i].first) / seconds);
        busiest += buf;
    }
    return {static_cast<double>(switches) / seconds, static_cast<double>(b.cpuTicks - a.cpuTicks) * tick,
            b.rssKb / 1024.0, b.pssKb / 1024.0, busiest};
}

std::string ratio(double value, double floor)
{
    if (floor <= 0) return value <= 0 ? "1.0" : "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", value / floor);
    return buf;
}

void print(const char* name, const Figures& f, const Figures* floor)
{
    std::printf("%-22s %9.1f %10.0f %8.1f %8.1f", name, f.wakeups, f.cpuMs, f.rssMb, f.pssMb);
    if (floor)
        std::printf("   x%s x%s x%s x%s", ratio(f.wakeups, floor->wakeups).c_str(),
                    ratio(f.cpuMs, floor->cpuMs).c_str(), ratio(f.rssMb, floor->rssMb).c_str(),
                    ratio(f.pssMb, floor->pssMb).c_str());
    std::printf("\n");
}

TEST(DesktopBench, AtRestBesideTheFloor)
{
    cantest::CardRig rig;
    rig.start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(rig.card->remove());
    ASSERT_TRUE(rig::waitForCard(rig.reader, false, 20s));

    // The programs side by side in a folder of their own, as installed: this build's, or
    // those of the build tree KELVANOR_BENCH_PROGRAMS names (to compare with another).
    const std::string dir = testkit::freshDir("kelvanor-desktop-bench");
    std::string programs = quote(KELVANOR_MONITOR_EXE) + " " + quote(KELVANOR_CAN_EXE) + " " +
                           quote(KELVANOR_CTKAPP_EXE) + " " + quote(KELVANOR_MANAGER_EXE);
    if (const char* other = std::getenv("KELVANOR_BENCH_PROGRAMS"); other && *other) {
        const std::string b = other;
        programs = quote(b + "/monitor/kelvanor-monitor") + " " + quote(b + "/can/kelvanor-can") + " " +
                   quote(b + "/ctkapp/kelvanor-ctkapp") + " " + quote(b + "/manager/kelvanor-manager");
        std::printf("programs of %s\n", other);
    }
    ASSERT_EQ(testkit::run("cp " + programs + " " + quote(dir)), 0);
    ASSERT_EQ(testkit::run("mkdir -p " + quote(logsDir())), 0);
    const std::vector<std::string> env = {std::string("KELVANOR_CTK_LANGUAGES=") + KELVANOR_CTK_LANGUAGES};

    Child floorTray({FLOOR_TRAY_EXE}, {}, dir + "/floor_tray.txt");
    Child floorQuick({FLOOR_QUICK_EXE}, {}, dir + "/floor_quick.txt");
    // The CAN window's floor on an X display of its own, so that both windows hold the
    // input focus (and blink their cursors) at once.
    Child floorEdit(
        {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1600x1000x24 -dpi 72 -nolisten tcp -noreset", FLOOR_LINE_EDIT_EXE},
        {}, dir + "/floor_line_edit.txt");
    pid_t floorEditPid = 0;
    ASSERT_TRUE(spin(
        [&] {
            return readFile(dir + "/floor_line_edit.txt").find("ready") != std::string::npos &&
                   (floorEditPid = processOf(FLOOR_LINE_EDIT_EXE)) != 0;
        },
        60s))
        << "the line edit's floor has the focus";
    Child monitor({dir + "/kelvanor-monitor"}, env, dir + "/monitor.txt");
    ASSERT_TRUE(spin([] { return monitorLogHas("Tray is ready"); }, 60s));
    pid_t ctkapp = 0;
    ASSERT_TRUE(spin([&] { return (ctkapp = processOf(dir + "/kelvanor-ctkapp")) != 0; }, 30s))
        << "the monitor starts the token host";
    Child manager({dir + "/kelvanor-manager"}, env, dir + "/manager.txt");
    std::string window;
    ASSERT_TRUE(spin(
        [&] {
            return testkit::run("xdotool search --onlyvisible --pid " + std::to_string(manager.pid()) + " | head -1",
                                &window) == 0 &&
                   !window.empty();
        },
        60s));

    // The card, its CAN window, the CAN typed.
    // As a user would: the card after the start's balloon has gone (a balloon that
    // follows another within its period waits for it), the CAN typed a moment after the
    // window shows.
    std::this_thread::sleep_for(2s);
    const size_t logBeforeIn = monitorLogSize();
    const auto in = Clock::now();
    const auto inWall = std::chrono::system_clock::now();
    ASSERT_TRUE(rig.card->insert());
    pid_t can = 0;
    window.clear();
    ASSERT_TRUE(spin(
        [&] {
            can = processOf(dir + "/kelvanor-can");
            return can != 0 &&
                   testkit::run("xdotool search --onlyvisible --pid " + std::to_string(can) + " | head -1", &window) ==
                       0 &&
                   !window.empty();
        },
        60s));
    const auto shown = Clock::now();
    window.erase(window.find_last_not_of("\n") + 1);

    // The CAN window waits for the CAN with the focus in its field (the cursor blinks),
    // beside the floor's focused line edit, both measured over the same minute.
    ASSERT_EQ(testkit::run("xdotool windowfocus --sync " + window), 0);
    std::this_thread::sleep_for(3s);
    const Sample canStart = sample(can), floorEditStart = sample(floorEditPid);
    std::this_thread::sleep_for(std::chrono::seconds(kCanWaitSeconds));
    const Figures canWaiting = figures(canStart, sample(can), kCanWaitSeconds);
    const Figures floorEditWaiting = figures(floorEditStart, sample(floorEditPid), kCanWaitSeconds);
    std::printf("\nthe CAN window waiting for the CAN, %d s (%u cores, load %s)\n", kCanWaitSeconds,
                std::thread::hardware_concurrency(), readFile("/proc/loadavg").substr(0, 14).c_str());
    std::printf("%-22s %9s %10s %8s %8s   %s\n", "process", "wake-up/s", "CPU ms", "RSS MB", "PSS MB",
                "beside the floor (wake-ups, CPU, RSS, PSS)");
    print("floor (line edit)", floorEditWaiting, nullptr);
    print("CAN window", canWaiting, &floorEditWaiting);
    for (const auto& [name, f] : {std::pair{"floor (line edit)", floorEditWaiting}, {"CAN window", canWaiting}})
        if (!f.busiest.empty()) std::printf("  %s, threads that woke most (a second): %s\n", name, f.busiest.c_str());
    std::fflush(stdout);
    if (pid_t p = processOf(FLOOR_LINE_EDIT_EXE)) kill(p, SIGTERM);
    floorEdit.stop();
    ASSERT_EQ(testkit::run("xdotool windowfocus --sync " + window + " && xdotool type --delay 60 " + rig.config.can),
              0);
    // "CAN typed" is the return key that submits it.
    const auto typed = Clock::now();
    const auto typedWall = std::chrono::system_clock::now();
    ASSERT_EQ(testkit::run("xdotool key Return"), 0);
    ASSERT_TRUE(spin([] { return monitorLogHas("Show message: Odczytano 1 certyfikat"); }, 180s));
    const auto read = Clock::now();
    // Event -> balloon, from the monitor's log: the card's work is what the CAN typed
    // takes until the result reaches the monitor ("propagationFin").
    const long long inSeen = loggedAfter(inWall, "Card inserted:", logBeforeIn);
    const long long inBalloon = loggedAfter(inWall, "Show message: Wykryto nową kartę", logBeforeIn);
    const long long typedWaiting = loggedAfter(typedWall, "Show message: Trwa oczekiwanie", logBeforeIn);
    const long long typedResult = loggedAfter(typedWall, "propagationFin:SUCCESS_", logBeforeIn);
    const long long typedBalloon = loggedAfter(typedWall, "Show message: Odczytano 1 certyfikat", logBeforeIn);

    // Rest: the CAN application ends after its success; what came with the card settles.
    spin([&] { return processOf(dir + "/kelvanor-can") == 0; }, 30s);
    std::this_thread::sleep_for(15s);

    struct Watched {
        const char* name;
        pid_t pid;
        Sample start;
    };
    std::vector<Watched> watched = {{"floor (Qt Quick)", floorQuick.pid(), {}},
                                    {"manager", manager.pid(), {}},
                                    {"floor (tray)", floorTray.pid(), {}},
                                    {"monitor", monitor.pid(), {}},
                                    {"token host", ctkapp, {}}};
    for (auto& w : watched) w.start = sample(w.pid);
    std::this_thread::sleep_for(std::chrono::seconds(kWindowSeconds));
    std::vector<Figures> f;
    for (auto& w : watched) f.push_back(figures(w.start, sample(w.pid)));

    using ms = std::chrono::milliseconds;
    std::printf("\nat rest, %d s, after the card was read (%u cores, load %s)\n", kWindowSeconds,
                std::thread::hardware_concurrency(), readFile("/proc/loadavg").substr(0, 14).c_str());
    std::printf("%-22s %9s %10s %8s %8s   %s\n", "process", "wake-up/s", "CPU ms", "RSS MB", "PSS MB",
                "beside the floor (wake-ups, CPU, RSS, PSS)");
    print(watched[0].name, f[0], nullptr);
    print(watched[1].name, f[1], &f[0]);
    print(watched[2].name, f[2], nullptr);
    print(watched[3].name, f[3], &f[2]);
    print(watched[4].name, f[4], nullptr);
    for (size_t i = 0; i < watched.size(); ++i)
        if (!f[i].busiest.empty())
            std::printf("  %s, threads that woke most (a second): %s\n", watched[i].name, f[i].busiest.c_str());
    std::printf("card in -> CAN window: %lld ms\nCAN typed -> certificates read: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<ms>(shown - in).count()),
                static_cast<long long>(std::chrono::duration_cast<ms>(read - typed).count()));
    // The card out, at the end (after the window at rest).
    const size_t logBeforeOut = monitorLogSize();
    const auto outWall = std::chrono::system_clock::now();
    ASSERT_TRUE(rig.card->remove());
    const long long outSeen = loggedAfter(outWall, "Card removed from:", logBeforeOut);
    const long long outBalloon = loggedAfter(outWall, "Show message: Karta została wyjęta", logBeforeOut);
    const auto after = [](long long ms) {
        return ms < 0 ? std::string("not shown (a later one took its place within the period)")
                      : std::to_string(ms) + " ms";
    };
    std::printf(
        "event -> balloon (the monitor's log):\n"
        "  card in -> \"Wykryto nową kartę\": %s (the reader watcher saw the card after %s)\n"
        "  CAN typed -> \"Trwa oczekiwanie\": %s\n"
        "  CAN typed -> \"Odczytano 1 certyfikat\": %s (the card's work, CAN typed -> result at the monitor: "
        "%s; result -> balloon: %lld ms, at most a balloon period after the one before)\n"
        "  card out -> \"Karta została wyjęta\": %s (the reader watcher saw it after %s)\n",
        after(inBalloon).c_str(), after(inSeen).c_str(), after(typedWaiting).c_str(), after(typedBalloon).c_str(),
        after(typedResult).c_str(), typedBalloon - typedResult, after(outBalloon).c_str(), after(outSeen).c_str());
    std::fflush(stdout);

    manager.stop();
    monitor.stop();
    floorQuick.stop();
    floorTray.stop();
    if (pid_t left = processOf(dir + "/kelvanor-ctkapp")) kill(left, SIGTERM);
    testkit::run("rm -rf " + quote(dir));
}

}  // namespace
