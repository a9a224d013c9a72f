// The vpcd card side against a stand-in for vpcd (a local TCP server speaking its framing),
// in-process (VpcdLink) and as the kelvanor-vcard child process (VpcdCardProcess).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <thread>

#include "foreign_listener.h"
#include "vcard.h"
#include "vpcd.h"

using vcard::Bytes;
using vcard::hex;
using vcard::toHex;

namespace {

// The reader end of the vpcd protocol, listening on an ephemeral port.
class FakeVpcd {
public:
    FakeVpcd()
    {
        // Never on 35963 .. 35966: the link takes those names of the rig's readers to the rig.
        for (;;) {
            lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            socklen_t len = sizeof a;
            ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
            if (port_ < vcard::kFirstVpcdPort || port_ > vcard::kFirstVpcdPort + 3) break;
            ::close(lfd_);
        }
        EXPECT_EQ(::listen(lfd_, 4), 0);
    }
    ~FakeVpcd()
    {
        closeClient();
        ::close(lfd_);
    }
    uint16_t port() const { return port_; }

    bool accept(int timeoutMs = 10000)
    {
        closeClient();
        pollfd p{lfd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        fd_ = ::accept(lfd_, nullptr, nullptr);
        return fd_ >= 0;
    }
    void closeClient()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send(const Bytes& payload)
    {
        Bytes f{static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
        f.insert(f.end(), payload.begin(), payload.end());
        return ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
    }
    // The next frame; std::nullopt on EOF or timeout.
    std::optional<Bytes> recv(int timeoutMs = 10000)
    {
        uint8_t len[2];
        if (!read(len, 2, timeoutMs)) return std::nullopt;
        Bytes b(static_cast<size_t>(len[0] << 8 | len[1]));
        if (!b.empty() && !read(b.data(), b.size(), timeoutMs)) return std::nullopt;
        return b;
    }
    // True when the card side closed the connection.
    bool closedByPeer(int timeoutMs = 10000)
    {
        uint8_t b;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        return ::recv(fd_, &b, 1, 0) == 0;
    }
    std::optional<Bytes> exchange(const Bytes& apdu)
    {
        if (!send(apdu)) return std::nullopt;
        return recv();
    }
    // What vpcd does on insertion: power on, then ask for the ATR.
    std::optional<Bytes> powerUp()
    {
        if (!send({0x01}) || !send({0x04})) return std::nullopt;
        return recv();
    }

private:
    bool read(uint8_t* buf, size_t n, int timeoutMs)
    {
        size_t got = 0;
        while (got < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return false;
            ssize_t r = ::recv(fd_, buf + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    int lfd_ = -1, fd_ = -1;
    uint16_t port_ = 0;
};

const auto kWait = std::chrono::seconds(10);

// A listening socket of this process: on 127.0.0.1, on the any-address, or on IPv6's
// any-address taking IPv4 connections too (dual stack); its port in `port`. -1 when the machine
// has no such socket (no IPv6).
int listenOn(const std::string& kind, uint16_t& port)
{
    const bool v6 = kind == "[::]";
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage address{};
    socklen_t length;
    if (v6) {
        int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(kind == "0.0.0.0" ? INADDR_ANY : INADDR_LOOPBACK);
        length = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return fd;
}

// A connection to 127.0.0.1:port, as the card makes it.
int connectTo(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

}  // namespace

// Whose the other end of a connection is, for each kind of listener that takes a connection to
// 127.0.0.1: the listener's user while the connection waits to be accepted and once it is; nobody's
// once that side closed it (kernels show such a socket as root's, so a card run by root must not
// take it for its own).
TEST(TcpPeerUid, TheOtherEndsOwnerQueuedAcceptedOrClosed)
{
    const long self = static_cast<long>(::geteuid());
    for (const char* kind : {"127.0.0.1", "0.0.0.0", "[::]"}) {
        SCOPED_TRACE(kind);
        uint16_t port = 0;
        const int listener = listenOn(kind, port);
        if (listener < 0 && std::string(kind) == "[::]") {
            std::cout << "skipped (no IPv6 here): a dual-stack listener\n";
            continue;
        }
        ASSERT_GE(listener, 0);
        const int card = connectTo(port);
        ASSERT_GE(card, 0);
        EXPECT_EQ(vcard::tcpPeerUid(card), self) << "queued";
        const int taken = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(taken, 0);
        EXPECT_EQ(vcard::tcpPeerUid(card), self) << "accepted";
        ::close(taken);
        EXPECT_EQ(vcard::tcpPeerUid(card), -1) << "closed by the listener's side";
        ::close(card);
        ::close(listener);
    }
}

// A listener of another user on [::] with IPV6_V6ONLY, on the port this user listens on at
// 127.0.0.1, can never take a connection to 127.0.0.1: the other end stays this user's while
// the connection waits in the queue (where the listeners on the port are all there is to go
// by) and once it is taken. One on [::] that could take it (no IPV6_V6ONLY) cannot listen
// there: what lets the card leave the [::] listeners out while an IPv4 one listens.
TEST(TcpPeerUid, AnIpv6OnlyListenerOfAnotherUserBesideTheOwnIsNotCounted)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root (to become that user)";
    const uid_t otherUid = vcard::unusedUid();
    vcard::ForeignListener other(otherUid);
    if (!other.running()) GTEST_SKIP() << "this root cannot become uid " << otherUid << " (a user namespace?)";
    const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6 < 0) GTEST_SKIP() << "no IPv6 here: a listener on [::]";
    ::close(v6);
    uint16_t port = 0;
    const int own = listenOn("127.0.0.1", port);
    ASSERT_GE(own, 0);
    EXPECT_EQ(other.listen(port, vcard::ForeignListener::Address::kAnyV6Dual), 0)
        << "another user's dual-stack listener beside this user's on " << port;
    ASSERT_EQ(other.listen(port, vcard::ForeignListener::Address::kAnyV6Only), port);
    const long self = static_cast<long>(::geteuid());
    const int card = connectTo(port);
    ASSERT_GE(card, 0);
    EXPECT_EQ(vcard::tcpPeerUid(card), self) << "queued";
    const int taken = ::accept(own, nullptr, nullptr);
    ASSERT_GE(taken, 0);
    EXPECT_EQ(vcard::tcpPeerUid(card), self) << "accepted";
    EXPECT_EQ(other.seen(port).connections, 0u);
    ::close(taken);
    ::close(card);
    ::close(own);
}

// A listener of another user gets a connection, which the card leaves before a byte, again and
// again as it would try an absent reader; the link says whose the listener was.
TEST(VpcdLink, LeavesAListenerOfAnotherUserBeforeAByte)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root (to become that user)";
    const uid_t other = vcard::unusedUid();
    vcard::ForeignListener listener(other);
    if (!listener.running()) GTEST_SKIP() << "this root cannot become uid " << other << " (a user namespace?)";
    const uint16_t port = listener.listen();
    ASSERT_NE(port, 0);
    const int probe = connectTo(port);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(vcard::tcpPeerUid(probe), static_cast<long>(other));
    ::close(probe);

    vcard::VirtualCard card("GENERIC");
    vcard::VpcdLink link(card, port);
    link.start();
    const auto giveUp = std::chrono::steady_clock::now() + kWait;
    while (listener.seen(port).connections < 4 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto seen = listener.seen(port);
    EXPECT_GE(seen.connections, 4u) << "the card stopped trying";
    EXPECT_EQ(seen.bytes, 0u) << "the card sent to another user's listener";
    EXPECT_EQ(link.refusedListener(), std::optional<long>(other));
    EXPECT_FALSE(link.nobodyListens());
    EXPECT_FALSE(link.powered());
    link.stop();
}

TEST(VpcdLink, FramingControlCodesRemovalAndInsertion)
{
    FakeVpcd vpcd;
    vcard::VirtualCard card("KELVANOR_TOVU");
    card.fs().addEF("3F00/2F00", Bytes(300, 0x42));
    vcard::VpcdLink link(card, vpcd.port());
    link.start();

    ASSERT_TRUE(vpcd.accept());
    EXPECT_FALSE(link.powered());
    auto atr = vpcd.powerUp();
    ASSERT_TRUE(atr);
    EXPECT_EQ(*atr, vcard::VirtualCard::modelAtr("KELVANOR_TOVU"));
    EXPECT_TRUE(link.waitForPowerUp(kWait));

    // Power off and reset codes get no answer; an APDU does, extended sizes included.
    ASSERT_TRUE(vpcd.send({0x00}));
    ASSERT_TRUE(vpcd.send({0x02}));
    auto r = vpcd.exchange(hex("00A4000C022F00"));
    ASSERT_TRUE(r);
    EXPECT_EQ(toHex(*r), "9000");
    r = vpcd.exchange(hex("00B00000000000"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, vcard::answer(Bytes(300, 0x42), vcard::SW_OK));

    // A dropped answer: the card goes mute (connection closed) and comes back.
    card.dropNext();
    ASSERT_TRUE(vpcd.send(hex("00B0000001")));
    EXPECT_TRUE(vpcd.closedByPeer());
    ASSERT_TRUE(vpcd.accept());
    ASSERT_TRUE(vpcd.powerUp());
    EXPECT_EQ(toHex(*vpcd.exchange(hex("00B0000001"))), "6986");  // powered up anew

    // Removal closes the connection; insertion connects again and powers up anew.
    card.remove();
    EXPECT_TRUE(vpcd.closedByPeer());
    EXPECT_TRUE(link.waitForDisconnect(kWait));
    card.insert();
    ASSERT_TRUE(vpcd.accept());
    ASSERT_TRUE(vpcd.powerUp());
    EXPECT_EQ(toHex(*vpcd.exchange(hex("00B0000001"))), "6986");  // fresh session

    // A reset at a command: no answer, the connection is dropped and made again.
    card.resetAtNextCommand();
    ASSERT_TRUE(vpcd.send(hex("00B0000001")));
    EXPECT_TRUE(vpcd.closedByPeer());
    ASSERT_TRUE(vpcd.accept());
    ASSERT_TRUE(vpcd.powerUp());

    link.stop();
    EXPECT_TRUE(vpcd.closedByPeer());
    EXPECT_FALSE(link.connected());
}

TEST(VpcdLink, ReconnectsWhenTheReaderComesLater)
{
    // vpcd not listening yet: the link keeps trying.
    uint16_t port;
    {
        FakeVpcd probe;
        port = probe.port();
    }
    vcard::VirtualCard card("GENERIC");
    vcard::VpcdLink link(card, port);
    link.start();
    ::usleep(300 * 1000);
    EXPECT_FALSE(link.connected());
    link.stop();
}

TEST(VpcdCardProcess, ExecutableServesAndObeysControlLines)
{
    FakeVpcd vpcd;
    vcard::VpcdCardProcess proc({"UNKNOWN", vpcd.port(), {}, {}, {}});
    proc.start();
    ASSERT_TRUE(vpcd.accept());
    auto atr = vpcd.powerUp();
    ASSERT_TRUE(atr);
    EXPECT_EQ(*atr, vcard::VirtualCard::modelAtr("UNKNOWN"));
    EXPECT_TRUE(proc.waitForPowerUp(kWait));
    EXPECT_EQ(proc.command("status"), "ok present=1 connected=1 powered=1 model=UNKNOWN");

    EXPECT_EQ(toHex(*vpcd.exchange(hex("00A4000C023F00"))), "9000");
    EXPECT_EQ(proc.command("fail 6A82"), "ok");
    EXPECT_EQ(toHex(*vpcd.exchange(hex("00A4000C023F00"))), "6A82");
    EXPECT_EQ(proc.command("frobnicate").rfind("error", 0), 0u);
    EXPECT_EQ(proc.command("fail 6A"), "error SW is two bytes");

    EXPECT_TRUE(proc.remove());
    EXPECT_TRUE(vpcd.closedByPeer());
    EXPECT_TRUE(proc.insert());
    ASSERT_TRUE(vpcd.accept());
    ASSERT_TRUE(vpcd.powerUp());
    EXPECT_TRUE(proc.waitForPowerUp(kWait));

    proc.stop();
    EXPECT_FALSE(proc.running());
    EXPECT_TRUE(vpcd.closedByPeer());
}

TEST(VpcdCardProcess, RefusesBadArguments)
{
    for (auto opts : {vcard::VpcdCardProcess::Options{"NO_SUCH_MODEL", 1, {}, {}, {}},
                      vcard::VpcdCardProcess::Options{"GENERIC", 1, {"no-such-extension"}, {}, {}},
                      vcard::VpcdCardProcess::Options{"GENERIC", 1, {}, "/nonexistent/fixture", {}}}) {
        vcard::VpcdCardProcess proc(opts);
        EXPECT_THROW(proc.start(), std::runtime_error);
        EXPECT_FALSE(proc.running());
    }
}
