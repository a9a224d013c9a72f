// What another local user can do to the rig of this run's user: the readers listen on the
// loopback address only and turn away a card played by a process of another user (the rig's
// guard, vpcd_guard.c); a listener of another user on a port the rig had or has gets no card
// from it (the card's own check, tests/vcard/vpcd.h, and stop ending the rig's cards); and a
// lock file or a link planted by another user at a name under /tmp that earlier forms of the
// rig used neither delays a start nor gets a file made through it. The cases that need another
// user (a process as "nobody" or an unused uid, a file it owns) run as root only and skip
// elsewhere, saying so.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foreign_listener.h"
#include "pcsc_client.h"
#include "rig.h"
#include "testkit.h"
#include "vcard.h"
#include "vpcd.h"

namespace {

const auto kWait = std::chrono::seconds(15);
constexpr uid_t kNobody = 65534;

// The local address ("0100007F" for 127.0.0.1, as /proc/net/tcp shows it) of every socket
// that listens on the TCP port, IPv4 and IPv6, separated by spaces.
std::string listeners(uint16_t port)
{
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    std::string found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            char local[64], remote[64], state[8];
            if (std::sscanf(line.c_str(), " %*u: %63s %63s %7s", local, remote, state) != 3) continue;
            const std::string address = local;
            if (std::string(state) != "0A" || address.size() < 5 || address.compare(address.size() - 5, 5, suffix) != 0)
                continue;
            found += (found.empty() ? "" : " ") + address.substr(0, address.size() - 5);
        }
    }
    return found;
}

// What a process of user `uid` meets when it connects to the reader's card side and waits for
// the reader's first command.
enum class Met { TurnedAway, TakenAsCard, NoAnswer, NoConnection };

Met playAs(uid_t uid, uint16_t port)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(10);
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) _exit(2);
        char byte;
        _exit(recv(s, &byte, 1, 0) > 0 ? 1 : 0);  // a command of vpcd's, or the connection closed
    }
    int status = 0;
    waitpid(pid, &status, 0);
    switch (WIFEXITED(status) ? WEXITSTATUS(status) : -1) {
        case 0: return Met::TurnedAway;
        case 1: return Met::TakenAsCard;
        case 2: return Met::NoAnswer;
        default: return Met::NoConnection;
    }
}

bool isRoot()
{
    return geteuid() == 0;
}

// This run's rig uses the machine's socket (no mount namespaces here): one rig at a time.
bool inMachineMode()
{
    const char* state = std::getenv("KELVANOR_RIG_STATE");
    std::ifstream in(std::string(state ? state : "") + "/pcscd.state");
    for (std::string line; std::getline(in, line);)
        if (line == "MODE=machine") return true;
    return false;
}

// One value of a rig's rig.env.
std::string rigValue(const std::string& state, const std::string& key)
{
    std::ifstream in(state + "/rig.env");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    return {};
}

uint16_t rigPortBase(const std::string& state)
{
    const std::string base = rigValue(state, "KELVANOR_VPCD_PORT_BASE");
    return base.empty() ? 0 : static_cast<uint16_t>(std::stoi(base));
}

// True while process `pid` runs (not ended, not a zombie).
bool runs(pid_t pid)
{
    return testkit::ProcFolder(pid).runs();
}

struct AtScopeEnd {
    std::function<void()> run;
    ~AtScopeEnd() { run(); }
};

