// The Sarv card end to end through Driver: `kelvanor-vcard --model KELVANOR_SARV --ext sarv`
// in the rig's vpcd reader, served by pcscd. Containers with their PIN rules, PIN tries,
// generated key pairs whose signatures the openssl CLI accepts, a certificate import, a fresh
// Driver finding pairs and certificate, a container reset leaving nothing, and no PIN, PUK or PIN digest in the log
// with every category on.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <filesystem>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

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
#include "sarv_keys.h"
#include "testkit.h"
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
    const std::string text = testkit::logMessages(MW_Logger::get()->logFilePath());
    std::string out;
    for (char c : text)
        if (c != ' ' && c != ':') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The log from byte `from` on.
std::string logFrom(size_t from)
{
    std::ifstream in(MW_Logger::get()->logFilePath());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return from < text.size() ? text.substr(from) : std::string();
}

size_t logSize()
{
    std::ifstream in(MW_Logger::get()->logFilePath(), std::ios::ate | std::ios::binary);
    return in ? static_cast<size_t>(in.tellg()) : 0;
}

// Commands of `log` that went to the card unprotected although the card takes them only
// under secure messaging: every command but SELECT, READ BINARY, GET DATA, GET RESPONSE, the
// key agreement's MSE SET and a VERIFY without a PIN (the PIN state). A protected command is
// logged plain first, then protected: only a plain line not followed by its protected form
// went out in clear.
std::vector<std::string> sentInClear(const std::string& log)
{
    struct Sent {
        bool protectedForm;
        std::string ins;
        int length;
    };
    std::vector<Sent> sent;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("==> Send APDU | ");
        if (at == std::string::npos) continue;
        Sent s;
        s.protectedForm = line.compare(at + 16, 9, "PROTECTED") == 0;
        const size_t len = line.find("len: ", at);
        s.length = len == std::string::npos ? 0 : std::atoi(line.c_str() + len + 5);
        std::string header;
        if (std::getline(in, header)) {
            const size_t ins = header.find("INS: ");
            if (ins != std::string::npos) s.ins = header.substr(ins + 5, 2);
        }
        sent.push_back(s);
    }
    std::vector<std::string> clear;
    for (size_t i = 0; i < sent.size(); ++i) {
        const Sent& s = sent[i];
        if (s.protectedForm) continue;
        if (i + 1 < sent.size() && sent[i + 1].protectedForm && sent[i + 1].ins == s.ins) continue;
        const bool allowed = s.ins == "A4" || s.ins == "B0" || s.ins == "CB" || s.ins == "C0" || s.ins == "22" ||
                             (s.ins == "20" && s.length <= 5);
        if (!allowed) clear.push_back(s.ins + " len " + std::to_string(s.length));
    }
    return clear;
}

