// The token layer without a bus: algorithm ids, certificates and keychain items,
// the host over the in-memory slots (cards coming and going), sessions routed to a
// scripted driver with its error codes, and the client's PIN sequence.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <condition_variable>
#include <thread>
#include <set>

#include "ctk/slots_fake.h"
#include "scripted_driver.h"

namespace {

namespace ctk = kelvanor::ctk;
using ctk::Bytes;
using ctk::KeyAlgorithm;
using namespace std::chrono_literals;

// The fixture scripts the driver to take cards with kAtr, so a card with that ATR gets a token.
// kOtherAtr has only to differ from it: the driver declines such a card, which is a different case
// from a mute card or an empty slot.
const Bytes kAtr = {0x3B, 0x8A, 0x80, 0x01, 0x4B, 0x56};
const Bytes kOtherAtr = {0x3B, 0x02, 0x14, 0x50};

// Whatever the command, the reply is the bare status word 90 00 (success, no data). That is enough
// here because the scripted driver by default takes the certificate from its script and not from
// the card.
std::vector<uint8_t> answerOk(const std::vector<uint8_t>&)
{
    return {0x90, 0x00};
}

// The key pair is made at the first call and then shared for the life of the process, since making
// a 2048-bit RSA key is slow. Sharing also lets a test compare a published certificate byte for
// byte with this one. Callers get a const reference and copy what they want to alter.
const ctktest::TestIdentity& rsaIdentity()
{
    static const ctktest::TestIdentity id = ctktest::makeIdentity("RSA", "Token Test RSA");
    return id;
}

TEST(Algorithms, SeventySixIdsInThePlatformOrder)
{
    const auto& all = ctk::allKeyAlgorithms();
    // Counting through a set counts different names, so two ids that share a name would bring the
    // result below 76.
    std::set<std::string> names;
    for (auto a : all) names.insert(ctk::keyAlgorithmName(a));
    EXPECT_EQ(names.size(), 76u);
    struct Row {
        std::size_t index;
        const char* name;
    };
    // The rows are samples that pin positions, not the full list. An id slipped in or lost in the
    // middle shifts what follows it: one added at index 30 would leave the rows up to 23 right and
    // break those from 34 on.
    const Row rows[] = {{0, "RSASignatureRaw"},
                        {1, "RSASignatureDigestPKCS1v15Raw"},
                        {4, "RSASignatureDigestPKCS1v15SHA256"},
                        {12, "RSASignatureDigestPSSSHA1"},
                        {22, "ECDSASignatureRFC4754"},
                        {23, "ECDSASignatureDigestX962"},
                        {34, "RSAEncryptionRaw"},
                        {37, "RSAEncryptionOAEPSHA224"},
                        {41, "RSAEncryptionOAEPSHA1AESGCM"},
                        {56, "ECDHKeyExchangeStandard"},
                        {62, "ECDHKeyExchangeCofactor"},
                        {68, "ECIESEncryptionStandardVariableIVX963SHA224AESGCM"},
                        {75, "ECIESEncryptionCofactorVariableIVX963SHA512AESGCM"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ctk::keyAlgorithmName(all[row.index]), row.name);
        // The name has to lead back to the same id, so a lookup that finds a neighbour with a
        // similar name fails here.
        auto back = ctk::keyAlgorithmFromName(row.name);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, all[row.index]);
    }
    // The valid ids run from 0 to 75, so 76 is the first value past the end; it gives an empty
    // name and does not fail. In the other direction the platform's constant name with its
    // kSecKeyAlgorithm prefix is not accepted, only the bare name.
    EXPECT_EQ(ctk::keyAlgorithmName(static_cast<KeyAlgorithm>(76)), "");
    EXPECT_FALSE(ctk::keyAlgorithmFromName("kSecKeyAlgorithmRSASignatureRaw").has_value());

