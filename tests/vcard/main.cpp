// kelvanor-vcard: a virtual card on the vsmartcard virtual reader.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vcard.h"
#include "vpcd.h"

namespace {

// A printf format: usage() fills the first %s with the model names and the second with the
// extension names, in this order. A literal percent sign added to the text would have to be
// doubled.
const char* kUsage =
    "usage: kelvanor-vcard [--port N] [--model M] [--ext NAME]... [--fs FIXTURE] [--control SOCKET]\n"
    "       kelvanor-vcard --control SOCKET --send LINE\n"
    "\n"
    "Plays a virtual card on the vpcd reader at 127.0.0.1:N (default 35963) until SIGTERM/SIGINT,\n"
    "only to a reader of this user's: a listener of another user there is left before a byte goes\n"
    "to it, and tried again like a reader that is not there.\n"
    "  --port    35963 .. 35966 name the test rig's readers and go to the ports it chose\n"
    "            (KELVANOR_VPCD_PORT_BASE, or the rig.env of KELVANOR_RIG_STATE); others as given\n"
    "  --model   card model (default GENERIC): %s\n"
    "  --ext     enable a registered extension (built in: %s)\n"
    "  --fs      load a file-system fixture (DF/EF lines, see tests/vcard/vcard.h)\n"
    "  --control unix socket for control lines; --send sends one line and prints the answer\n"
    "  (--ext sarv reads KELVANOR_VCARD_SARV: pin=, puk=, new=1, history=N, slots=N, prkdf=pin-only|full)\n"
    "\n"
    "Control lines (answer: 'ok ...' or 'error ...'):\n"
    "  status          present=, connected=, powered=, model= (and refused=UID while the\n"
    "                  listener on the port is another user's, -1 when whose cannot be told)\n"
    "  remove | insert | reset | reset-next | drop-next [N] | fail SW [N]\n"
    "  max-command BYTES [drop] | max-response BYTES [drop] | wait-powered MS | quit\n"
    "  apdus [reset]   commands received so far (and of them READ BINARY); reset starts again\n"
    "  apdus log       the same, then one entry per command (after \" | \"): header, SM when\n"
    "                  protected, the data of a plain SELECT, and the status word\n";

std::string join(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
    return s.empty() ? "none" : s;
}

void usage(FILE* out)
{
    std::fprintf(out, kUsage, join(vcard::VirtualCard::models()).c_str(), join(vcard::extensionNames()).c_str());
}

// One exchange of the history for a log line. Only a plain SELECT shows its data: a
// VERIFY or the CAN's answer never appears, and protected data says nothing anyway.
std::string describe(const vcard::Exchange& e)
{
    // parse() gives no value for bytes that do not form an APDU. Only their number goes into the
    // log then.
    auto c = vcard::Command::parse(e.command);
    if (!c) return "malformed " + std::to_string(e.command.size()) + " bytes";
    std::string line = vcard::toHex(vcard::Bytes{c->cla, c->ins, c->p1, c->p2});
    if (c->secureMessaging()) line += " SM";
    if (c->ins == 0xA4 && !c->secureMessaging()) line += " " + vcard::toHex(c->data);
    line += " -> ";
    // An exchange that was dropped has no status word, so anything shorter than two bytes is shown
    // as "none". A plain SELECT by path reads "00A4080C 50155031 -> 9000".
    line += e.response.size() >= 2 ? vcard::toHex(vcard::Bytes(e.response.end() - 2, e.response.end())) : "none";
    return line;
}

// Runs one control line on the control thread and returns the answer without its newline. The
// first word must be "ok" or "error", because --send turns it into the exit code. Exceptions, for
// example from bad hex digits, become an error answer, so a mistyped line does not end the
// process.
std::string handleLine(const std::string& line, vcard::VirtualCard& card, vcard::VpcdLink& link)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    try {
        if (cmd == "status") {
            // Asked once and kept, so the test for a value and the number printed come from the
            // same moment.
            const auto refused = link.refusedListener();
            return std::string("ok present=") + (card.present() ? "1" : "0") +
                   " connected=" + (link.connected() ? "1" : "0") + " powered=" + (link.powered() ? "1" : "0") +
                   " model=" + card.model() + (refused ? " refused=" + std::to_string(*refused) : "");
        }
        if (cmd == "remove") {
            card.remove();
            // Gives the link up to five seconds to leave the reader, so that a script can normally
            // count on the card being gone once it has the answer. The result of the wait is not
            // reported.
            link.waitForDisconnect(std::chrono::seconds(5));
            return "ok";
        }
        if (cmd == "insert") {
            card.insert();
            return "ok";
        }
        if (cmd == "reset") {
            card.reset();
            return "ok";
        }
        if (cmd == "reset-next") {
            card.resetAtNextCommand();
            return "ok";
        }
        if (cmd == "drop-next") {
            // Without a number on the line the extraction fails before it stores anything, so the
            // default of one command stays.
            unsigned n = 1;
            in >> n;
            card.dropNext(n);
            return "ok";
        }
        if (cmd == "fail") {
            std::string sw;
            unsigned n = 1;
            in >> sw >> n;
            vcard::Bytes b = vcard::hex(sw);
            if (b.size() != 2) return "error SW is two bytes";
            // The first byte becomes the high half: "fail 6581 2" answers the next two commands
            // with 0x6581.
            card.failNext(static_cast<uint16_t>(b[0] << 8 | b[1]), n);
            return "ok";
        }
        if (cmd == "max-command" || cmd == "max-response") {
            size_t bytes = 0;
            std::string mode;
            in >> bytes >> mode;
            // Any mode word other than "drop" means the 6700 answer. Without a number bytes stays
            // 0, which lifts the limit.
            auto m = mode == "drop" ? vcard::Overflow::Drop : vcard::Overflow::Answer6700;
            if (cmd == "max-command")
                card.setMaxCommandSize(bytes, m);
            else
                card.setMaxResponseSize(bytes, m);
            return "ok";
        }
        if (cmd == "wait-powered") {
            long ms = 10000;
            in >> ms;
            return link.waitForPowerUp(std::chrono::milliseconds(ms)) ? "ok" : "error timeout";
        }
        if (cmd == "apdus") {
            std::string arg;
            in >> arg;
            // This is a copy, so the counts below still describe the commands received before a
            // reset clears the card's own history.
            const auto history = card.history();
            size_t reads = 0;
            for (const auto& e : history)
                if (e.command.size() >= 2 && (e.command[1] == 0xB0 || e.command[1] == 0xB1)) ++reads;
            if (arg == "reset") card.clearHistory();
            std::string out = "ok apdus=" + std::to_string(history.size()) + " reads=" + std::to_string(reads);
            if (arg == "log") {
                for (const auto& e : history) out += " | " + describe(e);
            }
            return out;
        }
        // SIGTERM is blocked in every thread, so it stays pending until sigtimedwait() in main()
        // takes it. Shutdown then follows the same path as a signal from outside.
        if (cmd == "quit") {
            ::kill(::getpid(), SIGTERM);
            return "ok";
        }
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
    return "error unknown command '" + cmd + "'";
}

// Why the card is not in a reader now; empty while it is, or while it is trying.
std::string situation(const vcard::VpcdLink& link)
{
    const std::string port = std::to_string(link.tcpPort());
    // A refused listener is checked first, as it is the more exact reason. A negative owner means
    // that the user could not be found out.
    if (const auto owner = link.refusedListener()) {
        const std::string whose = *owner < 0 ? "cannot be told whose" : "is uid " + std::to_string(*owner) + "'s";
        return "the listener on 127.0.0.1:" + port + " " + whose + ", not this user's (uid " +
               std::to_string(::geteuid()) + "): the card stays out of it; still trying";
    }
    if (!link.nobodyListens()) return {};
    // Port 0 means that the reader port named by the test rig has not been resolved to a real one
    // yet, so there is no TCP port to print.
    if (link.tcpPort() == 0)
        return "the test rig whose reader port " + std::to_string(link.port()) +
               " names is not up (KELVANOR_RIG_STATE); still trying";
    return "no virtual reader listens on 127.0.0.1:" + port + " (is pcscd running with the vpcd driver?); still trying";
}

int listenUnix(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because strcpy() below also writes the
    // terminating NUL.
    if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
    std::strcpy(addr.sun_path, path.c_str());
    ::unlink(path.c_str());
    // The path was unlinked just before, since bind() fails on a name that already exists, such as
    // the socket file left by an earlier run.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Serves one client at a time. A connection may carry many lines, each answered before the next is
// read, so a slow command such as wait-powered holds up clients that connect meanwhile.
void serveControl(int listenFd, vcard::VirtualCard& card, vcard::VpcdLink& link)
{
    for (;;) {
        int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) continue;
            return;  // closed at shutdown
        }
        std::string line;
        char ch;
        // Reads byte by byte up to the newline. Text that the client leaves without a newline when
        // it closes is not run.
        while (::read(c, &ch, 1) == 1) {
            if (ch != '\n') {
                line.push_back(ch);
                continue;
            }
            std::string reply = handleLine(line, card, link) + "\n";
            if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
            line.clear();
        }
        ::close(c);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    uint16_t port = vcard::kFirstVpcdPort;
    std::string model = "GENERIC", fixture, control, send;
    std::vector<std::string> exts;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i on to the option's value, so the loop does not take it for an option. When the
        // value is missing the process exits with 2 right here.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kelvanor-vcard: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") {
            long p = std::strtol(value().c_str(), nullptr, 10);
            if (p <= 0 || p > 65535) {
                std::fprintf(stderr, "kelvanor-vcard: bad port\n");
                return 2;
            }
            port = static_cast<uint16_t>(p);
        } else if (a == "--model")
            model = value();
        else if (a == "--ext")
            exts.push_back(value());
        else if (a == "--fs")
            fixture = value();
        else if (a == "--control")
            control = value();
        else if (a == "--send")
            send = value();
        else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "kelvanor-vcard: unknown argument '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }

