// The slot map and sessions over a scripted token source, through the module's own members.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "Common/errors.h"
#include "child_process.h"
#include "pkcs11.h"

namespace {

struct ScriptedCard {
    bytes serial;
    std::vector<std::shared_ptr<MW_Container>> containers;
    std::set<const MW_Container*> notActivated;
};

// One reader; its card (if any) is what the test put in.
class ScriptedReader : public MW_PKCS::ReaderAccess {
public:
    explicit ScriptedReader(std::string name) : name_(std::move(name)) {}
    std::string readerName() const override { return name_; }
    long state() override { return card ? MW_LIB_SUCCESS : MW_LIB_ERROR_NO_CARD; }
    long readerFeatures(int& features) override
    {
        if (onFeatures) onFeatures();
        features = card ? MW_PKCS::READER_FEATURE_CARD_PRESENT | cardFeatures : 0;
        features |= pinPad ? MW_PKCS::READER_FEATURE_PINPAD : 0;
        return MW_LIB_SUCCESS;
    }
    long containers(std::vector<std::shared_ptr<MW_Container>>& out, bool) override
    {
        if (!card) return MW_LIB_ERROR_NO_CARD;
        out = card->containers;
        return MW_LIB_SUCCESS;
    }
    bool isActive(const MW_Container& c) override { return !card || !card->notActivated.count(&c); }
    bool connectionFailed() override { return failedConnection; }
    long insertion(unsigned long& count) override
    {
        if (events < 0) return MW_LIB_ERROR_NOT_SUPPORTED;
        if (looksUntilGone > 0 && --looksUntilGone == 0) {
            card.reset();
            ++events;
        }
        if (!card) return MW_LIB_ERROR_NO_CARD;
        count = static_cast<unsigned long>(events);
        return MW_LIB_SUCCESS;
    }

    std::shared_ptr<ScriptedCard> card;
    // The reader's count of card insertions and removals; -1: it keeps none.
    long events = -1;
    // The card goes at the n-th look at the count from now (0: it stays).
    int looksUntilGone = 0;
    // A call of the card connection failed at the reader (ReaderAccess::connectionFailed).
    bool failedConnection = false;
    // Called in every look at the reader's features (under the library lock).
    std::function<void()> onFeatures;
    // Further feature bits while a card is in (CAN wanted, not read yet).
    int cardFeatures = 0;
    bool pinPad = false;

private:
    std::string name_;
};

class ScriptedSource : public MW_PKCS::ReaderSource {
public:
    std::vector<std::string> readers() override
    {
        std::vector<std::string> names;
        for (const auto& r : plugged) names.push_back(r.first);
        return names;
    }
    std::shared_ptr<MW_PKCS::ReaderAccess> open(const std::string& name) override
    {
        {
            std::lock_guard<std::mutex> lock(openedMutex_);
            opened_[name] = std::this_thread::get_id();
        }
        auto found = plugged.find(name);
        return found == plugged.end() ? nullptr : found->second;
    }
    bool readsAtOnce() const override { return atOnce; }
    // As the listing sees it: a card in the reader or not.
    bool mayHoldCard(const std::string& name) override
    {
        auto found = plugged.find(name);
        return found != plugged.end() && found->second->card;
    }
    std::shared_ptr<ScriptedReader> plug(const std::string& name)
    {
        return plugged[name] = std::make_shared<ScriptedReader>(name);
    }
    // The thread that opened the reader last.
    std::thread::id openedOn(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(openedMutex_);
        return opened_[name];
    }
    std::map<std::string, std::shared_ptr<ScriptedReader>> plugged;
    bool atOnce = false;

private:
    std::mutex openedMutex_;
    std::map<std::string, std::thread::id> opened_;
};

std::shared_ptr<MW_Container> container(const std::string& name, const bytes& serial, uint64_t flags = 0)
{
    auto c = std::make_shared<MW_Container>();
    c->name = name;
    c->serialNumber = serial;
    c->flags = flags;
    auto rsa = std::make_shared<MW_Container::mechanism_info>();
    rsa->keyTypes = 0x001;
    rsa->minKeySize = 1024;
    rsa->maxKeySize = 4096;
    rsa->hashFormats = 0x3B;
    rsa->paddings = 0x07;
    rsa->sign = rsa->verify = rsa->generateKeyPair = true;
    c->addMechanism(rsa);
    return c;
}

std::shared_ptr<ScriptedCard> card(const bytes& serial, std::vector<std::pair<std::string, uint64_t>> pins)
{
    auto c = std::make_shared<ScriptedCard>();
    c->serial = serial;
    for (const auto& p : pins) c->containers.push_back(container(p.first, serial, p.second));
    return c;
}

class SlotMapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        source = std::make_shared<ScriptedSource>();
        PKCS11::setReaderSource(source);
        ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override
    {
        PKCS11::C_Finalize(nullptr);
        PKCS11::setReaderSource(nullptr);
    }

    std::vector<CK_SLOT_ID> slots(bool withToken)
    {
        CK_ULONG n = 0;
        EXPECT_EQ(PKCS11::C_GetSlotList(withToken, nullptr, &n), CKR_OK);
        std::vector<CK_SLOT_ID> ids(n);
        if (n) {
            EXPECT_EQ(PKCS11::C_GetSlotList(withToken, ids.data(), &n), CKR_OK);
        }
        ids.resize(n);
        return ids;
    }

    std::shared_ptr<ScriptedSource> source;
};

using Ids = std::vector<CK_SLOT_ID>;

