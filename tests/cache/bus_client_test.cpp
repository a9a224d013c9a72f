// The notifications' bus client among other clients of the same session bus:
// sd-bus, libdbus (dbus-send, dbus-monitor) read what we post and post what we
// read; peers' calls to our name are answered; the bus address from the
// environment. Runs under dbus-run-session.
#include "notify/notify.h"

#include <gtest/gtest.h>

#include "notify_inbox.h"
#include "testkit.h"

#include <systemd/sd-bus.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Checks the notification client against independent implementations on a real session bus, in
// both directions. One test posts and reads the signal back through sd-bus and dbus-monitor; the
// next two let dbus-send post signals and call methods on our name. The address test starts this
// same binary again with `--child`, once per environment, and judges the exit code. main()
// therefore has to record the binary's path before the tests run and divert child runs ahead of
// GoogleTest.
extern char** environ;

namespace nt = kelvanor::notify;

namespace {

std::string g_self;

using notifytest::Inbox;

// Starts args[0] with exactly the given environment; nothing is inherited from this process's own.
// posix_spawn searches no PATH, so args[0] has to be a path, and args must not be empty. Gives -1
// when the start fails, which exitOf() accepts.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
}

std::vector<std::string> currentEnvironment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    return env;
}

// Blocks until the child ends. A failed start, a failed wait and death by a signal all give -1, so
// none passes for exit code 0. The check on pid also matters because waitpid() takes 0 and -1 as
// "any child".
int exitOf(pid_t pid)
{
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BusClient, WhatWePostOtherClientsRead)
{
    // sd-bus, subscribed before we post.
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_open_user(&raw), 0);
    ASSERT_GE(sd_bus_add_match(raw, nullptr,
                               "type='signal',path='/org/kelvanor/Notify',interface='org.kelvanor.Notify',"
                               "member='Notification',arg0='kn_interop'",
                               nullptr, nullptr),
              0);
    // The bytes c5 bc are one UTF-8 character (U+017C), so the text has to survive with quotes and
    // non-ASCII intact.
    const std::string text = "{\"from\":\"us\",\"\xc5\xbc\":1}";
    ASSERT_TRUE(nt::post("kn_interop", text));
    std::string name, got, sender;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.empty() && std::chrono::steady_clock::now() < until) {
        sd_bus_message* m = nullptr;
        // m can stay null although a step was processed. After a real message the loop goes round
        // without waiting, as more may already be queued.
        if (sd_bus_process(raw, &m) > 0 && m != nullptr) {
            const char* n = nullptr;
            const char* t = nullptr;
            if (sd_bus_message_is_signal(m, "org.kelvanor.Notify", "Notification") &&
                sd_bus_message_read(m, "ss", &n, &t) >= 0) {
                // n and t point into the message, so they are copied before it is released below.
                name = n;
                got = t;
                sender = sd_bus_message_get_sender(m);
            }
            sd_bus_message_unref(m);
            continue;
        }
        // The timeout is in microseconds: 0.1 s, so the ten-second limit is rechecked regularly.
        sd_bus_wait(raw, 100000);
    }
    sd_bus_flush_close_unref(raw);
    EXPECT_EQ(name, "kn_interop");
    EXPECT_EQ(got, text);
    EXPECT_EQ(sender, nt::uniqueName());

    // libdbus's monitor: posted until it shows (it needs a moment to subscribe).
    const std::string out = testkit::freshDir("kelvanor-bus") + "/monitor.txt";
    // exec puts dbus-monitor in the shell's place, so the pid is the monitor's own and SIGTERM
    // reaches it.
    const pid_t monitor = spawn(
        {"/bin/sh", "-c", "exec dbus-monitor --session \"type='signal',interface='org.kelvanor.Notify'\" > " + out},
        currentEnvironment());
    ASSERT_GT(monitor, 0);
    bool seen = false;
    // Signals sent before the monitor subscribes are lost to it, hence the repeated posts: up to
    // 100 rounds with 100 ms pauses, at least ten seconds before giving up.
    for (int i = 0; i < 100 && !seen; ++i) {
        ASSERT_TRUE(nt::post("kn_monitored", "seen by the monitor"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string shown;
        testkit::run("cat " + out, &shown);
        seen = shown.find("member=Notification") != std::string::npos &&
               shown.find("string \"kn_monitored\"") != std::string::npos &&
               shown.find("string \"seen by the monitor\"") != std::string::npos;
    }
    kill(monitor, SIGTERM);
    exitOf(monitor);
    EXPECT_TRUE(seen);
}

TEST(BusClient, WhatOtherClientsPostReachesUs)
{
    Inbox inbox;
    // Observed before dbus-send runs, because the bus keeps no signals for later subscribers.
    const nt::Token t = nt::observe("kn_libdbus", inbox.callback());
    ASSERT_NE(t, 0u);
    std::string out;
    ASSERT_EQ(testkit::run("dbus-send --session --type=signal /org/kelvanor/Notify org.kelvanor.Notify.Notification "
                           "string:kn_libdbus string:'from libdbus'",
                           &out),
              0)
        << out;
    ASSERT_TRUE(inbox.waitFor(1));
    const std::vector<nt::Notification> got = inbox.items();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].name, "kn_libdbus");
    EXPECT_EQ(got[0].text, "from libdbus");
    // Unique bus names begin with a colon; dbus-send has a connection, and so a name, of its own.
    EXPECT_EQ(got[0].sender.compare(0, 1, ":"), 0);
    EXPECT_NE(got[0].sender, nt::uniqueName());
    nt::remove(t);
}

