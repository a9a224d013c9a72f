#include "Protocols/workahead.h"

#include "Protocols/smcrypto.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace MW_SCCrypto {

// The helper's side of a job.
struct AheadJobState {
    static std::atomic<int>& state(AheadJob& job) { return job.state_; }
    static unsigned long& generation(AheadJob& job) { return job.generation_; }
};

namespace {

// A job's way: handed over, then run by the helper or taken back by its caller, then done and
// taken. The helper and the caller each move it on by exchanging the one state they expect.
enum JobState : int { kNew, kQueued, kTakenBack, kRunning, kDone, kTaken };

using Job = std::shared_ptr<AheadJob>;

struct Helper {
    // Held by the helper while it runs a job and drops it, and by a fork: the child then
    // holds no OpenSSL lock for a thread it does not have. Taken before `mutex`, never while
    // holding it.
    std::mutex working;
    std::mutex mutex;
    std::condition_variable wake;   // a job or the end for the helper
    std::condition_variable ended;  // the helper joined, for a second endWorkAhead
    std::deque<Job> queue;
    // Jobs a fork left in the child, dropped by its next call.
    std::vector<Job> inherited;
    pthread_t thread{};
    bool running = false;  // the thread exists in this process
    bool stopping = false;
    unsigned long ends = 0;  // helpers joined so far
    // Changed in the child of every fork: a job handed over under another value is the
    // parent's.
    std::atomic<unsigned long> generation{1};
};

// Destroyed after EndAtExit below has ended the helper (it is made later).
Helper& helper()
{
    static Helper h;
    return h;
}

// Ends the helper with the library: at the end of the process, or when the module that
// holds the library is unloaded (its static objects are destroyed then).
struct EndAtExit {
    ~EndAtExit() { endWorkAhead(); }
};

void* helperMain(void*)
{
    Helper& h = helper();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(h.mutex);
            h.wake.wait(lock, [&h] { return h.stopping || !h.queue.empty(); });
            if (h.stopping) break;
        }
        // `working` first, then the job: a fork between the two finds the job still queued.
        std::lock_guard<std::mutex> work(h.working);
        Job job;
        {
            std::lock_guard<std::mutex> lock(h.mutex);
            if (h.stopping) break;
            if (h.queue.empty()) continue;
            job = std::move(h.queue.front());
            h.queue.pop_front();
        }
        int expected = kQueued;
        if (AheadJobState::state(*job).compare_exchange_strong(expected, kRunning)) {
            job->run();
            AheadJobState::state(*job).store(kDone, std::memory_order_release);
        }
        job.reset();  // the last owner of a job its caller left wipes it here
        // OpenSSL's state of this thread (its random generators, its error queue) goes with
        // each job: a fork's child inherits the memory of a thread it does not have and would
        // never free it.
        OPENSSL_thread_stop();
    }
    return nullptr;
}

// A fork waits for the job at work (a fraction of a PACE run).
void beforeFork()
{
    helper().working.lock();
    helper().mutex.lock();
}

void afterForkInParent()
{
    helper().mutex.unlock();
    helper().working.unlock();
}

void afterForkInChild()
{
    Helper& h = helper();
    // The parent's helper may have been waiting on them: a waiter the child does not have
    // would hold up its first notify for ever. Made anew in place (they own nothing).
    new (&h.wake) std::condition_variable;
    new (&h.ended) std::condition_variable;
    h.running = false;
    h.stopping = false;
    h.generation.fetch_add(1);
    // Only moved: a job's destructor frees OpenSSL memory, whose lock a thread of the parent
    // may have held at the fork.
    for (Job& job : h.queue) h.inherited.push_back(std::move(job));
    h.queue.clear();
    h.mutex.unlock();
    h.working.unlock();
}

// With the helper's lock held.
bool startHelper(Helper& h)
{
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenSSL's own end-of-process cleanup is set up first, so it runs after the helper
        // has ended.
        OPENSSL_init_crypto(0, nullptr);
        static EndAtExit endAtExit;
        pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    });
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const bool started = pthread_create(&h.thread, nullptr, helperMain, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) return false;
    pthread_setname_np(h.thread, "kelvanor-ahead");
    h.running = true;
    return true;
}

const char* const kLoadAverage = "/proc/loadavg";
std::atomic<const char*> g_loadFile{kLoadAverage};

// The count of threads ready to run on the machine now (the fourth field of /proc/loadavg,
// "running/total"); -1 when it cannot be read.
long runnableThreads()
{
    const int fd = open(g_loadFile.load(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* slash = std::strchr(text, '/');
    if (!slash) return -1;
    const char* start = slash;
    while (start > text && start[-1] != ' ') --start;
    char* end = nullptr;
    const long running = std::strtol(start, &end, 10);
    return end == slash ? running : -1;
}

}  // namespace

bool cpuFreeForHelper()
{
    const int cpus = cpusForWorkAhead();
    if (cpus < 2) return false;
    // The caller is one of the threads ready to run: fewer than the CPUs leaves one idle.
    // Without the count the CPUs alone decide.
    const long runnable = runnableThreads();
    return runnable < 0 || runnable < cpus;
}

bool postAhead(const Job& job)
{
    if (!job || AheadJobState::state(*job).load() != kNew || !cpuFreeForHelper()) return false;
    Helper& h = helper();
    std::vector<Job> inherited;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        inherited.swap(h.inherited);
        if (h.stopping || (!h.running && !startHelper(h))) return false;
        AheadJobState::generation(*job) = h.generation.load();
        AheadJobState::state(*job).store(kQueued);
        h.queue.push_back(job);
    }
    h.wake.notify_one();
    return true;
}

bool takeAhead(AheadJob& job)
{
    if (AheadJobState::generation(job) != helper().generation.load()) return false;
    std::atomic<int>& state = AheadJobState::state(job);
    int expected = kDone;
    if (state.compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) return true;
    expected = kQueued;
    state.compare_exchange_strong(expected, kTakenBack);
    return false;
}

void endWorkAhead()
{
    Helper& h = helper();
    std::deque<Job> dropped;
    std::vector<Job> inherited;
    std::unique_lock<std::mutex> lock(h.mutex);
    dropped.swap(h.queue);
    inherited.swap(h.inherited);
    if (h.running && h.stopping) {
        const unsigned long joining = h.ends;
        h.ended.wait(lock, [&h, joining] { return h.ends != joining; });
    } else if (h.running) {
        h.stopping = true;
        const pthread_t thread = h.thread;
        lock.unlock();
        h.wake.notify_all();
        pthread_join(thread, nullptr);
        lock.lock();
        h.running = false;
        h.stopping = false;
        ++h.ends;
        h.ended.notify_all();
    }
    // The dropped jobs are destroyed after the lock is let go; their takers find them queued
    // still and do them.
}

void readRunnableThreadsFrom(const std::string& path)
{
    // The names given are kept for the process: a decision may be reading the one before.
    static std::mutex mutex;
    static std::deque<std::string> names;
    std::lock_guard<std::mutex> lock(mutex);
    if (path.empty()) {
        g_loadFile.store(kLoadAverage);
        return;
    }
    names.push_back(path);
    g_loadFile.store(names.back().c_str());
}

bool workAheadHelperRunning()
{
    Helper& h = helper();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.running;
}

}  // namespace MW_SCCrypto
