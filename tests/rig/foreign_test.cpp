// What another local user can do to the rig of this run's user: the readers listen on the
// loopback address only and turn away a card played by a process of another user (the rig's
// guard, vpcd_guard.c); and a lock file or a link planted by another user at a name under /tmp
// that earlier forms of the rig used neither delays a start nor gets a file made through it.
// The cases that need another user (a process as "nobody", a file it owns) run as root only and
// skip elsewhere, saying so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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