    // An algorithm object holds one algorithm and the ones it builds on. isAlgorithm() compares
    // with the first alone, while supportsAlgorithm() also finds those in the list: the PKCS1v15
    // digest is supported without being the algorithm, and the PSS digest, in neither place, is
    // not supported.
    ctk::TokenKeyAlgorithm message(KeyAlgorithm::RSASignatureMessagePKCS1v15SHA256,
                                   {KeyAlgorithm::RSASignatureDigestPKCS1v15SHA256});
    EXPECT_TRUE(message.isAlgorithm(KeyAlgorithm::RSASignatureMessagePKCS1v15SHA256));
    EXPECT_FALSE(message.isAlgorithm(KeyAlgorithm::RSASignatureDigestPKCS1v15SHA256));
    EXPECT_TRUE(message.supportsAlgorithm(KeyAlgorithm::RSASignatureDigestPKCS1v15SHA256));
    EXPECT_FALSE(message.supportsAlgorithm(KeyAlgorithm::RSASignatureDigestPSSSHA256));
}

TEST(Certificates, ExactlyOneDerCertificateWithItsPublicKey)
{
    const auto ec = ctktest::makeIdentity("EC", "Token Test EC");
    struct Row {
        const char* what;
        const ctktest::TestIdentity* id;
        const char* type;
        unsigned bits;
    };
    for (const Row& row : {Row{"RSA", &rsaIdentity(), "RSA", 2048}, Row{"EC", &ec, "EC", 256}}) {
        SCOPED_TRACE(row.what);
        auto cert = ctk::Certificate::fromDer(row.id->certificateDer);
        ASSERT_TRUE(cert);
        EXPECT_EQ(cert->keyType(), row.type);
        EXPECT_EQ(cert->keySizeInBits(), row.bits);
        // The first call, with a null buffer, only returns the length. The second writes the bytes
        // and moves the pointer past them, which is why it gets the separate variable p and not
        // the vector's own pointer.
        int len = i2d_PUBKEY(row.id->key.get(), nullptr);
        Bytes spki(static_cast<size_t>(len));
        unsigned char* p = spki.data();
        i2d_PUBKEY(row.id->key.get(), &p);
        EXPECT_EQ(cert->publicKeyInfo(), spki);
        // Only the length is checked, 20 bytes as for a SHA-1 hash; the value is not compared.
        EXPECT_EQ(cert->publicKeyHash().size(), 20u);
        auto key = ctk::TokenKeychainKey::make(cert, {0x01});
        ASSERT_TRUE(key);
        EXPECT_EQ(key->publicKeyData(), spki);
        // A key made from a certificate starts with no capability, whatever its type; a driver has
        // to switch on what its card can do. The condition is false only if all four flags are
        // off.
        EXPECT_FALSE(key->canSign() || key->canDecrypt() || key->canPerformKeyExchange() || key->suitableForLogin());
    }

    Bytes der = rsaIdentity().certificateDer;
    // The three altered inputs below break in different ways. The trailing byte follows a complete
    // certificate, so a parser that stops at the end of the structure must also check that nothing
    // is left. The cut one lacks its last byte, so the outer length runs past the data. In 30 03
    // 02 01 the sequence announces three bytes of content and only two follow.
    Bytes trailing = der;
    trailing.push_back(0x00);
    Bytes cut(der.begin(), der.end() - 1);
    for (const auto& [what, bytes] : std::vector<std::pair<const char*, Bytes>>{
             {"empty", {}}, {"trailing byte", trailing}, {"cut", cut}, {"not DER", {0x30, 0x03, 0x02, 0x01}}}) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(ctk::Certificate::fromDer(bytes));
    }
    auto cert = ctk::Certificate::fromDer(der);
    // An item needs both a certificate and an object id that is not empty; without either, make()
    // returns null and not a half-filled item.
    EXPECT_FALSE(ctk::TokenKeychainCertificate::make(cert, {}));
    EXPECT_FALSE(ctk::TokenKeychainKey::make(nullptr, {0x01}));
}

