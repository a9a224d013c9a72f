// A second rig started while this build's rig (the fixture) is up and while a pcscd of the
// machine runs: it gets a socket and vpcd ports of its own, each pcscd sees only the cards put
// into its own readers, and stopping one leaves the other and the machine's pcscd alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pcsc_client.h"
#include "rig.h"
#include "testkit.h"
#include "vcard.h"
#include "vpcd.h"

namespace {

const auto kWait = std::chrono::seconds(15);

// A process the machine sees as "pcscd" (a copy of sleep): what a desktop's socket-activated
// pcscd looks like to a process list.
class MachinePcscd {
public:
    explicit MachinePcscd(const std::string& dir)
    {
        const std::string exe = dir + "/pcscd";
        if (testkit::run("cp /bin/sleep '" + exe + "'") != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            execl(exe.c_str(), "pcscd", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~MachinePcscd()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

std::string rigCommand(const std::string& state, const std::string& args)
{
    return "KELVANOR_RIG_STATE='" + state + "' bash '" RIG_DIR "/pcscd-rig.sh' " + args + " --owner " +
           std::to_string(getpid());
}

// One value of a rig's rig.env (or of its pcscd.state).
std::string rigValue(const std::string& state, const std::string& key, const char* file = "rig.env")
{
    std::ifstream in(state + "/" + file);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    }
    return {};
}

}  // namespace

TEST(RigCoexistence, SecondRigBesideThisRunsRigAndTheMachinesPcscd)
{
    if (const char* ours = std::getenv("KELVANOR_RIG_STATE");
        ours && rigValue(ours, "MODE", "pcscd.state") == "machine")
        GTEST_SKIP() << "this machine makes no mount namespaces: one rig at a time on the machine's socket";
    testkit::TempDir dir("kelvanor-rig2");
    MachinePcscd machine(dir.path());
    ASSERT_TRUE(machine.running());
    const std::string state = dir.file("state");

    std::string out;
    ASSERT_EQ(testkit::run(rigCommand(state, "start"), &out), 0) << out;
    const std::string socket = rigValue(state, "PCSCLITE_CSOCK_NAME");
    const std::string baseText = rigValue(state, "KELVANOR_VPCD_PORT_BASE");
    ASSERT_FALSE(baseText.empty()) << out;
    const auto base = static_cast<uint16_t>(std::stoi(baseText));
    EXPECT_EQ(socket, state + "/run/pcscd.comm");
    struct stat st {};
    EXPECT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Not this run's rig: another socket, other ports, none of the readers' historic ones.
    ASSERT_NE(std::getenv("PCSCLITE_CSOCK_NAME"), nullptr);
    EXPECT_NE(socket, std::getenv("PCSCLITE_CSOCK_NAME"));
    EXPECT_GE(std::abs(base - testkit::vpcdPortBase()), static_cast<int>(testkit::kRigReaders));
    EXPECT_EQ(testkit::rigReaderOf(base), -1);

    // A card in the first reader of each rig, each pcscd sees its own.
    vcard::VirtualCard generic("GENERIC");
    const std::string reader = testkit::rigReaderName(0);
    ASSERT_TRUE(rig::waitForEmptyReader(reader));  // an earlier test's card seen gone first
    vcard::VpcdLink link(generic, vcard::kFirstVpcdPort);
    link.start();
    vcard::VpcdCardProcess unknown({"UNKNOWN", base, {}, {}, {}});
    unknown.start();
    ASSERT_TRUE(link.waitForPowerUp(kWait));
    ASSERT_TRUE(unknown.waitForPowerUp(kWait));
    ASSERT_TRUE(rig::waitForCard(reader, true, kWait));
    EXPECT_EQ(rig::readerAtr(reader), vcard::VirtualCard::modelAtr("GENERIC"));

    const std::string cardinfo = "PCSCLITE_CSOCK_NAME='" + socket + "' " CARDINFO_TOOL;
    ASSERT_EQ(testkit::run(cardinfo, &out), 0) << out;
    EXPECT_NE(
        out.find("Reader:  " + reader + "\n  ATR:     " + testkit::toHex(vcard::VirtualCard::modelAtr("UNKNOWN"))),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("Reader:  Virtual PCD 2 00 01\n  Card:    none"), std::string::npos) << out;
    EXPECT_EQ(out.find(testkit::toHex(vcard::VirtualCard::modelAtr("GENERIC"))), std::string::npos) << out;

    // Taking the second rig down leaves this run's rig and the machine's pcscd running.
    unknown.stop();
    ASSERT_EQ(testkit::run(rigCommand(state, "stop"), &out), 0) << out;
    EXPECT_NE(testkit::run("KELVANOR_RIG_STATE='" + state + "' bash '" RIG_DIR "/pcscd-rig.sh' status"), 0);
    EXPECT_NE(stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(machine.running());
    EXPECT_EQ(rig::readerAtr(reader), vcard::VirtualCard::modelAtr("GENERIC"));
    link.stop();
    EXPECT_TRUE(rig::waitForCard(reader, false, kWait));
}
