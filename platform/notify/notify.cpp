#include "notify/notify.h"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvanor {
namespace notify {
namespace {

constexpr const char* kPath = "/org/kelvanor/Notify";
constexpr const char* kInterface = "org.kelvanor.Notify";
constexpr const char* kMember = "Notification";
constexpr uint64_t kCallTimeoutUs = 5 * 1000 * 1000;  // a bus call to the daemon, not to a peer

bool validName(const std::string& name)
{
    if (name.empty() || name.size() > 255) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-' || c == '/';
        if (!ok) return false;
    }
    return true;
}

// The lock of the listening connection. Callers (observe, remove) go before the
// dispatch thread, which takes it for one message at a time: a flood of incoming
// signals delays them by one message at most.
class ListenLock {
public:
    void lock()
    {
        std::unique_lock<std::mutex> guard(mutex_);
        ++waiting_;
        cv_.wait(guard, [&] { return !held_; });
        --waiting_;
        held_ = true;
    }
    void lockForDispatch()
    {
        std::unique_lock<std::mutex> guard(mutex_);
        cv_.wait(guard, [&] { return !held_ && waiting_ == 0; });
        held_ = true;
    }
    void unlock()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool held_ = false;
};

// Takes the listen lock the dispatch thread's way, for std::lock_guard.
struct DispatchSide {
    ListenLock& lock_;
    void lock() { lock_.lockForDispatch(); }
    void unlock() { lock_.unlock(); }
};

class Hub;

// The process's hub. Plain values with trivial destructors: a static destructor that
// runs late still finds them intact.
std::mutex g_hubGuard;
Hub* g_hub = nullptr;
pid_t g_hubOwner = 0;

struct Observer {
    Hub* hub = nullptr;
    Token token = 0;
    std::string name;
    Callback callback;
    sd_bus_slot* slot = nullptr;  // guarded by the listen lock
};

struct Pending {
    Token token;
    Notification notification;
};

// Two bus connections and one dispatch thread per process. The calling connection
// posts, owns names and asks the daemon; nobody subscribes on it, so it never waits
// behind incoming signals. The listening connection holds the subscriptions and is
// read by the dispatch thread one message at a time. The hub lives until the process
// ends (objects with static storage may still remove their observers while it exits),
// or until a library being unloaded shuts it down.
class Hub {
public:
    static Hub* instance()
    {
        std::lock_guard<std::mutex> lock(g_hubGuard);
        // A forked child cannot use its parent's connection; it starts afresh.
        if (g_hub == nullptr || g_hubOwner != getpid()) {
            g_hub = new Hub;
            g_hubOwner = getpid();
        }
        return g_hub;
    }

    // The hub of this process if there is one; never makes one.
    static Hub* existing()
    {
        std::lock_guard<std::mutex> lock(g_hubGuard);
        return g_hubOwner == getpid() ? g_hub : nullptr;
    }

