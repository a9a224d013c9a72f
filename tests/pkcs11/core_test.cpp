// Internals of the module: code names and translations, the masked buffer, the
// mechanism view of container records and the session operation list.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "Common/errors.h"
#include "Data/encrypted_bytes.h"
#include "pkcs11.h"
#include "pkcs11_wall.h"

namespace {

TEST(Pkcs11Codes, NamesFromBothTables)
{
    // A code without a name in the chosen map comes back as the text "UNDEFINED ERROR: " and its
    // value in decimal. 0x80000001 therefore reads 2147483649, although 0x80000000,
    // CKR_VENDOR_DEFINED, has a name. The two maps are separate: CKR_OK is undefined when looked
    // up in the CAN map.
    struct Case {
        CK_RV code;
        PKCS11::code_map map;
        const char* name;
    } cases[] = {
        {CKR_CRYPTOKI_NOT_INITIALIZED, PKCS11::code_map::PKCS, "CKR_CRYPTOKI_NOT_INITIALIZED"},
        {4, PKCS11::code_map::PKCS, "UNDEFINED ERROR: 4"},
        {0x80000001, PKCS11::code_map::PKCS, "UNDEFINED ERROR: 2147483649"},
        {CKR_VENDOR_DEFINED, PKCS11::code_map::PKCS, "CKR_VENDOR_DEFINED"},
        {CKR_AEAD_DECRYPT_FAILED, PKCS11::code_map::PKCS, "CKR_AEAD_DECRYPT_FAILED"},
        {CKR_TOKEN_RESOURCE_EXCEEDED, PKCS11::code_map::PKCS, "CKR_TOKEN_RESOURCE_EXCEEDED"},
        {CKR_OPERATION_CANCEL_FAILED, PKCS11::code_map::PKCS, "UNDEFINED ERROR: 514"},
        {CKR_FUNCTION_NOT_SUPPORTED, PKCS11::code_map::CAN, "CKR_FUNCTION_NOT_SUPPORTED"},
        {CKR_OK, PKCS11::code_map::CAN, "UNDEFINED ERROR: 0"},
        {CKR_PACE_INVALID_CAN, PKCS11::code_map::CAN, "CKR_PACE_INVALID_CAN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PKCS11::printResult_PKCS(c.code, c.map), c.name);
    }
}

TEST(Pkcs11Codes, LibraryCodeTranslation)
{
    using T = PKCS11::code_table;
    // The table decides what a library code means to the caller. MW_LIB_ERROR_PIN_BLOCKED is a
    // plain CKR_FUNCTION_FAILED through CORE and becomes CKR_PIN_LOCKED only through PIN, so a
    // call that handles a PIN has to pass the PIN table to get a useful answer.
    struct Case {
        long library;
        T table;
        CK_RV expected;
    } cases[] = {
        {MW_LIB_SUCCESS, T::CORE, CKR_OK},
        {MW_LIB_ERROR_CONDITIONS_NOT_SATISFIED, T::CORE, CKR_USER_NOT_LOGGED_IN},
        {MW_LIB_ERROR_NO_CONTAINER, T::CORE, CKR_DEVICE_REMOVED},
        {MW_LIB_ERROR_NO_CARD, T::CORE, CKR_DEVICE_REMOVED},
        {MW_LIB_ERROR_FILE_DEACTIVATED, T::CORE, CKR_GENERAL_ERROR},
        {MW_LIB_ERROR_CARD_INCONSISTENT, T::CORE, CKR_DEVICE_ERROR},
        {MW_LIB_ERROR_END_OF_FILE, T::CORE, CKR_FUNCTION_FAILED},
        {MW_LIB_ERROR_PIN_BLOCKED, T::CORE, CKR_FUNCTION_FAILED},
        {MW_LIB_ERROR_PIN_BLOCKED, T::PIN, CKR_PIN_LOCKED},
        {MW_LIB_ERROR_WRONG_PIN_LENGTH, T::PIN, CKR_PIN_LEN_RANGE},
        {MW_LIB_ERROR_PINPAD_TIMEOUT, T::PIN, CKR_FUNCTION_CANCELED},
        {MW_LIB_ERROR_PIN_MISMATCH, T::PIN, CKR_ARGUMENTS_BAD},
        {MW_LIB_ERROR_NO_READER, T::PIN, CKR_DEVICE_REMOVED},
        {MW_LIB_ERROR_WRONG_PIN, T::PIN, CKR_PIN_INCORRECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        EXPECT_EQ(PKCS11::translate(c.library, c.table), c.expected);
    }
    // The optional third argument replaces the answer for a wrong PIN: the same code and table
    // gave CKR_PIN_INCORRECT in the rows above.
    EXPECT_EQ(PKCS11::translate(MW_LIB_ERROR_WRONG_PIN, T::PIN, CKR_PIN_INVALID), CKR_PIN_INVALID);
}

// The secure heap of OpenSSL belongs to the process, so it is set up once for the suite, before
// the first test puts bytes into a SecureVector.
class MaskedBuffer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A second initialisation would report failure and trip the assertion below, so a heap
        // that is already there is kept, whoever set it up.
        if (!CRYPTO_secure_malloc_initialized()) {
            // Only the result 1 passes. OpenSSL returns 2 when the heap works but its memory could
            // not be protected, and that counts as a failure here as well.
            ASSERT_EQ(CRYPTO_secure_malloc_init(16384, 32), 1);
        }
    }
};

TEST_F(MaskedBuffer, RoundTripKeepsTheStoredFormMasked)
{
    const SecureVector<unsigned char> pin{'1', '2', '3', '4'};
    MW_EncryptedBytes buffer;
    ASSERT_EQ(buffer.assign(pin), CKR_OK);
    EXPECT_EQ(buffer.size(), 4u);
    EXPECT_TRUE(buffer.isEncrypted());
    // data() exposes the stored bytes, which have to differ from the PIN, while dataVector() gives
    // the unmasked content.
    EXPECT_NE(std::memcmp(buffer.data(), pin.data(), 4), 0);
    EXPECT_TRUE(buffer.dataVector() == pin);
    EXPECT_TRUE(buffer.dataVector() == pin) << "reading leaves the buffer masked";

    // The key is process-wide: equal content, equal stored bytes.
    MW_EncryptedBytes again;
    // The overload with pointer and length must store the same form as the one taking a vector, or
    // the comparison with the first buffer fails.
    ASSERT_EQ(again.assign(pin.data(), pin.size()), CKR_OK);
    EXPECT_TRUE(again == buffer);
    MW_EncryptedBytes copy(buffer);
    EXPECT_TRUE(copy == buffer);
}

// The mask of a byte depends on its position. The content of b was masked for positions 0 to 9 and
// lands at 30 to 39, so copying its stored bytes as they are would give wrong content. Two of them
// still fall within the 32 key bytes, at positions 30 and 31, and the other eight lie past the end
// of the key.
TEST_F(MaskedBuffer, AppendMasksAtTheNewPositions)
{
    // 40 bytes so the second part crosses the 32-byte key length.
    SecureVector<unsigned char> first, second, all;
    for (unsigned char i = 0; i < 30; ++i) first.push_back(i);
    for (unsigned char i = 30; i < 40; ++i) second.push_back(i);
    for (unsigned char i = 0; i < 40; ++i) all.push_back(i);
    MW_EncryptedBytes a, b, whole;
    ASSERT_EQ(a.assign(first), CKR_OK);
    ASSERT_EQ(b.assign(second), CKR_OK);
    ASSERT_EQ(whole.assign(all), CKR_OK);
    ASSERT_EQ(a.append(b), CKR_OK);
    EXPECT_TRUE(a.dataVector() == all);
    // Content put together from 30 and 10 bytes must equal the same 40 bytes assigned in one go,
    // so the way a buffer was filled does not show in it.
    EXPECT_TRUE(a == whole);
}

TEST_F(MaskedBuffer, ClearWipesTheContent)
{
    MW_EncryptedBytes buffer;
    const unsigned char pin[] = {'9', '8', '7', '6', '5', '4'};
    ASSERT_EQ(buffer.assign(pin, sizeof(pin)), CKR_OK);
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    EXPECT_FALSE(buffer.isEncrypted());
    EXPECT_EQ(buffer.dataVector().size(), 0u);
    // A null pointer with a length other than zero is refused, and the refused call leaves the
    // buffer empty.
    EXPECT_EQ(buffer.assign(nullptr, 3), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(buffer.empty());
}

// Builds one mechanism record with signing, verifying and key pair generation switched on. The
// caller gets the shared record itself, so a test can switch a capability off before or after
// adding it to a container.
std::shared_ptr<MW_Container::mechanism_info> record(uint64_t keyTypes, uint64_t min, uint64_t max, uint64_t formats,
                                                     uint64_t paddings, bool derive)
{
    auto info = std::make_shared<MW_Container::mechanism_info>();
    info->keyTypes = keyTypes;
    info->minKeySize = min;
    info->maxKeySize = max;
    info->hashFormats = formats;
    info->paddings = paddings;
    info->sign = true;
    info->verify = true;
    info->derive = derive;
    info->generateKeyPair = true;
    return info;
}

// A container with one RSA record (key types 0x001, 1024 to 4096 bits, all three padding bits) and
// one EC record (key types 0x3FE, 224 to 521 bits). Each call builds new records, so no test sees
// the changes of another.
std::shared_ptr<MW_Container> cardContainer()
{
    auto c = std::make_shared<MW_Container>();
    c->addMechanism(record(0x001, 1024, 4096, 0x3B, 0x07, false));
    c->addMechanism(record(0x3FE, 224, 521, 0x3B, 0x01, true));
    return c;
}

TEST(Pkcs11Mechanisms, ListHoldsWhatSigningAccepts)
{
    const auto set = PKCS11::getSupportedMechanismConvertedToPkcs(cardContainer());
    // Ten RSA and six EC mechanisms. SHA-1 appears with PKCS#1 and ECDSA but not with PSS, and the
    // derive flag of the EC record adds no entry of its own.
    const std::set<CK_MECHANISM_TYPE> expected = {
        CKM_RSA_PKCS_KEY_PAIR_GEN,
        CKM_RSA_PKCS,
        CKM_SHA1_RSA_PKCS,
        CKM_SHA256_RSA_PKCS,
        CKM_SHA384_RSA_PKCS,
        CKM_SHA512_RSA_PKCS,
        CKM_RSA_PKCS_PSS,
        CKM_SHA256_RSA_PKCS_PSS,
        CKM_SHA384_RSA_PKCS_PSS,
        CKM_SHA512_RSA_PKCS_PSS,
        CKM_EC_KEY_PAIR_GEN,
        CKM_ECDSA,
        CKM_ECDSA_SHA1,
        CKM_ECDSA_SHA256,
        CKM_ECDSA_SHA384,
        CKM_ECDSA_SHA512,
    };
    EXPECT_EQ(set, expected);
    EXPECT_TRUE(PKCS11::getSupportedMechanismConvertedToPkcs(nullptr).empty());
    // Every listed mechanism has its information.
    for (CK_MECHANISM_TYPE type : set) {
        SCOPED_TRACE(type);
        CK_MECHANISM_INFO info{};
        EXPECT_EQ(PKCS11::getSupportedMechanismInfo(cardContainer(), type, info), CKR_OK);
    }
}

TEST(Pkcs11Mechanisms, FlagsPerMechanism)
{
    // Both EC mechanisms carry these curve flags on top of their own. The derive capability of the
    // record must not show up in the flags of either.
    const CK_FLAGS ec = CKF_EC_F_P | CKF_EC_OID | CKF_EC_UNCOMPRESS;
    struct Case {
        CK_MECHANISM_TYPE type;
        CK_RV rv;
        CK_ULONG min, max;
        CK_FLAGS flags;
    } cases[] = {
        {CKM_ECDSA, CKR_OK, 224, 521, CKF_HW | CKF_SIGN | CKF_VERIFY | ec},
        {CKM_EC_KEY_PAIR_GEN, CKR_OK, 224, 521, CKF_HW | CKF_GENERATE_KEY_PAIR | ec},
        {CKM_SHA256_RSA_PKCS, CKR_OK, 1024, 4096, CKF_HW | CKF_SIGN | CKF_VERIFY},
        {CKM_SHA256_RSA_PKCS_PSS, CKR_OK, 1024, 4096, CKF_HW | CKF_SIGN | CKF_VERIFY},
        {CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_OK, 1024, 4096, CKF_HW | CKF_GENERATE_KEY_PAIR},
        {CKM_SHA224_RSA_PKCS, CKR_MECHANISM_INVALID, 0, 0, 0},
        {CKM_ECDSA_SHA224, CKR_MECHANISM_INVALID, 0, 0, 0},
        {CKM_SHA1_RSA_PKCS_PSS, CKR_MECHANISM_INVALID, 0, 0, 0},
        {CKM_RSA_X_509, CKR_MECHANISM_INVALID, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(PKCS11::getSupportedMechanismInfo(cardContainer(), c.type, info), c.rv);
        // A refused mechanism has no information to compare; the zeros in those rows are only
        // fillers.
        if (c.rv != CKR_OK) continue;
        EXPECT_EQ(info.ulMinKeySize, c.min);
        EXPECT_EQ(info.ulMaxKeySize, c.max);
        EXPECT_EQ(info.flags, c.flags);
    }
}

TEST(Pkcs11Mechanisms, FirstFittingRecordAnswersAndUnusableRecordsGiveNothing)
{
    auto c = std::make_shared<MW_Container>();
    // This record has the right key type and full masks and stands first in the container. Only
    // its three cleared capabilities make it unusable, so a lookup that ignored them would answer
    // with 512 bits.
    auto idle = record(0x001, 512, 512, 0x3B, 0x07, false);
    idle->sign = idle->verify = idle->generateKeyPair = false;
    c->addMechanism(idle);
    c->addMechanism(record(0x001, 2048, 2048, 0x08, 0x02, false));
    c->addMechanism(record(0x001, 1024, 4096, 0x08, 0x02, false));
    EXPECT_TRUE(PKCS11::convertMechanismToPkcsType(*idle).empty());
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(PKCS11::getSupportedMechanismInfo(c, CKM_SHA256_RSA_PKCS, info), CKR_OK);
    // The second record answers alone: the range is not merged with the third one, which would
    // have lowered the minimum to 1024.
    EXPECT_EQ(info.ulMinKeySize, 2048u);
    // The second and third record each yield key pair generation and CKM_SHA256_RSA_PKCS, so the
    // set has 2 entries and not 4.
    EXPECT_EQ(PKCS11::getSupportedMechanismConvertedToPkcs(c).size(), 2u) << "no repeats";
}

TEST(Pkcs11Mechanisms, RawRsaAndPssNeedARecordOfferingRawRsa)
{
    // CKM_RSA_PKCS and PSS reach the card as raw RSA: a record with the PKCS#1
    // and PSS paddings but not raw RSA offers neither; one verify-only record
    // offers checking without signing.
    struct Case {
        // Padding bits as the rows use them: 0x01 is raw RSA, 0x02 PKCS#1 and 0x04 PSS. So 0x06
        // lacks raw RSA and loses both CKM_RSA_PKCS and PSS, while CKM_SHA256_RSA_PKCS needs just
        // 0x02.
        uint64_t paddings;
        bool sign;
        std::set<CK_MECHANISM_TYPE> expected;
        // Zero stands for a mechanism that must be refused, as with 0x05, where the PKCS#1 bit is
        // missing.
        CK_FLAGS flags;  // of CKM_SHA256_RSA_PKCS
    } cases[] = {
        {0x06, true, {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_SHA256_RSA_PKCS}, CKF_HW | CKF_SIGN | CKF_VERIFY},
        {0x03, true, {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS}, CKF_HW | CKF_SIGN | CKF_VERIFY},
        {0x05, true, {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS}, 0},
        {0x07,
         false,
         {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS},
         CKF_HW | CKF_VERIFY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paddings);
        auto container = std::make_shared<MW_Container>();
        auto info = record(0x001, 1024, 4096, 0x09, c.paddings, false);
        // Verifying stays on from record(), so false here gives the verify-only record. The list
        // still names the mechanisms; only CKF_SIGN disappears from the flags.
        info->sign = c.sign;
        container->addMechanism(info);
        EXPECT_EQ(PKCS11::getSupportedMechanismConvertedToPkcs(container), c.expected);
        CK_MECHANISM_INFO out{};
        const CK_RV rv = PKCS11::getSupportedMechanismInfo(container, CKM_SHA256_RSA_PKCS, out);
        EXPECT_EQ(rv, c.flags ? CKR_OK : CKR_MECHANISM_INVALID);
        if (rv == CKR_OK) {
            EXPECT_EQ(out.flags, c.flags);
        }
    }
}

// An operation with nothing but its type, which is all the list functions need here.
struct Op : PKCS11_Operation {
    explicit Op(operation_type t) : PKCS11_Operation(t) {}
};

TEST(Pkcs11Operations, OneOperationPerTypeInCreationOrder)
{
    MW_PKCS::session_data session;
    auto find = std::make_shared<Op>(PKCS11_Operation::OPERATION_FIND_OBJECTS);
    auto sign = std::make_shared<Op>(PKCS11_Operation::OPERATION_SIGN);
    auto verify = std::make_shared<Op>(PKCS11_Operation::OPERATION_VERIFY);
    ASSERT_EQ(PKCS11::createOperation(&session, find), CKR_OK);
    ASSERT_EQ(PKCS11::createOperation(&session, sign), CKR_OK);
    ASSERT_EQ(PKCS11::createOperation(&session, verify), CKR_OK);

    // A second sign operation is refused and the running one goes on.
    auto second = std::make_shared<Op>(PKCS11_Operation::OPERATION_SIGN);
    EXPECT_EQ(PKCS11::createOperation(&session, second), CKR_OPERATION_ACTIVE);
    std::shared_ptr<PKCS11_Operation> got;
    ASSERT_EQ(PKCS11::getOperation(&session, PKCS11_Operation::OPERATION_SIGN, got), CKR_OK);
    // The stored pointer must still be the first sign operation, not the refused one.
    EXPECT_EQ(got, sign);

    ASSERT_EQ(PKCS11::deleteOperation(&session, PKCS11_Operation::OPERATION_FIND_OBJECTS), CKR_OK);
    ASSERT_EQ(session.operations.size(), 2u);
    // Removing the first entry closes the gap without reordering the others.
    EXPECT_EQ(session.operations[0], sign);
    EXPECT_EQ(session.operations[1], verify);

    EXPECT_EQ(PKCS11::deleteOperation(&session, PKCS11_Operation::OPERATION_FIND_OBJECTS),
              CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(PKCS11::getOperation(&session, PKCS11_Operation::OPERATION_FIND_OBJECTS, got),
              CKR_OPERATION_NOT_INITIALIZED);
    // got still held the sign operation from the lookup above, so a failed lookup has to reset the
    // pointer instead of leaving the old one behind.
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(PKCS11::getOperation(nullptr, PKCS11_Operation::OPERATION_SIGN, got), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(PKCS11::deleteOperation(nullptr, PKCS11_Operation::OPERATION_SIGN), CKR_SESSION_HANDLE_INVALID);
    // A missing operation and one of type OPERATION_NONE are both turned away before they can
    // enter the list.
    EXPECT_EQ(PKCS11::createOperation(&session, nullptr), CKR_FUNCTION_FAILED);
    EXPECT_EQ(PKCS11::createOperation(&session, std::make_shared<Op>(PKCS11_Operation::OPERATION_NONE)),
              CKR_FUNCTION_FAILED);
}

}  // namespace

namespace {

TEST(Pkcs11Wall, NoExceptionReachesTheCaller)
{
    EXPECT_EQ(mwp11::wall("C_Test", [] { return CKR_OK; }), CKR_OK);
    // The return type is spelled out because a lambda that only throws would be deduced as void.
    // Memory shortage gets no code of its own, and the thrown int shows that types outside
    // std::exception are caught too.
    EXPECT_EQ(mwp11::wall("C_Test", []() -> CK_RV { throw std::bad_alloc(); }), CKR_GENERAL_ERROR);
    EXPECT_EQ(mwp11::wall("C_Test", []() -> CK_RV { throw 42; }), CKR_GENERAL_ERROR);
}

// An exception in the work still releases the library lock.
TEST(Pkcs11Wall, LockedWorkReleasesTheLockWhenItThrows)
{
    ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
    // locked() passes the exception on unchanged; turning it into a return code is the job of
    // wall().
    EXPECT_THROW(PKCS11::locked([]() -> CK_RV { throw std::runtime_error("card library"); }), std::runtime_error);
    EXPECT_EQ(PKCS11::locked([] { return CKR_OK; }), CKR_OK) << "a held lock would deadlock here";
    // Leaves the module finalized, so that a later test can initialize it again.
    EXPECT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
}

}  // namespace
