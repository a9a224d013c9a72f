// Card recognition by ATR and the lookups of the profile table.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cardprofiles.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds the byte vector by skipping every character that is not a digit or an upper-case A to F,
// so spaces may separate the pairs. Lower-case hex digits are skipped as well, and an unpaired
// last digit adds no byte.
Bytes hex(const char* s)
{
    Bytes out;
    unsigned v = 0;
    int n = 0;
    for (; *s; ++s) {
        int d = (*s >= '0' && *s <= '9') ? *s - '0' : (*s >= 'A' && *s <= 'F') ? *s - 'A' + 10 : -1;
        if (d < 0) continue;
        // The first digit of a pair becomes the high half: for "3B", v is 3, then 3 * 16 + 11 =
        // 59, which is 0x3B.
        v = v * 16 + static_cast<unsigned>(d);
        if (++n == 2) {
            out.push_back(static_cast<unsigned char>(v));
            v = 0;
            n = 0;
        }
    }
    return out;
}

// This ATR and the next differ only in their last two bytes, 32 3C against 31 3F. The last is the
// check byte, the XOR of the bytes from T0 on, so it has to change along with the one before it.
const char* kSarvII = "3B D7 18 FF 81 91 FE 1F C3 5A 4F 4C 54 43 42 32 3C";
const char* kTovu = "3B D7 18 FF 81 91 FE 1F C3 5A 4F 4C 54 43 42 31 3F";
const char* kTovuCl = "3B 86 80 01 5A 4F 4C 54 43 4C 05";

// Turns a refusal into text, so that one table column can hold either a card name or the expected
// message. An exception not derived from std::logic_error passes through and fails the test.
std::string recognise(const Bytes& atr)
{
    try {
        return CardProfiles::isSupportedATR(atr).cardName;
    } catch (const std::logic_error& e) {
        return std::string("throws: ") + e.what();
    }
}

TEST(CardProfiles, RecognisesAtrs)
{
    struct Case {
        const char* atr;
        const char* expected;
    } cases[] = {
        // TA1, the low halves of TD1 and the fifth historical byte, the trailing bytes
        // and TCK are masked out for the SARV model.
        {"3B DC 18 FF 8F 91 FE 1F C3 80 73 C8 21 1A 66 01 02 03 04 05 06 07", "KELVANOR_SARV"},
        {"3B DC 00 FF 80 91 FE 1F C3 80 73 C8 21 10 66 00 00 00 00 00 00 00", "KELVANOR_SARV"},
        // One byte short of the mask's length.
        {"3B DC 18 FF 8F 91 FE 1F C3 80 73 C8 21 1A 66 01 02 03 04 05 06", "throws: Not found card with ATR!"},
        // A masked-out-only difference in T0 is not allowed (T0 is under FF).
        {"3B DD 18 FF 8F 91 FE 1F C3 80 73 C8 21 1A 66 01 02 03 04 05 06 07", "throws: Not found card with ATR!"},
        {kSarvII, "KELVANOR_SARV_II"},
        {kTovu, "KELVANOR_TOVU"},
        {kTovuCl, "KELVANOR_TOVU_CL"},
        // Check byte changed.
        {"3B D7 18 FF 81 91 FE 1F C3 5A 4F 4C 54 43 42 32 3D", "throws: Not found card with ATR!"},
        {"3B D7 18 FF 81 91 FE 1F C3 5A 4F 4C 54 43 42 31 3C", "throws: Not found card with ATR!"},
        {"", "throws: Not found card with ATR!"},
        {"3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A", "throws: Not found card with ATR!"},
    };
    for (const Case& c : cases) EXPECT_EQ(recognise(hex(c.atr)), c.expected) << c.atr;
}

TEST(CardProfiles, EveryByteOfAnExactAtrMatters)
{
    const Bytes base = hex(kSarvII);
    for (size_t i = 0; i < base.size(); ++i) {
        Bytes changed = base;
        // Flips the lowest bit of one byte per round, starting from a new copy. No round can
        // produce the TOVU ATR, which is two bytes away: 32 becomes 33 here, not 31.
        changed[i] ^= 0x01;
        EXPECT_THROW(CardProfiles::isSupportedATR(changed), std::logic_error) << "byte " << i;
    }
}

