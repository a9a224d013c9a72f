// kelvanor-selftest as a user runs it, on the rig's pcscd with a virtual card, a
// private session bus and a private home: every check passes, and switching logging
// on makes the missing data folder; each missing piece fails its own line and the
// verdict it belongs to (a missing session bus only the desktop's: the exit status
// stays 0); a contactless card without its CAN is named with how to give it, by the
// self-test and by kelvanor-cardinfo; with no card, a card of another model and a
// blocked PIN the signing verdict says what the user must do (the exit status stays 0:
// the set-up is sound); a wrong command line is refused with the usage.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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
#include "zarn.h"

namespace {

const std::string kTool = SELFTEST_TOOL;
const char* const kChecks[] = {"log folder",     "readers.conf", "OpenSSL", "PC/SC service", "card readers",
                               "PKCS#11 module", "session bus",  "signing", "desktop",       "CAN"};
// The lines every run prints (a "CAN" line only for a card that waits for its CAN).
const char* const kAlways[] = {"log folder",     "readers.conf", "OpenSSL", "PC/SC service", "card readers",
                               "PKCS#11 module", "session bus",  "signing", "desktop"};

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

// A contact card in the rig's first reader, seen by pcscd.
struct RigCard {
    static vcard::VirtualCard& withZarn(vcard::VirtualCard& card)
    {
        vcard::zarn::install(card);
        return card;
    }
    bool plugIn()
    {
        link.start();
        if (!link.waitForPowerUp(std::chrono::seconds(15))) return false;
        reader = rig::readerForPort(link.port());
        return rig::waitForCard(reader, true, std::chrono::seconds(15));
    }
    bool pullOut()
    {
        link.stop();
        return rig::waitForCard(reader, false, std::chrono::seconds(15));
    }

    vcard::VirtualCard card{"KELVANOR_TOVU"};
    vcard::VpcdLink link{withZarn(card)};
    std::string reader;
};

TEST_F(SelftestTest, EveryCheckPassesOnTheRig)
{
    RigCard plugged;
    ASSERT_TRUE(plugged.plugIn());
    const std::string& reader = plugged.reader;

    // Logging off: a state, said, and no logs folder made (the module makes the data folder for
    // readers.conf). The exit status stays 0.
    const std::string data = dir_.file("x/share");
    ToolRun r = selftest("XDG_DATA_HOME=" + data);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.lines["log folder"],
              "ok (logging is off: " + data + "/kelvanor/logs does not exist; --enable-logging makes it)");
    EXPECT_EQ(r.lines["readers.conf"], "ok (kept in " + data + "/kelvanor)");
    EXPECT_EQ(testkit::run("test -e " + data + "/kelvanor/logs"), 1);

