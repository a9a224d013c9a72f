// The built module under load while its card is taken out and put back, over the rig's pcscd
// with the ZARN contact card in the first vpcd reader (no card-state store). A run is a process
// of this program: it puts the card in, loads the module, gives the card's Non-Qualified token
// an EC and an RSA key and opens 18 sessions on it, three for each of six threads, logged in.
// The threads find a private key and sign with it (ECDSA and RSA-PSS by turns) on their
// sessions without a pause, while the run takes the card out and puts it back, again and again.
// Every session of the card that went ends: a call on it answers CKR_DEVICE_REMOVED or
// CKR_SESSION_HANDLE_INVALID, and its thread opens a new one on the card that came back and
// logs in. A session that lives on, a call that finds the token logged out (a search that finds
// no private key, CKR_USER_NOT_LOGGED_IN) or a signature of an old session on the card that
// came back fails the test. It runs twice: with logging on and, with KELVANOR_TEST_LOGGING=off,
// logging off.
//
// By hand, on the rig (tests/rig/pcscd-rig.sh start) with XDG_DATA_HOME naming a data folder:
//   <this program> --run REMOVALS IN_MS OUT_MS [MODULE]
// one line per removal; MODULE is another build of the module (one of an older commit, say).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cryptoki.h"
#include "pcsc_client.h"
#include "plugged_card.h"
#include "testkit.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 6;
constexpr int kSessionsPerThread = 3;
constexpr int kSessions = kThreads * kSessionsPerThread;
constexpr CK_BYTE kEcId = 0x01, kRsaId = 0x02;

// The shape the test runs: ten removals, the card in for 2.5 s and out for 1.5 s after pcscd saw it
// go (pcscd sees a card come or go within half a second), and the limit of a run.
constexpr int kRemovals = 10;
constexpr auto kCardIn = 2500ms;
constexpr auto kCardOut = 1500ms;
constexpr auto kRunLimit = 240s;

// ---- a run ----

CK_FUNCTION_LIST_PTR p11 = nullptr;
std::string g_pin;

// What a session open when a removal began met after it.
struct Seen {
    bool open = false;         // open when the removal began
    CK_RV end = CKR_OK;        // CKR_DEVICE_REMOVED or CKR_SESSION_HANDLE_INVALID once it ended
    bool loggedOut = false;    // a call on it found the token logged out
    bool workedAfter = false;  // a signature on it went through once the card was back
};

struct Session {
    CK_SESSION_HANDLE handle = 0;  // 0: ended, a new one to be opened
    bool rsa = false;
    int openedAfter = 0;  // the removals begun before it was opened
};

// What the threads and the card's side share, under `m`.
struct Shared {
    std::mutex m;
    std::condition_variable cv;
    int removals = 0;  // begun
    bool cardIn = true;
    bool stop = false;
    std::vector<Session> sessions = std::vector<Session>(kSessions);
    // For each removal, each session as it was then.
    std::vector<std::vector<Seen>> seen;
    // Sessions opened since the last removal began that ended, or found the token logged out.
    unsigned long endedFresh = 0, loggedOutFresh = 0;
    unsigned long rounds = 0, signatures = 0, reopenFailures = 0;
    // Other answers, by code and whether the card was in.
    std::map<std::pair<CK_RV, bool>, unsigned long> others;
};

bool labelHas(const CK_UTF8CHAR* label, const char* word)
{
    return std::string(reinterpret_cast<const char*>(label), 32).find(word) != std::string::npos;
}

// A new session on the card's Non-Qualified token (found by a listing), logged in.
CK_RV openSession(CK_SESSION_HANDLE& h)
{
    CK_SLOT_ID slots[64];
    CK_ULONG n = 64;
    CK_RV rv = p11->C_GetSlotList(CK_TRUE, slots, &n);
    if (rv != CKR_OK) return rv;
    rv = CKR_TOKEN_NOT_PRESENT;
    for (CK_ULONG i = 0; i < n && rv == CKR_TOKEN_NOT_PRESENT; ++i) {
        CK_TOKEN_INFO info;
        if (p11->C_GetTokenInfo(slots[i], &info) == CKR_OK && labelHas(info.label, "Non-Qualified"))
            rv = p11->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
    }
    if (rv != CKR_OK) return rv;
    std::string pin = g_pin;
    rv = p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    if (rv == CKR_USER_ALREADY_LOGGED_IN) return CKR_OK;
    if (rv != CKR_OK) p11->C_CloseSession(h);
    return rv;
}

