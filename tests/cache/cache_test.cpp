// The card-state cache client against a test service over a private session bus:
// every item kind, the wire form, the key agreement, tampered and foreign replies,
// switching off after a timeout, and no CAN in the log.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <systemd/sd-bus.h>

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Controller/sharedcache.h"
#include "Protocols/smcrypto.h"
#include "cache.h"
#include "cache_service.h"
#include "factory.h"
#include "localstorage.h"
#include "logger.h"
#include "notify/notify.h"
#include "Queue/queueobjc.h"
#include "passwordmanager.h"
#include "paths/paths.h"
#include "testkit.h"

extern char** environ;

namespace nt = kelvanor::notify;
using Tamper = TestCacheService::Tamper;

namespace {

std::string g_self;

SecureVector<unsigned char> sv(const std::string& s)
{
    SecureVector<unsigned char> out;
    out.append(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return out;
}
std::string text(const SecureVector<unsigned char>& v)
{
    return std::string(v.begin(), v.end());
}

// Counts the notifications of one name and lets a thread wait for them.
class Counter {
public:
    explicit Counter(const char* name)
        : token_(nt::observe(name, [this](const nt::Notification& n) {
              std::lock_guard<std::mutex> lock(mutex_);
              ++count_;
              texts_.push_back(n.text);
              cv_.notify_all();
          }))
    {
    }
    ~Counter() { nt::remove(token_); }
    bool ok() const { return token_ != 0; }
    bool waitFor(int n, std::chrono::seconds bound = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return count_ >= n; });
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
    std::vector<std::string> texts_;
    nt::Token token_;
};

// Starts this test program again in one of its helper modes.
pid_t spawnSelf(std::vector<std::string> args)
{
    args.insert(args.begin(), g_self);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int exitCode(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MW_Cache::release();
        MW_Cache::setReplyTimeout(std::chrono::seconds(10));  // never reached when the service answers
        service_.reset(new TestCacheService());
        ASSERT_TRUE(service_->ready());
    }
    void TearDown() override
    {
        MW_Cache::release();
        MW_Cache::setFailedQueueRest(MW_Cache::kFailedQueueRest);
        service_.reset();
    }
    // Makes the next wait short, for the cases that must time out.
    static void shortWait() { MW_Cache::setReplyTimeout(std::chrono::milliseconds(300)); }

    std::unique_ptr<TestCacheService> service_;
};

const char* const kReader = "ACS ACR1252 Dual Reader [ACR1252 Dual Reader PICC] 00 00";

// A forked child's read of PIN 1's tries in kReader: 0 when it read `expected` (its exit code).
int triesReadInAChild(unsigned long expected)
{
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        unsigned long tries = 0;
        int rv = MW_Cache::getTriesLeft(kReader, 1, tries);
        _exit(rv == 0 && tries == expected ? 0 : 10 - rv);
    }
    return exitCode(pid);
}

// Waits (at most 5 s) until `done` holds; whether it does.
bool eventually(const std::function<bool()>& done)
{
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

TEST_F(CacheTest, TriesAndActiveStatusPerReference)
{
    unsigned long tries = 99;
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 0x81, tries), MW_CACHE_NOT_FOUND);
    EXPECT_EQ(tries, 0u);
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 0x81, 300), 0);  // only the low byte is kept
    EXPECT_EQ(service_->value(kReader, "TRIES129"), std::string(1, '\x2c'));
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 0x81, tries), 0);
    EXPECT_EQ(tries, 44u);
    service_->put(kReader, "TRIES3", "\x02\x07");
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 3, tries), 0);
    EXPECT_EQ(tries, 2u);
    EXPECT_EQ(MW_Cache::removeTriesLeft(kReader, 0x81), 0);
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 0x81, tries), MW_CACHE_NOT_FOUND);

    bool active = true;
    EXPECT_EQ(MW_Cache::getActiveStatus(kReader, 2, active), MW_CACHE_NOT_FOUND);
    EXPECT_FALSE(active);
    EXPECT_EQ(MW_Cache::setActiveStatus(kReader, 2, true), 0);
    EXPECT_EQ(MW_Cache::getActiveStatus(kReader, 2, active), 0);
    EXPECT_TRUE(active);
    EXPECT_FALSE(service_->has(kReader, "CARD_NOT_ACTIVATED"));
    EXPECT_EQ(MW_Cache::setActiveStatus(kReader, 2, false), 0);
    EXPECT_EQ(MW_Cache::getActiveStatus(kReader, 2, active), 0);
    EXPECT_FALSE(active);
    EXPECT_TRUE(service_->has(kReader, "CARD_NOT_ACTIVATED"));
    EXPECT_EQ(MW_Cache::removeActiveStatus(kReader, 2), 0);
    EXPECT_FALSE(service_->has(kReader, "ACTIVE2"));
}

// Queued writes leave at once, even while the service holds its answers back: a later
// write of an item replaces the queued one, this process reads its own queued writes
// without waiting for the exchange in flight, and everything queued reaches the service
// in order once it answers; release() sends what is still queued before it ends.
TEST_F(CacheTest, LaterWritesLeaveAtOnceAndArriveInOrder)
{
    unsigned long tries = 0;
    ASSERT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), MW_CACHE_NOT_FOUND);  // the key agreement
    size_t sent = service_->requests().size();
    service_->holdRepliesUntil("kn_later_release");
    auto release = [](int replies) {
        for (int i = 0; i < replies; ++i) nt::post("kn_later_release", "");
    };
    auto newRequests = [&] {
        const auto all = service_->requests();
        std::vector<std::string> out(all.begin() + static_cast<long>(sent), all.end());
        sent = all.size();
        return out;
    };

    // Bounded waits for what the writer thread does meanwhile.
    auto until = [](const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    };
    auto arrived = [&] { return service_->requests().size() > sent; };

    // A first write in flight (its answer held back), so the next ones wait in the queue:
    // two items, each written twice; the second write of each is what goes.
    MW_Cache::setTriesLeftLater(kReader, 9, 3);
    ASSERT_TRUE(until(arrived));
    MW_Cache::removeTriesLeftLater(kReader, 1);
    MW_Cache::setTriesLeftLater(kReader, 1, 2);
    MW_Cache::setActiveStatusLater(kReader, 1, false);
    MW_Cache::removeActiveStatusLater(kReader, 1);
    EXPECT_EQ(MW_Cache::laterWritesQueued(), 2u);
    bool active = true;
    EXPECT_EQ(MW_Cache::getActiveStatus(kReader, 1, active), MW_CACHE_NOT_FOUND);
    release(3);
    ASSERT_TRUE(MW_Cache::flushLater(std::chrono::seconds(10)));
    EXPECT_EQ(MW_Cache::laterWritesQueued(), 0u);
    std::vector<std::string> bodies = newRequests();
    ASSERT_EQ(bodies.size(), 2u);  // the two that waited went together
    EXPECT_NE(bodies[0].find("<setTRIES9>"), std::string::npos) << bodies[0];
    EXPECT_NE(bodies[1].find("<setTRIES1>"), std::string::npos) << bodies[1];
    EXPECT_NE(bodies[1].find("<del>ACTIVE1</del>"), std::string::npos) << bodies[1];
    EXPECT_EQ(service_->value(kReader, "TRIES1"), std::string(1, '\x02'));
    EXPECT_FALSE(service_->has(kReader, "ACTIVE1"));

    // A read of a queued item is answered from the queue while an exchange is in flight.
    MW_Cache::setTriesLeftLater(kReader, 5, 4);
    ASSERT_TRUE(until(arrived));
    MW_Cache::setTriesLeftLater(kReader, 6, 1);
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 6, tries), 0);
    EXPECT_EQ(tries, 1u);
    // A write made at once replaces a queued one of its item, which would land after it:
    // it drops the queued one, then waits for the exchange in flight.
    MW_Cache::setTriesLeftLater(kReader, 8, 5);
    EXPECT_EQ(MW_Cache::laterWritesQueued(), 2u);
    std::thread now([] { EXPECT_EQ(MW_Cache::removeTriesLeft(kReader, 8), 0); });
    EXPECT_TRUE(until([] { return MW_Cache::laterWritesQueued() == 1; }));
    release(3);
    now.join();
    ASSERT_TRUE(MW_Cache::flushLater(std::chrono::seconds(10)));
    EXPECT_EQ(newRequests().size(), 3u);
    EXPECT_EQ(service_->value(kReader, "TRIES6"), std::string(1, '\x01'));
    EXPECT_FALSE(service_->has(kReader, "TRIES8"));

    // What is queued when the client is released still goes.
    release(1);
    MW_Cache::setTriesLeftLater(kReader, 7, 3);
    MW_Cache::release();
    EXPECT_EQ(service_->value(kReader, "TRIES7"), std::string(1, '\x03'));
}

