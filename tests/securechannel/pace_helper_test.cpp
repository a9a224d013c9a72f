// The card library's helper thread under PACE: when it takes work (the CPUs this thread may
// use, the threads ready to run, the host's leave), one helper for every run, runs that never
// wait for it, a fork while it works, and its end.
//
// The count of threads ready to run is read from a file of the test's in the form of
// /proc/loadavg, so the machine's own load does not decide what a test sees.

#include "aheadjobs.h"
#include "chipaccess.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace MW_SCCrypto;
using vcard_pace::ChipConfig;
using vcard_pace::PaceCard;

const std::string kCan = "123456";
const char* const kHelperName = "kelvanor-ahead";

ChipConfig chipConfig(int domain = 13)
{
    ChipConfig c;
    c.cipher = 2;
    c.domain = domain;
    c.secrets = {{2, kCan}};
    return c;
}

using ahead::Blocker;
using ahead::Nothing;

// A whole PACE run with a fresh chip, then a protected read of its file: 0 when both work and
// the file is the chip's.
long paceAndRead(int domain = 13)
{
    PaceCard card(chipConfig(domain));
    MW_PaceController::pace_params params;
    ChipAccess access(card, params);
    long rc = access.open(kCan, DRIVER::PASSWORD_CAN);
    Bytes content;
    if (rc == 0) rc = access.readProtectedFile(content);
    return rc == 0 && content != card.protectedFile() ? -1 : rc;
}

class Helper : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (cpusForWorkAhead() < 2) GTEST_SKIP() << "this thread may use one CPU only";
        endWorkAhead();
    }
    void TearDown() override
    {
        allowWorkAhead(true);
        endWorkAhead();
    }

    ahead::Load load{1};
};

TEST_F(Helper, TakesWorkOnlyWhenACpuIsFree)
{
    const int cpus = cpusForWorkAhead();
    const std::string cpusText = std::to_string(cpus);
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    enum Limit { NONE, ONE_CPU, NO_THREADS };
    const struct {
        const char* what;
        std::string load;  // "-" for no file at all
        Limit limit;
        bool free;
    } rows[] = {
        {"only the caller ready to run", "0.10 0.20 0.30 1/300 77\n", NONE, true},
        {"one CPU left", "9.00 9.00 9.00 " + std::to_string(cpus - 1) + "/300 77\n", NONE, true},
        {"as many ready as CPUs", "9.00 9.00 9.00 " + cpusText + "/300 77\n", NONE, false},
        {"a machine at twice its CPUs", "29.0 28.0 27.0 " + std::to_string(2 * cpus) + "/900 77\n", NONE, false},
        {"no count: the CPUs decide", "garbage\n", NONE, true},
        {"a count that is no number", "0.10 0.20 0.30 x/300 77\n", NONE, true},
        {"an empty file", "", NONE, true},
        {"no file", "-", NONE, true},
        {"pinned to one CPU", "0.10 0.20 0.30 1/300 77\n", ONE_CPU, false},
        {"the host allows no threads", "0.10 0.20 0.30 1/300 77\n", NO_THREADS, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.load == "-")
            load.none();
        else
            load.write(row.load);
        if (row.limit == ONE_CPU) {
            cpu_set_t one;
            CPU_ZERO(&one);
            for (int c = 0; c < CPU_SETSIZE; ++c) {
                if (CPU_ISSET(c, &all)) {
                    CPU_SET(c, &one);
                    break;
                }
            }
            ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        }
        if (row.limit == NO_THREADS) allowWorkAhead(false);

        EXPECT_EQ(cpuFreeForHelper(), row.free);
        const auto job = std::make_shared<Nothing>();
        EXPECT_EQ(postAhead(job), row.free);
        EXPECT_EQ(workAheadHelperRunning(), row.free);
        EXPECT_EQ(testkit::threadsNamed(kHelperName).size(), row.free ? 1u : 0u);
        EXPECT_FALSE(postAhead(job)) << "a job is handed over once";

        allowWorkAhead(true);
        ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
        endWorkAhead();
        EXPECT_TRUE(testkit::threadsNamed(kHelperName).empty());
    }
}

// Every run of a process is served by the same helper, and no other thread is made for it.
TEST_F(Helper, OneHelperForEveryRun)
{
    const size_t before = testkit::threadCount();
    std::vector<int> helpers;
    for (int domain : {13, 13, 12, 18, 13, 10, 13, 17}) {
        SCOPED_TRACE(::testing::Message() << "domain " << domain);
        ASSERT_EQ(paceAndRead(domain), 0);
        EXPECT_LE(testkit::threadCount(), before + 1);
        const std::vector<int> now = testkit::threadsNamed(kHelperName);
        ASSERT_EQ(now.size(), 1u);
        if (helpers.empty()) helpers = now;
        EXPECT_EQ(now, helpers) << "the helper started again";
    }
}

