// The card library's own cache client (MW_Cache, MW_PasswordManager) against the real
// store in a process of its own (kelvanor-monitor-store) on this test's session bus,
// and the attacks another process of the session can try on the channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QByteArray>

#include "cache.h"
#include "child_process.h"
#include "crypto.h"
#include "notify/notify.h"
#include "passwordmanager.h"
#include "testkit.h"

namespace nt = kelvanor::notify;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kReader = "Virtual PCD 00 00";
const char* const kCan = "271828";  // must never show on the bus in clear
// Two identical readers: names that agree in their first 64 characters.
const std::string kLongA = "ACS ACR1252 Dual Reader [ACR1252 Dual Reader PICC] 01 00 0000000 00 00";
const std::string kLongB = "ACS ACR1252 Dual Reader [ACR1252 Dual Reader PICC] 01 00 0000000 01 00";

SecureVector<unsigned char> sv(const std::string& s)
{
    SecureVector<unsigned char> out;
    out.append(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return out;
}

std::string str(const SecureVector<unsigned char>& v)
{
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// Notifications of one name as they pass, for the tests that replay or count.
struct Tap {
    explicit Tap(const std::string& name)
    {
        token = nt::observe(name, [this](const nt::Notification& n) {
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(n.text);
        });
    }
    ~Tap() { nt::remove(token); }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
    // What passed up to and without `text`, once it passed (the dispatch thread hands the
    // notifications on in the order the bus delivered them); empty after 5 s without it.
    std::vector<std::string> before(const std::string& text)
    {
        for (int i = 0; i < 500; ++i) {
            const std::vector<std::string> seen = all();
            const auto at = std::find(seen.begin(), seen.end(), text);
            if (at != seen.end()) return std::vector<std::string>(seen.begin(), at);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }
    nt::Token token = 0;
    std::mutex mutex;
    std::vector<std::string> texts;
};

std::string selfPath;
Child capture;  // dbus-monitor over the whole run
std::string captureFile;

// dbus-monitor's first message (its own NameAcquired) says it is capturing: up to 20 s.
bool captureListening()
{
    for (int i = 0; i < 400; ++i) {
        const testkit::Bytes raw = testkit::readFile(captureFile);
        if (std::string(raw.begin(), raw.end()).find("NameAcquired") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class StoreBus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        captureFile = testkit::freshDir("monitor-bus") + "/dbus-monitor.txt";
        // The capture runs before the store starts and until the last test.
        const std::string cmd = "exec dbus-monitor --session > '" + captureFile + "' 2>&1";
        capture.start({"/bin/sh", "-c", cmd});
        ASSERT_TRUE(captureListening()) << "dbus-monitor never started";
        ASSERT_TRUE(store.start({MONITOR_STORE, "--card-read", kReader}));
        ASSERT_TRUE(store.waitFor("ready\n")) << store.seen;
    }
    static void TearDownTestSuite()
    {
        store.stop();
        capture.stop();
    }
    void SetUp() override
    {
        MW_Cache::release();  // each test sets up a connection of its own
        MW_Cache::clear(kReader);
        MW_Cache::clear(kLongA.c_str());
        MW_Cache::clear(kLongB.c_str());
    }
    static Child store;
};
Child StoreBus::store;

}  // namespace

TEST_F(StoreBus, TheLibrarysClientAgainstTheStore)
{
    SecureVector<unsigned char> v;
    // The monitor marked the card read when it started (--card-read).
    MW_Cache::release();
    EXPECT_EQ(MW_Cache::cardIsReadByTheMonitor(kReader), -4) << "SetUp cleared the reader";

    struct Step {
        const char* what;
        std::function<int()> call;
        int rv;
    } steps[] = {
        {"set", [] { return MW_Cache::set(kReader, sv("3F005015"), sv("file bytes"), false); }, 0},
        {"get", [&] { return MW_Cache::get(kReader, sv("3F005015"), v, false); }, 0},
        {"get absent", [&] { return MW_Cache::get(kReader, sv("3F005016"), v, false); }, -4},
        {"set hex key", [] { return MW_Cache::set(kReader, sv("\x3F\x00"), sv("mf"), true); }, 0},
        {"get hex key", [&] { return MW_Cache::get(kReader, sv("\x3F\x00"), v, true); }, 0},
        {"del", [] { return MW_Cache::remove(kReader, sv("3F005015"), false); }, 0},
        {"get after del", [&] { return MW_Cache::get(kReader, sv("3F005015"), v, false); }, -4},
        {"tries", [] { return MW_Cache::setTriesLeft(kReader, 129, 300); }, 0},
        {"fail", [] { return MW_Cache::connectionFailed(kReader); }, 0},
        {"notallow", [] { return MW_Cache::operationNotAllow(kReader); }, 0},
        {"clr", [] { return MW_Cache::clear(kReader); }, 0},
        {"get after clr", [&] { return MW_Cache::get(kReader, sv("\x3F\x00"), v, true); }, -4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.call(), s.rv);
        if (std::string(s.what) == "get") {
            EXPECT_EQ(str(v), "file bytes");
        }
        if (std::string(s.what) == "get hex key") {
            EXPECT_EQ(str(v), "mf");
        }
        if (std::string(s.what) == "tries") {
            unsigned long tries = 0;
            EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 129, tries), 0);
            EXPECT_EQ(tries, 44u);
        }
    }
    EXPECT_TRUE(store.waitFor("message Błąd w komunikacji czytnika z kartą")) << store.seen;
    EXPECT_TRUE(store.waitFor("message Czytnik nie spełnia wymagań")) << store.seen;
}

TEST_F(StoreBus, ValueLimitActivationAndLongReaderNames)
{
    SecureVector<unsigned char> v;
    const std::string big(30000, 'b');
    EXPECT_EQ(MW_Cache::set(kReader, sv("BIG"), sv(big), false), 0);
    EXPECT_EQ(MW_Cache::get(kReader, sv("BIG"), v, false), 0);
    EXPECT_EQ(str(v), big);
    EXPECT_EQ(MW_Cache::set(kReader, sv("BIG"), sv(big + "c"), false), -1);
    EXPECT_EQ(MW_Cache::get(kReader, sv("BIG"), v, false), 0);
    EXPECT_EQ(str(v), big) << "a refused write leaves the value";
    {
        // The largest value with the reader's other entries still fits one answer.
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(MW_Cache::set(kReader, sv("F" + std::to_string(i)), sv(std::string(900, 'f')), false), 0);
        MW_Cache::ReadScope scope;
        EXPECT_EQ(MW_Cache::get(kReader, sv("BIG"), v, false), 0);
        EXPECT_EQ(str(v), big);
        EXPECT_EQ(MW_Cache::get(kReader, sv("F39"), v, false), 0);
        EXPECT_EQ(str(v), std::string(900, 'f'));
    }

    EXPECT_EQ(MW_Cache::exist(kReader, sv("CARD_NOT_ACTIVATED"), false), -4);
    EXPECT_EQ(MW_Cache::setActiveStatus(kReader, 1, true), 0);
    EXPECT_EQ(MW_Cache::exist(kReader, sv("CARD_NOT_ACTIVATED"), false), -4);
    EXPECT_EQ(MW_Cache::setActiveStatus(kReader, 2, false), 0);
    EXPECT_EQ(MW_Cache::get(kReader, sv("CARD_NOT_ACTIVATED"), v, false), 0);
    EXPECT_EQ(str(v), "true");
    bool active = true;
    EXPECT_EQ(MW_Cache::getActiveStatus(kReader, 2, active), 0);
    EXPECT_FALSE(active);

    ASSERT_EQ(kLongA.substr(0, 64), kLongB.substr(0, 64));
    EXPECT_EQ(MW_Cache::setTriesLeft(kLongA.c_str(), 1, 3), 0);
    EXPECT_EQ(MW_Cache::setTriesLeft(kLongB.c_str(), 1, 1), 0);
    unsigned long a = 0, b = 0;
    EXPECT_EQ(MW_Cache::getTriesLeft(kLongA.c_str(), 1, a), 0);
    EXPECT_EQ(MW_Cache::getTriesLeft(kLongB.c_str(), 1, b), 0);
    EXPECT_EQ(a, 3u);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(MW_Cache::clear(kLongA.c_str()), 0);
    EXPECT_EQ(MW_Cache::getTriesLeft(kLongA.c_str(), 1, a), -4);
    EXPECT_EQ(MW_Cache::getTriesLeft(kLongB.c_str(), 1, b), 0);
}

TEST_F(StoreBus, TheCanInsideSealedSessionsOnly)
{
    SecureVector<unsigned char> out;
    EXPECT_EQ(MW_PasswordManager::setPassword(kReader, sv(kCan), true), 0);
    EXPECT_EQ(MW_PasswordManager::getPassword(kReader, out, true), 0);
    EXPECT_EQ(str(out), kCan);
    EXPECT_EQ(MW_PasswordManager::setPassword(kReader, sv(kCan), false), 0);
    EXPECT_EQ(MW_PasswordManager::getPassword(kReader, out, false), 0);
    EXPECT_EQ(str(out), kCan);
}

TEST_F(StoreBus, PlainRequestsAndSetCanVerifiedFromTheBusChangeNothing)
{
    const std::string rid64 = QByteArray(kReader).toBase64().toStdString();
    const std::string can64 = QByteArray("999999").toBase64().toStdString();
    const std::string plains[] = {
        // the application message, and the cache item in clear (both the framework's and the
        // card library's forms)
        R"({"from":"kelvanor_core","to":"kelvanor_cache","rid":")" + std::string(kReader) +
            R"(","setCanVerified":"999999"})",
        R"({"from":"kelvanor_core","to":"kelvanor_cache","rid":")" + rid64 + R"(","setCAN_VERIFIED":")" + can64 +
            R"("})",
        R"({"xml":"BASE64)" +
            QByteArray(
                ("<from>kelvanor_core</from><rid>" + rid64 + "</rid><setCAN_VERIFIED>" + can64 + "</setCAN_VERIFIED>")
                    .c_str())
                .toBase64()
                .toStdString() +
            R"("})",
    };
    Tap replies("kelvanor_core");
    for (const std::string& text : plains) ASSERT_TRUE(nt::post("kelvanor_cache", text));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(replies.all().empty()) << "a plain request got an answer";
    EXPECT_EQ(MW_Cache::existPassword(kReader, false), -4);
}

