#include "Common/process.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

namespace {

static_assert(std::atomic<pid_t>::is_always_lock_free, "a cleared page must hold a valid atomic");

// The page, once made; nullptr before, when the kernel cannot clear it in a child, and
// after the library is unloaded (every call then asks the system).
std::atomic<std::atomic<pid_t>*> g_kept{nullptr};
std::once_flag g_made;
long g_pageBytes = 0;

// Given back when the library is unloaded or the process ends, after the objects made
// while it ran (made when the library is loaded, it ends after them).
struct PageEnd {
    ~PageEnd()
    {
        std::atomic<pid_t>* kept = g_kept.exchange(nullptr);
        if (kept != nullptr) munmap(kept, static_cast<size_t>(g_pageBytes));
    }
} g_pageEnd;

void makePage()
{
#ifdef MADV_WIPEONFORK
    const long bytes = sysconf(_SC_PAGESIZE);
    if (bytes <= 0) return;
    void* p = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    if (madvise(p, static_cast<size_t>(bytes), MADV_WIPEONFORK) != 0) {
        munmap(p, static_cast<size_t>(bytes));
        return;
    }
    g_pageBytes = bytes;
    // A page the kernel zeroed is an atomic holding 0: "not asked yet".
    g_kept.store(new (p) std::atomic<pid_t>(0));
#endif
}

}  // namespace

pid_t mwProcessId()
{
    // Once the page is made, call_once (which sets thread-locals at every call) is passed by.
    std::atomic<pid_t>* kept = g_kept.load(std::memory_order_acquire);
    if (kept == nullptr) {
        std::call_once(g_made, makePage);
        kept = g_kept.load(std::memory_order_acquire);
    }
    if (kept == nullptr) return getpid();
    pid_t id = kept->load(std::memory_order_relaxed);
    if (id == 0) {
        id = getpid();
        kept->store(id, std::memory_order_relaxed);
    }
    return id;
}
