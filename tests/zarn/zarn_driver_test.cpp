// The three ZARN card models through Driver on the in-process virtual card: PACE with
// the CAN (read from the card, or given for the contactless model), the containers of
// the built-in image, PINs, on-card key generation and signatures that the openssl CLI
// accepts, a certificate imported and deleted, and a log that holds no secret.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "CardController/cardcontrollerkelvanorzarn.h"
#include "Common/errors.h"
#include "Controller/controller.h"
#include "cardlib/driver.h"
#include "factory.h"
#include "harness.h"
#include "logger.h"
#include "paths/paths.h"
#include "testkit.h"
#include "vcard.h"
#include "vcard_reader.h"
#include "zarn.h"
#include "zarn_driverutil.h"
#include "zarn_testutil.h"

namespace {

using bytes = std::vector<uint8_t>;
using container_ptr = std::shared_ptr<MW_Container>;
using namespace zarntest;
using namespace zarndrv;

class ZarnDriverTest : public ::testing::TestWithParam<Model> {
protected:
    void SetUp() override
    {
        root = ctltest::freshRoot();
        // Every category but the byte buffers' own entry and exit trace (a pair of lines
        // for each byte of every dump, names and no contents: most of the time spent).
        MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS | MW_LOG_OPT_DEBUG | MW_LOG_OPT_DUMP_ALL, ~MW_LOG_BYTES);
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
        {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }
    bool contactless() const { return std::string(GetParam().name) == "KELVANOR_TOVU_CL"; }
    long openChannel()
    {
        return contactless() ? driver->performSecureConnection(text(config.can), DRIVER::PASSWORD_CAN)
                             : driver->performSecureConnection();
    }
    // Channel, containers, the container's PIN verified and a P-256 pair generated in
    // it ("Auth" unless told otherwise).
    void openWithP256Key(std::vector<container_ptr>& list, container_ptr& c, Generated& g,
                         const std::string& label = "PIN Auth", const std::string& pin = "")
    {
        ASSERT_EQ(openChannel(), 0);
        ASSERT_EQ(driver->getContainers(list, true), 0);
        c = find(list, label);
        ASSERT_TRUE(c);
        ASSERT_EQ(driver->verifyPassword(c, text(pin.empty() ? config.pinAuth : pin), Driver::USER_PIN), 0);
        ASSERT_EQ(generate(*driver, c, NID_X9_62_prime256v1, 256, 0x01, g), 0);
    }
    // None of the secrets in the log: as text (after a separator), as hex with or
    // without blanks, or in Base64.
    void expectNoSecretInLog(const std::vector<std::string>& secrets)
    {
        const std::string all = log();
        ASSERT_FALSE(all.empty());
        for (const std::string& secret : secrets) {
            SCOPED_TRACE(secret);
            std::string spaced;
            for (unsigned char ch : secret) {
                char b[4];
                std::snprintf(b, sizeof b, "%02X ", ch);
                spaced += b;
            }
            spaced.pop_back();
            unsigned char b64[64] = {};
            EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(secret.data()),
                            static_cast<int>(secret.size()));
            for (const std::string& form : {" " + secret, "=" + secret, ":" + secret, vcard::toHex(text(secret)),
                                            spaced, std::string(reinterpret_cast<char*>(b64))})
                EXPECT_EQ(all.find(form), std::string::npos) << form;
        }
    }
    std::string log() { return testkit::logMessages(MW_Logger::get()->logFilePath()); }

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

    expectNoSecretInLog({config.can, config.pinAuth});
}

