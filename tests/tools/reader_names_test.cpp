// A reader's name as the command-line tools print it, on a pcscd of this test's own (a
// private rig whose first readers have a name the test chooses: bidirectional controls,
// an isolate, a zero-width space, markup and a terminal's escape) with a virtual
// contactless card in the first one. On a terminal (the tools run under script(1), a
// pseudo-terminal) kelvanor-cardinfo, kelvanor-selftest and kelvanor-ctk --list (the token
// host's note on that reader) show the name as the desktop programs do, its controls as
// their codes; into a pipe they give it as PC/SC does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "pcsc_client.h"
#include "testkit.h"
#include "vcard.h"
#include "vpcd.h"

namespace {

// The first pair's name as pcscd's configuration gives it, and as a terminal shows it.
const std::string kName = "Bank \u202eredaeR\u202c <b>B</b> \u2066x\u2069 Zero\u200bWidth \x1b[31m";
const std::string kShown = "Bank [U+202E]redaeR[U+202C] <b>B</b> [U+2066]x[U+2069] Zero[U+200B]Width [U+001B][31m";

std::string rigState;

int rigScript(const std::string& what, std::string* out = nullptr)
{
    return testkit::run(
        "KELVANOR_RIG_LOCK_WAIT=30 bash '" RIG_SCRIPT "' " + what + " --owner " + std::to_string(getpid()), out);
}

// The tool's output with its line ends as "\n", and its exit status: on a terminal of its
// own, or into a pipe.
int runTool(const std::string& command, bool terminal, std::string& out)
{
    if (!terminal) return testkit::run(command + " 2>&1", &out);
    const int status = testkit::run("script -qec '" + command + "' /dev/null", &out);
    std::string lines;
    for (char c : out)
        if (c != '\r') lines += c;
    out = lines;
    return status;
}

// The token host (kelvanor-ctkapp) on the test's session bus and private rig, its output in
// a file of the rig's state folder; ended with the object.
class TokenHost {
public:
    TokenHost()
    {
        pid_ = fork();
        if (pid_ == 0) {
            const int out = open((rigState + "/ctkapp.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(125);
            execl(CTKAPP_PROGRAM, CTKAPP_PROGRAM, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~TokenHost()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    TokenHost(const TokenHost&) = delete;
    TokenHost& operator=(const TokenHost&) = delete;

private:
    pid_t pid_ = -1;
};

TEST(ToolsReaderNames, AReaderNameShowsAsTextOnATerminalAndAsItIsInAPipe)
{
    const std::string reader = kName + " 00 00";
    ASSERT_TRUE(rig::waitForEmptyReader(reader));
    vcard::VpcdCardProcess card({"KELVANOR_TOVU_CL", vcard::kFirstVpcdPort, {"zarn"}, {}, {}});
    card.start();
    ASSERT_TRUE(card.waitForPowerUp(std::chrono::seconds(20)));
    ASSERT_TRUE(rig::waitForCard(reader, true, std::chrono::seconds(20)));
    // The token host has the card's note: it waits for a CAN check.
    TokenHost host;
    std::string listing;
    for (int i = 0; i < 300 && listing.find("waiting for a CAN check") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        testkit::run(CTK_TOOL " --list", &listing);
    }
    ASSERT_NE(listing.find("waiting for a CAN check"), std::string::npos)
        << listing << testkit::logMessages(rigState + "/ctkapp.log");

    const std::string tools[] = {CARDINFO_TOOL, SELFTEST_TOOL, CTK_TOOL " --list"};
    const struct {
        int tool;          // in tools
        std::string line;  // with the reader's name as "%"
    } lines[] = {
        {0, "Reader:  % 00 00\n"},
        {0, "Reader:  % 00 01\n"},
        {1, "    % 00 00: card, ATR "},
        {1, "): % 00 00 #0, the card waits for its CAN\n"},
        {1, "CAN: needed for the card in % 00 00: "},
        {2, "no tokens\n  reader \"% 00 00\": waiting for a CAN check\n"},
    };
    for (bool terminal : {true, false}) {
        std::string out[3];
        for (int i = 0; i < 3; ++i) ASSERT_EQ(runTool(tools[i], terminal, out[i]), 0) << out[i];
        for (const auto& l : lines) {
            std::string want = l.line;
            want.replace(want.find('%'), 1, terminal ? kShown : kName);
            const std::string& got = out[l.tool];
            SCOPED_TRACE(std::string(terminal ? "terminal: " : "pipe: ") + want);
            EXPECT_NE(got.find(want), std::string::npos) << got;
        }
        // On a terminal nothing of the name acts: no escape, no bidirectional control.
        for (const std::string& got : out) {
            EXPECT_EQ(got.find('\x1b') == std::string::npos, terminal) << got;
            EXPECT_EQ(got.find("\u202e") == std::string::npos, terminal) << got;
        }
    }
    card.stop();
    EXPECT_TRUE(rig::waitForEmptyReader(reader));
}

}  // namespace

int main(int argc, char** argv)
{
    // Before the first PC/SC call of any process here: the private rig's socket, ports and
    // reader names, for the test and the tools it runs (with a home of the test's own).
    rigState = testkit::freshDir("kn-names-tools");
    setenv("KELVANOR_RIG_STATE", rigState.c_str(), 1);
    setenv("PCSCLITE_CSOCK_NAME", (rigState + "/run/pcscd.comm").c_str(), 1);
    setenv("KELVANOR_RIG_FIRST_READER", kName.c_str(), 1);
    setenv("HOME", (rigState + "/home").c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "KELVANOR_VPCD_PORT_BASE"}) unsetenv(v);
    std::string out;
    if (rigScript("start", &out) != 0) {
        std::fprintf(stderr, "the private rig does not start:\n%s\n", out.c_str());
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    rigScript("stop");
    return rc;
}
