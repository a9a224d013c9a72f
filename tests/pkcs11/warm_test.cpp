// The module over pcscd with the card-state store of the monitor (a stand-in on a
// private session bus): a process that lists a card the store knows asks the card only
// for its serial number and opens the card's channel with the first operation that
// needs it. What the store holds is taken only for the card it was read from, only
// once the monitor has read the card, and a PIN count from it is shown, never obeyed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "cache_service.h"
#include "child_process.h"
#include "Reader/readerpcsc.h"
#include "paths/paths.h"
#include "pcsc_counter.h"
#include "pkcs11.h"
#include "plugged_card.h"
#include "testkit.h"

namespace {

namespace zarn = vcard::zarn;
using bytes = std::vector<unsigned char>;

// What one C_GetTokenInfo showed.
struct Shown {
    std::string label, serial;
    CK_FLAGS flags = 0;
    bool operator==(const Shown& o) const { return label == o.label && serial == o.serial && flags == o.flags; }
};

std::string field(const CK_UTF8CHAR* text, size_t size)
{
    std::string s(reinterpret_cast<const char*>(text), size);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

class WarmListing : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The module's PC/SC calls go through the counting stand-in of libpcsclite.
        MW_ReaderPCSC::setLibraryPath(PCSC_COUNTER_LIBRARY);
        root = testkit::useFreshRoot("kelvanor-p11-warm");
        reader = rig::readerForPort(kPort);
        ASSERT_FALSE(reader.empty());
        service = std::make_unique<TestCacheService>();
        ASSERT_TRUE(service->ready());
        // The monitor has read the card, as it does once a card is in.
        service->put(reader, "CARD_IS_READ", "1");
        card = std::make_unique<PluggedCard>(config);
        ASSERT_TRUE(card->plugIn(reader));
    }
    void TearDown() override
    {
        PKCS11::C_Finalize(nullptr);
        if (card) card->pullOut(reader);
        // The next test's store is another one: the module agrees a key with it anew.
        MW_Cache::release();
        service.reset();
        kelvanor::paths::setRoot("");
    }

