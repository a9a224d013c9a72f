// The bus client's connection against a stand-in daemon on the other end of a
// socket pair: the authentication and its refusals, a call among other traffic,
// the answers to peers' calls, and a daemon that breaks the protocol.
#include "notify/bus_socket.h"

#include <gtest/gtest.h>

#include "bus_frames.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace wire = kelvanor::notify::wire;
namespace bus = kelvanor::notify::bus;
using busframes::Frame;

namespace {

// The daemon's end of the pair.
class Daemon {
public:
    Daemon()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = fds[0];
            client = fds[1];
        }
    }
    ~Daemon()
    {
        if (ours >= 0) close(ours);
    }

    void write(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(ours, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // Reads until `count` bytes came (or the client went quiet for a second).
    std::string read(size_t count)
    {
        std::string got;
        char buf[4096];
        while (got.size() < count) {
            struct pollfd p = {ours, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            ssize_t n = ::recv(ours, buf, std::min(sizeof buf, count - got.size()), 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    // The next message the client wrote, read with the client's own parser (what the
    // real daemon makes of them is shown by the tests over the session bus).
    bool message(wire::Message& m)
    {
        const std::string head = read(16);
        if (head.size() != 16) return false;
        const size_t total = wire::frameLength(reinterpret_cast<const std::uint8_t*>(head.data()));
        if (total < 16) return false;
        const std::string whole = head + read(total - 16);
        return wire::parse(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size(), m) == wire::Parse::Ok;
    }

    // What a client must write first: the zero byte, AUTH EXTERNAL with its uid, BEGIN.
    static std::string expectedAuth()
    {
        std::string uid = std::to_string(geteuid()), hex;
        for (unsigned char c : uid) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", c);
            hex += two;
        }
        return std::string("\0AUTH EXTERNAL ", 15) + hex + "\r\nBEGIN\r\n";
    }

    // Takes the client's authentication and Hello and lets it in as ":1.7"; the
    // answers go in the byte order given.
    void welcome(bool big)
    {
        auth = read(expectedAuth().size());
        wire::Message hello;
        helloOk = message(hello) && hello.member == "Hello" && hello.destination == "org.freedesktop.DBus";
        Frame reply = busframes::answer(big, hello.serial);
        reply.field(busframes::kSignature, 'g', "s");
        reply.body.str(":1.7");
        write("OK 0123456789abcdef0123456789abcdef\r\n" + reply.bytes());
    }

    int ours = -1;
    int client = -1;  // handed to the connection
    std::string auth;
    bool helloOk = false;
};

wire::Message daemonCall(const char* member)
{
    wire::Message m;
    m.type = wire::Type::MethodCall;
    m.path = "/org/freedesktop/DBus";
    m.interface = "org.freedesktop.DBus";
    m.member = member;
    m.destination = "org.freedesktop.DBus";
    m.args = {wire::Arg::str("org.kelvanor.X")};
    return m;
}

TEST(BusConnection, AuthenticatesAndHelloGivesTheUniqueName)
{
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian daemon" : "little-endian daemon");
        Daemon daemon;
        bus::Connection c;
        ASSERT_TRUE(c.adopt(daemon.client));
        daemon.welcome(big);
        EXPECT_EQ(daemon.auth, Daemon::expectedAuth());
        EXPECT_TRUE(daemon.helloOk);
        ASSERT_TRUE(c.finish(bus::nowUs() + bus::kCallTimeoutUs));
        EXPECT_EQ(c.uniqueName(), ":1.7");
        EXPECT_TRUE(c.usable());
    }
}

TEST(BusConnection, ARefusedOrBrokenAuthenticationFailsCleanly)
{
    const std::vector<std::pair<const char*, std::string>> answers = {
        {"rejected", "REJECTED EXTERNAL\r\n"},
        {"error", "ERROR \"no\"\r\n"},
        {"something else", "DATA\r\n"},
        {"an OK without its end of line, then the end", "OK 0123"},
        {"a line that never ends", std::string(4096, 'O')},
        {"nothing", ""},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.first);
        Daemon daemon;
        bus::Connection c;
        ASSERT_TRUE(c.adopt(daemon.client));
        daemon.read(Daemon::expectedAuth().size());
        daemon.write(a.second);
        shutdown(daemon.ours, SHUT_WR);
        EXPECT_FALSE(c.finish(bus::nowUs() + bus::kCallTimeoutUs));
        EXPECT_FALSE(c.usable());
        EXPECT_TRUE(c.uniqueName().empty());
    }
    // A daemon that says OK but refuses Hello.
    Daemon daemon;
    bus::Connection c;
    ASSERT_TRUE(c.adopt(daemon.client));
    daemon.read(Daemon::expectedAuth().size());
    wire::Message hello;
    ASSERT_TRUE(daemon.message(hello));
    daemon.write("OK 0123456789abcdef0123456789abcdef\r\n" +
                 busframes::answer(false, hello.serial, "org.freedesktop.DBus.Error.AccessDenied").bytes());
    EXPECT_FALSE(c.finish(bus::nowUs() + bus::kCallTimeoutUs));
    EXPECT_FALSE(c.usable());
}

// While a call waits: a reply to a serial nobody asked for, a signal, calls of a peer
// (Ping, another method, one that wants no reply); then the answer.
TEST(BusConnection, ACallTakesItsOwnAnswerAndPeersAreAnswered)
{
    for (auto keep : {bus::Connection::Keep::Queue, bus::Connection::Keep::Handle}) {
        SCOPED_TRACE(keep == bus::Connection::Keep::Queue ? "kept for later" : "handled at once");
        Daemon daemon;
        bus::Connection c;
        ASSERT_TRUE(c.adopt(daemon.client));
        daemon.welcome(true);
        ASSERT_TRUE(c.finish(bus::nowUs() + bus::kCallTimeoutUs));

        wire::Message reply;
        bool called = false;
        std::thread caller([&] { called = c.call(daemonCall("GetNameOwner"), reply, keep); });
        wire::Message asked;
        ASSERT_TRUE(daemon.message(asked));
        EXPECT_EQ(asked.member, "GetNameOwner");
        Frame stray = busframes::answer(false, asked.serial + 100);
        stray.field(busframes::kSignature, 'g', "s");
        stray.body.str(":1.99");
        Frame ping(true, 1, 50);
        ping.field(busframes::kPath, 'o', "/")
            .field(busframes::kInterface, 's', "org.freedesktop.DBus.Peer")
            .field(busframes::kMember, 's', "Ping")
            .field(busframes::kSender, 's', ":1.3");
        Frame quiet(false, 1, 51);
        quiet.flags(wire::kNoReplyExpected)
            .field(busframes::kPath, 'o', "/")
            .field(busframes::kMember, 's', "Ping")
            .field(busframes::kSender, 's', ":1.3");
        Frame other(false, 1, 52);
        other.field(busframes::kPath, 'o', "/x")
            .field(busframes::kInterface, 's', "org.example.Thing")
            .field(busframes::kMember, 's', "Do")
            .field(busframes::kSender, 's', ":1.3");
        Frame answer = busframes::answer(true, asked.serial);
        answer.field(busframes::kSignature, 'g', "s");
        answer.body.str(":1.5");
        daemon.write(stray.bytes() + busframes::notification(false, "kn_during", "t").bytes() + ping.bytes() +
                     quiet.bytes() + other.bytes() + answer.bytes() +
                     busframes::notification(true, "kn_after", "u").bytes());
        caller.join();
        ASSERT_TRUE(called);
        ASSERT_EQ(reply.args.size(), 1u);
        EXPECT_EQ(reply.args[0].text, ":1.5");

        // The peer's calls are answered in order, the quiet one not at all.
        wire::Message pong, refusal;
        ASSERT_TRUE(daemon.message(pong));
        EXPECT_EQ(pong.type, wire::Type::MethodReturn);
        EXPECT_EQ(pong.replySerial, 50u);
        EXPECT_EQ(pong.destination, ":1.3");
        ASSERT_TRUE(daemon.message(refusal));
        EXPECT_EQ(refusal.type, wire::Type::Error);
        EXPECT_EQ(refusal.replySerial, 52u);
        EXPECT_EQ(refusal.errorName, "org.freedesktop.DBus.Error.UnknownMethod");

        // What came meanwhile, then what came after the answer.
        std::vector<std::string> later;
        wire::Message m;
        while (c.next(m) == bus::Connection::Got::Message)
            later.push_back(m.member + ":" + std::to_string(m.replySerial));
        const std::string strayText = ":" + std::to_string(asked.serial + 100);
        if (keep == bus::Connection::Keep::Queue) {
            EXPECT_EQ(later, (std::vector<std::string>{strayText, "Notification:0", "Notification:0"}));
        } else {
            EXPECT_EQ(later, (std::vector<std::string>{"Notification:0"}));
        }
        EXPECT_TRUE(c.usable());
    }
}

TEST(BusConnection, AMessageAboveTheLimitIsSkippedAndABrokenOneEndsTheConnection)
{
    Daemon daemon;
    bus::Connection c;
    ASSERT_TRUE(c.adopt(daemon.client));
    daemon.welcome(false);
    ASSERT_TRUE(c.finish(bus::nowUs() + bus::kCallTimeoutUs));
    const std::string big = busframes::notification(false, "kn_big", std::string(bus::kMaxMessageBytes, 'b')).bytes();
    std::thread writer([&] { daemon.write(big + busframes::notification(true, "kn_small", "s").bytes()); });
    std::string got;
    wire::Message m;
    for (int i = 0; i < 2000 && got.empty(); ++i) {
        if (c.next(m) == bus::Connection::Got::Message) {
            got = m.args.at(0).text;
        } else {
            struct pollfd p = {c.fd(), POLLIN, 0};
            poll(&p, 1, 10);
        }
    }
    writer.join();
    EXPECT_EQ(got, "kn_small");

    std::string broken = busframes::notification(false, "kn_x", "y").bytes();
    broken[3] = 9;  // no protocol version of ours
    daemon.write(broken + busframes::notification(false, "kn_z", "z").bytes());
    struct pollfd p = {c.fd(), POLLIN, 0};
    poll(&p, 1, 1000);
    EXPECT_EQ(c.next(m), bus::Connection::Got::Ended);
    EXPECT_FALSE(c.usable());
    EXPECT_FALSE(c.send(daemonCall("AddMatch")));
    EXPECT_EQ(daemon.read(1), "");  // the client's end is shut
}

// Writing to a daemon that has gone raises no SIGPIPE (it would end the host process):
// the write fails and the connection ends.
TEST(BusConnection, ADaemonThatWentAwayEndsTheConnectionWithoutASignal)
{
    bus::Connection c;
    {
        Daemon daemon;
        ASSERT_TRUE(c.adopt(daemon.client));
        daemon.welcome(false);
        ASSERT_TRUE(c.finish(bus::nowUs() + bus::kCallTimeoutUs));
    }
    EXPECT_FALSE(c.send(daemonCall("AddMatch")));
    EXPECT_FALSE(c.usable());
    wire::Message reply;
    EXPECT_FALSE(c.call(daemonCall("GetNameOwner"), reply, bus::Connection::Keep::Handle));
}

}  // namespace
