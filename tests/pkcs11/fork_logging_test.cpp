// The built module in a process whose four threads keep calling it (C_GetFunctionList,
// C_GetInfo and a listing of the contactless card, whose channel a child's PACE ends, so
// that the threads' next listing opens it again) while the main thread forks 200 children
// (forktest::ForkRig): every child starts a library of its own within its time, lists the
// card and writes its lines whole, under its own process id, into the log its parent
// writes. With KELVANOR_TEST_LOGGING=off (a run of its own) the same with logging off: no
// logs folder, no log, and the library's other locks alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "fork_rig.h"

namespace {

constexpr int kChildren = 200;
constexpr auto kRunTime = std::chrono::seconds(240);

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

bool loggingOn()
{
    const char* v = std::getenv("KELVANOR_TEST_LOGGING");
    return v == nullptr || std::string(v) != "off";
}

class ForkWhileLogging : public forktest::ForkRig {};

TEST_F(ForkWhileLogging, EveryChildStartsItsOwnLibraryAndLogsWholeLines)
{
    // Logging on: a logs folder of the user's own in the runs' data folder; off: the data
    // folder without one.
    const bool logging = loggingOn();
    const int before = paceRuns();
    const forktest::Report report = run(forktest::Threads::Listing, kChildren, kRunTime, logging);
    ASSERT_TRUE(report.ended) << "the run did not end within " << kRunTime.count() << " s (a fork or a child hung):\n"
                              << report.output;
    EXPECT_EQ(report.codes.size(), static_cast<size_t>(kChildren));
    EXPECT_EQ(report.hung(), 0) << "children that did not end within their time";
    EXPECT_EQ(report.failures(), "");
    EXPECT_GT(report.rounds, 0u);
    EXPECT_EQ(report.failedCalls, "") << "calls of the parent's threads that failed";
    // Every child's listing opened the card's channel, and so did the parent's first.
    EXPECT_GT(paceRuns() - before, kChildren);
    if (!logging) {
        struct stat st;
        EXPECT_NE(stat(logs().c_str(), &st), 0) << "a logs folder made with logging off";
        return;
    }
    EXPECT_EQ(report.unlogged(), "") << "children whose C_Initialize is not in the log under their process id";

    // Every line of every file whole.
    size_t lines = 0;
    for (const char* name : {"spdlog.2.log", "spdlog.1.log", "spdlog.log"}) {
        std::istringstream in(forktest::readAll(logs() + "/" + name));
        for (std::string line; std::getline(in, line); ++lines)
            if (!whole(line)) ADD_FAILURE() << name << ": a torn line: " << line;
    }
    EXPECT_GT(lines, 0u);
}

}  // namespace
