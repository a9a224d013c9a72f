#pragma once
// The card library's helper thread: work of the secure channel that needs no answer of the
// card (PACE's mapping key pair, s*G, OpenSSL's first fetch of its algorithms) is done on it
// while the caller's commands go to the card and back.
//
// One helper per process at most, started by the first job handed to it and kept until
// endWorkAhead: C_Finalize, the unload of the library's module and the end of the process
// end it (a job handed over later starts it again). It runs one job at a time, in the order
// they came, with every signal blocked; its thread is named "kelvanor-ahead".
//
// A job goes to it only when a CPU is free for it at that moment (cpuFreeForHelper): the
// process may use more than one, fewer threads are ready to run on the machine than it has
// CPUs, and the host lets the library start threads (allowWorkAhead). The caller never waits
// for the helper: takeAhead gives the job's result when it is done, takes a job the helper has
// not started back, and leaves one it is working on to it (the result is dropped when it
// ends). Either way the caller then does the work itself, so a wrong guess about the free CPU
// costs at most the work done inline.
//
// Fork: a fork waits for the job the helper is at to end (so the child inherits no OpenSSL lock
// held by a thread it does not have). The child has no helper thread. A job handed over before
// the fork is lost to the child (takeAhead answers false at once, even for one done before it,
// so no value made ahead serves both processes); the child's first job starts a helper of its
// own, and the jobs it inherited are dropped there (not in the fork handler).
//
// Secrets: a job keeps what it makes in its own members (SecureVector, OpenSSL's secure
// memory), which its destructor wipes; the last owner, caller or helper, destroys it. Its
// result is taken once.

#include <atomic>
#include <memory>
#include <string>

namespace MW_SCCrypto {

class AheadJob {
public:
    AheadJob() = default;
    AheadJob(const AheadJob&) = delete;
    AheadJob& operator=(const AheadJob&) = delete;
    virtual ~AheadJob() = default;

    // The work, on the helper thread: it writes only the job's own members, reads nothing the
    // caller may change or free, and ends by itself (a fork waits for it).
    virtual void run() = 0;

private:
    friend struct AheadJobState;
    std::atomic<int> state_{0};
    unsigned long generation_ = 0;
};

// Hands the job to the helper when a CPU is free for it now (starting the helper if need be).
// False when it is not handed over: the caller does the work. A job is handed over once.
bool postAhead(const std::shared_ptr<AheadJob>& job);

// True once, when the helper has done the job in this process: its results are the caller's
// from then on. False in every other case (never handed over, not started yet — it never will
// be —, still at work, taken already, handed over before a fork): the caller reads none of its
// members, drops it and does the work itself.
bool takeAhead(AheadJob& job);

// Ends the helper: jobs not started are dropped (their takers do them), the one at work is
// finished, the thread joined. Nothing happens when there is no helper.
void endWorkAhead();

// True when work handed over now would run beside the caller: more than one CPU for this
// process, fewer threads ready to run on the machine than CPUs (/proc/loadavg, read each
// time), and work ahead allowed.
bool cpuFreeForHelper();

// Whether this process has the helper thread now.
bool workAheadHelperRunning();

// Test seam: the file in the form of /proc/loadavg that cpuFreeForHelper reads (empty: that
// one again). Production code never calls it.
void readRunnableThreadsFrom(const std::string& path);

}  // namespace MW_SCCrypto