    // Logging switched on: the data folder and the ones above it are made, the run is
    // logged there. No --module: the module next to the tool is found.
    r = selftest("XDG_DATA_HOME=" + data, "--enable-logging");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(startsWith(r.output, "Kelvanor self-test 1.0.12.2306\n")) << r.output;
    for (const char* name : kAlways) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(r.lines.count(name)) << r.output;
        EXPECT_TRUE(startsWith(r.lines.at(name), "ok")) << r.output;
    }
    EXPECT_EQ(r.lines.count("CAN"), 0u) << r.output;  // a contact card
    EXPECT_EQ(r.lines["log folder"], "ok (logging is on: " + data + "/kelvanor/logs)");
    EXPECT_FALSE(testkit::readFile(data + "/kelvanor/logs/spdlog.log").empty());
    const std::string atr = testkit::toHex(vcard::VirtualCard::modelAtr("KELVANOR_TOVU"));
    EXPECT_NE(r.output.find("    " + reader + ": card, ATR " + atr + "\n"), std::string::npos) << r.output;
    EXPECT_NE(r.lines.at("PKCS#11 module").find("PKCS#11 API v.1.0.12.2306"), std::string::npos) << r.output;
    // The module's slot, its ID in hexadecimal as pkcs11-tool shows it, then in decimal.
    const size_t slot = r.output.find(": " + reader + " #");
    ASSERT_NE(slot, std::string::npos) << r.output;
    const std::string id =
        r.output.substr(slot + reader.size() + 4, r.output.find('\n', slot) - slot - reader.size() - 4);
    const unsigned long n = std::stoul(id);
    char shown[64];
    std::snprintf(shown, sizeof shown, "    slot 0x%lx (%lu): %s #%lu", n, n, reader.c_str(), n);
    EXPECT_NE(r.output.find(shown), std::string::npos) << r.output;

    EXPECT_TRUE(plugged.pullOut());
}

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string replaced(std::string text, const std::string& what, const std::string& with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The self-test tells logging and readers.conf from the walks the card library makes itself, and
// the library does what it says, in a home of each kind under umask 002 (the default with per-user
// groups): logging on means the module's lines reach spdlog.log, readers.conf kept means the module
// keeps it (0600, in folders the suite made or found and narrowed to 0700). Where a folder or a file
// is refused, the self-test's line, its --enable-logging and the library's system log line name the
// step and the reason, and nothing is written there.
TEST_F(SelftestTest, TheFolderLinesSayWhatTheLibraryDoes)
{
    RigCard plugged;
    ASSERT_TRUE(plugged.plugIn());
    const std::string& reader = plugged.reader;

    const std::string group = testkit::sharedGroup();
    const bool privateGroup = testkit::ownGroupIsPrivate();
    enum Needs { Nothing, PrivateGroup, SharedGroup };
    // In the texts, H is the home and G the shared group. `made` lists the folders that must be
    // 0700 afterwards.
    struct Row {
        const char* what;
        Needs needs;
        std::string arrange;  // shell commands in the home before the run, under umask 002
        const char* args;
        std::string log, conf;
        bool logged, kept;
        std::vector<std::string> told;  // lines of the system log
        std::vector<std::string> made;
    } rows[] = {
        {"a fresh home, logging switched on",
         Nothing,
         "",
         "--enable-logging",
         "ok (logging is on: H/.local/share/kelvanor/logs)",
         "ok (kept in H/.local/share/kelvanor)",
         true,
         true,
         {},
         {"H/.local", "H/.local/share", "H/.local/share/kelvanor", "H/.local/share/kelvanor/logs"}},
        {"a home 0775 of the user's private group, logging switched on",
         PrivateGroup,
         "chmod 775 H",
         "--enable-logging",
         "ok (logging is on: H/.local/share/kelvanor/logs)",
         "ok (kept in H/.local/share/kelvanor)",
         true,
         true,
         {},
         {"H/.local", "H/.local/share", "H/.local/share/kelvanor", "H/.local/share/kelvanor/logs"}},
        {"a fresh home, logging off",
         Nothing,
         "",
         "",
         "ok (logging is off: ~/.local/share/kelvanor/logs does not exist; --enable-logging makes it)",
         "ok (kept in H/.local/share/kelvanor)",
         false,
         true,
         {},
         {"H/.local", "H/.local/share", "H/.local/share/kelvanor"}},
        {"the suite's folders an older build left open to the group",
         Nothing,
         "mkdir -m 700 H/.local H/.local/share && mkdir -p H/.local/share/kelvanor/logs",
         "",
         "ok (logging is on: H/.local/share/kelvanor/logs)",
         "ok (kept in H/.local/share/kelvanor)",
         true,
         true,
         {},
         {"H/.local/share/kelvanor", "H/.local/share/kelvanor/logs"}},
        {"the home 0775 of a group with another member",
         SharedGroup,
         "mkdir -p H/.local/share/kelvanor/logs && chgrp G H && chmod 775 H",
         "",
         "ok (logging is off: ~ is writable by group G)",
         "ok (not kept: ~ is writable by group G)",
         false,
         false,
         {"logging is off: ~ is writable by group G", "readers.conf is not kept: ~ is writable by group G"},
         {}},
        {"the home 0775 of a group with another member, logging switched on",
         SharedGroup,
         "chgrp G H && chmod 775 H",
         "--enable-logging",
         "FAILED: cannot switch logging on: ~ is writable by group G",
         "ok (not kept: ~ is writable by group G)",
         false,
         false,
         {"readers.conf is not kept: ~ is writable by group G"},
         {}},
        {"~/.local of a group with another member, logging switched on",
         SharedGroup,
         "mkdir -m 775 H/.local && chgrp G H/.local",
         "--enable-logging",
         "FAILED: cannot switch logging on: ~/.local is writable by group G",
         "ok (not kept: ~/.local is writable by group G)",
         false,
         false,
         {"readers.conf is not kept: ~/.local is writable by group G"},
         {}},
        {"the log file a link, logging switched on",
         Nothing,
         "mkdir -p -m 700 H/.local/share/kelvanor/logs && echo kept > H/elsewhere && "
         "ln -s H/elsewhere H/.local/share/kelvanor/logs/spdlog.log",
         "--enable-logging",
         "FAILED: cannot switch logging on: ~/.local/share/kelvanor/logs/spdlog.log is a link",
         "ok (kept in H/.local/share/kelvanor)",
         false,
         true,
         {"logging is off: ~/.local/share/kelvanor/logs/spdlog.log is a link"},
         {}},
        {"the log file a link",
         Nothing,
         "mkdir -p -m 700 H/.local/share/kelvanor/logs && echo kept > H/elsewhere && "
         "ln -s H/elsewhere H/.local/share/kelvanor/logs/spdlog.log",
         "",
         "ok (logging is off: ~/.local/share/kelvanor/logs/spdlog.log is a link)",
         "ok (kept in H/.local/share/kelvanor)",
         false,
         true,
         {"logging is off: ~/.local/share/kelvanor/logs/spdlog.log is a link"},
         {}},
        {"readers.conf a link",
         Nothing,
         "mkdir -p -m 700 H/.local/share/kelvanor && echo kept > H/elsewhere && "
         "ln -s H/elsewhere H/.local/share/kelvanor/readers.conf",
         "",
         "ok (logging is off: ~/.local/share/kelvanor/logs does not exist; --enable-logging makes it)",
         "ok (not kept: ~/.local/share/kelvanor/readers.conf is a link)",
         false,
         false,
         {"readers.conf is not kept: ~/.local/share/kelvanor/readers.conf is a link"},
         {}},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if ((row.needs == PrivateGroup && !privateGroup) || (row.needs == SharedGroup && group.empty())) {
            std::printf("skipped: %s: needs %s\n", row.what,
                        row.needs == PrivateGroup ? "a private group of the user's"
                                                  : "root or a group of the user's with another member");
            continue;
        }
        const std::string home = dir_.file("home" + std::to_string(++n));
        const auto in = [&](const std::string& text) { return replaced(replaced(text, "H", home), "G", group); };
        const std::string syslog = home + ".syslog";
        ASSERT_EQ(
            testkit::run("mkdir -m 700 " + home + (row.arrange.empty() ? "" : " && umask 002 && ") + in(row.arrange)),
            0);
        const ToolRun r = selftest(
            "umask 002; HOME=" + home + " KELVANOR_SYSLOG_FILE=" + syslog + " LD_PRELOAD=" + SYSLOG_FILE_LIBRARY,
            row.args);
        EXPECT_EQ(r.status, startsWith(row.log, "FAILED") ? 1 : 0) << r.output;
        EXPECT_EQ(r.lines.count("log folder") ? r.lines.at("log folder") : "", in(row.log)) << r.output;
        EXPECT_EQ(r.lines.count("readers.conf") ? r.lines.at("readers.conf") : "", in(row.conf)) << r.output;
        const std::string logFile = home + "/.local/share/kelvanor/logs/spdlog.log";
        const std::string conf = home + "/.local/share/kelvanor/readers.conf";
        struct stat st {};
        EXPECT_EQ(
            ::lstat(logFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600 && st.st_size > 0,
            row.logged);
        const vcard::Bytes kept = testkit::readFile(conf);
        EXPECT_EQ(::lstat(conf.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600 &&
                      std::string(kept.begin(), kept.end()).find(reader.substr(0, reader.rfind(' ')) + "=") == 0,
                  row.kept)
            << std::string(kept.begin(), kept.end());
        for (const std::string& dir : row.made) EXPECT_EQ(modeOf(in(dir)), 0700u) << in(dir);
        if (testkit::run("test -e " + home + "/elsewhere") == 0)
            EXPECT_EQ(testkit::readFile(home + "/elsewhere"), (vcard::Bytes{'k', 'e', 'p', 't', '\n'}));
        const vcard::Bytes said = testkit::readFile(syslog);
        const std::string told(said.begin(), said.end());
        for (const std::string& line : row.told)
            EXPECT_NE(told.find("> " + in(line) + "\n"), std::string::npos) << told;
        if (row.told.empty()) EXPECT_EQ(told.find("is off:"), std::string::npos) << told;
        if (row.told.empty()) EXPECT_EQ(told.find("not kept:"), std::string::npos) << told;
    }
    EXPECT_TRUE(plugged.pullOut());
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
         "FAILED: cannot switch logging on: " + conf + " is not a folder",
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
        // The session bus is the desktop's alone: without it the module still signs.
        const bool desktopOnly = c.fails == std::string("session bus");
        const char* verdict = desktopOnly ? "desktop" : "signing";
        EXPECT_EQ(r.status, desktopOnly ? 0 : 1) << r.output;
        ASSERT_TRUE(r.lines.count(c.fails)) << r.output;
        EXPECT_TRUE(startsWith(r.lines.at(c.fails), c.says)) << r.output;
        ASSERT_TRUE(r.lines.count(verdict)) << r.output;
        EXPECT_TRUE(startsWith(r.lines.at(verdict), "FAILED: ")) << r.output;
        if (desktopOnly) {
            EXPECT_NE(r.lines.at(verdict).find("signing through the module works without it"), std::string::npos)
                << r.output;
            // The readers are empty here: signing waits for a card, the set-up is sound.
            EXPECT_TRUE(startsWith(r.lines.at("signing"), "no card: ")) << r.output;
        } else {
            EXPECT_NE(r.lines.at(verdict).find(c.fails), std::string::npos) << r.output;
        }
        for (const char* name : kAlways) {
            if (!c.restPass || name == std::string(c.fails) || name == std::string("signing") ||
                name == std::string(verdict) || c.others.count(name))
                continue;
            ASSERT_TRUE(r.lines.count(name)) << name << "\n" << r.output;
            EXPECT_TRUE(startsWith(r.lines.at(name), "ok")) << name << "\n" << r.output;
        }
        for (const auto& o : c.others) EXPECT_EQ(r.lines.at(o.first), o.second) << r.output;
    }
}

// A contactless card opens only with its CAN: until it is given, the module shows its reader
// without a token, and both tools say the card needs its CAN and how to give it. A contact
// card of the same family gets no such line.
TEST_F(SelftestTest, AContactlessCardWithoutItsCanIsNamedByBothTools)
{
    struct Case {
        const char* model;
        bool needsCan;
    } cases[] = {{"KELVANOR_TOVU_CL", true}, {"KELVANOR_TOVU", false}};
    const std::string reader = rig::readerForPort(vcard::kFirstVpcdPort);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        ASSERT_TRUE(rig::waitForEmptyReader(reader));
        vcard::VpcdCardProcess card({c.model, vcard::kFirstVpcdPort, {"zarn"}, {}, {}});
        card.start();
        ASSERT_TRUE(card.waitForPowerUp(std::chrono::seconds(20)));
        ASSERT_TRUE(rig::waitForCard(reader, true, std::chrono::seconds(20)));

        const ToolRun r = selftest("");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.lines.count("CAN"), c.needsCan ? 1u : 0u) << r.output;
        if (c.needsCan) {
            const std::string line = r.lines.count("CAN") ? r.lines.at("CAN") : std::string();
            EXPECT_TRUE(startsWith(line, "needed for the card in " + reader + ": ")) << r.output;
            for (const char* how : {"CAN window", "kelvanor-monitor", "C_SetCAN"})
                EXPECT_NE(line.find(how), std::string::npos) << how << "\n" << r.output;
            EXPECT_NE(r.output.find(reader + " #0, the card waits for its CAN\n"), std::string::npos) << r.output;
            EXPECT_TRUE(r.lines.count("signing") && startsWith(r.lines.at("signing"), "CAN needed: ")) << r.output;
        } else {
            EXPECT_NE(r.output.find(reader + " #0, token present\n"), std::string::npos) << r.output;
            EXPECT_TRUE(r.lines.count("signing") && startsWith(r.lines.at("signing"), "ok")) << r.output;
        }

        std::string info;
        EXPECT_EQ(testkit::run(std::string(CARDINFO_TOOL) + " --supported 2>&1", &info), 0) << info;
        EXPECT_NE(info.find("Reader:  " + reader + "\n"), std::string::npos) << info;
        EXPECT_NE(info.find("  Profile: " + std::string(c.model) + "\n  Opened:  as " + c.model + "\n"),
                  std::string::npos)
            << info;
        EXPECT_EQ(info.find("card type"), std::string::npos) << info;
        const size_t can = info.find("  CAN:     not given yet; ");
        EXPECT_EQ(can != std::string::npos, c.needsCan) << info;
        if (can != std::string::npos) EXPECT_NE(info.find("C_SetCAN", can), std::string::npos) << info;

        card.stop();
        EXPECT_TRUE(rig::waitForEmptyReader(reader));
    }
}