TEST_F(StoreBus, AReplayedSealedRequestIsRefused)
{
    Tap requests("kelvanor_cache");
    ASSERT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);
    // The store answered it; this process's own observer may not have been handed it yet: a
    // mark posted after it passes behind it (the store drops text it cannot read).
    ASSERT_TRUE(nt::post("kelvanor_cache", "mark"));
    const auto seen = requests.before("mark");
    ASSERT_FALSE(seen.empty());
    const std::string recorded = seen.back();  // the sealed "set TRIES1 = 3"
    ASSERT_EQ(MW_Cache::setTriesLeft(kReader, 1, 2), 0);

    Tap replies("kelvanor_core");
    ASSERT_TRUE(nt::post("kelvanor_cache", recorded));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(replies.all().empty()) << "the replay was answered";
    unsigned long tries = 0;
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), 0);
    EXPECT_EQ(tries, 2u) << "the replay changed the store";
}

// Another client of the store: one write, in a process of its own.
int runWrite(const char* item, const char* value)
{
    return MW_Cache::set(kReader, sv(item), sv(value), false) == 0 ? 0 : 1;
}

int writeInAnotherProcess(const char* item, const char* value)
{
    Child writer;
    if (!writer.start({selfPath, "--write", item, value})) return -1;
    int status = 0;
    waitpid(writer.pid, &status, 0);
    writer.pid = -1;
    close(writer.out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The reads of one scope come in one exchange: the first brings the reader's entries
// and the others are answered from them (a CAN excepted, always asked). What came ends
// with the scope: another process's write made meanwhile is read after it, and by a
// process forked within it; this process's own write in the scope is read at once (its
// reads go to the store again).
TEST_F(StoreBus, TheReadsOfAScopeComeInOneExchange)
{
    ASSERT_EQ(MW_Cache::set(kReader, sv("3F005015"), sv("file"), false), 0);
    ASSERT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);
    ASSERT_EQ(MW_Cache::setActiveStatus(kReader, 1, true), 0);
    ASSERT_EQ(MW_PasswordManager::setPassword(kReader, sv(kCan), false), 0);
    Tap requests("kelvanor_cache");
    auto asked = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the tap sees them after the store
        return requests.all().size();
    };
    SecureVector<unsigned char> v;
    unsigned long tries = 0;
    bool active = false;
    {
        MW_Cache::ReadScope scope;
        EXPECT_EQ(MW_Cache::get(kReader, sv("3F005015"), v, false), 0);
        EXPECT_EQ(str(v), "file");
        EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), 0);
        EXPECT_EQ(tries, 3u);
        EXPECT_EQ(MW_Cache::getActiveStatus(kReader, 1, active), 0);
        EXPECT_TRUE(active);
        EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 2, tries), MW_CACHE_NOT_FOUND);
        EXPECT_EQ(MW_Cache::exist(kReader, sv("3F005016"), false), MW_CACHE_NOT_FOUND);
        EXPECT_EQ(asked(), 1u) << "five reads, one exchange";
        EXPECT_EQ(MW_Cache::snapshotsHeld(), 1u);
        EXPECT_EQ(MW_PasswordManager::getPassword(kReader, v, false), 0);
        EXPECT_EQ(str(v), kCan);
        EXPECT_EQ(asked(), 2u) << "the CAN is asked of the store";

        EXPECT_EQ(writeInAnotherProcess("TRIES1", "\x01"), 0);
        EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), 0);
        EXPECT_EQ(tries, 3u) << "within the scope: what came at its start";
        // A process forked within the scope reads the store, not what its parent holds.
        const pid_t child = fork();
        if (child == 0) {
            unsigned long seen = 0;
            const int rv = MW_Cache::getTriesLeft(kReader, 1, seen);
            _exit(rv == 0 && seen == 1 ? 0 : 10 + static_cast<int>(seen));
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the forked process read " << status;
    }
    EXPECT_EQ(MW_Cache::snapshotsHeld(), 0u);
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), 0);
    EXPECT_EQ(tries, 1u) << "after the scope: the other process's write";

    MW_Cache::ReadScope scope;
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), 0);
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 2), 0);
    EXPECT_EQ(MW_Cache::snapshotsHeld(), 0u);
    const size_t before = asked();
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), 0);
    EXPECT_EQ(tries, 2u) << "this process's own write";
    EXPECT_EQ(MW_Cache::get(kReader, sv("3F005015"), v, false), 0);
    EXPECT_EQ(asked(), before + 2) << "after its own write the scope's reads ask the store";
}

