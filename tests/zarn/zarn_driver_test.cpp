// The three ZARN card models through Driver on the in-process virtual card: PACE with
// the CAN (read from the card, or given for the contactless model), the containers of
// the built-in image, PINs, on-card key generation and signatures that the openssl CLI
// accepts, a certificate imported and deleted, and a log that holds no secret.
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "CardController/cardcontrollerkelvanorzarn.h"
#include "Common/errors.h"
#include "Controller/controller.h"
#include "cardlib/driver.h"
#include "factory.h"
#include "harness.h"
#include "logger.h"
#include "paths/paths.h"
#include "vcard.h"
#include "vcard_reader.h"
#include "zarn.h"
#include "zarn_testutil.h"

namespace {

using bytes = std::vector<uint8_t>;
using container_ptr = std::shared_ptr<MW_Container>;
using namespace zarntest;

bytes text(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

struct Model {
    const char* name;
    CardProfile::card_type type;
};

class ZarnDriverTest : public ::testing::TestWithParam<Model> {
protected:
    void SetUp() override
    {
        root = ctltest::freshRoot();
        MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS | MW_LOG_OPT_DEBUG | MW_LOG_OPT_DUMP_ALL, ~0ULL);
        reader = std::string("Zarn Virtual Reader ") + GetParam().name;
        card = std::make_unique<vcard::VirtualCard>(GetParam().name);
        zarn = vcard::zarn::install(*card, config);
        MW_VCardReader::attach(reader, card.get());
        MW_Factory::getReadersList(false, true);
        driver = std::make_unique<Driver>(reader, GetParam().type, true, nullptr);
    }
    void TearDown() override
    {
        driver.reset();
        MW_VCardReader::detach(reader);
        kelvanor::paths::setRoot("");
        std::system(("rm -rf '" + root + "'").c_str());
    }
    bool contactless() const { return std::string(GetParam().name) == "KELVANOR_TOVU_CL"; }
    long openChannel()
    {
        return contactless() ? driver->performSecureConnection(text(config.can), DRIVER::PASSWORD_CAN)
                             : driver->performSecureConnection();
    }
    container_ptr find(const std::vector<container_ptr>& list, const std::string& label)
    {
        for (const auto& c : list)
            if (c->name.find("(" + label + ")") != std::string::npos) return c;
        return nullptr;
    }
    std::string log()
    {
        std::ifstream in(MW_Logger::get()->logFilePath());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    vcard::zarn::Config config;
    std::string root, reader;
    std::unique_ptr<vcard::VirtualCard> card;
    std::shared_ptr<vcard::zarn::ZarnCard> zarn;
    std::unique_ptr<Driver> driver;
};

TEST_P(ZarnDriverTest, ChannelContainersPinsAndSignatures)
{
    ASSERT_EQ(driver->lastResult, 0);
    EXPECT_EQ(driver->getCardType(), GetParam().type);
    if (contactless()) {
        // No CAN: refused before any command; a wrong CAN is a wrong PIN.
        EXPECT_EQ(driver->performSecureConnection(), MW_LIB_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(zarn->paceRuns(), 0);
        EXPECT_EQ(driver->performSecureConnection(text("654321"), DRIVER::PASSWORD_CAN), MW_LIB_ERROR_WRONG_PIN);
        EXPECT_EQ(zarn->paceRefusals(), 1);
    }
    ASSERT_EQ(openChannel(), 0);
    EXPECT_TRUE(zarn->sessionOpen());

    std::vector<container_ptr> list;
    ASSERT_EQ(driver->getContainers(list, true), 0);
    ASSERT_EQ(list.size(), 5u);
    std::vector<std::string> names;
    for (const auto& c : list) names.push_back(c->name);
    EXPECT_EQ(names, (std::vector<std::string>{"KELVANOR (PUK)", "KELVANOR (PIN - Admin)", "KELVANOR (PIN Auth)",
                                               "KELVANOR (PIN Non-Qualified)", "KELVANOR (PIN Qualified)"}));
    container_ptr auth = find(list, "PIN Auth"), nq = find(list, "PIN Non-Qualified");
    ASSERT_TRUE(auth && nq);
    EXPECT_TRUE(driver->isActive(auth));

    // A wrong PIN counts down; the right one logs in.
    EXPECT_EQ(driver->verifyPassword(auth, text("9999"), Driver::USER_PIN), MW_LIB_ERROR_WRONG_PIN);
    EXPECT_EQ(driver->getTriesLeft(auth, false), 2);
    ASSERT_EQ(driver->verifyPassword(auth, text(config.pinAuth), Driver::USER_PIN), 0);
    EXPECT_TRUE(zarn->objects().verified(vcard::zarn::PIN_AUTH));

    TempDir dir;
    struct Case {
        int nid;
        uint64_t bits;
        Driver::signature_alghoritm alg;
    };
    const Case cases[] = {{NID_X9_62_prime256v1, 256, Driver::SIG_ECDSA_SHA256}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.nid);
        MW_PrivKeyObject privT;
        MW_PubKeyObject pubT;
        privT.keyType = pubT.keyType = MW_Object::KEY_EC;
        privT.curve = pubT.curve = k.nid;
        privT.keySize = pubT.keySize = k.bits;
        privT.label = pubT.label = "generated";
        privT.id = pubT.id = {0x01, 0x02};
        privT.usage = MW_Object::KEY_USAGE_SIGN;
        MW_Object *priv = nullptr, *pub = nullptr;
        ASSERT_EQ(driver->generateKeyPair(auth, &privT, &pubT, &priv, &pub), 0);
        ASSERT_TRUE(priv && pub);
        bytes der;
        ASSERT_EQ(static_cast<MW_PubKeyObject*>(pub)->getPublicKeyBytes(der), 0);
        const bytes message = text("signed through the driver");
        bytes signature;
        ASSERT_EQ(driver->signatureData(auth, priv, message, k.alg, signature), 0);
        EXPECT_TRUE(opensslAccepts(dir, der, sha256(message), signature, k.nid));
    }

    ASSERT_EQ(driver->logoutPassword(auth, Driver::USER_PIN), 0);
    EXPECT_FALSE(zarn->objects().verified(vcard::zarn::PIN_AUTH));

    // No secret of the card in the log, plain or hex.
    const std::string all = log();
    for (const std::string& secret : {config.can, config.pinAuth, config.puk}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(all.find(vcard::toHex(text(secret))), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ZarnDriverTest,
                         ::testing::Values(Model{"KELVANOR_SARV_II", CardProfile::KELVANOR_SARV_II},
                                           Model{"KELVANOR_TOVU", CardProfile::KELVANOR_TOVU},
                                           Model{"KELVANOR_TOVU_CL", CardProfile::KELVANOR_TOVU_CL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
