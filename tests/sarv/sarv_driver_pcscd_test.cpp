// The Sarv card end to end through Driver: `kelvanor-vcard --model KELVANOR_SARV --ext sarv`
// in the rig's vpcd reader, served by pcscd. Containers with their PIN rules, PIN tries,
// generated key pairs whose signatures the openssl CLI accepts, a certificate import, a fresh
// Driver finding pairs and certificate, a container reset leaving nothing, and no PIN, PUK or PIN digest in the log
// with every category on.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "Controller/controller.h"
#include "Data/Container/container.h"
#include "Data/Objects/certobject.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"
#include "cardlib/driver.h"
#include "factory.h"
#include "harness.h"
#include "logger.h"
#include "paths/paths.h"
#include "pcsc_client.h"
#include "sarv.h"
#include "sarv_cli.h"
#include "vpcd.h"
#include "zarn_testutil.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace zarntest;

constexpr uint16_t kPort = vcard::kFirstVpcdPort + 1;

std::string hexText(const bytes& b)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The log in upper case with the blanks between hex pairs taken out.
std::string squeezedLog()
{
    std::ifstream in(MW_Logger::get()->logFilePath());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out;
    for (char c : text)
        if (c != ' ' && c != ':') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

class SarvDriverOnPcscd : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = ctltest::freshRoot();
        MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS | MW_LOG_OPT_DEBUG, ~0ULL);
        ASSERT_EQ(MW_Factory::addDriver(MW_Factory::DRIVER_PCSC), 0);
        card.start();
        ASSERT_TRUE(card.waitForPowerUp(std::chrono::seconds(20)));
        reader = rig::readerForPort(kPort);
        ASSERT_TRUE(rig::waitForCard(reader, true, std::chrono::seconds(20)));
    }
    void TearDown() override
    {
        card.stop();
        kelvanor::paths::setRoot("");
        if (!root.empty()) std::system(("rm -rf '" + root + "'").c_str());
    }
    std::unique_ptr<Driver> open()
    {
        MW_Factory::getReadersList(false, true);
        auto d = std::make_unique<Driver>(reader, CardProfile::CARD_DEFAULT, true, nullptr);
        EXPECT_EQ(d->lastResult, 0);
        return d;
    }

    std::string root;
    std::string reader;
    vcard::sarv::Config config;
    vcard::VpcdCardProcess card{{"KELVANOR_SARV", kPort, {"sarv"}, {}, {}}};
};

