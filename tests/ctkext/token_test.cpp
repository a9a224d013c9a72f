// The token extension over the in-process virtual ZARN and Sarv cards, each behind an
// in-memory slot of the token host: its utilities and languages, the CAN check with
// its refusals, the published items (labels, ids, constraints, certificates as
// imported), sessions that sign after the PIN (signatures the openssl CLI accepts)
// and refuse without it, and the store emptied and what the token kept wiped when the
// card goes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "ctkext_testutil.h"
#include "factory.h"
#include "harness.h"
#include "paths/paths.h"
#include "sarv.h"
#include "token.h"
#include "token_session.h"
#include "utils.h"
#include "vcard.h"
#include "vcard_reader.h"
#include "zarn.h"

namespace {

namespace ctk = kelvanor::ctk;
using kelvanor::ctkext::Language;
using kelvanor::ctkext::Token;
using kelvanor::ctkext::TokenDriver;
using kelvanor::ctkext::Utils;
using namespace ctkexttest;

// ---- utilities ----------------------------------------------------------------

TEST(Utils, ObjectIdSuffixes)
{
    std::vector<bytes> full;
    for (int s = 1; s <= 255; ++s) full.push_back({0x45, static_cast<uint8_t>(s)});
    // An object with an empty id took 45 as its own (its 69th suffix): 45 is no free id.
    std::vector<bytes> fullAndBare = full;
    fullAndBare.push_back({0x45});
    struct Case {
        const char* what;
        bytes id;
        std::vector<bytes> used;
        bytes expected;
    } cases[] = {
        {"first free", {0x45}, {{0x45, 1}, {0x45, 2}}, {0x45, 3}},
        {"empty id", {}, {}, {0x01}},
        {"all taken", {0x45}, full, {}},
        {"all taken, the bare id too", {0x45}, fullAndBare, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Utils::guidAddSuffix(c.id, c.used), c.expected);
    }
    EXPECT_EQ(Utils::guidRemoveSuffix({0x45, 0x02}), bytes{0x45});
    EXPECT_EQ(Utils::guidRemoveSuffix({0x45}), bytes{});
    EXPECT_EQ(Utils::guidRemoveSuffix({}), bytes{});
}

TEST(Utils, LogFormsAndMd5)
{
    EXPECT_EQ(Utils::md5String("abc"), "003900150983cd24fb0d6963f7d28e17f72");  // RFC 1321 digest of "abc"
    EXPECT_EQ(Utils::md5String(std::string(20, 'r')).substr(0, 3), "020");
    EXPECT_EQ(Utils::md5String(std::string(1000, 'r')).substr(0, 4), "1000");
    EXPECT_EQ(Utils::toHex({1, 2, 3, 4, 5}), " 01020304 05");
    EXPECT_EQ(Utils::toHex({}), "");
    EXPECT_EQ(Utils::toInt({3}), 3);
    EXPECT_EQ(Utils::toInt({}), 0);
    EXPECT_EQ(Utils::toInt({0x01, 0x02, 0x00, 0x80, 0xFF}), static_cast<int>(0x80000201u));
    const char* names[] = {"none", "read", "sign", "decr", "agrm"};
    for (int op = 0; op < 5; ++op) EXPECT_STREQ(Utils::operationName(op), names[op]);
    EXPECT_EQ(Utils::operationName(5), nullptr);
    EXPECT_EQ(Utils::operationName(-1), nullptr);
}

TEST(Utils, EveryReaderHasItsOwnInstanceId)
{
    zarntest::TempDir root;
    kelvanor::paths::setRoot(root.path);
    const std::string data = kelvanor::paths::dataDir();
    const int made = kelvanor::paths::makeSoundFolder(data);
    ASSERT_GE(made, 0);
    close(made);
    const std::string a = Utils::getInstanceId("Reader A", data);
    EXPECT_EQ(a, Utils::md5String("Reader A"));
    EXPECT_NE(a, Utils::getInstanceId("Reader B", data));
    EXPECT_EQ(Utils::getInstanceId("", ""), Utils::md5String("unknown"));
    // The file only adds a prefix: the readers still differ.
    const std::string file = data + "/instance_id.txt";
    const auto write = [](const std::string& path, const char* content) {
        return bool(std::ofstream(path) << content);
    };
    ASSERT_TRUE(write(file, "host-7"));
    EXPECT_EQ(Utils::getInstanceId("Reader A", data), "host-7:" + Utils::md5String("Reader A"));
    EXPECT_NE(Utils::getInstanceId("Reader A", data), Utils::getInstanceId("Reader B", data));
    // Taken only from a regular file of the user's in a sound folder, never waited on.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(Utils::getInstanceId("Reader A", data), a);
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_TRUE(write(root.path + "/elsewhere.txt", "planted"));
    ASSERT_EQ(symlink((root.path + "/elsewhere.txt").c_str(), file.c_str()), 0);
    EXPECT_EQ(Utils::getInstanceId("Reader A", data), a);
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_TRUE(write(file, "host-7"));
    ASSERT_EQ(chmod((root.path + "/.local/share").c_str(), 0777), 0);  // a step others may write
    EXPECT_EQ(Utils::getInstanceId("Reader A", data), a);
    kelvanor::paths::setRoot("");
}

TEST(Languages, OnlyShippedCodesAreTaken)
{
    Language::setDirectory(KELVANOR_CTK_LANGUAGES);
    ASSERT_TRUE(Language::setLanguage(std::string("pl")));
    EXPECT_EQ(Language::localized("Incorrect PIN"), "Niepoprawny PIN");
    EXPECT_EQ(Language::localized("not in any table"), "not in any table");
    for (const char* code : {"../pl", "pl/../pl", "de", "", "/etc/passwd", "PL"}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(Language::setLanguage(std::string(code)));
        EXPECT_EQ(Language::current(), "pl");
        EXPECT_EQ(Language::localized("PIN blocked"), "PIN zablokowany");
    }
    ASSERT_TRUE(Language::setLanguage(std::nullopt));
    EXPECT_EQ(Language::current(), "");
    EXPECT_EQ(Language::localized("Incorrect PIN"), "Incorrect PIN");
}

// A setting the programs stored or sent (a code or a locale's name) is taken by the rule
// the programs show their own texts by: its language part when a table ships for it, the
// system locale's when it has none, Polish otherwise. Every row switches from the other
// language. (The control channel's test runs the same rule under the process's locale.)
TEST(Languages, TheProgramsSettingPicksTheTexts)
{
    Language::setDirectory(KELVANOR_CTK_LANGUAGES);
    const std::string polish = "Odczytywanie danych z karty ...", english = "Reading cards data ...";
    struct Case {
        std::string setting;
        const char* system;
        std::string code;
    } cases[] = {
        {"pl", "en_US", "pl"},
        {"PL", "en_US", "pl"},
        {"en", "pl_PL", "en"},
        {"en-GB", "pl_PL", "en"},
        {"en_US", "pl_PL", "en"},
        {"en_US.UTF-8", "pl_PL", "en"},
        {"de", "en_US", "pl"},  // no table: Polish, as the programs show, not the system's English
        {"", "en_GB", "en"},    // none stored: the system's
        {"", "de_DE", "pl"},
        {"", "C", "pl"},
        {"x-garbage", "en_US", "pl"},
        {"\xff\xfe", "en_US", "pl"},
        {"../../etc/passwd", "en_US", "en"},  // no language part: the system's (no path is built)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("setting \"" + c.setting + "\" under " + c.system);
        ASSERT_TRUE(Language::setLanguage(std::string(c.code == "pl" ? "en" : "pl")));
        const std::string code = Language::choose(c.setting, c.system);
        EXPECT_EQ(code, c.code);
        EXPECT_TRUE(Language::setLanguage(code));
        EXPECT_EQ(Language::localized("Reading cards data ..."), c.code == "pl" ? polish : english);
    }
    ASSERT_TRUE(Language::setLanguage(std::nullopt));
}

// ---- tokens on virtual cards ----------------------------------------------------

class TokenOnVirtualCard : public ::testing::Test, public CardBench {
protected:
    // A contactless ZARN card in `readerName` with a P-256 key of that id in "PIN Auth".
    void zarnWithAuthKey(const std::string& readerName, const bytes& id, Provisioned& p)
    {
        card = std::make_unique<vcard::VirtualCard>("KELVANOR_TOVU_CL");
        zarn = vcard::zarn::install(*card, config);
        attach(readerName);
        provision("(PIN Auth)", config.pinAuth, id, "Auth key", config.can, p);
    }
    std::optional<bytes> sign(ctk::TokenSession& session, const bytes& keyId, const bytes& digest,
                              std::optional<std::string> pin, ctk::TokenError* error)
    {
        return signEs256(session, keyId, digest, std::move(pin), error);
    }
    vcard::zarn::Config config;
    std::shared_ptr<vcard::zarn::ZarnCard> zarn;
};

TEST_F(TokenOnVirtualCard, ContactlessZarnPublishesAfterTheCanAndSignsAfterThePin)
{
    Provisioned p;
    zarnWithAuthKey("Zarn Token Reader CL", {0x4B, 0x01}, p);
    if (HasFatalFailure()) return;

    insert();
    ASSERT_TRUE(token());
    EXPECT_EQ(driver->tokenCount(), 1u);
    EXPECT_TRUE(listed().empty());  // nothing before the CAN

    // CANs that are not exactly six digits are refused before the card sees them.
    const int paceBefore = zarn->paceRuns();
    for (const char* can : {"12345", "1234567", "12a456", "", "123 56"}) {
        SCOPED_TRACE(can);
        EXPECT_EQ(driver->checkCan(reader, can), std::to_string(MW_LIB_ERROR_WRONG_PIN_LENGTH));
    }
    EXPECT_EQ(zarn->paceRuns(), paceBefore);
    EXPECT_TRUE(listed().empty());

    // A wrong CAN is the card's answer; the failed Driver is made anew for the next check.
    EXPECT_EQ(driver->checkCan(reader, "654321"), std::to_string(MW_LIB_ERROR_WRONG_PIN));
    auto failed = token()->driver();
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->lastResult, 0);
    EXPECT_EQ(driver->checkCan(reader, config.can), "SUCCESS_1");
    EXPECT_NE(token()->driver(), failed);
    EXPECT_EQ(driver->checkCan("No Such Reader", config.can), "Token not found");

