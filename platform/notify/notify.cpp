#include "notify/notify.h"

#include "notify/bus_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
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
constexpr const char* kDaemon = "org.freedesktop.DBus";
constexpr const char* kDaemonPath = "/org/freedesktop/DBus";

using bus::Connection;
using wire::Message;

Message daemonCall(const char* member, std::vector<wire::Arg> args)
{
    Message m;
    m.type = wire::Type::MethodCall;
    m.path = kDaemonPath;
    m.interface = kDaemon;
    m.member = member;
    m.destination = kDaemon;
    m.args = std::move(args);
    return m;
}

// The answer's one argument of that type, when the daemon answered with a return.
bool answerArg(const Message& reply, char type, wire::Arg& out)
{
    if (reply.type != wire::Type::MethodReturn || reply.args.size() != 1 || reply.args[0].type != type) return false;
    out = reply.args[0];
    return true;
}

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

// The calling and the listening connection started on the session bus, the daemon's
// answers left to be read; false without a session bus or when one cannot be started.
bool startConnections(std::unique_ptr<Connection>& call, std::unique_ptr<Connection>& listen)
{
    const std::vector<bus::Endpoint> endpoints = bus::sessionEndpoints();
    if (endpoints.empty()) return false;
    call = std::make_unique<Connection>();
    listen = std::make_unique<Connection>();
    return call->start(endpoints) && listen->start(endpoints);
}

// The process's hub. Plain values with trivial destructors: a static destructor that
// runs late still finds them intact.
std::mutex g_hubGuard;
Hub* g_hub = nullptr;
pid_t g_hubOwner = 0;