TEST(CardProfiles, TableOrderAndLookups)
{
    std::vector<CardProfile> all = CardProfiles::getCardProfiles();
    // Stops the test on a wrong count, because the fixed indexes below would otherwise read past
    // the end.
    ASSERT_EQ(all.size(), 4u);
    const char* names[] = {"KELVANOR_SARV", "KELVANOR_SARV_II", "KELVANOR_TOVU", "KELVANOR_TOVU_CL"};
    // Each type is a separate bit, listed in the same order as the names.
    const int types[] = {4, 8, 16, 32};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(all[i].cardName, names[i]);
        EXPECT_EQ(all[i].cardType, types[i]);
        EXPECT_EQ(all[i].chipType, CardProfile::CHIP_NXP_P60_CHIPDOC_2_0);
        // The mask is applied byte by byte, so it must be as long as its ATR.
        EXPECT_EQ(all[i].atr.size(), all[i].atrMask.size());
    }
    EXPECT_TRUE(all[3].secureConnectionWithPassword);
    EXPECT_FALSE(all[2].secureConnectionWithPassword);
    EXPECT_EQ(all[0].activationCodeMinLength, -1);
    EXPECT_EQ(all[1].activationCodeMaxLength, 6);

    EXPECT_EQ(CardProfiles::getCardProfile(std::string("KELVANOR_TOVU")).cardType, CardProfile::KELVANOR_TOVU);
    EXPECT_EQ(CardProfiles::getCardProfile(CardProfile::KELVANOR_TOVU_CL).cardName, "KELVANOR_TOVU_CL");
    // The lookup by name is case-sensitive.
    EXPECT_THROW(CardProfiles::getCardProfile(std::string("kelvanor_tovu")), std::logic_error);
    EXPECT_THROW(CardProfiles::getCardProfile(CardProfile::CARD_DEFAULT), std::logic_error);

    // Copies are independent of the table.
    all[0].cardName = "changed";
    EXPECT_EQ(CardProfiles::getCardProfiles()[0].cardName, "KELVANOR_SARV");
}

TEST(CardProfiles, DefaultProfile)
{
    CardProfile p;
    EXPECT_EQ(p.cardName, "DEFAULT");
    EXPECT_EQ(p.cardType, CardProfile::CARD_DEFAULT);
    EXPECT_EQ(p.chipType, CardProfile::CHIP_DEFAULT);
    EXPECT_EQ(p.id, 0);
    EXPECT_EQ(p.spareValue, -1);
    EXPECT_FALSE(p.forceCardActivation);
    try {
        p.typeMinidriverPin("Auth");
        // Reached only if nothing was thrown; without it a lookup that returned normally would
        // pass unnoticed.
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Not found type for name!");
    }
}

TEST(CardProfiles, ContainerByName)
{
    // The rows below point at these two local copies, so both must outlive the table.
    const CardProfile tovu = CardProfiles::getCardProfile(CardProfile::KELVANOR_TOVU);
    const CardProfile sarv = CardProfiles::getCardProfile(CardProfile::KELVANOR_SARV);
    struct Case {
        const CardProfile* profile;
        const char* name;
        int id;
    } cases[] = {
        // An exact label wins over "Non-Qualified", which comes first and contains it.
        {&tovu, "Qualified", 3},
        {&tovu, "Non-Qualified", 1},
        {&tovu, "Auth", 0},
        {&tovu, "", 0},
        // A container label that contains a description's label.
        {&tovu, "PIN Auth", 0},
        {&tovu, "Qualif", 1},
        {&sarv, "Generic PIN", 3},
    };
    // "Qualif" equals no label, so the first one containing it decides: "Non-Qualified" with id 1,
    // ahead of "Qualified" with id 3.
    for (const Case& c : cases) EXPECT_EQ(c.profile->typeMinidriverPin(c.name), c.id) << c.name;
    // No label equals, contains or is contained in this name, so the lookup throws instead of
    // falling back to a default container.
    EXPECT_THROW(tovu.typeMinidriverPin("Signature"), std::logic_error);
}

TEST(CardProfiles, JsonText)
{
    const CardProfile cl = CardProfiles::getCardProfile(CardProfile::KELVANOR_TOVU_CL);
    const std::string json = cl.toJson();
    // Position 0 makes this a prefix check. The text is compared exactly, key spelling, field
    // order and line feeds included, and flags and numbers are expected as quoted strings.
    EXPECT_EQ(json.find("{\n\"id\": \"131072\",\n\"cardPrefix\": \"AID.30_\",\n\"cardName\": \"KELVANOR_TOVU_CL\",\n"
                        "\"atr\": \"3B8680015A4F4C54434C05\",\n\"atrMask\": \"FFFFFFFFFFFFFFFFFFFFFF\",\n"
                        "\"secureConnectionWithPassword\": \"1\",\n\"forceCardActivation\": \"1\",\n"
                        "\"chipType\": \"2\",\n\"minidirverDesc\": [\n{\n\"label\": \"Auth\",\n\"id\": \"0\",\n"),
              0u);
    EXPECT_NE(json.find("\"descripton\": \"pl,Podaj PIN do podpisu kwalifikowanego;pl-PL,Podaj PIN do podpisu "
                        "kwalifikowanego\"\n}\n]\n}\n"),
              std::string::npos);
    const std::string table = CardProfiles::getCardProfilesToStd();
    // Searching backwards from position 0 can match only at the start, so this too tests a prefix.
    EXPECT_EQ(table.rfind("[\n{\n", 0), 0u);
    // These six characters close the last profile's description array, the profile itself and the
    // whole table.
    EXPECT_EQ(table.substr(table.size() - 6), "]\n}\n]\n");
    // 0x0A must keep its leading zero, giving two digits per byte.
    EXPECT_EQ(CardProfile::byte2HexStr({0x0A, 0xFF}), "0AFF");
}

}  // namespace
