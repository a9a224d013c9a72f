// Broadcast notifications over the session bus: delivery, removal, one callback
// at a time, and a second process. Runs under dbus-run-session.
#include "notify/notify.h"

#include <gtest/gtest.h>

#include "notify_inbox.h"
#include "testkit.h"

#include <systemd/sd-bus.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nt = kelvanor::notify;

namespace {

using notifytest::Inbox;
using notifytest::kBound;
const char* kPeerBusName = "org.kelvanor.Test.NotifyPeer";

// RequestName(name, REPLACE_EXISTING | DO_NOT_QUEUE) by busctl on the session bus: its
// answer ("u 1" when it took the name, "u 3" when the owner kept it).
std::string takeOverWithBusctl(const std::string& name)
{
    std::string out;
    testkit::run("busctl --user call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus RequestName su " +
                     name + " 6",
                 &out);
    return out.substr(0, out.find('\n'));
}

// Child process: owns a well-known name, answers every "kn_ping" with "kn_pong"
// carrying its unique name and the ping's text, ends on the text "quit".
std::string g_self;

int runPeer()
{
    if (!nt::requestName(kPeerBusName)) return 2;
    std::mutex mutex;
    std::condition_variable cv;
    bool quit = false;
    nt::Token token = nt::observe("kn_ping", [&](const nt::Notification& n) {
        if (n.text == "quit") {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
            cv.notify_all();
            return;
        }
        nt::post("kn_pong", nt::uniqueName() + "|" + n.text);
    });
    if (token == 0) return 3;
    nt::post("kn_ready", nt::uniqueName());
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return quit; });
    return 0;
}

// One exchange with the peer: a ping and its pong, taken by the waiting thread well before
// the deadline (a thread left waiting for an answer another one read would sit out the
// whole deadline).
bool askPeer(const std::string& text)
{
    nt::Exchange answers("kn_pong");
    if (!answers.post("kn_ping", text)) return false;
    const std::string tail = "|" + text;
    const auto start = std::chrono::steady_clock::now();
    const bool taken = answers.take(
        [&](const nt::Notification& n) {
            return n.text.size() > tail.size() && n.text.compare(n.text.size() - tail.size(), tail.size(), tail) == 0;
        },
        start + 4 * kBound);
    return taken && std::chrono::steady_clock::now() - start < kBound;
}

// Rounds of four threads, each asking the peer at the same time.
bool askPeerTogether(int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] {
                if (!askPeer("r" + std::to_string(round) + "t" + std::to_string(i))) ++failed;
            });
        for (auto& t : threads) t.join();
        if (failed.load() != 0) return false;
    }
    return true;
}

// Child process that only exchanges with the peer: it observes nothing, so no dispatch
// thread runs and each answer is read by a thread that waits for one. 0 when every answer
// came and the process never had a second thread but its own askers.
int runExchanges()
{
    if (!askPeer("alone")) return 2;
    if (testkit::threadCount() != 1) return 3;
    if (!askPeerTogether(10)) return 4;
    if (testkit::threadCount() != 1) return 5;
    return 0;
}

