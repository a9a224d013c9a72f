// kelvanor-selftest as a user runs it, on the rig's pcscd with a virtual card, a
// private session bus and a private home: every check passes, and switching logging
// on makes the missing data folder; each missing piece fails its own line and the
// exit status; a wrong command line is refused with the usage.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pcsc_client.h"
#include "testkit.h"
#include "vcard.h"
#include "vpcd.h"

namespace {

const std::string kTool = SELFTEST_TOOL;
const char* const kChecks[] = {"log folder",   "OpenSSL",     "PC/SC service",
                               "card readers", "session bus", "PKCS#11 module"};

struct ToolRun {
    int status = -1;
    std::string output;
    std::map<std::string, std::string> lines;  // check name -> what follows "NAME: "
};

// Runs the tool through the shell: `prefix` goes before it (env settings), `args` after.
ToolRun selftest(const std::string& prefix, const std::string& args = {})
{
    ToolRun r;
    r.status = testkit::run(prefix + " " + kTool + " " + args + " 2>&1", &r.output);
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        for (const char* name : kChecks) {
            const std::string head = std::string(name) + ": ";
            if (line.rfind(head, 0) == 0) r.lines[name] = line.substr(head.size());
        }
    }
    return r;
}

bool startsWith(const std::string& text, const std::string& head)
{
    return text.rfind(head, 0) == 0;
}

// A session bus and a home of this test's own, for the tool and everything it starts.
class SelftestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("HOME", (testkit::freshDir("kelvanor-selftest-home") + "/home").c_str(), 1);
        for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
        FILE* p = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        ASSERT_NE(p, nullptr);
        char address[512] = {}, pid[32] = {};
        const bool read = std::fgets(address, sizeof address, p) != nullptr && std::fgets(pid, sizeof pid, p);
        pclose(p);
        ASSERT_TRUE(read);
        busPid_ = std::atoi(pid);
        std::string a(address);
        a.erase(a.find_last_not_of('\n') + 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", a.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        if (busPid_ > 0) kill(busPid_, SIGTERM);
    }

    static pid_t busPid_;
    testkit::TempDir dir_{"kelvanor-selftest"};
};
pid_t SelftestTest::busPid_ = -1;

TEST_F(SelftestTest, EveryCheckPassesOnTheRig)
{
    vcard::VirtualCard card("GENERIC");
    vcard::VpcdLink link(card);
    link.start();
    ASSERT_TRUE(link.waitForPowerUp(std::chrono::seconds(15)));
    const std::string reader = rig::readerForPort(link.port());
    ASSERT_TRUE(rig::waitForCard(reader, true, std::chrono::seconds(15)));

    // Logging off: said, and nothing made. The exit status stays 0.
    const std::string data = dir_.file("x/share");
    ToolRun r = selftest("XDG_DATA_HOME=" + data);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.lines["log folder"],
              "skipped: logging is off: " + data + "/kelvanor/logs does not exist (--enable-logging makes it)");
    EXPECT_EQ(testkit::run("test -e " + dir_.file("x")), 1);

    // Logging switched on: the data folder and the ones above it are made, the run is
    // logged there. No --module: the module next to the tool is found.
    r = selftest("XDG_DATA_HOME=" + data, "--enable-logging");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(startsWith(r.output, "Kelvanor self-test 1.0.12.2306\n")) << r.output;
    for (const char* name : kChecks) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(r.lines.count(name)) << r.output;
        EXPECT_TRUE(startsWith(r.lines.at(name), "ok")) << r.output;
    }
    EXPECT_EQ(r.lines["log folder"], "ok (logging is on: " + data + "/kelvanor/logs)");
    EXPECT_FALSE(testkit::readFile(data + "/kelvanor/logs/spdlog.log").empty());
    const std::string atr = testkit::toHex(vcard::VirtualCard::modelAtr("GENERIC"));
    EXPECT_NE(r.output.find("    " + reader + ": card, ATR " + atr + "\n"), std::string::npos) << r.output;
    EXPECT_NE(r.lines.at("PKCS#11 module").find("PKCS#11 API v.1.0.12.2306"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(": " + reader + " #"), std::string::npos) << r.output;  // the module's slot

    link.stop();
    EXPECT_TRUE(rig::waitForCard(reader, false, std::chrono::seconds(15)));
}

