// The control channel "kelvanor_ctk" on a session bus of its own (dbus-run-session):
// the version reply, the sender check of "checkCan" (sealed, from the owner of one of
// the suite's names that may order a check), the sealed "canResult" to the asking
// name, the progress notice, the language switch, and no CAN in any notification
// outside the sealed request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>

// Before any Qt header, whose "slots" macro would eat the host's member of that name.
#include "ctkext_testutil.h"

#include "control_channel.h"
#include "crypto.h"
#include "ipc_msg.h"
#include "ipc_objc.h"
#include "notify/notify.h"
#include "zarn.h"

namespace {

namespace notify = kelvanor::notify;
using namespace ctkexttest;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;
const std::string kCtk = "kelvanor_ctk";

// A peer application: observes its channel, may own the channel's bus name, speaks
// plain or in a sealed session as the messaging framework's initiator.
class Peer {
public:
    explicit Peer(std::string channel, std::string sub = "canchecker")
        : channel_(std::move(channel)), address_(channel_ + "/" + sub)
    {
        token_ = notify::observe(channel_, [this](const notify::Notification& n) {
            std::lock_guard<std::mutex> lock(mutex_);
            raw_.push_back(n.text);
            IpcMsg m = IpcObjc::fromWireText(QByteArray::fromStdString(n.text));
            m.sender = QByteArray::fromStdString(n.sender);
            inbox_.push_back(m);
            cv_.notify_all();
        });
    }
    ~Peer()
    {
        notify::remove(token_);
        if (owns_) notify::releaseName(notify::ownerBusName(channel_));
    }
    bool own() { return owns_ = notify::requestName(notify::ownerBusName(channel_)); }
    const std::string& address() const { return address_; }

    void postPlain(IpcMsg m, const std::string& from = {})
    {
        m.setFrom(QByteArray::fromStdString(from.empty() ? address_ : from));
        m.setTo(QByteArray::fromStdString(kCtk));
        ASSERT_TRUE(notify::post(kCtk, IpcObjc::wireText(m).toStdString()));
    }
    bool agree()
    {
        QByteArray A;
        if (!crypto_.beginAgreement(session_, A)) return false;
        postPlain(IpcMsg{{"encID", session_.toBase64()}, {"A", A.toBase64()}});
        auto answer = waitFor([&](const IpcMsg& m) { return m.value("encID") == session_ && m.contains("B"); });
        return answer && crypto_.completeAgreement(session_, answer->value("B"));
    }
    // Sends `inner` sealed in the session; the request number.
    quint64 postSealed(const IpcMsg& inner)
    {
        const quint64 n = crypto_.nextRequest(session_);
        const QByteArray sealed = crypto_.seal(session_, n, Crypto::Direction::Request, inner.toText());
        postPlain(IpcMsg{{"encID", session_.toBase64()}, {"req", QByteArray::number(n)}, {"msg", sealed.toBase64()}});
        return n;
    }
    // The sealed answer to request n, opened.
    std::optional<IpcMsg> sealedAnswer(quint64 n)
    {
        auto m = waitFor([&](const IpcMsg& x) {
            return x.value("encID") == session_ && x.value("req") == QByteArray::number(n) && x.contains("msg");
        });
        if (!m) return std::nullopt;
        const QByteArray plain = crypto_.open(session_, n, Crypto::Direction::Answer, m->value("msg"));
        if (plain.isEmpty()) return std::nullopt;
        IpcMsg opened(plain);
        opened.setTo(m->to());
        opened.setFrom(m->from());
        return opened;
    }
    std::optional<IpcMsg> waitFor(const std::function<bool(const IpcMsg&)>& match)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<IpcMsg> found;
        cv_.wait_for(lock, kWait, [&] {
            for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
                if (match(*it)) {
                    found = *it;
                    inbox_.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The version reply: also the barrier after which every earlier request was handled.
    std::optional<IpcMsg> version(const std::string& sub = "req3")
    {
        const std::string from = channel_ + "/" + sub;
        postPlain(IpcMsg{{"getVersion", "1"}}, from);
        return waitFor([&](const IpcMsg& m) { return m.contains("Version") && m.to() == from.c_str(); });
    }
    bool anyRaw(const std::string& needle)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& t : raw_)
            if (t.find(needle) != std::string::npos) return true;
        return false;
    }

private:
    std::string channel_, address_;
    notify::Token token_ = 0;
    bool owns_ = false;
    Crypto crypto_;
    QByteArray session_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<IpcMsg> inbox_;
    std::vector<std::string> raw_;
};

class ControlChannelTest : public ::testing::Test, public CardBench {
protected:
    void SetUp() override
    {
        card = std::make_unique<vcard::VirtualCard>("KELVANOR_TOVU_CL");
        zarn = vcard::zarn::install(*card, config);
        attach("Zarn Channel Reader");
        provision("(PIN Auth)", config.pinAuth, {0x4B, 0x01}, "Auth key", config.can, provisioned);
        if (HasFatalFailure()) return;
        insert();
        ASSERT_TRUE(driver->listen());
    }
    vcard::zarn::Config config;
    std::shared_ptr<vcard::zarn::ZarnCard> zarn;
    Provisioned provisioned;
};

TEST_F(ControlChannelTest, VersionReply)
{
    Peer can("kelvanor_can");
    auto reply = can.version("req3");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("from"), "kelvanor_ctk");
    EXPECT_EQ(reply->value("to"), "kelvanor_can/req3");
    EXPECT_EQ(reply->value("tokens"), "1");
    EXPECT_EQ(reply->value("pid"), QByteArray::number(getpid()));
    EXPECT_EQ(reply->value("Version").toStdString(), driver->version());
    // The answer is the extension's: it owns the channel's bus name.
    EXPECT_EQ(reply->sender.toStdString(), notify::nameOwner(notify::ownerBusName(kCtk)));
}

TEST_F(ControlChannelTest, CheckCanOnlySealedFromTheOwnerOfACheckingApplication)
{
    struct Case {
        const char* channel;
        bool owns;
        bool sealed;
        bool acted;
    } cases[] = {
        {"kelvanor_can", true, true, true},      {"kelvanor_monitor", true, true, true},
        {"kelvanor_can", false, true, false},    {"kelvanor_can", true, false, false},
        {"kelvanor_manager", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + (c.owns ? " owner" : " not owner") + (c.sealed ? " sealed" : " plain"));
        Peer peer(c.channel);
        if (c.owns) ASSERT_TRUE(peer.own());
        const std::size_t before = driver->checksOrdered();
        const IpcMsg request{{"checkCan", QByteArray::fromStdString(config.can)},
                             {"rid", QByteArray::fromStdString(reader)}};
        quint64 n = 0;
        if (c.sealed) {
            ASSERT_TRUE(peer.agree());
            n = peer.postSealed(request);
        } else {
            peer.postPlain(request);
        }
        ASSERT_TRUE(peer.version());  // handled in order: the check was ordered or refused by now
        EXPECT_EQ(driver->checksOrdered(), before + (c.acted ? 1 : 0));
        if (!c.acted) continue;
        auto answer = peer.sealedAnswer(n);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value("canResult"), "SUCCESS_1");
        EXPECT_EQ(answer->value("rid").toStdString(), reader);
        EXPECT_EQ(answer->value("to").toStdString(), peer.address());
        EXPECT_FALSE(peer.anyRaw("canResult"));  // never in clear
        EXPECT_FALSE(peer.anyRaw(config.can));
    }
    EXPECT_EQ(listed().size(), 2u);
}

