#include "fork_rig.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/sha.h>

#include "child_process.h"
#include "cryptoki.h"
#include "pcsc_client.h"
#include "testkit.h"

namespace forktest {

namespace {

using namespace std::chrono_literals;

const char* const kThreadNames[] = {"pace", "finalize", "listing"};
constexpr int kListingThreads = 4;
// A child lists the card through PACE beside its parent's calls; one that has not ended by
// then hangs.
constexpr auto kChildTime = std::chrono::seconds(20);
// A run stops forking after this many hung children: the test has failed already.
constexpr int kHungEnough = 3;
// Between two rounds of a listing thread's calls.
constexpr auto kPace = std::chrono::milliseconds(1);

// The card's CAN as C_SetCAN takes it: its length byte, the CAN and its SHA-1 in hex. Made
// before any thread starts, and copied to the stack at each use: a thread that allocates
// outside the module's calls at a fork could leave the sanitizer's allocator locked in the
// child, whose runtime (clang 14) holds no lock of its own across fork().
struct CanBlock {
    unsigned char bytes[1 + 32 + 2 * SHA_DIGEST_LENGTH];
    CK_ULONG size = 0;
};
CanBlock g_can;

CanBlock canBlock(const std::string& can)
{
    CanBlock block;
    if (can.size() > 32) return block;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(can.data()), can.size(), digest);
    block.bytes[block.size++] = static_cast<unsigned char>(1 + can.size() + 2 * sizeof(digest));
    for (const char c : can) block.bytes[block.size++] = static_cast<unsigned char>(c);
    for (const unsigned char b : digest) {
        block.bytes[block.size++] = "0123456789abcdef"[b >> 4];
        block.bytes[block.size++] = "0123456789abcdef"[b & 0x0F];
    }
    return block;
}

// The tokens a listing of the slots with a token shows, once the CAN is given to a slot whose
// card waits for it (the vendor flag 0x80); -1 when a slot list fails, -2 when the CAN is
// refused.
int listTokens(CK_FUNCTION_LIST_PTR p11)
{
    const auto setCan = reinterpret_cast<const CK_FUNCTION_LIST_3_0_VENDOR*>(p11)->C_SetCAN;
    CK_SLOT_ID slots[64];
    CK_ULONG n = 64;
    if (p11->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK) return -1;
    bool given = false;
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_SLOT_INFO info;
        if (p11->C_GetSlotInfo(slots[i], &info) != CKR_OK || !(info.flags & 0x80)) continue;
        CanBlock block = g_can;
        if (setCan(slots[i], block.bytes, block.size) != CKR_PACE_SUCCESS) return -2;
        given = true;
    }
    n = 64;
    if (given && p11->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK) return -1;
    int tokens = 0;
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_TOKEN_INFO info;
        if (p11->C_GetTokenInfo(slots[i], &info) == CKR_OK) ++tokens;
    }
    return tokens;
}

// A forked child's library of its own.
int ownLibrary(CK_FUNCTION_LIST_PTR p11)
{
    if (p11->C_Initialize(nullptr) != CKR_OK) return kInitialize;
    const int tokens = listTokens(p11);
    if (tokens == -1) return kSlotList;
    if (tokens == -2) return kCan;
    if (tokens == 0) return kNoToken;
    return p11->C_Finalize(nullptr) == CKR_OK ? kChildOk : kFinalize;
}

// The child's C_Initialize line under its own process id, in the newest file or (when a
// rotation came between) the one before it.
bool loggedItsStart(const std::string& logs, pid_t child)
{
    char ids[32];
    std::snprintf(ids, sizeof(ids), "[pid: %4d][tid: ", static_cast<int>(child));
    for (const char* name : {"spdlog.log", "spdlog.1.log"}) {
        const std::string text = readAll(logs + "/" + name);
        for (size_t at = text.find(ids); at != std::string::npos; at = text.find(ids, at + 1)) {
            const std::string line = text.substr(at, text.find('\n', at) - at);
            if (line.find("C_Initialize:") != std::string::npos && line.find(" : called") != std::string::npos)
                return true;
        }
    }
    return false;
}

