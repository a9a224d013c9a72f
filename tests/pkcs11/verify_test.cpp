// Verification through the module with the token's public keys: the signature's
// length and form, a wrong signature, parts, and what C_VerifyInit refuses.
#include "sign_fixture.h"

namespace {

using p11test::bytes;
using p11test::Model;

// Signatures come from the virtual card through the module and are then checked through the module
// with the matching public key, so a test needs no stored signature values.
class Verifying : public p11test::SignTest {
protected:
    // A signature of the message by the card, through the module.
    bytes signed_(const Key& key, CK_MECHANISM_TYPE type, const bytes& message)
    {
        bytes signature;
        EXPECT_EQ(sign(key.priv, {type, nullptr, 0}, message, signature), CKR_OK);
        return signature;
    }

    // A further C_Verify of the session: the operation has ended.
    void expectEnded(const bytes& message, const bytes& signature)
    {
        // The casts are needed because the PKCS#11 prototypes take non-const pointers even for
        // input.
        EXPECT_EQ(PKCS11::C_Verify(session, const_cast<CK_BYTE_PTR>(message.data()), message.size(),
                                   const_cast<CK_BYTE_PTR>(signature.data()), signature.size()),
                  CKR_OPERATION_NOT_INITIALIZED);
    }
};

TEST_F(Verifying, WrongLengthFormAndBitsAreToldApart)
{
    for (int keyType : {MW_Object::KEY_RSA, MW_Object::KEY_EC}) {
        SCOPED_TRACE(keyType);
        const Key key = keyOn(Model::Tovu, keyType);
        const bool ec = keyType == MW_Object::KEY_EC;
        const CK_MECHANISM_TYPE type = ec ? CKM_ECDSA_SHA256 : CKM_SHA256_RSA_PKCS;
        const bytes message = text("checked in software");
        const bytes good = signed_(key, type, message);
        bytes flipped = good, shorter = good, longer = good;
        // The length stays right, so only the check itself can fail. In an r || s signature this
        // index is the first byte of s, which leaves r whole.
        flipped[good.size() / 2] ^= 0x01;
        shorter.pop_back();
        longer.push_back(0);
        struct Case {
            const char* what;
            bytes signature;
            CK_RV rv;
        } cases[] = {
            {"good", good, CKR_OK},
            {"one bit flipped", flipped, CKR_SIGNATURE_INVALID},
            {"one byte short", shorter, CKR_SIGNATURE_LEN_RANGE},
            {"one byte long", longer, CKR_SIGNATURE_LEN_RANGE},
            {"other message", good, CKR_SIGNATURE_INVALID},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // The row is picked by its text; std::string makes this a comparison of contents, not
            // of pointers. Both messages have 19 characters, so they differ in content only.
            const bytes data = std::string(c.what) == "other message" ? text("checked in hardware") : message;
            EXPECT_EQ(verify(key.pub, {type, nullptr, 0}, data, c.signature), c.rv);
            // Holds after a length error as well as after a wrong signature: each result of
            // C_Verify ends the operation.
            expectEnded(data, c.signature);
        }
        if (ec) {
            // r || s only: the DER form is no PKCS#11 ECDSA signature.
            EXPECT_EQ(verify(key.pub, {type, nullptr, 0}, message, p11test::ecdsaDer(good)), CKR_SIGNATURE_LEN_RANGE);
        }
        // The next key type starts on a fresh fixture, which gtest would otherwise set up only
        // once for the whole test.
        TearDown();
        SetUp();
    }
}

TEST_F(Verifying, PartsAndNoLoginNeeded)
{
    const Key key = keyOn(Model::Tovu, MW_Object::KEY_RSA);
    const bytes message = text("a message checked in three parts");
    // Made before the login state is reset, so that only the verification has to do without a
    // login.
    const bytes signature = signed_(key, CKM_SHA256_RSA_PKCS, message);
    // Verifying uses only the public key: no login.
    slotData(key.slot)->loginState = -1;
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(PKCS11::C_VerifyInit(session, &mechanism, key.pub), CKR_OK);
    // The 32-byte message goes in as 5, 0 and 27 bytes.
    bytes part(message.begin(), message.begin() + 5);
    ASSERT_EQ(PKCS11::C_VerifyUpdate(session, part.data(), part.size()), CKR_OK);
    // An empty part may have a null pointer and must not change the digest; a null pointer with a
    // length is refused.
    ASSERT_EQ(PKCS11::C_VerifyUpdate(session, nullptr, 0), CKR_OK);
    part.assign(message.begin() + 5, message.end());
    ASSERT_EQ(PKCS11::C_VerifyUpdate(session, part.data(), part.size()), CKR_OK);
    EXPECT_EQ(PKCS11::C_VerifyFinal(session, const_cast<CK_BYTE_PTR>(signature.data()), signature.size()), CKR_OK);
    // C_VerifyFinal ended the operation, so the same signature cannot be checked twice on one
    // Init.
    EXPECT_EQ(PKCS11::C_VerifyFinal(session, const_cast<CK_BYTE_PTR>(signature.data()), signature.size()),
              CKR_OPERATION_NOT_INITIALIZED);
    // A wrong signature at the end of parts.
    ASSERT_EQ(PKCS11::C_VerifyInit(session, &mechanism, key.pub), CKR_OK);
    // part still holds the message from byte 5 on. Without the first five bytes the digest
    // differs, so the otherwise good signature no longer fits.
    ASSERT_EQ(PKCS11::C_VerifyUpdate(session, part.data(), part.size()), CKR_OK);
    EXPECT_EQ(PKCS11::C_VerifyFinal(session, const_cast<CK_BYTE_PTR>(signature.data()), signature.size()),
              CKR_SIGNATURE_INVALID);
    // A second Init leaves the running check alone.
    ASSERT_EQ(PKCS11::C_VerifyInit(session, &mechanism, key.pub), CKR_OK);
    CK_MECHANISM other{CKM_SHA512_RSA_PKCS, nullptr, 0};
    // The other mechanism hashes with SHA-512; had it replaced the first, the SHA-256 signature
    // checked next would fail.
    EXPECT_EQ(PKCS11::C_VerifyInit(session, &other, key.pub), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(PKCS11::C_Verify(session, const_cast<CK_BYTE_PTR>(message.data()), message.size(),
                               const_cast<CK_BYTE_PTR>(signature.data()), signature.size()),
              CKR_OK);
}

// Checking is done in software: a signature of any mechanism the module signs with
// is checked for a key of its type, also when the card's mechanism records offer no
// checking and not that hash; every signature mechanism the token lists says it
// verifies.
TEST_F(Verifying, ChecksWhatTheCardsRecordsDoNotOffer)
{
    // The salt is as long as a SHA-384 digest, 48 bytes, and the openssl options below repeat it.
    // The mechanism holds only a pointer to this struct, also in copies of the case, so it must
    // live as long as they are used.
    CK_RSA_PKCS_PSS_PARAMS pss384 = {CKM_SHA384, CKG_MGF1_SHA384, 48};
    // hash and options describe the same mechanism to openssl, which checks each signature
    // independently of the module.
    struct Case {
        CK_MECHANISM mechanism;
        const char* hash;
        const char* options;
    };
    const Case rsa[] = {
        {{CKM_SHA1_RSA_PKCS, nullptr, 0}, "sha1", ""},
        {{CKM_SHA512_RSA_PKCS, nullptr, 0}, "sha512", ""},
        {{CKM_SHA384_RSA_PKCS_PSS, &pss384, sizeof(pss384)},
         "sha384",
         "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:48 -sigopt rsa_mgf1_md:sha384"},
    };
    const Case ec[] = {
        {{CKM_ECDSA_SHA1, nullptr, 0}, "sha1", ""},
        {{CKM_ECDSA_SHA512, nullptr, 0}, "sha512", ""},
    };
    for (int keyType : {MW_Object::KEY_RSA, MW_Object::KEY_EC}) {
        SCOPED_TRACE(keyType);
        const bool isEc = keyType == MW_Object::KEY_EC;
        const Key key = keyOn(Model::Tovu, keyType);
        // Copied into a vector because the two arrays differ in length and so in type.
        const std::vector<Case> cases =
            isEc ? std::vector<Case>(std::begin(ec), std::end(ec)) : std::vector<Case>(std::begin(rsa), std::end(rsa));
        const bytes message = text("checked in software");
        std::vector<bytes> signatures;
        // All signing is done before the records are changed, while they still offer these hashes.
        // With openssl's agreement on each signature, a later failure points to the module's
        // checking.
        for (const Case& c : cases) {
            bytes signature;
            ASSERT_EQ(sign(key.priv, c.mechanism, message, signature), CKR_OK);
            ASSERT_TRUE(opensslVerifies(key, c.hash, c.options, message, signature, isEc)) << c.hash;
            signatures.push_back(signature);
        }
        // The records now offer no checking, and SHA-256 only.
        for (auto& record : slotData(key.slot)->container->getSupportedMechanism()) {
            record->verify = false;
            record->hashFormats = 0x08;
        }
        CK_MECHANISM_INFO info{};
        // Asked after the change, so CKF_VERIFY cannot come from the record's own verify field,
        // which is now false.
        ASSERT_EQ(PKCS11::C_GetMechanismInfo(key.slot, isEc ? CKM_ECDSA_SHA256 : CKM_SHA256_RSA_PKCS, &info), CKR_OK);
        EXPECT_NE(info.flags & CKF_VERIFY, 0u);
        for (size_t k = 0; k < cases.size(); ++k) {
            SCOPED_TRACE(cases[k].hash);
            EXPECT_EQ(verify(key.pub, cases[k].mechanism, message, signatures[k]), CKR_OK);
            bytes flipped = signatures[k];
            // One bit flipped without changing the length, so the answer must be an invalid
            // signature and not a length error. A third of the way in lies within r for ECDSA,
            // where the test above damages s.
            flipped[flipped.size() / 3] ^= 0x10;
            EXPECT_EQ(verify(key.pub, cases[k].mechanism, message, flipped), CKR_SIGNATURE_INVALID);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(Verifying, InitRefusesWhatItCannotCheck)
{
    const Key key = keyOn(Model::Tovu, MW_Object::KEY_EC);
    // The parameters agree with the mechanism, so the RSA row is refused for the EC key and not
    // for its parameters.
    CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    // An object that is not a public key is a bad handle; a public key of the wrong type is
    // CKR_KEY_TYPE_INCONSISTENT, provided the module knows the mechanism.
    const InitCase cases[] = {
        {"private key", key.priv, {CKM_ECDSA_SHA256, nullptr, 0}, CKR_KEY_HANDLE_INVALID},
        {"certificate", key.cert, {CKM_ECDSA_SHA256, nullptr, 0}, CKR_KEY_HANDLE_INVALID},
        {"SHA-224", key.pub, {CKM_ECDSA_SHA224, nullptr, 0}, CKR_MECHANISM_INVALID},
        {"RSA mechanism", key.pub, {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof(pss)}, CKR_KEY_TYPE_INCONSISTENT},
        {"unknown mechanism", key.pub, {CKM_SHA256_HMAC, nullptr, 0}, CKR_MECHANISM_INVALID},
    };
    expectInits(false, cases);
    CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
    EXPECT_EQ(PKCS11::C_VerifyInit(session, nullptr, key.pub), CKR_ARGUMENTS_BAD);
    // Succeeds only if none of the refused Inits left an operation behind in the session.
    ASSERT_EQ(PKCS11::C_VerifyInit(session, &mechanism, key.pub), CKR_OK);
    // A null pointer with a nonzero length is a bad argument. The two calls after this one get the
    // same answer, not CKR_OPERATION_NOT_INITIALIZED, although a call has already failed.
    EXPECT_EQ(PKCS11::C_Verify(session, nullptr, 3, nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(PKCS11::C_VerifyUpdate(session, nullptr, 3), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(PKCS11::C_VerifyFinal(session, nullptr, 64), CKR_ARGUMENTS_BAD);
}

}  // namespace