// A queued write is held back a moment (kLaterWriteDelay) and then goes by itself; the
// writes of one item made meanwhile go as one, the last value; a flush sends at once.
TEST_F(CacheTest, HeldWritesGoByThemselvesAndTheLastOfAnItemGoes)
{
    unsigned long tries = 0;
    ASSERT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), MW_CACHE_NOT_FOUND);  // the key agreement
    const size_t before = service_->requests().size();
    for (unsigned long i = 0; i < 20; ++i) MW_Cache::setTriesLeftLater(kReader, 1, i % 3 == 2 ? 9 : i % 3);
    MW_Cache::setTriesLeftLater(kReader, 1, 7);
    eventually([&] { return service_->value(kReader, "TRIES1") == std::string(1, '\x07'); });
    EXPECT_EQ(service_->value(kReader, "TRIES1"), std::string(1, '\x07')) << "the held write never went";
    EXPECT_EQ(MW_Cache::laterWritesQueued(), 0u);
    EXPECT_LT(service_->requests().size() - before, 10u) << "each write of the item went on its own";

    // A flush does not wait for the moment to pass.
    MW_Cache::setTriesLeftLater(kReader, 2, 1);
    ASSERT_TRUE(MW_Cache::flushLater(std::chrono::seconds(10)));
    EXPECT_EQ(service_->value(kReader, "TRIES2"), std::string(1, '\x01'));
}

// The held writes of one reader that are due together go in one exchange (a set tag each
// and one removal; a second removal goes on its own); another reader's go in their own.
TEST_F(CacheTest, HeldWritesOfAReaderGoInOneExchange)
{
    const char* other = "Other Reader 00 00";
    unsigned long tries = 0;
    ASSERT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), MW_CACHE_NOT_FOUND);  // the key agreement
    ASSERT_EQ(MW_Cache::setTriesLeft(kReader, 5, 1), 0);
    ASSERT_EQ(MW_Cache::setActiveStatus(kReader, 7, true), 0);
    const size_t before = service_->requests().size();
    MW_Cache::setTriesLeftLater(kReader, 1, 2);
    MW_Cache::setActiveStatusLater(kReader, 1, true);
    MW_Cache::setTriesLeftLater(other, 1, 3);
    MW_Cache::removeTriesLeftLater(kReader, 5);
    MW_Cache::removeActiveStatusLater(kReader, 7);
    ASSERT_TRUE(MW_Cache::flushLater(std::chrono::seconds(10)));
    const std::vector<std::string> all = service_->requests();
    ASSERT_EQ(all.size() - before, 3u);
    const std::string& together = all[before + 1];
    for (const char* tag : {"<setTRIES1>", "<setACTIVE1>", "<del>TRIES5</del>"})
        EXPECT_NE(together.find(tag), std::string::npos) << tag << " in " << together;
    EXPECT_NE(all[before].find("<del>ACTIVE7</del>"), std::string::npos) << all[before];
    EXPECT_NE(all[before + 2].find("<setTRIES1>"), std::string::npos) << all[before + 2];
    EXPECT_EQ(service_->value(kReader, "TRIES1"), std::string(1, '\x02'));
    EXPECT_EQ(service_->value(kReader, "ACTIVE1"), std::string(1, '\x01'));
    EXPECT_EQ(service_->value(other, "TRIES1"), std::string(1, '\x03'));
    EXPECT_FALSE(service_->has(kReader, "TRIES5"));
    EXPECT_FALSE(service_->has(kReader, "ACTIVE7"));
}

// The writer sleeps while a held write waits for its moment: the writes queued behind it
// do not wake it one by one (each wake was two thread switches inside the card operation
// that wrote).
TEST_F(CacheTest, WritesQueuedBehindAHeldOneLeaveTheWriterAsleep)
{
    unsigned long tries = 0;
    ASSERT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), MW_CACHE_NOT_FOUND);  // the key agreement
    // The writer's thread and the switches it has made so far, from /proc.
    auto writerSwitches = [](std::string& task) {
        task.clear();
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == MW_Cache::kWriterThreadName) task = entry.path();
        }
        std::ifstream status(task + "/status");
        long n = -1;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n = std::stol(line.substr(24));
        return n;
    };
    const size_t before = service_->requests().size();
    const auto start = std::chrono::steady_clock::now();
    MW_Cache::setTriesLeftLater(kReader, 1, 1);
    std::string task;
    long first = -1;
    for (int i = 0; i < 100 && first < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        first = writerSwitches(task);
    }
    ASSERT_GE(first, 0) << "no thread named " << MW_Cache::kWriterThreadName;
    for (unsigned char ref = 2; ref < 12; ++ref) {
        MW_Cache::setTriesLeftLater(kReader, ref, 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const long last = writerSwitches(task);
    const bool held =
        std::chrono::steady_clock::now() - start < MW_Cache::kLaterWriteDelay && service_->requests().size() == before;
    ASSERT_TRUE(MW_Cache::flushLater(std::chrono::seconds(10)));
    EXPECT_EQ(service_->value(kReader, "TRIES11"), std::string(1, '\x02'));
    if (!held) GTEST_SKIP() << "the first write came due while the others were queued (a slow machine)";
    EXPECT_LE(last - first, 1) << "the writer woke for the queued writes";
}

TEST_F(CacheTest, CanItemsThroughThePasswordManager)
{
    SecureVector<unsigned char> can;
    EXPECT_EQ(MW_PasswordManager::getPassword(kReader, can, true), MW_PASSWORD_NOT_IN_CACHE);
    EXPECT_EQ(MW_Cache::existPassword(kReader, true), MW_CACHE_NOT_FOUND);

    EXPECT_EQ(MW_PasswordManager::setPassword(kReader, sv("123456"), true), 0);
    EXPECT_EQ(MW_PasswordManager::setPassword(kReader, sv("654321"), false), 0);
    EXPECT_EQ(service_->value(kReader, "CAN_TO_VERIFY"), "123456");
    EXPECT_EQ(service_->value(kReader, "CAN_VERIFIED"), "654321");
    EXPECT_EQ(MW_PasswordManager::getPassword(kReader, can, true), 0);
    EXPECT_EQ(text(can), "123456");
    EXPECT_EQ(MW_PasswordManager::getPassword(kReader, can, false), 0);
    EXPECT_EQ(text(can), "654321");
    EXPECT_EQ(MW_Cache::existPassword(kReader, false), 0);

    EXPECT_EQ(MW_Cache::removePassword(kReader, true), 0);
    EXPECT_EQ(MW_PasswordManager::getPassword(kReader, can, true), MW_PASSWORD_NOT_IN_CACHE);
    EXPECT_TRUE(can.empty());
    EXPECT_EQ(MW_Cache::existPassword(kReader, false), 0);

    // Bad arguments never reach the service.
    size_t before = service_->requests().size();
    EXPECT_EQ(MW_PasswordManager::getPassword(nullptr, can, true), MW_PASSWORD_BAD_READER_NAME);
    EXPECT_EQ(MW_PasswordManager::getPassword("", can, true), MW_PASSWORD_BAD_READER_NAME);
    EXPECT_EQ(MW_PasswordManager::setPassword(nullptr, sv("1"), true), MW_PASSWORD_BAD_READER_NAME);
    EXPECT_EQ(MW_PasswordManager::setPassword(kReader, SecureVector<unsigned char>(), true),
              MW_PASSWORD_BAD_READER_NAME);
    EXPECT_EQ(service_->requests().size(), before);
}

TEST_F(CacheTest, CardReadByTheMonitorAndNotices)
{
    EXPECT_EQ(MW_Cache::cardIsReadByTheMonitor(kReader), MW_CACHE_NOT_FOUND);
    service_->put(kReader, "CARD_IS_READ", "\x01");
    EXPECT_EQ(MW_Cache::cardIsReadByTheMonitor(kReader), 0);
    EXPECT_EQ(MW_Cache::connectionFailed(kReader), 0);
    EXPECT_EQ(MW_Cache::operationNotAllow("Reader <b>"), 0);
    EXPECT_EQ(service_->notices(), (std::vector<std::string>{std::string("fail:") + kReader, "notallow:Reader <b>"}));
}

TEST_F(CacheTest, CallerKeysInHexDeleteAndClear)
{
    const SecureVector<unsigned char> path{0x3F, 0x00};
    std::string file(30000, '\0');
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
    EXPECT_EQ(MW_Cache::set(kReader, path, sv(file), true), 0);
    EXPECT_EQ(service_->value(kReader, "3F00"), file);
    SecureVector<unsigned char> value;
    EXPECT_EQ(MW_Cache::get(kReader, path, value, true), 0);
    EXPECT_EQ(text(value), file);
    EXPECT_EQ(MW_Cache::exist(kReader, path, true), 0);
    EXPECT_NE(service_->requests().back().find("<get>3F00</get>"), std::string::npos);

    // Over the service's limit is refused, and the write says so: before any exchange,
    // and the connection stays.
    const size_t sent = service_->requests().size();
    EXPECT_EQ(MW_Cache::set(kReader, path, sv(file + "x"), true), MW_CACHE_ERROR);
    EXPECT_EQ(MW_Cache::set(kReader, path, sv(file + file), true), MW_CACHE_ERROR);
    EXPECT_EQ(service_->value(kReader, "3F00"), file);
    EXPECT_EQ(service_->requests().size(), sent);
    EXPECT_EQ(MW_Cache::exist(kReader, path, true), 0);
    EXPECT_EQ(service_->setups(), 1);

    EXPECT_EQ(MW_Cache::remove(kReader, path, true), 0);
    EXPECT_EQ(MW_Cache::get(kReader, path, value, true), MW_CACHE_NOT_FOUND);
    EXPECT_TRUE(value.empty());

    const char* other = "Other Reader 01";
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);
    EXPECT_EQ(MW_Cache::set(kReader, path, sv("x"), true), 0);
    EXPECT_EQ(MW_Cache::setTriesLeft(other, 1, 2), 0);
    EXPECT_EQ(MW_Cache::clear(kReader), 0);
    unsigned long tries = 0;
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), MW_CACHE_NOT_FOUND);
    EXPECT_EQ(MW_Cache::exist(kReader, path, true), MW_CACHE_NOT_FOUND);
    EXPECT_EQ(MW_Cache::getTriesLeft(other, 1, tries), 0);
    EXPECT_EQ(tries, 2u);
}