CK_RV generateKeys(CK_SESSION_HANDLE h)
{
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE ecId = kEcId, rsaId = kRsaId;
    CK_ULONG bits = 2048;
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE ecPub[] = {
        {CKA_EC_PARAMS, p256, sizeof p256}, {CKA_VERIFY, &yes, 1}, {CKA_TOKEN, &yes, 1}, {CKA_ID, &ecId, 1}};
    CK_ATTRIBUTE ecPriv[] = {{CKA_SIGN, &yes, 1}, {CKA_TOKEN, &yes, 1}, {CKA_ID, &ecId, 1}};
    CK_RV rv = p11->C_GenerateKeyPair(h, &ec, ecPub, 4, ecPriv, 3, &pub, &priv);
    if (rv != CKR_OK) return rv;
    CK_MECHANISM rsa{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE rsaPub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                             {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                             {CKA_VERIFY, &yes, 1},
                             {CKA_TOKEN, &yes, 1},
                             {CKA_ID, &rsaId, 1}};
    CK_ATTRIBUTE rsaPriv[] = {{CKA_SIGN, &yes, 1}, {CKA_TOKEN, &yes, 1}, {CKA_ID, &rsaId, 1}};
    return p11->C_GenerateKeyPair(h, &rsa, rsaPub, 5, rsaPriv, 3, &pub, &priv);
}

enum class Outcome { Signed, Ended, LoggedOut, Other };

// One round on a session: a search for its private key and a signature with it.
Outcome findAndSign(const Session& s, CK_RV& rv)
{
    const auto judged = [&rv] {
        if (rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_HANDLE_INVALID) return Outcome::Ended;
        return rv == CKR_USER_NOT_LOGGED_IN ? Outcome::LoggedOut : Outcome::Other;
    };
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_BYTE id = s.rsa ? kRsaId : kEcId;
    CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &privateKey, sizeof privateKey}, {CKA_ID, &id, 1}};
    if ((rv = p11->C_FindObjectsInit(s.handle, wanted, 2)) != CKR_OK) return judged();
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG n = 0;
    rv = p11->C_FindObjects(s.handle, &key, 1, &n);
    const CK_RV final = p11->C_FindObjectsFinal(s.handle);
    if (rv == CKR_OK) rv = final;
    if (rv != CKR_OK) return judged();
    if (n == 0) return Outcome::LoggedOut;  // the private key is not shown: nobody is logged in
    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_MECHANISM mechanism =
        s.rsa ? CK_MECHANISM{CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss} : CK_MECHANISM{CKM_ECDSA_SHA256, nullptr, 0};
    if ((rv = p11->C_SignInit(s.handle, &mechanism, key)) != CKR_OK) return judged();
    CK_BYTE data[] = "signed while the card comes and goes";
    CK_BYTE signature[512];
    CK_ULONG length = sizeof signature;
    if ((rv = p11->C_Sign(s.handle, data, sizeof data, signature, &length)) != CKR_OK) return judged();
    return Outcome::Signed;
}

void worker(Shared& shared, int thread)
{
    for (unsigned long round = 0;; ++round) {
        const size_t index = static_cast<size_t>(thread * kSessionsPerThread) + round % kSessionsPerThread;
        Session s;
        {
            std::unique_lock<std::mutex> lock(shared.m);
            if (shared.stop) return;
            s = shared.sessions[index];
            if (s.handle == 0) {
                // Ended: a new session once the card is back.
                shared.cv.wait(lock, [&] { return shared.stop || shared.cardIn; });
                if (shared.stop) return;
                s.openedAfter = shared.removals;
            }
        }
        if (s.handle == 0) {
            CK_SESSION_HANDLE h = 0;
            const CK_RV rv = openSession(h);
            std::lock_guard<std::mutex> lock(shared.m);
            if (rv != CKR_OK) {
                ++shared.reopenFailures;
                std::this_thread::sleep_for(20ms);
                continue;
            }
            shared.sessions[index].handle = h;
            shared.sessions[index].openedAfter = s.openedAfter;
            continue;
        }
        CK_RV rv = CKR_OK;
        const Outcome outcome = findAndSign(s, rv);
        std::lock_guard<std::mutex> lock(shared.m);
        ++shared.rounds;
        // The last removal begun since the session was opened is the one the round answers for.
        Seen* seen =
            shared.removals > s.openedAfter ? &shared.seen[static_cast<size_t>(shared.removals - 1)][index] : nullptr;
        switch (outcome) {
            case Outcome::Signed:
                ++shared.signatures;
                if (seen && shared.cardIn) seen->workedAfter = true;
                break;
            case Outcome::Ended:
                if (seen)
                    seen->end = rv;
                else
                    ++shared.endedFresh;
                shared.sessions[index].handle = 0;
                break;
            case Outcome::LoggedOut:
                if (seen)
                    seen->loggedOut = true;
                else
                    ++shared.loggedOutFresh;
                break;
            case Outcome::Other: ++shared.others[{rv, shared.cardIn}]; break;
        }
    }
}

