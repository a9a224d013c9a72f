// vpcd transport of the virtual card, and the child-process wrapper of kelvanor-vcard.
#include "vpcd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "rig.h"

#ifndef KELVANOR_VCARD_EXE
#define KELVANOR_VCARD_EXE "kelvanor-vcard"
#endif

namespace vcard {

namespace {

// Reads exactly n bytes; false on EOF or error.
bool readAll(int fd, uint8_t* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* buf, size_t n)
{
    size_t sent = 0;
    while (sent < n) {
        ssize_t r = ::send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<size_t>(r);
    }
    return true;
}

bool sendFrame(int fd, const Bytes& payload)
{
    if (payload.size() > 0xFFFF) return false;
    Bytes frame{static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return writeAll(fd, frame.data(), frame.size());
}

void quickAck(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

int connectLocal(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One socket of /proc/net/tcp or /proc/net/tcp6: addresses in the table's own hex form (the
// 32-bit words of the address as the machine stores them), ports as numbers.
struct ProcSocket {
    bool v6 = false;
    std::string local, remote;
    unsigned localPort = 0, remotePort = 0, state = 0;
    unsigned long uid = 0, inode = 0;
};

enum : unsigned { kTcpEstablished = 0x01, kTcpSynRecv = 0x03, kTcpListen = 0x0A };

std::string tableAddress(const void* address, size_t size)
{
    uint32_t words[4] = {};
    std::memcpy(words, address, size);
    char text[33] = {};
    for (size_t i = 0; i < size / 4; ++i) std::snprintf(text + 8 * i, 9, "%08X", words[i]);
    return text;
}

// An IPv4 address (network order) as each table shows it: itself in tcp, mapped (::ffff:a.b.c.d)
// in tcp6, where a dual-stack socket keeps the IPv4 connections it takes.
struct TableForms {
    std::string v4, v6;
    explicit TableForms(in_addr_t address)
    {
        v4 = tableAddress(&address, 4);
        in6_addr mapped{};
        mapped.s6_addr[10] = mapped.s6_addr[11] = 0xFF;
        std::memcpy(&mapped.s6_addr[12], &address, 4);
        v6 = tableAddress(&mapped, 16);
    }
    const std::string& in(const ProcSocket& s) const { return s.v6 ? v6 : v4; }
};

std::vector<ProcSocket> tcpSockets()
{
    std::vector<ProcSocket> sockets;
    const struct {
        const char* path;
        bool v6;
    } tables[] = {{"/proc/net/tcp", false}, {"/proc/net/tcp6", true}};
    for (const auto& table : tables) {
        std::FILE* in = std::fopen(table.path, "re");
        if (!in) continue;
        char line[512];
        while (std::fgets(line, sizeof line, in)) {
            // "sl: local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
            ProcSocket s;
            s.v6 = table.v6;
            char local[40], remote[40];
            if (std::sscanf(line, " %*u: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x %*x %lu %*d %lu", local,
                            &s.localPort, remote, &s.remotePort, &s.state, &s.uid, &s.inode) != 7)
                continue;
            s.local = local;
            s.remote = remote;
            sockets.push_back(std::move(s));
        }
        std::fclose(in);
    }
    return sockets;
}

}  // namespace

long tcpPeerUid(int fd)
{
    sockaddr_in self{}, peer{};
    socklen_t len = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_family != AF_INET) return -1;
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return -1;
    const TableForms selfAddress(self.sin_addr.s_addr), peerAddress(peer.sin_addr.s_addr), any(INADDR_ANY);
    const std::string any6 = tableAddress(&in6addr_any, 16);
    const unsigned selfPort = ntohs(self.sin_port), peerPort = ntohs(peer.sin_port);

    // connect() returns once the listener's side knows the connection (a queued request or an
    // established socket), so the other end is in the table; a moment's grace all the same.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::vector<ProcSocket> sockets = tcpSockets();
        const ProcSocket* other = nullptr;
        for (const ProcSocket& s : sockets) {
            if (s.localPort == peerPort && s.remotePort == selfPort && s.local == peerAddress.in(s) &&
                s.remote == selfAddress.in(s)) {
                other = &s;
                break;
            }
        }
        if (!other) continue;
        // A socket some process holds (it has an inode): its uid is who reads what we send.
        if (other->inode != 0) return static_cast<long>(other->uid);
        // Held by nobody: still in a listen queue, or left behind by a close.
        if (other->state != kTcpEstablished && other->state != kTcpSynRecv) return -1;
        // Only the owner of the listener that queued it can take it. The table does not say
        // which listener that is, so every one that could have taken it must be the same
        // user's. (For a queued socket some kernels show the listener's uid, others root's:
        // that uid is not used.)
        //
        // Those that can take an IPv4 connection to 127.0.0.1:P: a listener on 127.0.0.1:P or
        // 0.0.0.0:P (in tcp, or in tcp6 as ::ffff:127.0.0.1 and ::ffff:0.0.0.0), and one on
        // [::]:P unless it is IPV6_V6ONLY, which the table does not show. But a dual-stack
        // [::]:P listens beside an IPv4 listener on P only when both are one user's (with
        // SO_REUSEPORT): for sockets of two users the kernel refuses the bind or the listen of
        // whichever comes second, whatever their options. The listener that queued the
        // connection lives as long as the queued socket, so from the connect to the last read
        // of the tables. So where the tables show IPv4 listeners on P, that listener is one
        // of them, or a dual-stack [::]:P of their user's: the [::]:P listeners are left out
        // (each is IPV6_V6ONLY, or of a user counted already). Where they show none, each
        // [::]:P listener counts.
        long owner = -1;
        bool ipv4 = false;
        std::vector<const ProcSocket*> onAnyV6;
        const auto counts = [&owner](const ProcSocket& s) {
            if (owner != -1 && owner != static_cast<long>(s.uid)) return false;
            owner = static_cast<long>(s.uid);
            return true;
        };
        for (const ProcSocket& s : sockets) {
            if (s.state != kTcpListen || s.localPort != peerPort) continue;
            if (s.local == peerAddress.in(s) || s.local == any.in(s)) {
                ipv4 = true;
                if (!counts(s)) return -1;
            } else if (s.v6 && s.local == any6) {
                onAnyV6.push_back(&s);
            }
        }
        if (!ipv4)
            for (const ProcSocket* s : onAnyV6)
                if (!counts(*s)) return -1;
        return owner;
    }
    return -1;
}

VpcdLink::VpcdLink(VirtualCard& card, uint16_t port) : card_(card), port_(port)
{
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::runtime_error("eventfd failed");
    card_.setPresenceListener([this] { wake(); });
}

VpcdLink::~VpcdLink()
{
    stop();
    card_.setPresenceListener(nullptr);
    ::close(wakeFd_);
}

void VpcdLink::start()
{
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void VpcdLink::stop()
{
    if (!thread_.joinable()) return;
    stop_ = true;
    wake();
    thread_.join();
}

void VpcdLink::wake()
{
    uint64_t one = 1;
    ssize_t r = ::write(wakeFd_, &one, sizeof one);
    (void)r;
}

void VpcdLink::waitWake(int timeoutMs)
{
    pollfd p{wakeFd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) > 0) {
        uint64_t v;
        ssize_t r = ::read(wakeFd_, &v, sizeof v);
        (void)r;
    }
}

bool VpcdLink::waitForPowerUp(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, timeout, [this] { return powered_; });
}

bool VpcdLink::waitForDisconnect(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, timeout, [this] { return !connected_; });
}

