// The controller on the rig's pcscd with the virtual reader: file reads, chaining,
// 61xx and learned sizes kept in readers.conf, a reset in the middle of a session,
// a removal, and a second process kept out of a held transaction.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "CardController/cardcontroller.h"
#include "Common/errors.h"
#include "Controller/controller.h"
#include "apdu.h"
#include "factory.h"
#include "harness.h"
#include "paths/paths.h"
#include "pcsc_client.h"
#include "vcard.h"
#include "vpcd.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;
constexpr uint16_t kPort = vcard::kFirstVpcdPort;

bytes pattern(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 5);
    return b;
}

class ControllerPcscdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = ctltest::freshRoot();
        ASSERT_EQ(MW_Factory::addDriver(MW_Factory::DRIVER_PCSC), 0);
        readerName = rig::readerForPort(kPort);
        confKey = readerName.substr(0, readerName.rfind(' '));
        card.fs().addEF("3F00/5041", pattern(600, 1));
        link = std::make_unique<vcard::VpcdLink>(card, kPort);
        link->start();
        ASSERT_TRUE(link->waitForPowerUp(20s));
        ASSERT_TRUE(rig::waitForCard(readerName, true, 10s));
        MW_Factory::getReadersList(false, true);
        ctl = std::make_unique<MW_Controller>();
        CardProfile::card_type type = CardProfile::CARD_DEFAULT;
        ASSERT_EQ(ctl->create(readerName, type, true, nullptr), 0);
        EXPECT_EQ(type, CardProfile::KELVANOR_TOVU);
        ASSERT_NE(ctl->getCardController(), nullptr);
    }
    void TearDown() override
    {
        ctl.reset();
        link->stop();
        rig::waitForCard(readerName, false, 10s);
        kelvanor::paths::setRoot("");
        {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }
    long readFile(bytes& out, unsigned long offset, unsigned long length)
    {
        return ctl->read(out, {}, {0x50, 0x41}, offset, length, nullptr, false, true, MW_Controller::READ_MODE_CACHE,
                         {});
    }
    std::string conf()
    {
        std::ifstream in(kelvanor::paths::dataDir() + "/readers.conf");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Commands the card received since the last clearHistory(), as hex.
    std::vector<std::string> received()
    {
        std::vector<std::string> out;
        for (const vcard::Exchange& e : card.history()) out.push_back(vcard::toHex(e.command));
        return out;
    }

    std::string root, readerName, confKey;
    vcard::VirtualCard card{"KELVANOR_TOVU"};
    std::unique_ptr<vcard::VpcdLink> link;
    std::unique_ptr<MW_Controller> ctl;
};

TEST_F(ControllerPcscdTest, ReadsChainsFetchesAndKeepsLearnedSizes)
{
    // A new reader model starts at 200 bytes, not fixed. The size grows when a
    // long answer comes whole, is lowered and fixed when the card refuses one, and
    // readers.conf keeps each step.
    EXPECT_EQ(conf(), confKey + "=200:201\n");
    ASSERT_EQ(ctl->select({0x50, 0x41}, nullptr, {}, true), 0);
    MW_APDU a;
    ASSERT_TRUE(a.setAPDU_vector(SecureVector<unsigned char>(ctltest::hex("00 B0 00 00 E6"))));
    ASSERT_EQ(ctl->sendApdu(a), 0);
    EXPECT_EQ(bytes(a.responseData.begin(), a.responseData.end()), pattern(230, 1));
    EXPECT_EQ(ctl->getReader()->apduLimit.size(), 401u);
    EXPECT_EQ(conf(), confKey + "=200:401\n");
    card.setMaxResponseSize(220);
    bytes out;
    ASSERT_EQ(readFile(out, 0, 0), 0);
    EXPECT_EQ(out, pattern(600, 1));
    EXPECT_TRUE(ctl->getReader()->apduLimit.fixed());
    EXPECT_EQ(ctl->getReader()->apduLimit.size(), 200u);
    EXPECT_EQ(conf(), confKey + "=200:200\n");
    card.setMaxResponseSize(0);

    // Another controller of the reader (as after a restart) starts from it.
    ctl = std::make_unique<MW_Controller>();
    MW_Factory::getReadersList(false, true);
    CardProfile::card_type type = CardProfile::CARD_DEFAULT;
    ASSERT_EQ(ctl->create(readerName, type, true, nullptr), 0);
    MW_Reader* reader = ctl->getReader();
    EXPECT_EQ(reader->apduLimit.size(), 200u);
    EXPECT_TRUE(reader->apduLimit.fixed());

    // At that size: chaining when the card takes it, the command whole when it
    // refuses chains, and 61xx fetched with GET RESPONSE.
    struct Case {
        const char* what;
        vcard::CardConfig config;
        const char* command;  // null: UPDATE BINARY of 400 bytes at offset 0
        size_t expectedData;
        bool chained;  // the card saw chained pieces
    } cases[] = {
        {"chaining refused: sent whole", {true, false, false, false}, nullptr, 0, true},
        {"chaining accepted", {true, true, false, false}, nullptr, 0, true},
        {"61xx fetched", {true, true, false, true}, "00 B0 00 00 64", 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card.setConfig(c.config);
        ASSERT_EQ(ctl->select({0x50, 0x41}, nullptr, {}, true), 0);
        card.clearHistory();
        MW_APDU cmd;
        if (c.command) {
            ASSERT_TRUE(cmd.setAPDU_vector(SecureVector<unsigned char>(ctltest::hex(c.command))));
        } else {
            cmd = MW_APDU(0x00, 0xD6, 0x00, 0x00);
            cmd.setData(SecureVector<unsigned char>(pattern(400, 9)));
        }
        ASSERT_EQ(ctl->sendApdu(cmd), 0);
        EXPECT_EQ((cmd.SW1 << 8) | cmd.SW2, 0x9000);
        EXPECT_EQ(cmd.responseData.size(), c.expectedData);
        bool sawChain = false, sawWhole = false, sawGetResponse = false;
        for (const std::string& h : received()) {
            sawChain |= h.rfind("10D6", 0) == 0;
            sawWhole |= h.rfind("00D6", 0) == 0 && h.size() > 2 * 400;
            sawGetResponse |= h.rfind("00C0", 0) == 0;
        }
        EXPECT_EQ(sawChain, c.chained);
        EXPECT_EQ(sawWhole, !c.command && !c.config.chaining);
        EXPECT_EQ(sawGetResponse, c.config.alwaysGetResponse);
        if (!c.command) {
            card.setConfig({});
            ctl->getCardController()->getCardObjects().clear();
            ASSERT_EQ(readFile(out, 0, 400), 0);
            EXPECT_EQ(out, pattern(400, 9));
        }
    }
}

TEST_F(ControllerPcscdTest, ResetAtACommandAndRemovalAreReported)
{
    ctltest::fixSize(ctl->getReader(), ctl->getReader()->apduLimit.size());
    ASSERT_EQ(ctl->select({0x50, 0x41}, nullptr, {}, true), 0);
    const bytes whole = pattern(600, 1);
    bytes out;

    // A card that resets itself at a command drops off the reader and comes back
    // (pcscd sees a removal): that command reports the removal, the lock is
    // released, and once the card is back the controller reads again.
    card.resetAtNextCommand();
    ctl->getCardController()->getCardObjects().clear();
    EXPECT_EQ(readFile(out, 5, 10), MW_LIB_ERROR_CARD_REMOVED);
    EXPECT_FALSE(ctl->getReader()->isLocked());
    EXPECT_EQ(ctl->getLockDepth(), 0);
    ASSERT_TRUE(link->waitForPowerUp(20s));
    ASSERT_TRUE(rig::waitForCard(readerName, true, 10s));
    EXPECT_EQ(ctl->state(false), 0);
    ASSERT_NE(ctl->getCardController(), nullptr);
    ASSERT_EQ(readFile(out, 5, 10), 0);
    EXPECT_EQ(out, bytes(whole.begin() + 5, whole.begin() + 15));

    // The card leaves.
    card.remove();
    ASSERT_TRUE(link->waitForDisconnect(10s));
    ASSERT_TRUE(rig::waitForCard(readerName, false, 10s));
    ctl->getCardController()->getCardObjects().clear();
    EXPECT_EQ(readFile(out, 0, 4), MW_LIB_ERROR_CARD_REMOVED);
    EXPECT_FALSE(ctl->getReader()->isLocked());
    EXPECT_EQ(ctl->state(false), MW_LIB_ERROR_NO_CARD);
    card.insert();
    ASSERT_TRUE(link->waitForPowerUp(20s));
    ASSERT_TRUE(rig::waitForCard(readerName, true, 10s));
}

// A reset by another client between two commands of ours: the next transaction meets
// the reset (reported as a reset, not as a removal), the controller forgets what the
// card had selected, selects again and the read goes through, with no command wasted
// on the card's reset state.
TEST_F(ControllerPcscdTest, ResetByAnotherClientIsRetransmitted)
{
    ctltest::fixSize(ctl->getReader(), ctl->getReader()->apduLimit.size());
    ASSERT_EQ(ctl->select({0x50, 0x41}, nullptr, {}, true), 0);
    const bytes whole = pattern(600, 1);
    bytes out;
    {
        rig::Connection other;
        ASSERT_EQ(other.connect(readerName), SCARD_S_SUCCESS);
        ASSERT_EQ(other.reconnect(SCARD_RESET_CARD), SCARD_S_SUCCESS);
    }
    card.clearHistory();
    ASSERT_EQ(readFile(out, 100, 20), 0);
    EXPECT_EQ(out, bytes(whole.begin() + 100, whole.begin() + 120));
    EXPECT_FALSE(ctl->getReader()->isLocked());
    EXPECT_EQ(ctl->getLockDepth(), 0);
    const std::vector<std::string> sent = received();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].substr(0, 4), "00A4");
    EXPECT_EQ(sent[1].substr(0, 4), "00B0");
}