pid_t spawnSelf(const char* mode)
{
    std::vector<char*> argv{const_cast<char*>(g_self.c_str()), const_cast<char*>(mode), nullptr};
    pid_t pid = 0;
    return posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int exitOf(pid_t pid)
{
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The peer, started and ready: its pid (-1 when it did not come up), its unique name in `name`.
pid_t startPeer(std::string* name = nullptr)
{
    Inbox ready;
    const nt::Token tr = nt::observe("kn_ready", ready.callback());
    const pid_t peer = spawnSelf("--peer");
    const bool up = peer > 0 && ready.waitFor(1);
    if (up && name != nullptr) *name = ready.items()[0].text;
    nt::remove(tr);
    return up ? peer : -1;
}

TEST(Notify, PostReachesEveryObserverOfTheNameWithTheSender)
{
    Inbox a, b, other;
    nt::Token ta = nt::observe("kn_one", a.callback());
    nt::Token tb = nt::observe("kn_one", b.callback());
    nt::Token to = nt::observe("kn_two", other.callback());
    ASSERT_NE(ta, 0u);
    ASSERT_NE(tb, 0u);
    ASSERT_NE(to, 0u);
    const std::string text = "{\"k\":\"zażółć \\\"q\\\"\"}";
    ASSERT_TRUE(nt::post("kn_one", text));
    ASSERT_TRUE(nt::post("kn_two", "x"));
    ASSERT_TRUE(a.waitFor(1));
    ASSERT_TRUE(b.waitFor(1));
    ASSERT_TRUE(other.waitFor(1));
    EXPECT_EQ(a.items()[0].name, "kn_one");
    EXPECT_EQ(a.items()[0].text, text);
    EXPECT_EQ(a.items()[0].sender, nt::uniqueName());
    EXPECT_EQ(b.items()[0].text, text);
    EXPECT_EQ(other.items().size(), 1u);  // kn_one is not delivered to kn_two
    EXPECT_EQ(other.items()[0].text, "x");
    nt::remove(ta);
    nt::remove(tb);
    nt::remove(to);
}

TEST(Notify, RemovedObserverGetsNothingMore)
{
    Inbox removed, sentinel;
    nt::Token t = nt::observe("kn_rm", removed.callback());
    nt::Token s = nt::observe("kn_rm_sentinel", sentinel.callback());
    ASSERT_TRUE(nt::post("kn_rm", "first"));
    ASSERT_TRUE(removed.waitFor(1));
    nt::remove(t);
    nt::remove(t);  // a second remove is harmless
    ASSERT_TRUE(nt::post("kn_rm", "second"));
    // The bus keeps one sender's order: once the sentinel is here, "second" would be too.
    ASSERT_TRUE(nt::post("kn_rm_sentinel", "s"));
    ASSERT_TRUE(sentinel.waitFor(1));
    EXPECT_EQ(removed.items().size(), 1u);
    nt::remove(s);
}

TEST(Notify, RejectsBadNamesAndTexts)
{
    for (const std::string& name :
         std::vector<std::string>{"", "bad'name", "a b", "x,arg1='y'", std::string(256, 'a')}) {
        EXPECT_FALSE(nt::post(name, "t")) << name;
        EXPECT_EQ(nt::observe(name, [](const nt::Notification&) {}), 0u) << name;
    }
    EXPECT_EQ(nt::observe("kn_ok", nt::Callback()), 0u);
    EXPECT_FALSE(nt::post("kn_ok", std::string("a\0b", 3)));
    EXPECT_FALSE(nt::post("kn_ok", "\xff\xfe"));
    EXPECT_TRUE(nt::post("kn_ok", ""));
}

TEST(Notify, TextsAboveTheLimitAreNeitherPostedNorDelivered)
{
    Inbox inbox;
    nt::Token t = nt::observe("kn_big", inbox.callback());
    ASSERT_NE(t, 0u);
    EXPECT_FALSE(nt::post("kn_big", std::string(nt::kMaxTextBytes + 1, 'a')));
    // Another process posts past the limit on its own connection; the receiver drops it.
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_open_user(&raw), 0);
    const std::string over(4 * nt::kMaxTextBytes, 'b');
    ASSERT_GE(sd_bus_emit_signal(raw, "/org/kelvanor/Notify", "org.kelvanor.Notify", "Notification", "ss", "kn_big",
                                 over.c_str()),
              0);
    ASSERT_GE(
        sd_bus_emit_signal(raw, "/org/kelvanor/Notify", "org.kelvanor.Notify", "Notification", "ss", "kn_big", "after"),
        0);
    sd_bus_flush_close_unref(raw);
    const std::string atLimit(nt::kMaxTextBytes, 'c');
    ASSERT_TRUE(nt::post("kn_big", atLimit));
    ASSERT_TRUE(inbox.waitFor(2));
    auto items = inbox.items();  // two senders: their order is not fixed
    ASSERT_EQ(items.size(), 2u);
    size_t small = items[0].text == "after" ? 0 : 1;
    EXPECT_EQ(items[small].text, "after");
    EXPECT_TRUE(items[1 - small].text == atLimit) << items[1 - small].text.size() << " bytes";
    nt::remove(t);
}

TEST(Notify, CallbacksRunOneAtATimeInPostOrder)
{
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::mutex mutex;
    std::vector<std::string> seen;
    auto cb = [&](const nt::Notification& n) {
        int now = ++inside;
        if (now > most) most = now;
        std::this_thread::yield();
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(n.name + ":" + n.text);
        }
        --inside;
    };
    nt::Token t1 = nt::observe("kn_seq_a", cb);
    nt::Token t2 = nt::observe("kn_seq_b", cb);
    Inbox done;
    nt::Token td = nt::observe("kn_seq_done", done.callback());
    std::thread other([] {
        for (int i = 0; i < 50; ++i) nt::post("kn_seq_b", std::to_string(i));
    });
    for (int i = 0; i < 50; ++i) nt::post("kn_seq_a", std::to_string(i));
    other.join();
    nt::post("kn_seq_done", "");
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(most.load(), 1);
    ASSERT_EQ(seen.size(), 100u);
    int nextA = 0, nextB = 0;  // each poster's own order is kept
    for (const auto& s : seen) {
        if (s.rfind("kn_seq_a:", 0) == 0)
            EXPECT_EQ(s, "kn_seq_a:" + std::to_string(nextA++));
        else
            EXPECT_EQ(s, "kn_seq_b:" + std::to_string(nextB++));
    }
    nt::remove(t1);
    nt::remove(t2);
    nt::remove(td);
}