TEST_P(ZarnDriverTest, SignaturesOfEveryKindAndACertificate)
{
    ASSERT_EQ(openChannel(), 0);
    std::vector<container_ptr> list;
    ASSERT_EQ(driver->getContainers(list, true), 0);
    container_ptr auth = find(list, "PIN Auth"), nq = find(list, "PIN Non-Qualified"), q = find(list, "PIN Qualified");
    ASSERT_TRUE(auth && nq && q);
    ASSERT_EQ(driver->verifyPassword(nq, text(config.pinNonQualified), Driver::USER_PIN), 0);
    ASSERT_EQ(driver->verifyPassword(q, text(config.pinQualified), Driver::USER_PIN), 0);

    TempDir dir;
    struct Case {
        const char* container;
        int nid;
        uint64_t bits;
        std::vector<Driver::signature_alghoritm> algs;
    };
    const Case cases[] = {
        {"PIN Non-Qualified", 0, 2048, {Driver::SIG_RSA_PKCS1_SHA256, Driver::SIG_RSA_PSS_SHA256}},
        {"PIN Qualified", NID_secp384r1, 384, {Driver::SIG_ECDSA_SHA256}},
        {"PIN Qualified", NID_secp521r1, 521, {Driver::SIG_ECDSA_SHA256}},
    };
    uint8_t id = 0x10;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.container) + " " + std::to_string(k.nid));
        container_ptr c = find(list, k.container);
        Generated g;
        ASSERT_EQ(generate(*driver, c, k.nid, k.bits, id++, g), 0);
        bytes der;
        ASSERT_EQ(static_cast<MW_PubKeyObject*>(g.pub)->getPublicKeyBytes(der), 0);
        const std::string pubFile = dir.file("pub.der", der);
        const bytes message = text("signed through the driver");
        for (Driver::signature_alghoritm alg : k.algs) {
            SCOPED_TRACE(alg);
            bytes signature;
            ASSERT_EQ(driver->signatureData(c, g.priv, message, alg, signature), 0);
            const std::string opts =
                alg == Driver::SIG_RSA_PSS_SHA256 ? " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:auto" : "";
            EXPECT_EQ(openssl("dgst -sha256 -verify " + pubFile + " -keyform DER" + opts + " -signature " +
                              dir.file("sig.bin", signature) + " " + dir.file("msg.bin", message)),
                      0);
        }
    }

    // A certificate over a key generated on the card, imported into its container,
    // read back, then the certificate and the key deleted.
    ASSERT_EQ(driver->verifyPassword(auth, text(config.pinAuth), Driver::USER_PIN), 0);
    Generated g;
    ASSERT_EQ(generate(*driver, auth, NID_X9_62_prime256v1, 256, 0x01, g), 0);
    bytes der;
    ASSERT_EQ(static_cast<MW_PubKeyObject*>(g.pub)->getPublicKeyBytes(der), 0);
    const std::string d = dir.path + "/";
    ASSERT_EQ(openssl("pkey -pubin -inform DER -in " + dir.file("gen.der", der) + " -out " + d + "gen.pem"), 0);
    ASSERT_EQ(openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                      "ca.key -subj /CN=ca -out " + d + "ca.pem"),
              0);
    ASSERT_EQ(openssl("req -new -key " + d + "ca.key -subj /CN=zarn -out " + d + "r.csr"), 0);
    ASSERT_EQ(openssl("x509 -req -in " + d + "r.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -force_pubkey " + d +
                      "gen.pem -outform DER -out " + d + "cert.der"),
              0);
    std::ifstream in(d + "cert.der", std::ios::binary);
    const bytes certDer((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(certDer.empty());
    MW_CertObject certT;
    ASSERT_EQ(certT.setCert(certDer), 0);
    certT.id = g.privT.id;
    certT.label = "imported";
    MW_Object* cert = nullptr;
    ASSERT_EQ(driver->createObject(&certT, auth, &cert), 0);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(cert->path, bytes({0x52, 0x02}));

    // A fresh Driver reads the certificate back from the card.
    driver.reset();
    driver = std::make_unique<Driver>(reader, GetParam().type, true, nullptr);
    ASSERT_EQ(openChannel(), 0);
    ASSERT_EQ(driver->getContainers(list, true), 0);
    auth = find(list, "PIN Auth");
    q = find(list, "PIN Qualified");
    ASSERT_EQ(driver->readDataAllObjects(auth, true), 0);
    std::vector<MW_Object*> certs, privs;
    auth->getCerts(certs);
    auth->getPrivateKeys(privs);
    ASSERT_EQ(certs.size(), 1u);
    ASSERT_EQ(privs.size(), 1u);
    bytes back;
    ASSERT_EQ(static_cast<MW_CertObject*>(certs[0])->getCert(back), 0);
    EXPECT_EQ(back, certDer);

    ASSERT_EQ(driver->verifyPassword(auth, text(config.pinAuth), Driver::USER_PIN), 0);
    ASSERT_EQ(driver->deleteObject(auth, certs[0]), 0);
    ASSERT_EQ(driver->deleteObject(auth, privs[0]), 0);
    EXPECT_FALSE(zarn->objects().hasObject(0x92, 0x01));
    // The pair's public key is still listed: the card keeps the key object it reads.
    EXPECT_TRUE(zarn->objects().hasObject(0xA2, 0x01));
    std::vector<MW_Object*> pubs;
    auth->getPubKeys(pubs);
    ASSERT_EQ(pubs.size(), 1u);
    ASSERT_EQ(driver->deleteObject(auth, pubs[0]), 0);
    EXPECT_FALSE(zarn->objects().hasObject(0xA2, 0x01)) << "the last half takes it with it";
    certs.clear();
    privs.clear();
    auth->getCerts(certs);
    EXPECT_TRUE(certs.empty()) << certs.size();
    auth->getPrivateKeys(privs);
    EXPECT_TRUE(privs.empty()) << privs.size();

    // A reset of the Qualified container removes its keys from the card.
    ASSERT_EQ(driver->initContainer(q, text(config.pinQualified), text("Qualified"), Driver::USER_PIN), 0);
    for (uint8_t ref = 4; ref <= 7; ++ref) EXPECT_FALSE(zarn->objects().hasObject(0x92, ref)) << int(ref);
    std::vector<MW_Object*> left;
    q->getObjects(left);
    EXPECT_TRUE(left.empty());
}

TEST_P(ZarnDriverTest, PinTriesBlockUnblockAndChange)
{
    ASSERT_EQ(openChannel(), 0);
    std::vector<container_ptr> list;
    ASSERT_EQ(driver->getContainers(list, true), 0);
    container_ptr nq = find(list, "PIN Non-Qualified"), puk = find(list, "PUK");
    ASSERT_TRUE(nq && puk);
    for (int left = 2; left >= 1; --left) {
        EXPECT_EQ(driver->verifyPassword(nq, text("0000"), Driver::USER_PIN), MW_LIB_ERROR_WRONG_PIN);
        EXPECT_EQ(driver->getTriesLeft(nq, false), left);
    }
    EXPECT_EQ(driver->verifyPassword(nq, text("0000"), Driver::USER_PIN), MW_LIB_ERROR_PIN_BLOCKED);
    EXPECT_TRUE(driver->isLock(nq));
    EXPECT_EQ(driver->verifyPassword(nq, text(config.pinNonQualified), Driver::USER_PIN), MW_LIB_ERROR_PIN_BLOCKED);

    // The PUK verified on its own container, then the reset with the new PIN.
    ASSERT_EQ(driver->verifyPassword(puk, text(config.puk), Driver::USER_PIN), 0);
    ASSERT_EQ(driver->unblockPassword(nq, text(config.puk), text("5555"), true), 0);
    EXPECT_FALSE(zarn->objects().verified(vcard::zarn::PUK));
    ASSERT_EQ(driver->verifyPassword(nq, text("5555"), Driver::USER_PIN), 0);
    ASSERT_EQ(driver->changePassword(nq, text("5555"), text("6666"), false), 0);
    EXPECT_FALSE(zarn->objects().verified(vcard::zarn::PIN_NON_QUALIFIED));
    EXPECT_EQ(driver->verifyPassword(nq, text("5555"), Driver::USER_PIN), MW_LIB_ERROR_WRONG_PIN);
    EXPECT_EQ(driver->verifyPassword(nq, text("6666"), Driver::USER_PIN), 0);
    expectNoSecretInLog({config.can, config.pinNonQualified, config.puk, "5555", "6666"});
}

TEST_P(ZarnDriverTest, LogoutLeavesNoReferenceVerifiedAndProbesRecordNone)
{
    ASSERT_EQ(openChannel(), 0);
    std::vector<container_ptr> list;
    ASSERT_EQ(driver->getContainers(list, true), 0);
    container_ptr auth = find(list, "PIN Auth");
    auto* zc = dynamic_cast<MW_CardControllerKelvanorZARN*>(driver->getController().getCardController());
    ASSERT_NE(zc, nullptr);
    // The status pass of getContainers probed every PIN: nothing counts as verified.
    EXPECT_TRUE(zc->getVerifiedPins().empty());
    ASSERT_EQ(driver->verifyPassword(auth, text(config.pinAuth), Driver::USER_PIN), 0);
    ASSERT_EQ(zc->getVerifiedPins().size(), 1u);
    EXPECT_EQ(zc->getVerifiedPins()[0].second, 0x81);
    ASSERT_EQ(driver->logoutPassword(auth, Driver::USER_PIN), 0);
    EXPECT_TRUE(zc->getVerifiedPins().empty());
    EXPECT_FALSE(zarn->objects().verified(vcard::zarn::PIN_AUTH));
}

TEST_P(ZarnDriverTest, KeyReferenceBeyondFourBitsIsRefused)
{
    std::vector<container_ptr> list;
    container_ptr auth;
    Generated g;
    ASSERT_NO_FATAL_FAILURE(openWithP256Key(list, auth, g));
    auto* priv = static_cast<MW_PrivKeyObject*>(g.priv);
    // 0x11 would reach the card as 0x81: the key at reference 1.
    priv->keyReference = 0x11;
    auto* zc = driver->getController().getCardController();
    bytes signature;
    EXPECT_EQ(
        zc->signatureData(auth, priv, bytes(32, 0x5A), MW_Security::HASH_SHA256, MW_Security::PADDING_NONE, signature),
        MW_LIB_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(signature.empty());
}

TEST_P(ZarnDriverTest, CardRemovedInTheMiddleAndAReset)
{
    std::vector<container_ptr> list;
    container_ptr auth;
    Generated g;
    ASSERT_NO_FATAL_FAILURE(openWithP256Key(list, auth, g));
    bytes der;
    ASSERT_EQ(static_cast<MW_PubKeyObject*>(g.pub)->getPublicKeyBytes(der), 0);

    // A reset by another client between two commands: the channel is restored and the
    // command sent again, which the card refuses (its PIN state went with the reset)
    // until the PIN is verified again.
    card->resetAtNextCommand();
    bytes signature;
    long r = driver->signatureData(auth, g.priv, text("after a reset"), Driver::SIG_ECDSA_SHA256, signature);
    EXPECT_EQ(r, MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED);
    EXPECT_TRUE(zarn->sessionOpen());
    ASSERT_EQ(driver->verifyPassword(auth, text(config.pinAuth), Driver::USER_PIN), 0);
    ASSERT_EQ(driver->signatureData(auth, g.priv, text("after a reset"), Driver::SIG_ECDSA_SHA256, signature), 0);
    TempDir dir;
    EXPECT_TRUE(opensslAccepts(dir, der, sha256(text("after a reset")), signature, NID_X9_62_prime256v1));

    // Removed in the middle of a signature: a removal code, then a new Driver works.
    card->remove();
    r = driver->signatureData(auth, g.priv, text("removed"), Driver::SIG_ECDSA_SHA256, signature);
    EXPECT_TRUE(r == MW_LIB_ERROR_CARD_REMOVED || r == MW_LIB_ERROR_NO_CARD) << r;
    EXPECT_EQ(driver->state(false), MW_LIB_ERROR_NO_CARD);
    card->insert();
    driver.reset();
    driver = std::make_unique<Driver>(reader, GetParam().type, true, nullptr);
    ASSERT_EQ(driver->lastResult, 0);
    ASSERT_EQ(openChannel(), 0);
    ASSERT_EQ(driver->getContainers(list, true), 0);
    auth = find(list, "PIN Auth");
    ASSERT_EQ(driver->verifyPassword(auth, text(config.pinAuth), Driver::USER_PIN), 0);
    ASSERT_EQ(driver->readDataAllObjects(auth, true), 0);
    std::vector<MW_Object*> privs;
    auth->getPrivateKeys(privs);
    ASSERT_EQ(privs.size(), 1u);
    ASSERT_EQ(driver->signatureData(auth, privs[0], text("re-inserted"), Driver::SIG_ECDSA_SHA256, signature), 0);
    EXPECT_TRUE(opensslAccepts(dir, der, sha256(text("re-inserted")), signature, NID_X9_62_prime256v1));
}

// The instructions the card received since the history was last cleared, as "A4 A4 22 2A".
std::string instructions(const vcard::VirtualCard& card)
{
    std::string out;
    for (const vcard::Exchange& e : card.history()) {
        if (e.command.size() < 2) continue;
        char b[4];
        std::snprintf(b, sizeof b, "%s%02X", out.empty() ? "" : " ", e.command[1]);
        out += b;
    }
    return out;
}

// Signatures one after another send only what the card does not have from this session:
// the first, right after the PIN's verification selected the application, the key DF's
// SELECT, MSE SET and PSO,
// the next with the same key PSO alone, another key of the same DF MSE SET + PSO. A card
// that forgets its environment after a signature gets the whole sequence once more, and
// MSE SET before every signature from then on. Every signature verifies with openssl.
TEST_P(ZarnDriverTest, BackToBackSignaturesSendOnlyWhatTheCardLacks)
{
    std::vector<container_ptr> list;
    container_ptr nq;
    Generated first, second;
    ASSERT_NO_FATAL_FAILURE(openWithP256Key(list, nq, first, "PIN Non-Qualified", config.pinNonQualified));
    ASSERT_EQ(generate(*driver, nq, NID_X9_62_prime256v1, 256, 0x02, second), 0);
    ASSERT_NE(static_cast<MW_PrivKeyObject*>(first.priv)->keyReference,
              static_cast<MW_PrivKeyObject*>(second.priv)->keyReference);
    ASSERT_EQ(driver->verifyPassword(nq, text(config.pinNonQualified), Driver::USER_PIN), 0);
    TempDir dir;
    struct Step {
        const char* what;
        Generated* key;
        std::function<void()> before;
        const char* sent;
    };
    const Step steps[] = {
        {"first signature", &first, [] {}, "A4 22 2A"},
        {"same key", &first, [] {}, "2A"},
        {"same key again", &first, [] {}, "2A"},
        {"another key of the DF", &second, [] {}, "22 2A"},
        {"that key again", &second, [] {}, "2A"},
        {"the card forgot its environment", &second, [&] { zarn->refuseProtected(0x2A, 1, 0x6985); }, "2A A4 A4 22 2A"},
        {"from then on MSE SET each time", &second, [] {}, "22 2A"},
        {"and for the other key", &first, [] {}, "22 2A"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        card->clearHistory();
        bytes signature, der;
        const bytes message = text(step.what);
        ASSERT_EQ(driver->signatureData(nq, step.key->priv, message, Driver::SIG_ECDSA_SHA256, signature), 0);
        EXPECT_EQ(instructions(*card), step.sent);
        ASSERT_EQ(static_cast<MW_PubKeyObject*>(step.key->pub)->getPublicKeyBytes(der), 0);
        EXPECT_TRUE(opensslAccepts(dir, der, sha256(message), signature, NID_X9_62_prime256v1));
    }
}

// The PIN states are the application's: after a read of one of its EFs (the key
// directories, under the channel) it is still the current DF and no SELECT goes before
// them; after a signature, whose key DF lies below the application, it is selected again.
TEST_P(ZarnDriverTest, PinStatesAfterTheApplicationsFilesNeedNoSelect)
{
    std::vector<container_ptr> list;
    auto statesSent = [&] {
        card->clearHistory();
        EXPECT_EQ(driver->statusContainers(list, true, true), 0);
        return instructions(*card);
    };
    ASSERT_EQ(openChannel(), 0);
    card->clearHistory();
    ASSERT_EQ(driver->getContainers(list, true), 0);
    // The listing reads the directories, then asks the PIN states straight away.
    const std::string read = instructions(*card);
    const size_t lastRead = read.rfind("B0");
    ASSERT_NE(lastRead, std::string::npos) << read;
    EXPECT_EQ(read.find("A4", lastRead), std::string::npos) << read;
    EXPECT_NE(read.find("20", lastRead), std::string::npos) << read;
    const std::string states = statesSent();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.find("A4"), std::string::npos) << states;
    container_ptr auth = find(list, "PIN Auth");
    ASSERT_TRUE(auth);
    ASSERT_EQ(driver->verifyPassword(auth, text(config.pinAuth), Driver::USER_PIN), 0);
    Generated g;
    ASSERT_EQ(generate(*driver, auth, NID_X9_62_prime256v1, 256, 0x01, g), 0);
    bytes signature;
    ASSERT_EQ(driver->signatureData(auth, g.priv, text("below"), Driver::SIG_ECDSA_SHA256, signature), 0);
    EXPECT_EQ(statesSent(), "A4 " + states);
}

// What the card may have lost brings back the whole sequence: a failed signature or
// another key's DF. After a reset (the channel opened again, the PIN verified under it
// with the application's SELECT) the key DF's SELECT, MSE SET and PSO follow; a PIN
// verified where the key DF stands leaves it selected, and the environment is set again.
TEST_P(ZarnDriverTest, WhatTheCardMayHaveLostBringsBackTheWholeSequence)
{
    std::vector<container_ptr> list;
    container_ptr auth;
    Generated g;
    ASSERT_NO_FATAL_FAILURE(openWithP256Key(list, auth, g));
    container_ptr nq = find(list, "PIN Non-Qualified");
    Generated other;
    ASSERT_EQ(driver->verifyPassword(nq, text(config.pinNonQualified), Driver::USER_PIN), 0);
    ASSERT_EQ(generate(*driver, nq, NID_X9_62_prime256v1, 256, 0x03, other), 0);
    bytes signature;
    auto sign = [&](const container_ptr& c, MW_Object* key) {
        return driver->signatureData(c, key, text("again"), Driver::SIG_ECDSA_SHA256, signature);
    };
    struct Case {
        const char* what;
        std::function<void()> between;
        const char* sent;  // of the signature with the Auth key after it
    };
    const Case cases[] = {
        {"nothing", [] {}, "2A"},
        {"a signature with the key of another DF", [&] { ASSERT_EQ(sign(nq, other.priv), 0); }, "A4 A4 22 2A"},
        {"a reset by another client",
         [&] {
             card->resetAtNextCommand();
             ASSERT_NE(sign(auth, g.priv), 0);
         },
         "A4 22 2A"},
        {"a PIN verified", [&] { ASSERT_EQ(driver->verifyPassword(auth, text(config.pinAuth), Driver::USER_PIN), 0); },
         "22 2A"},
        {"a signature the card refused",
         [&] {
             // Sent whole (another DF's key signed before it), so it is not sent again.
             ASSERT_EQ(driver->verifyPassword(nq, text(config.pinNonQualified), Driver::USER_PIN), 0);
             ASSERT_EQ(sign(nq, other.priv), 0);
             zarn->refuseProtected(0x2A, 1, 0x6A80);
             ASSERT_NE(sign(auth, g.priv), 0);
             EXPECT_FALSE(zarn->refusalPending());
         },
         "A4 A4 22 2A"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(driver->verifyPassword(auth, text(config.pinAuth), Driver::USER_PIN), 0);
        ASSERT_EQ(sign(auth, g.priv), 0);
        k.between();
        if (!zarn->objects().verified(vcard::zarn::PIN_AUTH)) {
            ASSERT_EQ(driver->verifyPassword(auth, text(config.pinAuth), Driver::USER_PIN), 0);
        }
        card->clearHistory();
        ASSERT_EQ(sign(auth, g.priv), 0);
        EXPECT_EQ(instructions(*card), k.sent);
    }
}

class ZarnNewCardTest : public ZarnDriverTest {
protected:
    void SetUp() override
    {
        config.activated = false;
        ZarnDriverTest::SetUp();
    }
};

TEST_P(ZarnNewCardTest, ActivationOfANewCard)
{
    ASSERT_EQ(openChannel(), 0);
    std::vector<container_ptr> list;
    ASSERT_EQ(driver->getContainers(list, true), 0);
    container_ptr auth = find(list, "PIN Auth");
    ASSERT_TRUE(auth);
    EXPECT_FALSE(driver->isActive(auth));
    EXPECT_EQ(driver->activeContainer(auth, text("4321"), text("11223"), false), MW_LIB_ERROR_WRONG_PIN_LENGTH);
    ASSERT_EQ(driver->activeContainer(auth, text("4321"), text(config.activationCode), false), 0);
    EXPECT_TRUE(driver->isActive(auth));
    auto* zc = dynamic_cast<MW_CardControllerKelvanorZARN*>(driver->getController().getCardController());
    ASSERT_NE(zc, nullptr);
    // The activation PIN was verified in this session; a logout resets it too.
    ASSERT_EQ(driver->verifyPassword(auth, text("4321"), Driver::USER_PIN), 0);
    ASSERT_EQ(driver->logoutPassword(auth, Driver::USER_PIN), 0);
    EXPECT_TRUE(zc->getVerifiedPins().empty());
    EXPECT_FALSE(zarn->objects().verified(vcard::zarn::PIN_ACTIVATION));
    EXPECT_FALSE(zarn->objects().verified(vcard::zarn::PIN_AUTH));
}

// A private key imported into a container whose key DF holds a generated pair already.
class ZarnImportRollbackTest : public ZarnDriverTest {
protected:
    // The key objects of every class at every reference, and the container's
    // directory file, as the card holds them.
    struct CardKeys {
        std::vector<std::pair<uint8_t, uint8_t>> objects;
        bytes directory;
        bool operator==(const CardKeys& o) const { return objects == o.objects && directory == o.directory; }
    };
    CardKeys cardKeys()
    {
        CardKeys k;
        for (uint8_t cls : {0x90, 0x92, 0xA0, 0xA2})
            for (uint8_t ref = 1; ref <= 0x0F; ++ref)
                if (zarn->objects().hasObject(cls, ref)) k.objects.emplace_back(cls, ref);
        k.directory = card->fs().find("3F00/5000/5221")->data;
        return k;
    }
    // Runs `attempt` with the n-th protected command from its first CREATE on refused,
    // for n = 1, 2, ... until it gets through without the refusal, and gives that n - 1
    // (its steps). After every failed attempt, and after one that got through a refused
    // step it tried again (undone by deleting what it made, last first), the card's key
    // objects, the directory file and the container's objects are as before.
    using Attempt = std::function<long(std::vector<MW_Object*>& made)>;
    unsigned refuseEachStep(const container_ptr& q, uint8_t cls, const Attempt& attempt)
    {
        const CardKeys before = cardKeys();
        std::vector<MW_Object*> objectsBefore;
        q->getObjects(objectsBefore);
        for (unsigned n = 1; n < 40; ++n) {
            SCOPED_TRACE("refused command " + std::to_string(n));
            std::vector<MW_Object*> made;
            zarn->refuseProtected(0xE1, n, vcard::SW_NOT_ENOUGH_MEMORY);
            const long r = attempt(made);
            const bool refused = !zarn->refusalPending();
            zarn->cancelRefusal();
            if (r == 0) {
                EXPECT_TRUE(zarn->objects().hasObject(cls, 0x05));
                if (!refused) return n - 1;
                for (auto o = made.rbegin(); o != made.rend(); ++o) EXPECT_EQ(driver->deleteObject(q, *o), 0);
            }
            EXPECT_TRUE(cardKeys() == before) << [&] {
                std::string d;
                for (auto& o : cardKeys().objects) d += vcard::toHex({o.first, o.second}) + " ";
                return d;
            }();
            std::vector<MW_Object*> objects;
            q->getObjects(objects);
            EXPECT_EQ(objects, objectsBefore);
        }
        ADD_FAILURE() << "never got through";
        return 0;
    }
    static bytes param(EVP_PKEY* key, const char* name)
    {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key, name, &bn);
        bytes out = bnBytes(bn);
        BN_clear_free(bn);
        return out;
    }
    // An import template of `key` (EC P-256 or RSA), as a front end fills it.
    static void importTemplate(EVP_PKEY* key, MW_PrivKeyObject& t)
    {
        t.label = "imported";
        t.id = {0x49, 0x4D};
        t.usage = MW_Object::KEY_USAGE_SIGN;
        if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
            t.keyType = MW_Object::KEY_EC;
            ASSERT_EQ(t.setPrivateKey(vcard::hex("06 08 2A 86 48 CE 3D 03 01 07"), param(key, "priv")), 0);
            return;
        }
        t.keyType = MW_Object::KEY_RSA;
        const char* names[] = {
            "n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"};
        std::vector<bytes> p;
        for (const char* n : names) p.push_back(param(key, n));
        ASSERT_EQ(t.setPrivateKey(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]), 0);
    }
};