TEST_F(CacheTest, ReaderNamesAndValuesCannotChangeTheFraming)
{
    struct Case {
        std::string reader, value;
    };
    const std::vector<Case> cases = {
        {"Evil</rid><get>TRIES1</get>", "plain"},
        {"R <clr>x</clr>", "</res><res>1</res>"},
        {"R3", "NOT_FOUND"},  // a stored text, not an absent item
        {"R4", std::string("\0<val>\xff", 7)},
        {"Czytnik zażółć 01", "<set>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader);
        EXPECT_EQ(MW_Cache::set(c.reader.c_str(), sv("ITEM_1"), sv(c.value), false), 0);
        EXPECT_EQ(service_->value(c.reader, "ITEM_1"), c.value);
        SecureVector<unsigned char> value;
        EXPECT_EQ(MW_Cache::get(c.reader.c_str(), sv("ITEM_1"), value, false), 0);
        EXPECT_EQ(text(value), c.value);
    }
    EXPECT_EQ(service_->entries(), cases.size());

    // Plain keys are names; anything that could open or close a tag is refused.
    size_t before = service_->requests().size();
    SecureVector<unsigned char> value;
    for (const std::string key : {"", "A>B", "a</get><clr>", "TRIES 1"}) {
        EXPECT_EQ(MW_Cache::get(kReader, sv(key), value, false), MW_CACHE_ERROR) << key;
        EXPECT_EQ(MW_Cache::set(kReader, sv(key), sv("v"), false), MW_CACHE_ERROR) << key;
    }
    EXPECT_EQ(MW_Cache::get(nullptr, sv("K"), value, false), MW_CACHE_ERROR);
    EXPECT_EQ(MW_Cache::clear(""), MW_CACHE_ERROR);
    EXPECT_EQ(service_->requests().size(), before);
}

TEST_F(CacheTest, PlainBodiesOnTheWire)
{
    MW_Cache::setTriesLeft("R <1>", 1, 3);
    MW_Cache::clear("R <1>");
    MW_Cache::connectionFailed("R <1>");
    const std::string rid = "UiA8MT4=";  // Base64 of the reader name
    EXPECT_EQ(service_->requests(), (std::vector<std::string>{
                                        "<rid>" + rid + "</rid><setTRIES1>Aw==</setTRIES1>",
                                        "<clr>" + rid + "</clr>",
                                        "<fail>" + rid + "</fail>",
                                    }));
}

TEST_F(CacheTest, OneKeyAgreementServesManyExchanges)
{
    for (int i = 0; i < 5; ++i) EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, static_cast<unsigned long>(i)), 0);
    EXPECT_EQ(service_->setups(), 1);
}

TEST_F(CacheTest, QueueConnectionLifecycle)
{
    MW_Queue queue("kelvanor_core");
    SecureVector<unsigned char> out = sv("stale");
    EXPECT_EQ(queue.sendAndRecive("kelvanor_cache", SecureVector<unsigned char>(), out), 0);  // sets up, sends nothing
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(queue.encID.size(), 8u);
    EXPECT_EQ(queue.encKey.size(), 32u);
    EXPECT_EQ(service_->setups(), 1);
    EXPECT_TRUE(service_->requests().empty());
    const SecureVector<unsigned char> id = queue.encID;

    EXPECT_EQ(queue.sendAndRecive("kelvanor_cache", sv("<clr>UjE=</clr>"), out), 1);
    EXPECT_EQ(text(out), "<res>1</res>");
    service_->tamperNextReply(Tamper::TagByte);
    EXPECT_EQ(queue.sendAndRecive("kelvanor_cache", sv("<clr>UjE=</clr>"), out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(queue.encID == id);  // kept after a bad reply

    // Nobody owns the channel: nothing is posted, nothing waited for, the connection goes.
    service_.reset();
    EXPECT_EQ(queue.sendAndRecive("kelvanor_cache", sv("<clr>UjE=</clr>"), out), -1);
    EXPECT_FALSE(queue.isConnected());
    EXPECT_TRUE(queue.isFailed());
}

TEST_F(CacheTest, RefusedKeyAgreementFailsTheCallAndIsTriedAgain)
{
    service_->setRefuseSetup(true);
    unsigned long tries = 0;
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), MW_CACHE_ERROR);
    EXPECT_FALSE(MW_Cache::isDisable());
    service_->setRefuseSetup(false);
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);
    EXPECT_EQ(service_->setups(), 2);
}

