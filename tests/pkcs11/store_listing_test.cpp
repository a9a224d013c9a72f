// The module over pcscd with the monitor's own card-state store (kelvanor-monitor-store,
// a process of its own on this test's session bus): what a warm listing asks of the store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../monitor/child_process.h"
#include "cache.h"
#include "notify/notify.h"
#include "paths/paths.h"
#include "pkcs11.h"
#include "plugged_card.h"
#include "testkit.h"

namespace {

namespace nt = kelvanor::notify;

// The requests that reach the store's channel, as they pass on the bus.
struct Tap {
    explicit Tap(const std::string& name)
    {
        token = nt::observe(name, [this](const nt::Notification&) {
            std::lock_guard<std::mutex> lock(mutex);
            ++seen;
        });
    }
    ~Tap() { nt::remove(token); }
    size_t count()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the tap hears them after the store
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    nt::Token token = 0;
    std::mutex mutex;
    size_t seen = 0;
};

struct Token {
    std::string label, serial;
    CK_FLAGS flags = 0;
    bool operator==(const Token& o) const { return label == o.label && serial == o.serial && flags == o.flags; }
};

class StoreListing : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = testkit::useFreshRoot("kelvanor-p11-store");
        reader = rig::readerForPort(kPort);
        ASSERT_FALSE(reader.empty());
        // The monitor has read the card, as it does once a card is in.
        ASSERT_TRUE(store.start({MONITOR_STORE, "--card-read", reader}));
        ASSERT_TRUE(store.waitFor("ready\n")) << store.seen;
        card = std::make_unique<PluggedCard>(vcard::zarn::Config{});
        ASSERT_TRUE(card->plugIn(reader)) << card->state;
    }
    void TearDown() override
    {
        PKCS11::C_Finalize(nullptr);
        if (card) card->pullOut(reader);
        MW_Cache::release();
        store.stop();
        kelvanor::paths::setRoot("");
    }

    // One process's listing as pkcs11-tool -L makes it: C_Initialize, the slot list
    // (size, then the list), every token's information, C_Finalize. The cache's
    // connection is let go after it, so the next listing agrees a key anew as a new
    // process would.
    std::vector<Token> listing()
    {
        std::vector<Token> out;
        EXPECT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
        CK_ULONG n = 0;
        EXPECT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        std::vector<CK_SLOT_ID> slots(n);
        EXPECT_EQ(PKCS11::C_GetSlotList(CK_TRUE, slots.data(), &n), CKR_OK);
        for (CK_SLOT_ID id : slots) {
            CK_TOKEN_INFO info{};
            EXPECT_EQ(PKCS11::C_GetTokenInfo(id, &info), CKR_OK);
            out.push_back({std::string(reinterpret_cast<char*>(info.label), sizeof info.label),
                           std::string(reinterpret_cast<char*>(info.serialNumber), sizeof info.serialNumber),
                           info.flags});
        }
        EXPECT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
        EXPECT_TRUE(MW_Cache::flushLater(std::chrono::seconds(5)));
        MW_Cache::release();
        return out;
    }

    Child store;
    std::string root, reader;
    std::unique_ptr<PluggedCard> card;
};

// After a first process has put the card's files and PIN states in the store (and named
// the card under the reader), the next listing asks the store once, beside the key
// agreement: what it keeps of the reader (the monitor's mark) and of the reader's card
// come in one answer, and the mark is not asked again when the slot map reads the
// reader's features.
TEST_F(StoreListing, AWarmListingAsksTheStoreOncePerReaderAndCard)
{
    const std::vector<Token> cold = listing();
    ASSERT_EQ(cold.size(), 3u);
    card->card.clearHistory();
    Tap requests("kelvanor_cache");
    const std::vector<Token> warm = listing();
    const size_t asked = requests.count();
    std::printf("warm listing: %zu requests to the store, %zu card commands\n", asked, card->card.history().size());
    EXPECT_EQ(warm, cold);
    EXPECT_LE(asked, 2u) << "a key agreement, the reader's entries with the card's";
    EXPECT_LE(card->card.history().size(), 3u) << "the card is asked for its serial only";
}

// The reader still names the first card when another one is in (the store forgets the
// reader's entries with the monitor's removal event, which this test's store never
// gets): the entries that come with the reader are the first card's, and the listing
// shows the second card as it is, read from the card itself.
TEST_F(StoreListing, AnotherCardInTheReaderIsListedAsItself)
{
    const std::vector<Token> first = listing();
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(listing(), first);
    ASSERT_TRUE(card->pullOut(reader));
    vcard::zarn::Config other;
    other.serial = vcard::hex("4B56000000000002");
    card = std::make_unique<PluggedCard>(other);
    ASSERT_TRUE(card->plugIn(reader)) << card->state;
    const std::vector<Token> second = listing();
    ASSERT_EQ(second.size(), first.size());
    for (size_t i = 0; i < second.size(); ++i) {
        SCOPED_TRACE(second[i].label);
        EXPECT_EQ(second[i].label, first[i].label);
        EXPECT_NE(second[i].serial, first[i].serial);
    }
    EXPECT_GT(card->card.history().size(), 3u) << "the second card's files come from the card";
    // Its own entries are kept from now on: the next listing is a warm one again.
    card->card.clearHistory();
    EXPECT_EQ(listing(), second);
    EXPECT_LE(card->card.history().size(), 3u);
}

}  // namespace
