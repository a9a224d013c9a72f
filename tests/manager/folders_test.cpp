// The desktop programs' folders as a user meets them: the real manager started first (it starts
// the real monitor, staged beside it) under Xvfb on a session bus, on homes made the ways the
// suite finds them, then both ended; what they made, what they opened and what they refused.
//
//   - umask 002 and a fresh home (0700, and 0775 with the user's private group): every folder the
//     suite made is 0700 (Mesa's own folders in the suite's cache folder aside), the settings file
//     0600, the compiled QML written, and read again by the next start; the monitor, started by the
//     manager, gets no cache variable the manager set for itself.
//   - a home 0775 whose group holds another user too: the programs run, nothing is made in it,
//     and the System information report names the step and why.
//   - HOME=/tmp-like (a sticky folder open to all) with another user's 0777 ~/.cache/kelvanor
//     holding compiled QML: nothing is written there and no file of it is opened; the pages load.
//   - the same base with another user's ~/.config/kelvanor and a fresh config.ini.lock kept in it:
//     the manager and the monitor start, and nothing of the user's is written there.
//   - the user's own cache folder left open to all by an older build, holding compiled QML, a link
//     and a FIFO: narrowed, and every entry removed before any is opened.
//
// Cases that need another user's folders (chown) or a group with another member (chgrp) run as
// root and say they skip otherwise. As root the programs run with the password database's home
// (which Mesa's shader cache would fall back to) covered by an empty folder of the test's, in a
// mount namespace of their own; as another user, XDG_CACHE_HOME names the home's cache folder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "notify/notify.h"
#include "paths/paths.h"
#include "sysinfo.h"
#include "testkit.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t kOther = 65534;
const bool kRoot = geteuid() == 0;

std::string quote(const std::string& s)
{
    return "'" + s + "'";
}

bool spin(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
    }
}

bool sh(const std::string& command)
{
    std::string out;
    const int rc = testkit::run(command, &out);
    if (rc != 0) ADD_FAILURE() << command << "\n" << out;
    return rc == 0;
}

struct stat statOf(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) st.st_mode = 0;
    return st;
}

// The entries of a folder, names only.
std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// Every entry below dir (links not followed), with its lstat.
void walkTree(const std::string& dir, std::map<std::string, struct stat>& out)
{
    for (const std::string& name : entries(dir)) {
        const std::string path = dir + "/" + name;
        const struct stat st = statOf(path);
        out[path] = st;
        if (S_ISDIR(st.st_mode)) walkTree(path, out);
    }
}

// What happens to the entries of a folder, in order (inotify: opens, creations, removals).
class Watch {
public:
    explicit Watch(const std::string& dir)
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd_, 0);
        EXPECT_GE(
            inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_DELETE | IN_ATTRIB),
            0)
            << dir;
    }
    ~Watch() { close(fd_); }
    struct Event {
        uint32_t mask;
        std::string name;
    };
    const std::vector<Event>& events()
    {
        alignas(inotify_event) char buf[16384];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->len > 0) events_.push_back({e->mask, e->name});
                p += sizeof(inotify_event) + e->len;
            }
        }
        return events_;
    }
    // The names opened so far.
    std::set<std::string> opened()
    {
        std::set<std::string> out;
        for (const Event& e : events())
            if (e.mask & IN_OPEN) out.insert(e.name);
        return out;
    }

private:
    int fd_ = -1;
    std::vector<Event> events_;
};

// The programs, copied once into a folder of their own: each finds the others beside it.
const std::string& stage()
{
    static const std::string dir = [] {
        const std::string d = testkit::freshDir("kelvanor-folders-bin");
        EXPECT_EQ(chmod(d.c_str(), 0755), 0);
        EXPECT_TRUE(sh("cp " + quote(KELVANOR_MANAGER_EXE) + " " + quote(KELVANOR_MONITOR_EXE) + " " +
                       quote(KELVANOR_CAN_EXE) + " " + quote(d)));
        return d;
    }();
    return dir;
}

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool channelOwned(const char* channel)
{
    return !kelvanor::notify::nameOwner(kelvanor::notify::ownerBusName(channel)).empty();
}