// Values of B that give no key: the wrong length, or points of small order on the curve
// or its twist (u = 0, 1, p - 1, p, p + 1 and the two of order 8), which make the
// X25519 secret all zeros whatever the client's key.
TEST_F(CacheTest, ServicePublicValueOfLowOrderOrWrongLengthIsRejected)
{
    const std::vector<std::pair<const char*, std::vector<unsigned char>>> cases = {
        {"one byte", {0x09}},
        {"31 bytes", std::vector<unsigned char>(31, 0x09)},
        {"33 bytes", std::vector<unsigned char>(33, 0x09)},
        {"u = 0", std::vector<unsigned char>(32, 0x00)},
        {"u = 1", testkit::hex("0100000000000000000000000000000000000000000000000000000000000000")},
        {"u = p - 1", testkit::hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
        {"u = p", testkit::hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
        {"u = p + 1", testkit::hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
        {"order 8", testkit::hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")},
        {"order 8, the other", testkit::hex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        MW_Cache::release();
        service_->setSetupPublicValue(c.second);
        unsigned long tries = 0;
        EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), MW_CACHE_ERROR);
        EXPECT_FALSE(MW_Cache::queue->isConnected());
    }
    service_->setSetupPublicValue({});
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);
}

// The module sets up a small secure heap for the library's secrets; with it taken, the
// channel still agrees on a key.
TEST_F(CacheTest, KeyAgreementWithTheSecureHeapTaken)
{
    const bool ours = CRYPTO_secure_malloc_initialized() != 1;
    if (ours) {
        ASSERT_EQ(CRYPTO_secure_malloc_init(16384, 32), 1);
    }
    std::vector<void*> taken;
    for (void* p; (p = CRYPTO_secure_malloc(32, __FILE__, __LINE__)) != nullptr;) taken.push_back(p);
    ASSERT_FALSE(taken.empty());
    MW_Cache::release();
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);
    EXPECT_TRUE(MW_Cache::queue->isConnected());
    MW_Cache::release();
    for (void* p : taken) CRYPTO_secure_free(p, __FILE__, __LINE__);
    if (ours) {
        EXPECT_EQ(CRYPTO_secure_malloc_done(), 1);
    }
}

TEST_F(CacheTest, TamperedReplyIsRejectedAndTheConnectionStays)
{
    service_->put(kReader, "TRIES1", "\x03");
    for (Tamper how : {Tamper::CipherByte, Tamper::TagByte, Tamper::NonceByte}) {
        SCOPED_TRACE(static_cast<int>(how));
        service_->tamperNextReply(how);
        unsigned long tries = 9;
        EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), MW_CACHE_ERROR);
        EXPECT_EQ(tries, 0u);
        EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);  // the next exchange works
    }
    EXPECT_EQ(service_->setups(), 1);
}

TEST_F(CacheTest, MalformedReplyBodies)
{
    struct Case {
        const char* body;
        int get;  // what a read makes of it
        int set;  // what a write makes of it
    };
    const Case cases[] = {
        {"", MW_CACHE_ERROR, MW_CACHE_ERROR},
        {"<val>Zm9v</val>", MW_CACHE_WRONG_RESPONSE, MW_CACHE_ERROR},
        {"<res>1</res>", MW_CACHE_WRONG_RESPONSE, 0},
        {"<res>1</res><val>Zm9</val>", MW_CACHE_WRONG_RESPONSE, 0},
        {"<res>2</res><val>Zm9v</val>", MW_CACHE_WRONG_RESPONSE, MW_CACHE_ERROR},
        {"<res>1<val>Zm9v</val>", MW_CACHE_WRONG_RESPONSE, MW_CACHE_ERROR},
        {"<res>0</res><val>Zm9v</val>", MW_CACHE_NOT_FOUND, MW_CACHE_ERROR},
        {"<res>1</res><val>Zm9v</val>", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        SecureVector<unsigned char> value = sv("old");
        service_->overrideNextBody(c.body);
        EXPECT_EQ(MW_Cache::get(kReader, sv("ITEM"), value, false), c.get);
        EXPECT_EQ(text(value), c.get == 0 ? "foo" : "");
        service_->overrideNextBody(c.body);
        EXPECT_EQ(MW_Cache::set(kReader, sv("ITEM"), sv("v"), false), c.set);
    }
    EXPECT_FALSE(MW_Cache::isDisable());
    EXPECT_EQ(service_->setups(), 1);
}

// Reads within a scope ask for the reader's entries beside the item. The stand-in is a
// store that sends none: each read then goes to its own exchange, and only the first
// asks for entries.
TEST_F(CacheTest, AStoreThatSendsNoEntriesAnswersEachReadOfAScope)
{
    service_->put(kReader, "TRIES1", "\x03");
    service_->put(kReader, "ACTIVE1", "\x01");
    const size_t before = service_->requests().size();
    {
        MW_Cache::ReadScope scope;
        unsigned long tries = 0;
        bool active = false;
        EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), 0);
        EXPECT_EQ(MW_Cache::getActiveStatus(kReader, 1, active), 0);
        EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 2, tries), MW_CACHE_NOT_FOUND);
        EXPECT_EQ(MW_Cache::snapshotsHeld(), 0u);
    }
    const auto all = service_->requests();
    const std::vector<std::string> reads(all.begin() + static_cast<long>(before), all.end());
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_NE(reads[0].find("<snap>1</snap>"), std::string::npos);
    EXPECT_EQ(reads[1].find("<snap>"), std::string::npos);
    EXPECT_EQ(reads[2].find("<snap>"), std::string::npos);
}