TEST(Contents, LookupsByKindAndIdAndRepeatedIdsLeftOut)
{
    auto cert = ctk::Certificate::fromDer(rsaIdentity().certificateDer);
    auto first = ctk::TokenKeychainCertificate::make(cert, {0x45, 0x01});
    // This key has the same id as the certificate before it. Ids are unique across kinds, so the
    // first item given keeps the id and this one is left out, as is the null pointer: four entries
    // go in and two stay.
    auto repeat = ctk::TokenKeychainKey::make(cert, {0x45, 0x01});
    auto key = ctk::TokenKeychainKey::make(cert, {0x45, 0x02});
    ctk::TokenKeychainContents contents;
    contents.fillWithItems({first, repeat, key, nullptr});
    ASSERT_EQ(contents.items().size(), 2u);

    ctk::TokenError error;
    EXPECT_EQ(contents.certificateForObjectID({0x45, 0x01}, &error), first);
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(contents.keyForObjectID({0x45, 0x02}, &error), key);
    // The id 45 01 exists, but as a certificate. A lookup goes by kind as well as by id, so asking
    // for a key with it gives the same error as an unknown id.
    EXPECT_FALSE(contents.keyForObjectID({0x45, 0x01}, &error));
    EXPECT_EQ(error.domain, ctk::kTokenErrorDomain);
    EXPECT_EQ(error.code, ctk::TOKEN_ERR_OBJECT_NOT_FOUND);
    // The error pointer may be null: the caller then learns only that nothing was found.
    EXPECT_FALSE(contents.certificateForObjectID({0x45, 0x02}, nullptr));
}

// Two empty readers in memory and a script for the driver. SetUp() makes no host, because the
// driver copies the script when it is built: a test changes the script first and calls makeHost()
// afterwards, and a later change to the script would not reach that driver.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        slots = std::make_shared<ctk::FakeSlotManager>();
        slots->addSlot("Reader A");
        slots->addSlot("Reader B");
        script.identity = rsaIdentity();
        script.atr = kAtr;
    }
    void makeHost()
    {
        driver = std::make_shared<ctktest::ScriptedDriver>(script);
        ctk::TokenHost::Options options;
        options.slots = slots;
        options.slotTimeout = 200ms;
        host = std::make_unique<ctk::TokenHost>(driver, options);
    }
    int count(const std::string& prefix) const
    {
        int n = 0;
        // rfind with position 0 matches only at the start of the line, and each match adds 1. As
        // it is a prefix match, the argument has to be long enough to tell the readers apart.
        for (const auto& c : driver->calls()) n += c.rfind(prefix, 0) == 0;
        return n;
    }

    std::shared_ptr<ctk::FakeSlotManager> slots;
    ctktest::ScriptedDriver::Script script;
    std::shared_ptr<ctktest::ScriptedDriver> driver;
    std::unique_ptr<ctk::TokenHost> host;
};

TEST_F(HostTest, InsertionPublishesAndRemovalEmptiesTheStore)
{
    makeHost();
    // No watcher runs here, since start() is not called. A scan() is one look at the slots, and
    // its effects are in the store when it returns, so the checks need no waiting.
    host->scan();
    EXPECT_EQ(host->store()->size(), 0u);

    slots->insertCard("Reader A", kAtr, answerOk);
    host->scan();
    auto items = host->store()->list();
    ASSERT_EQ(items.size(), 2u);
    // The key is listed before the certificate, although its object id is the higher one. The
    // signature test relies on this order when it takes the first item as the key.
    EXPECT_EQ(items[0].kind, "key");
    EXPECT_EQ(items[0].objectID, (Bytes{0x45, 0x02}));
    EXPECT_EQ(items[0].label, "Test key");
    EXPECT_EQ(items[0].keyType, "RSA");
    EXPECT_EQ(items[0].capabilities, std::vector<std::string>{"sign"});
    EXPECT_EQ(items[0].constraints.at("sign"), "01");
    EXPECT_EQ(items[1].kind, "certificate");
    EXPECT_EQ(items[1].data, rsaIdentity().certificateDer);
    for (const auto& item : items) {
        EXPECT_EQ(item.reader, "Reader A");
        EXPECT_EQ(item.instanceID, "scripted-Reader A");
    }
    // This reference keeps the token object alive after its card has gone. The late fill below
    // needs it, and so does the comparison with the second token: while the old object lives, a
    // new one cannot get its address.
    auto token = host->token("Reader A");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->smartCard()->slot()->name(), "Reader A");

    host->scan();  // the same card: no second token
    EXPECT_EQ(driver->tokensCreated(), 1);

    slots->removeCard("Reader A");
    host->scan();
    EXPECT_EQ(host->store()->size(), 0u);
    EXPECT_FALSE(host->token("Reader A"));
    // The driver records the token's instance id here, by default "scripted-" and the reader name,
    // whereas its createToken lines carry the reader name alone.
    EXPECT_EQ(count("terminateToken scripted-Reader A"), 1);

    // A fill by a token whose card went does not bring its items back.
    token->keychainContents().fillWithItems(token->keychainContents().items());
    EXPECT_EQ(host->store()->size(), 0u);

    slots->insertCard("Reader A", kAtr, answerOk);
    host->scan();
    // The same ATR in the same reader still makes a second token. A token belongs to one
    // insertion, so no state of the removed card carries over.
    EXPECT_EQ(driver->tokensCreated(), 2);
    EXPECT_NE(host->token("Reader A"), token);
    EXPECT_EQ(host->store()->size(), 2u);
}