    // One process's listing of the test reader: C_Initialize, the slot list and every
    // token's information; the module stays initialised.
    std::vector<Shown> list()
    {
        EXPECT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
        CK_ULONG n = 0;
        EXPECT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        std::vector<CK_SLOT_ID> slots(n);
        EXPECT_EQ(PKCS11::C_GetSlotList(CK_TRUE, slots.data(), &n), CKR_OK);
        std::vector<Shown> out;
        for (CK_SLOT_ID id : slots) {
            CK_TOKEN_INFO info;
            if (PKCS11::C_GetTokenInfo(id, &info) != CKR_OK) continue;
            out.push_back(
                {field(info.label, sizeof info.label), field(info.serialNumber, sizeof info.serialNumber), info.flags});
        }
        return out;
    }
    // A process that listed the card and went: its files and PIN states are in the store.
    void coldProcess()
    {
        ASSERT_FALSE(list().empty());
        ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
        ASSERT_TRUE(MW_Cache::flushLater(std::chrono::seconds(5)));
    }
    // The store's ids of the cards whose "PIN Auth" count it holds, once there are
    // `count` of them (the module writes PIN states after the operation, queued), or
    // after 5 s.
    std::vector<std::string> cardsWithTries(size_t count)
    {
        EXPECT_TRUE(MW_Cache::flushLater(std::chrono::seconds(5)));
        std::vector<std::string> ids = service->readersWith("TRIES1");
        for (int i = 0; i < 50 && ids.size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ids = service->readersWith("TRIES1");
        }
        return ids;
    }
    CK_SLOT_ID slotOf(const std::string& label) { return slotOfContainer(reader, label); }
    CK_RV openAuth(CK_SESSION_HANDLE& h)
    {
        const CK_SLOT_ID slot = slotOf("PIN Auth");
        if (slot == ~CK_SLOT_ID(0)) return CKR_SLOT_ID_INVALID;
        return PKCS11::C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    }
    CK_RV loginOn(CK_SESSION_HANDLE h) { return loginOn(h, config.pinAuth); }
    CK_RV loginOn(CK_SESSION_HANDLE h, std::string pin)
    {
        return PKCS11::C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    }
    CK_RV login(CK_SESSION_HANDLE& h)
    {
        const CK_RV rv = openAuth(h);
        return rv == CKR_OK ? loginOn(h) : rv;
    }
    CK_FLAGS authFlags()
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(PKCS11::C_GetTokenInfo(slotOf("PIN Auth"), &info), CKR_OK);
        return info.flags;
    }
    // The commands the card got since the last clear.
    std::vector<vcard::Command> commands(const PluggedCard& c)
    {
        std::vector<vcard::Command> out;
        for (const vcard::Exchange& e : c.card.history())
            if (auto parsed = vcard::Command::parse(e.command)) out.push_back(*parsed);
        return out;
    }
    static bool has(const std::vector<vcard::Command>& sent, uint8_t ins)
    {
        return std::any_of(sent.begin(), sent.end(), [&](const vcard::Command& c) { return c.ins == ins; });
    }
    static int protectedReads(const std::vector<vcard::Command>& sent)
    {
        return static_cast<int>(std::count_if(sent.begin(), sent.end(), [](const vcard::Command& c) {
            return c.secureMessaging() && (c.ins == 0xB0 || c.ins == 0xB1);
        }));
    }
    // The whole way to a login: the CAN read, PACE, then the PIN under the channel.
    void expectChannelThenPin(const std::vector<vcard::Command>& sent)
    {
        auto canSelect = std::find_if(sent.begin(), sent.end(), [](const vcard::Command& c) {
            return c.ins == 0xA4 && !c.secureMessaging() && c.data == testkit::hex("2F 02");
        });
        EXPECT_NE(canSelect, sent.end()) << "the CAN was not read";
        auto pace = std::find_if(canSelect, sent.end(), [](const vcard::Command& c) { return c.ins == 0x86; });
        ASSERT_NE(pace, sent.end()) << "no PACE";
        auto pin = std::find_if(pace, sent.end(),
                                [](const vcard::Command& c) { return c.ins == 0x20 && c.secureMessaging(); });
        EXPECT_NE(pin, sent.end()) << "no VERIFY under the channel";
        EXPECT_TRUE(card->side->objects().verified(zarn::PIN_AUTH));
    }

    zarn::Config config;
    std::string root, reader;
    std::unique_ptr<TestCacheService> service;
    std::unique_ptr<PluggedCard> card;
};

// The serial number (SELECT MF, SELECT its file, READ BINARY, no channel) and nothing
// else; a login then opens the channel the listing did not need.
TEST_F(WarmListing, ASecondProcessAsksTheCardOnlyForItsSerial)
{
    const std::vector<Shown> cold = list();
    ASSERT_EQ(cold.size(), 3u);
    ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);

    card->card.clearHistory();
    EXPECT_EQ(list(), cold);
    const std::vector<vcard::Command> sent = commands(*card);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].ins, 0xA4);
    EXPECT_EQ(sent[1].data, testkit::hex("2F 03"));
    EXPECT_EQ(sent[2].ins, 0xB0);
    for (const auto& c : sent) EXPECT_FALSE(c.secureMessaging());
    EXPECT_FALSE(card->side->sessionOpen());

    card->card.clearHistory();
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(login(session), CKR_OK);
    expectChannelThenPin(commands(*card));
}

