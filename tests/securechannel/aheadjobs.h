#pragma once
// Jobs and a machine load of the tests' own for the card library's helper thread
// (Protocols/workahead.h).
//
//   ahead::Load load(1);                      // one thread ready to run: a CPU is free
//   auto blocker = std::make_shared<ahead::Blocker>();
//   MW_SCCrypto::postAhead(blocker);
//   blocker->waitStarted();                   // the helper is held; later jobs wait
//   ...
//   blocker->release();

#include "Protocols/smcrypto.h"
#include "Protocols/workahead.h"
#include "testkit.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace ahead {

// The count of threads ready to run that the helper's decision reads, from a file in the form
// of /proc/loadavg; /proc/loadavg again when the object ends.
class Load {
public:
    explicit Load(long runnable) { set(runnable); }
    ~Load() { MW_SCCrypto::readRunnableThreadsFrom(""); }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    void set(long runnable) { write("0.52 0.58 0.59 " + std::to_string(runnable) + "/1262 4242\n"); }
    void write(const std::string& text)
    {
        testkit::writeFile(dir.file("loadavg"), text);
        MW_SCCrypto::readRunnableThreadsFrom(dir.file("loadavg"));
    }
    // A name where no file is.
    void none() { MW_SCCrypto::readRunnableThreadsFrom(dir.file("none")); }

private:
    testkit::TempDir dir;
};

// Holds the helper until it is let go or its time is up (a minute unless given: a failing test
// does not hang).
struct Blocker : MW_SCCrypto::AheadJob {
    explicit Blocker(std::chrono::milliseconds limit = std::chrono::minutes(1)) : limit(limit) {}

    const std::chrono::milliseconds limit;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
    bool finished = false;

    void run() override
    {
        std::unique_lock<std::mutex> lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait_for(lock, limit, [this] { return released; });
        finished = true;
    }
    bool waitStarted()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return started; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool hasFinished()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return finished;
    }
};

struct Nothing : MW_SCCrypto::AheadJob {
    void run() override {}
};

}  // namespace ahead
