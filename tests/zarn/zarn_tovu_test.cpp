// The ZARN controller on one model (KELVANOR_TOVU), in-process, with a stand-in of the
// monitor's store: public keys through the shared cache (the cache belongs to another
// process: a new Driver takes a cached key only when it is the key of the key's
// certificate; a planted key or an entry that does not parse is dropped and the card's
// key loaded), a forced deletion whose directory entry stays, and a dropped channel.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <filesystem>
#include <cstdlib>
#include <functional>

#include "CardController/cardcontrollerkelvanorzarn.h"
#include "Controller/controller.h"
#include "Controller/sharedcache.h"
#include "cardlib/driver.h"
#include "factory.h"
#include "harness.h"
#include "paths/paths.h"
#include "vcard.h"
#include "vcard_reader.h"
#include "zarn.h"
#include "zarn_driverutil.h"
#include "zarn_testutil.h"

namespace {

using namespace zarntest;
using namespace zarndrv;

const char* const kReader = "Zarn Cache Reader 00";

class ZarnTovuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = ctltest::freshRoot();
        mwshared::setFileStore(&store);
        ASSERT_EQ(mwshared::tryEnable(), 0);
        card = std::make_unique<vcard::VirtualCard>("KELVANOR_TOVU");
        zarn = vcard::zarn::install(*card, config);
        MW_VCardReader::attach(kReader, card.get());
        MW_Factory::getReadersList(false, true);
    }
    void TearDown() override
    {
        driver.reset();
        MW_VCardReader::detach(kReader);
        mwshared::setFileStore(nullptr);
        kelvanor::paths::setRoot("");
        {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }
    // A new Driver with the channel open and the containers read; "Auth" in `auth`.
    void open()
    {
        driver.reset();
        driver = std::make_unique<Driver>(kReader, CardProfile::KELVANOR_TOVU, true, nullptr);
        ASSERT_EQ(driver->performSecureConnection(), 0);
        ASSERT_EQ(driver->getContainers(list, true), 0);
        auth = find(list, "PIN Auth");
        ASSERT_TRUE(auth);
        ASSERT_EQ(driver->readDataAllObjects(auth, false), 0);
    }
    // An EC P-256 pair generated in the Auth container; `cardKey` is its public key as
    // the card holds it.
    void generateAuthKey(Generated& g, bytes& cardKey)
    {
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_EQ(driver->verifyPassword(auth, text(config.pinAuth), Driver::USER_PIN), 0);
        ASSERT_EQ(generate(*driver, auth, NID_X9_62_prime256v1, 256, 0x01, g), 0);
        cardKey = zarn->objects().publicKeyDer(0xA2, static_cast<MW_PrivKeyObject*>(g.priv)->keyReference);
        ASSERT_FALSE(cardKey.empty());
    }
    // The key the Auth container's public key holds now.
    bytes loadedKey()
    {
        std::vector<MW_Object*> pubs;
        auth->getPubKeys(pubs);
        bytes der;
        if (pubs.size() == 1) static_cast<MW_PubKeyObject*>(pubs[0])->getPublicKeyBytes(der);
        return der;
    }
    // The cache entries of this card whose value is `value`.
    std::vector<bytes> entriesHolding(const bytes& value)
    {
        std::vector<bytes> keys;
        for (const auto& [k, v] : store.entries[driver->getController().getCacheId()])
            if (v == value) keys.push_back(k);
        return keys;
    }
    int keyReads() const
    {
        int n = 0;
        for (const vcard::Exchange& e : card->history()) {
            auto c = vcard::Command::parse(e.command);
            if (c && c->ins == 0xCB) ++n;
        }
        return n;
    }

    ctltest::MapStore store;
    vcard::zarn::Config config;
    std::string root;
    std::unique_ptr<vcard::VirtualCard> card;
    std::shared_ptr<vcard::zarn::ZarnCard> zarn;
    std::unique_ptr<Driver> driver;
    std::vector<container_ptr> list;
    container_ptr auth;
};

bytes otherP256Key()
{
    EVP_PKEY* other = EVP_EC_gen("P-256");
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(other, &der);
    bytes out(der, der + n);
    OPENSSL_free(der);
    EVP_PKEY_free(other);
    return out;
}

TEST_F(ZarnTovuTest, CachedKeysAreCheckedAgainstTheCertificateOrTheCard)
{
    Generated g;
    bytes cardKey;
    ASSERT_NO_FATAL_FAILURE(generateAuthKey(g, cardKey));
    // The next Driver reads the key from the card and leaves it in the cache.
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(loadedKey(), cardKey);
    const std::vector<bytes> entries = entriesHolding(cardKey);
    ASSERT_EQ(entries.size(), 1u);
    auto& stored = store.entries[driver->getController().getCacheId()];

    struct Plant {
        const char* what;
        bytes value;
    };
    const Plant plants[] = {
        {"the key of another pair", otherP256Key()},
        {"an entry that does not parse", {0x30, 0x03, 0x02, 0x01, 0x01}},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.what);
        stored[entries[0]] = p.value;
        ASSERT_NO_FATAL_FAILURE(open());
        EXPECT_EQ(loadedKey(), cardKey);
        EXPECT_EQ(stored.count(entries[0]), 0u) << "the bad entry is gone and not written again";
        // The one after it finds nothing, reads the card and caches the card's key.
        ASSERT_NO_FATAL_FAILURE(open());
        EXPECT_EQ(stored[entries[0]], cardKey);
    }

    // With a certificate over the key, the cached key is taken without asking the card.
    TempDir dir;
    MW_CertObject certT;
    ASSERT_EQ(certT.setCert(certificateOver(dir, cardKey)), 0);
    certT.id = g.privT.id;
    certT.label = "over the generated key";
    ASSERT_EQ(driver->verifyPassword(auth, text(config.pinAuth), Driver::USER_PIN), 0);
    MW_Object* cert = nullptr;
    ASSERT_EQ(driver->createObject(&certT, auth, &cert), 0);
    ASSERT_NO_FATAL_FAILURE(open());  // the import emptied the cache: read and stored again
    ASSERT_EQ(stored[entries[0]], cardKey);
    card->clearHistory();
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(loadedKey(), cardKey);
    EXPECT_EQ(keyReads(), 0);
    // A planted key does not match the certificate: the card is asked again.
    stored[entries[0]] = otherP256Key();
    card->clearHistory();
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(loadedKey(), cardKey);
    EXPECT_GT(keyReads(), 0);
    EXPECT_EQ(stored.count(entries[0]), 0u);
}