class SarvDriverOnPcscd : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = ctltest::freshRoot();
        // Every category but the byte buffers' own entry and exit trace (a pair of lines
        // for each byte of every dump, names and no contents: most of the time spent).
        MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS | MW_LOG_OPT_DEBUG, ~MW_LOG_BYTES);
        ASSERT_EQ(MW_Factory::addDriver(MW_Factory::DRIVER_PCSC), 0);
        reader = rig::readerForPort(kPort);
        ASSERT_TRUE(rig::waitForEmptyReader(reader)) << "an earlier card is still in " << reader;
        card.start();
        ASSERT_TRUE(card.waitForPowerUp(std::chrono::seconds(20)));
        ASSERT_TRUE(rig::waitForCard(reader, true, std::chrono::seconds(20)));
    }
    void TearDown() override
    {
        if (HasFailure() && std::getenv("SARV_KEEP_LOG")) {
            std::error_code ignored;
            std::filesystem::copy_file(kelvanor::paths::logsDir() + "/spdlog.log", "/tmp/sarv_pcscd_fail.log",
                                       std::filesystem::copy_options::overwrite_existing, ignored);
        }
        card.stop();
        if (!reader.empty()) {
            EXPECT_TRUE(rig::waitForEmptyReader(reader));
        }
        kelvanor::paths::setRoot("");
        if (!root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }
    std::unique_ptr<Driver> open()
    {
        MW_Factory::getReadersList(false, true);
        auto d = std::make_unique<Driver>(reader, CardProfile::CARD_DEFAULT, true, nullptr);
        EXPECT_EQ(d->lastResult, 0);
        return d;
    }

    // A Driver with its containers in `list`, the channel open and the PIN verified.
    std::unique_ptr<Driver> openLoggedIn(std::vector<Driver::container_ptr>& list)
    {
        auto d = open();
        list.clear();
        EXPECT_EQ(d->getContainers(list, true), 0);
        EXPECT_EQ(d->performSecureConnection(), 0);
        if (!list.empty()) {
            EXPECT_EQ(d->verifyPassword(list[0], bytes(config.pin.begin(), config.pin.end()), Driver::USER_PIN), 0);
        }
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

// Keys made by the openssl CLI imported through Driver::createObject: each private key signs,
// the CLI accepts the signature against its own key, and a fresh Driver finds both halves.
TEST_F(SarvDriverOnPcscd, ImportedKeysSignThroughTheDriver)
{
    std::vector<Driver::container_ptr> list;
    auto driver = openLoggedIn(list);
    ASSERT_FALSE(list.empty());
    Driver::container_ptr user = list[0];

    struct Case {
        const char* name;
        int nid;
        int bits;
        Driver::signature_alghoritm algorithm;
    };
    const Case cases[] = {
        {"rsa2048", 0, 2048, Driver::SIG_RSA_PKCS1_SHA256},
        {"p256", NID_X9_62_prime256v1, 0, Driver::SIG_ECDSA_SHA256},
    };
    const std::string message = "imported, signed through the driver";
    const bytes data(message.begin(), message.end());
    std::vector<std::unique_ptr<sarvkeys::CliKey>> keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keys.push_back(std::make_unique<sarvkeys::CliKey>());
        sarvkeys::CliKey& k = *keys.back();
        sarvkeys::makeCliKey(k, root, c.name, c.nid, c.bits);
        ASSERT_TRUE(k.ok);
        k.priv.id = k.pub.id = {static_cast<uint8_t>(0x60 + keys.size())};
        MW_Object* newPriv = nullptr;
        MW_Object* newPub = nullptr;
        ASSERT_EQ(driver->createObject(&k.priv, user, &newPriv), 0);
        ASSERT_EQ(driver->createObject(&k.pub, user, &newPub), 0);
        bytes signature;
        ASSERT_EQ(driver->signatureData(user, newPriv, data, c.algorithm, signature), 0);
        EXPECT_TRUE(sarvkeys::cliAccepts(k, sha256(data), signature));
    }
    driver.reset();

    auto again = open();
    list.clear();
    ASSERT_EQ(again->getContainers(list, true), 0);
    std::vector<MW_Object*> privs, pubs;
    list[0]->getPrivateKeys(privs);
    list[0]->getPubKeys(pubs);
    EXPECT_EQ(privs.size(), std::size(cases));
    ASSERT_EQ(pubs.size(), std::size(cases));
    ASSERT_EQ(again->performSecureConnection(), 0);
    ASSERT_EQ(again->readDataAllObjects(list, true), 0);
    for (MW_Object* o : pubs) {
        SCOPED_TRACE(o->label);
        bytes der;
        ASSERT_EQ(static_cast<MW_PubKeyObject*>(o)->getPublicKeyBytes(der), 0);
        const auto k = std::find_if(keys.begin(), keys.end(), [&](const auto& x) { return x->pub.label == o->label; });
        ASSERT_NE(k, keys.end());
        EXPECT_EQ(der, (*k)->spki);
    }
    again.reset();

    // No piece of a private key in the log: every 7-byte piece of each component is looked
    // for, so a dump line of 16 bytes holding any part of one would be found.
    const std::string log = squeezedLog();
    ASSERT_FALSE(log.empty());
    for (const auto& k : keys) {
        SCOPED_TRACE(k->priv.label);
        std::vector<const char*> names = {OSSL_PKEY_PARAM_PRIV_KEY};
        if (k->priv.keyType == MW_Object::KEY_RSA)
            names = {OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,
                     OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
        for (const char* name : names) {
            SCOPED_TRACE(name);
            const bytes secret = sarvkeys::bn(k->key.get(), name);
            ASSERT_FALSE(secret.empty());
            for (size_t at = 0; at + 7 <= secret.size(); at += 7) {
                const std::string piece = hexText(bytes(secret.begin() + at, secret.begin() + at + 7));
                EXPECT_EQ(log.find(piece), std::string::npos) << "bytes " << at << " to " << at + 7;
            }
        }
    }
}

// Another PC/SC client resets the card under an open channel with the PIN verified: the next
// operation opens the channel again and succeeds, the PIN counts as logged out until it is
// verified again, and nothing the card takes only protected goes out in clear.
TEST_F(SarvDriverOnPcscd, ChannelComesBackAfterAnotherClientResetsTheCard)
{
    const bytes pin(config.pin.begin(), config.pin.end());
    std::vector<Driver::container_ptr> list;
    auto driver = openLoggedIn(list);
    ASSERT_FALSE(list.empty());
    Driver::container_ptr user = list[0];
    ASSERT_TRUE(driver->isLogin(user));
    MW_PrivKeyObject priv;
    priv.keyType = MW_Object::KEY_EC;
    priv.curve = NID_X9_62_prime256v1;
    priv.keySize = 256;
    priv.label = "before the reset";
    priv.id = {0x71};
    priv.usage = MW_Object::KEY_USAGE_SIGN;
    MW_PubKeyObject pub;
    pub.label = priv.label;
    MW_Object* newPriv = nullptr;
    MW_Object* newPub = nullptr;
    ASSERT_EQ(driver->generateKeyPair(user, &priv, &pub, &newPriv, &newPub), 0);
    bytes der;
    ASSERT_EQ(static_cast<MW_PubKeyObject*>(newPub)->getPublicKeyBytes(der), 0);

    const size_t mark = logSize();
    {
        rig::Connection other;
        ASSERT_EQ(other.connect(reader), SCARD_S_SUCCESS);
        ASSERT_EQ(other.reconnect(SCARD_RESET_CARD), SCARD_S_SUCCESS);
        ASSERT_EQ(other.disconnect(SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    }

    // The next operation: the objects read again, the public key from its key object under
    // the channel opened again.
    EXPECT_EQ(driver->readDataAllObjects(list, true), 0);
    EXPECT_FALSE(driver->isLogin(user)) << "the reset ended the PIN's verification";
    EXPECT_EQ(driver->getTriesLeft(user, false), config.pinTries);
    const std::string message = "after the reset";
    const bytes data(message.begin(), message.end());
    bytes signature;
    EXPECT_NE(driver->signatureData(user, newPriv, data, Driver::SIG_ECDSA_SHA256, signature), 0)
        << "no signature before the PIN is verified again";
    ASSERT_EQ(driver->verifyPassword(user, pin, Driver::USER_PIN), 0);
    signature.clear();
    ASSERT_EQ(driver->signatureData(user, newPriv, data, Driver::SIG_ECDSA_SHA256, signature), 0);
    TempDir dir;
    EXPECT_TRUE(opensslAccepts(dir, der, sha256(data), signature, NID_X9_62_prime256v1));
    driver.reset();

    const std::string after = logFrom(mark);
    EXPECT_NE(after.find("INS: 22 | P1: 41 | P2: A6"), std::string::npos) << "a new key agreement";
    const std::vector<std::string> clear = sentInClear(after);
    EXPECT_TRUE(clear.empty()) << clear.front();
    // The reset is known from the transaction that met it: nothing went out under the
    // session keys the card had forgotten.
    EXPECT_EQ(after.find("SW1: 69 | SW2: 88"), std::string::npos);
    EXPECT_EQ(after.find("SW1: 69 | SW2: 87"), std::string::npos);
}

// A Driver opened right after another one read every object opens its own channel; the first
// one, still there, opens it again afterwards.
TEST_F(SarvDriverOnPcscd, FreshDriverOpensItsChannelAfterAnotherOnesRead)
{
    const bytes pin(config.pin.begin(), config.pin.end());
    auto first = open();
    std::vector<Driver::container_ptr> list;
    ASSERT_EQ(first->getContainers(list, true), 0);
    ASSERT_EQ(first->performSecureConnection(), 0);
    ASSERT_EQ(first->readDataAllObjects(list, true), 0);

    struct Case {
        const char* what;
        bool containersFirst;
    };
    const Case cases[] = {{"containers read first", true}, {"straight away", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto second = open();
        std::vector<Driver::container_ptr> own;
        if (c.containersFirst) {
            ASSERT_EQ(second->getContainers(own, true), 0);
        }
        EXPECT_EQ(second->performSecureConnection(), 0);
        if (own.empty()) {
            ASSERT_EQ(second->getContainers(own, true), 0);
        }
        EXPECT_EQ(second->verifyPassword(own[0], pin, Driver::USER_PIN), 0);
        ASSERT_EQ(first->readDataAllObjects(list, true), 0);
        EXPECT_EQ(first->performSecureConnection(), 0);
        EXPECT_EQ(first->verifyPassword(list[0], pin, Driver::USER_PIN), 0);
    }
}

}  // namespace
