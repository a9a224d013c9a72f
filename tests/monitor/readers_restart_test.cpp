// The reader watcher while pcscd goes away and comes back: a pcscd of this test's own
// (a private rig: its own state folder, socket and vpcd ports), stopped and started
// again under a running watcher.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "readers_events.h"
#include "testkit.h"
#include "vcard.h"
#include "vpcd.h"

using namespace std::chrono;

namespace {

const uint16_t kPort0 = 35963;
const std::string kReader0 = "Virtual PCD 00 00";

std::string rigState;

int rig(const std::string& what, std::string* out = nullptr)
{
    return testkit::run(
        "KELVANOR_RIG_LOCK_WAIT=30 bash '" RIG_SCRIPT "' " + what + " --owner " + std::to_string(getpid()), out);
}

}  // namespace

TEST(ReaderWatcherRestart, PcscdStoppedAndStartedAgain)
{
    std::string out;
    ASSERT_EQ(rig("start", &out), 0) << out;
    const testkit::Bytes state = testkit::readFile(rigState + "/pcscd.state");
    if (std::string(state.begin(), state.end()).find("MODE=namespace") == std::string::npos) {
        rig("stop");
        GTEST_SKIP() << "no mount namespace here: a second pcscd cannot run beside the run's own";
    }
    vcard::VirtualCard tovu("KELVANOR_TOVU");
    auto link = std::make_unique<vcard::VpcdLink>(tovu, kPort0);
    link->start();
    ASSERT_TRUE(link->waitForPowerUp(seconds(15)));

    Readers readers;
    WatcherEvents ev(readers);
    readers.init();
    readers.start();
    ASSERT_TRUE(ev.waitFor('I', kReader0)) << ev.text();

    // pcscd goes: its readers go with it, and the card in one is removed.
    ASSERT_EQ(rig("stop", &out), 0) << out;
    EXPECT_TRUE(ev.waitFor('R', kReader0)) << ev.text();
    EXPECT_TRUE(ev.waitFor('U', "")) << ev.text();
    std::this_thread::sleep_for(milliseconds(1000));  // passes without a service
    EXPECT_TRUE(readers.isRunning());
    EXPECT_FALSE(readers.hasReaders());

    // pcscd back (on new ports): the watcher takes up the readers and the card again.
    link.reset();
    ASSERT_EQ(rig("start", &out), 0) << out;
    link = std::make_unique<vcard::VpcdLink>(tovu, kPort0);
    link->start();
    ASSERT_TRUE(link->waitForPowerUp(seconds(15)));
    EXPECT_TRUE(ev.waitFor('I', kReader0, 2, seconds(20))) << ev.text();
    EXPECT_TRUE(readers.hasReaders());

    const auto t0 = steady_clock::now();
    readers.stop();
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 1000);
    link.reset();
    rig("stop");
}

int main(int argc, char** argv)
{
    // Before the first PC/SC call of the process: the private rig's socket and ports.
    rigState = testkit::freshDir("kn-restart");
    setenv("KELVANOR_RIG_STATE", rigState.c_str(), 1);
    setenv("PCSCLITE_CSOCK_NAME", (rigState + "/run/pcscd.comm").c_str(), 1);
    unsetenv("KELVANOR_VPCD_PORT_BASE");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    rig("stop");
    return rc;
}