// The flooder: 1000 key agreements, each under a new session id, as fast as it can post.
int runFlood()
{
    Crypto crypto;
    QByteArray id, A;
    if (!crypto.beginAgreement(id, A)) return 1;
    const std::string a64 = A.toBase64().toStdString();
    for (int i = 0; i < 1000; ++i) {
        QByteArray fresh = Crypto::randomKey().left(Crypto::kIdLength);
        const std::string text = R"({"from":"kelvanor_flood/req)" + std::to_string(i) +
                                 R"(","to":"kelvanor_cache","encID":")" + fresh.toBase64().toStdString() +
                                 R"(","A":")" + a64 + R"("})";
        if (!nt::post("kelvanor_cache", text)) return 2;
    }
    std::printf("posted\n");
    std::fflush(stdout);
    return 0;
}

TEST_F(StoreBus, AFloodOfSetUpsLeavesALegitimateRequestAnswered)
{
    Tap answers("kelvanor_flood/req0");
    Child flood;
    ASSERT_TRUE(flood.start({selfPath, "--flood"}));
    ASSERT_TRUE(flood.waitFor("posted\n", std::chrono::seconds(60))) << flood.seen;
    EXPECT_EQ(flood.stop(0), 0);
    // A new client of its own session (the library's 3 s wait per reply stands).
    const auto start = Clock::now();
    EXPECT_EQ(MW_Cache::setTriesLeft(kReader, 1, 3), 0);
    unsigned long tries = 0;
    EXPECT_EQ(MW_Cache::getTriesLeft(kReader, 1, tries), 0);
    EXPECT_EQ(tries, 3u);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::printf("legitimate client after the flood: %lld ms\n", static_cast<long long>(ms));
    // And the store still runs.
    EXPECT_EQ(kill(store.pid, 0), 0);
}