TEST_F(HostTest, CardsWithoutTokenAndSlotsThatGoOrDoNotAnswer)
{
    makeHost();
    slots->insertCard("Reader A", kOtherAtr, answerOk);                  // not the driver's card
    slots->insertCard("Reader B", kAtr, answerOk, ctk::SLOT_MUTE_CARD);  // mute
    host->scan();
    host->scan();
    EXPECT_EQ(count("createToken Reader A"), 1);  // declined once, not offered again
    // The mute card has an ATR the driver would take, but the host does not offer it, so the count
    // is 0 and not 1 as for the declined card.
    EXPECT_EQ(count("createToken Reader B"), 0);
    EXPECT_EQ(host->store()->size(), 0u);

    // There is no scan between the removal and the insertion, so the host sees a card at both of
    // its looks and still has to notice that it is another one. Otherwise the refusal of the first
    // card would stick to the reader.
    slots->removeCard("Reader A");
    slots->insertCard("Reader A", kAtr, answerOk);  // a new card in the slot
    host->scan();
    EXPECT_EQ(count("createToken Reader A"), 2);
    EXPECT_EQ(host->store()->size(), 2u);

    slots->setReplies(false);  // the slot query never answers: the token stays
    host->scan();
    EXPECT_EQ(host->store()->size(), 2u);
    slots->setReplies(true);

    // Unlike a query without an answer, a slot reported as gone takes its token with it. The card
    // was not touched meanwhile, so once the slot shows again the next scan publishes the card
    // without a new insertCard().
    slots->hideOnQuery("Reader A", true);  // the slot is gone
    host->scan();
    EXPECT_EQ(host->store()->size(), 0u);
    slots->hideOnQuery("Reader A", false);
    host->scan();
    EXPECT_EQ(host->store()->size(), 2u);
    slots->removeSlot("Reader A");
    host->scan();
    EXPECT_EQ(host->store()->size(), 0u);
}

TEST_F(HostTest, TokensWithTheSameInstanceIdKeepTheirOwnItems)
{
    // Both tokens report the same instance id, so the id alone cannot say whose items are whose.
    // The store has to hold 2 + 2 items, and the removal from Reader A must take just its own two.
    script.instanceId = [](const std::string&) { return std::string("same"); };
    makeHost();
    slots->insertCard("Reader A", kAtr, answerOk);
    slots->insertCard("Reader B", kAtr, answerOk);
    host->scan();
    EXPECT_EQ(host->store()->size(), 4u);
    slots->removeCard("Reader A");
    host->scan();
    auto items = host->store()->list();
    ASSERT_EQ(items.size(), 2u);
    for (const auto& item : items) EXPECT_EQ(item.reader, "Reader B");
}

TEST_F(HostTest, WatcherThreadSeesCardsComeAndGo)
{
    makeHost();
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, bool>> events;
    // The observer is called from the host's watcher thread while the test waits on its own, so
    // the events are written and read under the lock.
    host->setCardObserver([&](const std::string& reader, bool inserted) {
        std::lock_guard<std::mutex> lock(m);
        events.emplace_back(reader, inserted);
        cv.notify_all();
    });
    host->start(10ms);
    slots->insertCard("Reader B", kAtr, answerOk);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return events.size() == 1; }));
    }
    // The store is read as soon as the event has arrived, so the host has to publish the items
    // before it calls the observer. The removal relies on no such order, as its check comes after
    // stop().
    EXPECT_EQ(host->store()->size(), 2u);
    slots->removeCard("Reader B");
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return events.size() == 2; }));
    }
    host->stop();
    // The events are read without the lock here, which depends on stop() having ended the watcher.
    EXPECT_EQ(events[0], std::make_pair(std::string("Reader B"), true));
    EXPECT_EQ(events[1], std::make_pair(std::string("Reader B"), false));
    EXPECT_EQ(host->store()->size(), 0u);
}