// Entries that come with a read are taken only when every one reads back and they say
// what the read itself said; otherwise the read keeps its own answer and the reads
// that follow ask the store. A read whose answer does not come fails as any read.
TEST_F(CacheTest, EntriesThatDoNotReadBackAreNotTaken)
{
    service_->put(kReader, "OTHER", "stored");
    const std::string foo = "<res>1</res><val>Zm9v</val>";  // ITEM = "foo"
    struct Case {
        const char* what;
        std::string body;
        bool taken;
    } cases[] = {
        {"well formed", foo + "<items>ITEM:Zm9v,OTHER:a2VwdA==</items><snap>1</snap>", true},
        {"the item left out of a partial reply", foo + "<items>OTHER:a2VwdA==</items><snap>0</snap>", true},
        {"no flag", foo + "<items>ITEM:Zm9v,OTHER:a2VwdA==</items>", false},
        {"no entries", foo + "<snap>1</snap>", false},
        {"another flag", foo + "<items>ITEM:Zm9v,OTHER:a2VwdA==</items><snap>2</snap>", false},
        {"broken Base64", foo + "<items>ITEM:Zm9v,OTHER:a2VwdA=</items><snap>1</snap>", false},
        {"an item name with a dot", foo + "<items>ITEM:Zm9v,OT.HER:a2VwdA==</items><snap>1</snap>", false},
        {"an item twice", foo + "<items>ITEM:Zm9v,ITEM:Zm9v</items><snap>1</snap>", false},
        {"a CAN", foo + "<items>ITEM:Zm9v,CAN_VERIFIED:MTIzNDU2</items><snap>1</snap>", false},
        {"an empty value", foo + "<items>ITEM:Zm9v,OTHER:</items><snap>1</snap>", false},
        {"a trailing comma", foo + "<items>ITEM:Zm9v,OTHER:a2VwdA==,</items><snap>1</snap>", false},
        {"another value of the item", foo + "<items>ITEM:YmFy,OTHER:a2VwdA==</items><snap>1</snap>", false},
        {"the item missing from a complete reply", foo + "<items>OTHER:a2VwdA==</items><snap>1</snap>", false},
        {"an absent item among the entries", "<res>0</res><items>ITEM:Zm9v</items><snap>1</snap>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MW_Cache::ReadScope scope;
        SecureVector<unsigned char> value;
        service_->overrideNextBody(c.body);
        const int own = MW_Cache::get(kReader, sv("ITEM"), value, false);
        if (c.body.rfind("<res>0", 0) == 0) {
            EXPECT_EQ(own, MW_CACHE_NOT_FOUND);
        } else {
            EXPECT_EQ(own, 0);
            EXPECT_EQ(text(value), "foo");
        }
        EXPECT_EQ(MW_Cache::snapshotsHeld(), c.taken ? 1u : 0u);
        const size_t asked = service_->requests().size();
        EXPECT_EQ(MW_Cache::get(kReader, sv("OTHER"), value, false), 0);
        EXPECT_EQ(text(value), c.taken ? "kept" : "stored");
        EXPECT_EQ(service_->requests().size(), asked + (c.taken ? 0u : 1u));
    }
    EXPECT_EQ(MW_Cache::snapshotsHeld(), 0u) << "the entries outlived their scope";

    MW_Cache::ReadScope scope;
    service_->setSilent(true);
    shortWait();
    SecureVector<unsigned char> value;
    EXPECT_EQ(MW_Cache::get(kReader, sv("OTHER"), value, false), MW_CACHE_NO_REPLY);
    EXPECT_EQ(MW_Cache::snapshotsHeld(), 0u);
    EXPECT_TRUE(MW_Cache::isDisable());
}

// The entries of the reader's card that come with a read of the reader answer the card's
// reads of the scope, when they read back and the reader's own entries do.
TEST_F(CacheTest, TheReadersCardComesAlongWhenItReadsBack)
{
    const char* const kCard = "card-id";
    service_->put(kCard, "FILE", "stored");
    const std::string reader = "<res>1</res><val>Zm9v</val><items>ITEM:Zm9v</items><snap>1</snap>";
    const std::string card = "<crid>Y2FyZC1pZA==</crid>";
    struct Case {
        const char* what;
        std::string body;
        bool taken;
    } cases[] = {
        {"well formed", reader + card + "<csnap>1</csnap><citems>FILE:a2VwdA==</citems>", true},
        {"partial", reader + card + "<csnap>0</csnap><citems>FILE:a2VwdA==</citems>", true},
        {"no flag", reader + card + "<citems>FILE:a2VwdA==</citems>", false},
        {"another flag", reader + card + "<csnap>2</csnap><citems>FILE:a2VwdA==</citems>", false},
        {"no id", reader + "<csnap>1</csnap><citems>FILE:a2VwdA==</citems>", false},
        {"broken id", reader + "<crid>Y2FyZC1pZA=</crid><csnap>1</csnap><citems>FILE:a2VwdA==</citems>", false},
        {"a CAN", reader + card + "<csnap>1</csnap><citems>FILE:a2VwdA==,CAN_VERIFIED:MTIzNDU2</citems>", false},
        {"the reader's entries do not read back",
         "<res>1</res><val>Zm9v</val><items>ITEM:YmFy</items><snap>1</snap>" + card +
             "<csnap>1</csnap><citems>FILE:a2VwdA==</citems>",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stand-in answers a card read asked of it without entries, after which the
        // client asks for none: each case starts afresh.
        MW_Cache::release();
        MW_Cache::ReadScope scope;
        SecureVector<unsigned char> value;
        service_->overrideNextBody(c.body);
        EXPECT_EQ(MW_Cache::get(kReader, sv("ITEM"), value, false), 0);
        const size_t asked = service_->requests().size();
        EXPECT_EQ(MW_Cache::get(kCard, sv("FILE"), value, false), 0);
        EXPECT_EQ(text(value), c.taken ? "kept" : "stored");
        EXPECT_EQ(service_->requests().size(), asked + (c.taken ? 0u : 1u));
    }
}

// The card is named under the reader only from what a scope's read of the reader brought:
// never with an exchange of its own, and not again when the reader names it already.
TEST_F(CacheTest, TheReadersCardIsNamedFromTheScopesReadAlone)
{
    const size_t before = service_->requests().size();
    MW_Cache::linkCardLater(kReader, "card-id");
    EXPECT_EQ(MW_Cache::laterWritesQueued(), 0u) << "no scope: nothing known, nothing written";
    EXPECT_EQ(service_->requests().size(), before);

    struct Case {
        const char* what;
        std::string items;
        size_t written;
    } cases[] = {
        {"named already", "ITEM:Zm9v,CARD_RID:Y2FyZC1pZA==", 0},
        {"another card named", "ITEM:Zm9v,CARD_RID:b3RoZXI=", 1},
        {"none named", "ITEM:Zm9v", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MW_Cache::release();
        MW_Cache::ReadScope scope;
        SecureVector<unsigned char> value;
        service_->overrideNextBody("<res>1</res><val>Zm9v</val><items>" + c.items + "</items><snap>1</snap>");
        ASSERT_EQ(MW_Cache::get(kReader, sv("ITEM"), value, false), 0);
        const size_t asked = service_->requests().size();
        MW_Cache::linkCardLater(kReader, "card-id");
        EXPECT_EQ(MW_Cache::laterWritesQueued(), c.written);
        EXPECT_EQ(service_->requests().size(), asked);
        ASSERT_TRUE(MW_Cache::flushLater(std::chrono::seconds(5)));
    }
    SecureVector<unsigned char> value;
    EXPECT_EQ(MW_Cache::get(kReader, sv("CARD_RID"), value, false), 0);
    EXPECT_EQ(text(value), "card-id");
}

TEST_F(CacheTest, RepliesForAnotherExchangeAreNotTaken)
{
    // Another connection id, another request number, an unreadable value: none is
    // this exchange's reply, so the wait runs out.
    for (Tamper how : {Tamper::OtherEncId, Tamper::OtherRequestNumber, Tamper::BadBase64}) {
        SCOPED_TRACE(static_cast<int>(how));
        MW_Cache::release();
        EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);
        shortWait();
        service_->tamperNextReply(how);
        unsigned long tries = 0;
        EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), MW_CACHE_NO_REPLY);
        MW_Cache::setReplyTimeout(std::chrono::seconds(10));
    }
}

TEST_F(CacheTest, TimeoutSwitchesTheClientOffForItsPause)
{
    shortWait();
    service_->setSilent(true);
    unsigned long tries = 7;
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), MW_CACHE_NO_REPLY);
    EXPECT_EQ(tries, 0u);
    EXPECT_TRUE(MW_Cache::isDisable());
    service_->setSilent(false);
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), MW_CACHE_DISABLED);
    EXPECT_EQ(MW_Cache::tryEnableCache(), 0);
    SecureVector<unsigned char> value = sv("kept");
    EXPECT_EQ(MW_Cache::get(kReader, sv("TRIES1"), value, false), MW_CACHE_DISABLED);
    EXPECT_EQ(text(value), "kept");
    EXPECT_EQ(MW_Cache::clear(kReader), MW_CACHE_DISABLED);
    EXPECT_EQ(service_->requests().size(), 0u);
}

TEST_F(CacheTest, AFailedQueueRestsThenAsksTheStoreAgain)
{
    // A long-running program that asked once while the store was silent (or not there
    // yet) finds it again after the pause; before it, nothing is sent.
    MW_Cache::setFailedQueueRest(std::chrono::milliseconds(300));
    shortWait();
    service_->setSilent(true);
    unsigned long tries = 7;
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), MW_CACHE_NO_REPLY);
    service_->setSilent(false);
    const size_t asked = service_->requests().size();
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), MW_CACHE_DISABLED);
    EXPECT_EQ(service_->requests().size(), asked);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    MW_Cache::setReplyTimeout(std::chrono::seconds(10));
    EXPECT_FALSE(MW_Cache::isDisable());
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), 0);
    EXPECT_EQ(tries, 3u);
    // Switched off by the caller: no pause ends it.
    MW_Cache::disableCache();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(MW_Cache::isDisable());
    EXPECT_EQ(MW_Cache::tryEnableCache(), 0);
}

TEST_F(CacheTest, SwitchedOffByTheCallerAndBackOn)
{
    MW_Cache::disableCache();
    EXPECT_TRUE(MW_Cache::isDisable());
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), MW_CACHE_DISABLED);
    SecureVector<unsigned char> can;
    EXPECT_EQ(MW_PasswordManager::getPassword(kReader, can, true), MW_PASSWORD_ERROR);
    EXPECT_EQ(MW_PasswordManager::setPassword(kReader, sv("1"), true), MW_PASSWORD_ERROR);
    EXPECT_EQ(MW_Cache::tryEnableCache(), 0);
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);
}

TEST_F(CacheTest, NoServiceCostsNoWait)
{
    service_.reset();
    MW_Cache::setReplyTimeout(std::chrono::hours(1));  // would hang the test if it were waited for
    unsigned long tries = 0;
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), MW_CACHE_NO_REPLY);
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), MW_CACHE_DISABLED);
}

// A child process's service: announces itself, then serves until told to quit (60 s
// at most). 2 when it could not start.
int serveUntilQuit(const TestCacheService& service, const char* readyName, const char* quitName)
{
    Counter quit(quitName);
    if (!service.ready() || !quit.ok()) return 2;
    nt::post(readyName, "");
    quit.waitFor(1, std::chrono::seconds(60));
    return 0;
}

// The rogue: a service of its own in another process that does not own the
// channel's bus name. It answers every request, and announces each answer.
int runRogue()
{
    TestCacheService rogue(false);
    rogue.setAnswerBlindly(true);
    rogue.announceReplies("kn_rogue_done");
    return serveUntilQuit(rogue, "kn_rogue_ready", "kn_rogue_quit");
}

