// The built module with logging on, in a process whose threads keep calling it while
// the main thread forks: every child starts a library of its own (C_Initialize,
// C_GetSlotList, C_Finalize, as PKCS#11 asks of a forked child) within its time, and
// writes its lines whole, under its own process id, into the log its parent writes.
// With KELVANOR_TEST_LOGGING=off (a run of its own: whether the module logs is settled
// by the folders it finds) the same with logging off: no logs folder, no log, and the
// library's other locks alone.
// The module sees no reader (PCSCLITE_CSOCK_NAME names a socket nobody serves): every
// call is the module's own work and its log lines.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "cryptoki.h"
#include "testkit.h"

namespace {

constexpr int kThreads = 4;
constexpr int kChildren = 200;
constexpr auto kChildTime = std::chrono::seconds(5);
// Between two rounds of a thread's calls: about 16 000 lines a second in all, so that a
// fork often meets a thread writing one while the log stays a few MB.
constexpr auto kPace = std::chrono::milliseconds(1);

// Exit codes of a child: 0, or the call that failed.
enum ChildExit { kChildOk = 0, kInitialize = 10, kSlotList = 11, kFinalize = 12 };

int ownLibrary(CK_FUNCTION_LIST_PTR p11)
{
    if (p11->C_Initialize(nullptr) != CKR_OK) return kInitialize;
    CK_ULONG slots = 0;
    if (p11->C_GetSlotList(CK_FALSE, nullptr, &slots) != CKR_OK) return kSlotList;
    return p11->C_Finalize(nullptr) == CKR_OK ? kChildOk : kFinalize;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string text(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

// A line as the logger writes it: "[<date> <time>:<ms>]  [pid: <id>][tid: <id>]     ", the
// header's column of 100 characters, " : " and the message, and no second line's start
// in it.
bool whole(const std::string& line)
{
    static const std::string ids = "]  [pid: ", gap = "]     ";
    if (line.size() < 26 || line[0] != '[' || line.compare(24, ids.size(), ids) != 0) return false;
    const size_t gapAt = line.find(gap, 24 + ids.size());
    if (gapAt == std::string::npos) return false;
    const size_t header = gapAt + gap.size();
    return line.size() >= header + 103 && line[header] != ' ' && line.compare(header + 100, 3, " : ") == 0 &&
           line.find(ids, header) == std::string::npos;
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

bool loggingOn()
{
    const char* v = std::getenv("KELVANOR_TEST_LOGGING");
    return v == nullptr || std::string(v) != "off";
}

TEST(ForkWhileLogging, EveryChildStartsItsOwnLibraryAndLogsWholeLines)
{
    // Logging on: a logs folder of the user's own in a data folder of the test's; off:
    // the data folder without one.
    const bool logging = loggingOn();
    const std::string data = testkit::freshDir("kelvanor-p11-fork");
    const std::string logs = data + "/kelvanor/logs";
    ASSERT_EQ(mkdir((data + "/kelvanor").c_str(), 0700), 0);
    if (logging) {
        ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    }
    ASSERT_EQ(setenv("XDG_DATA_HOME", data.c_str(), 1), 0);

    void* module = dlopen(KELVANOR_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    ASSERT_NE(getList, nullptr);
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    ASSERT_EQ(getList(&p11), CKR_OK);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(p11->C_Initialize(&args), CKR_OK);

    // C_GetFunctionList logs without the library's lock, C_GetInfo under it.
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                CK_FUNCTION_LIST_PTR list = nullptr;
                CK_INFO info;
                getList(&list);
                p11->C_GetInfo(&info);
                calls.fetch_add(1);
                std::this_thread::sleep_for(kPace);
            }
        });
    }
    int hung = 0;
    for (int i = 0; i < kChildren; ++i) {
        SCOPED_TRACE("child " + std::to_string(i));
        const unsigned long before = calls.load();
        while (calls.load() < before + kThreads) std::this_thread::yield();  // the threads at work
        pid_t child = 0;
        const int code = p11test::exitCodeWithin([&] { return ownLibrary(p11); }, kChildTime, &child);
        if (code == -1) {
            ++hung;
            continue;
        }
        EXPECT_EQ(code, kChildOk) << "pid " << child;
        if (logging) {
            EXPECT_TRUE(loggedItsStart(logs, child)) << "pid " << child;
        }
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(hung, 0) << "children that did not end within " << kChildTime.count() << " s, of " << kChildren;
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    if (!logging) {
        struct stat st;
        EXPECT_NE(stat(logs.c_str(), &st), 0) << "a logs folder made with logging off";
        return;
    }

    // Every line of every file whole.
    size_t lines = 0;
    for (const char* name : {"spdlog.2.log", "spdlog.1.log", "spdlog.log"}) {
        std::istringstream in(readAll(logs + "/" + name));
        for (std::string line; std::getline(in, line); ++lines)
            if (!whole(line)) ADD_FAILURE() << name << ": a torn line: " << line;
    }
    EXPECT_GT(lines, 0u);
}

}  // namespace