TEST(Notify, CallbackMayPostObserveAndRemoveItself)
{
    Inbox echoed;
    nt::Token te = nt::observe("kn_echo_out", echoed.callback());
    std::atomic<nt::Token> self{0};
    std::atomic<int> calls{0};
    nt::Token later = 0;
    self = nt::observe("kn_echo_in", [&](const nt::Notification& n) {
        ++calls;
        later = nt::observe("kn_echo_late", [](const nt::Notification&) {});
        nt::post("kn_echo_out", "re:" + n.text);
        nt::remove(self.load());
    });
    ASSERT_NE(self.load(), 0u);
    ASSERT_TRUE(nt::post("kn_echo_in", "a"));
    ASSERT_TRUE(echoed.waitFor(1));
    ASSERT_TRUE(nt::post("kn_echo_in", "b"));
    ASSERT_TRUE(nt::post("kn_echo_out", "sentinel"));
    ASSERT_TRUE(echoed.waitFor(2));
    EXPECT_EQ(echoed.items()[0].text, "re:a");
    EXPECT_EQ(echoed.items()[1].text, "sentinel");
    EXPECT_EQ(calls.load(), 1);
    EXPECT_NE(later, 0u);
    nt::remove(later);
    nt::remove(te);
}

TEST(Notify, RemoveFromAnotherThreadWaitsForTheRunningCallback)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<bool> finished{false};
    nt::Token t = nt::observe("kn_block", [&](const nt::Notification&) {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished = true;
    });
    ASSERT_TRUE(nt::post("kn_block", ""));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return entered; }));
        release = true;
        cv.notify_all();
    }
    nt::remove(t);
    EXPECT_TRUE(finished.load());
}

// What a library does before it is unloaded: its dispatch thread must be gone.
TEST(Notify, ShutdownJoinsTheDispatchThreadAndALaterCallStartsAfresh)
{
    Inbox first;
    nt::Token t = nt::observe("kn_down", first.callback());
    ASSERT_NE(t, 0u);
    const size_t running = testkit::threadCount();
    ASSERT_TRUE(nt::shutdown());
    EXPECT_EQ(testkit::threadCount(), running - 1);
    nt::remove(t);                // the token went with the hub: harmless
    EXPECT_TRUE(nt::shutdown());  // nothing left to shut down

    // A callback cannot shut down the thread it runs on: refused, and deliveries go on.
    Inbox again;
    std::atomic<int> fromCallback{-1};
    nt::Token u = nt::observe("kn_down", [&](const nt::Notification& n) {
        if (n.text == "shut") fromCallback = nt::shutdown() ? 1 : 0;
        again.callback()(n);
    });
    ASSERT_NE(u, 0u);
    EXPECT_EQ(testkit::threadCount(), running);
    ASSERT_TRUE(nt::post("kn_down", "shut"));
    ASSERT_TRUE(nt::post("kn_down", "after"));
    ASSERT_TRUE(again.waitFor(2));
    EXPECT_EQ(fromCallback.load(), 0);
    EXPECT_EQ(again.items()[1].text, "after");
    EXPECT_EQ(first.items().size(), 0u);
    nt::remove(u);
}


