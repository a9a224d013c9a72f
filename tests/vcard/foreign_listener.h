// For tests run as root: a stand-in reader of another local user, to show that a card never
// plays to it. A child process drops to the uid given, listens on the ports it is told (on
// 127.0.0.1, or on [::] with IPV6_V6ONLY on or off), accepts every connection, makes the
// reader's first move at once (power on, then "send the ATR") and counts, per port, the
// connections it took and every byte they brought.
//
//   vcard::ForeignListener other(vcard::unusedUid());
//   ASSERT_TRUE(other.running());
//   const uint16_t port = other.listen();          // a free port (or other.listen(port))
//   ... a card dials the port ...
//   EXPECT_EQ(other.seen(port).bytes, 0u);
//
// The child uses no allocation after the fork (fixed tables, plain system calls), so it is
// safe beside the test's threads; it ends with the object, or with the test process.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace vcard {

// The first uid from `from` on that names no user of this machine.
inline uid_t unusedUid(uid_t from = 47000)
{
    uid_t uid = from;
    while (::getpwuid(uid) != nullptr) ++uid;
    return uid;
}

class ForeignListener {
public:
    struct Seen {
        unsigned connections = 0;
        uint64_t bytes = 0;
    };

    explicit ForeignListener(uid_t uid)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pair[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            const gid_t gid = static_cast<gid_t>(uid);
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
            serve(pair[1]);
            ::_exit(0);
        }
        ::close(pair[1]);
        if (pid_ < 0) {
            ::close(pair[0]);
            return;
        }
        control_ = pair[0];
        Request hello{Request::kSeen, 0, Address::kLoopback};
        Reply reply{};
        if (!ask(hello, reply)) stop();  // the child could not become `uid`
    }
    ~ForeignListener() { stop(); }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    bool running() const { return control_ >= 0; }

    enum class Address : uint8_t { kLoopback, kAnyV6Dual, kAnyV6Only };  // 127.0.0.1, [::], [::] V6ONLY

    // Listens on `port` (0: any free port); the port, or 0 when it cannot be had.
    uint16_t listen(uint16_t port = 0, Address address = Address::kLoopback)
    {
        Reply reply{};
        return ask({Request::kListen, port, address}, reply) ? reply.port : 0;
    }

    Seen seen(uint16_t port)
    {
        Reply reply{};
        if (!ask({Request::kSeen, port, Address::kLoopback}, reply)) return {};
        return {reply.connections, reply.bytes};
    }

private:
    struct Request {
        enum : uint8_t { kListen, kSeen } op;
        uint16_t port;
        Address address;
    };
    struct Reply {
        uint16_t port;
        unsigned connections;
        uint64_t bytes;
    };
    static constexpr int kPorts = 16, kConnections = 64;

    bool ask(const Request& request, Reply& reply)
    {
        if (control_ < 0 || ::send(control_, &request, sizeof request, MSG_NOSIGNAL) != sizeof request) return false;
        pollfd p{control_, POLLIN, 0};
        return ::poll(&p, 1, 10000) == 1 && ::recv(control_, &reply, sizeof reply, 0) == sizeof reply;
    }

    void stop()
    {
        if (control_ >= 0) ::close(control_);
        control_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    // The child: one poll over the control socket, the listeners and the connections taken.
    static void serve(int control)
    {
        struct Port {
            int fd;
            uint16_t port;
            unsigned connections;
            uint64_t bytes;
        } ports[kPorts];
        struct Connection {
            int fd;
            int port;  // index into ports
        } connections[kConnections];
        int nPorts = 0, nConnections = 0;
        // The reader's first move on an insertion: power on, then ask for the ATR.
        static const uint8_t kPowerUp[] = {0x00, 0x01, 0x01, 0x00, 0x01, 0x04};
        for (;;) {
            pollfd p[1 + kPorts + kConnections];
            int n = 0;
            p[n++] = {control, POLLIN, 0};
            for (int i = 0; i < nPorts; ++i) p[n++] = {ports[i].fd, POLLIN, 0};
            for (int i = 0; i < nConnections; ++i) p[n++] = {connections[i].fd, POLLIN, 0};
            if (::poll(p, static_cast<nfds_t>(n), -1) < 0) continue;
            const int polledPorts = nPorts, polledConnections = nConnections;
            if (p[0].revents & (POLLHUP | POLLERR)) return;
            if (p[0].revents & POLLIN) {
                Request request{};
                if (::recv(control, &request, sizeof request, 0) != sizeof request) return;
                Reply reply{};
                if (request.op == Request::kListen && nPorts < kPorts) {
                    const bool v6 = request.address != Address::kLoopback;
                    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    int one = 1, v6only = request.address == Address::kAnyV6Only;
                    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                    if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
                    sockaddr_in6 address6{};
                    address6.sin6_family = AF_INET6;
                    address6.sin6_port = htons(request.port);
                    address6.sin6_addr = in6addr_any;
                    sockaddr_in address4{};
                    address4.sin_family = AF_INET;
                    address4.sin_port = htons(request.port);
                    address4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    sockaddr* address =
                        v6 ? reinterpret_cast<sockaddr*>(&address6) : reinterpret_cast<sockaddr*>(&address4);
                    socklen_t length = v6 ? sizeof address6 : sizeof address4;
                    if (fd >= 0 && ::bind(fd, address, length) == 0 && ::listen(fd, 16) == 0 &&
                        ::getsockname(fd, address, &length) == 0) {
                        ports[nPorts] = {fd, ntohs(v6 ? address6.sin6_port : address4.sin_port), 0, 0};
                        reply.port = ports[nPorts++].port;
                    } else if (fd >= 0) {
                        ::close(fd);
                    }
                } else if (request.op == Request::kSeen) {
                    for (int i = 0; i < nPorts; ++i) {
                        if (ports[i].port != request.port) continue;
                        reply = {ports[i].port, ports[i].connections, ports[i].bytes};
                    }
                }
                if (::send(control, &reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) return;
            }
            for (int i = 0; i < polledPorts; ++i) {
                if (!(p[1 + i].revents & POLLIN)) continue;
                const int fd = ::accept4(ports[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                ++ports[i].connections;
                ::send(fd, kPowerUp, sizeof kPowerUp, MSG_NOSIGNAL);
                if (nConnections < kConnections)
                    connections[nConnections++] = {fd, i};
                else
                    ::close(fd);
            }
            // Connections from the end, so one that goes leaves the rest in place.
            for (int i = polledConnections - 1; i >= 0; --i) {
                if (!(p[1 + polledPorts + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                uint8_t buffer[512];
                const ssize_t got = ::recv(connections[i].fd, buffer, sizeof buffer, 0);
                if (got > 0) {
                    ports[connections[i].port].bytes += static_cast<uint64_t>(got);
                    continue;
                }
                ::close(connections[i].fd);
                connections[i] = connections[--nConnections];
            }
        }
    }

    pid_t pid_ = -1;
    int control_ = -1;
};

}  // namespace vcard