    static bool shutdownInstance()
    {
        Hub* hub = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_hubGuard);
            if (g_hub == nullptr || g_hubOwner != getpid()) return true;
            if (std::this_thread::get_id() == g_hub->dispatchId_.load()) return false;
            hub = g_hub;
            g_hub = nullptr;
        }
        // A callback that does not return keeps the old hub: its thread ends after it.
        if (!hub->stop(std::chrono::seconds(2))) return false;
        delete hub;
        return true;
    }

    bool post(const std::string& name, const std::string& text)
    {
        if (!validName(name) || text.size() > kMaxTextBytes || text.find('\0') != std::string::npos) return false;
        std::lock_guard<std::mutex> lock(callMutex_);
        if (!ensureBus()) return false;
        int r = sd_bus_emit_signal(callBus_, kPath, kInterface, kMember, "ss", name.c_str(), text.c_str());
        if (r >= 0) r = sd_bus_flush(callBus_);
        drainCalls();
        return r >= 0;
    }

    Token observe(const std::string& name, Callback callback)
    {
        if (!validName(name) || !callback) return 0;
        auto observer = std::make_shared<Observer>();
        observer->hub = this;
        observer->name = name;
        observer->callback = std::move(callback);
        {
            std::lock_guard<std::mutex> lock(obsMutex_);
            observer->token = nextToken_++;
            observers_[observer->token] = observer;
        }
        int r = -1;
        if (connect()) {
            std::lock_guard<ListenLock> lock(listenLock_);
            std::string match = std::string("type='signal',path='") + kPath + "',interface='" + kInterface +
                                "',member='" + kMember + "',arg0='" + name + "'";
            r = sd_bus_add_match(listenBus_, &observer->slot, match.c_str(), &Hub::onSignal, observer.get());
        }
        // Waiting for AddMatch's answer, sd-bus reads what else came in on the listening
        // connection into its own queue. The dispatch thread may be back in poll() by then,
        // on a socket with nothing left to read: woken, it takes them from the queue.
        wake();
        if (r < 0) {
            std::lock_guard<std::mutex> lock(obsMutex_);
            observers_.erase(observer->token);
            return 0;
        }
        return observer->token;
    }

    void remove(Token token)
    {
        std::shared_ptr<Observer> observer;
        {
            std::unique_lock<std::mutex> lock(obsMutex_);
            auto it = observers_.find(token);
            if (it == observers_.end()) return;
            observer = it->second;
            observers_.erase(it);
            if (std::this_thread::get_id() != dispatchId_.load()) {
                obsCv_.wait(lock, [&] { return running_ != token; });
            }
        }
        {
            std::lock_guard<ListenLock> lock(listenLock_);
            if (observer->slot != nullptr) sd_bus_slot_unref(observer->slot);
            observer->slot = nullptr;
        }
        wake();
    }

    std::string uniqueName()
    {
        std::string result;
        std::lock_guard<std::mutex> lock(callMutex_);
        const char* unique = nullptr;
        if (ensureBus() && sd_bus_get_unique_name(callBus_, &unique) >= 0 && unique != nullptr) result = unique;
        drainCalls();
        return result;
    }

    std::string nameOwner(const std::string& wellKnown)
    {
        if (wellKnown.empty()) return std::string();
        {
            std::lock_guard<std::mutex> lock(ownerMutex_);
            auto it = owners_.find(wellKnown);
            if (it != owners_.end() && it->second.known) return it->second.owner;
        }
        uint64_t changes = 0;
        const bool watched = watchOwner(wellKnown, changes);
        std::string result;
        bool answered = false;
        {
            std::lock_guard<std::mutex> lock(callMutex_);
            if (!ensureBus()) return result;
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            int r = sd_bus_call_method(callBus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s", wellKnown.c_str());
            const char* owner = nullptr;
            if (r >= 0 && sd_bus_message_read(reply, "s", &owner) >= 0 && owner != nullptr) {
                result = owner;
                answered = true;
            } else if (r < 0 && sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
                answered = true;  // nobody owns it: an answer as good as an owner
            }
            sd_bus_message_unref(reply);
            sd_bus_error_free(&error);
            drainCalls();
        }
        if (watched && answered) {
            std::lock_guard<std::mutex> lock(ownerMutex_);
            auto it = owners_.find(wellKnown);
            if (it != owners_.end()) {
                // A change seen meanwhile is newer than the answer, or as new.
                if (it->second.changes == changes) {
                    it->second.owner = result;
                    it->second.known = true;
                } else if (it->second.known) {
                    result = it->second.owner;
                }
            }
        }
        return result;
    }

    bool requestName(const std::string& wellKnown)
    {
        std::lock_guard<std::mutex> lock(callMutex_);
        if (!ensureBus()) return false;
        // No SD_BUS_NAME_ALLOW_REPLACEMENT: peers trust whoever owns the name, so it is
        // never handed to a later claim. No queueing either (sd-bus asks DO_NOT_QUEUE).
        int r = sd_bus_request_name(callBus_, wellKnown.c_str(), 0);
        drainCalls();
        if (r > 0) forgetOwner(wellKnown);
        return r > 0 || r == -EALREADY;
    }

    void releaseName(const std::string& wellKnown)
    {
        std::lock_guard<std::mutex> lock(callMutex_);
        if (ensureBus()) sd_bus_release_name(callBus_, wellKnown.c_str());
        drainCalls();
        forgetOwner(wellKnown);
    }

private:
    Hub() = default;

    // The owner of a name this process asked for is remembered, and kept up to date by
    // the bus's NameOwnerChanged signals on the listening connection: the signals come
    // in the order the bus saw the changes, before any notification the new owner
    // posts afterwards, so a notification is always judged by the owner of its time.
    // It ends with the next change of the name's owner (the signal), this process's
    // own claim or release of the name (asked again), and the listening connection's
    // end (asked every time from then on). A name outside the bus names' characters,
    // or one beyond kMaxWatchedNames, is asked every time.
    static constexpr size_t kMaxWatchedNames = 64;
    struct OwnerWatch {
        std::string owner;
        bool known = false;
        uint64_t changes = 0;  // signals seen for the name
        sd_bus_slot* slot = nullptr;
    };

    static bool watchableName(const std::string& name)
    {
        if (name.empty() || name.size() > 255) return false;
        for (unsigned char c : name) {
            bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-';
            if (!ok) return false;
        }
        return true;
    }

    // The signal match of the name, in place on the bus before the question is asked;
    // true with the name's change count at that point.
    bool watchOwner(const std::string& name, uint64_t& changes)
    {
        if (!watchableName(name) || !connect()) return false;
        std::lock_guard<ListenLock> lock(listenLock_);  // no signal is taken meanwhile
        {
            std::lock_guard<std::mutex> owners(ownerMutex_);
            if (!tracking_) return false;
            auto it = owners_.find(name);
            if (it != owners_.end()) {
                changes = it->second.changes;
                return true;
            }
            if (owners_.size() >= kMaxWatchedNames) return false;
        }
        const std::string match =
            "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
            "member='NameOwnerChanged',arg0='" +
            name + "'";
        sd_bus_slot* slot = nullptr;
        const int r = sd_bus_add_match(listenBus_, &slot, match.c_str(), &Hub::onOwnerChanged, this);
        wake();  // see observe()
        if (r < 0) return false;
        std::lock_guard<std::mutex> owners(ownerMutex_);
        OwnerWatch& watch = owners_[name];
        watch.slot = slot;
        changes = watch.changes;
        return true;
    }

    void forgetOwner(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(ownerMutex_);
        auto it = owners_.find(name);
        if (it == owners_.end()) return;
        it->second.known = false;
        ++it->second.changes;  // an answer under way is older than the claim
    }

    static int onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* hub = static_cast<Hub*>(userdata);
        const char* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || name == nullptr || after == nullptr)
            return 0;
        std::lock_guard<std::mutex> lock(hub->ownerMutex_);
        auto it = hub->owners_.find(name);
        if (it == hub->owners_.end()) return 0;
        it->second.owner = after;
        it->second.known = true;
        ++it->second.changes;
        return 0;
    }

    // The listening connection has ended: no change can be seen any more.
    void stopTracking()
    {
        std::lock_guard<std::mutex> lock(ownerMutex_);
        tracking_ = false;
        for (auto& entry : owners_) entry.second.known = false;
    }

    ~Hub()
    {
        // Only after stop() has joined the thread (or when it never started).
        std::lock_guard<std::mutex> lock(obsMutex_);
        for (auto& entry : observers_) {
            if (entry.second->slot != nullptr) sd_bus_slot_unref(entry.second->slot);
        }
        observers_.clear();
        for (auto& entry : owners_) {
            if (entry.second.slot != nullptr) sd_bus_slot_unref(entry.second.slot);
        }
        owners_.clear();
        if (listenBus_ != nullptr) sd_bus_flush_close_unref(listenBus_);
        if (callBus_ != nullptr) sd_bus_flush_close_unref(callBus_);
        if (wakeFd_ >= 0) close(wakeFd_);
    }

    // No connection is made from now on; the dispatch thread ends and is joined.
    bool stop(std::chrono::milliseconds wait)
    {
        {
            std::lock_guard<std::mutex> lock(callMutex_);
            stopping_.store(true);
        }
        if (!thread_.joinable()) return true;
        wake();
        {
            std::unique_lock<std::mutex> lock(endMutex_);
            if (!endCv_.wait_for(lock, wait, [this] { return ended_; })) return false;
        }
        thread_.join();
        return true;
    }

    // Both connections on first use, and the dispatch thread. Called with the call
    // mutex; the listening connection is never used before this has succeeded.
    bool ensureBus()
    {
        if (callBus_ != nullptr) return true;
        if (stopping_.load()) return false;
        sd_bus* call = nullptr;
        sd_bus* listen = nullptr;
        int fd = -1;
        bool ok = sd_bus_open_user(&call) >= 0 && sd_bus_open_user(&listen) >= 0 &&
                  (fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) >= 0;
        if (ok) {
            sd_bus_set_method_call_timeout(call, kCallTimeoutUs);
            sd_bus_set_method_call_timeout(listen, kCallTimeoutUs);
            // The unique name is known (and the calling connection usable) once Hello is answered.
            const char* unique = nullptr;
            ok = sd_bus_get_unique_name(call, &unique) >= 0;
        }
        if (!ok) {
            if (fd >= 0) close(fd);
            sd_bus_unref(listen);
            sd_bus_unref(call);
            return false;
        }
        listenBus_ = listen;
        wakeFd_ = fd;
        connected_.store(true);
        callBus_ = call;
        thread_ = std::thread(&Hub::run, this);
        dispatchId_.store(thread_.get_id());
        return true;
    }

    bool connect()
    {
        if (connected_.load()) return true;
        std::lock_guard<std::mutex> lock(callMutex_);
        return ensureBus();
    }

    // Nobody subscribes on the calling connection, but the daemon's own signals to it
    // (NameAcquired, NameLost) and anything sent to it directly pile up unless read.
    void drainCalls()
    {
        for (int i = 0; i < 16 && sd_bus_process(callBus_, nullptr) > 0; ++i) {
        }
    }

    void wake()
    {
        int fd = wakeFd_.load();
        if (fd < 0) return;
        uint64_t one = 1;
        ssize_t n = write(fd, &one, sizeof one);
        (void)n;
    }

    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* observer = static_cast<Observer*>(userdata);
        // Several observers can match one message; each reads it from the start.
        if (sd_bus_message_rewind(message, 1) < 0) return 0;
        const char* name = nullptr;
        const char* text = nullptr;
        if (sd_bus_message_read(message, "ss", &name, &text) < 0 || name == nullptr || text == nullptr) return 0;
        if (observer->name != name) return 0;
        // Nothing larger than any text of the suite is copied or handed on.
        if (strnlen(text, kMaxTextBytes + 1) > kMaxTextBytes) return 0;
        const char* sender = sd_bus_message_get_sender(message);
        observer->hub->pending_.push_back({observer->token, {name, text, sender != nullptr ? sender : ""}});
        return 0;
    }

    static int pollTimeout(uint64_t until)
    {
        if (until == UINT64_MAX) return -1;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
        if (until <= nowUs) return 0;
        uint64_t ms = (until - nowUs + 999) / 1000;
        return ms > 60000 ? 60000 : static_cast<int>(ms);
    }

    // One message per turn under the listen lock, its notifications delivered with
    // no lock held.
    void run()
    {
        struct Ended {
            Hub* hub;
            ~Ended()
            {
                {
                    std::lock_guard<std::mutex> lock(hub->endMutex_);
                    hub->ended_ = true;
                }
                hub->endCv_.notify_all();
            }
        } ended{this};
        while (!stopping_.load()) {
            std::vector<Pending> batch;
            struct pollfd fds[2];
            int timeout = -1;
            int r = 0;
            {
                DispatchSide side{listenLock_};
                std::lock_guard<DispatchSide> lock(side);
                r = sd_bus_process(listenBus_, nullptr);
                batch.swap(pending_);
                if (r == 0) {
                    fds[0].fd = sd_bus_get_fd(listenBus_);
                    int events = sd_bus_get_events(listenBus_);
                    fds[0].events = static_cast<short>(events > 0 ? events : POLLIN);
                    fds[0].revents = 0;
                    uint64_t until = UINT64_MAX;
                    if (sd_bus_get_timeout(listenBus_, &until) >= 0) timeout = pollTimeout(until);
                }
            }
            deliver(batch);
            if (r < 0) {  // the connection is gone; observers get nothing more
                stopTracking();
                return;
            }
            if (r > 0) continue;  // more may be queued already
            fds[1].fd = wakeFd_;
            fds[1].events = POLLIN;
            fds[1].revents = 0;
            if (poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN)) {
                uint64_t value;
                ssize_t n = read(wakeFd_, &value, sizeof value);
                (void)n;
            }
        }
    }

    void deliver(std::vector<Pending>& batch)
    {
        for (auto& item : batch) {
            std::shared_ptr<Observer> observer;
            {
                std::lock_guard<std::mutex> lock(obsMutex_);
                auto it = observers_.find(item.token);
                if (it == observers_.end()) continue;
                observer = it->second;
                running_ = item.token;
            }
            try {
                observer->callback(item.notification);
            } catch (...) {
                // A callback's failure stays with the callback.
            }
            {
                std::lock_guard<std::mutex> lock(obsMutex_);
                running_ = 0;
            }
            obsCv_.notify_all();
        }
    }

    std::mutex callMutex_;
    sd_bus* callBus_ = nullptr;  // guarded by the call mutex
    std::atomic<bool> connected_{false};

    ListenLock listenLock_;
    sd_bus* listenBus_ = nullptr;  // set once before connected_; then guarded by the listen lock
    std::atomic<int> wakeFd_{-1};
    std::vector<Pending> pending_;  // filled by onSignal under the listen lock

    std::thread thread_;  // the dispatch thread, once connected
    std::atomic<std::thread::id> dispatchId_{};
    std::atomic<bool> stopping_{false};
    std::mutex endMutex_;
    std::condition_variable endCv_;
    bool ended_ = false;  // the dispatch thread has left its loop
    std::mutex obsMutex_;
    std::condition_variable obsCv_;
    std::map<Token, std::shared_ptr<Observer>> observers_;
    Token nextToken_ = 1;
    Token running_ = 0;
    std::mutex ownerMutex_;
    std::map<std::string, OwnerWatch> owners_;  // slots guarded by the listen lock as well
    bool tracking_ = true;
};

}  // namespace