// The connection started ahead is the one the first call finishes (the calling one comes
// when it is first needed); started and never used, it closes with the hub; without a bus
// nothing is kept and the calls fail as they would have.
TEST(Notify, ConnectionsStartedAheadServeTheFirstCall)
{
    ASSERT_TRUE(nt::shutdown());
    const size_t fds = testkit::openFdCount();
    EXPECT_TRUE(nt::connectAhead());
    EXPECT_EQ(testkit::openFdCount(), fds + 1);
    EXPECT_TRUE(nt::connectAhead());  // started already
    EXPECT_EQ(testkit::openFdCount(), fds + 1);
    Inbox inbox;
    const nt::Token t = nt::observe("kn_ahead", inbox.callback());
    ASSERT_NE(t, 0u);
    EXPECT_EQ(testkit::openFdCount(), fds + 2);  // the same one, and the dispatch thread's wake-up
    ASSERT_TRUE(nt::post("kn_ahead", "x"));
    EXPECT_EQ(testkit::openFdCount(), fds + 3);  // and the calling connection
    EXPECT_TRUE(inbox.waitFor(1));
    EXPECT_FALSE(nt::uniqueName().empty());
    nt::remove(t);
    ASSERT_TRUE(nt::shutdown());
    EXPECT_EQ(testkit::openFdCount(), fds);
    nt::connectAhead();
    ASSERT_TRUE(nt::shutdown());
    EXPECT_EQ(testkit::openFdCount(), fds) << "connections never finished are closed with the hub";

    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvanor-bus", 1);
    EXPECT_FALSE(nt::connectAhead());
    nt::nameOwnerAhead(kPeerBusName);
    EXPECT_EQ(testkit::openFdCount(), fds);
    EXPECT_FALSE(nt::post("kn_ahead", "y"));
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ASSERT_TRUE(nt::shutdown());
    EXPECT_TRUE(nt::post("kn_ahead", "z"));
}