TEST_F(SelftestTest, AMissingPieceFailsItsLineAndTheExitStatus)
{
    const std::string conf = dir_.file("openssl.cnf");
    ASSERT_TRUE(testkit::writeFile(conf,
                                   "openssl_conf = init\n[init]\nproviders = providers\n"
                                   "[providers]\nnull = null\n[null]\nactivate = 1\n"));
    struct Case {
        const char* what;
        std::string prefix, args;
        const char* fails;
        std::string says;
        std::map<std::string, std::string> others;  // lines that must read otherwise
        bool restPass = true;                       // every other line reads "ok"
    } cases[] = {
        {"no pcscd",
         "PCSCLITE_CSOCK_NAME=" + dir_.file("none/pcscd.comm"),
         "",
         "PC/SC service",
         "FAILED: the PC/SC service cannot be reached at " + dir_.file("none/pcscd.comm") + " (is pcscd running?)",
         {{"card readers", "skipped: the PC/SC service cannot be reached"}}},
        {"a bus address nobody listens on",
         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_.file("no-bus"),
         "",
         "session bus",
         "FAILED: the bus at unix:path=" + dir_.file("no-bus") + " cannot be reached: ",
         {}},
        {"no bus set",
         "env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR",
         "",
         "session bus",
         "FAILED: no session bus is set (neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR)",
         {}},
        {"no module there",
         "",
         "--module " + dir_.file("none.so"),
         "PKCS#11 module",
         "FAILED: not found (looked for " + dir_.file("none.so") + ")",
         {}},
        {"a library that is no module",
         "",
         "--module " + std::string(NOT_A_MODULE),
         "PKCS#11 module",
         "FAILED: " + std::string(NOT_A_MODULE) + " has no C_GetFunctionList: not a PKCS#11 module",
         {}},
        {"a file that is no library", "", "--module " + conf, "PKCS#11 module", "FAILED: cannot be loaded: ", {}},
        {"logging switched on where a file stands",
         "XDG_DATA_HOME=" + conf + "/share",
         "--enable-logging",
         "log folder",
         "FAILED: cannot make " + conf + ": Not a directory",
         {}},
        {"OpenSSL without its algorithms",
         "OPENSSL_CONF=" + conf,
         "",
         "OpenSSL",
         "FAILED: SHA-256 is not available",
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun r = selftest(c.prefix, c.args);
        EXPECT_EQ(r.status, 1) << r.output;
        ASSERT_TRUE(r.lines.count(c.fails)) << r.output;
        EXPECT_TRUE(startsWith(r.lines.at(c.fails), c.says)) << r.output;
        for (const char* name : kChecks) {
            if (!c.restPass || name == std::string(c.fails) || c.others.count(name)) continue;
            if (name == std::string("log folder")) continue;  // off: skipped
            ASSERT_TRUE(r.lines.count(name)) << name << "\n" << r.output;
            EXPECT_TRUE(startsWith(r.lines.at(name), "ok")) << name << "\n" << r.output;
        }
        for (const auto& o : c.others) EXPECT_EQ(r.lines.at(o.first), o.second) << r.output;
    }
}

TEST_F(SelftestTest, CommandLine)
{
    struct Case {
        std::string args;
        int status;
        std::string stdoutStarts;  // what standard output begins with ("" when nothing)
        std::string stderrHas;
    } cases[] = {
        {"--help", 0, "usage: kelvanor-selftest [--enable-logging] [--module PATH] [--help] [--version]\n", ""},
        {"-h", 0, "usage: kelvanor-selftest", ""},
        {"--version", 0, "kelvanor-selftest 1.0.12.2306\n", ""},
        {"--bogus", 2, "", "kelvanor-selftest: unknown argument '--bogus'\n\nusage: kelvanor-selftest"},
        {"--module", 2, "", "kelvanor-selftest: --module needs the path of a module"},
        {"--module ''", 2, "", "--module needs the path of a module"},
        {"extra", 2, "", "unknown argument 'extra'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out, err;
        EXPECT_EQ(testkit::run(kTool + " " + c.args + " 2>/dev/null", &out), c.status);
        testkit::run(kTool + " " + c.args + " 2>&1 >/dev/null", &err);
        if (c.stdoutStarts.empty())
            EXPECT_EQ(out, "");
        else
            EXPECT_TRUE(startsWith(out, c.stdoutStarts)) << out;
        EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
        EXPECT_EQ(out.find("OpenSSL:"), std::string::npos) << out;  // no check ran
    }
}

}  // namespace
