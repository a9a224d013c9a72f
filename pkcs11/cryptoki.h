#pragma once
// The Cryptoki declarations this module is built against: the PKCS#11 3.0 types,
// constants and prototypes as Debian ships them with NSS (libnss3-dev), plus the
// two vendor entries that follow the standard entries in both of our function
// tables. The CAN application reaches C_SetCAN at byte offset 744 of the table
// that C_GetFunctionList hands out; that offset is part of the module's contract.
#include <nss/pkcs11.h>

#include <cstddef>

extern "C" {

// Vendor entries (the CAN block of the CAN application and its secure connection).
CK_RV C_SetCAN(CK_SLOT_ID slotID, CK_BYTE_PTR data, CK_ULONG len);
CK_RV C_EstablishSecureConnection(CK_SLOT_ID slotID, CK_BYTE_PTR data, CK_ULONG len, int passwordType);

typedef CK_RV (*CK_C_SetCAN)(CK_SLOT_ID slotID, CK_BYTE_PTR data, CK_ULONG len);
typedef CK_RV (*CK_C_EstablishSecureConnection)(CK_SLOT_ID slotID, CK_BYTE_PTR data, CK_ULONG len, int passwordType);

}  // extern "C"

// CK_C_INITIALIZE_ARGS as the standard lays it out. The shipped header puts an
// NSS field (LibraryParameters) where the standard has pReserved and moves
// pReserved behind it, past the end of what every other caller passes: the
// module reads a caller's arguments through this layout only.
struct CK_C_INITIALIZE_ARGS_STANDARD {
    CK_CREATEMUTEX CreateMutex;
    CK_DESTROYMUTEX DestroyMutex;
    CK_LOCKMUTEX LockMutex;
    CK_UNLOCKMUTEX UnlockMutex;
    CK_FLAGS flags;
    CK_VOID_PTR pReserved;
};
static_assert(offsetof(CK_C_INITIALIZE_ARGS_STANDARD, pReserved) == offsetof(CK_C_INITIALIZE_ARGS, LibraryParameters),
              "the standard's pReserved is NSS's LibraryParameters");

// A 3.0 code the shipped header lacks.
#ifndef CKR_AEAD_DECRYPT_FAILED
#define CKR_AEAD_DECRYPT_FAILED 0x00000035UL
#endif

// The card's administrator PIN as a PKCS#11 user (vendor user type).
constexpr CK_USER_TYPE CKU_ADMIN = 0x80000001UL;

// Vendor results of the secure-connection calls (CKR_VENDOR_DEFINED + 1 ... 9).
constexpr CK_RV CKR_PACE_SUCCESS = CKR_VENDOR_DEFINED + 1;
constexpr CK_RV CKR_PACE_INVALID_CAN = CKR_VENDOR_DEFINED + 2;
constexpr CK_RV CKR_PACE_CARD_NOT_PRESENT = CKR_VENDOR_DEFINED + 3;
constexpr CK_RV CKR_PACE_CARD_REMOVED = CKR_VENDOR_DEFINED + 4;
constexpr CK_RV CKR_PACE_READER_ABSENT = CKR_VENDOR_DEFINED + 5;
constexpr CK_RV CKR_PACE_READER_TIMEOUT = CKR_VENDOR_DEFINED + 6;
constexpr CK_RV CKR_PACE_READER_REMOVED = CKR_VENDOR_DEFINED + 7;
constexpr CK_RV CKR_PACE_OPERATION_CANCELED = CKR_VENDOR_DEFINED + 8;
constexpr CK_RV CKR_PACE_OTHER_ERROR = CKR_VENDOR_DEFINED + 9;

// A standard table followed by the vendor entries.
struct CK_FUNCTION_LIST_VENDOR {
    CK_FUNCTION_LIST standard;
    CK_C_SetCAN C_SetCAN;
    CK_C_EstablishSecureConnection C_EstablishSecureConnection;
};

struct CK_FUNCTION_LIST_3_0_VENDOR {
    CK_FUNCTION_LIST_3_0 standard;
    CK_C_SetCAN C_SetCAN;
    CK_C_EstablishSecureConnection C_EstablishSecureConnection;
};

static_assert(offsetof(CK_FUNCTION_LIST_VENDOR, C_SetCAN) == 552, "2.40 table: C_SetCAN at byte 552");
static_assert(offsetof(CK_FUNCTION_LIST_VENDOR, C_EstablishSecureConnection) == 560, "2.40 table: byte 560");
static_assert(offsetof(CK_FUNCTION_LIST_3_0_VENDOR, C_SetCAN) == 744, "3.0 table: C_SetCAN at byte 744");
static_assert(offsetof(CK_FUNCTION_LIST_3_0_VENDOR, C_EstablishSecureConnection) == 752, "3.0 table: byte 752");
