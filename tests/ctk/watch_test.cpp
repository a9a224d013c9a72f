// The token host's watch on a pcscd of its own (a second rig, so that it may be
// stopped and started again while the build's rig serves the other tests): the
// watcher sleeps while nothing changes, a card put in while it rests is published
// at once, the readers that come with a restarted pcscd are watched, and a forked
// child that stops and drops its copy of the host leaves the parent's watch and card
// connection alone.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "ctk/host.h"
#include "scripted_driver.h"
#include "testkit.h"
#include "vcard.h"
#include "vpcd.h"

namespace {

namespace ctk = kelvanor::ctk;
using namespace std::chrono_literals;

// A card put in was published 0.28 s after it came when the host looked at the
// readers every 250 ms (pcscd's own look at a vpcd reader, up to 400 ms, comes
// first); woken by pcscd, it takes 0.18 s. Far more than that means the watch does
// not wake for the card.
constexpr auto kPublished = 3000ms;

std::string rigValue(const std::string& state, const std::string& key, const char* file)
{
    std::ifstream in(state + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    return {};
}

// A rig of this test's own: pcscd on a socket in its state folder, `readers` vpcd readers.
class PrivateRig {
public:
    explicit PrivateRig(std::string state) : state_(std::move(state)) {}
    ~PrivateRig() { stop(); }
    bool start(int readers)
    {
        std::string out;
        up_ = testkit::run(command("start", readers), &out) == 0;
        if (!up_) ADD_FAILURE() << out;
        return up_;
    }
    void stop()
    {
        if (up_) testkit::run(command("stop", 4));
        up_ = false;
    }
    bool machineMode() const { return rigValue(state_, "MODE", "pcscd.state") == "machine"; }
    std::string socket() const { return state_ + "/run/pcscd.comm"; }
    uint16_t port(int reader) const
    {
        return static_cast<uint16_t>(std::stoi(rigValue(state_, "KELVANOR_VPCD_PORT_BASE", "rig.env")) + reader);
    }

private:
    std::string command(const char* verb, int readers) const
    {
        return "KELVANOR_RIG_READERS=" + std::to_string(readers) + " KELVANOR_RIG_STATE='" + state_ +
               "' bash '" RIG_DIR "/pcscd-rig.sh' " + verb + " --owner " + std::to_string(getpid());
    }
    std::string state_;
    bool up_ = false;
};

std::set<std::string> tasks()
{
    std::set<std::string> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// Context switches of the given threads of this process so far (a thread that has
// ended counts as none more).
long switches(const std::set<std::string>& tids)
{
    long n = 0;
    for (const auto& tid : tids) {
        std::ifstream in("/proc/self/task/" + tid + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                n += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return n;
}

class WatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testkit::TempDir("kelvanor-ctkwatch");
        rig_ = new PrivateRig(dir_->file("rig"));
        if (!rig_->start(2)) return;
        // pcsc-lite reads the socket's name once, at the first call of the process.
        setenv("PCSCLITE_CSOCK_NAME", rig_->socket().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete rig_;
        delete dir_;
    }
    void SetUp() override
    {
        if (rig_->machineMode()) GTEST_SKIP() << "this machine makes no mount namespaces: no second rig";
        identity_ = ctktest::makeIdentity("EC", "Watched Card");
    }

    std::unique_ptr<ctk::TokenHost> makeHost(const vcard::VirtualCard& card)
    {
        ctktest::ScriptedDriver::Script script;
        script.identity = identity_;
        script.atr = card.atr();
        driver_ = std::make_shared<ctktest::ScriptedDriver>(script);
        ctk::TokenHost::Options options;
        options.slots = ctk::makePcscManager();
        auto host = std::make_unique<ctk::TokenHost>(driver_, options);
        host->store()->setChangeObserver([this] {
            std::lock_guard<std::mutex> lock(m_);
            cv_.notify_all();
        });
        return host;
    }
    bool waitForItems(ctk::TokenHost& host, std::size_t n, std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return host.store()->size() == n; });
    }
    // The host's watcher thread: the one thread that start() added.
    std::set<std::string> startWatching(ctk::TokenHost& host)
    {
        const auto before = tasks();
        host.start();
        std::set<std::string> added;
        for (const auto& t : tasks())
            if (!before.count(t)) added.insert(t);
        EXPECT_EQ(added.size(), 1u);
        return added;
    }
    // Context switches of the watcher over two seconds in which nothing changes.
    static long restingSwitches(const std::set<std::string>& watcher)
    {
        std::this_thread::sleep_for(500ms);  // the wake-ups of the last change are over
        const long before = switches(watcher);
        std::this_thread::sleep_for(2s);
        const long n = switches(watcher) - before;
        std::printf("watcher at rest: %ld context switches in 2 s\n", n);
        return n;
    }

    static testkit::TempDir* dir_;
    static PrivateRig* rig_;
    ctktest::TestIdentity identity_;
    std::shared_ptr<ctktest::ScriptedDriver> driver_;
    std::mutex m_;
    std::condition_variable cv_;
};

testkit::TempDir* WatchTest::dir_ = nullptr;
PrivateRig* WatchTest::rig_ = nullptr;

TEST_F(WatchTest, RestsBetweenChangesAndPublishesACardAtOnce)
{
    vcard::VirtualCard card("GENERIC");
    auto host = makeHost(card);
    const auto watcher = startWatching(*host);
    // At rest without a card and with one published, the watcher does not wake (a
    // look every 250 ms made 16 or more wake-ups in the two seconds).
    EXPECT_LE(restingSwitches(watcher), 2);

    vcard::VpcdLink link(card, rig_->port(1));
    const auto in = std::chrono::steady_clock::now();
    link.start();
    ASSERT_TRUE(waitForItems(*host, 2));
    const auto took = std::chrono::steady_clock::now() - in;
    std::printf("card in -> published: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, kPublished) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(host->store()->list().at(0).reader, "Virtual PCD 00 01");
    EXPECT_LE(restingSwitches(watcher), 2);

    card.remove();
    ASSERT_TRUE(waitForItems(*host, 0));
    card.insert();
    ASSERT_TRUE(waitForItems(*host, 2));
    EXPECT_EQ(driver_->tokensCreated(), 2);

    // stop() ends a watcher that blocks in its wait, and a new start watches again.
    host->stop();
    EXPECT_EQ(tasks().count(*watcher.begin()), 0u);
    card.remove();
    ASSERT_TRUE(link.waitForDisconnect(20s));
    host->start();
    ASSERT_TRUE(waitForItems(*host, 0));
    card.insert();
    ASSERT_TRUE(waitForItems(*host, 2));
    link.stop();
    ASSERT_TRUE(waitForItems(*host, 0));
    host->stop();
}

TEST_F(WatchTest, PcscdRestartedWithMoreReadersIsWatchedAgain)
{
    vcard::VirtualCard first("GENERIC");
    auto host = makeHost(first);
    const auto watcher = startWatching(*host);
    {
        vcard::VpcdLink link(first, rig_->port(0));
        link.start();
        ASSERT_TRUE(waitForItems(*host, 2));

        // pcscd goes: its readers and the token with them; the driver is told the
        // token's card went (so it lets go of what it kept of the card).
        rig_->stop();
        ASSERT_TRUE(waitForItems(*host, 0));
        EXPECT_TRUE(host->readerNotes().empty());
        auto terminated = [this] {
            const auto calls = driver_->calls();
            return std::count(calls.begin(), calls.end(), "terminateToken scripted-Virtual PCD 00 00");
        };
        for (int i = 0; i < 100 && terminated() == 0; ++i) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(terminated(), 1);
        // Without pcscd the watcher looks for it once a second, no more.
        EXPECT_LE(restingSwitches(watcher), 6);
    }

    // Back with four readers: a card in the third reader, one of the new ones.
    ASSERT_TRUE(rig_->start(4));
    vcard::VirtualCard second("GENERIC");
    vcard::VpcdLink link(second, rig_->port(2));
    link.start();
    ASSERT_TRUE(waitForItems(*host, 2));
    EXPECT_EQ(host->store()->list().at(0).reader, "Virtual PCD 2 00 00");
    EXPECT_LE(restingSwitches(watcher), 2);
    link.stop();
    ASSERT_TRUE(waitForItems(*host, 0));
    host->stop();
}

TEST_F(WatchTest, ForkedChildLeavesTheParentsWatchAndCardAlone)
{
    vcard::VirtualCard card("GENERIC");
    auto host = makeHost(card);
    host->start();
    vcard::VpcdLink link(card, rig_->port(1));
    link.start();
    ASSERT_TRUE(waitForItems(*host, 2));
    // The items are out a moment before the host files the token.
    std::shared_ptr<ctk::SmartCardToken> token;
    for (int i = 0; i < 500 && !token; ++i) {
        token = host->token("Virtual PCD 00 01");
        if (!token) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(token);

    const pid_t child = fork();
    if (child == 0) {
        // The child's copy of the host and of the card: stopped and dropped, as a
        // child that ends its copy of the process's objects would.
        token.reset();
        host->stop();
        host.reset();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(50ms);
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child hung in stop()";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The parent's card connection still answers, and its watch still sees the card go.
    auto done = ctk::Completion<ctk::Bytes>::make();
    token->smartCard()->transmitRequest(
        {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00},
        [done](std::vector<uint8_t> r, int error) { done->set(error ? ctk::Bytes{} : r); });
    ctk::Bytes answer;
    ASSERT_TRUE(done->wait(5s, answer));
    EXPECT_GE(answer.size(), 2u);
    token.reset();
    card.remove();
    ASSERT_TRUE(waitForItems(*host, 0));
    link.stop();
    host->stop();
}

}  // namespace