    // Client mode: the line goes to a card that is already running and no card is created here.
    // The exit code is 0 for an answer that starts with "ok" and 1 otherwise.
    if (!send.empty()) {
        if (control.empty()) {
            std::fprintf(stderr, "kelvanor-vcard: --send needs --control\n");
            return 2;
        }
        std::string reply = vcard::controlRequest(control, send, 600000);
        std::printf("%s\n", reply.c_str());
        return reply.rfind("ok", 0) == 0 ? 0 : 1;
    }

    // Signals are taken by sigtimedwait() in the main thread only.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGHUP);
    // Has to come before the first thread is started, because threads inherit the mask. A thread
    // with SIGTERM unblocked would take the signal and end the process without the cleanup below.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<vcard::VirtualCard> card;
    // The card is complete, with extensions and files, before a reader or a control client can
    // reach it. An unknown model or a bad fixture throws and ends the program with 2.
    try {
        card = std::make_unique<vcard::VirtualCard>(model);
        for (const auto& e : exts) {
            if (!vcard::applyExtension(e, *card)) {
                std::fprintf(stderr, "kelvanor-vcard: unknown extension '%s' (built in: %s)\n", e.c_str(),
                             join(vcard::extensionNames()).c_str());
                return 2;
            }
        }
        if (!fixture.empty()) vcard::loadFixtureFile(*card, fixture);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvanor-vcard: %s\n", e.what());
        return 2;
    }