// The watcher wakes for changes only: a reader that comes with a card, a card that
// goes, a reader that goes, each published or dropped on the wake-up it causes, and
// no wake-up while nothing changes. stop() ends a watcher that sleeps in its wait.
TEST_F(HostTest, WatcherWakesForChangesOnly)
{
    makeHost();
    std::mutex m;
    std::condition_variable cv;
    int events = 0;
    host->setCardObserver([&](const std::string&, bool) {
        std::lock_guard<std::mutex> lock(m);
        ++events;
        cv.notify_all();
    });
    // n is the total since the test began, not a number for one step: step i waits for i + 1
    // events, and the restart at the end for the seventh. The 10 s only bound a failure.
    auto waitForEvents = [&](int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [&] { return events == n; });
    };
    host->start();
    struct Step {
        std::function<void()> change;
        std::size_t items;
    };
    // Each card with a token brings two items, so the sizes run 2, 4, 2, 4, 2, 0. Each step must
    // cause exactly one event, also where a reader and its card come or go together; a second
    // event would upset the count for the next step.
    const std::vector<Step> steps = {
        {[&] { slots->insertCard("Reader C", kAtr, answerOk); }, 2},  // a new reader with a card
        {[&] { slots->insertCard("Reader A", kAtr, answerOk); }, 4},
        {[&] { slots->removeCard("Reader C"); }, 2},
        {[&] { slots->insertCard("Reader C", kAtr, answerOk); }, 4},
        {[&] { slots->removeSlot("Reader C"); }, 2},  // the reader goes with its card
        {[&] { slots->removeSlot("Reader A"); }, 0},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        // The count is taken before the change, so the wake-up that the change causes falls within
        // this step's allowance of one. Taken afterwards, it might already include it.
        const int woken = slots->waitsReturned();
        steps[i].change();
        ASSERT_TRUE(waitForEvents(static_cast<int>(i) + 1)) << "step " << i;
        EXPECT_EQ(host->store()->size(), steps[i].items) << "step " << i;
        // Nothing more happens: the watcher sleeps until the next change.
        std::this_thread::sleep_for(100ms);
        EXPECT_LE(slots->waitsReturned() - woken, 1) << "step " << i;
    }
    // The watcher has been asleep since the last step, so stop() adds exactly one returned wait.
    // The count is read straight after stop(), which therefore may not return before that wait
    // has.
    const int woken = slots->waitsReturned();
    host->stop();
    EXPECT_EQ(slots->waitsReturned(), woken + 1);  // the cancelled wait
    slots->insertCard("Reader B", kAtr, answerOk);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host->store()->size(), 0u);  // stopped: not watched

    host->start();  // watches again, and sees what came meanwhile
    // The card in Reader B came while nobody watched, so there is no change left to wake for: the
    // new watcher has to look at the slots itself and report the card as the seventh event.
    ASSERT_TRUE(waitForEvents(static_cast<int>(steps.size()) + 1));
    EXPECT_EQ(host->store()->size(), 2u);
    host->stop();
    // The observer refers to this function's locals, while the host belongs to the fixture and
    // lives on after they are gone, so the observer is taken off first.
    host->setCardObserver(nullptr);
}

// Adds a session on a token in Reader A. The session is opened by the test and not in SetUp(), so
// that a test can still change the script before the driver is built.
class SessionTest : public HostTest {
protected:
    void SetUp() override { HostTest::SetUp(); }
    // Each call makes a new driver and host, puts the card in and scans, because createSession()
    // needs the token to be there already. A failure is only noted with EXPECT, as ASSERT cannot
    // be used in a function that returns a value, so callers check the pointer themselves.
    std::shared_ptr<ctk::TokenSession> open()
    {
        makeHost();
        slots->insertCard("Reader A", kAtr, answerOk);
        host->scan();
        ctk::TokenError error;
        auto session = host->createSession("Reader A", &error);
        EXPECT_TRUE(error.empty());
        return session;
    }
    const ctk::TokenKeyAlgorithm sha256{KeyAlgorithm::RSASignatureDigestPKCS1v15SHA256};
    // The algorithm signs a digest, so the tests hand over the 32-byte hash and not the data.
    const Bytes digest = ctktest::sha256({'d', 'a', 't', 'a'});
};