TEST(Notify, TwoProcessesAndTheOwnerOfAWellKnownName)
{
    Inbox ready, pong;
    nt::Token tr = nt::observe("kn_ready", ready.callback());
    nt::Token tp = nt::observe("kn_pong", pong.callback());
    EXPECT_EQ(nt::nameOwner(kPeerBusName), "");

    std::vector<char*> argv{const_cast<char*>(g_self.c_str()), const_cast<char*>("--peer"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(ready.waitFor(1));
    const std::string peer = ready.items()[0].text;
    EXPECT_EQ(ready.items()[0].sender, peer);
    EXPECT_NE(peer, nt::uniqueName());
    EXPECT_EQ(nt::nameOwner(kPeerBusName), peer);
    // A live owner keeps its name: a second claim fails, and so does a claim that asks
    // the bus to replace the owner (busctl, an outside program, as another process of
    // the user would); neither queues for it.
    EXPECT_FALSE(nt::requestName(kPeerBusName));
    EXPECT_EQ(nt::nameOwner(kPeerBusName), peer);
    EXPECT_EQ(takeOverWithBusctl(kPeerBusName), "u 3");  // DBUS_REQUEST_NAME_REPLY_EXISTS
    EXPECT_EQ(nt::nameOwner(kPeerBusName), peer);

    ASSERT_TRUE(nt::post("kn_ping", "{\"n\":\"1\"}"));
    ASSERT_TRUE(pong.waitFor(1));
    EXPECT_EQ(pong.items()[0].text, peer + "|{\"n\":\"1\"}");
    EXPECT_EQ(pong.items()[0].sender, peer);

    ASSERT_TRUE(nt::post("kn_ping", "quit"));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The name is free again once its owner has gone.
    for (int i = 0; i < 100 && !nt::nameOwner(kPeerBusName).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(nt::nameOwner(kPeerBusName), "");
    EXPECT_TRUE(nt::requestName(kPeerBusName));
    EXPECT_EQ(nt::nameOwner(kPeerBusName), nt::uniqueName());
    nt::releaseName(kPeerBusName);
    nt::remove(tr);
    nt::remove(tp);
}

// The owner of a name is asked of the bus once and then followed by the bus's signals:
// a peer that owns the name is its owner by the time its first notification arrives,
// the name's end is seen, and the next process that takes the name is its owner then,
// never the one remembered before.
TEST(Notify, ARememberedOwnerEndsWithItsNameAndTheNextOwnerIsSeenAtOnce)
{
    Inbox ready;
    nt::Token tr = nt::observe("kn_ready", ready.callback());
    ASSERT_EQ(nt::nameOwner(kPeerBusName), "");
    std::vector<std::string> owners;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<char*> argv{const_cast<char*>(g_self.c_str()), const_cast<char*>("--peer"), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        ASSERT_TRUE(ready.waitFor(static_cast<size_t>(round + 1)));
        const std::string peer = ready.items()[static_cast<size_t>(round)].text;
        // No wait: the change of owner came in before the peer's notification did.
        EXPECT_EQ(nt::nameOwner(kPeerBusName), peer);
        EXPECT_EQ(nt::nameOwner(kPeerBusName), peer);
        owners.push_back(peer);
        ASSERT_TRUE(nt::post("kn_ping", "quit"));
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        for (int i = 0; i < 500 && !nt::nameOwner(kPeerBusName).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(nt::nameOwner(kPeerBusName), "") << "the owner that went is still remembered";
    }
    ASSERT_EQ(owners.size(), 2u);
    EXPECT_NE(owners[0], owners[1]);
    // This process's own claim and release are seen at once as well.
    ASSERT_TRUE(nt::requestName(kPeerBusName));
    EXPECT_EQ(nt::nameOwner(kPeerBusName), nt::uniqueName());
    nt::releaseName(kPeerBusName);
    EXPECT_EQ(nt::nameOwner(kPeerBusName), "");
    nt::remove(tr);
}

// This process's own claim and release of a watched name while the dispatch thread is
// busy in a callback: the bus's signals of both are taken only after them, and the one
// of the claim, older than the release, never makes the released name ours again.
TEST(Notify, AnOwnReleaseIsNotUndoneByTheSignalOfTheClaimBeforeIt)
{
    ASSERT_EQ(nt::nameOwner(kPeerBusName), "");
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false, go = false;
    nt::Token token = nt::observe("kn_hold", [&](const nt::Notification&) {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
    });
    ASSERT_NE(token, 0u);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        {
            std::unique_lock<std::mutex> lock(mutex);
            held = go = false;
        }
        ASSERT_TRUE(nt::post("kn_hold", "x"));
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return held; }));
        }
        ASSERT_TRUE(nt::requestName(kPeerBusName));
        nt::releaseName(kPeerBusName);
        ASSERT_EQ(nt::nameOwner(kPeerBusName), "");
        {
            std::lock_guard<std::mutex> lock(mutex);
            go = true;
        }
        cv.notify_all();
        // The dispatch thread now takes the two signals, one after the other.
        bool ours = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        while (!ours && std::chrono::steady_clock::now() < until) ours = nt::nameOwner(kPeerBusName) != "";
        EXPECT_FALSE(ours) << "the released name was taken for ours again";
    }
    nt::remove(token);
}