// Last: the capture of the whole run.
TEST_F(StoreBus, NoCanInAnyMessageOfTheRun)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const testkit::Bytes raw = testkit::readFile(captureFile);
    const std::string text(raw.begin(), raw.end());
    ASSERT_NE(text.find("kelvanor_cache"), std::string::npos) << "the capture saw no cache traffic";
    // What the messages carry, without dbus-monitor's header lines: their times, serials
    // and PIDs are digits in which six given ones turn up by chance ("time=...271828").
    std::string bodies;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t first = line.find_first_not_of(' ');
        const std::string start = first == std::string::npos ? "" : line.substr(first);
        const bool header = start.rfind("signal time=", 0) == 0 || start.rfind("method call time=", 0) == 0 ||
                            start.rfind("method return time=", 0) == 0 || start.rfind("error time=", 0) == 0;
        if (!header) bodies += line + "\n";
    }
    EXPECT_EQ(bodies.find(kCan), std::string::npos);
    EXPECT_EQ(bodies.find(QByteArray(kCan).toBase64().toStdString()), std::string::npos);
}

int main(int argc, char** argv)
{
    selfPath = argv[0];
    if (argc > 1 && std::string(argv[1]) == "--flood") return runFlood();
    if (argc > 3 && std::string(argv[1]) == "--write") return runWrite(argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