    // Key, then its certificate; ids with their suffixes; the container number (PIN
    // Auth is the third container) as the sign constraint.
    auto items = listed();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].kind, "key");
    EXPECT_EQ(items[0].objectID, (bytes{0x4B, 0x01, 0x02}));
    EXPECT_EQ(items[0].label, "Auth key");
    EXPECT_EQ(items[0].data, p.publicKey);
    EXPECT_EQ(items[0].capabilities, std::vector<std::string>{"sign"});
    EXPECT_EQ(items[0].constraints, (std::map<std::string, std::string>{{"sign", "03"}}));
    EXPECT_EQ(items[1].kind, "certificate");
    EXPECT_EQ(items[1].objectID, (bytes{0x4B, 0x01, 0x01}));
    EXPECT_EQ(items[1].label, "Auth key certificate");
    EXPECT_EQ(items[1].data, p.certificate);
    EXPECT_EQ(items[0].instanceID, Utils::md5String(reader));

    // Sessions: no signature without the PIN, a wrong PIN refused with its text, one
    // signature per PIN entry, and a PIN of one session does not serve another.
    const bytes keyId = items[0].objectID;
    const bytes digest = zarntest::sha256(text("signed by the token"));
    ctk::TokenError error;
    auto session = host->createSession(reader, &error);
    ASSERT_TRUE(session);
    auto other = host->createSession(reader, &error);
    const ctk::TokenKeyAlgorithm es256(ctk::KeyAlgorithm::ECDSASignatureDigestX962SHA256);
    EXPECT_FALSE(session->signData(digest, keyId, es256, &error));
    EXPECT_EQ(error.code, ctk::TOKEN_ERR_AUTHENTICATION_NEEDED);

    error = {};
    EXPECT_FALSE(sign(*session, keyId, digest, std::string("9999"), &error));
    EXPECT_EQ(error.domain, ctk::kTokenErrorDomain);
    EXPECT_EQ(error.code, ctk::TOKEN_ERR_AUTHENTICATION_FAILED);
    EXPECT_EQ(error.description, "Incorrect PIN");
    Language::setLanguage(std::string("pl"));
    error = {};
    EXPECT_FALSE(sign(*session, keyId, digest, std::string("9999"), &error));
    EXPECT_EQ(error.description, "Niepoprawny PIN");
    Language::setLanguage(std::nullopt);
    error = {};
    EXPECT_FALSE(sign(*session, keyId, digest, std::nullopt, &error));
    EXPECT_EQ(error.code, ctk::TOKEN_ERR_CANCELED_BY_USER);

    error = {};
    auto signature = sign(*session, keyId, digest, config.pinAuth, &error);
    ASSERT_TRUE(signature) << error.code << " " << error.description;
    EXPECT_TRUE(zarntest::opensslAccepts(dir, p.publicKey, digest, *signature, NID_X9_62_prime256v1));
    EXPECT_FALSE(session->signData(digest, keyId, es256, &error));  // the PIN served once
    EXPECT_EQ(error.code, ctk::TOKEN_ERR_AUTHENTICATION_NEEDED);
    error = {};
    auto viaOther = ctk::signWithKey(*session, keyId, es256, digest, {}, &error);
    EXPECT_FALSE(viaOther);
    EXPECT_FALSE(other->signData(digest, keyId, es256, &error));
    EXPECT_EQ(error.code, ctk::TOKEN_ERR_AUTHENTICATION_NEEDED);

    // A key that is not published gives an error object, also after the PIN.
    error = {};
    EXPECT_FALSE(sign(*session, {0x4B, 0x01, 0x07}, digest, config.pinAuth, &error));
    EXPECT_EQ(error.code, ctk::TOKEN_ERR_OBJECT_NOT_FOUND);
    auto op = session->beginAuth(ctk::OPERATION_SIGN_DATA, ctk::TokenConstraint(bytes{0x03}), &error);
    auto* pinOp = dynamic_cast<ctk::TokenSmartCardPINAuthOperation*>(op.get());
    ASSERT_TRUE(pinOp);
    pinOp->setPIN(ctk::secretText(config.pinAuth.c_str()));
    ASSERT_TRUE(op->finish(&error));
    error = {};
    EXPECT_FALSE(session->signData(digest, {0x4B, 0x01, 0x07}, es256, &error));
    EXPECT_EQ(error.code, ctk::TOKEN_ERR_OBJECT_NOT_FOUND);
    // A PIN operation whose constraint names no container fails with an error object.
    for (const bytes& constraint : {bytes{}, bytes{0x00}, bytes{0x06}}) {
        SCOPED_TRACE(constraint.size());
        auto bad = session->beginAuth(ctk::OPERATION_SIGN_DATA, ctk::TokenConstraint(constraint), &error);
        error = {};
        EXPECT_FALSE(bad->finish(&error));
        EXPECT_EQ(error.code, ctk::TOKEN_ERR_OBJECT_NOT_FOUND);
    }
    error = {};
    EXPECT_FALSE(session->decryptData(digest, keyId, es256, &error));
    EXPECT_EQ(error.code, ctk::TOKEN_ERR_AUTHENTICATION_NEEDED);
    EXPECT_EQ(error.description, "Authentication required!");

    // The card goes: the store is emptied.
    slotManager->removeCard(reader);
    host->scan();
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(host->token(reader));
}

