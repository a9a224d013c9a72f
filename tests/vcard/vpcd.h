// Virtual cards on the vsmartcard virtual reader (vpcd, inside pcscd).
//
// vpcd listens on 127.0.0.1:<port>. The rig's four readers are named by their historic ports
// 35963 .. 35966 (kFirstVpcdPort + i), which the link turns into the ports the rig chose for
// this run (testkit/rig.h; reader names in tests/rig/CMakeLists.txt); any other port is taken
// as it is. The card side connects as a client; each
// frame is a 2-byte big-endian length and a payload. A 1-byte payload is a control code
// (00 power off, 01 power on, 02 reset, 04 get ATR; only 04 is answered, with the ATR); a
// longer one is an APDU, answered with the response. Closing the connection is a removal,
// connecting again an insertion. A card that gives no answer (dropped answer, reset at a
// command) closes the connection and connects again: pcscd sees a removal and an insertion.
//
// A card plays only to a reader of its own user. Any local user can listen on a port the rig
// used before (or will use), so after each connect, before it sends or reads a byte, the card
// asks the kernel whose socket holds the other end (tcpPeerUid) and closes the connection
// unless that is the uid the card runs as; it then waits and tries again as it does while
// nobody listens (refusedListener tells). The rig's readers (pcscd with the vpcd driver) are
// the same user's: the user who starts the rig starts its cards, and a pcscd in a user
// namespace of that user's making still shows that user's uid here.
//
// Two ways to put a card in a reader:
//
//   // in-process: the test owns the card and can script it directly
//   vcard::VirtualCard card("KELVANOR_TOVU");
//   vcard::VpcdLink link(card, 35963);
//   link.start();
//   ASSERT_TRUE(link.waitForPowerUp(std::chrono::seconds(10)));   // pcscd has read the ATR
//   card.remove(); ... card.insert();                              // removal / insertion
//
//   // separate process (the kelvanor-vcard executable), driven over its control socket
//   vcard::VpcdCardProcess proc({/*model*/ "GENERIC", /*port*/ 35964});
//   proc.start();
//   ASSERT_TRUE(proc.waitForPowerUp(std::chrono::seconds(10)));
//   proc.remove(); proc.insert(); proc.reset(); proc.command("fail 6A82");
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vcard.h"

namespace vcard {

constexpr uint16_t kFirstVpcdPort = 35963;

class VpcdLink {
public:
    // The card must outlive the link. The link owns the card's presence listener.
    VpcdLink(VirtualCard& card, uint16_t port = kFirstVpcdPort);
    ~VpcdLink();
    VpcdLink(const VpcdLink&) = delete;
    VpcdLink& operator=(const VpcdLink&) = delete;

    // Starts the connection thread; it (re)connects while the card is present, retrying
    // every 100 ms while vpcd is not listening.
    void start();
    // Closes the connection (pcscd sees a removal) and ends the thread.
    void stop();

    // True once vpcd has asked for the ATR on the current connection (pcscd has powered the
    // card, so clients see it). Waits up to `timeout`.
    bool waitForPowerUp(std::chrono::milliseconds timeout);
    // Waits until the link has no connection (after card.remove() or stop()).
    bool waitForDisconnect(std::chrono::milliseconds timeout);
    bool connected() const;
    bool powered() const;
    // True while the last connection attempt found no virtual reader listening (a port of 0:
    // the rig this port names is not up).
    bool nobodyListens() const;
    // While the last connection attempt met a listener of another user: its uid (-1 when whose
    // it is could not be told), and the card was not put in. Else std::nullopt.
    std::optional<long> refusedListener() const;
    // The port as given, and the TCP port it connects to in this run.
    uint16_t port() const { return port_; }
    uint16_t tcpPort() const;

private:
    void run();
    void serve(int fd);
    void wake();
    void waitWake(int timeoutMs);

    VirtualCard& card_;
    const uint16_t port_;
    int wakeFd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool connected_ = false;
    bool powered_ = false;
    bool nobodyListens_ = false;
    std::optional<long> refused_;
};

// Whose socket is the other end of `fd`, a TCP connection this process made to a listener on
// this machine, as /proc/net/tcp and /proc/net/tcp6 show it (the uid as this process's user
// namespace sees it, so it compares with geteuid()):
//   - once the listener's process has accepted the connection, the uid of the socket it holds;
//   - while the connection waits in the listen queue, the uid of the sockets listening on that
//     port that could have taken it, when they are all one uid's (only their owner can accept
//     it); a listener on [::] beside an IPv4 one on the port is not one of them (see vpcd.cpp).
// -1 when it cannot be told: the other end was not found, is an orphan (closed by whoever had
// it), or the candidate listeners belong to different users.
long tcpPeerUid(int fd);

// Runs the kelvanor-vcard executable as a child process and drives it over its control
// socket. The child gets SIGTERM when the thread that started it ends.
class VpcdCardProcess {
public:
    struct Options {
        std::string model = "GENERIC";
        uint16_t port = kFirstVpcdPort;
        std::vector<std::string> extensions;  // --ext names
        std::string fixture;                  // --fs file, optional
        std::string executable;               // default: the kelvanor-vcard of this build
    };
    explicit VpcdCardProcess(Options options);
    ~VpcdCardProcess();
    VpcdCardProcess(const VpcdCardProcess&) = delete;
    VpcdCardProcess& operator=(const VpcdCardProcess&) = delete;

    // Starts the process and waits until its control socket answers; throws
    // std::runtime_error when it cannot.
    void start();
    // Asks the process to quit, then kills it if it does not within 5 s.
    void stop();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // One control line, the answer line back ("ok ..." or "error ..."); see kelvanor-vcard --help.
    std::string command(const std::string& line);
    bool remove();
    bool insert();
    bool reset();
    bool waitForPowerUp(std::chrono::milliseconds timeout);

    static std::string defaultExecutable();

private:
    Options options_;
    pid_t pid_ = -1;
    std::string dir_;
    std::string socketPath_;
};

// Sends one line to a control socket and returns the answer line (empty on failure).
std::string controlRequest(const std::string& socketPath, const std::string& line, int timeoutMs = 30000);

}  // namespace vcard