TEST_F(CacheTest, RepliesFromAnotherProcessAreIgnored)
{
    Counter ready("kn_rogue_ready"), rogueReplies("kn_rogue_done");
    pid_t pid = spawnSelf({"--rogue"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ready.waitFor(1));
    // Our service answers only after the rogue has: the rogue's reply always comes first.
    service_->holdRepliesUntil("kn_rogue_done");

    SecureVector<unsigned char> value;
    for (int i = 0; i < 4; ++i) {
        std::string v = "value " + std::to_string(i);
        EXPECT_EQ(MW_Cache::set(kReader, sv("ITEM"), sv(v), false), 0);
        EXPECT_EQ(MW_Cache::get(kReader, sv("ITEM"), value, false), 0);
        EXPECT_EQ(text(value), v);
    }
    EXPECT_EQ(service_->setups(), 1);
    EXPECT_EQ(rogueReplies.count(), 9);  // the key agreement and eight exchanges
    nt::post("kn_rogue_quit", "");
    EXPECT_EQ(exitCode(pid), 0);
}

// Another process of the user that tries to take the channel's name: as a second
// service (2: it does not serve), then as any program may, asking the bus to replace
// the owner; 0 when the owner kept its name both times.
int runSquatter()
{
    {
        TestCacheService squatter;
        if (squatter.ready()) return 3;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return 4;
    const int r = sd_bus_request_name(bus, nt::ownerBusName("kelvanor_cache").c_str(),
                                      SD_BUS_NAME_REPLACE_EXISTING | SD_BUS_NAME_ALLOW_REPLACEMENT);
    sd_bus_flush_close_unref(bus);
    return r == -EEXIST ? 0 : 5;
}

TEST_F(CacheTest, ASecondServiceCannotTakeTheChannelsName)
{
    const std::string name = nt::ownerBusName("kelvanor_cache");
    ASSERT_EQ(nt::nameOwner(name), nt::uniqueName());
    pid_t pid = spawnSelf({"--squatter"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(exitCode(pid), 0);
    EXPECT_EQ(nt::nameOwner(name), nt::uniqueName());  // still ours, and the service goes on
    SecureVector<unsigned char> value;
    EXPECT_EQ(MW_Cache::set(kReader, sv("ITEM"), sv("kept"), false), 0);
    EXPECT_EQ(MW_Cache::get(kReader, sv("ITEM"), value, false), 0);
    EXPECT_EQ(text(value), "kept");
    EXPECT_EQ(service_->value(kReader, "ITEM"), "kept");

    // Once the owner has gone, the name is free for the next service.
    service_.reset();
    service_.reset(new TestCacheService());
    EXPECT_TRUE(service_->ready());
}

// A second client process: its own connection to the same service, while this
// process runs exchanges too. Each must take only its own replies.
int runClient(const char* reader, bool announce)
{
    MW_Cache::setReplyTimeout(std::chrono::seconds(10));
    SecureVector<unsigned char> value;
    for (int i = 0; i < 40; ++i) {
        std::string v = std::string(reader) + " " + std::to_string(i);
        if (MW_Cache::set(reader, sv("ITEM"), sv(v), false) != 0) return 3;
        if (i == 0 && announce) nt::post("kn_client_ready", "");  // connected: the parent starts now
        if (MW_Cache::get(reader, sv("ITEM"), value, false) != 0 || text(value) != v) return 4;
    }
    return 0;
}

TEST_F(CacheTest, TwoClientProcessesShareTheService)
{
    Counter ready("kn_client_ready");
    pid_t pid = spawnSelf({"--client", "Child Reader"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ready.waitFor(1));
    EXPECT_EQ(runClient("Parent Reader", false), 0);
    EXPECT_EQ(exitCode(pid), 0);
    EXPECT_EQ(service_->setups(), 2);
    EXPECT_EQ(service_->value("Child Reader", "ITEM"), "Child Reader 39");
}

TEST_F(CacheTest, AForkedChildMakesItsOwnConnection)
{
    ASSERT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);
    EXPECT_EQ(triesReadInAChild(3), 0);
    EXPECT_EQ(service_->setups(), 2);
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 2), 0);  // the parent's connection still works
}

// The key agreement started ahead is answered before any request and taken by the first
// one: one agreement for the lot. A forked child makes its own and leaves its parent's.
TEST_F(CacheTest, AChannelPreparedAheadServesTheFirstRequest)
{
    auto answered = [&](int setups) { return eventually([&] { return service_->setups() >= setups; }); };
    MW_Cache::prepareChannel();
    EXPECT_TRUE(answered(1));
    EXPECT_TRUE(service_->requests().empty());
    MW_Cache::prepareChannel();  // being set up: nothing more
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);
    MW_Cache::prepareChannel();  // up: nothing more
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 2), 0);
    EXPECT_EQ(service_->setups(), 1);
    EXPECT_EQ(service_->requests().size(), 2u);

    MW_Cache::release();
    MW_Cache::prepareChannel();
    EXPECT_TRUE(answered(2));
    EXPECT_EQ(triesReadInAChild(2), 0);
    EXPECT_EQ(service_->setups(), 3);
    unsigned long tries = 0;
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), 0);  // the parent's, answered long ago
    EXPECT_EQ(tries, 2u);
    EXPECT_EQ(service_->setups(), 3);
}

// The match rules the bus holds for a connection (its debug statistics); -1 when it
// cannot tell.
int matchRulesOf(const std::string& connection)
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return -1;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int rules = -1;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
                           "GetConnectionStats", &error, &reply, "s", connection.c_str()) >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
            const char* key = nullptr;
            uint32_t value = 0;
            if (sd_bus_message_read(reply, "s", &key) >= 0 && std::string(key) == "MatchRules" &&
                sd_bus_message_read(reply, "v", "u", &value) >= 0) {
                rules = static_cast<int>(value);
            } else {
                sd_bus_message_skip(reply, "v");
            }
            sd_bus_message_exit_container(reply);
        }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return rules;
}

// The answer to an agreement posted ahead comes on the subscription that then takes the
// first request's answer: one subscription to make and end, not two. It ends with that
// answer, or with the agreement when it goes wrong: afterwards the process's connection
// holds the match rules it held before, in every case.
TEST_F(CacheTest, TheFirstRequestTakesOverThePreparedAgreementsSubscriptionAndEndsIt)
{
    ASSERT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);
    const std::string client = service_->lastSender();
    const int before = matchRulesOf(client);
    ASSERT_GE(before, 0) << "the bus gives no statistics of " << client;
    const auto settled = [&] { return eventually([&] { return matchRulesOf(client) == before; }); };
    const std::vector<unsigned char> lowOrder(32, 0);
    for (const char* how : {"answered", "refused", "a low-order value", "no answer"}) {
        SCOPED_TRACE(how);
        MW_Cache::release();
        service_->setRefuseSetup(std::string(how) == "refused");
        service_->setSetupPublicValue(std::string(how) == "a low-order value" ? lowOrder : std::vector<unsigned char>());
        service_->setSilent(std::string(how) == "no answer");
        if (std::string(how) == "no answer") shortWait();
        MW_Cache::prepareChannel();
        unsigned long tries = 0;
        const int rv = MW_Cache::getTriesLeft(kReader, 1, tries);
        EXPECT_EQ(rv == 0, std::string(how) == "answered") << rv;
        EXPECT_EQ(service_->lastSender(), client);  // the same connection throughout
        EXPECT_TRUE(settled()) << matchRulesOf(client) << " match rules, " << before << " before";
    }
}

// The channel set up beside a card connection (mwshared::PrepareAhead) is up, on its one
// agreement, once the object has gone: on a thread of its own, or on the caller's when the
// host lets the library start none (then no thread is started at all). With the client
// switched off nothing is set up.
TEST_F(CacheTest, AChannelPreparedBesideTheCallerServesTheFirstRequest)
{
    auto answered = [&](int setups) { return eventually([&] { return service_->setups() >= setups; }); };
    int setups = 0;
    for (const bool threadsAllowed : {true, false}) {
        SCOPED_TRACE(threadsAllowed ? "threads allowed" : "no threads of the library's own");
        MW_Cache::release();
        MW_SCCrypto::allowWorkAhead(threadsAllowed);
        const size_t before = testkit::threadCount();
        {
            const mwshared::PrepareAhead ahead;
            if (!threadsAllowed) EXPECT_EQ(testkit::threadCount(), before);
        }
        MW_SCCrypto::allowWorkAhead(true);
        EXPECT_TRUE(answered(++setups));
        EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);
        EXPECT_EQ(service_->setups(), setups);
    }
    MW_Cache::release();
    MW_Cache::disableCache();
    { const mwshared::PrepareAhead ahead; }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(service_->setups(), setups);
    EXPECT_EQ(MW_Cache::tryEnableCache(), 0);
}