bool post(const std::string& name, const std::string& utf8Text)
{
    return Hub::instance()->post(name, utf8Text);
}

Token observe(const std::string& name, Callback callback)
{
    return Hub::instance()->observe(name, std::move(callback));
}

void remove(Token token)
{
    if (token == 0) return;
    // Without a hub there is nothing to remove (it may have been shut down).
    if (Hub* hub = Hub::existing()) hub->remove(token);
}

bool shutdown()
{
    return Hub::shutdownInstance();
}

std::string uniqueName()
{
    return Hub::instance()->uniqueName();
}

std::string nameOwner(const std::string& wellKnownName)
{
    return Hub::instance()->nameOwner(wellKnownName);
}

bool requestName(const std::string& wellKnownName)
{
    return Hub::instance()->requestName(wellKnownName);
}

void releaseName(const std::string& wellKnownName)
{
    Hub::instance()->releaseName(wellKnownName);
}

std::string ownerBusName(const std::string& channel)
{
    std::string element;
    for (unsigned char c : channel) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        element.push_back(ok ? static_cast<char>(c) : '_');
    }
    if (element.empty() || (element[0] >= '0' && element[0] <= '9')) element.insert(element.begin(), '_');
    return "org.kelvanor.Channel." + element;
}

}  // namespace notify
}  // namespace kelvanor
