// The slot map and sessions over a scripted token source, through the module's own members.
#include <gtest/gtest.h>

#include <map>

#include "Common/errors.h"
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
        features = card ? MW_PKCS::READER_FEATURE_CARD_PRESENT : 0;
        return MW_LIB_SUCCESS;
    }
    long containers(std::vector<std::shared_ptr<MW_Container>>& out, bool) override
    {
        if (!card) return MW_LIB_ERROR_NO_CARD;
        out = card->containers;
        return MW_LIB_SUCCESS;
    }
    bool isActive(const MW_Container& c) override { return !card || !card->notActivated.count(&c); }

    std::shared_ptr<ScriptedCard> card;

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
        auto found = plugged.find(name);
        return found == plugged.end() ? nullptr : found->second;
    }
    std::shared_ptr<ScriptedReader> plug(const std::string& name)
    {
        return plugged[name] = std::make_shared<ScriptedReader>(name);
    }
    std::map<std::string, std::shared_ptr<ScriptedReader>> plugged;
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
        if (n) EXPECT_EQ(PKCS11::C_GetSlotList(withToken, ids.data(), &n), CKR_OK);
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
    first->loginState = CKU_USER;
    first->sessions.push_back(std::make_unique<MW_PKCS::session_data>());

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

}  // namespace