TEST_F(SlotMapTest, ReadersWithoutCardsHaveEmptySlots)
{
    source->plug("Reader A");
    source->plug("Reader B");
    EXPECT_EQ(slots(false), (Ids{0, 10}));
    EXPECT_TRUE(slots(true).empty());
    CK_ULONG n = 0;
    CK_MECHANISM_INFO info;
    EXPECT_EQ(PKCS11::C_GetMechanismList(0, nullptr, &n), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(PKCS11::C_GetMechanismInfo(10, CKM_RSA_PKCS, &info), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(PKCS11::C_GetMechanismList(5, nullptr, &n), CKR_SLOT_ID_INVALID);
}

TEST_F(SlotMapTest, PinContainersAreSlotsPukAndAdminAreNot)
{
    auto reader = source->plug("Reader A");
    reader->card = card(
        {1}, {{"PIN", 0}, {"PUK", MW_Container::FLAG_PUK}, {"Admin", MW_Container::FLAG_ADMIN_PIN}, {"Sign PIN", 0}});
    EXPECT_EQ(slots(true), (Ids{0, 1}));
    EXPECT_EQ(PKCS11::getSlotData(0)->containerLabel, "PIN");
    EXPECT_EQ(PKCS11::getSlotData(1)->containerLabel, "Sign PIN");
    EXPECT_EQ(PKCS11::getSlotData(1)->containerIndex, 3);
    EXPECT_TRUE(PKCS11::getSlotData(0)->tokenChanged);

    // A PUK not activated yet is a slot of its own.
    reader->card->notActivated.insert(reader->card->containers[1].get());
    EXPECT_EQ(slots(true), (Ids{0, 1, 2}));
    EXPECT_EQ(PKCS11::getSlotData(1)->containerLabel, "PUK");
}

TEST_F(SlotMapTest, MechanismListOfAToken)
{
    source->plug("Reader A")->card = card({1}, {{"PIN", 0}});
    ASSERT_EQ(slots(true), (Ids{0}));
    CK_ULONG n = 0;
    ASSERT_EQ(PKCS11::C_GetMechanismList(0, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 10u);
    std::vector<CK_MECHANISM_TYPE> types(n);
    CK_ULONG shortCount = n - 1;
    EXPECT_EQ(PKCS11::C_GetMechanismList(0, types.data(), &shortCount), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortCount, n);
    ASSERT_EQ(PKCS11::C_GetMechanismList(0, types.data(), &n), CKR_OK);
    EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
    for (CK_MECHANISM_TYPE type : types) {
        SCOPED_TRACE(type);
        CK_MECHANISM_INFO info{};
        EXPECT_EQ(PKCS11::C_GetMechanismInfo(0, type, &info), CKR_OK);
        EXPECT_NE(info.flags & CKF_HW, 0u);
    }
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(PKCS11::C_GetMechanismInfo(0, CKM_ECDSA, &info), CKR_MECHANISM_INVALID);
}

TEST_F(SlotMapTest, SlotsStayListedWithoutTokenWhenTheCardGoes)
{
    auto reader = source->plug("Reader A");
    source->plug("Reader B");
    reader->card = card({1}, {{"PIN", 0}, {"Sign PIN", 0}});
    EXPECT_EQ(slots(false), (Ids{0, 1, 10}));
    reader->card.reset();
    EXPECT_EQ(slots(false), (Ids{0, 1, 10}));
    EXPECT_TRUE(slots(true).empty());

    // Reader A unplugged: its IDs stay, and B keeps its own.
    source->plugged.erase("Reader A");
    EXPECT_EQ(slots(false), (Ids{0, 1, 10}));
    source->plug("Reader A")->card = card({1}, {{"PIN", 0}});
    EXPECT_EQ(slots(true), (Ids{0}));
}

TEST_F(SlotMapTest, ASwappedCardGetsNewRecordsTheSameCardKeepsItsOwn)
{
    auto reader = source->plug("Reader A");
    reader->card = card({1}, {{"PIN", 0}});
    ASSERT_EQ(slots(true), (Ids{0}));
    auto first = PKCS11::getSlotData(0);
    first->loginState = CKU_SO;
    first->sessions.push_back(std::make_unique<MW_PKCS::session_data>());
    ASSERT_EQ(first->cachedPin.assign(reinterpret_cast<const unsigned char*>("12345678"), 8), CKR_OK);

    EXPECT_EQ(slots(true), (Ids{0}));
    EXPECT_EQ(PKCS11::getSlotData(0), first) << "same card, same record";

    // Another card with the same container label in the same reader.
    reader->card = card({2}, {{"PIN", 0}});
    EXPECT_EQ(slots(true), (Ids{0}));
    auto second = PKCS11::getSlotData(0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->sessions.empty());
    EXPECT_EQ(second->loginState, -1);
    EXPECT_TRUE(second->cachedPin.empty());
    EXPECT_TRUE(second->tokenChanged);
    // The old record, still held here, kept nothing of its token.
    EXPECT_TRUE(first->sessions.empty());
    EXPECT_EQ(first->loginState, -1);
    EXPECT_TRUE(first->cachedPin.empty());
}

TEST_F(SlotMapTest, FinalizeForgetsTheSlots)
{
    source->plug("Reader B")->card = card({1}, {{"PIN", 0}});
    ASSERT_EQ(slots(true), (Ids{0}));
    ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
    EXPECT_TRUE(PKCS11::slot_map.empty());
    source->plug("Reader A");
    ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(slots(false), (Ids{0, 10}));
}

// ---- sessions ----

CK_STATE stateOf(CK_SESSION_HANDLE h)
{
    CK_SESSION_INFO info{};
    EXPECT_EQ(PKCS11::C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.ulDeviceError, 0u);
    return info.state;
}

TEST_F(SlotMapTest, SessionArgumentsAreCheckedInOrder)
{
    source->plug("Reader A")->card = card({1}, {{"PIN", 0}});
    ASSERT_EQ(slots(true), (Ids{0}));
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(PKCS11::C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // The flag is checked before the slot.
    EXPECT_EQ(PKCS11::C_OpenSession(77, CKF_RW_SESSION, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(PKCS11::C_OpenSession(77, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(PKCS11::C_GetSessionInfo(12345, nullptr), CKR_ARGUMENTS_BAD);
    CK_SESSION_INFO info;
    EXPECT_EQ(PKCS11::C_GetSessionInfo(12345, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(PKCS11::C_CloseSession(12345), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(PKCS11::C_CloseAllSessions(77), CKR_SLOT_ID_INVALID);
}

TEST_F(SlotMapTest, SessionHandlesAreNeverReused)
{
    source->plug("Reader A")->card = card({1}, {{"PIN", 0}, {"Sign PIN", 0}});
    ASSERT_EQ(slots(true), (Ids{0, 1}));
    CK_SESSION_HANDLE a = 0, b = 0, c = 0;
    ASSERT_EQ(PKCS11::C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &a), CKR_OK);
    ASSERT_EQ(PKCS11::C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &b), CKR_OK);
    EXPECT_EQ(b, a + 1);
    CK_SESSION_INFO info{};
    ASSERT_EQ(PKCS11::C_GetSessionInfo(b, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 1u);
    EXPECT_EQ(info.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    EXPECT_EQ(PKCS11::C_CloseSession(a), CKR_OK);
    EXPECT_EQ(PKCS11::C_CloseSession(a), CKR_SESSION_HANDLE_INVALID);

    // The numbering goes on across C_Finalize and C_Initialize.
    ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(slots(true), (Ids{0, 1}));
    EXPECT_EQ(PKCS11::C_GetSessionInfo(b, &info), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(PKCS11::C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &c), CKR_OK);
    EXPECT_GT(c, b);
}

TEST_F(SlotMapTest, SessionStateFollowsTheSlotsLogin)
{
    source->plug("Reader A")->card = card({1}, {{"PIN", 0}});
    ASSERT_EQ(slots(true), (Ids{0}));
    auto slot = PKCS11::getSlotData(0);
    CK_SESSION_HANDLE ro = 0, rw = 0, h = 0;
    ASSERT_EQ(PKCS11::C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
    ASSERT_EQ(PKCS11::C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);

    struct Row {
        long login;
        CK_FLAGS tokenFlags;
        CK_STATE ro, rw;
    } rows[] = {
        {-1, CKF_LOGIN_REQUIRED, CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION},
        {-1, 0, CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS},
        {static_cast<long>(CKU_USER), CKF_LOGIN_REQUIRED, CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS},
        {static_cast<long>(CKU_SO), CKF_LOGIN_REQUIRED, CKS_RW_SO_FUNCTIONS, CKS_RW_SO_FUNCTIONS},
        {static_cast<long>(CKU_ADMIN), CKF_LOGIN_REQUIRED, CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION},
        {static_cast<long>(CKU_ADMIN), 0, CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.login);
        slot->loginState = row.login;
        slot->tokenFlags = row.tokenFlags;
        EXPECT_EQ(stateOf(ro), row.ro);
        EXPECT_EQ(stateOf(rw), row.rw);
    }
    // With the security officer in, only read/write sessions open.
    slot->loginState = CKU_SO;
    EXPECT_EQ(PKCS11::C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);
    EXPECT_EQ(PKCS11::C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
}

TEST_F(SlotMapTest, ClosingTheLastSessionLogsTheSlotOut)
{
    source->plug("Reader A")->card = card({1}, {{"PIN", 0}});
    ASSERT_EQ(slots(true), (Ids{0}));
    auto slot = PKCS11::getSlotData(0);
    CK_SESSION_HANDLE a = 0, b = 0;
    ASSERT_EQ(PKCS11::C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &a), CKR_OK);
    ASSERT_EQ(PKCS11::C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &b), CKR_OK);
    slot->loginState = CKU_SO;
    slot->cachedPin.assign(reinterpret_cast<const unsigned char*>("12"), 2);
    EXPECT_EQ(PKCS11::C_CloseSession(a), CKR_OK);
    EXPECT_EQ(slot->loginState, static_cast<long>(CKU_SO)) << "another session is still open";
    EXPECT_FALSE(slot->cachedPin.empty());
    EXPECT_EQ(PKCS11::C_CloseSession(b), CKR_OK);
    EXPECT_EQ(slot->loginState, -1);
    EXPECT_TRUE(slot->cachedPin.empty()) << "the security officer's PIN goes with the last session";
    EXPECT_EQ(slot->sessionCount, 0u);

    ASSERT_EQ(PKCS11::C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &a), CKR_OK);
    ASSERT_EQ(PKCS11::C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &b), CKR_OK);
    slot->loginState = CKU_USER;
    slot->cachedPin.assign(reinterpret_cast<const unsigned char*>("12"), 2);
    EXPECT_EQ(PKCS11::C_CloseAllSessions(0), CKR_OK);
    EXPECT_EQ(slot->loginState, -1);
    EXPECT_TRUE(slot->cachedPin.empty());
    EXPECT_TRUE(slot->sessions.empty());
    EXPECT_EQ(PKCS11::C_GetSessionInfo(a, nullptr), CKR_ARGUMENTS_BAD);
    CK_SESSION_INFO info;
    EXPECT_EQ(PKCS11::C_GetSessionInfo(b, &info), CKR_SESSION_HANDLE_INVALID);
}

// ---- slot and token information ----

std::shared_ptr<MW_Container> withPin(std::shared_ptr<MW_Container> c, int64_t left = 3, int64_t max = 3)
{
    c->pin = std::make_unique<MW_Container::pin_record>();
    c->pin->triesLeft = left;
    c->pin->maxTries = max;
    c->pin->minLength = 4;
    c->pin->maxLength = 12;
    return c;
}

std::string field(const CK_UTF8CHAR* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::string padded(const std::string& text, size_t n)
{
    return text + std::string(n - text.size(), ' ');
}

TEST_F(SlotMapTest, TokenFlagsFollowTheContainer)
{
    constexpr CK_FLAGS base = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    struct Row {
        const char* what;
        uint64_t flags;
        int64_t pinLeft, pinMax;  // pinMax 0: no PIN record
        int64_t pukLeft, pukMax;  // pukMax 0: no PUK record
        bool generate;
        int features;
        CK_FLAGS expected;
    } rows[] = {
        {"all tries", 0, 3, 3, 0, 0, true, 0, base},
        {"one try used", 0, 2, 3, 0, 0, true, 0, base | CKF_USER_PIN_COUNT_LOW},
        {"last try", 0, 1, 3, 0, 0, true, 0, base | CKF_USER_PIN_FINAL_TRY},
        {"no try left", 0, 0, 3, 0, 0, true, 0, base | CKF_USER_PIN_LOCKED},
        {"single try", 0, 1, 1, 0, 0, true, 0, base | CKF_USER_PIN_FINAL_TRY},
        {"locked before final try", MW_Container::FLAG_LOCKED, 1, 3, 0, 0, true, 0, base | CKF_USER_PIN_LOCKED},
        {"locked before count low", MW_Container::FLAG_LOCKED, 2, 3, 0, 0, true, 0, base | CKF_USER_PIN_LOCKED},
        {"locked single try", 0, 0, 1, 0, 0, true, 0, base | CKF_USER_PIN_LOCKED},
        {"PUK full", 0, 3, 3, 5, 5, true, 0, base},
        {"PUK low", 0, 3, 3, 4, 5, true, 0, base | CKF_SO_PIN_COUNT_LOW},
        {"PUK last", 0, 3, 3, 1, 5, true, 0, base | CKF_SO_PIN_FINAL_TRY},
        {"PUK blocked", 0, 3, 3, 0, 5, true, 0, base | CKF_SO_PIN_LOCKED},
        {"PUK blocked single try", 0, 3, 3, 0, 1, true, 0, base | CKF_SO_PIN_LOCKED},
        {"not activated", MW_Container::FLAG_NOT_ACTIVATED, 3, 3, 0, 0, true, 0,
         CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED},
        {"ZARN activation counts its own tries", MW_Container::FLAG_NOT_ACTIVATED_ZARN, 0, 3, 0, 0, true, 0,
         base | CKF_USER_PIN_TO_BE_CHANGED | CKF_USER_PIN_COUNT_LOW},
        {"unblock by login", MW_PKCS::CONTAINER_FLAG_UNBLOCK_REQUIRED | MW_Container::FLAG_DEFAULT, 3, 3, 0, 0, true, 0,
         CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED},
        {"unblock by change", MW_PKCS::CONTAINER_FLAG_UNBLOCK_REQUIRED, 0, 3, 0, 0, true, 0,
         base | CKF_USER_PIN_TO_BE_CHANGED | CKF_USER_PIN_LOCKED},
        {"Sarv to be activated", MW_Container::FLAG_NOT_ACTIVATED_SARV, 3, 3, 0, 0, true, 0,
         base | CKF_USER_PIN_TO_BE_CHANGED},
        {"empty PIN", MW_Container::FLAG_EMPTY_PIN, 0, 3, 0, 0, true, 0,
         CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED},
        {"no PIN record", 0, 0, 0, 0, 0, true, 0, CKF_TOKEN_INITIALIZED},
        {"PIN pad", 0, 3, 3, 0, 0, true, MW_PKCS::READER_FEATURE_PINPAD, base | CKF_PROTECTED_AUTHENTICATION_PATH},
        {"no key generation", 0, 3, 3, 0, 0, false, 0, base | CKF_WRITE_PROTECTED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto c = container("PIN", {1}, row.flags);
        if (!row.generate) c->mechanisms.front()->generateKeyPair = false;
        if (row.pinMax) {
            withPin(c, row.pinLeft, row.pinMax);
            c->pin->transportTriesLeft = 2;
            c->pin->transportMaxTries = 3;
        }
        MW_Container::pin_record puk;
        puk.triesLeft = row.pukLeft;
        puk.maxTries = row.pukMax;
        if (row.pukMax) c->puk = &puk;
        EXPECT_EQ(MW_PKCS::tokenFlagsOf(*c, row.features), row.expected);
    }
}

TEST_F(SlotMapTest, TokenInfoOfAContainerSlot)
{
    auto reader = source->plug("Reader A");
    reader->card = card({0x4B, 0x0A, 0xFF}, {{"PIN", 0}, {"A label of thirty bytes, long.", 0}});
    for (auto& c : reader->card->containers) withPin(c, 2, 3);
    reader->card->containers[0]->manufacturer = "ZARN";
    reader->card->containers[0]->model = "Tovu";
    reader->card->containers[0]->hardwareVersion = {4};
    ASSERT_EQ(slots(true), (Ids{0, 1}));

    // Login is required before any C_GetTokenInfo: the record has the flags.
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(PKCS11::C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    EXPECT_EQ(stateOf(h), CKS_RO_PUBLIC_SESSION);

    CK_TOKEN_INFO info{};
    ASSERT_EQ(PKCS11::C_GetTokenInfo(0, &info), CKR_OK);
    EXPECT_EQ(field(info.label, 32), padded("PIN #0", 32));
    EXPECT_EQ(field(info.manufacturerID, 32), padded("ZARN", 32));
    EXPECT_EQ(field(info.model, 16), padded("Tovu", 16));
    EXPECT_EQ(field(info.serialNumber, 16), padded("4B0AFF", 16));
    EXPECT_EQ(info.flags,
              CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(PKCS11::getSlotData(0)->tokenFlags, info.flags);
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.ulMaxPinLen, 12u);
    EXPECT_EQ(info.ulSessionCount, 1u);
    EXPECT_EQ(info.ulRwSessionCount, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(info.ulFreePrivateMemory, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(info.hardwareVersion.major, 4);
    EXPECT_EQ(info.hardwareVersion.minor, 0);
    EXPECT_EQ(field(info.utcTime, 16), std::string(16, '0'));

    // A label too long for its slot's suffix is cut: the suffix tells the tokens apart.
    ASSERT_EQ(PKCS11::C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(field(info.label, 32), "A label of thirty bytes, long #1");

    EXPECT_EQ(PKCS11::C_GetTokenInfo(0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(PKCS11::C_GetTokenInfo(7, &info), CKR_SLOT_ID_INVALID);
    // The card went: no token, even before the next slot list.
    reader->card.reset();
    EXPECT_EQ(PKCS11::C_GetTokenInfo(0, &info), CKR_TOKEN_NOT_PRESENT);
    ASSERT_EQ(slots(false), (Ids{0, 1}));
    EXPECT_EQ(PKCS11::C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
}

// Reader names and labels longer than their fields are cut between two characters,
// and the slot's suffix stays: the three tokens of one card keep telling apart.
TEST_F(SlotMapTest, LongTextsAreCutBetweenCharactersAndKeepTheSuffix)
{
    auto repeat = [](const std::string& s, size_t n) {
        std::string out;
        while (n--) out += s;
        return out;
    };
    const std::string z = "\xC5\xBB";  // one character, two bytes
    // 119 and 41 bytes: cut at the field's size, each would end inside a character.
    auto reader = source->plug("a" + repeat(z, 59));
    const std::string name = "a" + repeat(z, 20);
    reader->card = card({1}, {{name, 0}, {name, 0}, {name, 0}});
    reader->card->containers[0]->manufacturer = name;
    ASSERT_EQ(slots(true), (Ids{0, 1, 2}));
    for (CK_SLOT_ID slot : {0, 1, 2}) {
        SCOPED_TRACE(slot);
        const std::string suffix = " #" + std::to_string(slot);
        CK_SLOT_INFO info{};
        ASSERT_EQ(PKCS11::C_GetSlotInfo(slot, &info), CKR_OK);
        EXPECT_EQ(field(info.slotDescription, 64), "a" + repeat(z, 30) + suffix);
        CK_TOKEN_INFO token{};
        ASSERT_EQ(PKCS11::C_GetTokenInfo(slot, &token), CKR_OK);
        EXPECT_EQ(field(token.label, 32), "a" + repeat(z, 14) + suffix);
        if (slot == 0) EXPECT_EQ(field(token.manufacturerID, 32), padded("a" + repeat(z, 15), 32));
    }
}

TEST_F(SlotMapTest, SlotInfoAnswersFromTheReaderState)
{
    auto a = source->plug("Reader A");
    auto b = source->plug("Reader B");
    a->card = card({1}, {{"PIN", 0}, {"Sign PIN", 0}});
    b->card = card({2}, {{"PIN", 0}});
    b->cardFeatures = MW_PKCS::READER_FEATURE_NO_SECURE_PASSWORD | MW_PKCS::READER_FEATURE_CARD_NOT_READ;
    b->pinPad = true;
    ASSERT_EQ(slots(false), (Ids{0, 1, 10}));
    constexpr CK_FLAGS kHw = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;

    struct Row {
        CK_SLOT_ID slot;
        std::string description, manufacturer;
        CK_FLAGS flags;
    };
    auto check = [](const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.slot);
            CK_SLOT_INFO info{};
            ASSERT_EQ(PKCS11::C_GetSlotInfo(row.slot, &info), CKR_OK);
            EXPECT_EQ(field(info.slotDescription, 64), padded(row.description, 64));
            EXPECT_EQ(field(info.manufacturerID, 32), padded(row.manufacturer, 32));
            EXPECT_EQ(info.flags, row.flags);
            EXPECT_EQ(info.hardwareVersion.major, 0);
        }
    };
    const std::string maker = "ZARN S.A. - Kelvanor";
    check({
        {0, "Reader A #0", maker, CKF_TOKEN_PRESENT | kHw},
        {1, "Reader A #1", maker, CKF_TOKEN_PRESENT | kHw},
        // A card waiting for its CAN, on a PIN-pad reader: the vendor bits, and its
        // token in the reader's first slot.
        {10, "Reader B #10", maker, CKF_TOKEN_PRESENT | 0x80 | 0x100 | 0x200 | kHw},
    });

    // The card is pulled: the slots say so before the next slot list.
    a->card.reset();
    check({
        {0, "Reader A #0", "", kHw},
        {1, "Slot not available", "", kHw},
    });
    // Reader A unplugged: its slots stay, named after the reader they had.
    source->plugged.erase("Reader A");
    ASSERT_EQ(slots(false), (Ids{0, 1, 10}));
    check({
        {0, "Reader A #0", "", kHw},
        {1, "Slot not available", "", kHw},
    });

    CK_SLOT_INFO info;
    EXPECT_EQ(PKCS11::C_GetSlotInfo(0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(PKCS11::C_GetSlotInfo(2, &info), CKR_SLOT_ID_INVALID);
}

// ---- slot events ----

CK_RV nextEvent(CK_SLOT_ID& slot)
{
    slot = 999;
    return PKCS11::C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
}

// Read side by side, a reader listed without a card gets no thread: the calling thread opens
// it (its look answers at once), as it does the first reader; every other reader with a card
// is opened and read on a thread of its own.
TEST_F(SlotMapTest, ReadersListedWithoutACardAreOpenedByTheCaller)
{
    source->atOnce = true;
    source->plug("Reader A")->card = card({1}, {{"PIN", 0}});
    source->plug("Reader B");
    source->plug("Reader C")->card = card({2}, {{"PIN", 0}});
    source->plug("Reader D");
    EXPECT_EQ(slots(true).size(), 2u);
    const std::thread::id caller = std::this_thread::get_id();
    EXPECT_EQ(source->openedOn("Reader A"), caller);
    EXPECT_EQ(source->openedOn("Reader B"), caller);
    EXPECT_NE(source->openedOn("Reader C"), caller);
    EXPECT_NE(source->openedOn("Reader C"), std::thread::id());
    EXPECT_EQ(source->openedOn("Reader D"), caller);
}

// A program that keeps a slot number uses it at once: the map is made by
// C_Initialize, the same readers give the same IDs in the next run, and what is
// there at C_Initialize is no slot event.
TEST_F(SlotMapTest, SlotIdsAreValidFromInitialize)
{
    ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
    source->plug("Reader A");
    source->plug("Reader B")->card = card({2}, {{"PIN", 0}, {"Sign PIN", 0}});
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
        CK_SLOT_INFO info{};
        ASSERT_EQ(PKCS11::C_GetSlotInfo(1, &info), CKR_OK);
        EXPECT_NE(info.flags & CKF_TOKEN_PRESENT, 0u);
        ASSERT_EQ(PKCS11::C_GetSlotInfo(10, &info), CKR_OK);
        EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u);
        CK_TOKEN_INFO token{};
        ASSERT_EQ(PKCS11::C_GetTokenInfo(1, &token), CKR_OK);
        EXPECT_EQ(field(token.label, 32), padded("Sign PIN #1", 32));
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(PKCS11::C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        CK_SLOT_ID slot = 0;
        EXPECT_EQ(nextEvent(slot), CKR_NO_EVENT);
        EXPECT_EQ(slots(false), (Ids{0, 1, 10}));
        ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
    }
    ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
}

// Blocks go to the readers with a token first, then by name, whatever order the
// readers are listed in: slot 0 is a token whenever there is one.
TEST_F(SlotMapTest, ReadersWithATokenTakeTheFirstBlocks)
{
    struct Row {
        const char* what;
        std::vector<const char*> withCard;
        std::map<std::string, CK_SLOT_ID> bases;
    } rows[] = {
        {"no card", {}, {{"Reader A", 0}, {"Reader B", 10}, {"Reader C", 20}}},
        {"a card in the last", {"Reader C"}, {{"Reader C", 0}, {"Reader A", 10}, {"Reader B", 20}}},
        {"cards in B and C", {"Reader C", "Reader B"}, {{"Reader B", 0}, {"Reader C", 10}, {"Reader A", 20}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
        source->plugged.clear();
        for (const char* name : {"Reader C", "Reader A", "Reader B"}) source->plug(name);
        for (const char* name : row.withCard) source->plugged[name]->card = card({1}, {{"PIN", 0}});
        ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(PKCS11::readerBases, row.bases);
    }
}

// Every slot whose token came, went or changed is an event of its own, in slot order:
// A's card has three tokens.
TEST_F(SlotMapTest, SlotEventsOneByOne)
{
    auto a = source->plug("Reader A");
    source->plug("Reader B");
    const auto threeTokens = [] { return card({1}, {{"PIN", 0}, {"Sign PIN", 0}, {"Qualified PIN", 0}}); };
    a->card = threeTokens();
    CK_SLOT_ID slot = 0;
    // The card that was there first: each of its slots is an event once, before or
    // without a slot list.
    for (CK_SLOT_ID expected : {0, 1, 2}) {
        EXPECT_EQ(nextEvent(slot), CKR_OK);
        EXPECT_EQ(slot, expected);
    }
    EXPECT_EQ(nextEvent(slot), CKR_NO_EVENT);
    EXPECT_EQ(slot, 999u) << "no slot is written without an event";
    EXPECT_EQ(slots(false), (Ids{0, 1, 2, 10}));
    EXPECT_EQ(nextEvent(slot), CKR_NO_EVENT);

    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<CK_SLOT_ID> events;
    } steps[] = {
        {"a card into B",
         [&] {
             source->plugged["Reader B"]->card = card({2}, {{"PIN", 0}});
         },
         {10}},
        {"the card of A pulled: each of its tokens went", [&] { a->card.reset(); }, {0, 1, 2}},
        {"B's card now waits for its CAN",
         [&] { source->plugged["Reader B"]->cardFeatures = MW_PKCS::READER_FEATURE_NO_SECURE_PASSWORD; },
         {10}},
        {"B's CAN given", [&] { source->plugged["Reader B"]->cardFeatures = 0; }, {10}},
        {"A's card back", [&] { a->card = threeTokens(); }, {0, 1, 2}},
        {"a card of one token in A: two tokens went, one changed",
         [&] {
             a->card = card({3}, {{"PIN", 0}});
         },
         {0, 1, 2}},
        {"the card of one token pulled: the slots already empty stay quiet", [&] { a->card.reset(); }, {0}},
        {"A's card back again", [&] { a->card = threeTokens(); }, {0, 1, 2}},
        {"reader A unplugged with its card: each of its slots", [&] { source->plugged.erase("Reader A"); }, {0, 1, 2}},
        {"nothing new", [] {}, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for (CK_SLOT_ID expected : step.events) {
            ASSERT_EQ(nextEvent(slot), CKR_OK);
            EXPECT_EQ(slot, expected);
        }
        EXPECT_EQ(nextEvent(slot), CKR_NO_EVENT);
    }
    EXPECT_EQ(slots(false), (Ids{0, 1, 2, 10}));

    // Refused arguments consume no event: B's card pulled is still there after them.
    source->plugged["Reader B"]->card.reset();
    int reserved = 0;
    EXPECT_EQ(PKCS11::C_WaitForSlotEvent(0, &slot, &reserved), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(PKCS11::C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &reserved), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(PKCS11::C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(nextEvent(slot), CKR_OK);
    EXPECT_EQ(slot, 10u);
    ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(nextEvent(slot), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(PKCS11::C_WaitForSlotEvent(0, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// A card that goes between two calls, seen by the reader's event count or, for a
// reader without one, by its absence: the session's next call answers
// CKR_DEVICE_REMOVED, the slot's sessions, login and kept PINs end, and the change
// is a slot event. Nothing else ends them.
TEST_F(SlotMapTest, ACardGoneBetweenTwoCallsEndsItsSessions)
{
    using Change = std::function<void(ScriptedReader&)>;
    struct Row {
        const char* what;
        long events;  // the reader's count at the start; -1: it keeps none
        Change change;
        CK_RV rv;
    } rows[] = {
        {"nothing happened", 4, [](ScriptedReader&) {}, CKR_OK},
        {"taken out", 4,
         [](ScriptedReader& r) {
             r.card.reset();
             ++r.events;
         },
         CKR_DEVICE_REMOVED},
        {"taken out and put back", 4, [](ScriptedReader& r) { r.events += 2; }, CKR_DEVICE_REMOVED},
        {"another card", 4,
         [](ScriptedReader& r) {
             r.card = card({2}, {{"PIN", 0}, {"Sign PIN", 0}});
             r.events += 2;
         },
         CKR_DEVICE_REMOVED},
        {"taken out of a reader without a count", -1, [](ScriptedReader& r) { r.card.reset(); }, CKR_DEVICE_REMOVED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
        source->plugged.clear();
        auto reader = source->plug("Reader A");
        reader->card = card({1}, {{"PIN", 0}, {"Sign PIN", 0}});
        reader->events = row.events;
        ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE h = 0, other = 0;
        ASSERT_EQ(PKCS11::C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        ASSERT_EQ(PKCS11::C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
        auto slot = PKCS11::getSlotData(0);
        slot->loginState = CKU_USER;
        ASSERT_EQ(slot->userPin.assign(reinterpret_cast<const unsigned char*>("1234"), 4), CKR_OK);

        row.change(*reader);
        CK_SESSION_INFO info{};
        EXPECT_EQ(PKCS11::C_GetSessionInfo(h, &info), row.rv);
        CK_SLOT_ID event = 0;
        if (row.rv == CKR_OK) {
            EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
            EXPECT_FALSE(slot->userPin.empty());
            EXPECT_EQ(nextEvent(event), CKR_NO_EVENT);
            continue;
        }
        EXPECT_EQ(PKCS11::C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
        // Every token of the card went: the other container's session too.
        EXPECT_EQ(PKCS11::C_GetSessionInfo(other, &info), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(slot->loginState, -1);
        EXPECT_TRUE(slot->userPin.empty());
        EXPECT_TRUE(slot->sessions.empty());
        EXPECT_EQ(nextEvent(event), CKR_OK);
        EXPECT_EQ(event, 0u);
        // A card back in the reader gets a new record.
        reader->card = card({1}, {{"PIN", 0}, {"Sign PIN", 0}});
        if (reader->events >= 0) ++reader->events;
        EXPECT_EQ(slots(true), (Ids{0, 1}));
        EXPECT_NE(PKCS11::getSlotData(0), slot);
        EXPECT_EQ(PKCS11::getSlotData(0)->loginState, -1);
    }
}

// A card operation that failed on a connection whose call failed at the reader waits for the
// reader service to see a card go, whatever code the operation gave up with ("not satisfied"
// from a retransmission that found no card to open the channel with); one that failed with
// such a code on a connection that still answers is answered at once. The card goes at the
// reader's fourth look at its count from the failure on, or stays.
TEST_F(SlotMapTest, AFailureOnAFailedConnectionWaitsForTheReadersCount)
{
    struct Row {
        const char* what;
        bool failedConnection;
        long code;
        int looksUntilGone;
        CK_RV rv;
    } rows[] = {
        {"not satisfied on a failed connection, the card going", true, MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED, 4,
         CKR_DEVICE_REMOVED},
        {"not satisfied on a connection that answers", false, MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED, 4,
         CKR_GENERAL_ERROR},
        {"a broken exchange on a connection that answers, the card going", false, MW_LIB_ERROR_GENERAL, 4,
         CKR_DEVICE_REMOVED},
        {"not satisfied on a failed connection, the card staying", true, MW_LIB_ERROR_APDU_STATUS_NOT_SATISFIED, 0,
         CKR_GENERAL_ERROR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
        source->plugged.clear();
        auto reader = source->plug("Reader A");
        reader->card = card({1}, {{"PIN", 0}});
        reader->events = 4;
        ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(PKCS11::C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        auto slot = PKCS11::getSlotData(0);
        slot->loginState = CKU_USER;

        reader->failedConnection = row.failedConnection;
        reader->looksUntilGone = row.looksUntilGone;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(PKCS11::afterCardFailure(*slot, row.code, CKR_GENERAL_ERROR), row.rv);
        const auto took = std::chrono::steady_clock::now() - began;
        CK_SESSION_INFO info{};
        if (row.rv == CKR_DEVICE_REMOVED) {
            EXPECT_EQ(PKCS11::C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
            EXPECT_EQ(slot->loginState, -1);
            continue;
        }
        // The token stands, logged in; a failure on a connection that answers was not waited on.
        EXPECT_EQ(PKCS11::C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(slot->loginState, CKU_USER);
        if (!row.failedConnection) EXPECT_LT(took, std::chrono::milliseconds(40));
    }
}

// The same removal seen by a slot list: a card taken out and put back between two
// lists is a new token, logged out.
TEST_F(SlotMapTest, ACardPutBackBetweenTwoListsIsANewToken)
{
    auto reader = source->plug("Reader A");
    reader->card = card({1}, {{"PIN", 0}});
    reader->events = 7;
    ASSERT_EQ(slots(true), (Ids{0}));
    auto first = PKCS11::getSlotData(0);
    first->loginState = CKU_USER;
    ASSERT_EQ(first->userPin.assign(reinterpret_cast<const unsigned char*>("1234"), 4), CKR_OK);
    ASSERT_EQ(slots(true), (Ids{0}));
    EXPECT_EQ(PKCS11::getSlotData(0), first) << "nothing happened";
    reader->events += 2;
    ASSERT_EQ(slots(true), (Ids{0}));
    EXPECT_NE(PKCS11::getSlotData(0), first);
    EXPECT_EQ(first->loginState, -1);
    EXPECT_TRUE(first->userPin.empty());
    EXPECT_EQ(PKCS11::getSlotData(0)->loginState, -1);
}

// C_Finalize while six threads call in a loop, one holding the library lock on the
// card and the others waiting for it: each call finishes or answers
// CKR_CRYPTOKI_NOT_INITIALIZED, C_Finalize waits for them, and nothing waits on a
// lock that is gone (in a child process, so that a hang fails the test).
TEST_F(SlotMapTest, FinalizeWaitsForTheCallsInside)
{
    const int code = p11test::exitCodeWithin(
        [this] {
            PKCS11::C_Finalize(nullptr);
            auto reader = source->plug("Reader A");
            reader->card = card({1}, {{"PIN", 0}});
            if (PKCS11::C_Initialize(nullptr) != CKR_OK) return 10;
            // Each look at the reader takes a while, as the card's answers do.
            reader->onFeatures = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
            std::vector<CK_RV> last(6, CKR_GENERAL_ERROR);
            std::vector<unsigned> signedOk(6, 0);
            std::atomic<unsigned> finishedCalls{0};
            std::vector<std::thread> callers;
            for (size_t k = 0; k < last.size(); ++k) {
                callers.emplace_back([&, k] {
                    for (int i = 0; i < 5000; ++i) {
                        CK_TOKEN_INFO info;
                        last[k] = PKCS11::C_GetTokenInfo(0, &info);
                        if (last[k] != CKR_OK) return;
                        ++signedOk[k];
                        ++finishedCalls;
                    }
                });
            }
            // C_Finalize comes while the calls run: once one of them has finished.
            for (int i = 0; i < 20000 && finishedCalls.load() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const CK_RV finalized = PKCS11::C_Finalize(nullptr);
            for (auto& t : callers) t.join();
            if (finalized != CKR_OK) return 11;
            unsigned answered = 0;
            for (size_t k = 0; k < last.size(); ++k) {
                if (last[k] != CKR_CRYPTOKI_NOT_INITIALIZED) return 12;
                answered += signedOk[k];
            }
            if (answered == 0) return 13;
            // The library comes back as new.
            if (PKCS11::C_Initialize(nullptr) != CKR_OK) return 14;
            CK_TOKEN_INFO info;
            return PKCS11::C_GetTokenInfo(0, &info) == CKR_OK ? 0 : 15;
        },
        std::chrono::seconds(30));
    EXPECT_EQ(code, 0);
}

// Waits (bounded) until `n` threads are inside C_WaitForSlotEvent.
bool waitersReach(unsigned n)
{
    for (int i = 0; i < 2000 && PKCS11::slotEventWaiters.load() != n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return PKCS11::slotEventWaiters.load() == n;
}

struct Waiter {
    CK_RV rv = CKR_GENERAL_ERROR;
    CK_SLOT_ID slot = 999;
    std::thread thread;
    void start()
    {
        thread = std::thread([this] { rv = PKCS11::C_WaitForSlotEvent(0, &slot, nullptr); });
    }
};

TEST_F(SlotMapTest, BlockingWaitersEachGetTheirAnswer)
{
    auto a = source->plug("Reader A");
    ASSERT_EQ(slots(false), (Ids{0}));
    Waiter first, second;
    first.start();
    second.start();
    ASSERT_TRUE(waitersReach(2));

    // One card, one event: one waiter has it, the other waits on.
    ASSERT_EQ(PKCS11::locked([&] {
                  a->card = card({1}, {{"PIN", 0}});
                  return CKR_OK;
              }),
              CKR_OK);
    ASSERT_TRUE(waitersReach(1));
    // C_Finalize ends the other wait.
    ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
    first.thread.join();
    second.thread.join();
    const Waiter& got = first.rv == CKR_OK ? first : second;
    const Waiter& other = first.rv == CKR_OK ? second : first;
    EXPECT_EQ(got.rv, CKR_OK);
    EXPECT_EQ(got.slot, 0u);
    EXPECT_EQ(other.rv, CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(other.slot, 999u);
    EXPECT_EQ(PKCS11::slotEventWaiters.load(), 0u);

    // A wait begun before a C_Finalize ends with it, also when the library is
    // initialised again at once.
    ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot;
    ASSERT_EQ(nextEvent(slot), CKR_NO_EVENT) << "the card there at C_Initialize is no event";
    Waiter late;
    late.start();
    ASSERT_TRUE(waitersReach(1));
    ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
    late.thread.join();
    EXPECT_EQ(late.rv, CKR_CRYPTOKI_NOT_INITIALIZED);
}

}  // namespace