// An agreement started ahead whose answer never comes ends the first request as an
// unanswered one does; with no service at all it switches the client off at once.
TEST_F(CacheTest, APreparedChannelWithoutAnAnswer)
{
    shortWait();
    service_->setSilent(true);
    MW_Cache::prepareChannel();
    unsigned long tries = 7;
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), MW_CACHE_NO_REPLY);
    EXPECT_TRUE(MW_Cache::isDisable());
    MW_Cache::prepareChannel();  // switched off: nothing
    EXPECT_TRUE(MW_Cache::isDisable());

    MW_Cache::release();
    service_.reset();
    MW_Cache::setReplyTimeout(std::chrono::hours(1));  // would hang the test if it were waited for
    MW_Cache::prepareChannel();
    EXPECT_TRUE(MW_Cache::isDisable());
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), MW_CACHE_DISABLED);
}

// A fork while the writer's exchange holds the cache's lock: the host library's fork
// handlers wait for it to end, so the child does not start with the lock held by a thread
// it does not have (its first use of the cache hung for good).
TEST_F(CacheTest, AForkDuringAWriteLeavesTheChildAUsableCache)
{
    static std::once_flag handlers;
    std::call_once(handlers, [] {
        pthread_atfork([] { MW_Factory::holdForFork(); }, [] { MW_Factory::releaseAfterFork(false); },
                       [] { MW_Factory::releaseAfterFork(true); });
    });
    ASSERT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);
    const size_t sent = service_->requests().size();
    service_->holdRepliesUntil("kn_fork_release");
    MW_Cache::setTriesLeftLater(kReader, 2, 1);
    ASSERT_TRUE(eventually([&] { return service_->requests().size() > sent; })) << "the write never went";
    // The answer comes a moment after the fork began to wait for it; then the child's two
    // (its key agreement and its read).
    std::thread answer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int i = 0; i < 3; ++i) nt::post("kn_fork_release", "");
    });
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsigned long tries = 0;
        alarm(20);
        int rv = MW_Cache::getTriesLeft(kReader, 1, tries);
        _exit(rv == 0 && tries == 3 ? 0 : 10 - rv);
    }
    answer.join();
    EXPECT_EQ(exitCode(pid), 0);
    ASSERT_TRUE(MW_Cache::flushLater(std::chrono::seconds(10)));
    EXPECT_EQ(service_->value(kReader, "TRIES2"), std::string(1, '\x01'));
}

// A read posted ahead is answered while the caller does other work and taken by the read
// itself: one request. An exchange made in between takes its answer first and keeps it
// for the read; a read posted and never asked for is taken at the end, and the next
// exchange gets its own answer.
TEST_F(CacheTest, AReadPostedAheadIsTakenByTheRead)
{
    unsigned long tries = 0;
    ASSERT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), MW_CACHE_NOT_FOUND);  // the key agreement
    service_->put(kReader, "CARD_IS_READ", "1");
    service_->put(kReader, "TRIES1", std::string(1, '\x03'));
    size_t sent = service_->requests().size();
    const int replied = service_->replies();
    {
        MW_Cache::ReadAhead ahead(kReader, MW_Cache::kCardIsReadItem);
        EXPECT_TRUE(eventually([&] { return service_->replies() > replied; })) << "the store had no read to answer";
        EXPECT_EQ(MW_Cache::cardIsReadByTheMonitor(kReader), 0);
    }
    EXPECT_EQ(service_->requests().size(), sent + 1);

    {
        MW_Cache::ReadAhead ahead(kReader, MW_Cache::kCardIsReadItem);
        EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 2, 1), 0);
        EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), 0);
        EXPECT_EQ(tries, 3u);
        EXPECT_EQ(MW_Cache::cardIsReadByTheMonitor(kReader), 0);
    }
    EXPECT_EQ(service_->requests().size(), sent + 4);

    {
        MW_Cache::ReadAhead unused(kReader, MW_Cache::kCardIsReadItem);
    }
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 2, tries), 0);
    EXPECT_EQ(tries, 1u);
    EXPECT_EQ(service_->requests().size(), sent + 6);

    // No store: nothing is posted, the read tells as it would have.
    service_.reset();
    shortWait();
    {
        MW_Cache::ReadAhead ahead(kReader, MW_Cache::kCardIsReadItem);
        EXPECT_NE(MW_Cache::cardIsReadByTheMonitor(kReader), 0);
    }
}

// A read asked ahead while the channel's key agreement is unanswered posts nothing and
// waits for nothing, so the caller's card work goes on; the read itself then asks the store
// once the channel is up: one request.
TEST_F(CacheTest, AReadAheadDoesNotWaitForAChannelBeingSetUp)
{
    service_->put(kReader, "CARD_IS_READ", "1");
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "the store answers" : "the store does not answer the agreement");
        MW_Cache::release();
        service_->setSilent(!answered);
        MW_Cache::setReplyTimeout(std::chrono::seconds(answered ? 10 : 3));
        MW_Cache::prepareChannel();
        const size_t sent = service_->requests().size();
        const auto start = std::chrono::steady_clock::now();
        {
            MW_Cache::ReadAhead ahead(kReader, MW_Cache::kCardIsReadItem);
            // Well below the reply time-out the agreement's answer would be waited for.
            const auto waited = std::chrono::steady_clock::now() - start;
            EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 1000);
            if (answered) EXPECT_EQ(MW_Cache::cardIsReadByTheMonitor(kReader), 0);
        }
        if (answered) EXPECT_EQ(service_->requests().size(), sent + 1);
    }
}

TEST_F(CacheTest, ThreadsOfOneProcessAreServedOneAfterAnother)
{
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            SecureVector<unsigned char> value;
            std::string item = "ITEM_" + std::to_string(t);
            for (int i = 0; i < 10; ++i) {
                std::string v = std::to_string(t * 100 + i);
                if (MW_Cache::set(kReader, sv(item), sv(v), false) != 0) ++wrong;
                if (MW_Cache::get(kReader, sv(item), value, false) != 0 || text(value) != v) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(service_->setups(), 1);
}

// The flooder: another process of the user that sends replies' notifications from
// two connections as fast as the bus takes them, 32 MiB each and, between them, just
// below the size limit with thousands of keys, until it is stopped (60 s at most).
// The bus daemon buffers what the client has not read yet, up to its own limit, for
// the few seconds the test lasts.
int runFlood()
{
    std::string huge = "{";
    for (int i = 0; huge.size() < 32 * 1024 * 1024; ++i) huge += "\"k" + std::to_string(i) + "\":\"v\",";
    huge += "\"z\":\"\"}";
    std::string many = "{";
    for (int i = 0; many.size() < 90 * 1024; ++i) many += "\"k" + std::to_string(i) + "\":\"\",";
    many += "\"z\":\"\"}";
    std::atomic<bool> announced{false};
    auto flood = [&] {
        sd_bus* bus = nullptr;
        if (sd_bus_open_user(&bus) < 0) return;
        const char* unique = nullptr;
        if (sd_bus_get_unique_name(bus, &unique) >= 0) nt::post("kn_flood_connection", unique);
        auto emit = [&](const std::string& text) {
            return sd_bus_emit_signal(bus, "/org/kelvanor/Notify", "org.kelvanor.Notify", "Notification", "ss",
                                      "kelvanor_core", text.c_str()) >= 0 &&
                   sd_bus_flush(bus) >= 0;
        };
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (!emit(huge)) break;
            for (int i = 0; i < 16; ++i) emit(many);
            if (!announced.exchange(true)) nt::post("kn_flood_ready", "");
        }
        sd_bus_flush_close_unref(bus);
    };
    std::thread second(flood);
    flood();
    second.join();
    return 0;
}

// When the flooded client's work ended: its exit handlers (the queue's observer
// removed while the flood goes on) must be through within 10 s of it.
std::atomic<long long> g_workEndedMs{0};