// A key pair generated without CKA_ID has no certificate; named by its key, its public
// key comes from the store in a warm listing, checked against the key's identifier on the
// card, and the listing asks the card for its serial only. A pair the caller named (an
// identifier that says nothing of the key) has its key read from the card, under the
// channel, as before.
TEST_F(WarmListing, AKeyWithoutACertificateNeedsNoChannelWhenItsIdNamesIt)
{
    struct Row {
        const char* what;
        bytes id;
        bool channel;
    } rows[] = {{"named by its key", {}, false}, {"named by the caller", {0x42}, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_FALSE(list().empty());
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(
            PKCS11::C_OpenSession(slotOf("PIN Auth"), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
        ASSERT_EQ(loginOn(session), CKR_OK);
        CK_MECHANISM generation{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        bytes p256 = testkit::hex("06 08 2A 86 48 CE 3D 03 01 07"), id = row.id;
        CK_BBOOL yes = CK_TRUE;
        std::vector<CK_ATTRIBUTE> pub{{CKA_EC_PARAMS, p256.data(), p256.size()}, {CKA_TOKEN, &yes, 1}};
        std::vector<CK_ATTRIBUTE> priv{{CKA_SIGN, &yes, 1}, {CKA_TOKEN, &yes, 1}};
        if (!id.empty()) priv.push_back({CKA_ID, id.data(), id.size()});
        CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
        ASSERT_EQ(PKCS11::C_GenerateKeyPair(session, &generation, pub.data(), pub.size(), priv.data(), priv.size(),
                                            &pubKey, &privKey),
                  CKR_OK);
        // The point, and the identifier the pair got, as the generating process has them.
        bytes point(256), keyId(64);
        CK_ATTRIBUTE generated[] = {{CKA_EC_POINT, point.data(), point.size()}, {CKA_ID, keyId.data(), keyId.size()}};
        ASSERT_EQ(PKCS11::C_GetAttributeValue(session, pubKey, generated, 2), CKR_OK);
        point.resize(generated[0].ulValueLen);
        keyId.resize(generated[1].ulValueLen);
        ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
        service->put(reader, "CARD_IS_READ", "1");
        ASSERT_NO_FATAL_FAILURE(coldProcess());

        card->card.clearHistory();
        EXPECT_EQ(list().size(), 3u);
        const std::vector<vcard::Command> sent = commands(*card);
        EXPECT_EQ(has(sent, 0x86), row.channel) << sent.size() << " commands";
        if (!row.channel) EXPECT_EQ(sent.size(), 3u) << "the serial number alone";
        // The warm process's key is the generated one.
        ASSERT_EQ(PKCS11::C_OpenSession(slotOf("PIN Auth"), CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        CK_OBJECT_CLASS publicKey = CKO_PUBLIC_KEY;
        CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &publicKey, sizeof publicKey}, {CKA_ID, keyId.data(), keyId.size()}};
        CK_OBJECT_HANDLE found = 0;
        CK_ULONG count = 0;
        ASSERT_EQ(PKCS11::C_FindObjectsInit(session, wanted, 2), CKR_OK);
        ASSERT_EQ(PKCS11::C_FindObjects(session, &found, 1, &count), CKR_OK);
        ASSERT_EQ(PKCS11::C_FindObjectsFinal(session), CKR_OK);
        ASSERT_EQ(count, 1u);
        bytes warmPoint(256);
        CK_ATTRIBUTE shown{CKA_EC_POINT, warmPoint.data(), warmPoint.size()};
        ASSERT_EQ(PKCS11::C_GetAttributeValue(session, found, &shown, 1), CKR_OK);
        warmPoint.resize(shown.ulValueLen);
        EXPECT_EQ(testkit::toHex(warmPoint), testkit::toHex(point));
        TearDown();
        SetUp();
    }
}

// Whatever came between the listing and the first operation that needs the channel, the
// operation gets the whole sequence (CAN, PACE, selection, PIN). A card taken out and
// put back is a new card: the module dropped what the store held of it when it saw it
// go, and reads it again under its channel.
TEST_F(WarmListing, WhatCameBetweenBringsBackTheWholeSequence)
{
    ASSERT_NO_FATAL_FAILURE(coldProcess());
    enum class Event { OtherProgram, Reset, Reinserted, Finalized };
    struct Row {
        const char* what;
        Event event;
    } rows[] = {{"another program's commands", Event::OtherProgram},
                {"a reset by another program", Event::Reset},
                {"the card taken out and put back", Event::Reinserted},
                {"C_Finalize and C_Initialize", Event::Finalized}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_FALSE(list().empty());
        card->card.clearHistory();
        switch (row.event) {
            case Event::OtherProgram:
            case Event::Reset: {
                rig::Connection other;
                ASSERT_EQ(other.connect(reader), SCARD_S_SUCCESS);
                bytes answer;
                ASSERT_EQ(other.transmit(testkit::hex("00 A4 04 0C 0A A0 00 4B 45 4C 56 41 4E 4F 52"), answer),
                          SCARD_S_SUCCESS);
                ASSERT_EQ(other.disconnect(row.event == Event::Reset ? SCARD_RESET_CARD : SCARD_LEAVE_CARD),
                          SCARD_S_SUCCESS);
                break;
            }
            case Event::Reinserted: {
                ASSERT_TRUE(card->pullOut(reader));
                ASSERT_TRUE(card->plugIn(reader));
                CK_ULONG n = 0;
                ASSERT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
                ASSERT_NE(slotOf("PIN Auth"), ~CK_SLOT_ID(0));
                const std::vector<vcard::Command> sent = commands(*card);
                EXPECT_TRUE(has(sent, 0x86));
                EXPECT_GT(protectedReads(sent), 0);
                card->card.clearHistory();
                break;
            }
            case Event::Finalized:
                ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
                ASSERT_FALSE(list().empty());
                ASSERT_EQ(commands(*card).size(), 3u);
                break;
        }
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(login(session), CKR_OK);
        if (row.event == Event::Reinserted)
            EXPECT_TRUE(card->side->objects().verified(zarn::PIN_AUTH));
        else
            expectChannelThenPin(commands(*card));
        ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
        cardsWithTries(1);
    }
}

// Another card of the same model in the same reader, with the first one's entries
// still in the store and the monitor not having noticed the swap: its own serial, its
// own files read from the card under its own channel.
TEST_F(WarmListing, ASwappedCardNeverGetsTheOldCardsEntries)
{
    ASSERT_NO_FATAL_FAILURE(coldProcess());
    const std::vector<std::string> before = cardsWithTries(1);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_TRUE(card->pullOut(reader));
    zarn::Config swapped = config;
    swapped.serial = testkit::hex("4B56000000000002");
    card = std::make_unique<PluggedCard>(swapped);
    ASSERT_TRUE(card->plugIn(reader));

    const std::vector<Shown> shown = list();
    ASSERT_FALSE(shown.empty());
    for (const Shown& s : shown) EXPECT_EQ(s.serial, "4B56000000000002");
    const std::vector<vcard::Command> sent = commands(*card);
    EXPECT_TRUE(has(sent, 0x86)) << "no channel for the new card's files";
    EXPECT_GT(protectedReads(sent), 0) << "the new card's files came from the store";
    const std::vector<std::string> after = cardsWithTries(2);
    ASSERT_EQ(after.size(), 2u) << "the new card's states are kept apart from the old one's";
    EXPECT_EQ(std::count(after.begin(), after.end(), before[0]), 1);
}

// The card goes between the listing and the login: the login that would open the
// channel says so as one does when the card goes after its channel was opened.
TEST_F(WarmListing, ACardGoneBeforeItsChannelOpensIsToldAsAnyRemoval)
{
    ASSERT_NO_FATAL_FAILURE(coldProcess());
    CK_RV rv[2] = {CKR_OK, CKR_OK};
    for (int opened = 0; opened < 2; ++opened) {
        SCOPED_TRACE(opened ? "channel opened before" : "channel deferred");
        ASSERT_FALSE(list().empty());
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(openAuth(h), CKR_OK);
        if (opened) {
            ASSERT_EQ(loginOn(h), CKR_OK);
            ASSERT_EQ(PKCS11::C_Logout(h), CKR_OK);
        }
        ASSERT_TRUE(card->pullOut(reader));
        rv[opened] = loginOn(h);
        ASSERT_TRUE(card->plugIn(reader));
        ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
        cardsWithTries(1);
    }
    EXPECT_NE(rv[0], CKR_OK);
    EXPECT_EQ(rv[0], rv[1]);
}

// Entries of a card the monitor has not marked as read are not trusted: the channel is
// opened at once, as without a store.
TEST_F(WarmListing, ACardTheMonitorHasNotReadGetsItsChannelAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(coldProcess());
    service->forget(reader, "CARD_IS_READ");
    card->card.clearHistory();
    ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_TRUE(has(commands(*card), 0x86));
}

// A PIN count in the store that the card does not hold any more (another program's
// write the store missed) is what the token shows; the login still asks the card, and
// the card's answer replaces it.
TEST_F(WarmListing, AStalePinCountIsShownButTheLoginAsksTheCard)
{
    ASSERT_NO_FATAL_FAILURE(coldProcess());
    const std::vector<std::string> ids = cardsWithTries(1);
    ASSERT_EQ(ids.size(), 1u);
    const std::string cardTries = service->value(ids[0], "TRIES1");
    struct Row {
        char tries;
        CK_FLAGS shown;
    } rows[] = {{1, CKF_USER_PIN_FINAL_TRY}, {0, CKF_USER_PIN_LOCKED}};
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.tries));
        service->put(ids[0], "TRIES1", std::string(1, row.tries));
        ASSERT_FALSE(list().empty());
        EXPECT_NE(authFlags() & row.shown, 0u);
        card->card.clearHistory();
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(login(session), CKR_OK);
        expectChannelThenPin(commands(*card));
        EXPECT_EQ(authFlags() & (CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), 0u);
        ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
        ASSERT_TRUE(MW_Cache::flushLater(std::chrono::seconds(5)));
        for (int i = 0; i < 50 && service->value(ids[0], "TRIES1") != cardTries; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(service->value(ids[0], "TRIES1"), cardTries);
    }
}

// The store's requests of a warm listing as pkcs11-tool -L makes it (C_Initialize, the
// slot list twice, every token's information), the PIN and PUK states by item. Each
// token's information takes the states the listing read a moment before.
TEST_F(WarmListing, TokenInformationTakesThePinStatesTheListingJustRead)
{
    ASSERT_NO_FATAL_FAILURE(coldProcess());
    const size_t before = service->requests().size();
    ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> slots(n);
    ASSERT_EQ(PKCS11::C_GetSlotList(CK_TRUE, slots.data(), &n), CKR_OK);
    ASSERT_EQ(n, 3u);
    const size_t listed = service->requests().size();
    std::vector<CK_FLAGS> shown;
    for (CK_SLOT_ID id : slots) {
        CK_TOKEN_INFO info{};
        ASSERT_EQ(PKCS11::C_GetTokenInfo(id, &info), CKR_OK);
        shown.push_back(info.flags);
    }
    const std::vector<std::string> all = service->requests();
    std::printf("warm listing: %zu store requests, %zu of them by C_GetTokenInfo\n", all.size() - before,
                all.size() - listed);
    EXPECT_EQ(all.size(), listed) << "C_GetTokenInfo asked the store again";
    for (CK_FLAGS flags : shown) EXPECT_EQ(flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED), 0u);
}

// The first showing of a token after the slot list takes the PIN states the listing
// read; what it kept ends with the next showing of the same token, a command this
// process sends the card, C_Finalize, and in a forked process: the count another
// process's wrong PIN left in the store is what the token shows then.
TEST_F(WarmListing, KeptPinStatesEndBeforeTheNextShowing)
{
    ASSERT_NO_FATAL_FAILURE(coldProcess());
    const std::vector<std::string> ids = cardsWithTries(1);
    ASSERT_EQ(ids.size(), 1u);
    const std::string cardTries = service->value(ids[0], "TRIES1");
    enum class Between { Nothing, ShownAgain, CardCommand, Finalized, Forked };
    struct Row {
        const char* what;
        Between between;
        bool storeCountShown;
    } rows[] = {{"nothing: the listing's own state", Between::Nothing, false},
                {"the same token shown again", Between::ShownAgain, true},
                {"a login to another token", Between::CardCommand, true},
                {"C_Finalize and C_Initialize", Between::Finalized, true},
                {"a forked process", Between::Forked, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        service->put(ids[0], "TRIES1", cardTries);
        ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
        CK_ULONG n = 0;
        ASSERT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        const CK_SLOT_ID auth = slotOf("PIN Auth");
        if (row.between == Between::ShownAgain) {
            EXPECT_EQ(authFlags() & CKF_USER_PIN_FINAL_TRY, 0u);
        }
        // Another process's wrong PIN: the store holds one try left.
        service->put(ids[0], "TRIES1", std::string(1, '\x01'));
        switch (row.between) {
            case Between::Nothing:
            case Between::ShownAgain: break;
            case Between::CardCommand: {
                CK_SESSION_HANDLE h = 0;
                ASSERT_EQ(PKCS11::C_OpenSession(slotOf("PIN Non-Qualified"), CKF_SERIAL_SESSION, nullptr, nullptr, &h),
                          CKR_OK);
                ASSERT_EQ(loginOn(h, config.pinNonQualified), CKR_OK);
                break;
            }
            case Between::Finalized:
                ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
                ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
                break;
            case Between::Forked: {
                const int code = p11test::exitCodeWithin(
                    [auth] {
                        if (PKCS11::C_Initialize(nullptr) != CKR_OK) return 10;
                        CK_TOKEN_INFO info{};
                        if (PKCS11::C_GetTokenInfo(auth, &info) != CKR_OK) return 11;
                        return (info.flags & CKF_USER_PIN_FINAL_TRY) ? 0 : 12;
                    },
                    std::chrono::seconds(60));
                EXPECT_EQ(code, 0);
                break;
            }
        }
        if (row.between != Between::Forked) {
            EXPECT_EQ((authFlags() & CKF_USER_PIN_FINAL_TRY) != 0, row.storeCountShown);
        }
        ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
        ASSERT_TRUE(MW_Cache::flushLater(std::chrono::seconds(5)));
    }
}

// A PIN change decides between changing and unblocking on what the card says, not on
// a "blocked" another process left in the store: the old PIN is never spent as the
// PUK (the card's RESET RETRY COUNTER would take it as one).
TEST_F(WarmListing, AStaleBlockedPinIsChangedNotUnblocked)
{
    ASSERT_NO_FATAL_FAILURE(coldProcess());
    const std::vector<std::string> ids = cardsWithTries(1);
    ASSERT_EQ(ids.size(), 1u);
    service->put(ids[0], "TRIES1", std::string(1, '\0'));
    ASSERT_FALSE(list().empty());
    ASSERT_NE(authFlags() & CKF_USER_PIN_LOCKED, 0u);
    const CK_SLOT_ID slot = slotOf("PIN Auth");
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(PKCS11::C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    card->card.clearHistory();
    std::string oldPin = config.pinAuth, newPin = "4321";
    ASSERT_EQ(PKCS11::C_SetPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(oldPin.data()), oldPin.size(),
                               reinterpret_cast<CK_UTF8CHAR_PTR>(newPin.data()), newPin.size()),
              CKR_OK);
    const std::vector<vcard::Command> sent = commands(*card);
    EXPECT_TRUE(has(sent, 0x24)) << "no CHANGE REFERENCE DATA";
    EXPECT_FALSE(has(sent, 0x2C)) << "the old PIN went to the card as the PUK";
    EXPECT_EQ(authFlags() & CKF_USER_PIN_LOCKED, 0u);
    EXPECT_EQ(PKCS11::C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(newPin.data()), newPin.size()), CKR_OK);
}

// The reader service's requests of a warm listing as pkcs11-tool -L makes it, in a
// process of its own (a forked child: the parent's reader contexts stay the parent's):
// each call looks at the readers once at most (one status change query and the reader
// list; presence and event counts come from that look), one PC/SC context polls every
// reader and only the reader with a card has one more for its connection, and no
// reader transaction goes without a command in it.
TEST_F(WarmListing, EachCallOfAListingLooksAtTheReadersOnce)
{
    ASSERT_NO_FATAL_FAILURE(coldProcess());
    PcscCounter& counter = pcscCounter();
    ASSERT_NE(counter.calls, nullptr) << "the counting library was not loaded";
    const std::string report = root + "/requests.txt";
    const int code = p11test::exitCodeWithin(
        [&] {
            FILE* out = std::fopen(report.c_str(), "w");
            if (!out) return 10;
            std::map<std::string, unsigned long> all;
            int calls = 0;
            // One call of the module: its requests are added to the listing's, and
            // those of a call that asked too much are written down.
            const auto counted = [&](const char* what, const std::function<CK_RV()>& call) {
                counter.reset();
                const CK_RV rv = call();
                const auto made = counter.byName();
                for (const auto& entry : made) all[entry.first] += entry.second;
                ++calls;
                const auto of = [&](const char* name) { return made.count(name) ? made.at(name) : 0ul; };
                if (of("SCardGetStatusChange") > 1 || of("SCardListReaders") > 1)
                    std::fprintf(out, "%s looked at the readers more than once: %s\n", what, describe(made).c_str());
                // A question about one slot asks about the readers known already.
                const bool oneSlot =
                    std::strcmp(what, "C_GetSlotInfo") == 0 || std::strcmp(what, "C_GetTokenInfo") == 0;
                if (oneSlot && of("SCardListReaders") > 0)
                    std::fprintf(out, "%s listed the readers again: %s\n", what, describe(made).c_str());
                if (of("SCardBeginTransaction") > of("SCardTransmit"))
                    std::fprintf(out, "%s began a transaction with no command: %s\n", what, describe(made).c_str());
                return rv;
            };
            if (counted("C_Initialize", [] { return PKCS11::C_Initialize(nullptr); }) != CKR_OK) return 11;
            CK_ULONG n = 0;
            if (counted("C_GetSlotList", [&] { return PKCS11::C_GetSlotList(CK_FALSE, nullptr, &n); }) != CKR_OK)
                return 12;
            std::vector<CK_SLOT_ID> slots(n);
            if (counted("C_GetSlotList", [&] { return PKCS11::C_GetSlotList(CK_FALSE, slots.data(), &n); }) != CKR_OK)
                return 12;
            int tokens = 0;
            for (CK_SLOT_ID id : slots) {
                CK_SLOT_INFO slotInfo{};
                if (counted("C_GetSlotInfo", [&] { return PKCS11::C_GetSlotInfo(id, &slotInfo); }) != CKR_OK) return 13;
                if (!(slotInfo.flags & CKF_TOKEN_PRESENT)) continue;
                CK_TOKEN_INFO info{};
                if (counted("C_GetTokenInfo", [&] { return PKCS11::C_GetTokenInfo(id, &info); }) != CKR_OK) return 14;
                ++tokens;
            }
            if (counted("C_Finalize", [] { return PKCS11::C_Finalize(nullptr); }) != CKR_OK) return 15;
            unsigned long requests = 0;
            for (const auto& entry : all) requests += entry.first == "SCardFreeMemory" ? 0 : entry.second;
            std::printf("warm listing of %zu slots: %lu PC/SC requests in %d calls: %s\n", slots.size(), requests,
                        calls, describe(all).c_str());
            std::fflush(stdout);
            if (tokens != 3) std::fprintf(out, "%d tokens listed\n", tokens);
            if (all["SCardEstablishContext"] > 2) std::fprintf(out, "contexts: %s\n", describe(all).c_str());
            // A look is a status change query and the reader list; the card is asked for
            // its serial (3 commands) through one connection.
            if (requests > 3ul * calls + 12) std::fprintf(out, "%lu requests: %s\n", requests, describe(all).c_str());
            std::fclose(out);
            return 0;
        },
        std::chrono::seconds(120));
    ASSERT_EQ(code, 0);
    std::string found;
    if (FILE* in = std::fopen(report.c_str(), "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, in)) found += line;
        std::fclose(in);
    }
    EXPECT_EQ(found, "");
}

// A call looks at the readers afresh, or takes a look that began less than 25 ms before
// it: a card taken out, or taken out and put back, between the slot list and a token's
// information (more than those 25 ms after the list's look) is told there, and the slot
// shows no token; the next slot list shows the card that is in. (pcscd polls the rig's
// reader every 400 ms: a removal just before a poll is seen within a few ms, and one
// within the 25 ms is told a call later.)
TEST_F(WarmListing, ACardGoneBetweenTheSlotListAndTheTokenInformationIsTold)
{
    ASSERT_NO_FATAL_FAILURE(coldProcess());
    for (const bool putBack : {false, true}) {
        SCOPED_TRACE(putBack ? "taken out and put back" : "taken out");
        ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
        CK_ULONG n = 0;
        ASSERT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        const CK_SLOT_ID auth = slotOf("PIN Auth");
        ASSERT_NE(auth, ~CK_SLOT_ID(0));
        ASSERT_TRUE(card->pullOut(reader));
        if (putBack) {
            ASSERT_TRUE(card->plugIn(reader));
        }
        std::this_thread::sleep_for(MW_ReaderPCSC::kLookReuse);
        CK_TOKEN_INFO info{};
        EXPECT_EQ(PKCS11::C_GetTokenInfo(auth, &info), CKR_TOKEN_NOT_PRESENT);
        CK_SLOT_INFO slotInfo{};
        ASSERT_EQ(PKCS11::C_GetSlotInfo(auth, &slotInfo), CKR_OK);
        EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
        if (!putBack) {
            ASSERT_TRUE(card->plugIn(reader));
        }
        ASSERT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        EXPECT_EQ(n, 3u);
        ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
        cardsWithTries(1);
    }
}

}  // namespace
