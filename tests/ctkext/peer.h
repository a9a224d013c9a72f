#pragma once
// Test peers of the token extension: an application on its own channel that speaks
// to "kelvanor_ctk" plain or in a sealed session (the messaging framework's
// initiator side, with appcommon's Crypto), and a child process with its output in a
// file.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto.h"
#include "ipc_msg.h"
#include "ipc_objc.h"
#include "notify/notify.h"

namespace ctkexttest {

namespace notify = kelvanor::notify;
constexpr auto kWait = std::chrono::seconds(30);
const std::string kCtk = "kelvanor_ctk";

// A peer application: observes its channel, may own the channel's bus name, speaks
// plain or in a sealed session as the messaging framework's initiator.
class Peer {
public:
    explicit Peer(std::string channel, std::string sub = "canchecker")
        : channel_(std::move(channel)), address_(channel_ + "/" + sub)
    {
        token_ = notify::observe(channel_, [this](const notify::Notification& n) {
            std::lock_guard<std::mutex> lock(mutex_);
            raw_.push_back(n.text);
            IpcMsg m = IpcObjc::fromWireText(QByteArray::fromStdString(n.text));
            m.sender = QByteArray::fromStdString(n.sender);
            inbox_.push_back(m);
            cv_.notify_all();
        });
    }
    ~Peer()
    {
        notify::remove(token_);
        if (owns_) notify::releaseName(notify::ownerBusName(channel_));
    }
    bool own() { return owns_ = notify::requestName(notify::ownerBusName(channel_)); }
    const std::string& address() const { return address_; }

    bool postPlain(IpcMsg m, const std::string& from = {})
    {
        m.setFrom(QByteArray::fromStdString(from.empty() ? address_ : from));
        m.setTo(QByteArray::fromStdString(kCtk));
        return notify::post(kCtk, IpcObjc::wireText(m).toStdString());
    }
    bool agree()
    {
        QByteArray A;
        if (!crypto_.beginAgreement(session_, A)) return false;
        if (!postPlain(IpcMsg{{"encID", session_.toBase64()}, {"A", A.toBase64()}})) return false;
        auto answer = waitFor([&](const IpcMsg& m) { return m.value("encID") == session_ && m.contains("B"); });
        return answer && crypto_.completeAgreement(session_, answer->value("B"));
    }
    // Sends `inner` sealed in the session; the request number.
    quint64 postSealed(const IpcMsg& inner)
    {
        const quint64 n = crypto_.nextRequest(session_);
        const QByteArray sealed = crypto_.seal(session_, n, Crypto::Direction::Request, inner.toText());
        postPlain(IpcMsg{{"encID", session_.toBase64()}, {"req", QByteArray::number(n)}, {"msg", sealed.toBase64()}});
        return n;
    }
    // The sealed answer to request n, opened.
    std::optional<IpcMsg> sealedAnswer(quint64 n)
    {
        auto m = waitFor([&](const IpcMsg& x) {
            return x.value("encID") == session_ && x.value("req") == QByteArray::number(n) && x.contains("msg");
        });
        if (!m) return std::nullopt;
        const QByteArray plain = crypto_.open(session_, n, Crypto::Direction::Answer, m->value("msg"));
        if (plain.isEmpty()) return std::nullopt;
        IpcMsg opened(plain);
        opened.setTo(m->to());
        opened.setFrom(m->from());
        return opened;
    }
    std::optional<IpcMsg> waitFor(const std::function<bool(const IpcMsg&)>& match,
                                  std::chrono::milliseconds limit = kWait)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<IpcMsg> found;
        cv_.wait_for(lock, limit, [&] {
            for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
                if (match(*it)) {
                    found = *it;
                    inbox_.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The version reply: also the barrier after which every earlier request was handled.
    std::optional<IpcMsg> version(const std::string& sub = "req3", std::chrono::milliseconds limit = kWait)
    {
        const std::string from = channel_ + "/" + sub;
        postPlain(IpcMsg{{"getVersion", "1"}}, from);
        return waitFor([&](const IpcMsg& m) { return m.contains("Version") && m.to() == from.c_str(); }, limit);
    }
    bool anyRaw(const std::string& needle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& t : raw_)
            if (t.find(needle) != std::string::npos) return true;
        return false;
    }

private:
    std::string channel_, address_;
    notify::Token token_ = 0;
    bool owns_ = false;
    Crypto crypto_;
    QByteArray session_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<IpcMsg> inbox_;
    std::vector<std::string> raw_;
};

// A child process (argv[0] is the path) with extra environment entries, its standard
// output and error in `outFile`; SIGTERM and a wait when it goes.
class Child {
public:
    Child(std::vector<std::string> argv, std::vector<std::string> env, const std::string& outFile)
    {
        pid_ = fork();
        if (pid_ == 0) {
            int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    // SIGTERM, then the exit status (-1 when it did not end normally).
    int stop()
    {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }
    // Waits for the exit of a child that ends by itself; -2 (still running) when it
    // has not ended within `limit`.
    int wait(std::chrono::milliseconds limit = std::chrono::minutes(5))
    {
        if (pid_ <= 0) return status_;
        const auto until = std::chrono::steady_clock::now() + limit;
        int st = 0;
        pid_t r = 0;
        while ((r = waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) usleep(20000);
        if (r == 0) return -2;
        pid_ = -1;
        status_ = r == pid_t(-1) || !WIFEXITED(st) ? -1 : WEXITSTATUS(st);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace ctkexttest
