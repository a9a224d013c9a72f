// A fork beside a thread that opens the card's channel: the thread's calls (C_Initialize,
// a listing through PACE, C_Finalize) hold the library's lock while they do the channel's
// work, and a fork waits for that lock. The fork must take every lock in the order the calls
// take them, whatever order their handlers were registered in: else the parent stops for
// good. Five runs, each in a fresh process that forks 40 children, with logging off and on
// by turns; the second test forks just as the thread goes into C_Finalize.
#include "fork_rig.h"

namespace {

using forktest::Report;
using forktest::Threads;

constexpr int kRuns = 5;
constexpr int kChildren = 40;
constexpr auto kRunTime = std::chrono::seconds(90);

class ForkBesidePace : public forktest::ForkRig {
protected:
    void runs(Threads threads)
    {
        for (int r = 0; r < kRuns; ++r) {
            const bool logging = r % 2 == 1;
            SCOPED_TRACE("run " + std::to_string(r) + (logging ? ", logging on" : ", logging off"));
            const int before = paceRuns();
            const Report report = run(threads, kChildren, kRunTime, logging);
            ASSERT_TRUE(report.ended) << "the run did not end within " << kRunTime.count() << " s (a fork or a "
                                      << "child hung):\n" << report.output;
            EXPECT_EQ(report.codes.size(), static_cast<size_t>(kChildren));
            EXPECT_EQ(report.hung(), 0);
            EXPECT_EQ(report.failures(), "");
            EXPECT_GT(report.rounds, 0u);
            EXPECT_EQ(report.failedCalls, "") << "calls of the parent's thread that failed";
            // Each round of the thread and each child is a library of its own: its listing
            // opened the card's channel.
            EXPECT_GE(static_cast<unsigned long>(paceRuns() - before), report.rounds + kChildren);
        }
    }
};

TEST_F(ForkBesidePace, AThreadOpeningTheChannelHoldsUpNoFork)
{
    runs(Threads::PaceLoop);
}

TEST_F(ForkBesidePace, AThreadInFinalizeHoldsUpNoFork)
{
    runs(Threads::AtFinalize);
}

}  // namespace