TEST_F(SessionTest, SignatureAfterThePinVerifiesWithThePublishedKey)
{
    auto session = open();
    ASSERT_TRUE(session);
    int asked = 0;
    ctk::TokenError error;
    auto signature = ctk::signWithKey(
        *session, driver->keyObjectId(), sha256, digest,
        [&] {
            ++asked;
            return std::optional<ctk::SecretText>(ctk::secretText("123456"));
        },
        &error);
    ASSERT_TRUE(signature) << error.code;
    EXPECT_EQ(asked, 1);
    // The first item is the key, and its data is the DER public key. The signature is thus checked
    // with what a client finds in the store, not with the identity the driver signs with.
    const auto key = host->store()->list()[0];
    EXPECT_TRUE(ctktest::verifyDigestSignature(key.data, digest, *signature));
    // signData appears twice for one signature: the first attempt is made without a PIN and
    // refused, which leads to beginAuth and finish, and then the same request is repeated. The
    // lists are compared whole, so an extra call, a missing one or another order fails.
    const std::vector<std::string> expected = {
        "createSession", "supportsOperation 2 RSASignatureDigestPKCS1v15SHA256", "signData", "beginAuth 2 1", "finish",
        "signData",      "supportsOperation 2 RSASignatureDigestPKCS1v15SHA256"};
    auto calls = driver->calls();
    calls.erase(calls.begin(), calls.begin() + 1);  // createToken
    EXPECT_EQ(calls, expected);

    // The PIN left the operation once it finished.
    ASSERT_TRUE(driver->lastPinOperation);
    EXPECT_TRUE(driver->lastPinOperation->PIN().empty());
    // One PIN entry per signature: the next signature asks again.
    error = {};
    auto again = ctk::signWithKey(
        *session, driver->keyObjectId(), sha256, digest,
        [&] {
            ++asked;
            return std::optional<ctk::SecretText>(ctk::secretText("123456"));
        },
        &error);
    EXPECT_TRUE(again);
    EXPECT_EQ(asked, 2);
}