// The test's thread waits for dbus-send meanwhile: the dispatch thread answers.
TEST(BusClient, PeersPingOurNameAndOtherMethodsAreUnknown)
{
    const std::string self = nt::uniqueName();
    ASSERT_FALSE(self.empty());
    for (int i = 0; i < 3; ++i) {
        std::string out;
        EXPECT_EQ(testkit::run("dbus-send --session --print-reply --reply-timeout=5000 --dest=" + self +
                                   " / org.freedesktop.DBus.Peer.Ping",
                               &out),
                  0)
            << out;
        EXPECT_NE(out.find("method return"), std::string::npos) << out;
        ASSERT_TRUE(nt::post("kn_between", "x"));  // the calling connection in use in between
    }
    std::string out;
    EXPECT_NE(testkit::run("dbus-send --session --print-reply --reply-timeout=5000 --dest=" + self +
                               " /x org.example.Thing.Do string:y",
                           &out),
              0);
    // The exit code alone would also be nonzero after a timeout; the error's name proves that an
    // answer came.
    EXPECT_NE(out.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos) << out;
}

// A child process with that environment: it reaches the bus ("bus") or finds none ("none").
int childWith(const std::string& expect, const std::vector<std::string>& env)
{
    return exitOf(spawn({g_self, "--child", expect}, env));
}

// Writes every byte as %xx, the escape of bus addresses: '/' is 0x2f and becomes "%2f". The
// unsigned char keeps bytes from 0x80 up from giving a negative index.
std::string escaped(const std::string& value)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : value) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

TEST(BusClient, TheBusAddressFromTheEnvironment)
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(address, nullptr);
    const std::string real = address;
    const std::string prefix = "unix:path=";
    ASSERT_EQ(real.compare(0, prefix.size(), prefix), 0) << real;
    // Cuts the path out of the address: in "unix:path=/tmp/bus,guid=1" the comma is at 18, less
    // the prefix's 10 leaves 8 characters, "/tmp/bus". Without a comma the count stays huge and
    // substr() takes the rest.
    const std::string path = real.substr(prefix.size(), real.find(',') - prefix.size());

    const std::string dir = testkit::freshDir("kelvanor-runtime");
    // Connecting follows the link, so this folder serves as a runtime folder whose "bus" is the
    // real socket.
    ASSERT_EQ(symlink(path.c_str(), (dir + "/bus").c_str()), 0);
    const std::string noBus = "unix:path=" + dir + "/nothing";
    struct Case {
        const char* what;
        std::vector<std::string> env;
        const char* expect;
    };
    // Each env is the child's whole environment, so a case without an address variable really has
    // none. Entries of an address are separated by semicolons; in the second case only the last
    // one leads to the bus.
    const std::vector<Case> cases = {
        {"the address as it is", {"DBUS_SESSION_BUS_ADDRESS=" + real}, "bus"},
        {"the first entry that connects, escaped",
         {"DBUS_SESSION_BUS_ADDRESS=tcp:host=127.0.0.1,port=9;" + noBus + ";unix:guid=1,path=" + escaped(path)},
         "bus"},
        {"the runtime folder's socket", {"XDG_RUNTIME_DIR=" + dir}, "bus"},
        {"an address of no bus, the runtime folder not tried",
         {"DBUS_SESSION_BUS_ADDRESS=" + noBus, "XDG_RUNTIME_DIR=" + dir},
         "none"},
        {"an empty runtime folder", {"XDG_RUNTIME_DIR=" + testkit::freshDir("kelvanor-runtime")}, "none"},
        {"nothing at all", {}, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(childWith(c.expect, c.env), 0);
    }
}

// The child's side of childWith(): 0 when the expectation holds, 1 otherwise. For "bus" it must
// observe before posting, since it waits for its own signal to come back.
int runChild(const std::string& expect)
{
    if (expect == "bus") {
        Inbox inbox;
        const nt::Token t = nt::observe("kn_child", inbox.callback());
        if (t == 0 || nt::uniqueName().empty() || !nt::post("kn_child", "x") || !inbox.waitFor(1)) return 1;
        return 0;
    }
    // The bus itself owns org.freedesktop.DBus wherever one is reached, so an empty owner here
    // means no connection.
    const bool none = !nt::post("kn_child", "x") && nt::observe("kn_child", [](const nt::Notification&) {}) == 0 &&
                      nt::uniqueName().empty() && nt::nameOwner("org.freedesktop.DBus").empty() &&
                      !nt::requestName("org.kelvanor.Test.Child");
    return none ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::string(argv[1]) == "--child") return runChild(argv[2]);
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink() adds no terminating zero, so the string is built from the returned length.
    g_self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
