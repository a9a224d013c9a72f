/*
 * Opens a Unix socket to the session bus daemon, authenticates, and then moves whole messages both
 * ways under deadlines. start() passes the first connected socket to adopt(), which writes the
 * authentication and Hello together; finish() has to read both answers before other messages are
 * read, because the authentication's answer is a text line and not a message. Received bytes go
 * into framer_, and readOne() takes messages out, reading the socket again when no complete one is
 * held. Messages that arrive during a wait for some other answer can be parked in kept_, which
 * next() empties first. After fail(), usable() is false and reads report the end.
 */
#include "notify/bus_socket.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace kelvanor {
namespace notify {
namespace bus {
namespace {

constexpr const char* kDaemon = "org.freedesktop.DBus";
constexpr std::size_t kMaxAuthLine = 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// Bounds one drain(), so a peer that keeps sending cannot hold its caller there.
constexpr std::size_t kMaxDrained = 64;

// Empty parts are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty part.
// parseAddress() therefore has to pass over empties itself.
std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(by, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns %xx into the byte it names: for "%2f", hi is 2 and lo is 15, so 2 * 16 + 15 = 47, a slash.
// On false, out holds only what came before the broken escape.
bool unescape(const std::string& value, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out.push_back(value[i]);
            continue;
        }
        // An escape cut off by the end of the value, such as "%4", gets -1 for the absent digit
        // and is refused without reading past the end.
        const int hi = i + 1 < value.size() ? hexDigit(value[i + 1]) : -1;
        const int lo = i + 2 < value.size() ? hexDigit(value[i + 2]) : -1;
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

// One byte of sun_path is held back: the closing zero of a path, or the leading zero that marks an
// abstract name.
constexpr std::size_t kSocketPathRoom = sizeof(sockaddr_un::sun_path) - 1;

// Returns poll's result: positive when there is something to act on, 0 at the deadline, negative
// on an error. A positive result may also mean a hang-up, which the caller's next recv or send
// then reports.
int pollFor(int fd, short events, std::uint64_t deadlineUs)
{
    for (;;) {
        const std::uint64_t now = nowUs();
        if (now >= deadlineUs) return 0;
        struct pollfd p = {fd, events, 0};
        // Rounded up to whole milliseconds so that the wait does not end before the deadline: 1500
        // us left becomes 2 ms. After a signal the remaining time is worked out afresh, so
        // interruptions do not extend it.
        const int r = ::poll(&p, 1, static_cast<int>((deadlineUs - now + 999) / 1000));
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

int connectTo(const Endpoint& endpoint)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (endpoint.path.empty() || endpoint.path.size() > kSocketPathRoom) return -1;
    socklen_t length = 0;
    if (endpoint.abstract) {
        // The zero byte before the name is the one memset left. The length covers exactly the
        // name, since in the abstract namespace trailing zero bytes would count as part of it.
        std::memcpy(address.sun_path + 1, endpoint.path.data(), endpoint.path.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + endpoint.path.size());
    } else {
        // A zero byte inside a path would end it early and name a different socket.
        if (endpoint.path.find('\0') != std::string::npos) return -1;
        std::memcpy(address.sun_path, endpoint.path.data(), endpoint.path.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + endpoint.path.size() + 1);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A daemon too busy to accept is waited for as long as a call, no longer.
    struct timeval limit = {static_cast<time_t>(kCallTimeoutUs / 1000000), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    for (;;) {
        // A connect cut short by a signal is tried again; EISCONN on the retry means the
        // connection had been made meanwhile.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno == EISCONN) return fd;
        if (errno != EINTR) break;
    }
    ::close(fd);
    return -1;
}

}  // namespace

// The monotonic clock is not moved by changes to the wall clock, so deadlines stay right. The
// value has meaning only against other results of this function.
std::uint64_t nowUs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

std::vector<Endpoint> parseAddress(const std::string& address)
{
    std::vector<Endpoint> endpoints;
    for (const std::string& entry : split(address, ';')) {
        const std::size_t colon = entry.find(':');
        if (colon == std::string::npos || entry.compare(0, colon, "unix") != 0) continue;
        bool bad = false, hasPath = false, hasAbstract = false;
        Endpoint endpoint;
        for (const std::string& pair : split(entry.substr(colon + 1), ',')) {
            if (pair.empty()) continue;
            const std::size_t eq = pair.find('=');
            std::string value;
            // One pair without "=" or with a broken escape discards the whole entry, not just that
            // pair.
            if (eq == std::string::npos || !unescape(pair.substr(eq + 1), value)) {
                bad = true;
                break;
            }
            const std::string key = pair.substr(0, eq);
            if (key == "path" || key == "abstract") {
                (key == "path" ? hasPath : hasAbstract) = true;
                endpoint.abstract = key == "abstract";
                endpoint.path = value;
            }
        }
        // The two flags are equal when neither key was given or when both were; either way the
        // entry does not name one socket. The size is tested after unescaping, as the decoded
        // bytes are what must fit.
        if (bad || hasPath == hasAbstract || endpoint.path.empty() || endpoint.path.size() > kSocketPathRoom) continue;
        if (!endpoint.abstract && endpoint.path.find('\0') != std::string::npos) continue;
        endpoints.push_back(endpoint);
    }
    return endpoints;
}

std::vector<Endpoint> sessionEndpoints()
{
    // secure_getenv: a set-id host's caller does not choose the socket.
    const char* address = secure_getenv("DBUS_SESSION_BUS_ADDRESS");
    // A set address decides alone: if nothing in it can be used, the result is empty and the
    // runtime directory is not tried.
    if (address != nullptr && *address != '\0') return parseAddress(address);
    const char* runtime = secure_getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return {};
    Endpoint endpoint;
    endpoint.path = std::string(runtime) + "/bus";
    if (endpoint.path.size() > kSocketPathRoom) return {};
    return {endpoint};
}

Connection::~Connection()
{
    close();
}

// Can be called repeatedly. Setting fd_ to -1 keeps a second call, or the destructor, from closing
// a descriptor number that has since been reused.
void Connection::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    broken_ = true;
}

void Connection::fail()
{
    // The descriptor stays open (a poll elsewhere may hold it) until close(); it reads as ended.
    if (fd_ >= 0 && !broken_) ::shutdown(fd_, SHUT_RDWR);
    broken_ = true;
}

bool Connection::start(const std::vector<Endpoint>& endpoints)
{
    for (const Endpoint& endpoint : endpoints) {
        const int fd = connectTo(endpoint);
        // Later endpoints are tried only when connecting fails. Once a socket is connected,
        // adopt()'s result is final, even if its write fails.
        if (fd >= 0) return adopt(fd);
    }
    return false;
}

// Takes over fd, closing whatever was held before; from here on close() or the destructor releases
// it.
bool Connection::adopt(int fd)
{
    close();
    fd_ = fd;
    broken_ = false;
    // The authentication, BEGIN and the first message go in one write: the daemon reads
    // the messages once it has said OK. No descriptors are passed.
    const std::string uid = std::to_string(static_cast<unsigned long>(geteuid()));
    static const char kHex[] = "0123456789abcdef";
    // The length is given because the text begins with a zero byte, at which a plain C string
    // would end: 1 for the zero plus 14 for "AUTH EXTERNAL " makes 15.
    std::string auth("\0AUTH EXTERNAL ", 15);
    // The user id is sent as the hex of its decimal digits' characters, so 1000 goes out as
    // 31303030.
    for (unsigned char c : uid) {
        auth.push_back(kHex[c >> 4]);
        auth.push_back(kHex[c & 15]);
    }
    auth += "\r\nBEGIN\r\n";
    wire::Message hello;
    hello.type = wire::Type::MethodCall;
    hello.path = "/org/freedesktop/DBus";
    hello.interface = kDaemon;
    hello.member = "Hello";
    hello.destination = kDaemon;
    // Remembered so that finish() can tell Hello's reply from other messages.
    helloSerial_ = ++serial_;
    const std::string first = auth + wire::encode(hello, helloSerial_);
    if (!writeAll(first, nowUs() + kCallTimeoutUs)) {
        fail();
        return false;
    }
    return true;
}

bool Connection::readAuthLine(std::uint64_t deadlineUs)
{
    std::vector<std::uint8_t> chunk(256);
    for (;;) {
        const std::size_t end = authIn_.find("\r\n");
        if (end != std::string::npos) {
            // What follows the line is the first of the messages.
            const std::string rest = authIn_.substr(end + 2);
            // authIn_ keeps the line without its end, for finish() to look at.
            authIn_.resize(end);
            framer_.feed(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
            return true;
        }
        // Tested before each read, so the buffer can reach 1024 + 256 bytes before a daemon that
        // sends no line end is given up on.
        if (authIn_.size() > kMaxAuthLine) return false;
        // The read itself does not block; waiting is left to pollFor(), which knows the deadline.
        const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n > 0) {
            authIn_.append(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(n));
        } else if (n == 0) {
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (pollFor(fd_, POLLIN, deadlineUs) <= 0) return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

bool Connection::finish(std::uint64_t deadlineUs)
{
    if (!usable()) return false;
    if (!readAuthLine(deadlineUs) || authIn_.compare(0, 3, "OK ") != 0) {
        fail();  // REJECTED, ERROR or anything else: the daemon did not take us
        return false;
    }
    for (;;) {
        wire::Message m;
        if (readOne(m, deadlineUs) != Read::Message) {
            fail();
            return false;
        }
        // The type is tested as well as the serial, so that some other kind of message carrying a
        // reply serial is not taken for the answer.
        if ((m.type == wire::Type::MethodReturn || m.type == wire::Type::Error) && m.replySerial == helloSerial_) {
            const std::string* name = nullptr;
            if (m.type != wire::Type::MethodReturn || !m.strings(1, &name) || name->empty()) {
                fail();
                return false;
            }
            // name points into m, so the text is copied before m goes out of scope.
            unique_ = *name;
            return true;
        }
        if (m.type == wire::Type::MethodCall) {
            answer(m);
        } else {
            // Anything else that comes before Hello's reply is held for next() instead of being
            // lost.
            kept_.push_back(std::move(m));
        }
    }
}

// On false, part of the bytes may already be out, so callers have to end the connection.
bool Connection::writeAll(const std::string& bytes, std::uint64_t deadlineUs)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (pollFor(fd_, POLLOUT, deadlineUs) <= 0) return false;
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool Connection::send(const wire::Message& message, std::uint32_t* serial)
{
    if (!usable()) return false;
    std::uint32_t next = ++serial_;
    // Serial 0 is not valid and encode() refuses it, so after 4294967295 the counter passes over 0
    // to 1.
    if (next == 0) next = ++serial_;
    const std::string bytes = wire::encode(message, next);
    if (bytes.empty()) return false;  // not a message the bus would take; the connection stays
    // A message written in part would leave the stream out of step.
    if (!writeAll(bytes, nowUs() + kCallTimeoutUs)) {
        fail();
        return false;
    }
    if (serial != nullptr) *serial = next;
    return true;
}

// True when bytes came; false when none came before the deadline (0: do not wait) or
// the connection ended.
bool Connection::fill(std::uint64_t deadlineUs)
{
    static_assert(kReadChunk > 16, "a chunk holds a message's fixed part");
    if (!chunk_) chunk_.reset(new std::uint8_t[kReadChunk]);
    for (;;) {
        const ssize_t n = ::recv(fd_, chunk_.get(), kReadChunk, MSG_DONTWAIT);
        if (n > 0) {
            framer_.feed(chunk_.get(), static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {
            fail();
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            fail();
            return false;
        }
        if (deadlineUs == 0 || pollFor(fd_, POLLIN, deadlineUs) <= 0) return false;
    }
}

// Messages already buffered are handed out before the socket is read, since one read may bring
// several. Waiting for them on the socket could stall with a complete message in hand.
Connection::Read Connection::readOne(wire::Message& out, std::uint64_t deadlineUs)
{
    for (;;) {
        if (!usable()) return Read::Ended;
        switch (framer_.next(out)) {
            case wire::Framer::Next::Message: return Read::Message;
            case wire::Framer::Next::Malformed:
                fail();  // nothing after it can be trusted to be in step
                return Read::Ended;
            case wire::Framer::Next::NeedMore: break;
        }
        // fill() returns false both for no data in time and for a lost connection; usable() tells
        // the two apart.
        if (!fill(deadlineUs)) return usable() ? Read::Nothing : Read::Ended;
    }
}

// Calls that want no reply, or have no sender to address, count as handled. Callers ignore the
// result: a failed write marks the connection broken, and their next read sees that.
bool Connection::answer(const wire::Message& call)
{
    if ((call.flags & wire::kNoReplyExpected) != 0 || call.sender.empty()) return true;
    wire::Message reply;
    reply.replySerial = call.serial;
    reply.destination = call.sender;
    const bool ping = call.member == "Ping" && call.signature.empty() &&
                      (call.interface.empty() || call.interface == "org.freedesktop.DBus.Peer");
    if (ping) {
        reply.type = wire::Type::MethodReturn;
    } else {
        reply.type = wire::Type::Error;
        reply.errorName = "org.freedesktop.DBus.Error.UnknownMethod";
        std::string text = "No method " + call.member + " of interface " + call.interface + " here";
        if (wire::validUtf8(text.data(), text.size())) reply.args.push_back(wire::Arg::str(text));
    }
    return send(reply);
}

bool Connection::call(const wire::Message& message, wire::Message& reply, Keep others)
{
    std::uint32_t serial = 0;
    if (!send(message, &serial)) return false;
    // The wait starts after the send, which has its own limit of the same length. It is one
    // deadline for the whole loop, so unrelated messages do not prolong it.
    const std::uint64_t deadline = nowUs() + kCallTimeoutUs;
    for (;;) {
        wire::Message m;
        // Running out of time leaves the connection usable. A late reply then matches no later
        // call's serial and is treated as any other message.
        if (readOne(m, deadline) != Read::Message) return false;
        if ((m.type == wire::Type::MethodReturn || m.type == wire::Type::Error) && m.replySerial == serial) {
            reply = std::move(m);
            return true;
        }
        if (m.type == wire::Type::MethodCall) {
            answer(m);
        } else if (others == Keep::Queue) {
            kept_.push_back(std::move(m));
        }
    }
}

// Only Got::Message makes out meaningful; with the other results it may still hold a call that was
// answered here.
Connection::Got Connection::next(wire::Message& out, std::uint64_t deadlineUs)
{
    for (;;) {
        if (!usable()) return Got::Ended;
        if (!kept_.empty()) {
            out = std::move(kept_.front());
            kept_.pop_front();
        } else {
            const Read r = readOne(out, deadlineUs);
            if (r == Read::Nothing) return Got::Nothing;
            if (r == Read::Ended) return Got::Ended;
        }
        if (out.type != wire::Type::MethodCall) return Got::Message;
        answer(out);
    }
}

bool Connection::drain()
{
    wire::Message m;
    for (std::size_t i = 0; i < kMaxDrained; ++i) {
        // next() without a deadline does not wait. Stopping at the count also returns true, and
        // the rest stays for a later call.
        const Got got = next(m);
        if (got == Got::Ended) return false;
        if (got == Got::Nothing) break;
    }
    return true;
}

}  // namespace bus
}  // namespace notify
}  // namespace kelvanor