TEST_F(SessionTest, ErrorsComeBackWithDomainAndCode)
{
    struct Row {
        const char* what;
        long signError;
        bool finishWithoutError;
        const char* pin;  // null: the user cancels
        Bytes key;        // empty: the published key
        KeyAlgorithm algorithm;
        long code;
        const char* description;
    };
    // The wrong PIN shows that the driver's own description reaches the caller. Where the PIN
    // check fails and leaves no error object, the caller must still get a code, here
    // authentication failed with an empty description. The last row asks for the message form of
    // an algorithm whose digest form the key supports, so the two must not be taken for each
    // other.
    const Row rows[] = {
        {"wrong PIN",
         0,
         false,
         "000000",
         {},
         KeyAlgorithm::RSASignatureDigestPKCS1v15SHA256,
         ctk::TOKEN_ERR_AUTHENTICATION_FAILED,
         "Incorrect PIN"},
        {"cancelled",
         0,
         false,
         nullptr,
         {},
         KeyAlgorithm::RSASignatureDigestPKCS1v15SHA256,
         ctk::TOKEN_ERR_CANCELED_BY_USER,
         ""},
        {"card error",
         ctk::TOKEN_ERR_COMMUNICATION,
         false,
         "123456",
         {},
         KeyAlgorithm::RSASignatureDigestPKCS1v15SHA256,
         ctk::TOKEN_ERR_COMMUNICATION,
         ""},
        {"finish fails without error",
         0,
         true,
         "123456",
         {},
         KeyAlgorithm::RSASignatureDigestPKCS1v15SHA256,
         ctk::TOKEN_ERR_AUTHENTICATION_FAILED,
         ""},
        {"unknown key",
         0,
         false,
         "123456",
         {0x45, 0x09},
         KeyAlgorithm::RSASignatureDigestPKCS1v15SHA256,
         ctk::TOKEN_ERR_OBJECT_NOT_FOUND,
         ""},
        {"unsupported algorithm",
         0,
         false,
         "123456",
         {},
         KeyAlgorithm::RSASignatureMessagePKCS1v15SHA256,
         ctk::TOKEN_ERR_NOT_IMPLEMENTED,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The script has to be set before open(), which builds a new driver from a copy of it; the
        // driver of the previous row would not see the change.
        script.signError = row.signError;
        script.finishWithoutError = row.finishWithoutError;
        auto session = open();
        ASSERT_TRUE(session);
        ctk::TokenError error;
        auto signature = ctk::signWithKey(
            *session, row.key.empty() ? driver->keyObjectId() : row.key, ctk::TokenKeyAlgorithm(row.algorithm), digest,
            [&]() -> std::optional<ctk::SecretText> {
                // No value means that the user cancelled, which is reported differently from a
                // wrong PIN.
                if (!row.pin) return std::nullopt;
                return ctk::secretText(row.pin);
            },
            &error);
        EXPECT_FALSE(signature);
        EXPECT_EQ(error.domain, ctk::kTokenErrorDomain);
        EXPECT_EQ(error.code, row.code);
        EXPECT_EQ(error.description, row.description);
        // Without this, makeHost() would build the next host while the old one still used the same
        // slots, because assigning to a unique_ptr frees the old object only once the new one
        // exists. The session is still in scope and outlives its host until the end of the turn.
        host.reset();
    }
}

TEST_F(SessionTest, DirectCallsAndTheDefaults)
{
    auto session = open();
    ctk::TokenError error;
    // A session called directly does not ask for a PIN. It refuses with the authentication-needed
    // code, and it is signWithKey() that answers this with a PIN entry and a second attempt.
    EXPECT_FALSE(session->signData(digest, driver->keyObjectId(), sha256, &error));
    EXPECT_EQ(error.code, ctk::TOKEN_ERR_AUTHENTICATION_NEEDED);
    error = {};
    EXPECT_FALSE(session->decryptData({1, 2}, driver->keyObjectId(),
                                      ctk::TokenKeyAlgorithm(KeyAlgorithm::RSAEncryptionPKCS1), &error));
    EXPECT_EQ(error.code, ctk::TOKEN_ERR_AUTHENTICATION_NEEDED);
    EXPECT_EQ(error.description, "Authentication required!");

    error = {};
    // Reader B exists but holds no card, so the error speaks of a missing token.
    EXPECT_FALSE(host->createSession("Reader B", &error));
    EXPECT_EQ(error.code, ctk::TOKEN_ERR_TOKEN_NOT_FOUND);

    // A token and a session that implement nothing refuse everything.
    auto token = std::make_shared<ctk::SmartCardToken>(nullptr, Bytes{}, "plain", driver);
    error = {};
    EXPECT_FALSE(token->createSession(&error));
    EXPECT_EQ(error.code, ctk::TOKEN_ERR_NOT_IMPLEMENTED);
    // The base class is used directly, with no driver's subclass in between, so the checks below
    // meet its default answers.
    ctk::TokenSession plain(token);
    const ctk::TokenKeyAlgorithm ecdh(KeyAlgorithm::ECDHKeyExchangeStandard);
    EXPECT_FALSE(plain.supportsOperation(ctk::OPERATION_SIGN_DATA, {1}, sha256));
    // run() tells whether the call gave a result. It folds a pointer and several optional types
    // into one bool, so that a single loop can check the four operations.
    struct Call {
        const char* what;
        std::function<bool(ctk::TokenError*)> run;
    };
    const Call calls[] = {
        {"beginAuth", [&](ctk::TokenError* e) { return plain.beginAuth(2, true, e) != nullptr; }},
        {"signData", [&](ctk::TokenError* e) { return plain.signData({1}, {1}, sha256, e).has_value(); }},
        {"decryptData", [&](ctk::TokenError* e) { return plain.decryptData({1}, {1}, sha256, e).has_value(); }},
        {"performKeyExchange",
         [&](ctk::TokenError* e) { return plain.performKeyExchange({1}, {1}, ecdh, {}, e).has_value(); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.what);
        // A fresh error object for each call, so that a code left by the previous one cannot pass
        // for this one's.
        ctk::TokenError e;
        EXPECT_FALSE(call.run(&e));
        EXPECT_EQ(e.domain, ctk::kTokenErrorDomain);
        EXPECT_EQ(e.code, ctk::TOKEN_ERR_NOT_IMPLEMENTED);
        EXPECT_FALSE(call.run(nullptr));  // no error pointer: no crash
    }
}

}  // namespace