// The contact ZARN card keeps its CAN in a file of its own: the token opens the channel
// itself, publishes the card when it comes, and reads it again on a check without a CAN
// (the channel of the earlier reading is closed first).
TEST_F(TokenOnVirtualCard, ContactZarnOpensItsOwnChannelAndIsPublishedWhenItComes)
{
    card = std::make_unique<vcard::VirtualCard>("KELVANOR_TOVU");
    zarn = vcard::zarn::install(*card, config);
    attach("Zarn Token Reader");
    Provisioned p;
    provision("(PIN Auth)", config.pinAuth, {0x4B, 0x02}, "Contact key", config.can, p);
    if (HasFatalFailure()) return;

    insert();
    ASSERT_TRUE(token());
    auto items = listed();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].data, p.publicKey);
    EXPECT_EQ(items[1].data, p.certificate);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(driver->checkCan(reader, ""), "SUCCESS_1");
        EXPECT_EQ(listed().size(), 2u);
    }
}

// What a token keeps after a right CAN (the Driver with the CAN that opens the channel
// again after a reset) ends with its card, however the card goes; the next card in the
// reader is never tried with it, and is asked for its own CAN.
TEST_F(TokenOnVirtualCard, WhatTheTokenKeptOfItsCardEndsWithTheCard)
{
    enum class Gone { Removed, Replaced, ReaderGone, HostStops, DriverStops };
    const struct {
        const char* name;
        Gone how;
    } cases[] = {
        {"card taken out", Gone::Removed},
        {"another card put in", Gone::Replaced},
        {"reader (or pcscd) gone", Gone::ReaderGone},
        {"host stops", Gone::HostStops},
        {"driver stops", Gone::DriverStops},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardBench bench;
        vcard::zarn::Config first;
        first.can = "271828";
        bench.card = std::make_unique<vcard::VirtualCard>("KELVANOR_TOVU_CL");
        auto firstZarn = vcard::zarn::install(*bench.card, first);
        bench.attach("Zarn Token Reader End " + std::to_string(++n));
        bench.insert();
        auto old = bench.token();
        ASSERT_TRUE(old);
        ASSERT_EQ(bench.driver->checkCan(bench.reader, first.can), "SUCCESS_0");
        ASSERT_TRUE(old->driver());

        vcard::zarn::Config second;
        second.can = "314159";
        std::unique_ptr<vcard::VirtualCard> next;
        std::shared_ptr<vcard::zarn::ZarnCard> nextZarn;
        switch (c.how) {
            case Gone::Removed:
                bench.slotManager->removeCard(bench.reader);
                bench.host->scan();
                break;
            case Gone::Replaced:
                // Another card of the same model (the same ATR) in the same reader,
                // between two looks of the host.
                next = std::make_unique<vcard::VirtualCard>("KELVANOR_TOVU_CL");
                nextZarn = vcard::zarn::install(*next, second);
                MW_VCardReader::detach(bench.reader);
                MW_VCardReader::attach(bench.reader, next.get());
                bench.slotManager->insertCard(bench.reader, {0x3B, 0x00}, [](const bytes&) {
                    return bytes{0x6D, 0x00};
                });
                bench.host->scan();
                break;
            case Gone::ReaderGone:
                bench.slotManager->removeSlot(bench.reader);
                bench.host->scan();
                break;
            case Gone::HostStops: bench.host.reset(); break;
            case Gone::DriverStops: bench.driver->stop(); break;
        }
        EXPECT_TRUE(old->ended());
        EXPECT_FALSE(old->driver());
        EXPECT_EQ(old->containerCount(), 0u);
        if (c.how == Gone::Replaced) {
            auto fresh = bench.token();
            ASSERT_TRUE(fresh);
            EXPECT_NE(fresh, old);
            EXPECT_EQ(nextZarn->paceRuns(), 0) << "the other card was tried with the old CAN";
            EXPECT_EQ(bench.host->readerNotes(),
                      (std::vector<std::pair<std::string, std::string>>{{bench.reader, "waiting for a CAN check"}}));
            EXPECT_EQ(bench.driver->checkCan(bench.reader, first.can), std::to_string(MW_LIB_ERROR_WRONG_PIN));
            EXPECT_EQ(bench.driver->checkCan(bench.reader, second.can), "SUCCESS_0");
            EXPECT_EQ(nextZarn->paceRuns(), 2);
        } else if (c.how != Gone::HostStops) {
            // The reader's entry stays (it counts in "tokens"), but it opens no card.
            EXPECT_EQ(bench.driver->tokenCount(), 1u);
            const int runs = firstZarn->paceRuns();
            EXPECT_EQ(bench.driver->checkCan(bench.reader, first.can), "Token not found");
            EXPECT_EQ(firstZarn->paceRuns(), runs);
        }
        bench.host.reset();
        bench.driver.reset();
        if (next) {
            MW_VCardReader::detach(bench.reader);
            MW_VCardReader::attach(bench.reader, bench.card.get());
        }
    }
}

