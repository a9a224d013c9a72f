#pragma once
// A connection to the session bus daemon: its address, the socket, the
// authentication, and messages sent and received over it.
#include "notify/bus_wire.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kelvanor {
namespace notify {
namespace bus {

// A local socket a bus address names: a path, or a name in the abstract namespace.
struct Endpoint {
    bool abstract = false;
    std::string path;
    bool operator==(const Endpoint& o) const { return abstract == o.abstract && path == o.path; }
};

// The unix sockets of a bus address ("unix:path=/run/user/1000/bus;unix:abstract=x"),
// in order. Entries of other transports, entries without a socket to connect to, and
// entries with a broken %xx escape or a socket name too long for a socket address are
// left out; keys other than path and abstract are ignored.
std::vector<Endpoint> parseAddress(const std::string& address);

// Where the session bus is: DBUS_SESSION_BUS_ADDRESS when set, else
// $XDG_RUNTIME_DIR/bus; empty when neither is known (or in a set-id process).
std::vector<Endpoint> sessionEndpoints();

constexpr std::uint64_t kCallTimeoutUs = 5 * 1000 * 1000;  // a call to the daemon, not to a peer

// Largest message kept; longer ones are read past (the notifications' texts are far
// smaller, see notify.h).
constexpr std::size_t kMaxMessageBytes = 256 * 1024;

std::uint64_t nowUs();

// One bus connection. Not thread-safe: its owner serialises the calls.
class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to the first endpoint that accepts, and writes the authentication,
    // BEGIN and Hello at once; finish() reads the answers.
    bool start(const std::vector<Endpoint>& endpoints);
    // Waits for the authentication's OK and Hello's reply (the unique name) until the
    // deadline; false (and the connection closed) on REJECTED, ERROR, a broken answer,
    // a failed Hello or the deadline.
    bool finish(std::uint64_t deadlineUs);

    // For a test: authentication and Hello over a socket already connected.
    bool adopt(int fd);

    bool usable() const { return fd_ >= 0 && !broken_; }
    int fd() const { return fd_; }
    const std::string& uniqueName() const { return unique_; }

    // Writes the whole message; false (and the connection ended) when it cannot.
    bool send(const wire::Message& message, std::uint32_t* serial = nullptr);

    enum class Keep { Queue, Handle };
    // A method call to the daemon and its answer (a return or an error), within
    // kCallTimeoutUs. Other messages that come meanwhile are kept for next() (Queue)
    // or handled at once (Handle: calls to us answered, the rest dropped).
    bool call(const wire::Message& message, wire::Message& reply, Keep others);

    enum class Got { Message, Nothing, Ended };
    // The next message that came in: from the kept ones, then from what the socket holds,
    // waiting for one until the deadline (0: never waits). A method call to us is answered
    // here and not returned.
    Got next(wire::Message& out, std::uint64_t deadlineUs = 0);

    // Reads and handles what the socket holds now, keeping nothing; false once ended.
    bool drain();

    void close();

private:
    enum class Read { Message, Nothing, Ended };
    Read readOne(wire::Message& out, std::uint64_t deadlineUs);
    bool fill(std::uint64_t deadlineUs);
    bool answer(const wire::Message& call);
    bool writeAll(const std::string& bytes, std::uint64_t deadlineUs);
    bool readAuthLine(std::uint64_t deadlineUs);
    void fail();

    int fd_ = -1;
    bool broken_ = false;
    std::uint32_t serial_ = 0;
    std::uint32_t helloSerial_ = 0;
    std::string unique_;
    std::string authIn_;  // the daemon's answer to the authentication, up to its end of line
    wire::Framer framer_{kMaxMessageBytes};
    std::deque<wire::Message> kept_;
    // One read off the socket. Not zero-filled: a read touches only the pages it writes.
    std::unique_ptr<std::uint8_t[]> chunk_;
};

}  // namespace bus
}  // namespace notify
}  // namespace kelvanor
