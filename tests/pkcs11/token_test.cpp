// Slot and token information and token initialisation on the virtual cards.
#include "card_fixture.h"

namespace {

using p11test::Model;
namespace zarn = vcard::zarn;

// PKCS#11 text fields have a fixed width and no terminating NUL, so the length has to come from
// the caller.
std::string field(const CK_UTF8CHAR* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Blank-fills to n characters: "New label" has 9, so n = 32 adds 23 blanks. The min keeps the
// unsigned subtraction from wrapping on a longer text, which comes back uncut; callers that need
// exactly n cut it with substr.
std::string padded(const std::string& text, size_t n)
{
    return text + std::string(n - std::min(n, text.size()), ' ');
}

// The pointer leads into s itself, so the string must outlive the call it is passed to.
CK_UTF8CHAR* utf8(const std::string& s)
{
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(s.data()));
}

class Token : public p11test::CardTest {};

TEST_F(Token, SlotInfoShowsTheCardModelAndSendsNoCommand)
{
    struct Row {
        Model model;
        CK_FLAGS modelBit;
    } rows[] = {
        {Model::Tovu, 0x10000},
        {Model::TovuContactless, 0x20000},
        {Model::SarvII, 0x8000},
        {Model::Sarv, 0x4000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.model));
        ASSERT_NO_FATAL_FAILURE(insert(row.model));
        const auto slots = readerSlots();
        ASSERT_FALSE(slots.empty());
        // Inserting the card and listing the slots may have sent commands; from here the history
        // holds only what C_GetSlotInfo causes.
        card->clearHistory();
        for (CK_SLOT_ID slot : slots) {
            CK_SLOT_INFO info{};
            ASSERT_EQ(PKCS11::C_GetSlotInfo(slot, &info), CKR_OK);
            // Compared as a whole, so an extra bit fails too: for Tovu the value is 0x88010007.
            EXPECT_EQ(info.flags, 0x88000000 | row.modelBit | CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
            // A long reader name can push the slot number past the field's end, hence the cut to
            // 64 on the expected side.
            EXPECT_EQ(field(info.slotDescription, 64),
                      padded(readerName + " #" + std::to_string(slot), 64).substr(0, 64));
        }
        EXPECT_TRUE(card->history().empty()) << card->history().size() << " commands";
        // gtest runs these only around the whole test, so each model gets its fresh fixture by
        // hand. The closing SetUp leaves something for gtest's own TearDown.
        TearDown();
        SetUp();
    }
}

TEST_F(Token, TokenInfoOfTheZarnContainers)
{
    ASSERT_NO_FATAL_FAILURE(insert(Model::Tovu));
    for (CK_SLOT_ID slot : readerSlots()) {
        const auto data = slotData(slot);
        SCOPED_TRACE(data->containerLabel);
        CK_TOKEN_INFO info{};
        ASSERT_EQ(PKCS11::C_GetTokenInfo(slot, &info), CKR_OK);
        EXPECT_EQ(field(info.label, 32), padded(data->containerLabel + " #" + std::to_string(slot), 32).substr(0, 32));
        // Two hex digits for each serial byte, so an eight-byte serial fills the 16 characters
        // with no padding.
        EXPECT_EQ(field(info.serialNumber, 16), testkit::toHex(zarnConfig.serial, false));
        // Equality also rules out the PIN warning flags, such as a low try count, on a fresh card.
        EXPECT_EQ(info.flags, CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED);
        EXPECT_EQ(data->tokenFlags, info.flags) << "the record had them before";
        const size_t pinLength = pinOf(data->containerLabel).size();
        EXPECT_GT(info.ulMinPinLen, 0u);
        EXPECT_LE(info.ulMinPinLen, pinLength);
        EXPECT_GE(info.ulMaxPinLen, pinLength);
        EXPECT_EQ(info.ulSessionCount, 0u);
    }
}

TEST_F(Token, InitTokenRefusalsLeaveEverythingAsItWas)
{
    ASSERT_NO_FATAL_FAILURE(insert(Model::Tovu));
    const CK_SLOT_ID slot = slotOf("PIN Auth");
    const std::string label = padded("New label", 32);
    const std::string thePuk = puk();

    const CK_SESSION_HANDLE h = open(slot, false);
    card->clearHistory();
    EXPECT_EQ(PKCS11::C_InitToken(slot, utf8(thePuk), thePuk.size(), utf8(label)), CKR_SESSION_EXISTS);
    EXPECT_TRUE(card->history().empty()) << "the card is not asked";
    // Left open, this session would have the wrong PUK below refused with CKR_SESSION_EXISTS
    // before it costs a try.
    ASSERT_EQ(PKCS11::C_CloseSession(h), CKR_OK);

    struct Row {
        const char* what;
        CK_SLOT_ID slot;
        CK_UTF8CHAR* pin;
        CK_ULONG pinLength;
        CK_UTF8CHAR* label;
        CK_RV expected;
    } rows[] = {
        {"no label", slot, utf8(thePuk), thePuk.size(), nullptr, CKR_ARGUMENTS_BAD},
        {"NULL PIN with a length", slot, nullptr, 8, utf8(label), CKR_ARGUMENTS_BAD},
        {"NULL PIN without PIN pad", slot, nullptr, 0, utf8(label), CKR_ARGUMENTS_BAD},
        {"no such slot", 12345, utf8(thePuk), thePuk.size(), utf8(label), CKR_SLOT_ID_INVALID},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(PKCS11::C_InitToken(row.slot, row.pin, row.pinLength, row.label), row.expected);
    }
    // The history has been running since before the first refusal, so closing the session sent
    // nothing either.
    EXPECT_TRUE(card->history().empty());
    EXPECT_EQ(zarn->objects().triesLeft(zarn::PUK), zarnConfig.pukTries);

    const std::string wrong = "00000000";
    // The first refusal here that comes from the card: it costs one PUK try, while the slots and
    // the container stay.
    EXPECT_EQ(PKCS11::C_InitToken(slot, utf8(wrong), wrong.size(), utf8(label)), CKR_PIN_INVALID);
    EXPECT_EQ(zarn->objects().triesLeft(zarn::PUK), zarnConfig.pukTries - 1);
    EXPECT_EQ(readerSlots().size(), 3u);
    EXPECT_NE(slotData(slot)->containerLabel.find("PIN Auth"), std::string::npos);

    // A reader without its card: the empty slot has no container.
    remove();
    ASSERT_TRUE(readerSlots().empty());
    // Rounds down to the reader's first slot; with 8 slots per reader, slot 10 would give 8.
    const CK_SLOT_ID base = slot - (slot % MW_PKCS::SLOTS_PER_READER);
    EXPECT_EQ(PKCS11::C_InitToken(base, utf8(thePuk), thePuk.size(), utf8(label)), CKR_GENERAL_ERROR);
}

TEST_F(Token, InitTokenWithThePukForgetsTheObjectHandles)
{
    ASSERT_NO_FATAL_FAILURE(insert(Model::Tovu));
    const CK_SLOT_ID slot = slotOf("PIN Auth");
    // A bare record with nothing but a handle is enough to see whether the slot's list is emptied.
    auto record = std::make_shared<MW_PKCS::object_data>();
    record->handle = MW_PKCS::object_data::nextHandle();
    slotData(slot)->objects.push_back(record);

    // A label field with a NUL inside passes the bytes before it.
    std::string label = padded("Renewed", 32);
    // "Renewed" fills indexes 0 to 6, so the NUL replaces the first padding blank and the field
    // keeps its 32 bytes.
    label[7] = '\0';
    const std::string thePuk = puk();
    const CK_RV rv = PKCS11::C_InitToken(slot, utf8(thePuk), thePuk.size(), utf8(label));
    ASSERT_EQ(rv, CKR_OK) << PKCS11::printResult_PKCS(rv);
    EXPECT_TRUE(slotData(slot)->objects.empty());
    // The test's own shared_ptr keeps the record alive, so its handle can still be looked up after
    // the slot has dropped it.
    EXPECT_EQ(PKCS11::findObject(*slotData(slot), record->handle), nullptr);
    EXPECT_FALSE(readerSlots().empty());
}

}  // namespace
