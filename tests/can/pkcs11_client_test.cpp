// The CAN application's PKCS#11 client against the suite's built module: loaded from
// the build tree by App::pkcs11Path, its 3.0 table and the vendor entry C_SetCAN, on a
// virtual contactless ZARN card (KELVANOR_TOVU_CL, a key and its certificate
// provisioned first) in a vpcd reader of the rig's pcscd, with the card-state service
// stand-in on a session bus of the test's own: the verified CAN lands in the store,
// and the client's own object search then finds the certificate; pkcs11-tool, as a
// process of its own, finds nothing on the card before and lists it after.
#include <gtest/gtest.h>

// Before any Qt header, whose "slots" macro would eat the card library's members.
#include "card_rig.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <chrono>

#include "app.h"
#include "cache_service.h"
#include "peer.h"
#include "pkcs11_client.h"
#include "testkit.h"

namespace {

using namespace ctkexttest;
using namespace std::chrono_literals;

std::string shellQuote(const std::string& s)
{
    return "'" + s + "'";
}

// pkcs11-tool with the module, the sanitizer runtime preloaded when the module has it.
std::string pkcs11Tool(const std::string& args, int* rc = nullptr)
{
    std::string preload;
    if (const char* p = std::getenv("KELVANOR_PRELOAD"); p && *p)
        preload = std::string("LD_PRELOAD=") + p + " ASAN_OPTIONS=detect_leaks=0 ";
    std::string out;
    const int r = testkit::run(
        preload + "pkcs11-tool --module " + shellQuote(KELVANOR_PKCS11_MODULE) + " " + args + " 2>&1", &out);
    if (rc) *rc = r;
    return out;
}

TEST(Pkcs11Client, CanBlockIsLengthCanAndDigest)
{
    // The digest as the OpenSSL command line gives it.
    std::string sha1;
    ASSERT_EQ(testkit::run("printf 123456 | openssl sha1 -r | cut -c1-40", &sha1), 0);
    sha1.erase(sha1.find_last_not_of("\n") + 1);
    const QByteArray block = Pkcs11::canBlock("123456");
    ASSERT_EQ(block.size(), 47);
    EXPECT_EQ(block.at(0), char(47));
    EXPECT_EQ(block.mid(1, 6), "123456");
    EXPECT_EQ(block.mid(7).toStdString(), sha1);
}

TEST(Pkcs11Client, FindsTheBuiltModule)
{
    const QString path = App::instance()->pkcs11Path(64);
    EXPECT_EQ(QFileInfo(path).canonicalFilePath(), QFileInfo(KELVANOR_PKCS11_MODULE).canonicalFilePath());
}

class Pkcs11CardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        card.start();
        if (HasFatalFailure()) return;
        // The monitor's stand-in, with the card marked read as the monitor marks it.
        cache.reset(new TestCacheService);
        ASSERT_TRUE(cache->ready());
        cache->put(card.reader, "CARD_IS_READ", "1");
    }
    void TearDown() override { cache.reset(); }

    cantest::CardRig card;
    std::unique_ptr<TestCacheService> cache;
    const std::string& reader = card.reader;
    const vcard::zarn::Config& config = card.config;
    const Provisioned& key = card.key;
};

TEST_F(Pkcs11CardTest, SetCanOpensTheCardForAnotherProcess)
{
    auto owned = std::make_unique<Pkcs11>();
    Pkcs11& client = *owned;
    // Before the CAN the card shows no objects to another process.
    EXPECT_EQ(pkcs11Tool("--list-objects").find(key.certLabel), std::string::npos);

    QByteArray none = "123456";
    EXPECT_EQ(client.checkCan("No such reader", none), "-1");
    EXPECT_TRUE(none.isEmpty()) << "the CAN is wiped";
    QByteArray empty;
    EXPECT_EQ(client.checkCan(QString::fromStdString(reader), empty), "-1");
    ASSERT_FALSE(client.tokenList().isEmpty()) << "slots and tokens are read before the CAN is looked at";
    Pkcs11::Token* token = client.findToken(QString::fromStdString(reader), "_noset");
    ASSERT_TRUE(token);
    EXPECT_TRUE(token->slotFlags & Pkcs11::kWaitCan) << client.tokenText(*token, true, true).toStdString();

    QByteArray wrong = "654321";
    EXPECT_EQ(client.checkCan(QString::fromStdString(reader), wrong), QString::number(CKR_PACE_INVALID_CAN));
    QByteArray right = QByteArray::fromStdString(config.can);
    EXPECT_EQ(client.checkCan(QString::fromStdString(reader), right), "SUCCESS");
    EXPECT_TRUE(cache->has(reader, "CAN_VERIFIED"));
    EXPECT_TRUE(cache->has(reader, "CARD_IS_READ"));
    EXPECT_TRUE(right.isEmpty());

    // The client's own view: the certificate, read through the object search.
    client.detectSlots();
    client.detectTokens();
    // The module's slot names the card's model: the chip type of its profile.
    EXPECT_EQ(client.typeOfChip(QString::fromStdString(reader)), int(CardProfile::CHIP_NXP_P60_CHIPDOC_2_0));
    EXPECT_EQ(client.typeOfChip("No such reader"), 0);
    const QList<Pkcs11::Token*> tokens = client.findTokens(QString::fromStdString(reader), "_noset");
    int certs = 0;
    for (const Pkcs11::Token* t : tokens) certs += client.certsCount(t->reader, t->label);
    EXPECT_GE(certs, 1);

    // A wrong PIN on the card is told as such, in the log as well; the right one after
    // it logs in (and gives the PIN its tries back).
    const Pkcs11::Token* auth = nullptr;
    for (const Pkcs11::Token* t : tokens)
        if (t->label.contains("PIN Auth")) auth = t;
    ASSERT_TRUE(auth) << "no (PIN Auth) token";
    const QString authLabel = auth->label;
    static QStringList* lines = nullptr;
    QStringList logged;
    lines = &logged;
    const QtMessageHandler before = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { lines->append(text); });
    EXPECT_EQ(client.login(QString::fromStdString(reader), authLabel, "9999", CKU_USER), Pkcs11::kWrongPin);
    qInstallMessageHandler(before);
    lines = nullptr;
    EXPECT_EQ(logged.filter("Pkcs11 err: ").join(" | "), "Pkcs11 err: Błędny PIN!");
    EXPECT_EQ(client.login(QString::fromStdString(reader), authLabel, QString::fromStdString(config.pinAuth), CKU_USER),
              Pkcs11::kOk);

    // The client goes as the propagator's does: finalised and unloaded. Another
    // process on the same bus then lists the card's objects: the module there opens
    // the card with the CAN the store holds.
    owned.reset();
    int rc = -1;
    const std::string listed = pkcs11Tool("--list-objects", &rc);
    EXPECT_EQ(rc, 0) << listed;
    EXPECT_NE(listed.find(key.certLabel), std::string::npos) << listed;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