std::string ownPath()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string text(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

int Report::hung() const
{
    int n = 0;
    for (int code : codes) n += code == -1;
    return n;
}

std::string Report::failures() const
{
    std::string out;
    for (size_t i = 0; i < codes.size(); ++i)
        if (codes[i] != kChildOk)
            out += "child " + std::to_string(i) + " (pid " + std::to_string(pids[i]) +
                   "): code " + std::to_string(codes[i]) + "\n";
    return out;
}

std::string Report::unlogged() const
{
    std::string out;
    for (size_t i = 0; i < logged.size(); ++i)
        if (!logged[i]) out += "child " + std::to_string(i) + " (pid " + std::to_string(pids[i]) + ")\n";
    return out;
}

void ForkRig::SetUp()
{
    data = testkit::freshDir("kelvanor-p11-fork");
    ASSERT_EQ(mkdir((data + "/kelvanor").c_str(), 0700), 0);
    reader = rig::readerForPort(vcard::kFirstVpcdPort);
    ASSERT_FALSE(reader.empty());
    card = std::make_unique<PluggedCard>(vcard::zarn::Config(), "KELVANOR_TOVU_CL");
    ASSERT_TRUE(card->plugIn(reader)) << card->state;
}

void ForkRig::TearDown()
{
    if (card) EXPECT_TRUE(card->pullOut(reader)) << card->state;
    card.reset();
}

Report ForkRig::run(Threads threads, int children, std::chrono::seconds limit, bool logging)
{
    Report report;
    struct stat st;
    if (logging && stat(logs().c_str(), &st) != 0) EXPECT_EQ(mkdir(logs().c_str(), 0700), 0);
    if (!logging) EXPECT_EQ(testkit::run("rm -rf '" + logs() + "'"), 0);
    // `timeout` stops the run's process group: the run and every child it left. No session bus:
    // the module reads the card itself.
    const std::string command = "HOME='" + data + "' XDG_DATA_HOME='" + data +
                                "' DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kelvanor-bus timeout -s KILL " +
                                std::to_string(limit.count()) + " '" + ownPath() + "' --run " +
                                kThreadNames[static_cast<int>(threads)] + " " + std::to_string(children) + " 2>&1";
    testkit::run(command, &report.output);
    std::istringstream in(report.output);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "child") {
            int index = 0, pid = 0, code = 0, logged = 0;
            if (words >> index >> pid >> code >> logged) {
                report.pids.push_back(pid);
                report.codes.push_back(code);
                if (logging) report.logged.push_back(logged == 1);
            }
        } else if (what == "rounds") {
            words >> report.rounds;
        } else if (what == "failure") {
            report.failedCalls += line + "\n";
        } else if (what == "ended") {
            report.ended = true;
        }
    }
    return report;
}

