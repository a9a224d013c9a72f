#include "notify/notify.h"

#include "notify/bus_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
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

// A connection started on the session bus, the daemon's answers left to be read; null
// without a session bus or when it cannot be started.
std::unique_ptr<Connection> startConnection()
{
    const std::vector<bus::Endpoint> endpoints = bus::sessionEndpoints();
    if (endpoints.empty()) return nullptr;
    auto connection = std::make_unique<Connection>();
    if (!connection->start(endpoints)) return nullptr;
    return connection;
}

// The process's hub. Plain values with trivial destructors: a static destructor that
// runs late still finds them intact.
std::mutex g_hubGuard;
Hub* g_hub = nullptr;
pid_t g_hubOwner = 0;
// Exchange subscriptions are numbered for the whole process, so that one made with a hub
// that has gone (shut down, or the parent's before a fork) is never taken for another's.
std::atomic<std::uint64_t> g_nextExchange{1};
// Set while this thread reads the listening connection for its exchange.
thread_local bool t_leading = false;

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

// What came for one Exchange's subscription and has not been taken.
struct Box {
    std::string name;
    std::uint32_t matchSerial = 0;  // its AddMatch, until the bus answers it
    bool failed = false;            // the bus refused the match, or the connection ended
    std::deque<Notification> queue;
};

// Notifications kept for a subscription that nobody takes them from: beyond that many,
// later ones are dropped (the exchange waiting for one of them then ends at its deadline).
constexpr std::size_t kMaxKept = 256;
// Messages read off the listening connection in one turn of a thread that waits.
constexpr int kMaxPerTurn = 64;