// A second process driving its own controller on the same reader (controller_pcscd_peer).
class Peer {
public:
    Peer(const std::string& root, const std::string& reader)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(KELVANOR_CONTROLLER_PEER, KELVANOR_CONTROLLER_PEER, root.c_str(), reader.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toPeer_ = in[1];
        fromPeer_ = out[0];
    }
    ~Peer()
    {
        if (toPeer_ >= 0) {
            send("quit");
            close(toPeer_);
        }
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (fromPeer_ >= 0) close(fromPeer_);
    }
    bool send(const std::string& line)
    {
        std::string l = line + "\n";
        return write(toPeer_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    }
    // The next line the peer writes, or "" when none comes within `timeout`.
    std::string next(std::chrono::milliseconds timeout)
    {
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{fromPeer_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[256];
            ssize_t n = read(fromPeer_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int toPeer_ = -1, fromPeer_ = -1;
    std::string buffer_;
};

TEST_F(ControllerPcscdTest, SecondProcessWaitsForTheOutermostUnlock)
{
    Peer peer(root, readerName);
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.next(30s), "ready 0");
    // Without a transaction held the other process gets through.
    ASSERT_TRUE(peer.send("select"));
    ASSERT_EQ(peer.next(20s), "select 0 9000");

    // We hold the transaction, nested twice: the other process's lock does not
    // return while either level is held, and our commands go on meanwhile.
    ASSERT_EQ(ctl->lockReader(), 0);
    ASSERT_EQ(ctl->lockReader(), 0);
    EXPECT_EQ(ctl->getLockDepth(), 2);
    ASSERT_TRUE(peer.send("lock"));
    EXPECT_EQ(peer.next(1500ms), "");
    bytes out;
    ASSERT_EQ(readFile(out, 0, 8), 0);
    const bytes whole = pattern(600, 1);
    EXPECT_EQ(out, bytes(whole.begin(), whole.begin() + 8));
    ASSERT_EQ(ctl->unlockReader(), 0);
    EXPECT_TRUE(ctl->getReader()->isLocked());
    EXPECT_EQ(peer.next(1500ms), "");

    // The outermost unlock lets it in; it works and lets go in turn.
    ASSERT_EQ(ctl->unlockReader(), 0);
    EXPECT_FALSE(ctl->getReader()->isLocked());
    ASSERT_EQ(peer.next(20s), "locked 0");
    ASSERT_TRUE(peer.send("select"));
    EXPECT_EQ(peer.next(20s), "select 0 9000");

    // While the other process holds it, ours waits in turn.
    ASSERT_TRUE(peer.send("unlock"));
    EXPECT_EQ(peer.next(20s), "unlocked 0");
    ASSERT_EQ(ctl->lockReader(), 0);
    ASSERT_EQ(ctl->unlockReader(), 0);
}

}  // namespace