// The first question of a name's owner waits for the bus to answer on the listening
// connection, and reads what else came in meanwhile: a notification that came then is
// delivered all the same, with nothing after it to wake the dispatch thread. Each round
// asks of a name not asked before while the peer's answer to a ping is on its way, a
// little later each round, so that one of them lands within the question.
TEST(Notify, ANotificationThatCameWhileANameWasFirstAskedIsDelivered)
{
    Inbox ready, pong;
    nt::Token tr = nt::observe("kn_ready", ready.callback());
    nt::Token tp = nt::observe("kn_pong", pong.callback());
    std::vector<char*> argv{const_cast<char*>(g_self.c_str()), const_cast<char*>("--peer"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(ready.waitFor(1));
    for (int round = 0; round < 40; ++round) {
        ASSERT_TRUE(nt::post("kn_ping", std::to_string(round)));
        std::this_thread::sleep_for(std::chrono::microseconds(25 * round));
        EXPECT_EQ(nt::nameOwner("org.kelvanor.Test.Asked" + std::to_string(round)), "");
        ASSERT_TRUE(pong.waitFor(static_cast<size_t>(round + 1))) << "round " << round;
    }
    ASSERT_TRUE(nt::post("kn_ping", "quit"));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    nt::remove(tr);
    nt::remove(tp);
}

// A ping and its pong through an Exchange: the thread that waits reads its answer, in a
// process with a dispatch thread (this one observes) as in one without (a child that only
// exchanges), alone and with other threads waiting at the same time for their own.
TEST(Notify, AnExchangesAnswerComesToTheThreadThatWaitsForIt)
{
    Inbox other;
    const nt::Token observing = nt::observe("kn_other", other.callback());  // a dispatch thread runs
    const pid_t peer = startPeer();
    ASSERT_GT(peer, 0);
    EXPECT_TRUE(askPeer("one"));
    EXPECT_TRUE(askPeerTogether(10));
    EXPECT_EQ(exitOf(spawnSelf("--exchanges")), 0);

    // Ended, an exchange takes nothing; posting again subscribes anew.
    nt::Exchange answers("kn_pong");
    ASSERT_TRUE(answers.post("kn_ping", "x"));
    answers.end();
    const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    EXPECT_FALSE(answers.take([](const nt::Notification&) { return true; }, soon));
    ASSERT_TRUE(answers.post("kn_ping", "y"));
    EXPECT_TRUE(answers.take([](const nt::Notification& n) { return n.text.find("|y") != std::string::npos; },
                             std::chrono::steady_clock::now() + kBound));
    // Invalid names are refused before anything reaches the bus.
    nt::Exchange bad("bad'name");
    EXPECT_FALSE(bad.connect());
    EXPECT_FALSE(bad.post("kn_ping", "z"));
    EXPECT_FALSE(answers.post("a b", "z"));

    ASSERT_TRUE(nt::post("kn_ping", "quit"));
    EXPECT_EQ(exitOf(peer), 0);
    nt::remove(observing);
}

// The owner of a name asked ahead, on connections started ahead and before they are
// finished: the next question takes that answer, and the name is followed from then on.
TEST(Notify, AnOwnerAskedAheadIsTheAnswerOfTheNextQuestion)
{
    std::string name;
    const pid_t peer = startPeer(&name);
    ASSERT_GT(peer, 0);
    ASSERT_TRUE(nt::shutdown());

    ASSERT_TRUE(nt::connectAhead());
    const std::string nobodys = "org.kelvanor.Test.NobodysName";
    nt::nameOwnerAhead(kPeerBusName);
    nt::nameOwnerAhead(nobodys);
    nt::nameOwnerAhead(kPeerBusName);  // asked already
    EXPECT_EQ(nt::nameOwner(kPeerBusName), name);
    EXPECT_EQ(nt::nameOwner(nobodys), "");
    nt::nameOwnerAhead(kPeerBusName);  // known already

    ASSERT_TRUE(nt::post("kn_ping", "quit"));
    EXPECT_EQ(exitOf(peer), 0);
    for (int i = 0; i < 500 && !nt::nameOwner(kPeerBusName).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(nt::nameOwner(kPeerBusName), "") << "the owner that went is still remembered";
}

TEST(Notify, OwnerBusNames)
{
    EXPECT_EQ(nt::ownerBusName("kelvanor_cache"), "org.kelvanor.Channel.kelvanor_cache");
    EXPECT_EQ(nt::ownerBusName("a.b/c-d"), "org.kelvanor.Channel.a_b_c_d");
    EXPECT_EQ(nt::ownerBusName("9x"), "org.kelvanor.Channel._9x");
    EXPECT_EQ(nt::ownerBusName(""), "org.kelvanor.Channel._");
}

}  // namespace

int main(int argc, char** argv)
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    g_self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv[0]);
    if (argc > 1 && std::string(argv[1]) == "--peer") return runPeer();
    if (argc > 1 && std::string(argv[1]) == "--exchanges") return runExchanges();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