// A CAN check that comes while the card in its reader has no token yet (the host
// reconnects to pcscd after a restart and has not come to the card, which the monitor and
// the CAN application have seen already): it waits for the token while the card is there,
// and answers "Token not found" only when none comes, the card goes or the driver stops.
TEST(CheckBeforeTheToken, WaitsForTheTokenOfTheCardInTheReader)
{
    enum class Meanwhile { HostMeetsTheCard, CardGoes, DriverStops, Nothing };
    const struct {
        const char* name;
        Meanwhile what;
        const char* result;
    } cases[] = {
        {"the host makes the token", Meanwhile::HostMeetsTheCard, "SUCCESS_0"},
        {"the card is taken out", Meanwhile::CardGoes, "Token not found"},
        {"the driver stops", Meanwhile::DriverStops, "Token not found"},
        {"no token within the wait", Meanwhile::Nothing, "Token not found"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::condition_variable asked;
        int looks = 0;
        std::shared_ptr<ctk::FakeSlotManager> slots;
        CardBench bench([&](TokenDriver::Options& o) {
            o.tokenWait = std::chrono::milliseconds(c.what == Meanwhile::Nothing ? 600 : 20000);
            o.cardInReader = [&](const std::string& reader) {
                const bool there = ctk::slotHoldsCard(*slots, reader, std::chrono::seconds(5));
                std::lock_guard<std::mutex> lock(mutex);
                ++looks;
                asked.notify_all();
                return there;
            };
        });
        slots = bench.slotManager;
        vcard::zarn::Config config;
        bench.card = std::make_unique<vcard::VirtualCard>("KELVANOR_TOVU");
        auto zarn = vcard::zarn::install(*bench.card, config);
        bench.attach("Zarn Late Token Reader " + std::to_string(++n));

        // Read once; then pcscd goes with the reader, and the token ends.
        bench.insert();
        auto old = bench.token();
        ASSERT_TRUE(old);
        bench.slotManager->removeSlot(bench.reader);
        bench.host->scan();
        ASSERT_TRUE(old->ended());
        // An empty reader is answered at once.
        bench.slotManager->addSlot(bench.reader);
        EXPECT_EQ(bench.driver->checkCan(bench.reader, ""), "Token not found");
        EXPECT_EQ(looks, 1);

        // pcscd back with the card in the reader; the host has not looked yet.
        bench.slotManager->insertCard(bench.reader, {0x3B, 0x00}, [](const bytes&) { return bytes{0x6D, 0x00}; });
        auto check = std::async(std::launch::async, [&] { return bench.driver->checkCan(bench.reader, ""); });
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(asked.wait_for(lock, std::chrono::seconds(20), [&] { return looks > 1; }));
        }
        switch (c.what) {
            case Meanwhile::HostMeetsTheCard: bench.host->scan(); break;
            case Meanwhile::CardGoes: bench.slotManager->removeCard(bench.reader); break;
            case Meanwhile::DriverStops: bench.driver->stop(); break;
            case Meanwhile::Nothing: break;
        }
        ASSERT_EQ(check.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(check.get(), c.result);
        if (c.what == Meanwhile::HostMeetsTheCard) EXPECT_NE(bench.token(), old);
        bench.host.reset();
        bench.driver.reset();
    }
}

TEST_F(TokenOnVirtualCard, SupportedAlgorithmsFollowTheContainerRecordsAndTheKey)
{
    Provisioned p;
    zarnWithAuthKey("Zarn Token Reader Algorithms", {0x4B, 0x02}, p);
    if (HasFatalFailure()) return;
    insert();
    ASSERT_EQ(driver->checkCan(reader, config.can), "SUCCESS_1");
    ctk::TokenError error;
    auto session = host->createSession(reader, &error);
    ASSERT_TRUE(session);
    const bytes keyId = {0x4B, 0x02, 0x02};
    using A = ctk::KeyAlgorithm;
    struct Case {
        int operation;
        A algorithm;
        bool supported;
    } cases[] = {
        {ctk::OPERATION_SIGN_DATA, A::ECDSASignatureDigestX962SHA256, true},
        {ctk::OPERATION_SIGN_DATA, A::ECDSASignatureDigestX962SHA384, true},
        {ctk::OPERATION_SIGN_DATA, A::ECDSASignatureDigestX962SHA1, true},
        {ctk::OPERATION_SIGN_DATA, A::ECDSASignatureDigestX962, true},
        // The card's records have no SHA-224 hash bit: not offered.
        {ctk::OPERATION_SIGN_DATA, A::ECDSASignatureDigestX962SHA224, false},
        {ctk::OPERATION_SIGN_DATA, A::ECDSASignatureMessageX962SHA256, false},
        {ctk::OPERATION_SIGN_DATA, A::RSASignatureDigestPKCS1v15SHA256, false},
        {ctk::OPERATION_DECRYPT_DATA, A::ECDSASignatureDigestX962SHA256, false},
        {ctk::OPERATION_PERFORM_KEY_EXCHANGE, A::ECDHKeyExchangeStandard, false},
        {ctk::OPERATION_READ_DATA, A::ECDSASignatureDigestX962SHA256, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ctk::keyAlgorithmName(c.algorithm) + " op " + std::to_string(c.operation));
        EXPECT_EQ(session->supportsOperation(c.operation, keyId, ctk::TokenKeyAlgorithm(c.algorithm)), c.supported);
    }
    EXPECT_FALSE(session->supportsOperation(ctk::OPERATION_SIGN_DATA, {0x4B, 0x02, 0x01},
                                            ctk::TokenKeyAlgorithm(A::ECDSASignatureDigestX962SHA256)));
    // SHA-224 is mapped only because the Driver signs it; the others as the table says.
    EXPECT_EQ(kelvanor::ctkext::signatureAlgorithmFor(ctk::TokenKeyAlgorithm(A::ECDSASignatureDigestX962SHA224)),
              Driver::SIG_ECDSA_SHA224);
    EXPECT_EQ(kelvanor::ctkext::signatureAlgorithmFor(ctk::TokenKeyAlgorithm(A::RSAEncryptionRaw)),
              Driver::SIG_RSA_RAW);
    EXPECT_EQ(kelvanor::ctkext::signatureAlgorithmFor(ctk::TokenKeyAlgorithm(A::RSAEncryptionOAEPSHA256)), 0);
}

TEST_F(TokenOnVirtualCard, EachKeyIsTiedToItsOwnContainer)
{
    Provisioned auth, nq;
    zarnWithAuthKey("Zarn Token Reader Twins", {0x01}, auth);
    if (HasFatalFailure()) return;
    provision("(PIN Non-Qualified)", config.pinNonQualified, {0x02}, "NonQ", config.can, nq);
    if (HasFatalFailure()) return;
    insert();
    ASSERT_EQ(driver->checkCan(reader, config.can), "SUCCESS_2");
    auto items = listed();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].objectID, (bytes{0x01, 0x02}));
    EXPECT_EQ(items[1].objectID, (bytes{0x01, 0x01}));
    EXPECT_EQ(items[2].objectID, (bytes{0x02, 0x02}));
    EXPECT_EQ(items[3].objectID, (bytes{0x02, 0x01}));
    EXPECT_EQ(items[0].constraints.at("sign"), "03");
    EXPECT_EQ(items[2].constraints.at("sign"), "04");

    // The second container's key signs with its own PIN, not with the first one's.
    ctk::TokenError error;
    auto session = host->createSession(reader, &error);
    const bytes digest = zarntest::sha256(text("second container"));
    auto signature = sign(*session, items[2].objectID, digest, config.pinNonQualified, &error);
    ASSERT_TRUE(signature) << error.code << " " << error.description;
    EXPECT_TRUE(zarntest::opensslAccepts(dir, nq.publicKey, digest, *signature, NID_X9_62_prime256v1));
    error = {};
    EXPECT_FALSE(sign(*session, items[2].objectID, digest, config.pinAuth, &error));
    EXPECT_EQ(error.code, ctk::TOKEN_ERR_AUTHENTICATION_FAILED);
}