struct Observer {
    Token token = 0;
    std::string name;
    Callback callback;
    bool matched = false;  // its match is on the bus; guarded by the listen lock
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
        Message signal;
        signal.type = wire::Type::Signal;
        signal.path = kPath;
        signal.interface = kInterface;
        signal.member = kMember;
        signal.args = {wire::Arg::str(name), wire::Arg::str(text)};
        CallLock lock(*this);
        if (!ensureBus()) return false;
        const bool sent = call_->send(signal);  // false too for text that is not UTF-8
        call_->drain();
        return sent;
    }

    Token observe(const std::string& name, Callback callback)
    {
        if (!validName(name) || !callback) return 0;
        auto observer = std::make_shared<Observer>();
        observer->name = name;
        observer->callback = std::move(callback);
        {
            std::lock_guard<std::mutex> lock(obsMutex_);
            observer->token = nextToken_++;
            observers_[observer->token] = observer;
        }
        bool matched = false;
        if (connect()) {
            std::lock_guard<ListenLock> lock(listenLock_);
            matched = addMatch(signalMatch(name));
            observer->matched = matched;
        }
        // Waiting for AddMatch's answer, what else came in on the listening connection
        // was kept for the dispatch thread. The thread may be back in poll() by then, on a
        // socket with nothing left to read: woken, it takes them.
        wake();
        if (!matched) {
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
            if (observer->matched) removeMatch(signalMatch(observer->name));
            observer->matched = false;
        }
        wake();
    }

    // Both connections started, their answers left for ensureBus to read: the daemon
    // works on them while the caller does something else.
    bool connectAhead()
    {
        if (connected_.load()) return true;
        CallLock lock(*this);
        if (call_ != nullptr || aheadCall_ != nullptr) return true;
        if (stopping_.load()) return false;
        std::unique_ptr<Connection> call, listen;
        if (!startConnections(call, listen)) return false;
        aheadCall_ = std::move(call);
        aheadListen_ = std::move(listen);
        return true;
    }

    std::string uniqueName()
    {
        CallLock lock(*this);
        if (!ensureBus() || !call_->usable()) return std::string();
        return call_->uniqueName();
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
            CallLock lock(*this);
            if (!ensureBus()) return result;
            Message reply;
            wire::Arg owner;
            if (call_->call(daemonCall("GetNameOwner", {wire::Arg::str(wellKnown)}), reply, Connection::Keep::Handle)) {
                if (answerArg(reply, 's', owner)) {
                    result = owner.text;
                    answered = true;
                } else if (reply.type == wire::Type::Error &&
                           reply.errorName == "org.freedesktop.DBus.Error.NameHasNoOwner") {
                    answered = true;  // nobody owns it: an answer as good as an owner
                }
            }
            call_->drain();
        }
        if (watched && answered) {
            std::lock_guard<std::mutex> lock(ownerMutex_);
            auto it = owners_.find(wellKnown);
            if (it != owners_.end()) {
                // A change seen meanwhile is newer than the answer, or as new.
                if (it->second.changes == changes && it->second.ownPending == 0) {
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
        CallLock lock(*this);
        if (!ensureBus()) return false;
        // DO_NOT_QUEUE alone, without ALLOW_REPLACEMENT: peers trust whoever owns the
        // name, so it is never handed to a later claim, and a refused claim waits for
        // nothing.
        constexpr uint32_t kDoNotQueue = 4;
        constexpr uint32_t kPrimaryOwner = 1, kAlreadyOwner = 4;
        Message reply;
        wire::Arg result;
        const bool answered =
            call_->call(daemonCall("RequestName", {wire::Arg::str(wellKnown), wire::Arg::u32(kDoNotQueue)}), reply,
                        Connection::Keep::Handle) &&
            answerArg(reply, 'u', result);
        call_->drain();
        if (!answered) return false;
        if (result.number == kPrimaryOwner) ownChange(wellKnown);
        return result.number == kPrimaryOwner || result.number == kAlreadyOwner;
    }

    void releaseName(const std::string& wellKnown)
    {
        CallLock lock(*this);
        constexpr uint32_t kReleased = 1;
        Message reply;
        wire::Arg result;
        const bool released =
            ensureBus() &&
            call_->call(daemonCall("ReleaseName", {wire::Arg::str(wellKnown)}), reply, Connection::Keep::Handle) &&
            answerArg(reply, 'u', result) && result.number == kReleased;
        if (call_ != nullptr) call_->drain();
        if (released) {
            ownChange(wellKnown);
        } else {
            forgetOwner(wellKnown);  // no change of ours to wait for: asked again
        }
    }

private:
    Hub() = default;

    // The call mutex, held by whoever uses the calling connection. The dispatch thread
    // answers calls that peers make to it while nobody else does; when it found the
    // connection in use, the holder wakes it on leaving.
    class CallLock {
    public:
        explicit CallLock(Hub& hub) : hub_(hub) { hub_.callMutex_.lock(); }
        ~CallLock()
        {
            hub_.callMutex_.unlock();
            if (hub_.callParked_.exchange(false)) hub_.wake();
        }
        CallLock(const CallLock&) = delete;
        CallLock& operator=(const CallLock&) = delete;

    private:
        Hub& hub_;
    };

    static std::string signalMatch(const std::string& name)
    {
        return std::string("type='signal',path='") + kPath + "',interface='" + kInterface + "',member='" + kMember +
               "',arg0='" + name + "'";
    }

    static std::string ownerMatch(const std::string& name)
    {
        return std::string("type='signal',sender='") + kDaemon + "',path='" + kDaemonPath + "',interface='" + kDaemon +
               "',member='NameOwnerChanged',arg0='" + name + "'";
    }

    // With the listen lock. The daemon keeps each rule added as often as it was added.
    bool addMatch(const std::string& rule)
    {
        Message reply;
        return listen_->call(daemonCall("AddMatch", {wire::Arg::str(rule)}), reply, Connection::Keep::Queue) &&
               reply.type == wire::Type::MethodReturn;
    }

    // With the listen lock; its answer is not waited for (nothing waits for a rule's end:
    // the deliveries end here at once).
    void removeMatch(const std::string& rule)
    {
        Message m = daemonCall("RemoveMatch", {wire::Arg::str(rule)});
        m.flags = wire::kNoReplyExpected;
        listen_->send(m);
    }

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
        // This process's own claims and releases whose signal has not come yet: the
        // signals before them are older than what this process knows, and the owner
        // is asked of the bus every time until the last of them comes.
        unsigned ownPending = 0;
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
        const bool matched = addMatch(ownerMatch(name));
        wake();  // see observe()
        if (!matched) return false;
        std::lock_guard<std::mutex> owners(ownerMutex_);
        changes = owners_[name].changes;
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

    // This process claimed or released the name: the bus signals the change on the
    // listening connection in its own time, after the signals of every change before it.
    void ownChange(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(ownerMutex_);
        auto it = owners_.find(name);
        if (it == owners_.end()) return;
        it->second.known = false;
        ++it->second.changes;
        ++it->second.ownPending;
    }

    void ownerChanged(const Message& message)
    {
        const std::string* args[3];
        if (message.sender != kDaemon || message.path != kDaemonPath || message.interface != kDaemon ||
            !message.strings(3, args))
            return;
        std::lock_guard<std::mutex> lock(ownerMutex_);
        auto it = owners_.find(*args[0]);
        if (it == owners_.end()) return;
        OwnerWatch& watch = it->second;
        ++watch.changes;
        if (watch.ownPending > 0) {
            // Ours are the changes from or to this process's calling connection.
            if (*args[1] == selfName_ || *args[2] == selfName_) --watch.ownPending;
            if (watch.ownPending > 0) return;  // older than a change of ours still to come
        }
        watch.owner = *args[2];
        watch.known = true;
    }

    // A message of the listening connection, with the listen lock: a notification goes to
    // each observer of its name (in the order they came), an owner change to the owners.
    void take(const Message& message)
    {
        if (message.type != wire::Type::Signal) return;  // replies to calls that gave up, errors
        if (message.member == "NameOwnerChanged") {
            ownerChanged(message);
            return;
        }
        const std::string* args[2];
        if (message.path != kPath || message.interface != kInterface || message.member != kMember ||
            !message.strings(2, args))
            return;
        // Nothing larger than any text of the suite is copied or handed on.
        if (args[1]->size() > kMaxTextBytes) return;
        std::lock_guard<std::mutex> lock(obsMutex_);
        for (const auto& entry : observers_) {
            const Observer& observer = *entry.second;
            if (!observer.matched || observer.name != *args[0]) continue;
            pending_.push_back({observer.token, {*args[0], *args[1], message.sender}});
        }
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
    // mutex; the listening connection is never used before this has succeeded. Both
    // are set up at once: each one's authentication and Hello are written before
    // either answer is read.
    bool ensureBus()
    {
        if (call_ != nullptr) return true;
        if (stopping_.load()) return false;
        // Connections started ahead are the ones finished here; when they fail, the next
        // call starts afresh, as after any failed connection.
        std::unique_ptr<Connection> call = std::move(aheadCall_), listen = std::move(aheadListen_);
        if ((call == nullptr || listen == nullptr) && !startConnections(call, listen)) return false;
        const uint64_t deadline = bus::nowUs() + bus::kCallTimeoutUs;
        if (!call->finish(deadline) || !listen->finish(deadline)) return false;
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return false;
        listen_ = std::move(listen);
        wakeFd_ = fd;
        connected_.store(true);
        call_ = std::move(call);
        selfName_ = call_->uniqueName();
        thread_ = std::thread(&Hub::run, this);
        dispatchId_.store(thread_.get_id());
        return true;
    }

    bool connect()
    {
        if (connected_.load()) return true;
        CallLock lock(*this);
        return ensureBus();
    }

    void wake()
    {
        int fd = wakeFd_.load();
        if (fd < 0) return;
        uint64_t one = 1;
        ssize_t n = write(fd, &one, sizeof one);
        (void)n;
    }

    // Calls peers make to the calling connection (a Ping of our unique name) are answered
    // here while nobody uses it; the daemon's own signals to it are read and dropped.
    // True when its socket is to be watched.
    bool serveCalls()
    {
        callParked_.store(true);
        std::unique_lock<std::mutex> lock(callMutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;  // the holder reads it, and wakes us on leaving
        callParked_.store(false);
        return call_->drain() && call_->usable();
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
            Connection::Got got;
            {
                DispatchSide side{listenLock_};
                std::lock_guard<DispatchSide> lock(side);
                Message message;
                got = listen_->next(message);
                if (got == Connection::Got::Message) take(message);
                batch.swap(pending_);
            }
            deliver(batch);
            if (got == Connection::Got::Ended) {  // the connection is gone; observers get nothing more
                stopTracking();
                return;
            }
            if (got == Connection::Got::Message) continue;  // more may be queued already
            const bool calls = serveCalls();
            struct pollfd fds[3];
            fds[0] = {listen_->fd(), POLLIN, 0};
            fds[1] = {wakeFd_, POLLIN, 0};
            fds[2] = {call_->fd(), POLLIN, 0};
            if (poll(fds, calls ? 3 : 2, -1) > 0 && (fds[1].revents & POLLIN)) {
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
    std::unique_ptr<Connection> call_;     // guarded by the call mutex
    // Connections started by connectAhead and not finished yet; guarded by the call mutex.
    std::unique_ptr<Connection> aheadCall_, aheadListen_;
    std::string selfName_;                 // call_'s unique name: set before the dispatch thread starts
    std::atomic<bool> callParked_{false};  // the dispatch thread waits for the call mutex's holder
    std::atomic<bool> connected_{false};

    ListenLock listenLock_;
    std::unique_ptr<Connection> listen_;  // set once before connected_; then guarded by the listen lock
    std::atomic<int> wakeFd_{-1};
    std::vector<Pending> pending_;  // filled by take() under the listen lock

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
    std::map<std::string, OwnerWatch> owners_;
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

bool connectAhead()
{
    return Hub::instance()->connectAhead();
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
