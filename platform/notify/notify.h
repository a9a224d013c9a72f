#pragma once
// Named broadcast notifications between the processes of one user.
//
// A notification is a name and a UTF-8 text (the suite sends compact JSON). It
// travels as a broadcast signal on the per-user D-Bus session bus, which admits
// only connections of the same user. That session is the trust boundary, as for
// every per-user agent: any process of the user can post under any name, read every
// notification and claim any well-known name that is free. What a receiver can rely on
// is the sender's bus name, that a name claimed here stays with its owner until the
// owner releases it or ends, and that no text is larger than kMaxTextBytes.
//
//   path /org/kelvanor/Notify, interface org.kelvanor.Notify, member Notification,
//   arguments (s name, s text)
//
// Every process that observes a name receives every notification posted under it,
// its own included. Each process keeps two bus connections: one receives (and carries the
// exchanges below), one posts and claims names, made when the process first does either.
// Observers' callbacks run on a dispatch thread, one at a time,
// in the order the bus delivered the notifications; the thread starts with the first
// observe, requestName or uniqueName (a process that only posts and exchanges runs
// none). A callback may post, observe and remove (itself included). Posting and asking
// for a name owner never wait for the dispatch thread, however many signals arrive;
// observe and remove wait for one incoming message at most. A text above kMaxTextBytes
// is dropped unread on receipt.
//
// Request and answer (Exchange, below): a service answers under a name its clients
// share, so a process subscribed to it for good would be sent every other process's
// answers too, and the bus keeps for a process whatever it does not read. An Exchange is
// subscribed only while its request waits for the answer, and the answer is read off the
// bus by the thread that waits for it.
//
// Calls that peers make to this process's connection (a Ping of its unique name) are
// answered by the dispatch thread; a process without one answers them during its own
// calls to the bus.
//
// The bus tells each receiver the unique connection name of the sender. A service
// that wants its peers to trust its answers owns a well-known bus name
// (requestName); a peer then accepts only notifications whose sender is the current
// owner of that name (nameOwner).
//
// Names of notifications: 1 to 255 characters from A-Z a-z 0-9 _ . - /
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvanor {
namespace notify {

struct Notification {
    std::string name;    // the notification name it was posted under
    std::string text;    // the UTF-8 text
    std::string sender;  // unique bus name of the sending connection (":1.42")
};

using Callback = std::function<void(const Notification&)>;
using Token = std::uint64_t;  // 0 is never a valid token

// Largest text posted or delivered: a cache request that carries the largest value
// (30000 bytes), Base64 twice over and enciphered, with its framing fits well.
constexpr std::size_t kMaxTextBytes = 96 * 1024;

// Posts one notification; true once the bus has it. False for an invalid name,
// text that is not valid UTF-8, holds a zero byte or is longer than kMaxTextBytes,
// or no session bus.
bool post(const std::string& name, const std::string& utf8Text);

// Starts delivering notifications of that name to the callback. The subscription
// is active on the bus when this returns. 0 on an invalid name or no session bus.
Token observe(const std::string& name, Callback callback);

// Stops the deliveries of that token. When the callback is running on the dispatch
// thread and remove is called from another thread, remove waits until it returns;
// after remove returns the callback is never called again. Unknown tokens are
// ignored.
void remove(Token token);

// Unique bus name of this process's connection; empty without a session bus.
std::string uniqueName();

// Whether this process has a session bus to go to (DBUS_SESSION_BUS_ADDRESS names a local
// socket, or XDG_RUNTIME_DIR is set): nothing is asked of the bus, which may be slow or gone.
bool sessionBusNamed();

// Starts this process's receiving connection without waiting for the daemon's answers,
// for a caller that will use the bus shortly and has other work to do meanwhile; the next
// call that needs the bus reads the answers. True when it is started or up; false (and
// nothing kept) without a session bus or when it cannot be made, and the next call then
// fails as it would have.
bool connectAhead();

// Current owner (a unique name) of a well-known bus name; empty when nobody owns it
// or there is no session bus. The bus is asked once per name; the answer is kept up to
// date by the bus's signals of the name's owner changes, which reach this process
// before any notification the new owner posts afterwards (a new owner is never
// mistaken for the old one). This process's own claim or release of the name asks the
// bus again.
std::string nameOwner(const std::string& wellKnownName);

// Puts the question of a name's owner to the bus without waiting for the answer, which
// the next nameOwner of that name takes (on connections started ahead when there are any,
// connectAhead). Nothing happens for a name already known or asked, or without a bus.
void nameOwnerAhead(const std::string& wellKnownName);

// The process behind a connection and the user it runs as, as the bus daemon took them
// from the connection's socket (GetConnectionUnixProcessID, GetConnectionUnixUser).
struct PeerProcess {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
};
// False for a name that is not a unique name, a connection that has gone, or no bus.
bool peerProcess(const std::string& uniqueName, PeerProcess& out);

// Owning a name proves only that the name was free when it was claimed: any process of
// the user can claim a suite name that no program of the suite holds yet. A peer trusted
// with a CAN, a sealed request or a command is a program of the suite: its connection's
// process runs as this process's user and is this process itself or one of the suite's
// programs (suitePrograms). The verdict is kept per unique name (a connection's process
// never changes, and unique names are never given out again on a bus), up to
// kKeptVerdicts names; beyond that the table starts afresh.
bool isSuitePeer(const std::string& uniqueName);
constexpr std::size_t kKeptVerdicts = 256;

// The executables of the suite's programs, where the applications look for their
// siblings: beside the program this code is linked into (its bin folder when it is the
// PKCS#11 module), and in a build tree (a CMakeCache.txt in a folder above) also in the
// folders that tree builds them in. A program of a build tree also trusts the absolute
// paths listed in KELVANOR_PEER_PROGRAMS (separated by ':'), for a test harness that
// stands in for a program of the suite; an installed program ignores that variable.
std::vector<std::string> suitePrograms();
// Whether a running process is one of those programs (its /proc/PID/exe).
bool isSuiteProcess(std::uint32_t pid);

// Takes a well-known bus name for this process; false when the name is invalid or
// another connection holds it (a second instance of a service or an application sees
// the first this way). The claim allows no replacement and does not queue: no other
// connection can take the name over (RequestName with REPLACE_EXISTING is refused),
// so the name stays with this process until releaseName or its end, when the bus
// frees it and the next claim gets it. True when this process owns it already.
bool requestName(const std::string& wellKnownName);
void releaseName(const std::string& wellKnownName);

// Ends this process's bus connections and joins the dispatch thread, for a library that is
// being unloaded: no code of it may run afterwards. Every subscription ends; a later call
// starts afresh. Called from a callback it changes nothing and says false; when a callback
// keeps the thread for more than two seconds, the thread ends after it returns (false too).
bool shutdown();

// One side of request/answer exchanges: the notifications posted under `name` (the name
// the requests ask their answers under), for the thread that waits for them.
//
//   Exchange answers("my_answers");
//   answers.post("service_channel", request);  // subscribes to my_answers, then posts
//   answers.take(accept, deadline);            // what came since, in order, until accept takes one
//   answers.end();                             // unsubscribes (the destructor does too)
//
// post sends the subscription and then the notification over one connection, so the bus
// has the subscription in place before any peer sees the request: no answer to it can be
// missed, and nothing is waited for. take hands `accept` each notification of the name
// that came since the subscription (this process's own posts under it included), one at a
// time, in the order the bus delivered them, on the calling thread, until accept returns
// true (take: true), the deadline passes or the subscription was refused (false). The
// thread reads the bus itself; while another thread does so for its own exchange, it waits
// for what that one hands on, and so it does with a dispatch thread. One thread uses an
// Exchange at a time. A fork or shutdown() leaves it unsubscribed: its next post
// subscribes anew.
class Exchange {
public:
    explicit Exchange(std::string name);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // The name is valid and the bus reachable (connections started ahead are finished).
    bool connect();
    // Subscribes unless subscribed already, then posts; false (nothing posted) for an
    // invalid name or text (as post), or without a bus.
    bool post(const std::string& to, const std::string& utf8Text);
    bool take(const std::function<bool(const Notification&)>& accept, std::chrono::steady_clock::time_point deadline);
    // Unsubscribes; what came meanwhile and was not taken is dropped.
    void end();

    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::uint64_t id_ = 0;  // the subscription; 0 when there is none
};

// Well-known bus name that the service of a notification channel owns:
// "org.kelvanor.Channel." + the channel with every character outside A-Z a-z 0-9 _
// replaced by "_" (and "_" put in front of a leading digit).
// ownerBusName("kelvanor_cache") == "org.kelvanor.Channel.kelvanor_cache".
std::string ownerBusName(const std::string& channel);

}  // namespace notify
}  // namespace kelvanor
