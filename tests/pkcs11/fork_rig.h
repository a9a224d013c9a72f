// The fork tests' rig: the built module in fresh processes of this program (a "run"), over
// the rig's pcscd with the contactless ZARN card in the first vpcd reader, without a
// card-state store. A library of its own gives the card its CAN (C_SetCAN, which runs PACE)
// in its first listing; a library whose channel another process's PACE ended opens it again
// in its next call. A run's threads call the module while its main thread forks children;
// each child starts a library of its own (C_Initialize, a listing of the card's tokens,
// C_Finalize, as PKCS#11 asks of a forked child). A run and each child are bounded in time: a
// process that hangs in fork() or after it fails the test instead of stalling it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "plugged_card.h"

namespace forktest {

// What a run's own threads do while its main thread forks.
enum class Threads {
    // One thread opening the card's channel in a loop: C_Initialize, listing (PACE),
    // C_Finalize.
    PaceLoop,
    // The same, each fork made as the thread goes into C_Finalize.
    AtFinalize,
    // Four threads of one library: C_GetFunctionList, C_GetInfo and a listing, in a loop (the
    // listing after a child's opens the card's channel again).
    Listing,
};

// What a run reports.
struct Report {
    bool ended = false;        // the run ended within its time and said so
    std::string output;        // its whole output, for a failure's message
    std::vector<int> pids;     // the children, in order
    std::vector<int> codes;    // each child's exit code (-1: had not ended within its time)
    std::vector<bool> logged;  // with logging on: each child's C_Initialize in the log, under its id
    unsigned long rounds = 0;  // rounds of calls its threads ended
    std::string failedCalls;   // "failure CALL CODE" for each call of its threads that failed
    int hung() const;
    // "child N (pid P): code C" for each child that failed, for a message.
    std::string failures() const;
    // "child N (pid P)" for each child whose start is not in the log.
    std::string unlogged() const;
};

// Exit codes of a child: 0, or the call that failed.
enum ChildExit { kChildOk = 0, kInitialize = 10, kSlotList = 11, kCan = 12, kNoToken = 13, kFinalize = 14 };

class ForkRig : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // One run in a process of its own, stopped (with its children) after `limit`.
    Report run(Threads threads, int children, std::chrono::seconds limit, bool logging);

    // The logs folder of the runs (made by a run with logging on).
    std::string logs() const { return data + "/kelvanor/logs"; }
    int paceRuns() const { return card ? card->side->paceRuns() : 0; }

    std::string data;  // the runs' XDG_DATA_HOME
    std::string reader;
    std::unique_ptr<PluggedCard> card;
};

// The file's contents (empty when it cannot be read).
std::string readAll(const std::string& path);

// The side of a run: `<this program> --run pace|finalize|listing CHILDREN`. Its exit code.
int runMain(int argc, char** argv);

}  // namespace forktest