bool VpcdLink::connected() const
{
    std::lock_guard<std::mutex> l(m_);
    return connected_;
}

bool VpcdLink::nobodyListens() const
{
    std::lock_guard<std::mutex> l(m_);
    return nobodyListens_;
}

std::optional<long> VpcdLink::refusedListener() const
{
    std::lock_guard<std::mutex> l(m_);
    return refused_;
}

uint16_t VpcdLink::tcpPort() const
{
    return testkit::vpcdPortFor(port_);
}

bool VpcdLink::powered() const
{
    std::lock_guard<std::mutex> l(m_);
    return powered_;
}

void VpcdLink::run()
{
    const long user = static_cast<long>(::geteuid());
    while (!stop_) {
        if (!card_.present()) {
            waitWake(200);
            continue;
        }
        const uint16_t port = tcpPort();
        int fd = port == 0 ? -1 : connectLocal(port);
        std::optional<long> refused;
        if (fd >= 0) {
            // Nothing is sent or read before we know whose the other end is.
            const long owner = tcpPeerUid(fd);
            if (owner != user) {
                refused = owner;
                ::close(fd);
                fd = -1;
            }
        }
        if (fd < 0) {
            {
                std::lock_guard<std::mutex> l(m_);
                nobodyListens_ = !refused;
                refused_ = refused;
            }
            waitWake(100);
            continue;
        }
        {
            std::lock_guard<std::mutex> l(m_);
            nobodyListens_ = false;
            refused_.reset();
            connected_ = true;
            powered_ = false;
        }
        cv_.notify_all();
        serve(fd);
        ::close(fd);
        {
            std::lock_guard<std::mutex> l(m_);
            connected_ = false;
            powered_ = false;
        }
        cv_.notify_all();
    }
}