long long monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A client under the flood: its call waits for a service that does not answer,
// and must end at its 3 s deadline; then the process exits, and its own exit
// handlers take no longer than 10 s (5 otherwise). What comes after them (the
// sanitizer's heap scan, the kernel's teardown) is the machine's, and only bounded
// by the parent's patience.
int runFloodedClient()
{
    // Registered before the library makes its objects, so it runs after their destructors.
    std::atexit([] {
        if (monotonicMs() - g_workEndedMs.load() > 10000) _exit(5);
    });
    MW_Cache::setReplyTimeout(std::chrono::seconds(3));
    auto start = std::chrono::steady_clock::now();
    unsigned long tries = 0;
    int rv = MW_Cache::getTriesLeft(kReader, 1, tries);
    auto took = std::chrono::steady_clock::now() - start;
    if (rv != MW_CACHE_NO_REPLY) return 3;
    if (took > std::chrono::seconds(10)) return 4;
    g_workEndedMs.store(monotonicMs());
    return 0;  // exit: the queue's observer is removed while the flood goes on
}

// Waits for a child at most `bound`; kills it when it overstays (-2).
int exitCodeWithin(pid_t pid, std::chrono::seconds bound)
{
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;
}

TEST_F(CacheTest, AFloodOfSignalsCannotStretchACallOrBlockTheExit)
{
    service_->setSilent(true);
    Counter ready("kn_flood_ready"), connections("kn_flood_connection");
    pid_t flood = spawnSelf({"--flood"});
    ASSERT_GT(flood, 0);
    // Generous: a sanitized child on a loaded machine takes long to start.
    ASSERT_TRUE(ready.waitFor(1, std::chrono::seconds(120)));
    ASSERT_TRUE(connections.waitFor(2, std::chrono::seconds(120)));
    pid_t client = spawnSelf({"--flooded-client"});
    ASSERT_GT(client, 0);
    // 3 is a wrong result, 4 a call longer than 10 s, 5 exit handlers longer than
    // 10 s, -2 a client that did not end at all.
    EXPECT_EQ(exitCodeWithin(client, std::chrono::seconds(120)), 0);
    kill(flood, SIGTERM);
    exitCodeWithin(flood, std::chrono::seconds(10));
    // The bus daemon still routes what the flooder had written before it died (on a
    // loaded machine for seconds), to whoever listens by then: the next test waits
    // until the daemon has worked it off and dropped the flooder's connections.
    for (const std::string& connection : connections.texts()) {
        for (int i = 0; i < 120 && !nt::nameOwner(connection).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(nt::nameOwner(connection), "") << connection;
    }
}

TEST_F(CacheTest, TheCanNeverReachesTheLog)
{
    char dir[] = "/tmp/kelvanor-cache-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    kelvanor::paths::setRoot(dir);
    std::string logs = kelvanor::paths::logsDir();
    ASSERT_EQ(std::system(("mkdir -p '" + logs + "'").c_str()), 0);
    MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS, ~0ULL);  // every category, detail lines included

    const std::string can = "482915";
    SecureVector<unsigned char> out;
    EXPECT_EQ(MW_PasswordManager::setPassword(kReader, sv(can), true), 0);
    EXPECT_EQ(MW_PasswordManager::getPassword(kReader, out, true), 0);
    EXPECT_EQ(MW_PasswordManager::setPassword(kReader, sv(can), false), 0);
    EXPECT_EQ(MW_Cache::existPassword(kReader, false), 0);
    service_->tamperNextReply(Tamper::CipherByte);
    EXPECT_EQ(MW_PasswordManager::getPassword(kReader, out, false), MW_PASSWORD_ERROR);
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);  // an exchange that is dumped
    shortWait();
    service_->setSilent(true);
    EXPECT_EQ(MW_PasswordManager::getPassword(kReader, out, true), MW_PASSWORD_ERROR);

    std::string log = testkit::logMessages(logs + "/spdlog.log");
    MW_Logger::reset();
    kelvanor::paths::setRoot("");
    EXPECT_EQ(std::system(("rm -rf '" + std::string(dir) + "'").c_str()), 0);

    EXPECT_NE(log.find("CACHE | SEND:"), std::string::npos);  // dumps were on
    EXPECT_NE(log.find("setTRIES1"), std::string::npos);
    EXPECT_NE(log.find("getPassword"), std::string::npos);
    for (const std::string& form :
         {can, std::string("NDgyOTE1"), std::string("343832393135"), std::string("34 38 32 39 31 35")}) {
        EXPECT_EQ(log.find(form), std::string::npos) << form;
    }
}

// The queue's owner checks, with this process playing the service of a channel: a
// reply counts only while its sender owns the channel's name, at the request and at
// the reply.
TEST(QueueTransport, RepliesOnlyFromTheCurrentOwnerOfTheChannelsName)
{
    const std::string channel = "kn_owner_channel", busName = nt::ownerBusName(channel);
    MW_QueueObjC queue("kn_owner_listen");
    ASSERT_FALSE(queue.isFailed());
    const std::string reply = "{\"a\":\"1\"}";
    struct Case {
        const char* what;
        bool ownsAtReply;
        int expected;
        std::chrono::milliseconds wait;  // never reached when the reply is taken
    } cases[] = {{"still the owner", true, 1, std::chrono::seconds(10)},
                 {"name given up before the reply", false, -1, std::chrono::milliseconds(500)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        queue.setReceiveTimeout(c.wait);
        ASSERT_TRUE(nt::requestName(busName));
        ASSERT_EQ(queue.send(channel.c_str(), sv("<q>1</q>")), 1);
        if (!c.ownsAtReply) nt::releaseName(busName);
        ASSERT_TRUE(nt::post("kn_owner_listen", reply));
        MW_QueueFields fields;
        EXPECT_EQ(queue.receive(fields), c.expected);
        nt::releaseName(busName);
    }
    // Nobody owns the name: nothing is even sent.
    EXPECT_EQ(queue.send(channel.c_str(), sv("<q>1</q>")), -1);
}

TEST(LocalStorage, IsSwitchedOff)
{
    MW_Bytes data{0x01, 0x02};
    MW_Bytes out{0x09};
    EXPECT_TRUE(MW_LocalStorage::isDisable());
    EXPECT_EQ(MW_LocalStorage::setObject("/tmp/kelvanor-ls", MW_Bytes{0x01}, data, MW_Bytes{0x02}, MW_Bytes{0x03}), -1);
    EXPECT_FALSE(MW_LocalStorage::exist("/tmp/kelvanor-ls", MW_Bytes{0x02}, MW_Bytes{0x03}));
    EXPECT_EQ(MW_LocalStorage::getObject("/tmp/kelvanor-ls", MW_Bytes{0x01}, out, MW_Bytes{0x02}, MW_Bytes{0x03}), -1);
    EXPECT_EQ(out, (MW_Bytes{0x09}));
    EXPECT_EQ(MW_LocalStorage::clear("/tmp/kelvanor-ls"), -1);
    EXPECT_EQ(MW_LocalStorage::getStorageDir("x"), "");
    EXPECT_TRUE(MW_LocalStorage::createDir("/tmp/kelvanor-ls"));
    EXPECT_NE(access("/tmp/kelvanor-ls", F_OK), 0);
}

TEST(LocalStorage, ObjectFileNameIsTheDigestOfSecondThenFirst)
{
    // SHA-256("abc"), the FIPS 180-2 example, from "c" and "ab".
    EXPECT_EQ(MW_LocalStorage::getObjectFileName(MW_Bytes(1UL, "c"), MW_Bytes(2UL, "ab")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.data");
    EXPECT_NE(MW_LocalStorage::getObjectFileName(MW_Bytes(2UL, "ab"), MW_Bytes(1UL, "c")),
              MW_LocalStorage::getObjectFileName(MW_Bytes(1UL, "c"), MW_Bytes(2UL, "ab")));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--rogue") return runRogue();
    if (argc > 1 && std::string(argv[1]) == "--flood") return runFlood();
    if (argc > 1 && std::string(argv[1]) == "--squatter") return runSquatter();
    if (argc > 1 && std::string(argv[1]) == "--flooded-client") return runFloodedClient();
    if (argc > 2 && std::string(argv[1]) == "--client") return runClient(argv[2], true);
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    g_self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
