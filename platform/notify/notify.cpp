#include "notify/notify.h"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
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
constexpr size_t kBatch = 64;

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

class Hub;

struct Observer {
    Hub* hub = nullptr;
    Token token = 0;
    std::string name;
    Callback callback;
    sd_bus_slot* slot = nullptr;  // guarded by the bus mutex
};

struct Pending {
    Token token;
    Notification notification;
};

// One bus connection and one dispatch thread per process. The hub is never
// destroyed: objects with static storage may still remove their observers while
// the process exits.
class Hub {
public:
    static Hub* instance()
    {
        static std::mutex* guard = new std::mutex;
        static Hub* hub = nullptr;
        static pid_t owner = 0;
        std::lock_guard<std::mutex> lock(*guard);
        // A forked child cannot use its parent's connection; it starts afresh.
        if (hub == nullptr || owner != getpid()) {
            hub = new Hub;
            owner = getpid();
        }
        return hub;
    }

    bool post(const std::string& name, const std::string& text)
    {
        if (!validName(name) || text.find('\0') != std::string::npos) return false;
        int r = -1;
        {
            std::lock_guard<std::mutex> lock(busMutex_);
            if (ensureBus()) {
                r = sd_bus_emit_signal(bus_, kPath, kInterface, kMember, "ss", name.c_str(), text.c_str());
                if (r >= 0) r = sd_bus_flush(bus_);
            }
        }
        wake();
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
        {
            std::lock_guard<std::mutex> lock(busMutex_);
            if (ensureBus()) {
                std::string match = std::string("type='signal',path='") + kPath + "',interface='" + kInterface +
                                    "',member='" + kMember + "',arg0='" + name + "'";
                r = sd_bus_add_match(bus_, &observer->slot, match.c_str(), &Hub::onSignal, observer.get());
            }
        }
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
            std::lock_guard<std::mutex> lock(busMutex_);
            if (observer->slot != nullptr) sd_bus_slot_unref(observer->slot);
            observer->slot = nullptr;
        }
        wake();
    }

    std::string uniqueName()
    {
        std::string result;
        {
            std::lock_guard<std::mutex> lock(busMutex_);
            const char* unique = nullptr;
            if (ensureBus() && sd_bus_get_unique_name(bus_, &unique) >= 0 && unique != nullptr) result = unique;
        }
        wake();
        return result;
    }

    std::string nameOwner(const std::string& wellKnown)
    {
        std::string result;
        if (wellKnown.empty()) return result;
        {
            std::lock_guard<std::mutex> lock(busMutex_);
            if (ensureBus()) {
                sd_bus_error error = SD_BUS_ERROR_NULL;
                sd_bus_message* reply = nullptr;
                int r =
                    sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetNameOwner", &error, &reply, "s", wellKnown.c_str());
                const char* owner = nullptr;
                if (r >= 0 && sd_bus_message_read(reply, "s", &owner) >= 0 && owner != nullptr) result = owner;
                sd_bus_message_unref(reply);
                sd_bus_error_free(&error);
            }
        }
        wake();
        return result;
    }

    bool requestName(const std::string& wellKnown)
    {
        int r = -1;
        {
            std::lock_guard<std::mutex> lock(busMutex_);
            if (ensureBus()) r = sd_bus_request_name(bus_, wellKnown.c_str(), 0);
        }
        wake();
        return r > 0 || r == -EALREADY;
    }

    void releaseName(const std::string& wellKnown)
    {
        {
            std::lock_guard<std::mutex> lock(busMutex_);
            if (ensureBus()) sd_bus_release_name(bus_, wellKnown.c_str());
        }
        wake();
    }

private:
    Hub() = default;

    // Connects on first use and starts the dispatch thread. Called with the bus mutex.
    bool ensureBus()
    {
        if (broken_) return false;
        if (bus_ != nullptr) return true;
        sd_bus* bus = nullptr;
        if (sd_bus_open_user(&bus) < 0) return false;
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) {
            sd_bus_unref(bus);
            return false;
        }
        bus_ = bus;
        wakeFd_ = fd;
        std::thread thread(&Hub::run, this);
        dispatchId_.store(thread.get_id());
        thread.detach();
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

    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* observer = static_cast<Observer*>(userdata);
        // Several observers can match one message; each reads it from the start.
        if (sd_bus_message_rewind(message, 1) < 0) return 0;
        const char* name = nullptr;
        const char* text = nullptr;
        if (sd_bus_message_read(message, "ss", &name, &text) < 0 || name == nullptr || text == nullptr) return 0;
        if (observer->name != name) return 0;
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

    void run()
    {
        for (;;) {
            std::vector<Pending> batch;
            struct pollfd fds[2];
            int timeout = -1;
            bool stop = false;
            {
                std::lock_guard<std::mutex> lock(busMutex_);
                while (pending_.size() < kBatch) {
                    int r = sd_bus_process(bus_, nullptr);
                    if (r < 0) {
                        broken_ = true;
                        stop = true;
                        break;
                    }
                    if (r == 0) break;
                }
                batch.swap(pending_);
                if (!stop) {
                    fds[0].fd = sd_bus_get_fd(bus_);
                    int events = sd_bus_get_events(bus_);
                    fds[0].events = static_cast<short>(events > 0 ? events : POLLIN);
                    fds[0].revents = 0;
                    uint64_t until = UINT64_MAX;
                    if (sd_bus_get_timeout(bus_, &until) >= 0) timeout = pollTimeout(until);
                }
            }
            deliver(batch);
            if (stop) return;
            if (!batch.empty()) continue;  // more may be queued already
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

    std::mutex busMutex_;
    sd_bus* bus_ = nullptr;
    bool broken_ = false;
    std::atomic<int> wakeFd_{-1};
    std::vector<Pending> pending_;  // filled by onSignal under the bus mutex

    std::atomic<std::thread::id> dispatchId_{};
    std::mutex obsMutex_;
    std::condition_variable obsCv_;
    std::map<Token, std::shared_ptr<Observer>> observers_;
    Token nextToken_ = 1;
    Token running_ = 0;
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
    if (token != 0) Hub::instance()->remove(token);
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