TEST_F(ControlChannelTest, ResultsProgressAndLanguage)
{
    Peer can("kelvanor_can");
    ASSERT_TRUE(can.own());
    ASSERT_TRUE(can.agree());
    auto check = [&](const std::string& rid, const std::string& value) -> std::string {
        auto n = can.postSealed(
            IpcMsg{{"checkCan", QByteArray::fromStdString(value)}, {"rid", QByteArray::fromStdString(rid)}});
        auto answer = can.sealedAnswer(n);
        return answer ? answer->value("canResult").toStdString() : "no answer";
    };
    EXPECT_EQ(check(reader, "654321"), std::to_string(MW_LIB_ERROR_WRONG_PIN));
    EXPECT_EQ(check(reader, "12345"), std::to_string(MW_LIB_ERROR_WRONG_PIN_LENGTH));
    EXPECT_EQ(check("Reader X", config.can), "Token not found");
    EXPECT_TRUE(listed().empty());

    // Polish texts; a code outside the shipped list keeps them.
    can.postPlain(IpcMsg{{"setLanguage", "pl"}});
    can.postPlain(IpcMsg{{"setLanguage", "../../etc"}});
    ASSERT_TRUE(can.version());
    EXPECT_EQ(check(reader, config.can), "SUCCESS_1");
    auto progress = can.waitFor([](const IpcMsg& m) { return m.contains("canProgress"); });
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->value("to"), "kelvanor_can");
    EXPECT_EQ(QString::fromUtf8(progress->value("canProgress")).toStdString(), "Odczytywanie danych z karty ...");
    EXPECT_EQ(listed().size(), 2u);
    EXPECT_FALSE(can.anyRaw(config.can));
    EXPECT_FALSE(can.anyRaw("654321"));
    kelvanor::ctkext::Language::setLanguage(std::nullopt);
}

}  // namespace
