/*
 * Builds a fixed list of card models and answers lookups by card type, by name or by the ATR a
 * card presents. The list is created once inside table(), and each lookup walks it from the front
 * and takes the first row that fits. A caller normally goes from isSupportedATR to a CardProfile,
 * then asks that profile for its PIN container through typeMinidriverPin. The JSON export takes
 * the same rows in the same order.
 */
#include "cardprofiles.h"

#include <cstdio>
#include <stdexcept>

namespace {

using Bytes = std::vector<unsigned char>;
using Desc = CardProfile::descryptionContainer;

// Shared by the three rows that carry separate PINs. The third field is the id that
// typeMinidriverPin returns, not the position in the list: "Qualified" stands third with index 3
// and id 3, but "Auth" has index 1 and id 0.
std::vector<Desc> zarnContainers()
{
    return {
        {1,
         "Auth",
         0,
         "pl,Podaj PIN do identyfikacji i uwierzytelnienia;pl-PL,Podaj PIN do identyfikacji i "
         "uwierzytelnienia",
         {1}},
        {2,
         "Non-Qualified",
         1,
         "pl,Podaj PIN do podpisu niekwalifikowanego;pl-PL,Podaj PIN PIN do podpisu niekwalifikowanego",
         {2, 3}},
        {3,
         "Qualified",
         3,
         "pl,Podaj PIN do podpisu kwalifikowanego;pl-PL,Podaj PIN do podpisu kwalifikowanego",
         {4, 5, 6, 7}},
    };
}

// Row order matters, because lookups stop at the first match. A reference ATR must already have
// its masked-out bits at zero, since matchesATR masks only the presented bytes: a stray bit there
// would make the row unmatchable.
std::vector<CardProfile> buildTable()
{
    std::vector<CardProfile> t;
    t.emplace_back(CardProfile::KELVANOR_SARV, CardProfile::CHIP_NXP_P60_CHIPDOC_2_0, 0x4000,
                   Bytes{0x3B, 0xDC, 0x00, 0xFF, 0x80, 0x91, 0xFE, 0x1F, 0xC3, 0x80, 0x73,
                         0xC8, 0x21, 0x10, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                   Bytes{0xFF, 0xFF, 0x00, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xF0, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                   "AID.30_", "KELVANOR_SARV", false, true,
                   std::vector<Desc>{{0, "Generic", 3, "pl,Podaj PIN do karty SARV;pl-PL,Podaj PIN do karty SARV", {}}},
                   0, -1, -1);
    t.emplace_back(
        CardProfile::KELVANOR_SARV_II, CardProfile::CHIP_NXP_P60_CHIPDOC_2_0, 0x8000,
        Bytes{0x3B, 0xD7, 0x18, 0xFF, 0x81, 0x91, 0xFE, 0x1F, 0xC3, 0x5A, 0x4F, 0x4C, 0x54, 0x43, 0x42, 0x32, 0x3C},
        Bytes(17, 0xFF), "AID.30_", "KELVANOR_SARV_II", false, true, zarnContainers(), 3, 6, 6);
    // Differs from the row above in the last two ATR bytes, so the full FF mask is what keeps the
    // two models apart.
    t.emplace_back(
        CardProfile::KELVANOR_TOVU, CardProfile::CHIP_NXP_P60_CHIPDOC_2_0, 0x10000,
        Bytes{0x3B, 0xD7, 0x18, 0xFF, 0x81, 0x91, 0xFE, 0x1F, 0xC3, 0x5A, 0x4F, 0x4C, 0x54, 0x43, 0x42, 0x31, 0x3F},
        Bytes(17, 0xFF), "AID.30_", "KELVANOR_TOVU", false, true, zarnContainers(), 3, 6, 6);
    t.emplace_back(CardProfile::KELVANOR_TOVU_CL, CardProfile::CHIP_NXP_P60_CHIPDOC_2_0, 0x20000,
                   Bytes{0x3B, 0x86, 0x80, 0x01, 0x5A, 0x4F, 0x4C, 0x54, 0x43, 0x4C, 0x05}, Bytes(11, 0xFF), "AID.30_",
                   "KELVANOR_TOVU_CL", true, true, zarnContainers(), 3, 6, 6);
    return t;
}

// Built at load; read-only afterwards.
const std::vector<CardProfile>& table()
{
    static const std::vector<CardProfile> profiles = buildTable();
    return profiles;
}
// Calling table() here builds the list during static initialisation instead of in the first
// lookup. An initialiser elsewhere that asks earlier still works, because the function's static is
// built on first use.
const std::vector<CardProfile>& g_loadTable = table();

// The value is written without escaping, so it must hold no quote or backslash. Pass comma as
// false for the last member of an object.
std::string field(const char* key, const std::string& value, bool comma = true)
{
    std::string s = "\"";
    s += key;
    s += "\": \"";
    s += value;
    s += comma ? "\",\n" : "\"\n";
    return s;
}

}  // namespace

CardProfile::CardProfile(card_type type, chip_type chip, int id_, std::vector<unsigned char> atr_,
                         std::vector<unsigned char> atrMask_, std::string cardPrefix_, std::string cardName_,
                         bool secure, bool force, std::vector<descryptionContainer> containers, int spare, int minLen,
                         int maxLen)
    : id(id_),
      atr(std::move(atr_)),
      atrMask(std::move(atrMask_)),
      cardName(std::move(cardName_)),
      cardPrefix(std::move(cardPrefix_)),
      secureConnectionWithPassword(secure),
      forceCardActivation(force),
      cardType(type),
      chipType(chip),
      activationCodeMinLength(minLen),
      activationCodeMaxLength(maxLen),
      minidirverDesc(std::move(containers)),
      spareValue(spare)
{
}

// Keeps a text in spareText and leaves spareValue at -1. A delegating constructor can't initialise
// members itself, hence the assignment in the body.
CardProfile::CardProfile(card_type type, chip_type chip, int id_, std::vector<unsigned char> atr_,
                         std::vector<unsigned char> atrMask_, std::string cardPrefix_, std::string cardName_,
                         bool secure, bool force, std::vector<descryptionContainer> containers, std::string spare,
                         int minLen, int maxLen)
    : CardProfile(type, chip, id_, std::move(atr_), std::move(atrMask_), std::move(cardPrefix_), std::move(cardName_),
                  secure, force, std::move(containers), -1, minLen, maxLen)
{
    spareText = std::move(spare);
}

bool CardProfile::matchesATR(const std::vector<unsigned char>& presented) const
{
    // With no mask the whole ATR must be equal, length included.
    if (atrMask.empty()) return presented == atr;
    if (presented.empty() || presented.size() != atrMask.size()) return false;
    if (presented.size() != atr.size()) return false;
    for (size_t i = 0; i < presented.size(); ++i) {
        // For the first row, a presented fifth byte of 0x81 passes: 0x81 & 0xF0 is 0x80, the
        // reference byte. A mask byte of 00 accepts any value as long as the reference byte is 00.
        if ((presented[i] & atrMask[i]) != atr[i]) return false;
    }
    return true;
}

std::string CardProfile::byte2HexStr(std::vector<unsigned char> bytes)
{
    std::string out;
    // Two digits and the terminating zero that snprintf writes.
    char buf[3];
    for (unsigned char b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

// Numbers and flags are written as quoted strings, so id 0x4000 appears as "16384" and true as
// "1". Key lists, code lengths and the card type are left out.
std::string CardProfile::toJson() const
{
    std::string s = "{\n";
    s += field("id", std::to_string(id));
    s += field("cardPrefix", cardPrefix);
    s += field("cardName", cardName);
    s += field("atr", byte2HexStr(atr));
    s += field("atrMask", byte2HexStr(atrMask));
    s += field("secureConnectionWithPassword", secureConnectionWithPassword ? "1" : "0");
    s += field("forceCardActivation", forceCardActivation ? "1" : "0");
    s += field("chipType", std::to_string(static_cast<int>(chipType)));
    s += "\"minidirverDesc\": [\n";
    for (size_t i = 0; i < minidirverDesc.size(); ++i) {
        const descryptionContainer& d = minidirverDesc[i];
        s += "{\n";
        s += field("label", d.label);
        s += field("id", std::to_string(d.id));
        s += field("descripton", d.descripton, false);
        s += (i + 1 < minidirverDesc.size()) ? "},\n" : "}\n";
    }
    s += "]\n}\n";
    return s;
}

int CardProfile::typeMinidriverPin(std::string name) const
{
    if (minidirverDesc.empty()) throw std::logic_error("Not found type for name!");
    if (name.empty()) return minidirverDesc.front().id;
    // An exact label wins: "Qualified" must not land on "Non-Qualified", which
    // comes first and contains it.
    for (const descryptionContainer& d : minidirverDesc) {
        if (d.label == name) return d.id;
    }
    // Table order decides here: "Qual" is no exact label, and "Non-Qualified" is the first to
    // contain it, so the answer is 1, not 3.
    for (const descryptionContainer& d : minidirverDesc) {
        if (d.label.find(name) != std::string::npos || name.find(d.label) != std::string::npos) return d.id;
    }
    throw std::logic_error("Not found type for name!");
}

// Gives the table itself by reference, valid until static objects are destroyed; the
// single-profile lookups return copies.
const std::vector<CardProfile>& CardProfiles::getCardProfiles()
{
    return table();
}

// CARD_DEFAULT has no row, so asking for it throws.
CardProfile CardProfiles::getCardProfile(CardProfile::card_type type)
{
    for (const CardProfile& p : table()) {
        if (p.cardType == type) return p;
    }
    throw std::logic_error("Not found card with card type!");
}

CardProfile CardProfiles::getCardProfile(std::string name)
{
    for (const CardProfile& p : table()) {
        if (p.cardName == name) return p;
    }
    throw std::logic_error("Not found card with card type!");
}

CardProfile CardProfiles::isSupportedATR(std::vector<unsigned char> atr)
{
    for (const CardProfile& p : table()) {
        if (p.matchesATR(atr)) return p;
    }
    throw std::logic_error("Not found card with ATR!");
}

std::string CardProfiles::getCardProfilesToStd()
{
    std::string s = "[\n";
    const std::vector<CardProfile>& t = table();
    for (size_t i = 0; i < t.size(); ++i) {
        // The separator goes before every row but the first, which leaves no trailing comma.
        if (i) s += ",\n";
        s += t[i].toJson();
    }
    s += "]\n";
    return s;
}

void CardProfiles::saveCardProfilesToFile(std::string path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    // A path that can't be opened ends the call quietly, without an exception.
    if (!f) return;
    const std::string s = getCardProfilesToStd();
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
}
