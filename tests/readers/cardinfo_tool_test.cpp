// kelvanor-cardinfo as a user runs it, over the scripted PC/SC library loaded in
// place of pcsc-lite: its command line, a service that cannot be reached, and
// the listing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "factory.h"
#include "testkit.h"

namespace {

// Drives the built tool through a shell and judges it by exit status and by fragments of its
// printed text. cardinfo() builds the command line, collects standard output and standard error as
// one string and returns both results; the tests differ in the environment and arguments they
// pass. Environment variables script the fake library, so a run with none has no readers. A status
// of -1 means no exit code was obtained, which matches no expected value.
struct ToolRun {
    int status;
    std::string output;
};

// Runs the tool with the fake library as libpcsclite.so.1 and the given environment.
ToolRun cardinfo(const std::string& env, const std::string& args)
{
    // Made on the first call and shared by later runs. It doubles as the default HOME, which keeps
    // the tool away from the real home folder.
    static const std::string libDir = [] {
        const std::string dir = testkit::freshDir("kelvanor-cardinfo");
        EXPECT_EQ(symlink(FAKE_PCSC_LIBRARY, (dir + "/libpcsclite.so.1").c_str()), 0);
        return dir;
    }();
    // The caller's environment comes after the default HOME, so a HOME given there wins. Both
    // strings reach the shell unquoted: "--wait 5s" becomes two arguments, and a value with spaces
    // or semicolons must bring its own quotes.
    const std::string command = "env LD_LIBRARY_PATH='" + libDir + "' HOME='" + libDir + "' " + env + " '" +
                                CARDINFO_TOOL + "' " + args + " 2>&1";
    ToolRun run{-1, ""};
    FILE* p = popen(command.c_str(), "r");
    if (!p) return run;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
    // Called only after reading to end of file; closing the pipe earlier could kill a tool that is
    // still writing.
    const int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string supportedAtrHex()
{
    std::string out;
    char b[3];
    // The named copy keeps the profile alive during the loop below, and front() needs at least one
    // profile in the factory's table.
    const std::vector<CardProfile> profiles = MW_Factory::getCardsATRs();
    for (unsigned char c : profiles.front().atr) {
        std::snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

TEST(CardinfoTool, CommandLine)
{
    // Status 2 marks refused arguments, while a search that finds nothing still ends with 0. "nan"
    // and "1e9" both parse as floating-point numbers, so a parse check alone would let them
    // through.
    struct Case {
        const char* args;
        int status;
        const char* says;
    } cases[] = {
        {"--help", 0, "--wait SECONDS"},
        {"-h", 0, "--supported"},
        {"--wait", 2, "--wait needs a number of seconds"},
        {"--wait abc", 2, "not 'abc'"},
        {"--wait 5s", 2, "not '5s'"},
        {"--wait -1", 2, "not '-1'"},
        {"--wait nan", 2, "not 'nan'"},
        {"--wait 1e9", 2, "not '1e9'"},
        {"--bogus", 2, "unknown argument '--bogus'"},
        {"--wait 0.1", 0, "No readers found."},
        {"--supported", 0, "No supported card found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = cardinfo("", c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
}

// Status 1 keeps this failure apart from an empty listing (0) and a bad command line (2).
TEST(CardinfoTool, ServiceThatCannotBeReachedIsNotAnEmptyList)
{
    for (const char* args : {"", "--supported", "--wait 0.3"}) {
        SCOPED_TRACE(args);
        ToolRun r = cardinfo("FAKE_PCSC_STOPPED=1", args);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("the PC/SC service cannot be reached"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("No readers found"), std::string::npos) << r.output;
    }
}

TEST(CardinfoTool, ListsReadersAndCards)
{
    // Entries are name=ATR, separated by semicolons, and nothing after the equals sign means an
    // empty reader. So 00 holds a supported card, 01 an unknown one and 02 none, giving three
    // readers in all but one with --supported.
    const std::string readers =
        "FAKE_PCSC_READERS='ACME Reader 00=" + supportedAtrHex() + ";ACME Reader 01=3B0212FF;ACME Reader 02='";
    ToolRun all = cardinfo(readers, "");
    EXPECT_EQ(all.status, 0) << all.output;
    EXPECT_NE(all.output.find("3 reader(s):"), std::string::npos) << all.output;
    EXPECT_NE(all.output.find("Reader:  ACME Reader 02\n  Card:    none"), std::string::npos) << all.output;
    EXPECT_NE(all.output.find("ATR:     3B 02 12 FF\n  Profile: none"), std::string::npos) << all.output;
    ToolRun supported = cardinfo(readers, "--supported");
    EXPECT_EQ(supported.status, 0) << supported.output;
    EXPECT_NE(supported.output.find("1 reader(s) with a supported card"), std::string::npos) << supported.output;
    EXPECT_NE(supported.output.find("Reader:  ACME Reader 00"), std::string::npos) << supported.output;
}

// Where the card library's log or readers.conf is refused, the tool says so once on standard error,
// with the step and the reason; where they are merely off (logging not switched on), nothing.
TEST(CardinfoTool, ARefusedFolderIsToldOnceOnStandardError)
{
    const testkit::TempDir dir("kelvanor-cardinfo-home");
    const std::string home = dir.file("home");
    // The last two cases differ in the logs folder, whose presence adds the logging line. The
    // chmod is needed because mkdir -p creates the parent ~/.local with the default mode.
    struct Case {
        const char* what;
        std::string arrange;
        std::vector<std::string> told;
    } cases[] = {
        {"a fresh home", "mkdir -m 700 " + home, {}},
        {"~/.local open to all, logging switched on",
         "mkdir -m 700 " + home + " && mkdir -p " + home + "/.local/share/kelvanor/logs && chmod 777 " + home +
             "/.local",
         {"kelvanor-cardinfo: logging is off: ~/.local is writable by others\n",
          "kelvanor-cardinfo: readers.conf is not kept: ~/.local is writable by others\n"}},
        {"~/.local open to all",
         "mkdir -m 700 " + home + " && mkdir -m 777 " + home + "/.local",
         {"kelvanor-cardinfo: readers.conf is not kept: ~/.local is writable by others\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from no home at all, since mkdir would fail on the one left by the case
        // before.
        ASSERT_EQ(testkit::run("rm -rf " + home + " && " + c.arrange), 0);
        const ToolRun r = cardinfo("HOME=" + home, "");
        EXPECT_EQ(r.status, 0) << r.output;
        for (const std::string& line : c.told) {
            EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
            // The first and last match coincide only when the line occurs once.
            EXPECT_EQ(r.output.find(line), r.output.rfind(line)) << r.output;  // once
        }
        if (c.told.empty()) EXPECT_EQ(r.output.find("kelvanor-cardinfo:"), std::string::npos) << r.output;
    }
}

}  // namespace