TEST_F(TokenOnVirtualCard, SarvIsPublishedWhenItComesAndSigns)
{
    card = std::make_unique<vcard::VirtualCard>("KELVANOR_SARV");
    vcard::sarv::Config sarvConfig;
    auto sarv = vcard::sarv::install(*card, sarvConfig);
    attach("Sarv Token Reader");
    Provisioned p;
    provision("", sarvConfig.pin, {0x51}, "Sarv key", "", p);
    if (HasFatalFailure()) return;

    insert();
    auto items = listed();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].objectID, (bytes{0x51, 0x02}));
    EXPECT_EQ(items[1].data, p.certificate);
    EXPECT_EQ(driver->checkCan(reader, ""), "SUCCESS_1");  // no CAN needed: read again

    ctk::TokenError error;
    auto session = host->createSession(reader, &error);
    const bytes digest = zarntest::sha256(text("sarv"));
    auto signature = sign(*session, items[0].objectID, digest, sarvConfig.pin, &error);
    ASSERT_TRUE(signature) << error.code << " " << error.description;
    EXPECT_TRUE(zarntest::opensslAccepts(dir, p.publicKey, digest, *signature, NID_X9_62_prime256v1));

    // Out and in again: the store follows, and the reader keeps one token, the newer one.
    auto first = token();
    slotManager->removeCard(reader);
    host->scan();
    EXPECT_TRUE(listed().empty());
    slotManager->insertCard(reader, {0x3B, 0x00}, [](const bytes&) { return bytes{0x6D, 0x00}; });
    host->scan();
    EXPECT_EQ(listed().size(), 2u);
    EXPECT_EQ(driver->tokenCount(), 1u);
    EXPECT_NE(token(), first);
    EXPECT_EQ(token(), host->token(reader));
}

}  // namespace