// A helper busy with something else (or without a CPU after all) costs a run nothing but the
// work done inline: the runs end while it is still held.
TEST_F(Helper, ARunNeverWaitsForTheHelper)
{
    const auto blocker = std::make_shared<Blocker>();
    ASSERT_TRUE(postAhead(blocker));
    ASSERT_TRUE(blocker->waitStarted());
    for (int domain : {13, 18}) EXPECT_EQ(paceAndRead(domain), 0) << "domain " << domain;
    EXPECT_FALSE(blocker->hasFinished());
    EXPECT_FALSE(takeAhead(*blocker)) << "at work: left to the helper";
    blocker->release();
}

// What a child checks, as bits of its exit status (0: all well).
enum ChildFault {
    FORKED_INSIDE_A_JOB = 1,
    TOOK_A_VALUE_MADE_FOR_THE_PARENT = 2,
    HALF_RUN_FAILED = 4,
    NEW_RUN_FAILED = 8,
    NO_HELPER_OF_ITS_OWN = 16,
};

int childChecks(const std::shared_ptr<Blocker>& working, const std::shared_ptr<Nothing>& doneBefore)
{
    int faults = 0;
    if (!working->hasFinished()) faults |= FORKED_INSIDE_A_JOB;
    if (takeAhead(*working) || takeAhead(*doneBefore)) faults |= TOOK_A_VALUE_MADE_FOR_THE_PARENT;
    if (paceAndRead() != 0) faults |= NEW_RUN_FAILED;
    if (!workAheadHelperRunning() || testkit::threadsNamed(kHelperName).size() != 1) faults |= NO_HELPER_OF_ITS_OWN;
    endWorkAhead();
    return faults;
}

// The process forks in the middle of a run, after the encrypted nonce's answer, while the helper
// works on another job (for a while), the run's mapping key pair waits behind it, and a value
// made before is ready. The fork waits for the job at work; the child goes on with its copy of
// the run and of the chip, and neither waits for the helper it does not have nor takes what was
// made for the parent; the parent goes on as if nothing had happened.
TEST_F(Helper, AForkWhileTheHelperWorksLeavesAChildThatRunsPace)
{
    const auto doneBefore = std::make_shared<Nothing>();
    ASSERT_TRUE(postAhead(doneBefore));
    const auto working = std::make_shared<Blocker>(std::chrono::milliseconds(300));
    ASSERT_TRUE(postAhead(working));
    ASSERT_TRUE(working->waitStarted());  // one job at a time: doneBefore is done

    // Commands: SELECT 3F00, SELECT EF.CardAccess, READ BINARY, MSE:Set AT, the nonce.
    const size_t kNonceAnswer = 4;
    PaceCard card(chipConfig());
    MW_PaceController::pace_params params;
    ChipAccess access(card, params);
    pid_t child = -1;
    access.tamper = [&](size_t index, Bytes&) {
        if (index != kNonceAnswer || child >= 0) return;
        child = fork();
        if (child == 0) alarm(30);  // a child that waits for a thread it does not have is ended
    };
    const int rc = access.open(kCan, DRIVER::PASSWORD_CAN);
    if (child == 0) {
        int faults = rc == 0 && card.chip().channelOpen() ? 0 : HALF_RUN_FAILED;
        faults |= childChecks(working, doneBefore);
        // A whole exit, so the leak checker also looks at what the child inherited.
        std::exit(faults);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(card.chip().channelOpen());
    EXPECT_TRUE(takeAhead(*working) && takeAhead(*doneBefore)) << "the parent's values are the parent's";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "faults (ChildFault bits, or the leak checker's code)";
}

// endWorkAhead (C_Finalize, the unload, the end of the process) ends the helper: no thread
// of it is left, another end at the same time waits for the same join, and the next run
// starts a new one.
TEST_F(Helper, EndsWithTheLibrary)
{
    const size_t before = testkit::threadCount();
    ASSERT_EQ(paceAndRead(), 0);
    ASSERT_EQ(testkit::threadsNamed(kHelperName).size(), 1u);

    // Two ends while the helper is held: both return once it is joined.
    const auto blocker = std::make_shared<Blocker>();
    ASSERT_TRUE(postAhead(blocker));
    ASSERT_TRUE(blocker->waitStarted());
    const auto queued = std::make_shared<Nothing>();
    ASSERT_TRUE(postAhead(queued));
    std::atomic<int> ended{0};
    std::thread first([&] {
        endWorkAhead();
        ++ended;
    });
    std::thread second([&] {
        endWorkAhead();
        ++ended;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ended.load(), 0) << "an end returned before the helper's job was finished";
    blocker->release();
    first.join();
    second.join();
    EXPECT_EQ(ended.load(), 2);
    EXPECT_TRUE(blocker->hasFinished());
    EXPECT_FALSE(takeAhead(*queued)) << "dropped at the end: its caller does it";
    EXPECT_TRUE(testkit::threadsNamed(kHelperName).empty());
    EXPECT_FALSE(workAheadHelperRunning());
    EXPECT_EQ(testkit::threadCount(), before);

    ASSERT_EQ(paceAndRead(), 0);
    EXPECT_EQ(testkit::threadsNamed(kHelperName).size(), 1u);
    endWorkAhead();
    EXPECT_EQ(testkit::threadCount(), before);
}

}  // namespace