int runMain(int argc, char** argv)
{
    if (argc < 5) return 2;
    const int removals = std::atoi(argv[2]);
    const auto cardIn = std::chrono::milliseconds(std::atol(argv[3]));
    const auto cardOut = std::chrono::milliseconds(std::atol(argv[4]));
    const char* modulePath = argc > 5 ? argv[5] : KELVANOR_PKCS11_MODULE;
    if (removals <= 0) return 2;
    const auto began = Clock::now();

    const std::string reader = rig::readerForPort(kPort);
    if (reader.empty()) return 3;
    const vcard::zarn::Config config;
    g_pin = config.pinNonQualified;
    PluggedCard card(config);
    if (!card.plugIn(reader)) {
        std::printf("no card: %s\n", card.state.c_str());
        return 3;
    }
    void* module = dlopen(modulePath, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::printf("no module: %s\n", dlerror());
        return 3;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    if (!getList || getList(&p11) != CKR_OK) return 3;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    if (p11->C_Initialize(&args) != CKR_OK) return 4;

    Shared shared;
    shared.seen.assign(static_cast<size_t>(removals), std::vector<Seen>(kSessions));
    for (size_t i = 0; i < shared.sessions.size(); ++i) {
        Session& s = shared.sessions[i];
        s.rsa = i % 2 == 1;
        CK_RV rv = openSession(s.handle);
        if (rv == CKR_OK && i == 0) rv = generateKeys(s.handle);
        if (rv != CKR_OK) {
            std::printf("session %zu: CKR 0x%lx\n", i, static_cast<unsigned long>(rv));
            return 5;
        }
    }
    std::printf("sessions %d\n", kSessions);
    std::fflush(stdout);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, std::ref(shared), t);
    // The card: in for `cardIn`, then out for `cardOut`, `removals` times, and in once more.
    for (int r = 0; r < removals; ++r) {
        std::this_thread::sleep_for(cardIn);
        {
            std::lock_guard<std::mutex> lock(shared.m);
            for (size_t i = 0; i < shared.sessions.size(); ++i)
                shared.seen[static_cast<size_t>(r)][i].open = shared.sessions[i].handle != 0;
            shared.removals = r + 1;
            shared.cardIn = false;
        }
        const long events = readerEvents(reader);
        card.card.remove();
        const bool seenOut = waitForEventAfter(reader, events, 10s);
        std::this_thread::sleep_for(cardOut);
        card.card.insert();
        const bool seenIn = card.link->waitForPowerUp(20s) && rig::waitForCard(reader, true, 10s);
        if (!seenOut || !seenIn) {
            std::printf("removal %d: the reader did not see the card %s\n", r + 1, seenOut ? "come back" : "go");
            break;
        }
        {
            std::lock_guard<std::mutex> lock(shared.m);
            shared.cardIn = true;
        }
        shared.cv.notify_all();
    }
    std::this_thread::sleep_for(cardIn);
    {
        std::lock_guard<std::mutex> lock(shared.m);
        shared.stop = true;
    }
    shared.cv.notify_all();
    for (std::thread& t : threads) t.join();

    for (int r = 0; r < shared.removals; ++r) {
        int open = 0, removed = 0, invalid = 0, loggedOut = 0, worked = 0;
        for (const Seen& s : shared.seen[static_cast<size_t>(r)]) {
            if (!s.open) continue;
            ++open;
            removed += s.end == CKR_DEVICE_REMOVED;
            invalid += s.end == CKR_SESSION_HANDLE_INVALID;
            loggedOut += s.loggedOut;
            worked += s.workedAfter;
        }
        std::printf("removal %d open %d removed %d invalid %d outlived %d logged-out %d signed-after %d\n", r + 1, open,
                    removed, invalid, open - removed - invalid, loggedOut, worked);
    }
    std::printf("rounds %lu signatures %lu reopen-failures %lu ended-fresh %lu logged-out-fresh %lu\n", shared.rounds,
                shared.signatures, shared.reopenFailures, shared.endedFresh, shared.loggedOutFresh);
    for (const auto& other : shared.others)
        std::printf("other 0x%lx %s %lu\n", static_cast<unsigned long>(other.first.first),
                    other.first.second ? "in" : "out", other.second);
    const CK_RV finalized = p11->C_Finalize(nullptr);
    if (finalized != CKR_OK) std::printf("C_Finalize: CKR 0x%lx\n", static_cast<unsigned long>(finalized));
    card.pullOut(reader);
    std::printf(
        "ended in %lld ms\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()));
    return 0;
}

// ---- the test ----

struct Removal {
    int open = 0, removed = 0, invalid = 0, outlived = 0, loggedOut = 0, signedAfter = 0;
};

std::string ownPath()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

bool loggingOn()
{
    const char* v = std::getenv("KELVANOR_TEST_LOGGING");
    return v == nullptr || std::string(v) != "off";
}

TEST(RemovalUnderLoad, EverySessionEndsAtEveryRemoval)
{
    // Logging on: a logs folder of the user's own in the run's data folder; off: the data
    // folder without one. No session bus: the module reads the card itself.
    const bool logging = loggingOn();
    const std::string data = testkit::freshDir("kelvanor-p11-removal-load");
    ASSERT_EQ(mkdir((data + "/kelvanor").c_str(), 0700), 0);
    if (logging) ASSERT_EQ(mkdir((data + "/kelvanor/logs").c_str(), 0700), 0);
    const std::string command = "HOME='" + data + "' XDG_DATA_HOME='" + data +
                                "' DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kelvanor-bus timeout -s KILL " +
                                std::to_string(kRunLimit.count()) + " '" + ownPath() + "' --run " +
                                std::to_string(kRemovals) + " " + std::to_string(kCardIn.count()) + " " +
                                std::to_string(kCardOut.count()) + " 2>&1";
    std::string output;
    testkit::run(command, &output);
    std::printf("%s", output.c_str());

    std::vector<Removal> removals;
    std::string others;
    unsigned long signatures = 0, reopenFailures = 0, endedFresh = 0, loggedOutFresh = 0;
    bool ended = false;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string what, w;
        words >> what;
        if (what == "removal") {
            Removal r;
            int index = 0;
            if (words >> index >> w >> r.open >> w >> r.removed >> w >> r.invalid >> w >> r.outlived >> w >>
                r.loggedOut >> w >> r.signedAfter)
                removals.push_back(r);
        } else if (what == "rounds") {
            unsigned long rounds = 0;
            words >> rounds >> w >> signatures >> w >> reopenFailures >> w >> endedFresh >> w >> loggedOutFresh;
        } else if (what == "other") {
            others += line + "\n";
        } else if (what == "ended") {
            ended = true;
        }
    }
    ASSERT_TRUE(ended) << "the run did not end within " << kRunLimit.count() << " s:\n" << output;
    ASSERT_EQ(removals.size(), static_cast<size_t>(kRemovals)) << output;
    for (size_t r = 0; r < removals.size(); ++r) {
        SCOPED_TRACE("removal " + std::to_string(r + 1));
        EXPECT_EQ(removals[r].open, kSessions) << "sessions open when the card went";
        EXPECT_EQ(removals[r].outlived, 0) << "sessions that lived on after the card went";
        EXPECT_EQ(removals[r].loggedOut, 0) << "sessions that found the token logged out after the card went";
        EXPECT_EQ(removals[r].signedAfter, 0) << "sessions that signed on the card that came back";
    }
    EXPECT_EQ(endedFresh, 0u) << "sessions that ended with no removal since they were opened";
    EXPECT_EQ(loggedOutFresh, 0u) << "new sessions that found the token logged out";
    EXPECT_GT(signatures, 0u);
    std::printf("other answers (code, card in or out, count):\n%s", others.empty() ? "none\n" : others.c_str());

    // Whether the module logged is settled by the folders it finds.
    struct stat st;
    if (logging)
        EXPECT_EQ(stat((data + "/kelvanor/logs/spdlog.log").c_str(), &st), 0) << "logging on, and no log written";
    else
        EXPECT_NE(stat((data + "/kelvanor/logs").c_str(), &st), 0) << "a logs folder made with logging off";
    testkit::run("rm -rf '" + data + "'");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--run") == 0) return runMain(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
