// The module over pcscd with a virtual ZARN card in each of the rig's four readers:
// C_Initialize reads the cards side by side (a thread per reader), and what it lists
// must be what reading them one after another lists (the same slot IDs, each token
// with its own card's serial number and its container's label and flags), in every
// run of a repeated initialisation and after a card went between two runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "paths/paths.h"
#include "pcsc_client.h"
#include "pkcs11.h"
#include "plugged_card.h"
#include "testkit.h"
#include "vcard.h"
#include "vpcd.h"
#include "zarn.h"

namespace {

namespace zarn = vcard::zarn;

constexpr size_t kCards = 4;
constexpr size_t kTokensPerCard = 3;  // "PIN Auth", "PIN Non-Qualified", "PIN Qualified"

struct Token {
    std::string reader;
    std::string label;
    std::string serial;
    CK_FLAGS flags = 0;
    bool operator==(const Token& other) const
    {
        return reader == other.reader && label == other.label && serial == other.serial && flags == other.flags;
    }
};

std::string text(const CK_UTF8CHAR* field, size_t size)
{
    std::string s(reinterpret_cast<const char*>(field), size);
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// C_Initialize (with `args`), every token of C_GetSlotList(TRUE) with its information,
// C_Finalize. The slot IDs are the map's keys.
std::map<CK_SLOT_ID, Token> listOnce(CK_C_INITIALIZE_ARGS* args)
{
    std::map<CK_SLOT_ID, Token> out;
    EXPECT_EQ(PKCS11::C_Initialize(args), CKR_OK);
    CK_ULONG count = 0;
    EXPECT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> slots(count);
    if (count != 0) EXPECT_EQ(PKCS11::C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
    slots.resize(count);
    for (CK_SLOT_ID id : slots) {
        CK_TOKEN_INFO info;
        EXPECT_EQ(PKCS11::C_GetTokenInfo(id, &info), CKR_OK) << "slot " << id;
        const auto slot = PKCS11::getSlotData(id);
        out[id] = {slot && slot->driver ? slot->driver->readerName() : std::string(),
                   text(info.label, sizeof(info.label)), text(info.serialNumber, sizeof(info.serialNumber)),
                   info.flags};
    }
    EXPECT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
    return out;
}

class SeveralCards : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = testkit::useFreshRoot("kelvanor-p11-multicard");
        for (size_t i = 0; i < kCards; ++i) {
            const uint16_t port = static_cast<uint16_t>(vcard::kFirstVpcdPort + i);
            readers.push_back(rig::readerForPort(port));
            ASSERT_FALSE(readers.back().empty()) << "no rig reader for port " << port;
            // Each card its own serial number, so a token shown with another card's is seen.
            zarn::Config config;
            config.serial = testkit::hex("4B5600000000010" + std::to_string(i));
            cards.push_back(std::make_unique<PluggedCard>(config, "KELVANOR_TOVU", port));
            ASSERT_TRUE(cards.back()->plugIn(readers.back())) << readers.back() << ": " << cards.back()->state;
            serials.push_back("4B5600000000010" + std::to_string(i));
        }
    }
    void TearDown() override
    {
        for (size_t i = 0; i < cards.size(); ++i) cards[i]->pullOut(readers[i]);
        kelvanor::paths::setRoot("");
    }

    // Every listed token belongs to one of the cards, with that card's serial number,
    // and each card in `present` shows its three tokens.
    void expectTokensOf(const std::map<CK_SLOT_ID, Token>& listed, const std::vector<size_t>& present)
    {
        ASSERT_EQ(listed.size(), present.size() * kTokensPerCard);
        for (size_t i : present) {
            std::vector<std::string> labels;
            for (const auto& entry : listed) {
                if (entry.second.reader != readers[i]) continue;
                EXPECT_EQ(entry.second.serial.substr(0, serials[i].size()), serials[i])
                    << "slot " << entry.first << " of " << readers[i] << " shows another card's serial";
                EXPECT_TRUE(entry.second.flags & CKF_TOKEN_INITIALIZED) << "slot " << entry.first;
                EXPECT_TRUE(entry.second.flags & CKF_LOGIN_REQUIRED) << "slot " << entry.first;
                labels.push_back(entry.second.label);
            }
            ASSERT_EQ(labels.size(), kTokensPerCard) << readers[i];
            std::sort(labels.begin(), labels.end());
            EXPECT_NE(labels[0], labels[1]);
            EXPECT_NE(labels[1], labels[2]);
        }
    }

    std::string root;
    std::vector<std::string> readers;
    std::vector<std::string> serials;
    std::vector<std::unique_ptr<PluggedCard>> cards;
};

TEST_F(SeveralCards, ReadAtOnceTheyListAsReadInTurn)
{
    // One after another: a caller that lets the library start no threads of its own.
    CK_C_INITIALIZE_ARGS noThreads{};
    noThreads.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK;
    const auto inTurn = listOnce(&noThreads);
    {
        SCOPED_TRACE("read in turn");
        expectTokensOf(inTurn, {0, 1, 2, 3});
    }
    // Side by side, several times over (a race shows as a run that differs).
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("read at once, run " + std::to_string(run));
        const auto atOnce = listOnce(nullptr);
        expectTokensOf(atOnce, {0, 1, 2, 3});
        EXPECT_TRUE(atOnce == inTurn);
    }
}