    vcard::VpcdLink link(*card, port);
    int controlFd = -1;
    std::thread controlThread;
    if (!control.empty()) {
        controlFd = listenUnix(control);
        if (controlFd < 0) {
            std::fprintf(stderr, "kelvanor-vcard: cannot listen on '%s'\n", control.c_str());
            return 2;
        }
        // The thread uses card and link by reference, so it has to be joined before they go out of
        // scope at the end of main().
        controlThread = std::thread([&] { serveControl(controlFd, *card, link); });
    }
    // Started after the control socket, so a socket that cannot be opened ends the program before
    // the card shows up in a reader.
    link.start();

    // Says once why the card is not in a reader (no virtual reader listens, or the one that
    // listens is another user's), again when that changes, and when a reader takes it.
    std::string told;
    const timespec tick{0, 250 * 1000 * 1000};
    // A negative result is normally the 250 ms timeout and runs one round of the check. A signal
    // number ends the loop and starts the shutdown.
    while (sigtimedwait(&sigs, nullptr, &tick) < 0) {
        const std::string now = situation(link);
        // Prints on a change only. An empty text without a connection means that the link is still
        // trying, so told keeps the last message until there is something definite to say.
        if (now == told || (now.empty() && !link.connected())) continue;
        const std::string line =
            now.empty() ? "connected to the virtual reader on 127.0.0.1:" + std::to_string(link.tcpPort()) : now;
        std::fprintf(stderr, "kelvanor-vcard: %s\n", line.c_str());
        told = now;
    }

    link.stop();
    // shutdown() wakes the accept4() that serveControl() waits in, which then fails and lets the
    // thread return. Without it join() could wait forever. The socket file is removed last.
    if (controlFd >= 0) {
        ::shutdown(controlFd, SHUT_RDWR);
        ::close(controlFd);
        controlThread.join();
        ::unlink(control.c_str());
    }
    return 0;
}
