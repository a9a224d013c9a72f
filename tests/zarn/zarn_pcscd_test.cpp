// The ZARN card models through Driver over pcscd and the vpcd virtual reader: PACE with
// the card's CAN (contact) or the given one (contactless), the image's containers, a key
// pair generated on the card and signatures the openssl CLI accepts, and a removal in the
// middle of the work.
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdlib>

#include "CardController/cardcontrollerkelvanorzarn.h"
#include "Common/errors.h"
#include "Controller/controller.h"
#include "cardlib/driver.h"
#include "factory.h"
#include "harness.h"
#include "paths/paths.h"
#include "pcsc_client.h"
#include "vcard.h"
#include "vpcd.h"
#include "zarn.h"
#include "zarn_driverutil.h"
#include "zarn_testutil.h"

using namespace std::chrono_literals;
using namespace zarntest;
using namespace zarndrv;

namespace {

using bytes = std::vector<uint8_t>;
using container_ptr = std::shared_ptr<MW_Container>;
constexpr uint16_t kPort = vcard::kFirstVpcdPort;

class ZarnPcscdTest : public ::testing::TestWithParam<Model> {
protected:
    void SetUp() override
    {
        root = ctltest::freshRoot();
        ASSERT_EQ(MW_Factory::addDriver(MW_Factory::DRIVER_PCSC), 0);
        readerName = rig::readerForPort(kPort);
        card = std::make_unique<vcard::VirtualCard>(GetParam().name);
        zarn = vcard::zarn::install(*card);
        link = std::make_unique<vcard::VpcdLink>(*card, kPort);
        link->start();
        ASSERT_TRUE(link->waitForPowerUp(20s));
        ASSERT_TRUE(rig::waitForCard(readerName, true, 10s));
        MW_Factory::getReadersList(false, true);
    }
    void TearDown() override
    {
        driver.reset();
        link->stop();
        rig::waitForCard(readerName, false, 10s);
        kelvanor::paths::setRoot("");
        {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }
    bool contactless() const { return std::string(GetParam().name) == "KELVANOR_TOVU_CL"; }
    // A Driver with the channel open, the containers, "PIN Auth" verified and a P-256
    // pair generated in it.
    void openWithAuthKey(std::vector<container_ptr>& list, container_ptr& auth, Generated& g)
    {
        ASSERT_NO_FATAL_FAILURE(openAndVerify(list, auth));
        ASSERT_EQ(generate(*driver, auth, NID_X9_62_prime256v1, 256, 0x01, g), 0);
    }
    // A Driver with the channel open, the containers and "PIN Auth" verified.
    void openAndVerify(std::vector<container_ptr>& list, container_ptr& auth)
    {
        driver = std::make_unique<Driver>(readerName, GetParam().type, true, nullptr);
        ASSERT_EQ(driver->lastResult, 0);
        ASSERT_EQ(contactless() ? driver->performSecureConnection(text(zarn->config().can), DRIVER::PASSWORD_CAN)
                                : driver->performSecureConnection(),
                  0);
        ASSERT_EQ(driver->getContainers(list, true), 0);
        auth = find(list, "PIN Auth");
        ASSERT_TRUE(auth);
        ASSERT_EQ(driver->verifyPassword(auth, text(zarn->config().pinAuth), Driver::USER_PIN), 0);
    }

    // A signature of the Auth key `g`, checked with openssl against its public key.
    bool signAndCheck(container_ptr& auth, const Generated& g, const std::string& message, bytes& signature)
    {
        bytes der;
        if (static_cast<MW_PubKeyObject*>(g.pub)->getPublicKeyBytes(der) != 0) return false;
        TempDir dir;
        signature.clear();
        const long r = driver->signatureData(auth, g.priv, text(message), Driver::SIG_ECDSA_SHA256, signature);
        return r == 0 && opensslAccepts(dir, der, sha256(text(message)), signature, NID_X9_62_prime256v1);
    }

    // The instructions of the commands the card received since its history was cleared.
    // Another program's PC/SC connection selects the MF on the card and leaves.
    void anotherProgramSelects()
    {
        rig::Connection other;
        ASSERT_EQ(other.connect(readerName), SCARD_S_SUCCESS);
        bytes answer;
        ASSERT_EQ(other.transmit(vcard::hex("00A4000C"), answer), SCARD_S_SUCCESS);
        EXPECT_EQ(vcard::statusWord(answer), vcard::SW_OK);
        ASSERT_EQ(other.disconnect(SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    }
    std::vector<uint8_t> sentInstructions() const
    {
        std::vector<uint8_t> out;
        for (const vcard::Exchange& e : card->history()) {
            auto c = vcard::Command::parse(e.command);
            if (c) out.push_back(c->ins);
        }
        return out;
    }

    std::string root, readerName;
    std::unique_ptr<vcard::VirtualCard> card;
    std::shared_ptr<vcard::zarn::ZarnCard> zarn;
    std::unique_ptr<vcard::VpcdLink> link;
    std::unique_ptr<Driver> driver;
};

TEST_P(ZarnPcscdTest, PaceContainersAndSignatures)
{
    driver = std::make_unique<Driver>(readerName, GetParam().type, true, nullptr);
    ASSERT_EQ(driver->lastResult, 0);
    EXPECT_EQ(driver->getCardType(), GetParam().type);
    if (contactless()) {
        EXPECT_EQ(driver->performSecureConnection(), MW_LIB_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(zarn->paceRuns(), 0);
        EXPECT_EQ(driver->performSecureConnection(text("000000"), DRIVER::PASSWORD_CAN), MW_LIB_ERROR_WRONG_PIN);
        ASSERT_EQ(driver->performSecureConnection(text(zarn->config().can), DRIVER::PASSWORD_CAN), 0);
    } else {
        ASSERT_EQ(driver->performSecureConnection(), 0);
    }
    std::vector<container_ptr> list;
    ASSERT_EQ(driver->getContainers(list, true), 0);
    ASSERT_EQ(list.size(), 5u);
    container_ptr auth = list[2];
    EXPECT_EQ(auth->name, "KELVANOR (PIN Auth)");
    ASSERT_EQ(driver->verifyPassword(auth, text(zarn->config().pinAuth), Driver::USER_PIN), 0);

    Generated g;
    ASSERT_EQ(generate(*driver, auth, NID_X9_62_prime256v1, 256, 0x01, g), 0);
    MW_Object *priv = g.priv, *pub = g.pub;
    bytes der;
    ASSERT_EQ(static_cast<MW_PubKeyObject*>(pub)->getPublicKeyBytes(der), 0);
    bytes signature;
    ASSERT_EQ(driver->signatureData(auth, priv, text("over pcscd"), Driver::SIG_ECDSA_SHA256, signature), 0);
    TempDir dir;
    EXPECT_TRUE(opensslAccepts(dir, der, sha256(text("over pcscd")), signature, NID_X9_62_prime256v1));

    // The card leaves the reader in the middle: a failure, no crash, and the reader
    // reports the card gone.
    link->stop();
    ASSERT_TRUE(rig::waitForCard(readerName, false, 10s));
    long r = driver->signatureData(auth, priv, text("removed"), Driver::SIG_ECDSA_SHA256, signature);
    EXPECT_TRUE(r == MW_LIB_ERROR_CARD_REMOVED || r == MW_LIB_ERROR_NO_CARD) << r;
    RecordProperty("removal_code", static_cast<int>(r));
    driver.reset();

    // Back in the reader: a new Driver works with the same key.
    link = std::make_unique<vcard::VpcdLink>(*card, kPort);
    link->start();
    ASSERT_TRUE(link->waitForPowerUp(20s));
    ASSERT_TRUE(rig::waitForCard(readerName, true, 10s));
    ASSERT_NO_FATAL_FAILURE(openAndVerify(list, auth));
    ASSERT_EQ(driver->readDataAllObjects(auth, true), 0);
    std::vector<MW_Object*> privs;
    auth->getPrivateKeys(privs);
    ASSERT_EQ(privs.size(), 1u);
    ASSERT_EQ(driver->signatureData(auth, privs[0], text("re-inserted"), Driver::SIG_ECDSA_SHA256, signature), 0);
    EXPECT_TRUE(opensslAccepts(dir, der, sha256(text("re-inserted")), signature, NID_X9_62_prime256v1));
}

// Commands that may go out without secure messaging: SELECT, READ BINARY (of the master
// file's files), and PACE's own MSE SET AT and GENERAL AUTHENTICATE.
bool mayGoPlain(const vcard::Command& c)
{
    return c.ins == 0xA4 || c.ins == 0xB0 || c.ins == 0x86 || (c.ins == 0x22 && c.p2 == 0xA4);
}

// Another PC/SC client resets the card while the Driver holds a PACE channel with the
// PIN verified: the next operation restores the channel and succeeds, the container
// shows logged out, a signature needs the PIN again, and nothing goes out in clear.
TEST_P(ZarnPcscdTest, ResetByAnotherClientRestoresTheChannelLoggedOut)
{
    std::vector<container_ptr> list;
    container_ptr auth;
    Generated g;
    ASSERT_NO_FATAL_FAILURE(openWithAuthKey(list, auth, g));
    bytes der;
    ASSERT_EQ(static_cast<MW_PubKeyObject*>(g.pub)->getPublicKeyBytes(der), 0);
    ASSERT_TRUE(driver->isLogin(auth));

    auto* zc = dynamic_cast<MW_CardControllerKelvanorZARN*>(driver->getController().getCardController());
    ASSERT_NE(zc, nullptr);
    auto resetByAnotherClient = [&] {
        rig::Connection other;
        ASSERT_EQ(other.connect(readerName), SCARD_S_SUCCESS);
        ASSERT_EQ(other.reconnect(SCARD_RESET_CARD), SCARD_S_SUCCESS);
        ASSERT_EQ(other.disconnect(SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
        EXPECT_FALSE(zarn->sessionOpen());
        EXPECT_FALSE(zarn->objects().verified(vcard::zarn::PIN_AUTH));
    };
    card->clearHistory();

    // The next operation: PACE again, then the PIN states read under the new channel.
    int paceRuns = zarn->paceRuns();
    ASSERT_NO_FATAL_FAILURE(resetByAnotherClient());
    ASSERT_EQ(driver->statusContainers(list, false), 0);
    EXPECT_EQ(zarn->paceRuns(), paceRuns + 1);
    EXPECT_TRUE(zarn->sessionOpen());
    EXPECT_FALSE(driver->isLogin(auth));
    EXPECT_TRUE(zc->getVerifiedPins().empty());

    // A signature as the next operation: refused on the card, and the container shows
    // the PIN as the card has it, not verified.
    ASSERT_EQ(driver->verifyPassword(auth, text(zarn->config().pinAuth), Driver::USER_PIN), 0);
    ASSERT_TRUE(driver->isLogin(auth));
    paceRuns = zarn->paceRuns();
    ASSERT_NO_FATAL_FAILURE(resetByAnotherClient());
    bytes signature;
    EXPECT_NE(driver->signatureData(auth, g.priv, text("after a reset"), Driver::SIG_ECDSA_SHA256, signature), 0);
    EXPECT_TRUE(signature.empty());
    EXPECT_EQ(zarn->paceRuns(), paceRuns + 1);
    EXPECT_FALSE(driver->isLogin(auth));
    EXPECT_TRUE(zc->getVerifiedPins().empty());
    ASSERT_EQ(driver->verifyPassword(auth, text(zarn->config().pinAuth), Driver::USER_PIN), 0);
    ASSERT_EQ(driver->signatureData(auth, g.priv, text("after a reset"), Driver::SIG_ECDSA_SHA256, signature), 0);
    TempDir dir;
    EXPECT_TRUE(opensslAccepts(dir, der, sha256(text("after a reset")), signature, NID_X9_62_prime256v1));

    for (const vcard::Exchange& e : card->history()) {
        auto c = vcard::Command::parse(e.command);
        if (!c) continue;  // a control exchange of the reader
        SCOPED_TRACE(vcard::toHex(bytes(e.command.begin(), e.command.begin() + 4)));
        EXPECT_TRUE(c->secureMessaging() || mayGoPlain(*c));
        // The reset is known from the transaction that met it: nothing is sent under the
        // session keys the card has forgotten (it would answer 6987/6988).
        if (e.response.size() == 2) {
            const uint16_t sw = vcard::statusWord(e.response);
            EXPECT_TRUE(sw != 0x6987 && sw != 0x6988) << vcard::toHex(e.response);
        }
    }
}

// Another program's PC/SC context sends a SELECT between two signatures: the card ends
// the session it met under this Driver, and the fast signature (PSO alone) finds it gone.
// Nothing is signed under the lost session; once the PIN is verified again (the channel
// opened anew, the application selected for the PIN) the card gets the key DF's SELECT,
// MSE SET and PSO, and the signature verifies with openssl.
TEST_P(ZarnPcscdTest, AnotherProgramsSelectBetweenTwoSignatures)
{
    std::vector<container_ptr> list;
    container_ptr auth;
    Generated g;
    ASSERT_NO_FATAL_FAILURE(openWithAuthKey(list, auth, g));
    bytes signature;
    auto signAndCheck = [&](const std::string& message) { return ZarnPcscdTest::signAndCheck(auth, g, message, signature); };
    ASSERT_TRUE(signAndCheck("first"));
    card->clearHistory();
    ASSERT_TRUE(signAndCheck("second"));
    EXPECT_EQ(sentInstructions(), std::vector<uint8_t>{0x2A});

    ASSERT_NO_FATAL_FAILURE(anotherProgramSelects());
    EXPECT_FALSE(zarn->sessionOpen());
    EXPECT_FALSE(signAndCheck("under the lost session"));
    EXPECT_TRUE(signature.empty());
    EXPECT_FALSE(zarn->objects().verified(vcard::zarn::PIN_AUTH));

    ASSERT_EQ(driver->verifyPassword(auth, text(zarn->config().pinAuth), Driver::USER_PIN), 0);
    card->clearHistory();
    ASSERT_TRUE(signAndCheck("after the other program"));
    EXPECT_EQ(sentInstructions(), (std::vector<uint8_t>{0xA4, 0x22, 0x2A}));
}

// A login round (logout, login, signature) sends no SELECT: the logout's and the login's
// VERIFY go where the signature left the key DF selected, which the signature then
// keeps (MSE SET again, the security status having changed, and PSO). Another program's
// SELECT between the logout and the login ends the session: the lone VERIFY is refused
// before it checks anything, the channel is opened again and the login goes with its
// SELECT, the signature with the key DF's; the PIN is verified once and the signature
// verifies with openssl.
TEST_P(ZarnPcscdTest, ALoginRoundSendsNoSelect)
{
    std::vector<container_ptr> list;
    container_ptr auth;
    Generated g;
    ASSERT_NO_FATAL_FAILURE(openWithAuthKey(list, auth, g));
    bytes signature;
    const bytes pin = text(zarn->config().pinAuth);
    auto instructions = [&] {
        const std::vector<uint8_t> out = sentInstructions();
        card->clearHistory();
        return out;
    };
    auto signAndCheck = [&](const std::string& message) { return ZarnPcscdTest::signAndCheck(auth, g, message, signature); };
    ASSERT_TRUE(signAndCheck("first"));
    for (const bool otherProgram : {false, true}) {
        SCOPED_TRACE(otherProgram ? "another program's SELECT after the logout" : "nothing in between");
        card->clearHistory();
        ASSERT_EQ(driver->logoutPassword(auth, Driver::USER_PIN), 0);
        EXPECT_EQ(instructions(), std::vector<uint8_t>{0x20});
        EXPECT_FALSE(zarn->objects().verified(vcard::zarn::PIN_AUTH));
        if (otherProgram) {
            ASSERT_NO_FATAL_FAILURE(anotherProgramSelects());
            EXPECT_EQ(instructions(), std::vector<uint8_t>{0xA4});
        }
        ASSERT_EQ(driver->verifyPassword(auth, pin, Driver::USER_PIN), 0);
        EXPECT_TRUE(zarn->objects().verified(vcard::zarn::PIN_AUTH));
        const std::vector<uint8_t> login = instructions();
        if (!otherProgram) {
            EXPECT_EQ(login, std::vector<uint8_t>{0x20});
        } else {
            ASSERT_GE(login.size(), 3u) << vcard::toHex(login);
            EXPECT_EQ(login.front(), 0x20) << vcard::toHex(login);  // refused: the session had ended
            EXPECT_NE(std::find(login.begin(), login.end(), 0x86), login.end()) << "the channel opened again";
            EXPECT_EQ(std::vector<uint8_t>(login.end() - 2, login.end()), (std::vector<uint8_t>{0xA4, 0x20}));
        }
        ASSERT_TRUE(signAndCheck("after the login"));
        EXPECT_EQ(instructions(), otherProgram ? (std::vector<uint8_t>{0xA4, 0x22, 0x2A})
                                               : (std::vector<uint8_t>{0x22, 0x2A}));
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ZarnPcscdTest,
                         ::testing::Values(Model{"KELVANOR_SARV_II", CardProfile::KELVANOR_SARV_II},
                                           Model{"KELVANOR_TOVU", CardProfile::KELVANOR_TOVU},
                                           Model{"KELVANOR_TOVU_CL", CardProfile::KELVANOR_TOVU_CL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