// Two bus connections per process, and a dispatch thread once the process observes a
// name, owns one or gives out its unique name. The calling connection posts, owns names
// and asks the daemon; nobody subscribes on it, so it never waits behind incoming signals.
// It is made when first needed: a process that only exchanges has the listening one alone.
// The listening connection holds the subscriptions, the watches of names' owners and their
// questions (so that each answer comes in order with the changes it is newer than), and
// carries the requests of exchanges behind their subscriptions. It is read one message at
// a time, by the dispatch thread and by the threads that wait for an exchange's answer or
// a name's owner. The hub lives until the process ends (objects with static storage may
// still remove their observers while it exits), or until a library being unloaded shuts
// it down.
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
        if (!validName(name) || !validText(text)) return false;
        CallLock lock(*this);
        if (!ensureCall()) return false;
        const bool sent = call_->send(notification(name, text));  // false too for text that is not UTF-8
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
        if (connect() && startDispatch()) {
            std::lock_guard<ListenLock> lock(listenLock_);
            matched = addMatch(signalMatch(name));
            observer->matched = matched;
        }
        // Waiting for AddMatch's answer, what else came in on the listening connection
        // was kept for the dispatch thread. The thread may be back in poll() by then, on a
        // socket with nothing left to read: woken, it takes them (and so does a thread
        // that reads for its exchange).
        wake();
        {
            std::lock_guard<std::mutex> lock(boxMutex_);
            handedOn();
        }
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
        return startAhead();
    }

    std::string uniqueName()
    {
        {
            CallLock lock(*this);
            if (!ensureCall() || !call_->usable()) return std::string();
        }
        // A process that gives out its name is called by it: a thread answers.
        startDispatch();
        std::lock_guard<std::mutex> lock(ownerMutex_);
        return selfName_;
    }

    bool connect()
    {
        if (connected_.load()) return true;
        CallLock lock(*this);
        return ensureBus();
    }

    std::string nameOwner(const std::string& wellKnown)
    {
        if (wellKnown.empty() || !connect()) return std::string();
        // What came in so far first: a change of the name's owner among it is seen now.
        readAvailable();
        {
            std::lock_guard<std::mutex> lock(ownerMutex_);
            auto it = owners_.find(wellKnown);
            if (it != owners_.end() && it->second.known) return it->second.owner;
        }
        std::string owner;
        if (askWatched(wellKnown, true, &owner)) return owner;
        return askPlainly(wellKnown);
    }

    void nameOwnerAhead(const std::string& wellKnown)
    {
        if (!watchableName(wellKnown)) return;
        if (connected_.load()) {
            askWatched(wellKnown, false, nullptr);
            return;
        }
        // Before the connections are finished: the question goes out on the listening
        // connection started ahead, behind its Hello; ensureBus finishes that same one.
        CallLock lock(*this);
        if (connected_.load()) return;  // finished meanwhile: asked when needed
        if (!startAhead()) return;
        std::lock_guard<std::mutex> owners(ownerMutex_);
        sendQuestion(*aheadListen_, wellKnown);
    }

    // The process and user behind a connection, as the daemon knows them from its
    // socket (not from anything the connection said).
    bool peerProcess(const std::string& uniqueName, PeerProcess& out)
    {
        if (uniqueName.empty() || uniqueName[0] != ':' || uniqueName.size() > 255) return false;
        CallLock lock(*this);
        if (!ensureCall()) return false;
        Message reply;
        wire::Arg pid, uid;
        const bool known = call_->call(daemonCall("GetConnectionUnixProcessID", {wire::Arg::str(uniqueName)}), reply,
                                       Connection::Keep::Handle) &&
                           answerArg(reply, 'u', pid) &&
                           call_->call(daemonCall("GetConnectionUnixUser", {wire::Arg::str(uniqueName)}), reply,
                                       Connection::Keep::Handle) &&
                           answerArg(reply, 'u', uid);
        call_->drain();
        if (!known || pid.number == 0) return false;
        out.pid = pid.number;
        out.uid = uid.number;
        return true;
    }

    bool requestName(const std::string& wellKnown)
    {
        bool answered = false;
        wire::Arg result;
        // DO_NOT_QUEUE alone, without ALLOW_REPLACEMENT: peers trust whoever owns the
        // name, so it is never handed to a later claim, and a refused claim waits for
        // nothing.
        constexpr uint32_t kDoNotQueue = 4;
        constexpr uint32_t kPrimaryOwner = 1, kAlreadyOwner = 4;
        {
            CallLock lock(*this);
            if (!ensureCall()) return false;
            Message reply;
            answered = call_->call(daemonCall("RequestName", {wire::Arg::str(wellKnown), wire::Arg::u32(kDoNotQueue)}),
                                   reply, Connection::Keep::Handle) &&
                       answerArg(reply, 'u', result);
            call_->drain();
            if (answered && result.number == kPrimaryOwner) ownChange(wellKnown);
        }
        if (!answered) return false;
        // An owner of a name is called by the name: a thread answers.
        startDispatch();
        return result.number == kPrimaryOwner || result.number == kAlreadyOwner;
    }

    void releaseName(const std::string& wellKnown)
    {
        CallLock lock(*this);
        constexpr uint32_t kReleased = 1;
        Message reply;
        wire::Arg result;
        const bool released =
            ensureCall() &&
            call_->call(daemonCall("ReleaseName", {wire::Arg::str(wellKnown)}), reply, Connection::Keep::Handle) &&
            answerArg(reply, 'u', result) && result.number == kReleased;
        if (call_ != nullptr) call_->drain();
        if (released) {
            ownChange(wellKnown);
        } else {
            forgetOwner(wellKnown);  // no change of ours to wait for: asked again
        }
    }

    // ---- exchanges ----

    // Subscribes (unless `id` is a subscription of this hub) and posts behind it.
    bool exchangePost(std::uint64_t& id, const std::string& name, const std::string& to, const std::string& text)
    {
        if (!validName(name) || !validName(to) || !validText(text) || !connect()) return false;
        std::lock_guard<ListenLock> lock(listenLock_);
        if (!listen_->usable()) return false;
        bool subscribed;
        {
            std::lock_guard<std::mutex> boxes(boxMutex_);
            subscribed = id != 0 && boxes_.count(id) != 0;
        }
        std::uint64_t box = id;
        if (!subscribed) {
            std::uint32_t serial = 0;
            if (!listen_->send(daemonCall("AddMatch", {wire::Arg::str(signalMatch(name))}), &serial)) return false;
            box = g_nextExchange.fetch_add(1);
            std::lock_guard<std::mutex> boxes(boxMutex_);
            Box& added = boxes_[box];
            added.name = name;
            added.matchSerial = serial;
        }
        id = box;
        return listen_->send(notification(to, text));  // false too for text that is not UTF-8
    }

    bool exchangeTake(std::uint64_t id, const std::function<bool(const Notification&)>& accept,
                      std::chrono::steady_clock::time_point deadline)
    {
        if (id == 0 || !connected_.load()) return false;
        for (;;) {
            Notification got;
            bool lead = false;
            {
                std::unique_lock<std::mutex> lock(boxMutex_);
                auto it = boxes_.find(id);
                if (it == boxes_.end()) return false;
                Box& box = it->second;
                if (!box.queue.empty()) {
                    got = std::move(box.queue.front());
                    box.queue.pop_front();
                } else if (box.failed || std::chrono::steady_clock::now() >= deadline) {
                    return false;
                } else if (pumping_) {
                    // Another thread reads the bus: it hands on what is ours.
                    boxCv_.wait_until(lock, deadline);
                    continue;
                } else {
                    // The wake-up exists before anyone can see that this thread reads.
                    if (pumpWakeFd_ < 0) pumpWakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                    pumping_ = true;
                    lead = true;
                }
            }
            if (!lead) {
                if (accept(got)) return true;
                continue;
            }
            // The turn ends (and another waiting thread may read) however it ends.
            struct Turn {
                Hub& hub;
                explicit Turn(Hub& h) : hub(h) { t_leading = true; }
                ~Turn()
                {
                    t_leading = false;
                    {
                        std::lock_guard<std::mutex> lock(hub.boxMutex_);
                        hub.pumping_ = false;
                    }
                    hub.boxCv_.notify_all();
                }
            } turn(*this);
            readTurn(deadline);
        }
    }

    void exchangeEnd(std::uint64_t id)
    {
        if (id == 0) return;
        std::string name;
        {
            std::lock_guard<std::mutex> boxes(boxMutex_);
            auto it = boxes_.find(id);
            if (it == boxes_.end()) return;
            name = it->second.name;
            boxes_.erase(it);
        }
        if (!connected_.load()) return;
        std::lock_guard<ListenLock> lock(listenLock_);
        // Not waited for: nothing is delivered to the subscription from now on.
        if (listen_->usable()) removeMatch(signalMatch(name));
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

    static bool validText(const std::string& text)
    {
        return text.size() <= kMaxTextBytes && text.find('\0') == std::string::npos;
    }

    static Message notification(const std::string& name, const std::string& text)
    {
        Message signal;
        signal.type = wire::Type::Signal;
        signal.path = kPath;
        signal.interface = kInterface;
        signal.member = kMember;
        signal.args = {wire::Arg::str(name), wire::Arg::str(text)};
        return signal;
    }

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
    // The watch's match and the question go out on that connection too, the match first:
    // the answer comes in order with the changes, newer than each one before it and older
    // than each one after. What is remembered ends with the next change of the name's
    // owner (the signal), this process's own claim or release of the name (asked again),
    // and the listening connection's end (asked every time from then on). A name outside
    // the bus names' characters, one beyond kMaxWatchedNames, or one whose match the bus
    // refused is asked every time.
    static constexpr size_t kMaxWatchedNames = 64;
    struct OwnerWatch {
        std::string owner;
        bool known = false;
        std::uint32_t matchSerial = 0;  // the watch's AddMatch, until the bus answers it
        bool refused = false;           // the bus did not take the match: not watched
        std::uint32_t askSerial = 0;    // the question in flight; 0 when none is
        std::string answer;             // the last question's answer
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

    // With the owner mutex, and the lock of `listen` (the listen lock, or the call mutex
    // for a connection started ahead): the watch's match unless it is on the bus already,
    // and the question, unless one is in flight. False when the name is not watched.
    bool sendQuestion(Connection& listen, const std::string& name)
    {
        if (!tracking_) return false;
        auto it = owners_.find(name);
        if (it == owners_.end()) {
            if (owners_.size() >= kMaxWatchedNames) return false;
            std::uint32_t serial = 0;
            if (!listen.send(daemonCall("AddMatch", {wire::Arg::str(ownerMatch(name))}), &serial)) return false;
            it = owners_.emplace(name, OwnerWatch()).first;
            it->second.matchSerial = serial;
        }
        OwnerWatch& watch = it->second;
        if (watch.refused) return false;
        if (watch.known || watch.askSerial != 0) return true;
        std::uint32_t serial = 0;
        if (!listen.send(daemonCall("GetNameOwner", {wire::Arg::str(name)}), &serial)) return false;
        watch.askSerial = serial;
        return true;
    }

    // The question of a watched name on the listening connection, and (when `wait`) its
    // answer read off it with everything that came before, in order. False when the name
    // is not watched or no answer came.
    bool askWatched(const std::string& name, bool wait, std::string* owner)
    {
        if (!watchableName(name)) return false;
        bool answered = false, any = false;
        {
            std::lock_guard<ListenLock> lock(listenLock_);
            {
                std::lock_guard<std::mutex> owners(ownerMutex_);
                if (!sendQuestion(*listen_, name)) return false;
            }
            if (!wait) return true;
            const uint64_t deadline = bus::nowUs() + bus::kCallTimeoutUs;
            for (;;) {
                {
                    std::lock_guard<std::mutex> owners(ownerMutex_);
                    auto it = owners_.find(name);
                    if (it == owners_.end() || it->second.refused) break;
                    if (it->second.known || it->second.askSerial == 0) {
                        *owner = it->second.known ? it->second.owner : it->second.answer;
                        answered = true;
                        break;
                    }
                }
                if (takeNext(deadline) != Connection::Got::Message) break;
                any = true;
            }
        }
        // Notifications read meanwhile are the dispatch thread's to deliver.
        if (any) wake();
        return answered;
    }

    // A name's owner asked on the calling connection, for a name that is not watched.
    std::string askPlainly(const std::string& name)
    {
        CallLock lock(*this);
        if (!ensureCall()) return std::string();
        std::string result;
        Message reply;
        wire::Arg owner;
        if (call_->call(daemonCall("GetNameOwner", {wire::Arg::str(name)}), reply, Connection::Keep::Handle) &&
            answerArg(reply, 's', owner))
            result = owner.text;
        call_->drain();
        return result;
    }

    void forgetOwner(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(ownerMutex_);
        auto it = owners_.find(name);
        if (it != owners_.end()) it->second.known = false;
    }

    // This process claimed or released the name: the bus signals the change on the
    // listening connection in its own time, after the signals of every change before it.
    void ownChange(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(ownerMutex_);
        auto it = owners_.find(name);
        if (it == owners_.end()) return;
        it->second.known = false;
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
        if (watch.ownPending > 0) {
            // Ours are the changes from or to this process's calling connection.
            if (*args[1] == selfName_ || *args[2] == selfName_) --watch.ownPending;
            if (watch.ownPending > 0) return;  // older than a change of ours still to come
        }
        watch.owner = *args[2];
        watch.known = true;
    }

    // The daemon's answer to a match or a question sent on the listening connection.
    void answered(const Message& reply)
    {
        {
            std::lock_guard<std::mutex> lock(ownerMutex_);
            for (auto& entry : owners_) {
                OwnerWatch& watch = entry.second;
                if (watch.matchSerial != 0 && reply.replySerial == watch.matchSerial) {
                    watch.matchSerial = 0;
                    if (reply.type == wire::Type::Error) {
                        watch.refused = true;
                        watch.known = false;
                    }
                    return;
                }
                if (watch.askSerial == 0 || reply.replySerial != watch.askSerial) continue;
                watch.askSerial = 0;
                wire::Arg owner;
                if (answerArg(reply, 's', owner)) {
                    watch.answer = owner.text;
                } else if (reply.type == wire::Type::Error &&
                           reply.errorName == "org.freedesktop.DBus.Error.NameHasNoOwner") {
                    watch.answer.clear();  // nobody owns it: an answer as good as an owner
                } else {
                    watch.refused = true;  // asked every time from now on
                    watch.known = false;
                    return;
                }
                // Newer than every change before it; one of ours still to come is newer.
                if (watch.ownPending == 0 && !watch.refused) {
                    watch.owner = watch.answer;
                    watch.known = true;
                }
                return;
            }
        }
        std::lock_guard<std::mutex> lock(boxMutex_);
        for (auto& entry : boxes_) {
            Box& box = entry.second;
            if (box.matchSerial == 0 || reply.replySerial != box.matchSerial) continue;
            box.matchSerial = 0;
            if (reply.type == wire::Type::Error) {
                box.failed = true;
                handedOn();
            }
            return;
        }
    }

    // With the box mutex: something was put in a box, or a box failed. The thread that
    // reads for its exchange may sit in poll(): woken, it looks again.
    void handedOn()
    {
        boxCv_.notify_all();
        if (pumping_ && !t_leading && pumpWakeFd_ >= 0) {
            uint64_t one = 1;
            ssize_t n = write(pumpWakeFd_, &one, sizeof one);
            (void)n;
        }
    }

    // A message of the listening connection, with the listen lock: a notification goes to
    // each observer of its name (in the order they came) and each exchange subscribed to
    // it, an owner change to the owners, an answer of the daemon to what it answers.
    void take(const Message& message)
    {
        if (message.type == wire::Type::MethodReturn || message.type == wire::Type::Error) {
            answered(message);
            return;
        }
        if (message.type != wire::Type::Signal) return;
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
        {
            std::lock_guard<std::mutex> lock(obsMutex_);
            for (const auto& entry : observers_) {
                const Observer& observer = *entry.second;
                if (!observer.matched || observer.name != *args[0]) continue;
                pending_.push_back({observer.token, {*args[0], *args[1], message.sender}});
            }
        }
        std::lock_guard<std::mutex> lock(boxMutex_);
        bool put = false;
        for (auto& entry : boxes_) {
            Box& box = entry.second;
            if (box.name != *args[0] || box.failed || box.queue.size() >= kMaxKept) continue;
            box.queue.push_back({*args[0], *args[1], message.sender});
            put = true;
        }
        if (put) handedOn();
    }

    // The listening connection has ended: no change can be seen and no answer comes.
    void listenEnded()
    {
        {
            std::lock_guard<std::mutex> lock(ownerMutex_);
            tracking_ = false;
            for (auto& entry : owners_) entry.second.known = false;
        }
        std::lock_guard<std::mutex> lock(boxMutex_);
        for (auto& entry : boxes_) entry.second.failed = true;
        handedOn();
    }

    // With the listen lock: the listening connection's next message, waiting for one until
    // the deadline (0: not at all), taken; what the connection said.
    Connection::Got takeNext(uint64_t deadlineUs = 0)
    {
        Message message;
        const Connection::Got got = listen_->next(message, deadlineUs);
        if (got == Connection::Got::Message) {
            take(message);
        } else if (got == Connection::Got::Ended) {
            listenEnded();
        }
        return got;
    }

    // What the listening connection holds now, taken in order (kMaxPerTurn messages at
    // most); true when anything was.
    bool readAvailable()
    {
        int taken = 0;
        {
            std::lock_guard<ListenLock> lock(listenLock_);
            while (taken < kMaxPerTurn && takeNext() == Connection::Got::Message) ++taken;
        }
        if (taken == 0) return false;
        wake();  // observers' notifications among them are the dispatch thread's
        if (taken == kMaxPerTurn && !t_leading) {
            // More may be read off the socket already: the thread that reads for its
            // exchange would not see them in poll().
            std::lock_guard<std::mutex> lock(boxMutex_);
            handedOn();
        }
        return true;
    }

    // One turn of the thread that reads for its exchange: what has come, or else what
    // comes before the deadline (or another thread hands on).
    void readTurn(std::chrono::steady_clock::time_point deadline)
    {
        if (readAvailable()) return;
        int wakeFd;
        {
            std::lock_guard<std::mutex> lock(boxMutex_);
            wakeFd = pumpWakeFd_;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        struct pollfd fds[2];
        fds[0] = {listen_->fd(), POLLIN, 0};
        fds[1] = {wakeFd, POLLIN, 0};
        const int timeout = left.count() > 60000 ? 60000 : static_cast<int>(left.count());
        if (poll(fds, wakeFd >= 0 ? 2 : 1, timeout) > 0 && wakeFd >= 0 && (fds[1].revents & POLLIN)) {
            uint64_t value;
            ssize_t n = read(wakeFd, &value, sizeof value);
            (void)n;
        }
        readAvailable();
    }

    ~Hub()
    {
        // Only after stop() has joined the thread (or when it never started).
        if (wakeFd_ >= 0) close(wakeFd_);
        if (pumpWakeFd_ >= 0) close(pumpWakeFd_);
    }

    // No connection is made from now on; the dispatch thread ends and is joined.
    bool stop(std::chrono::milliseconds wait)
    {
        {
            std::lock_guard<std::mutex> lock(callMutex_);
            stopping_.store(true);
        }
        {
            std::lock_guard<std::mutex> lock(dispatchMutex_);
            if (!thread_.joinable()) return true;
        }
        wake();
        {
            std::unique_lock<std::mutex> lock(endMutex_);
            if (!endCv_.wait_for(lock, wait, [this] { return ended_; })) return false;
        }
        thread_.join();
        return true;
    }

    // With the call mutex: the listening connection started, unless it is up or started.
    bool startAhead()
    {
        if (connected_.load() || aheadListen_ != nullptr) return true;
        if (stopping_.load()) return false;
        aheadListen_ = startConnection();
        return aheadListen_ != nullptr;
    }

    // The listening connection on first use, and the calling one too when `withCall`; with
    // the call mutex. The listening connection is never used before this has succeeded.
    // When both are made, each one's authentication and Hello are written before either
    // answer is read. A connection started ahead is the one finished here; when it fails,
    // the next call starts afresh, as after any failed connection.
    bool connectBus(bool withCall)
    {
        if (stopping_.load()) return false;
        std::unique_ptr<Connection> listen, call;
        if (!connected_.load()) {
            listen = std::move(aheadListen_);
            if (listen == nullptr && (listen = startConnection()) == nullptr) return false;
        }
        if (withCall && call_ == nullptr && (call = startConnection()) == nullptr) return false;
        const uint64_t deadline = bus::nowUs() + bus::kCallTimeoutUs;
        if (listen != nullptr && !listen->finish(deadline)) {
            // A question put ahead on it has no answer to come.
            std::lock_guard<std::mutex> lock(ownerMutex_);
            owners_.clear();
            return false;
        }
        if (listen != nullptr) {
            listen_ = std::move(listen);
            connected_.store(true);
        }
        if (call == nullptr) return true;
        if (!call->finish(deadline)) return false;
        {
            std::lock_guard<std::mutex> lock(ownerMutex_);
            selfName_ = call->uniqueName();
        }
        callFd_.store(call->fd());
        call_ = std::move(call);
        return true;
    }

    // The listening connection: what observers, exchanges and the owners of names need.
    bool ensureBus() { return connected_.load() || connectBus(false); }
    // And the calling connection: what posts and the claims of names need.
    bool ensureCall() { return (connected_.load() && call_ != nullptr) || connectBus(true); }

    // The dispatch thread, once the bus is up.
    bool startDispatch()
    {
        if (!connected_.load()) return false;
        std::lock_guard<std::mutex> lock(dispatchMutex_);
        if (thread_.joinable()) return true;
        if (stopping_.load()) return false;
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return false;
        wakeFd_ = fd;
        thread_ = std::thread(&Hub::run, this);
        dispatchId_.store(thread_.get_id());
        return true;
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
        return call_ != nullptr && call_->drain() && call_->usable();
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
                got = takeNext();
                batch.swap(pending_);
            }
            deliver(batch);
            if (got == Connection::Got::Ended) return;      // the connection is gone; observers get nothing more
            if (got == Connection::Got::Message) continue;  // more may be queued already
            const bool calls = serveCalls();
            struct pollfd fds[3];
            fds[0] = {listen_->fd(), POLLIN, 0};
            fds[1] = {wakeFd_, POLLIN, 0};
            fds[2] = {callFd_.load(), POLLIN, 0};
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
    std::unique_ptr<Connection> call_;  // made on first need; guarded by the call mutex
    std::atomic<int> callFd_{-1};       // its socket, for the dispatch thread's poll
    // The listening connection started by connectAhead and not finished yet; guarded by
    // the call mutex.
    std::unique_ptr<Connection> aheadListen_;
    std::string selfName_;                 // call_'s unique name; guarded by the owner mutex
    std::atomic<bool> callParked_{false};  // the dispatch thread waits for the call mutex's holder
    std::atomic<bool> connected_{false};

    ListenLock listenLock_;
    std::unique_ptr<Connection> listen_;  // set once before connected_; then guarded by the listen lock
    std::vector<Pending> pending_;        // filled by take() under the listen lock

    std::mutex dispatchMutex_;  // the thread's start and its join
    std::thread thread_;        // the dispatch thread, once started
    std::atomic<int> wakeFd_{-1};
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

    // Exchanges: what came for each subscription, and which thread reads for them.
    std::mutex boxMutex_;
    std::condition_variable boxCv_;
    std::map<std::uint64_t, Box> boxes_;
    bool pumping_ = false;  // a thread reads the listening connection for its exchange
    int pumpWakeFd_ = -1;   // wakes that thread when another one hands on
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

bool peerProcess(const std::string& uniqueName, PeerProcess& out)
{
    return Hub::instance()->peerProcess(uniqueName, out);
}

void nameOwnerAhead(const std::string& wellKnownName)
{
    Hub::instance()->nameOwnerAhead(wellKnownName);
}

Exchange::Exchange(std::string name) : name_(std::move(name)) {}

Exchange::~Exchange()
{
    end();
}

bool Exchange::connect()
{
    return validName(name_) && Hub::instance()->connect();
}

bool Exchange::post(const std::string& to, const std::string& utf8Text)
{
    return Hub::instance()->exchangePost(id_, name_, to, utf8Text);
}

bool Exchange::take(const std::function<bool(const Notification&)>& accept,
                    std::chrono::steady_clock::time_point deadline)
{
    Hub* hub = id_ != 0 ? Hub::existing() : nullptr;
    return hub != nullptr && hub->exchangeTake(id_, accept, deadline);
}

void Exchange::end()
{
    if (id_ == 0) return;
    if (Hub* hub = Hub::existing()) hub->exchangeEnd(id_);
    id_ = 0;
}

bool sessionBusNamed()
{
    return !bus::sessionEndpoints().empty();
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
