#pragma once
// Names shared by the sources of the ZARN card controller (and its tests): the
// card's files, the signature application, the places of the user containers and
// the built-in card image.

#include <cstdint>
#include <vector>

#include "CardController/Card/card.h"
#include "Controller/cardobjects.h"

namespace zarn {

using bytes = std::vector<uint8_t>;

inline const bytes kMasterFile{0x3F, 0x00};
inline const bytes kDirFile{0x2F, 0x00};
inline const bytes kCanFile{0x2F, 0x02};
inline const bytes kCsnFile{0x2F, 0x03};
inline const bytes kOdf{0x50, 0x31};
inline const bytes kAodf{0x51, 0x01};
inline const bytes kDodf{0x51, 0x02};
inline const bytes kSkdf{0x51, 0x03};

// PIN reference of the activation PIN (VERIFY P2 0x82).
constexpr uint8_t kActivationReference = 0x02;
// Third access value of every imported key object (the "Admin Symmetric Key").
constexpr uint8_t kAdminKeyAccess = 0x0D;

const bytes& sscdAid();     // A0 00 00 01 67 45 53 49 47 40
const bytes& sscdDfName();  // A0 00 "KEL_SSCD"
const bytes& rootDfName();  // A0 00 "KELVANOR"

// A user container's place: the profile description it takes its key indexes from,
// the PIN reference that names it, its key DF, key directory file and certificate file.
struct KeyDfRow {
    const char* label;
    uint8_t pinReference;
    bytes keyDf;
    bytes directory;
    bytes certFile;
};
const std::vector<KeyDfRow>& keyDfTable();

// EF.DIR (under 3F 00), ODF, AODF, DODF and SKDF (under the SSCD DF name).
const std::vector<MW_CardObject>& cardImage();

// The command set's key type of a named curve (OpenSSL NID); false for any other.
bool curveKeyType(int nid, MW_Card::key_type& out);

}  // namespace zarn