// Every command of the import from its CREATE on is refused in turn: the card keeps
// no key object of the import and nothing of the pair at the other reference changes,
// the directory file is as before and the container shows no new key. Once no step
// fails the key is imported and signs.
TEST_P(ZarnImportRollbackTest, EachFailedStepLeavesNothingOfTheImport)
{
    std::vector<container_ptr> list;
    container_ptr q;
    Generated existing;
    ASSERT_NO_FATAL_FAILURE(openWithP256Key(list, q, existing, "PIN Qualified", config.pinQualified));
    ASSERT_TRUE(zarn->objects().hasObject(0x92, 0x04) && zarn->objects().hasObject(0xA2, 0x04));

    struct Kind {
        const char* name;
        EVP_PKEY* (*make)();
        uint8_t cls;
    };
    const Kind kinds[] = {{"EC P-256", [] { return EVP_EC_gen("P-256"); }, 0x92},
                          {"RSA-2048", [] { return EVP_RSA_gen(2048); }, 0x90}};
    TempDir dir;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(kind.make(), EVP_PKEY_free);
        ASSERT_NE(key, nullptr);
        const unsigned steps = refuseEachStep(q, kind.cls, [&](std::vector<MW_Object*>& made) {
            MW_PrivKeyObject t;
            importTemplate(key.get(), t);
            MW_Object* created = nullptr;
            const long r = driver->createObject(&t, q, &created);
            if (created) made.push_back(created);
            return r;
        });
        // CREATE, the PUT DATA of each component and the directory entry at least.
        EXPECT_GE(steps, 3u);
        EXPECT_TRUE(zarn->objects().hasObject(kind.cls, 0x05));

        // The imported key signs what its own public key verifies.
        std::vector<MW_Object*> privs;
        q->getPrivateKeys(privs);
        ASSERT_EQ(privs.size(), 2u);
        MW_Object* imported = privs[0] == existing.priv ? privs[1] : privs[0];
        bytes signature;
        const bytes message = text("imported");
        const bool ec = kind.cls == 0x92;
        ASSERT_EQ(driver->signatureData(q, imported, message,
                                        ec ? Driver::SIG_ECDSA_SHA256 : Driver::SIG_RSA_PKCS1_SHA256, signature),
                  0);
        unsigned char* der = nullptr;
        const int n = i2d_PUBKEY(key.get(), &der);
        ASSERT_GT(n, 0);
        const std::string pubFile = dir.file("pub.der", bytes(der, der + n));
        OPENSSL_free(der);
        EXPECT_EQ(openssl("dgst -sha256 -verify " + pubFile + " -keyform DER -signature " +
                          dir.file("sig.bin", signature) + " " + dir.file("msg.bin", message)),
                  0);
        ASSERT_EQ(driver->deleteObject(q, imported), 0);
        EXPECT_FALSE(zarn->objects().hasObject(kind.cls, 0x05));
    }

    // A fresh Driver finds only the generated pair in the container.
    driver.reset();
    driver = std::make_unique<Driver>(reader, GetParam().type, true, nullptr);
    ASSERT_EQ(openChannel(), 0);
    ASSERT_EQ(driver->getContainers(list, true), 0);
    q = find(list, "PIN Qualified");
    ASSERT_EQ(driver->readDataAllObjects(q, true), 0);
    std::vector<MW_Object*> privs;
    q->getPrivateKeys(privs);
    ASSERT_EQ(privs.size(), 1u);
    EXPECT_EQ(static_cast<MW_PrivKeyObject*>(privs[0])->keyReference, 0x04);
}