TEST_F(SarvDriverOnPcscd, PinsKeyPairsAndSignaturesThroughTheDriver)
{
    const bytes pin(config.pin.begin(), config.pin.end());
    const bytes puk(config.puk.begin(), config.puk.end());
    const std::string message = "signed through the driver";
    const bytes data(message.begin(), message.end());
    const bytes digest = sha256(data);

    auto driver = open();
    std::vector<Driver::container_ptr> list;
    ASSERT_EQ(driver->getContainers(list, true), 0);
    ASSERT_EQ(list.size(), 2u);
    Driver::container_ptr user = list[0];
    ASSERT_TRUE(user->pin && list[1]->pin);
    EXPECT_EQ(user->pin->maxTries, config.pinTries);
    EXPECT_EQ(list[1]->pin->maxTries, config.pukTries);
    EXPECT_TRUE(driver->isPUK(list[1]));
    EXPECT_TRUE(driver->isKeyCertGen(user));

    ASSERT_EQ(driver->performSecureConnection(), 0);
    EXPECT_NE(driver->verifyPassword(user, {'9', '9', '9', '9'}, Driver::USER_PIN), 0);
    EXPECT_EQ(driver->getTriesLeft(user, false), config.pinTries - 1);
    ASSERT_EQ(driver->verifyPassword(user, pin, Driver::USER_PIN), 0);
    EXPECT_EQ(driver->getTriesLeft(user, false), config.pinTries);
    EXPECT_TRUE(driver->isLogin(user));

    struct Case {
        const char* what;
        int keyType;
        int curve;
        uint64_t size;
        Driver::signature_alghoritm algorithm;
        int nid;  // for the openssl check: 0 for RSA PKCS#1 v1.5 with SHA-256
    };
    const Case cases[] = {
        {"RSA 2048", MW_Object::KEY_RSA, 0, 2048, Driver::SIG_RSA_PKCS1_SHA256, 0},
        {"EC P-256", MW_Object::KEY_EC, NID_X9_62_prime256v1, 256, Driver::SIG_ECDSA_SHA256, NID_X9_62_prime256v1},
    };
    TempDir dir;
    bytes ecKey;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MW_PrivKeyObject priv;
        priv.keyType = c.keyType;
        priv.curve = c.curve;
        priv.keySize = c.size;
        priv.label = c.what;
        priv.id = {static_cast<uint8_t>(0x50 + c.keyType)};
        priv.usage = MW_Object::KEY_USAGE_SIGN;
        MW_PubKeyObject pub;
        pub.keyType = c.keyType;
        pub.curve = c.curve;
        pub.keySize = c.size;
        pub.label = c.what;
        pub.id = priv.id;
        MW_Object* newPriv = nullptr;
        MW_Object* newPub = nullptr;
        ASSERT_EQ(driver->generateKeyPair(user, &priv, &pub, &newPriv, &newPub), 0);
        ASSERT_NE(newPriv, nullptr);
        ASSERT_NE(newPub, nullptr);
        bytes der;
        ASSERT_EQ(static_cast<MW_PubKeyObject*>(newPub)->getPublicKeyBytes(der), 0);
        bytes signature;
        ASSERT_EQ(driver->signatureData(user, newPriv, data, c.algorithm, signature), 0);
        EXPECT_TRUE(opensslAccepts(dir, der, digest, signature, c.nid));
        if (c.keyType == MW_Object::KEY_EC) ecKey = der;
    }

    // A certificate over the EC key, made by the openssl CLI, imported next to it.
    const bytes certificate = sarvcli::cliCertificateOver(dir.path, ecKey);
    ASSERT_FALSE(certificate.empty());
    MW_CertObject templ;
    ASSERT_EQ(templ.setCert(certificate), 0);
    templ.label = "EC P-256";
    templ.id = {static_cast<uint8_t>(0x50 + MW_Object::KEY_EC)};
    MW_Object* imported = nullptr;
    ASSERT_EQ(driver->createObject(&templ, user, &imported), 0);
    ASSERT_NE(imported, nullptr);

    // A change puts the new PIN's digest into the PIN History file.
    const bytes newPin = {'5', '6', '7', '8'};
    EXPECT_EQ(driver->changePassword(user, pin, newPin, false), 0);
    driver.reset();

    // A fresh Driver reads the card and finds both pairs in the PIN's container.
    auto again = open();
    list.clear();
    ASSERT_EQ(again->getContainers(list, true), 0);
    ASSERT_EQ(list.size(), 2u);
    std::vector<MW_Object*> privs, pubs;
    list[0]->getPrivateKeys(privs);
    list[0]->getPubKeys(pubs);
    EXPECT_EQ(privs.size(), 2u);
    EXPECT_EQ(pubs.size(), 2u);
    EXPECT_EQ(list[1]->objectCount(), 0u);
    std::vector<MW_Object*> certs;
    list[0]->getCerts(certs);
    ASSERT_EQ(certs.size(), 1u);
    ASSERT_EQ(again->readDataAllObjects(list, true), 0);
    bytes read;
    EXPECT_EQ(static_cast<MW_CertObject*>(certs[0])->getCert(read), 0);
    EXPECT_EQ(read, certificate);

    // The container reset (under the changed PIN) leaves nothing for the next Driver,
    // whose channel still opens on the kept domain.
    EXPECT_EQ(again->initContainer(list[0], newPin, {'x'}, Driver::USER_PIN), 0);
    EXPECT_EQ(list[0]->objectCount(), 0u);
    again.reset();
    auto third = open();
    list.clear();
    ASSERT_EQ(third->getContainers(list, true), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->objectCount(), 0u);
    EXPECT_EQ(third->performSecureConnection(), 0);
    third.reset();

    const std::string log = squeezedLog();
    ASSERT_FALSE(log.empty());
    const std::pair<const char*, bytes> secrets[] = {
        {"PIN", pin},
        {"new PIN", newPin},
        {"PUK", puk},
        {"PIN digest", sha256(pin)},
        {"new PIN digest", sha256(newPin)},
    };
    for (const auto& secret : secrets) {
        SCOPED_TRACE(secret.first);
        const size_t at = log.find(hexText(secret.second));
        EXPECT_EQ(at, std::string::npos) << log.substr(at < 400 ? 0 : at - 400, 500);
    }
}

}  // namespace