// A key read from the card whose copy the shared cache refuses is a key read: the
// cache only spares the next process a card read (a failure here made the token
// host publish nothing of the card).
TEST_F(ZarnTovuTest, AKeyTheCacheRefusesIsStillRead)
{
    Generated g;
    bytes cardKey;
    ASSERT_NO_FATAL_FAILURE(generateAuthKey(g, cardKey));
    ASSERT_NO_FATAL_FAILURE(open());
    std::vector<MW_Object*> pubs;
    auth->getPubKeys(pubs);
    ASSERT_EQ(pubs.size(), 1u);
    store.entries.clear();
    store.failSet = MW_CACHE_ERROR;
    auto* zc = dynamic_cast<MW_CardControllerKelvanorZARN*>(driver->getController().getCardController());
    ASSERT_NE(zc, nullptr);
    EXPECT_EQ(zc->getSDOPublicKey(auth, pubs[0]), 0);
    EXPECT_EQ(loadedKey(), cardKey);
    EXPECT_TRUE(entriesHolding(cardKey).empty());
}

// A deletion whose directory entry cannot be removed (here: an object the directory does
// not list) reports that failure; forced, it deletes the private key object all the same,
// and the public one too unless a listed public key names it (here the pair's own).
TEST_F(ZarnTovuTest, DeletionWhoseEntryStaysIsAFailureEvenWhenForced)
{
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_EQ(driver->verifyPassword(auth, text(config.pinAuth), Driver::USER_PIN), 0);
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "not forced");
        Generated g;
        ASSERT_EQ(generate(*driver, auth, NID_X9_62_prime256v1, 256, 0x02, g), 0);
        auto* generated = static_cast<MW_PrivKeyObject*>(g.priv);
        const uint8_t ref = generated->keyReference;
        MW_PrivKeyObject unlisted;
        unlisted.keyType = generated->keyType;
        unlisted.keyReference = ref;
        unlisted.path = generated->path;
        unlisted.authId = auth->authId;
        unlisted.label = "not in the directory";
        unlisted.id = {0x4B, 0x7F};
        ASSERT_EQ(auth->addObject(&unlisted), 0);
        EXPECT_NE(driver->getController().deleteObject(auth, &unlisted, force), 0);
        EXPECT_EQ(zarn->objects().hasObject(0x92, ref), !force);
        EXPECT_TRUE(zarn->objects().hasObject(0xA2, ref)) << "the pair's public key names it";
        EXPECT_TRUE(auth->isObject(&unlisted)) << "the failed deletion leaves it listed";
        auth->deleteObject(&unlisted);
        // The pair goes, so that the container has room for the next one.
        ASSERT_EQ(driver->deleteObject(auth, g.pub), 0);
        ASSERT_EQ(driver->deleteObject(auth, g.priv), 0);
        EXPECT_FALSE(zarn->objects().hasObject(0x92, ref));
        EXPECT_FALSE(zarn->objects().hasObject(0xA2, ref));
    }
}

// Dropping the channel wipes its session keys; a restore makes new ones.
TEST_F(ZarnTovuTest, DroppedChannelKeepsNoSessionKeys)
{
    ASSERT_NO_FATAL_FAILURE(open());
    auto* zc = dynamic_cast<MW_CardControllerKelvanorZARN*>(driver->getController().getCardController());
    ASSERT_NE(zc, nullptr);
    ASSERT_TRUE(zc->getPaceParams().hasSession());
    ASSERT_EQ(driver->destroySecureConnection(), 0);
    EXPECT_FALSE(zc->getPaceParams().hasSession());
    ASSERT_EQ(driver->restoreSecureConnection(), 0);
    EXPECT_TRUE(zc->getPaceParams().hasSession());
    ASSERT_EQ(driver->getContainers(list, true), 0);
}

// The PUK verified for an unblock is logged out after it, in either form: a bare RESET
// RETRY COUNTER afterwards is refused.
TEST_F(ZarnTovuTest, UnblockLeavesThePukLoggedOut)
{
    ASSERT_NO_FATAL_FAILURE(open());
    struct Case {
        const char* what;
        const char* newPin;
        std::function<long()> unblock;
    };
    const Case cases[] = {
        {"PUK and new PIN", "5555",
         [&] { return driver->unblockPassword(auth, text(config.puk), text("5555"), true); }},
        {"new PIN alone", "6666", [&] { return driver->unblockPassword(auth, text("6666"), true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(driver->verifyPassword(auth, text(config.puk), Driver::USER_PUK), 0);
        ASSERT_EQ(c.unblock(), 0);
        EXPECT_FALSE(zarn->objects().verified(vcard::zarn::PUK));
        EXPECT_NE(driver->unblockPassword(auth, text("7777"), true), 0) << "a reset without the PUK";
        EXPECT_EQ(driver->verifyPassword(auth, text(c.newPin), Driver::USER_PIN), 0);
    }
}

}  // namespace