// A sound set-up with a step left to the user: the verdict names it and the exit status
// stays 0. No card in any reader; a card of a model the suite does not read; a card
// whose "PIN Auth" PIN is blocked (its other containers still open). (The README's
// unblocking with the PUK is install_guide's.)
TEST_F(SelftestTest, TheVerdictSaysWhatTheUserMustDo)
{
    const std::string reader = rig::readerForPort(vcard::kFirstVpcdPort);
    ASSERT_TRUE(rig::waitForEmptyReader(reader));
    struct Case {
        const char* what;
        const char* model;              // the card in the first reader, none when null
        std::vector<std::string> says;  // in the signing verdict, in this order
        std::string slotSays;           // in the module's slot lines
    } cases[] = {
        {"no card in any reader", nullptr, {"no card: ", "put the card in a reader", "the set-up is sound"}, ""},
        {"a card of no supported model",
         "GENERIC",
         {"no supported card: the card in " + reader + " is of no model", "put in a Kelvanor card",
          "the set-up is sound"},
         ""},
        {"the PIN blocked",
         "KELVANOR_TOVU",
         {"PIN blocked: the PIN of \"KELVANOR (PIN Auth)", "\" in " + reader + " is blocked", "PUK",
          "pkcs11-tool --unlock-pin", "the set-up is sound"},
         reader + " #0, token present, its PIN is blocked\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vcard::VirtualCard card(c.model != nullptr ? c.model : "GENERIC");
        if (c.model != nullptr && std::string(c.model) == "KELVANOR_TOVU") {
            const auto zarn = vcard::zarn::install(card);
            zarn->objects().addPin(vcard::zarn::PIN_AUTH, "1234", 0, vcard::zarn::PUK, 4, 8);
        }
        vcard::VpcdLink link(card, vcard::kFirstVpcdPort);
        if (c.model != nullptr) {
            link.start();
            ASSERT_TRUE(link.waitForPowerUp(std::chrono::seconds(15)));
            ASSERT_TRUE(rig::waitForCard(reader, true, std::chrono::seconds(15)));
        }
        const ToolRun r = selftest("");
        EXPECT_EQ(r.status, 0) << r.output;
        ASSERT_TRUE(r.lines.count("signing")) << r.output;
        size_t at = 0;
        for (const std::string& part : c.says) {
            at = r.lines.at("signing").find(part, at);
            EXPECT_NE(at, std::string::npos) << part << "\n" << r.output;
            if (at == std::string::npos) break;
        }
        EXPECT_TRUE(startsWith(r.lines.at("signing"), c.says.front())) << r.output;
        if (!c.slotSays.empty()) EXPECT_NE(r.output.find(c.slotSays), std::string::npos) << r.output;
        // A blocked PIN of one container leaves the others' tokens as they were.
        if (!c.slotSays.empty()) EXPECT_NE(r.output.find("#1, token present\n"), std::string::npos) << r.output;
        if (c.model != nullptr) {
            link.stop();
            EXPECT_TRUE(rig::waitForEmptyReader(reader));
        }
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