int runMain(int argc, char** argv)
{
    if (argc < 4) return 2;
    int mode = -1;
    for (int i = 0; i < 3; ++i)
        if (std::strcmp(argv[2], kThreadNames[i]) == 0) mode = i;
    const Threads threads = static_cast<Threads>(mode);
    const int children = std::atoi(argv[3]);
    const auto began = std::chrono::steady_clock::now();
    if (mode < 0 || children <= 0) return 2;

    void* module = dlopen(KELVANOR_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::printf("no module: %s\n", dlerror());
        return 3;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    // The 3.0 table, which the vendor entries follow.
    if (!getList || getList(&p11) != CKR_OK || p11->version.major != 3) return 3;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    g_can = canBlock(vcard::zarn::Config().can);

    std::atomic<bool> stop{false};
    // While a child runs its parent's threads wait between two rounds: the card is the child's
    // then, but for the round a thread was in at the fork.
    std::atomic<bool> childRuns{false};
    std::atomic<unsigned long> started{0}, rounds{0}, finalizing{0}, warm{0};
    const auto nextRound = [&](bool& first) {
        if (first) warm.fetch_add(1);
        first = false;
        rounds.fetch_add(1);
        while (childRuns.load() && !stop.load()) std::this_thread::sleep_for(kPace);
        started.fetch_add(1);
    };
    // A call of a thread that failed, in the run's output.
    const auto failure = [](const char* call, long code) {
        std::printf("failure %s %ld\n", call, code);
        std::fflush(stdout);
    };
    std::vector<std::thread> workers;
    if (threads == Threads::Listing) {
        if (p11->C_Initialize(&args) != CKR_OK) return 4;
        // C_GetFunctionList logs without the library's lock, the others under it.
        for (int t = 0; t < kListingThreads; ++t) {
            workers.emplace_back([&] {
                bool first = true;
                for (started.fetch_add(1); !stop.load(); nextRound(first)) {
                    CK_FUNCTION_LIST_PTR list = nullptr;
                    CK_INFO info;
                    getList(&list);
                    const CK_RV rv = p11->C_GetInfo(&info);
                    if (rv != CKR_OK) failure("C_GetInfo", static_cast<long>(rv));
                    const int tokens = listTokens(p11);
                    if (tokens <= 0) failure("listing", tokens);
                    std::this_thread::sleep_for(kPace);
                }
            });
        }
    } else {
        workers.emplace_back([&] {
            bool first = true;
            for (started.fetch_add(1); !stop.load(); nextRound(first)) {
                CK_RV rv = p11->C_Initialize(&args);
                if (rv != CKR_OK) {
                    failure("C_Initialize", static_cast<long>(rv));
                    continue;
                }
                const int tokens = listTokens(p11);
                if (tokens <= 0) failure("listing", tokens);
                finalizing.fetch_add(1);
                rv = p11->C_Finalize(nullptr);
                if (rv != CKR_OK) failure("C_Finalize", static_cast<long>(rv));
            }
        });
    }

    // With logging on, each child's start is looked for at once, before the parent's lines
    // rotate it out.
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const std::string logs = std::string(dataHome ? dataHome : "") + "/kelvanor/logs";
    struct stat st;
    const bool logging = dataHome && stat(logs.c_str(), &st) == 0;
    int hung = 0;
    // The first fork once every thread has ended a round: a thread's first calls also set up
    // its state in the sanitizer's runtime, outside every lock a fork takes, and this
    // compiler's runtime (clang 14) holds no lock of its own across fork(): a child forked
    // then may find its allocator locked.
    while (warm.load() < workers.size()) std::this_thread::yield();
    for (int i = 0; i < children && hung < kHungEnough; ++i) {
        if (threads == Threads::AtFinalize) {
            // The thread at its C_Finalize.
            const unsigned long seen = finalizing.load();
            childRuns = false;
            while (finalizing.load() == seen) std::this_thread::yield();
        } else {
            // A thread in a round, and a moment that falls elsewhere in it each time (the first
            // round after a child's opens the card's channel again).
            const unsigned long seen = started.load();
            childRuns = false;
            while (started.load() == seen) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 8 * 7));
        }
        childRuns = true;
        pid_t child = 0;
        const auto start = std::chrono::steady_clock::now();
        const int code = p11test::exitCodeWithin([&] { return ownLibrary(p11); }, kChildTime, &child);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        hung += code == -1;
        const bool logged = logging && code != -1 && loggedItsStart(logs, child);
        std::printf("child %d %d %d %d %lld ms, rounds %lu\n", i, static_cast<int>(child), code, logged ? 1 : 0,
                    static_cast<long long>(ms.count()), rounds.load());
        std::fflush(stdout);
    }
    stop = true;
    childRuns = false;
    for (std::thread& t : workers) t.join();
    if (threads == Threads::Listing) {
        const CK_RV rv = p11->C_Finalize(nullptr);
        if (rv != CKR_OK) failure("C_Finalize", static_cast<long>(rv));
    }
    std::printf("rounds %lu\nended in %lld ms\n", rounds.load(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count()));
    return 0;
}

}  // namespace forktest

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--run") == 0) return forktest::runMain(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