// The same for a pair generated on the card: its two CREATEs, the generation, the
// reading of the public key and the two directory entries.
TEST_P(ZarnImportRollbackTest, EachFailedStepOfAGenerationLeavesNothing)
{
    std::vector<container_ptr> list;
    container_ptr q;
    Generated existing;
    ASSERT_NO_FATAL_FAILURE(openWithP256Key(list, q, existing, "PIN Qualified", config.pinQualified));
    const unsigned steps = refuseEachStep(q, 0x92, [&](std::vector<MW_Object*>& made) {
        Generated g;
        const long r = generate(*driver, q, NID_X9_62_prime256v1, 256, 0x02, g);
        for (MW_Object* o : {g.priv, g.pub})
            if (o) made.push_back(o);
        return r;
    });
    EXPECT_TRUE(zarn->objects().hasObject(0xA2, 0x05));
    EXPECT_GE(steps, 6u);
}

INSTANTIATE_TEST_SUITE_P(Models, ZarnImportRollbackTest,
                         ::testing::Values(Model{"KELVANOR_TOVU", CardProfile::KELVANOR_TOVU}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Models, ZarnNewCardTest,
                         ::testing::Values(Model{"KELVANOR_TOVU", CardProfile::KELVANOR_TOVU},
                                           Model{"KELVANOR_TOVU_CL", CardProfile::KELVANOR_TOVU_CL}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Models, ZarnDriverTest,
                         ::testing::Values(Model{"KELVANOR_SARV_II", CardProfile::KELVANOR_SARV_II},
                                           Model{"KELVANOR_TOVU", CardProfile::KELVANOR_TOVU},
                                           Model{"KELVANOR_TOVU_CL", CardProfile::KELVANOR_TOVU_CL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