// While the first reader's card answers nothing (its lock held), the cards of the other
// vpcd driver (readers 2 and 3: pcscd serialises the slots of one driver) are read to
// their PIN states; once it answers, the listing is whole. Read in turn, the first
// card would hold every other up.
TEST_F(SeveralCards, ACardThatHasNotAnsweredYetHoldsUpNoOtherReader)
{
    for (auto& c : cards) c->card.clearHistory();
    const auto pinStatesAsked = [&](size_t i) {
        size_t verifies = 0;
        for (const vcard::Exchange& e : cards[i]->card.history()) {
            const auto parsed = vcard::Command::parse(e.command);
            if (parsed && parsed->ins == 0x20 && !e.response.empty()) ++verifies;
        }
        return verifies >= 5;
    };
    std::map<CK_SLOT_ID, Token> listed;
    std::thread lister;
    bool othersRead = false;
    {
        auto held = cards[0]->card.lock();
        lister = std::thread([&] { listed = listOnce(nullptr); });
        for (int i = 0; i < 600 && !othersRead; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            othersRead = pinStatesAsked(2) && pinStatesAsked(3);
        }
    }
    lister.join();
    EXPECT_TRUE(othersRead) << "the cards of readers 2 and 3 waited for the first reader's";
    expectTokensOf(listed, {0, 1, 2, 3});
}

TEST_F(SeveralCards, ACardThatWentIsNotListedAndTheOthersAre)
{
    const auto before = listOnce(nullptr);
    expectTokensOf(before, {0, 1, 2, 3});
    ASSERT_TRUE(cards[1]->pullOut(readers[1])) << cards[1]->state;
    const auto after = listOnce(nullptr);
    expectTokensOf(after, {0, 2, 3});
    // Each token left shows what it showed before but its slot ID, which may move (the
    // readers with a token take the first blocks) and which its label ends with.
    const auto container = [](const std::string& label) { return label.substr(0, label.rfind(" #")); };
    for (const auto& entry : after) {
        const Token& now = entry.second;
        const auto same = std::find_if(before.begin(), before.end(), [&](const auto& old) {
            return old.second.reader == now.reader && container(old.second.label) == container(now.label);
        });
        ASSERT_NE(same, before.end()) << now.reader << " " << now.label;
        EXPECT_EQ(same->second.serial, now.serial) << now.label;
        EXPECT_EQ(same->second.flags, now.flags) << now.label;
    }
}

}  // namespace
