#pragma once
// Tags, tag paths and file identifiers of the PKCS#15 structures the data layer
// reads and writes. A path starts with the tag of the element it is looked up
// from (MW_ASN1::getData); a `...Tail` path follows the entry's own tag, whatever
// that is, and is joined to it with mwdata::pathFrom.

#include "Data/datadeps.h"

namespace pkcs15 {

// ASN.1 universal tags.
constexpr uint8_t kBoolean = 0x01;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kUtf8String = 0x0C;
constexpr uint8_t kSequence = 0x30;

// Context tags of the object entries.
constexpr uint8_t kEcKeyChoice = 0xA0;     // privateECKey, publicECKey
constexpr uint8_t kDhKeyChoice = 0xA1;     // publicDHKey
constexpr uint8_t kTypeAttributes = 0xA1;  // [1] typeAttributes of every object
constexpr uint8_t kPathLength = 0x80;      // Path.length [0]

// Files.
const bytes kMasterFile{0x3F, 0x00};
const bytes kDirFile{0x2F, 0x00};
// A data group whose content this layer never reads.
const bytes kUnreadableDataGroup{0x01, 0x03};

// EF.DIR application template, after the template's own tag.
const bytes kDirAidTail{0x4F};
const bytes kDirLabelTail{0x50};
const bytes kDirPathTail{0x51};
const bytes kDirOdfPathTail{0x73, 0x30, 0x04};
const bytes kDirTokenInfoPathTail{0x73, 0xA0, 0x04};

// TokenInfo.
const bytes kTokenVersion{0x30, 0x02};
const bytes kTokenSerialNumber{0x30, 0x04};
const bytes kTokenManufacturer{0x30, 0x0C};
const bytes kTokenLabel{0x30, 0x80};

// ODF entry, after its choice tag: the directory file's Path.
const bytes kOdfPathTail{0x30, 0x04};
const bytes kOdfIndexTail{0x30, 0x02};
const bytes kOdfLengthTail{0x30, 0x80};

// CommonObjectAttributes (attribute set 0 of every entry).
const bytes kCommonObjectLabel{0x30, 0x0C};
const bytes kCommonObjectFlags{0x30, 0x03};
const bytes kCommonObjectAuthId{0x30, 0x04};
const bytes kCommonObjectUserConsent{0x30, 0x02};

// Class attributes (attribute set 1): CommonKeyAttributes,
// CommonCertificateAttributes, CommonAuthenticationObjectAttributes.
const bytes kClassId{0x30, 0x04};
const bytes kClassKeyReference{0x30, 0x02};
const bytes kClassNative{0x30, 0x01};
const bytes kClassAuthId{0x30, 0x04};

// Key, DH and certificate entries, after the entry's own tag.
const bytes kAttributeSetsTail{0x30};
// The content's Path, with the URL-or-path choice [1] first, then plain.
const bytes kContentPathTail{0xA1, 0x30, 0x30, 0xA1, 0x04};
const bytes kContentPathPlainTail{0xA1, 0x30, 0x30, 0x04};
const bytes kContentIndexTail{0xA1, 0x30, 0x30, 0xA1, 0x02};
const bytes kContentIndexPlainTail{0xA1, 0x30, 0x30, 0x02};
const bytes kContentLengthTail{0xA1, 0x30, 0x30, 0xA1, 0x80};
const bytes kContentLengthPlainTail{0xA1, 0x30, 0x30, 0x80};
// First INTEGER of the type attributes: the modulus length of an RSA key.
const bytes kKeySizeTail{0xA1, 0x30, 0x02};

// DODF entry (opaqueDO).
const bytes kDataLabel{0x30, 0x30, 0x0C};
const bytes kDataPath{0x30, 0xA1, 0x30, 0x30, 0xA1, 0x04};
const bytes kDataPathPlain{0x30, 0xA1, 0x30, 0x04};
const bytes kDataIndex{0x30, 0xA1, 0x30, 0x30, 0xA1, 0x02};
const bytes kDataIndexPlain{0x30, 0xA1, 0x30, 0x02};
const bytes kDataLength{0x30, 0xA1, 0x30, 0x30, 0xA1, 0x80};
const bytes kDataLengthPlain{0x30, 0xA1, 0x30, 0x80};

// AODF PIN entry.
const bytes kPinAttributeSets{0x30, 0x30};
const bytes kPinLabel{0x30, 0x30, 0x0C};
const bytes kPinLengths{0x30, 0xA1, 0x30, 0x02};
const bytes kPinFlags{0x30, 0xA1, 0x30, 0x03};
const bytes kPinPadChar{0x30, 0xA1, 0x30, 0x04};
const bytes kPinReferenceChoice{0x30, 0xA1, 0x30, 0xA0, 0x02};
const bytes kPinReference{0x30, 0xA1, 0x30, 0x80};
const bytes kPinLastChange{0x30, 0xA1, 0x30, 0x18};
const bytes kPinPath{0x30, 0xA1, 0x30, 0x30, 0x04};

}  // namespace pkcs15