void VpcdLink::serve(int fd)
{
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents & POLLIN) {
            uint64_t v;
            ssize_t r = ::read(wakeFd_, &v, sizeof v);
            (void)r;
            if (stop_ || !card_.present()) return;
        }
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;

        quickAck(fd);
        uint8_t len[2];
        if (!readAll(fd, len, 2)) {
            waitWake(100);  // vpcd went away: do not spin while it comes back
            return;
        }
        Bytes payload(static_cast<size_t>(len[0] << 8 | len[1]));
        if (!payload.empty()) {
            quickAck(fd);
            if (!readAll(fd, payload.data(), payload.size())) return;
        }
        if (payload.size() == 1) {
            switch (payload[0]) {
                case 0x00:  // power off
                    break;
                case 0x01:  // power on
                case 0x02:  // reset
                    card_.reset();
                    break;
                case 0x04:
                    if (!sendFrame(fd, card_.atr())) return;
                    {
                        std::lock_guard<std::mutex> l(m_);
                        powered_ = true;
                    }
                    cv_.notify_all();
                    break;
                default: break;
            }
            continue;
        }
        if (payload.empty()) continue;
        Bytes r = card_.transmit(payload);
        switch (card_.lastEvent()) {
            case Event::Removed: return;
            case Event::Reset:    // pcscd must see a removal and a new insertion
            case Event::Dropped:  // vpcd has no "no answer": the card goes mute, then comes back
                // Half-close and stay away long enough for pcscd to notice (it polls every
                // 400 ms); a quick reconnection lets vpcd quietly send the command again.
                ::shutdown(fd, SHUT_RDWR);
                {
                    std::lock_guard<std::mutex> l(m_);
                    connected_ = false;
                    powered_ = false;
                }
                cv_.notify_all();
                for (int i = 0; i < 12 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return;
            default: break;
        }
        if (!sendFrame(fd, r)) return;
    }
}

// ---------------------------------------------------------------------------------------------

std::string controlRequest(const std::string& socketPath, const std::string& line, int timeoutMs)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return {};
    }
    std::strcpy(addr.sun_path, socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    std::string out = line + "\n";
    if (!writeAll(fd, reinterpret_cast<const uint8_t*>(out.data()), out.size())) {
        ::close(fd);
        return {};
    }
    std::string reply;
    char ch;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) break;
        ssize_t r = ::read(fd, &ch, 1);
        if (r <= 0 || ch == '\n') break;
        reply.push_back(ch);
    }
    ::close(fd);
    return reply;
}

VpcdCardProcess::VpcdCardProcess(Options options) : options_(std::move(options))
{
    if (options_.executable.empty()) options_.executable = defaultExecutable();
}

VpcdCardProcess::~VpcdCardProcess()
{
    stop();
}

std::string VpcdCardProcess::defaultExecutable()
{
    return KELVANOR_VCARD_EXE;
}

void VpcdCardProcess::start()
{
    if (pid_ > 0) return;
    char tmpl[] = "/tmp/kelvanor-vcard.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    socketPath_ = dir_ + "/control";

    std::vector<std::string> args{options_.executable, "--port",       std::to_string(options_.port),
                                  "--model",           options_.model, "--control",
                                  socketPath_};
    for (const auto& e : options_.extensions) {
        args.push_back("--ext");
        args.push_back(e);
    }
    if (!options_.fixture.empty()) {
        args.push_back("--fs");
        args.push_back(options_.fixture);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    pid_ = pid;
    for (int i = 0; i < 200; ++i) {
        if (controlRequest(socketPath_, "status", 1000).rfind("ok", 0) == 0) return;
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("kelvanor-vcard exited at start (" + options_.executable + ")");
        }
        ::usleep(50 * 1000);
    }
    stop();
    throw std::runtime_error("kelvanor-vcard does not answer on its control socket");
}

void VpcdCardProcess::stop()
{
    if (pid_ > 0) {
        controlRequest(socketPath_, "quit", 2000);
        int status;
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                gone = true;
            else
                ::usleep(50 * 1000);
        }
        if (!gone) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (!dir_.empty()) {
        ::unlink(socketPath_.c_str());
        ::rmdir(dir_.c_str());
        dir_.clear();
    }
}

std::string VpcdCardProcess::command(const std::string& line)
{
    if (pid_ <= 0) return "error not running";
    return controlRequest(socketPath_, line);
}

bool VpcdCardProcess::remove()
{
    return command("remove").rfind("ok", 0) == 0;
}
bool VpcdCardProcess::insert()
{
    return command("insert").rfind("ok", 0) == 0;
}
bool VpcdCardProcess::reset()
{
    return command("reset").rfind("ok", 0) == 0;
}

bool VpcdCardProcess::waitForPowerUp(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0) return false;
    const std::string reply = controlRequest(socketPath_, "wait-powered " + std::to_string(timeout.count()),
                                             static_cast<int>(timeout.count()) + 5000);
    return reply.rfind("ok", 0) == 0;
}

}  // namespace vcard
