// A reader's name as the command-line tools print it, on a pcscd of this test's own (a
// private rig whose first readers have a name the test chooses: bidirectional controls,
// an isolate, a zero-width space, markup and a terminal's escape) with a virtual
// contactless card in the first one. On a terminal (the tools run under script(1), a
// pseudo-terminal) kelvanor-cardinfo and kelvanor-selftest show the name as the desktop
// programs do, its controls as their codes; into a pipe they give it as PC/SC does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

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

TEST(ToolsReaderNames, AReaderNameShowsAsTextOnATerminalAndAsItIsInAPipe)
{
    const std::string reader = kName + " 00 00";
    ASSERT_TRUE(rig::waitForEmptyReader(reader));
    vcard::VpcdCardProcess card({"KELVANOR_TOVU_CL", vcard::kFirstVpcdPort, {"zarn"}, {}, {}});
    card.start();
    ASSERT_TRUE(card.waitForPowerUp(std::chrono::seconds(20)));
    ASSERT_TRUE(rig::waitForCard(reader, true, std::chrono::seconds(20)));

    const struct {
        const char* tool;
        std::string line;  // with the reader's name as "%"
    } lines[] = {
        {CARDINFO_TOOL, "Reader:  % 00 00\n"},
        {CARDINFO_TOOL, "Reader:  % 00 01\n"},
        {SELFTEST_TOOL, "    % 00 00: card, ATR "},
        {SELFTEST_TOOL, "): % 00 00 #0, the card waits for its CAN\n"},
        {SELFTEST_TOOL, "CAN: needed for the card in % 00 00: "},
    };
    for (bool terminal : {true, false}) {
        std::string out[2];
        ASSERT_EQ(runTool(CARDINFO_TOOL, terminal, out[0]), 0) << out[0];
        ASSERT_EQ(runTool(SELFTEST_TOOL, terminal, out[1]), 0) << out[1];
        for (const auto& l : lines) {
            std::string want = l.line;
            want.replace(want.find('%'), 1, terminal ? kShown : kName);
            const std::string& got = out[l.tool == std::string(CARDINFO_TOOL) ? 0 : 1];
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
