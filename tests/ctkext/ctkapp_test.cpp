// The host app kelvanor-ctkapp as its own process on a session bus of its own (and the
// rig's pcscd, so it never reads another run's cards): the
// "--tick-only" rule, the usage line and the version, the version reply with the app's pid and its token count, a
// "checkCan" from a process that owns none of the suite's names ignored (the app's
// log says so, and no answer comes before the next version reply), SIGTERM ends it
// with 0, and so does the end of its session bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "kelvanor_version.h"
#include "peer.h"
#include "testkit.h"

namespace {

using namespace ctkexttest;
using namespace std::chrono_literals;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct TempRoot {
    TempRoot()
    {
        char tmpl[] = "/tmp/kelvanor-ctkapp-XXXXXX";
        path = mkdtemp(tmpl);
        logs = path + "/.local/share/kelvanor/logs";
        std::filesystem::create_directories(logs);
    }
    ~TempRoot()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path, logs;
};

TEST(CtkApp, TickOnlyEndsAtOnce)
{
    TempRoot root;
    struct Case {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"-x", "--tick-only"}, "tick only, close"},
        {{"--tick-onlyX"}, "tick only, close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> argv = {KELVANOR_CTKAPP_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child app(argv, {"KELVANOR_CTK_HOME=" + root.path}, root.path + "/out.txt");
        EXPECT_EQ(app.wait(), 0);
        EXPECT_EQ(readFile(root.path + "/out.txt"), std::string(c.line) + "\n");
    }
}

// The usage line on standard output for --help, on standard error (and 2) for
// anything else the app does not know; --version prints the suite's version. None of
// them starts the host.
TEST(CtkApp, UsageAndVersion)
{
    const std::string app = KELVANOR_CTKAPP_EXE;
    const std::string usage = "usage: kelvanor-ctkapp [--tick-only | --help | --version]\n";
    struct Case {
        std::string args;
        int status;
        std::string out, err;
    } cases[] = {
        {"--help", 0, usage, ""},
        {"--version", 0, std::string("kelvanor-ctkapp ") + KELVANOR_VERSION + "\n", ""},
        {"--bogus", 2, "", "kelvanor-ctkapp: unknown option --bogus\n" + usage},
        {"--tick", 2, "", "kelvanor-ctkapp: unknown option --tick\n" + usage},  // not "--tick-only"
        {"--help --version", 2, "", usage},
    };
    TempRoot root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out, err;
        const std::string run = "KELVANOR_CTK_HOME='" + root.path + "' " + app + " " + c.args;
        EXPECT_EQ(testkit::run(run + " 2>/dev/null", &out), c.status);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(testkit::run(run + " 2>&1 >/dev/null", &err), c.status);
        EXPECT_EQ(err, c.err);
    }
    std::string out;
    EXPECT_EQ(testkit::run(std::string(KELVANOR_CTK_EXE) + " --help", &out), 0);
    EXPECT_EQ(out, std::string("usage: ") + KELVANOR_CTK_EXE + " --list | --help\n");
    EXPECT_EQ(testkit::run(std::string(KELVANOR_CTK_EXE) + " --bogus 2>/dev/null", &out), 2);
}

TEST(CtkApp, AnswersTheVersionAndIgnoresAStrangersCheck)
{
    TempRoot root;
    const std::string out = root.path + "/out.txt";
    Child app({KELVANOR_CTKAPP_EXE}, {"KELVANOR_CTK_HOME=" + root.path}, out);
    Peer can("kelvanor_can");
    std::optional<IpcMsg> version;
    for (int i = 0; i < 100 && !version; ++i)  // until the app listens
        version = can.version("req" + std::to_string(i), std::chrono::milliseconds(300));
    ASSERT_TRUE(version);
    EXPECT_EQ(version->value("pid"), QByteArray::number(app.pid()));
    EXPECT_EQ(version->value("from"), "kelvanor_ctk");
    EXPECT_FALSE(version->value("Version").isEmpty());
    bool decimal = false;
    version->value("tokens").toUInt(&decimal);
    EXPECT_TRUE(decimal) << version->value("tokens").toStdString();

    // A stranger: a plain request, and a sealed one from a process that owns no name.
    ASSERT_TRUE(can.postPlain(IpcMsg{{"checkCan", "123456"}, {"rid", "Any Reader"}}));
    ASSERT_TRUE(can.agree());
    const quint64 n = can.postSealed(IpcMsg{{"checkCan", "123456"}, {"rid", "Any Reader"}});
    ASSERT_TRUE(can.version("after"));
    EXPECT_FALSE(can.anyRaw("canResult"));
    EXPECT_FALSE(can.anyRaw("\"req\":\"" + std::to_string(n) + "\""));
    // The rig's readers hold no card: the listing says so.
    std::string listing;
    EXPECT_EQ(testkit::run(std::string(KELVANOR_CTK_EXE) + " --list", &listing), 0);
    EXPECT_EQ(listing, "no tokens (no card in a reader)\n");
    EXPECT_EQ(app.stop(), 0);
    EXPECT_EQ(readFile(out).rfind("Hello, World!\n", 0), 0u);

    // The app's output and its logs, without the log lines' headers (a process id of
    // 123456 is no CAN in the log).
    std::string all = readFile(out);
    for (const auto& file : std::filesystem::directory_iterator(root.logs))
        all += testkit::logMessages(file.path().string());
    EXPECT_NE(all.find("checkCan refused: not sealed"), std::string::npos);
    EXPECT_NE(all.find("checkCan refused: the sender owns none of the suite's names"), std::string::npos);
    EXPECT_EQ(all.find("123456"), std::string::npos);
}

