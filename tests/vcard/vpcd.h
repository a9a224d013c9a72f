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
    // True while the last connection attempt found no virtual reader listening.
    bool nobodyListens() const;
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
};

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