// A card of the rig's user started as that user's own script would start one (no record in
// the state folder): kelvanor-vcard on a port, with the rig's state folder in its environment,
// its output in <name>.log and its control socket <name>.sock in `dir`.
class UserCard {
public:
    UserCard(uid_t uid, uint16_t port, const std::string& state, const std::string& dir, const std::string& name)
        : socket_(dir + "/" + name + ".sock"), log_(dir + "/" + name + ".log")
    {
        std::vector<std::string> args{VCARD_TOOL,           "--model",   "GENERIC", "--port",
                                      std::to_string(port), "--control", socket_};
        std::vector<std::string> env{"KELVANOR_RIG_STATE=" + state, "PATH=/usr/bin:/bin"};
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = fork();
        if (pid_ == 0) {
            if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(125);
            if (uid != getuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (out >= 0) close(out);
    }
    ~UserCard()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    UserCard(const UserCard&) = delete;
    UserCard& operator=(const UserCard&) = delete;

    std::string status() const { return vcard::controlRequest(socket_, "status", 5000); }
    bool waitForPowerUp() const
    {
        for (int i = 0; i < 100 && status().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return vcard::controlRequest(socket_, "wait-powered 15000", 20000) == "ok";
    }
    std::string log() const
    {
        std::ifstream in(log_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::string socket_, log_;
    pid_t pid_ = -1;
};

}  // namespace

TEST(RigAgainstOtherUsers, ReadersListenOnTheLoopbackAddressOnly)
{
    for (unsigned reader = 0; reader < testkit::kRigReaders; ++reader) {
        SCOPED_TRACE(testkit::rigReaderName(reader));
        const uint16_t port = testkit::vpcdPort(reader);
        ASSERT_NE(port, 0);
        EXPECT_EQ(listeners(port), "0100007F") << "port " << port;
    }
}

TEST(RigAgainstOtherUsers, ACardOfAnotherUserIsTurnedAway)
{
    if (!isRoot()) GTEST_SKIP() << "playing a card as another user needs root (to become nobody)";
    const uint16_t port = testkit::vpcdPort(3);
    const std::string reader = testkit::rigReaderName(3);
    ASSERT_TRUE(rig::waitForEmptyReader(reader));
    EXPECT_EQ(playAs(kNobody, port), Met::TurnedAway);
    EXPECT_EQ(rig::readerAtr(reader), rig::Bytes{});

    // The reader takes this user's card after that, as ever.
    vcard::VirtualCard card("GENERIC");
    vcard::VpcdLink link(card, static_cast<uint16_t>(vcard::kFirstVpcdPort + 3));
    link.start();
    ASSERT_TRUE(link.waitForPowerUp(kWait));
    ASSERT_TRUE(rig::waitForCard(reader, true, kWait));
    EXPECT_EQ(rig::readerAtr(reader), vcard::VirtualCard::modelAtr("GENERIC"));
    link.stop();
    EXPECT_TRUE(rig::waitForCard(reader, false, kWait));
}

// Another user who listens on [::] with IPV6_V6ONLY on a reader's port, beside the rig's
// listener on 127.0.0.1, can never take the card's connection: the card goes into its reader at
// every insertion (a connection pcscd has not yet taken leaves the card only the port's
// listeners to go by). That user's listener on [::] that can take it (no IPV6_V6ONLY, on a port
// of nobody else's) gets connections, never a byte.
TEST(RigAgainstOtherUsers, AnIpv6OnlyListenerOnAReadersPortKeepsNoCardOut)
{
    if (!isRoot()) GTEST_SKIP() << "a listener of another user needs root (to become that user)";
    const uid_t otherUid = vcard::unusedUid();
    vcard::ForeignListener other(otherUid);
    if (!other.running()) GTEST_SKIP() << "this root cannot become uid " << otherUid << " (a user namespace?)";
    const uint16_t port = testkit::vpcdPort(3);
    const std::string reader = testkit::rigReaderName(3);
    ASSERT_TRUE(rig::waitForEmptyReader(reader));
    const int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6 < 0) GTEST_SKIP() << "no IPv6 here: a listener on [::]";
    close(v6);
    ASSERT_EQ(other.listen(port, vcard::ForeignListener::Address::kAnyV6Only), port);
    ASSERT_EQ(listeners(port), "0100007F 00000000000000000000000000000000");

    vcard::VirtualCard card("GENERIC");
    vcard::VpcdLink link(card, static_cast<uint16_t>(vcard::kFirstVpcdPort + 3));
    link.start();
    for (int insertion = 1; insertion <= 10; ++insertion) {
        SCOPED_TRACE("insertion " + std::to_string(insertion));
        ASSERT_TRUE(link.waitForPowerUp(kWait))
            << "refused as uid " << link.refusedListener().value_or(-2) << "'s listener";
        ASSERT_TRUE(rig::waitForCard(reader, true, kWait));
        card.remove();
        ASSERT_TRUE(rig::waitForCard(reader, false, kWait));
        card.insert();
    }
    link.stop();
    EXPECT_TRUE(rig::waitForCard(reader, false, kWait));
    EXPECT_EQ(other.seen(port).connections, 0u);

    const uint16_t dual = other.listen(0, vcard::ForeignListener::Address::kAnyV6Dual);
    ASSERT_NE(dual, 0);
    vcard::VirtualCard dialling("GENERIC");
    vcard::VpcdLink toDual(dialling, dual);
    toDual.start();
    const auto giveUp = std::chrono::steady_clock::now() + kWait;
    while (other.seen(dual).connections < 3 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(other.seen(dual).connections, 3u) << "the card stopped dialling";
    EXPECT_EQ(other.seen(dual).bytes, 0u) << "a card played to another user's listener";
    EXPECT_EQ(toDual.refusedListener(), std::optional<long>(otherUid));
    toDual.stop();
}

// The names under /tmp that every user's rig once shared: the ports lock and the lock of the
// form without a namespace.
TEST(RigAgainstOtherUsers, LocksAndLinksPlantedUnderTmpDelayNoStart)
{
    if (!isRoot()) GTEST_SKIP() << "a file of another user (nobody) can be planted by root only";
    if (inMachineMode()) GTEST_SKIP() << "this machine makes no mount namespaces: a second rig waits for this run's";
    testkit::TempDir dir("kelvanor-rig-foreign");
    const std::string state = dir.file("state"), target = dir.file("made-through-the-link");
    const std::string start = "timeout 30 env KELVANOR_RIG_STATE='" + state +
                              "' bash '" RIG_DIR "/pcscd-rig.sh' start --owner " + std::to_string(getpid());
    const std::string stop = "env KELVANOR_RIG_STATE='" + state + "' bash '" RIG_DIR "/pcscd-rig.sh' stop --owner " +
                             std::to_string(getpid());
    int rows = 0;
    for (const char* name : {"/tmp/kelvanor-rig-ports.lock", "/tmp/kelvanor-pcscd.lock"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        const bool free = lstat(name, &st) != 0;
        // A link to a file that does not exist, planted by nobody.
        if (free && symlink(target.c_str(), name) == 0) {
            ++rows;
            EXPECT_EQ(lchown(name, kNobody, kNobody), 0);
            std::string out;
            EXPECT_EQ(testkit::run(start, &out), 0) << out;
            EXPECT_EQ(testkit::run(stop, &out), 0) << out;
            EXPECT_NE(lstat(target.c_str(), &st), 0) << "a file was made through the link " << name;
            unlink(name);
        }
        // The lock held by another process: a file of nobody's where the name is free, else the
        // file that stands there (left by an earlier form of the rig), locked for the whole start.
        const int fd =
            free ? open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644) : open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ++rows;
        if (free) EXPECT_EQ(fchown(fd, kNobody, kNobody), 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        std::string out;
        EXPECT_EQ(testkit::run(start, &out), 0) << "the start waited for another's lock (timeout 30 s): " << out;
        EXPECT_EQ(testkit::run(stop, &out), 0) << out;
        close(fd);
        if (free) unlink(name);
    }
    EXPECT_GT(rows, 0) << "nothing could be planted";
}

// A user's rig (rig.sh up: pcscd and its two recorded cards), two more cards of that user's own
// (one on a port of the rig's as a number, one by a reader's historic port, which follows the
// rig), and another local user who listens, as a reader would, on the rig's ports once the rig
// is stopped, then also on the new ports it had after a new start and another stop. That user's
// listener never gets a byte from a card: the rig's cards are ended by stop, the card by number
// dials the old port and leaves at once, the card by reader name dials nothing while its rig is
// down and goes to the new ports when it is up. For root's rig and for a rig of a user without
// root (its pcscd in a user namespace of its own).
TEST(RigAgainstOtherUsers, AListenerOnTheRigsOldOrNewPortsGetsNoCard)
{
    if (!isRoot()) GTEST_SKIP() << "a listener of another user needs root (to become that user)";
    if (inMachineMode()) GTEST_SKIP() << "this machine makes no mount namespaces: a second rig waits for this run's";
    const uid_t userUid = vcard::unusedUid(47100), otherUid = vcard::unusedUid(userUid + 1);
    struct Case {
        const char* name;
        uid_t uid;
    } cases[] = {{"root's rig", 0}, {"the rig of a user without root", userUid}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir("kelvanor-rig-moved");
        ASSERT_EQ(chown(dir.path().c_str(), c.uid, c.uid), 0);
        const std::string state = dir.file("state");
        const std::string as = c.uid == 0 ? std::string()
                                          : "setpriv --reuid=" + std::to_string(c.uid) +
                                                " --regid=" + std::to_string(c.uid) + " --clear-groups ";
        const std::string env = "env KELVANOR_RIG_STATE='" + state + "' KELVANOR_RIG_USER_DIR='" + dir.file("user") +
                                "' KELVANOR_VPCD_PORT_BASE= ";
        auto rig = [&](const std::string& script, const std::string& args) {
            std::string out;
            const int status = testkit::run(env + as + "bash '" RIG_DIR "/" + script + "' " + args, &out);
            EXPECT_EQ(status, 0) << script << " " << args << ": " << out;
            return status == 0;
        };
        if (c.uid != 0 && testkit::run(as + "test -x '" VCARD_TOOL "' -a -r '" RIG_DIR "/rig.sh'") != 0) {
            std::cout << "skipped (uid " << c.uid << " cannot reach this build's files): " << c.name << "\n";
            continue;
        }
        vcard::ForeignListener other(otherUid);
        if (!other.running()) GTEST_SKIP() << "this root cannot become uid " << otherUid << " (a user namespace?)";

        // Whatever fails on the way, the rig and its cards do not outlive the case.
        std::vector<pid_t> recorded;
        const AtScopeEnd atEnd{[&] {
            testkit::run(env + as + "bash '" RIG_DIR "/pcscd-rig.sh' stop --owner none");
            for (const pid_t pid : recorded)
                if (runs(pid)) kill(pid, SIGKILL);
        }};
        ASSERT_TRUE(rig("rig.sh", "up '" BUILD_DIR "'"));
        const uint16_t oldBase = rigPortBase(state);
        ASSERT_NE(oldBase, 0);
        for (const char* record : {"card-0.pid", "card-1.pid"}) {
            std::ifstream in(state + "/" + record);
            pid_t pid = 0;
            in >> pid;
            EXPECT_TRUE(pid > 0 && runs(pid)) << record;
            if (pid > 0) recorded.push_back(pid);
        }
        UserCard byNumber(c.uid, static_cast<uint16_t>(oldBase + 2), state, dir.path(), "by-number");
        UserCard byName(c.uid, static_cast<uint16_t>(vcard::kFirstVpcdPort + 3), state, dir.path(), "by-name");
        ASSERT_TRUE(byNumber.waitForPowerUp()) << byNumber.log();
        ASSERT_TRUE(byName.waitForPowerUp()) << byName.log();

        // Stopped: the rig's cards end; the other user takes the four ports.
        ASSERT_TRUE(rig("pcscd-rig.sh", "stop --owner none"));
        for (const pid_t pid : recorded) EXPECT_FALSE(runs(pid)) << "card " << pid << " outlived its rig";
        std::vector<uint16_t> taken;
        for (uint16_t port = oldBase; port < oldBase + testkit::kRigReaders; ++port) {
            EXPECT_EQ(other.listen(port), port);
            taken.push_back(port);
        }
        const std::string refused = "refused=" + std::to_string(otherUid);
        auto waitRefused = [&] {
            const auto giveUp = std::chrono::steady_clock::now() + kWait;
            while ((byNumber.status().find(refused) == std::string::npos ||
                    other.seen(static_cast<uint16_t>(oldBase + 2)).connections < 3) &&
                   std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::this_thread::sleep_for(std::chrono::seconds(1));  // time for any other card to dial
        };
        waitRefused();

        // Started again, on other ports: the card by name is in a reader again.
        ASSERT_TRUE(rig("pcscd-rig.sh", "start --owner none"));
        const uint16_t newBase = rigPortBase(state);
        ASSERT_NE(newBase, 0);
        EXPECT_GE(std::abs(newBase - oldBase), static_cast<int>(testkit::kRigReaders));
        EXPECT_TRUE(byName.waitForPowerUp()) << byName.log();
        EXPECT_NE(byNumber.status().find(refused), std::string::npos) << byNumber.status();

        // Stopped again: the other user takes the new ports too.
        ASSERT_TRUE(rig("pcscd-rig.sh", "stop --owner none"));
        for (uint16_t port = newBase; port < newBase + testkit::kRigReaders; ++port) {
            EXPECT_EQ(other.listen(port), port);
            taken.push_back(port);
        }
        waitRefused();

        for (const uint16_t port : taken) {
            SCOPED_TRACE("port " + std::to_string(port));
            const auto seen = other.seen(port);
            EXPECT_EQ(seen.bytes, 0u) << "a card played to another user's listener";
            if (port == oldBase + 2)
                EXPECT_GE(seen.connections, 3u) << "the card by number stopped dialling its port";
            else
                EXPECT_EQ(seen.connections, 0u) << "a card dialled a port its rig no longer has";
        }
        EXPECT_NE(byNumber.log().find("the listener on 127.0.0.1:" + std::to_string(oldBase + 2) + " is uid " +
                                      std::to_string(otherUid) + "'s, not this user's"),
                  std::string::npos)
            << byNumber.log();
        EXPECT_NE(byName.status().find("connected=0"), std::string::npos) << byName.status();
        EXPECT_EQ(byName.status().find("refused="), std::string::npos) << byName.status();
    }
}
