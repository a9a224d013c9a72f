// The CAN entries (C_SetCAN, C_EstablishSecureConnection) on the contactless
// ZARN card, whose files are read only behind PACE with the CAN.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <functional>

#include "card_fixture.h"
#include "memory_scan.h"

namespace {

using p11test::Model;

class Can : public p11test::CardTest {
protected:
    // The reader's only slot while the card waits for its CAN.
    CK_SLOT_ID baseSlot()
    {
        CK_ULONG n = 0;
        EXPECT_EQ(PKCS11::C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
        for (const auto& entry : PKCS11::slot_map) {
            if (entry.second->driver && entry.second->driver->readerName() == readerName) return entry.first;
        }
        ADD_FAILURE() << "no slot for " << readerName;
        return ~CK_SLOT_ID(0);
    }
};

CK_RV setCan(CK_SLOT_ID slot, p11test::bytes block)
{
    return PKCS11::C_SetCAN(slot, block.data(), block.size());
}

TEST(CanBlock, RefusedBeforeAnythingElse)
{
    // Not initialised: only a well-formed block gets as far as asking for that.
    const p11test::bytes good = p11test::canBlock("123456");
    ASSERT_EQ(good.size(), 47u);
    auto upper = good;
    for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<unsigned char>(std::toupper(upper[i]));
    ASSERT_NE(upper, good) << "the digest has letters";
    auto changed = good;
    if (!changed.empty()) changed.back() = changed.back() == '0' ? '1' : '0';
    auto longer = good;
    longer.push_back('0');
    const p11test::bytes tooShort(good.begin(), good.begin() + 41);

    struct Row {
        const char* what;
        CK_BYTE_PTR data;
        CK_ULONG len;
        CK_RV expected;
    } rows[] = {
        {"no data", nullptr, 47, CKR_ARGUMENTS_BAD},
        {"NULL with length 0", nullptr, 0, CKR_ARGUMENTS_BAD},
        {"shorter than any block", const_cast<CK_BYTE_PTR>(tooShort.data()), tooShort.size(), CKR_ARGUMENTS_BAD},
        {"length one short of the length byte", const_cast<CK_BYTE_PTR>(good.data()), 46, CKR_FUNCTION_NOT_SUPPORTED},
        {"length one past it", longer.data(), longer.size(), CKR_FUNCTION_NOT_SUPPORTED},
        {"digest in upper case", upper.data(), upper.size(), CKR_FUNCTION_NOT_SUPPORTED},
        {"digest changed", changed.data(), changed.size(), CKR_FUNCTION_NOT_SUPPORTED},
        {"well formed", const_cast<CK_BYTE_PTR>(good.data()), good.size(), CKR_CRYPTOKI_NOT_INITIALIZED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(PKCS11::C_SetCAN(0, row.data, row.len), row.expected);
        EXPECT_EQ(PKCS11::C_EstablishSecureConnection(0, row.data, row.len, DRIVER::PASSWORD_CAN), row.expected);
    }
}

// Before its CAN the card's token is in the reader's first slot, listed and flagged
// present with the vendor bit that it waits for its CAN; what needs its contents
// answers that the token is not present (never that the card was removed).
TEST_F(Can, TheCanTurnsTheEmptySlotIntoTheContainerSlots)
{
    ASSERT_NO_FATAL_FAILURE(insert(Model::TovuContactless, false));
    const CK_SLOT_ID base = baseSlot();
    EXPECT_EQ(readerSlots(), std::vector<CK_SLOT_ID>{base});
    CK_SLOT_INFO info{};
    ASSERT_EQ(PKCS11::C_GetSlotInfo(base, &info), CKR_OK);
    EXPECT_NE(info.flags & 0x80, 0u) << "the slot says the card waits for its CAN";
    EXPECT_NE(info.flags & CKF_TOKEN_PRESENT, 0u);
    EXPECT_EQ(info.flags & 0x88000000, 0x88000000u) << "the card model";
    CK_TOKEN_INFO token{};
    EXPECT_EQ(PKCS11::C_GetTokenInfo(base, &token), CKR_TOKEN_NOT_PRESENT);
    CK_ULONG count = 0;
    EXPECT_EQ(PKCS11::C_GetMechanismList(base, nullptr, &count), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(PKCS11::C_OpenSession(base, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    std::string pin = zarnConfig.pinAuth;
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE wanted{CKA_CLASS, &keyClass, sizeof(keyClass)};
    CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
    struct Row {
        const char* what;
        std::function<CK_RV()> call;
    } rows[] = {
        {"C_FindObjectsInit", [&] { return PKCS11::C_FindObjectsInit(h, &wanted, 1); }},
        {"C_Login",
         [&] { return PKCS11::C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()); }},
        {"C_SignInit", [&] { return PKCS11::C_SignInit(h, &mechanism, 1); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.call(), CKR_TOKEN_NOT_PRESENT);
    }
    EXPECT_EQ(zarn->paceRefusals(), 0) << "nothing tried the card's channel";

    EXPECT_EQ(setCan(base + 5, p11test::canBlock(zarnConfig.can)), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(setCan(base, p11test::canBlock("654321")), CKR_PACE_INVALID_CAN);
    EXPECT_EQ(zarn->paceRefusals(), 1);
    EXPECT_EQ(readerSlots(), std::vector<CK_SLOT_ID>{base});

    ASSERT_EQ(setCan(base, p11test::canBlock(zarnConfig.can)), CKR_PACE_SUCCESS);
    EXPECT_TRUE(zarn->sessionOpen());
    const auto slots = readerSlots();
    ASSERT_EQ(slots.size(), 3u);
    for (size_t k = 0; k < slots.size(); ++k) EXPECT_EQ(slots[k], base + k);
    ASSERT_EQ(PKCS11::C_GetSlotInfo(base, &info), CKR_OK);
    EXPECT_EQ(info.flags & 0x80, 0u);
    EXPECT_NE(info.flags & CKF_TOKEN_PRESENT, 0u);
    EXPECT_EQ(PKCS11::C_GetTokenInfo(slotOf("PIN Auth"), &token), CKR_OK);

    // The vendor entry with the CAN kind does the same as C_SetCAN.
    auto block = p11test::canBlock(zarnConfig.can);
    EXPECT_EQ(PKCS11::C_EstablishSecureConnection(base, block.data(), block.size(), DRIVER::PASSWORD_CAN),
              CKR_PACE_SUCCESS);
    block = p11test::canBlock("654321");
    EXPECT_EQ(PKCS11::C_EstablishSecureConnection(base, block.data(), block.size(), DRIVER::PASSWORD_CAN),
              CKR_PACE_INVALID_CAN);
}

TEST_F(Can, NoCardNoChannel)
{
    ASSERT_NO_FATAL_FAILURE(insert(Model::TovuContactless, false));
    const CK_SLOT_ID base = baseSlot();
    remove();
    EXPECT_EQ(setCan(base, p11test::canBlock(zarnConfig.can)), CKR_PACE_CARD_NOT_PRESENT);
    // Put back, the card takes the CAN without a slot list in between.
    putBack();
    EXPECT_EQ(setCan(base, p11test::canBlock(zarnConfig.can)), CKR_PACE_SUCCESS);
}

TEST_F(Can, AWrongCanLeavesNoCopyInMemory)
{
    // The CAN and the tail of its digest text are made at run time on the heap (the
    // needles the scan leaves out); the block is wiped once it is handed over, so what
    // the scan finds is a copy the module made and left behind.
    ASSERT_NO_FATAL_FAILURE(insert(Model::TovuContactless, false));
    const CK_SLOT_ID base = baseSlot();
    std::string can;
    can.reserve(64);
    for (const char d : std::string("806142")) can.push_back(char('0' + ((d - '0' + 3) % 10)));
    ASSERT_NE(can, zarnConfig.can);
    // The block is made anew for each call and wiped after it, its digest text written
    // straight into it.
    p11test::bytes block;
    block.reserve(64);
    auto makeBlock = [&] {
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(can.data()), can.size(), digest);
        block.clear();
        block.push_back(static_cast<unsigned char>(1 + can.size() + 2 * sizeof(digest)));
        block.insert(block.end(), can.begin(), can.end());
        for (const unsigned char b : digest) {
            block.push_back("0123456789abcdef"[b >> 4]);
            block.push_back("0123456789abcdef"[b & 0x0F]);
        }
        OPENSSL_cleanse(digest, sizeof(digest));
    };
    // Half the digest text is as good as the CAN: the few short CANs are soon all
    // tried. The allocator writes over the head of a freed buffer, not its tail.
    std::string digestTail;
    digestTail.reserve(64);
    makeBlock();
    digestTail.append(block.end() - 20, block.end());
    OPENSSL_cleanse(block.data(), block.size());

    struct Row {
        const char* what;
        std::function<CK_RV()> call;
    } rows[] = {
        {"C_SetCAN", [&] { return PKCS11::C_SetCAN(base, block.data(), block.size()); }},
        {"C_EstablishSecureConnection",
         [&] { return PKCS11::C_EstablishSecureConnection(base, block.data(), block.size(), DRIVER::PASSWORD_CAN); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        makeBlock();
        EXPECT_EQ(row.call(), CKR_PACE_INVALID_CAN);
        OPENSSL_cleanse(block.data(), block.size());
        // A failure names what was found, not its value, which would be one more copy.
        const std::pair<const char*, const std::string*> secrets[] = {{"the CAN", &can},
                                                                      {"the digest text's tail", &digestTail}};
        for (const auto& secret : secrets) {
            const testkit::MemoryHits hits = testkit::scanMemory(getpid(), *secret.second);
            EXPECT_EQ(hits.total(), 0) << secret.first << ": " << hits.utf8 << " UTF-8, " << hits.utf16 << " UTF-16";
        }
    }
    EXPECT_EQ(zarn->paceRefusals(), 2);
}

}  // namespace