bool hasVisibleWindow(pid_t pid)
{
    std::string win;
    return testkit::run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null | head -1", &win) ==
               0 &&
           !win.empty();
}

// The manager started as the user starts it, with HOME=home and the umask given, and the
// monitor it starts; both ended when the object goes.
class Desktop {
public:
    Desktop(const std::string& home, mode_t mask) : home_(home), dir_(testkit::freshDir("kelvanor-folders-run"))
    {
        const struct passwd* pw = getpwuid(geteuid());
        const std::string passwdHome = pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
        shield_ = dir_ + "/password-home";
        EXPECT_EQ(mkdir(shield_.c_str(), 0700), 0);
        std::vector<std::string> vars = {"HOME=" + home,
                                         "DISPLAY=" + env("DISPLAY"),
                                         "XAUTHORITY=" + env("XAUTHORITY"),
                                         "DBUS_SESSION_BUS_ADDRESS=" + env("DBUS_SESSION_BUS_ADDRESS"),
                                         "PCSCLITE_CSOCK_NAME=" + env("PCSCLITE_CSOCK_NAME"),
                                         "PATH=/usr/bin:/bin",
                                         "ASAN_OPTIONS=detect_leaks=0",
                                         "QT_QPA_PLATFORM=xcb",
                                         "QT_FONT_DPI=72",
                                         "QT_SCREEN_SCALE_FACTORS=1"};
        if (!kRoot) vars.push_back("XDG_CACHE_HOME=" + home + "/.cache");
        std::vector<std::string> argv;
        if (kRoot && !passwdHome.empty() && statOf(passwdHome).st_mode != 0)
            argv = {"/usr/bin/unshare",
                    "--mount",
                    "--propagation",
                    "private",
                    "--",
                    "/bin/sh",
                    "-c",
                    "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
                    "sh",
                    shield_,
                    passwdHome};
        argv.insert(argv.end(), {"/usr/bin/env", "-i"});
        argv.insert(argv.end(), vars.begin(), vars.end());
        argv.push_back(stage() + "/kelvanor-manager");
        const std::string out = dir_ + "/manager.txt";
        pid_ = fork();
        if (pid_ == 0) {
            umask(mask);
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Desktop() { stop(); }

    // The manager and the monitor up: their channels on the bus, the manager's window shown.
    bool up()
    {
        return spin([&] { return channelOwned("kelvanor_manager") && channelOwned("kelvanor_monitor"); }, 120s) &&
               spin([&] { return hasVisibleWindow(pid_); }, 60s) && running();
    }
    bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::vector<int> monitors() const { return testkit::pidsOf(stage() + "/kelvanor-monitor"); }
    std::string output() const
    {
        const testkit::Bytes text = testkit::readFile(dir_ + "/manager.txt");
        return {text.begin(), text.end()};
    }
    // Nothing reached the password database's home (Mesa's fallback).
    std::set<std::string> shielded() const { return entries(shield_); }
    void stop()
    {
        if (pid_ <= 0) return;
        for (const char* program : {"kelvanor-monitor", "kelvanor-can"})
            for (int pid : testkit::pidsOf(stage() + "/" + program)) kill(pid, SIGTERM);
        kill(pid_, SIGTERM);
        if (!spin([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 30s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        EXPECT_TRUE(spin([&] { return monitors().empty(); }, 30s));
        for (int pid : monitors()) kill(pid, SIGKILL);
        EXPECT_TRUE(spin([] { return !channelOwned("kelvanor_manager") && !channelOwned("kelvanor_monitor"); }, 30s));
    }

private:
    std::string home_, dir_, shield_;
    pid_t pid_ = -1;
};

// The suite's folders under a home, as a fresh start makes them.
const char* const kSuiteFolders[] = {
    ".local",           ".local/share", ".local/share/kelvanor", ".local/share/kelvanor/run", ".config",
    ".config/kelvanor", ".cache",       ".cache/kelvanor",       ".cache/kelvanor/qmlcache",  ".cache/kelvanor/mesa"};

std::set<std::string> compiledQml(const std::string& dir)
{
    std::set<std::string> out;
    for (const std::string& name : entries(dir))
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".qmlc") == 0) out.insert(name);
    return out;
}

// A copy of the compiled QML a sound start writes (its names are those every start looks for).
const std::string& soundCompiledQml()
{
    static std::string copy;
    if (!copy.empty()) return copy;
    const std::string home = testkit::freshDir("kelvanor-folders-home");
    {
        Desktop desktop(home, 022);
        EXPECT_TRUE(desktop.up()) << desktop.output();
    }
    copy = testkit::freshDir("kelvanor-folders-qml");
    EXPECT_TRUE(sh("cp " + quote(home + "/.cache/kelvanor/qmlcache") + "/*.qmlc " + quote(copy)));
    return copy;
}

}  // namespace

// umask 002 and a fresh home, 0700 and 0775 with the user's private group: every folder the suite
// made is 0700 and used; the compiled QML is written and read again by the next start.
TEST(DesktopFolders, UmaskTwoAndAFreshHomeMakeFoldersOfTheUsersAlone)
{
    const bool privateGroup = kelvanor::paths::isPrivateGroup(getegid(), geteuid());
    for (const mode_t homeMode : {mode_t(0700), mode_t(0775)}) {
        SCOPED_TRACE(homeMode == 0700 ? "home 0700" : "home 0775, the user's private group");
        if (homeMode == 0775 && !privateGroup) {
            std::printf("[ SKIPPED  ] home 0775: this user's group %u holds another user too\n", getegid());
            continue;
        }
        const std::string home = testkit::freshDir("kelvanor-folders-home");
        ASSERT_EQ(chmod(home.c_str(), homeMode), 0);
        std::set<std::string> written;
        {
            Desktop desktop(home, 002);
            ASSERT_TRUE(desktop.up()) << desktop.output();
            ASSERT_EQ(desktop.monitors().size(), 1u);
            // The monitor, which the manager started, has the environment the manager was given.
            const testkit::Bytes environ =
                testkit::readFile("/proc/" + std::to_string(desktop.monitors().front()) + "/environ");
            const std::string given(environ.begin(), environ.end());
            EXPECT_NE(given.find("HOME=" + home), std::string::npos);
            for (const char* v : {"QML_DISK_CACHE_PATH=", "QML_DISABLE_DISK_CACHE=", "MESA_SHADER_CACHE_DIR=",
                                  "MESA_SHADER_CACHE_DISABLE=", "QT_QPA_FONTDIR="})
                EXPECT_EQ(given.find(v), std::string::npos) << v;
            EXPECT_TRUE(spin([&] { return !compiledQml(home + "/.cache/kelvanor/qmlcache").empty(); }, 30s));
            written = compiledQml(home + "/.cache/kelvanor/qmlcache");
            EXPECT_TRUE(desktop.shielded().empty());
        }
        EXPECT_EQ(statOf(home).st_mode & 07777, homeMode);
        for (const char* folder : kSuiteFolders) {
            SCOPED_TRACE(folder);
            EXPECT_EQ(statOf(home + "/" + folder).st_mode, mode_t(S_IFDIR | 0700));
        }
        // Every folder below the home is 0700, but those Mesa makes in its own (0755 under the
        // umask, behind the suite's 0700 folder); the settings and lock files are 0600.
        std::map<std::string, struct stat> tree;
        walkTree(home, tree);
        const std::string mesa = home + "/.cache/kelvanor/mesa/";
        for (const auto& [path, st] : tree) {
            SCOPED_TRACE(path);
            EXPECT_EQ(st.st_uid, geteuid());
            if (S_ISDIR(st.st_mode) && path.rfind(mesa, 0) != 0) EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        EXPECT_EQ(statOf(home + "/.config/kelvanor/config.ini").st_mode, mode_t(S_IFREG | 0600));
        const testkit::Bytes ini = testkit::readFile(home + "/.config/kelvanor/config.ini");
        EXPECT_NE(std::string(ini.begin(), ini.end()).find("GUID="), std::string::npos);
        for (const char* lock : {"kelvanor_kelvanor_manager.lock", "kelvanor_kelvanor_monitor.lock"})
            EXPECT_EQ(statOf(home + "/.local/share/kelvanor/run/" + lock).st_mode, mode_t(S_IFREG | 0600)) << lock;
        EXPECT_FALSE(entries(home + "/.cache/kelvanor/mesa").empty()) << "Mesa's cache in the suite's folder";

        // The next start reads what the first compiled.
        if (homeMode != 0700) continue;
        Watch watch(home + "/.cache/kelvanor/qmlcache");
        Desktop again(home, 002);
        ASSERT_TRUE(again.up()) << again.output();
        std::set<std::string> read;
        for (const std::string& name : watch.opened())
            if (written.count(name) != 0) read.insert(name);
        EXPECT_FALSE(read.empty()) << "none of the " << written.size() << " compiled files read again";
    }
}

// A home 0775 whose group holds another user too: every folder under it is refused; the programs
// run all the same, make nothing in it, and the System information report names the step and why.
TEST(DesktopFolders, AHomeItsSharedGroupMayWriteIsRefusedAndTold)
{
    if (!kRoot) GTEST_SKIP() << "needs root, to give the home a group with another member (staff)";
    const std::string home = testkit::freshDir("kelvanor-folders-home");
    ASSERT_TRUE(sh("chmod 775 " + quote(home) + " && chgrp staff " + quote(home)));
    ASSERT_FALSE(kelvanor::paths::isPrivateGroup(50, geteuid()));
    {
        Desktop desktop(home, 002);
        ASSERT_TRUE(desktop.up()) << desktop.output();
        EXPECT_TRUE(desktop.shielded().empty());
    }
    EXPECT_EQ(entries(home), std::set<std::string>{});
    // The report the manager's page shows, for this home.
    const std::string realHome = env("HOME");
    setenv("HOME", home.c_str(), 1);
    const std::string report = SysInfo().build("", "{logs}").toStdString();
    setenv("HOME", realHome.c_str(), 1);
    EXPECT_NE(report.find("Zbieranie logów: nieaktywne (w ~ może zapisywać grupa staff)"), std::string::npos) << report;
    EXPECT_EQ(report.find("create_folder"), std::string::npos) << report;
}

// HOME=/tmp-like with another user's 0777 ~/.cache/kelvanor holding compiled QML under the names
// the manager looks for: nothing is written there, none of it is opened, and the pages load.
TEST(DesktopFolders, AnotherUsersCacheFolderIsNeitherWrittenNorRead)
{
    if (!kRoot) GTEST_SKIP() << "needs root, to make another user's folders";
    const std::string planted = soundCompiledQml();
    const std::string base = testkit::freshDir("kelvanor-folders-tmp");
    const std::string qml = base + "/.cache/kelvanor/qmlcache";
    ASSERT_TRUE(sh("chmod 1777 " + quote(base) + " && mkdir -p " + quote(qml) + " && cp " + quote(planted) +
                   "/*.qmlc " + quote(qml) + " && chmod -R 777 " + quote(base + "/.cache") + " && chown -R " +
                   std::to_string(kOther) + ":" + std::to_string(kOther) + " " + quote(base + "/.cache")));
    const std::set<std::string> before = entries(qml);
    ASSERT_FALSE(before.empty());
    Watch watch(qml);
    {
        Desktop desktop(base, 022);
        ASSERT_TRUE(desktop.up()) << desktop.output();
        std::this_thread::sleep_for(2s);
        EXPECT_TRUE(desktop.running()) << "the pages load";
        EXPECT_TRUE(desktop.shielded().empty());
    }
    EXPECT_EQ(watch.events().size(), 0u) << "first: " << watch.events().front().name;
    EXPECT_EQ(entries(qml), before);
    std::map<std::string, struct stat> tree;
    walkTree(base + "/.cache", tree);
    for (const auto& [path, st] : tree) EXPECT_EQ(st.st_uid, kOther) << path << " is the user's";
}

// The same base with another user's ~/.config/kelvanor, open to all, and a fresh config.ini.lock
// in it that the other user keeps fresh: the programs start, and nothing of the user's is there.
TEST(DesktopFolders, AnotherUsersSettingsFolderAndItsLockStopNoStart)
{
    if (!kRoot) GTEST_SKIP() << "needs root, to make another user's folders";
    const std::string base = testkit::freshDir("kelvanor-folders-tmp");
    const std::string settings = base + "/.config/kelvanor", lock = settings + "/config.ini.lock";
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    ASSERT_TRUE(sh("chmod 1777 " + quote(base) + " && mkdir -p " + quote(settings) +
                   " && printf '%s\\nkelvanor-manager\\n%s\\n' " + std::to_string(getpid()) + " " + quote(host) +
                   " > " + quote(lock) + " && chmod -R 777 " + quote(base + "/.config") + " && chown -R " +
                   std::to_string(kOther) + ":" + std::to_string(kOther) + " " + quote(base + "/.config")));
    std::atomic<bool> keep{true};
    std::thread fresh([&] {
        while (keep) {
            utimensat(AT_FDCWD, lock.c_str(), nullptr, 0);
            std::this_thread::sleep_for(500ms);
        }
    });
    {
        Desktop desktop(base, 022);
        EXPECT_TRUE(desktop.up()) << desktop.output();
    }
    keep = false;
    fresh.join();
    EXPECT_EQ(entries(settings), std::set<std::string>{"config.ini.lock"});
    std::map<std::string, struct stat> tree;
    walkTree(base + "/.config", tree);
    for (const auto& [path, st] : tree) EXPECT_EQ(st.st_uid, kOther) << path << " is the user's";
}

// The user's own cache folder left open to all by an older build, holding compiled QML (under the
// names the manager looks for), a link and a FIFO: the walk narrows it, and every entry goes before
// any is opened; the start writes its own.
TEST(DesktopFolders, ACacheFolderLeftOpenIsEmptiedBeforeUse)
{
    const std::string planted = soundCompiledQml();
    const std::string home = testkit::freshDir("kelvanor-folders-home");
    const std::string qml = home + "/.cache/kelvanor/qmlcache";
    ASSERT_TRUE(sh("mkdir -p " + quote(qml) + " && chmod 700 " + quote(home + "/.cache") + " && cp " + quote(planted) +
                   "/*.qmlc " + quote(qml) + " && ln -s /etc/passwd " + quote(qml + "/link.qmlc") + " && mkfifo " +
                   quote(qml + "/fifo.qmlc") + " && chmod 777 " + quote(home + "/.cache/kelvanor") + " " + quote(qml)));
    const std::set<std::string> before = entries(qml);
    Watch watch(qml);
    {
        Desktop desktop(home, 022);
        ASSERT_TRUE(desktop.up()) << desktop.output();
        EXPECT_TRUE(spin([&] { return !compiledQml(qml).empty(); }, 30s));
    }
    EXPECT_EQ(statOf(home + "/.cache/kelvanor").st_mode, mode_t(S_IFDIR | 0700));
    EXPECT_EQ(statOf(qml).st_mode, mode_t(S_IFDIR | 0700));
    std::set<std::string> removed;
    for (const Watch::Event& e : watch.events()) {
        if (before.count(e.name) == 0 || removed.count(e.name) != 0) continue;
        EXPECT_TRUE(e.mask & IN_DELETE) << e.name << " was touched (" << std::hex << e.mask
                                        << ") before it was removed";
        removed.insert(e.name);
    }
    EXPECT_EQ(removed, before);
    for (const std::string& name : entries(qml)) {
        SCOPED_TRACE(name);
        const struct stat st = statOf(qml + "/" + name);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    EXPECT_FALSE(compiledQml(qml).empty());
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