// A host started after the programs told their language (the monitor tells it at its own
// start, before it starts the host) takes their stored setting "language" by the
// programs' rule: the language part when a table ships for it, the system locale's when
// none is stored, Polish otherwise. Its log says which.
TEST(CtkApp, StartsInTheProgramsStoredLanguage)
{
    struct Row {
        std::optional<std::string> stored;
        const char* system;  // LC_ALL
        const char* code;
    } rows[] = {
        {"pl", "en_US.UTF-8", "pl"},        {"en-GB", "pl_PL.UTF-8", "en"},      {"en_US", "pl_PL.UTF-8", "en"},
        {"de", "en_US.UTF-8", "pl"},        {std::nullopt, "en_US.UTF-8", "en"}, {std::nullopt, "de_DE.UTF-8", "pl"},
        {"x-garbage", "en_US.UTF-8", "pl"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("stored " + row.stored.value_or("nothing") + " under " + row.system);
        TempRoot root;
        if (row.stored) {
            std::filesystem::create_directories(root.path + "/.config/kelvanor");
            std::ofstream(root.path + "/.config/kelvanor/config.ini") << "[General]\nlanguage=" << *row.stored << "\n";
        }
        Child app({KELVANOR_CTKAPP_EXE}, {"KELVANOR_CTK_HOME=" + root.path, std::string("LC_ALL=") + row.system},
                  root.path + "/out.txt");
        Peer can("kelvanor_can");
        std::optional<IpcMsg> version;
        for (int i = 0; i < 100 && !version; ++i) version = can.version("req" + std::to_string(i), 300ms);
        ASSERT_TRUE(version);
        EXPECT_EQ(app.stop(), 0);
        std::string all;
        for (const auto& file : std::filesystem::directory_iterator(root.logs))
            all += testkit::logMessages(file.path().string());
        EXPECT_NE(all.find(std::string("language set to: ") + row.code), std::string::npos) << all;
        // Read only: the programs' store is left as it was.
        EXPECT_EQ(std::filesystem::exists(root.path + "/.config/kelvanor/config.ini"), row.stored.has_value());
    }
}

TEST(CtkApp, ASecondHostCannotTakeTheChannel)
{
    TempRoot root;
    Child first({KELVANOR_CTKAPP_EXE}, {"KELVANOR_CTK_HOME=" + root.path}, root.path + "/first.txt");
    Peer can("kelvanor_can");
    std::optional<IpcMsg> version;
    for (int i = 0; i < 100 && !version; ++i) version = can.version("req" + std::to_string(i), 300ms);
    ASSERT_TRUE(version);
    const std::string owner = notify::nameOwner(notify::ownerBusName(kCtk));
    ASSERT_EQ(version->sender.toStdString(), owner);

    // A second host ends at once, and a program that asks the bus to replace the owner
    // is refused (DBUS_REQUEST_NAME_REPLY_EXISTS).
    Child second({KELVANOR_CTKAPP_EXE}, {"KELVANOR_CTK_HOME=" + root.path}, root.path + "/second.txt");
    EXPECT_EQ(second.wait(20s), 1);
    EXPECT_NE(readFile(root.path + "/second.txt").find("has another owner"), std::string::npos);
    std::string answer;
    testkit::run("busctl --user call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus RequestName su " +
                     notify::ownerBusName(kCtk) + " 6",
                 &answer);
    EXPECT_EQ(answer.substr(0, answer.find('\n')), "u 3");

    // The first goes on answering as the owner.
    EXPECT_EQ(notify::nameOwner(notify::ownerBusName(kCtk)), owner);
    version = can.version("again");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->value("pid"), QByteArray::number(first.pid()));
    EXPECT_EQ(version->sender.toStdString(), owner);
    EXPECT_EQ(first.stop(), 0);
}

// The host belongs to its session: when the session's bus daemon ends, the host ends
// too (exit 0, the same end as SIGTERM) instead of staying on with no bus.
TEST(CtkApp, EndsWithItsSessionBus)
{
    TempRoot root;
    std::string started;
    ASSERT_EQ(testkit::run("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", &started), 0);
    std::istringstream lines(started);
    std::string address;
    pid_t daemon = 0;
    lines >> address >> daemon;
    ASSERT_FALSE(address.empty());
    ASSERT_GT(daemon, 0);
    struct DaemonEnd {
        pid_t pid;
        ~DaemonEnd() { kill(pid, SIGTERM); }
    } daemonEnd{daemon};

    Child app({KELVANOR_CTKAPP_EXE}, {"KELVANOR_CTK_HOME=" + root.path, "DBUS_SESSION_BUS_ADDRESS=" + address},
              root.path + "/out.txt");
    const std::string owned = "dbus-send --bus='" + address +
                              "' --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                              "org.freedesktop.DBus.NameHasOwner string:org.kelvanor.TokenHost";
    std::string answer;
    for (int i = 0; i < 200 && answer.find("true") == std::string::npos; ++i) {
        answer.clear();
        testkit::run(owned + " 2>/dev/null", &answer);
        if (answer.find("true") == std::string::npos) std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(answer.find("true"), std::string::npos) << "the host never took its name on the private bus";

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_EQ(app.wait(60s), 0);
    std::string all;
    for (const auto& file : std::filesystem::directory_iterator(root.logs))
        all += testkit::logMessages(file.path().string());
    EXPECT_NE(all.find("the session bus closed, close"), std::string::npos);
}

}  // namespace
