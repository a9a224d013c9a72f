// Signing through the module on the virtual cards: every mechanism judged by the
// openssl CLI, the operation's life (length query, short buffer, a second Init,
// parts), the login rule and the refusals.
#include <algorithm>
#include <thread>

#include "Operations/pkcs11_op_sign.h"
#include "sign_fixture.h"

namespace {

using p11test::bytes;
using p11test::Model;

// A hash name other than "sha384" or "sha512" falls through to the SHA-256 set, "sha1" included.
// In each set the salt is as long as the digest (48, 64 or 32 bytes), which is the salt length the
// module's Init asks for.
CK_RSA_PKCS_PSS_PARAMS pssOf(const std::string& hash)
{
    if (hash == "sha384") return {CKM_SHA384, CKG_MGF1_SHA384, 48};
    if (hash == "sha512") return {CKM_SHA512, CKG_MGF1_SHA512, 64};
    return {CKM_SHA256, CKG_MGF1_SHA256, 32};
}

// The DER prefix of a SHA-256 DigestInfo (RFC 8017, 9.2, note 1).
const bytes kSha256DigestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Who hashes the message: with Message the module does, with Digest the test does it first through
// digestOf, and with DigestInfo the test also puts kSha256DigestInfo in front of the digest.
enum class Input { Message, Digest, DigestInfo };

struct MechanismCase {
    CK_MECHANISM_TYPE type;
    // One name serves three uses in signAll: the digest made for the module's input, the PSS
    // parameters from pssOf, and the hash openssl verifies with. A case whose name does not fit
    // its mechanism therefore fails at openssl.
    const char* hash;  // the message's hash, as openssl names it
    Input input;       // what the module is given
    bool pss;
};

// The plain CKM_RSA_PKCS case has to stay with sha256, because the DigestInfo prefix above is the
// one of SHA-256. CKM_RSA_PKCS_PSS stands here three times since its hash comes from the
// parameters, not from the mechanism.
const MechanismCase kRsaCases[] = {
    {CKM_RSA_PKCS, "sha256", Input::DigestInfo, false},
    {CKM_SHA1_RSA_PKCS, "sha1", Input::Message, false},
    {CKM_SHA256_RSA_PKCS, "sha256", Input::Message, false},
    {CKM_SHA384_RSA_PKCS, "sha384", Input::Message, false},
    {CKM_SHA512_RSA_PKCS, "sha512", Input::Message, false},
    {CKM_RSA_PKCS_PSS, "sha256", Input::Digest, true},
    {CKM_RSA_PKCS_PSS, "sha384", Input::Digest, true},
    {CKM_RSA_PKCS_PSS, "sha512", Input::Digest, true},
    {CKM_SHA256_RSA_PKCS_PSS, "sha256", Input::Message, true},
    {CKM_SHA384_RSA_PKCS_PSS, "sha384", Input::Message, true},
    {CKM_SHA512_RSA_PKCS_PSS, "sha512", Input::Message, true},
};

// CKM_ECDSA with sha384 hands a 48-byte digest to a P-256 key. ECDSA then uses the leftmost 32
// bytes, and openssl cuts the digest the same way when it verifies.
const MechanismCase kEcCases[] = {
    {CKM_ECDSA, "sha256", Input::Digest, false},         {CKM_ECDSA, "sha384", Input::Digest, false},
    {CKM_ECDSA_SHA1, "sha1", Input::Message, false},     {CKM_ECDSA_SHA256, "sha256", Input::Message, false},
    {CKM_ECDSA_SHA384, "sha384", Input::Message, false}, {CKM_ECDSA_SHA512, "sha512", Input::Message, false},
};

// Adds the table-driven check to the fixture. The key, the open session and the openssl helpers
// come from SignTest, so a test has to call keyOn before it uses `session`.
class Signing : public p11test::SignTest {
protected:
    // Signs the message with each case's mechanism and has openssl judge it; the
    // module's own check of it must agree. A 32-byte and a 64-byte message: input
    // of a digest's length is hashed all the same.
    template <size_t N>
    void signAll(const Key& key, const MechanismCase (&cases)[N], bool ec)
    {
        for (const bytes& message : {bytes(32, 0x5A), bytes(64, 0xA5)}) {
            for (const MechanismCase& c : cases) {
                SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << c.type << " " << c.hash << std::dec
                                                << ", message of " << message.size());
                // The mechanism below points at this variable, and passing a CK_MECHANISM by value
                // copies the pointer, not the parameters. It has to live until both sign and
                // verify of this case are done.
                CK_RSA_PKCS_PSS_PARAMS params = pssOf(c.hash);
                CK_MECHANISM mechanism{c.type, c.pss ? &params : nullptr, c.pss ? sizeof(params) : 0};
                bytes input = message;
                // The digest comes from the openssl CLI and not from the module, so a hashing
                // mistake in the module cannot cancel itself out.
                if (c.input != Input::Message) input = digestOf(c.hash, message);
                // The prefix is 19 bytes and ends in 0x20, the length of the digest that follows:
                // 19 + 32 = 51 bytes go to the module.
                if (c.input == Input::DigestInfo)
                    input.insert(input.begin(), kSha256DigestInfo.begin(), kSha256DigestInfo.end());
                bytes signature;
                // A fatal assertion here leaves signAll but not the test that called it, so the
                // test goes on with the next card.
                ASSERT_EQ(sign(key.priv, mechanism, input, signature), CKR_OK);
                // r and s of P-256 take 32 bytes each, and an RSA signature is as long as its
                // 2048-bit modulus, whatever the hash.
                EXPECT_EQ(signature.size(), ec ? 64u : 256u);
                std::string options;
                if (c.pss) {
                    // The salt length is given as a number, so openssl insists on that very
                    // length. For sha384 the options read rsa_pss_saltlen:48 and
                    // rsa_mgf1_md:sha384.
                    options = std::string("-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:") +
                              std::to_string(params.sLen) + " -sigopt rsa_mgf1_md:" + c.hash;
                }
                // openssl gets the message, not `input`, and hashes it itself. That proves the
                // Digest and DigestInfo cases sign the same thing as the hashing mechanisms do.
                EXPECT_TRUE(opensslVerifies(key, c.hash, options, message, signature, ec));
                // The module verifies with what it was given to sign: `input`, which may be a
                // digest, and the same mechanism.
                EXPECT_EQ(verify(key.pub, mechanism, input, signature), CKR_OK);
            }
        }
    }
};

// Each pair of card model and key type starts from a fresh card. An RSA key makes 22 signatures
// (11 cases, two messages), an EC key 12 (6 cases, two messages).
TEST_F(Signing, EveryMechanismVerifiesWithOpenssl)
{
    struct Card {
        Model model;
        int keyType;
    } cards[] = {
        {Model::Tovu, MW_Object::KEY_RSA},
        {Model::Tovu, MW_Object::KEY_EC},
        {Model::Sarv, MW_Object::KEY_RSA},
        {Model::Sarv, MW_Object::KEY_EC},
    };
    for (const Card& card : cards) {
        SCOPED_TRACE(testing::Message() << "model " << static_cast<int>(card.model) << ", key type " << card.keyType);
        const Key key = keyOn(card.model, card.keyType);
        // keyOn returns a Key, so it cannot stop the test itself. handleOf gives 0 when the
        // private key is not in the slot's list, and going on would only repeat that failure in
        // each case.
        ASSERT_NE(key.priv, 0u);
        const bool ec = card.keyType == MW_Object::KEY_EC;
        if (ec)
            signAll(key, kEcCases, true);
        else
            signAll(key, kRsaCases, false);
        // gtest runs SetUp and TearDown once per test, so the loop renews the fixture by hand
        // before keyOn puts in another card. Ending on SetUp keeps the pairs even: the framework's
        // own TearDown still follows.
        TearDown();
        SetUp();
    }
}

// PKCS#1 v1.5 padding takes at least 11 bytes of the 256-byte block, so 256 - 11 = 245 is the
// longest input that fits and 246 is refused. Empty input is refused too.
TEST_F(Signing, RsaPkcsPadsWhateverShortInputItIsGiven)
{
    const Key key = keyOn(Model::Tovu, MW_Object::KEY_RSA);
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    // A bare digest and the 36 bytes of an old TLS handshake are signed as they
    // are, not wrapped into a DigestInfo.
    struct Case {
        size_t length;
        CK_RV rv;
    } cases[] = {{32, CKR_OK}, {36, CKR_OK}, {245, CKR_OK}, {246, CKR_DATA_LEN_RANGE}, {0, CKR_DATA_LEN_RANGE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        bytes data(c.length, 0x3C), signature;
        // sign runs a whole Init and Sign, so the order of the cases checks one more thing: had
        // the refused 246 bytes left their operation running, the next case would meet
        // CKR_OPERATION_ACTIVE instead of its own code.
        ASSERT_EQ(sign(key.priv, mechanism, data, signature), c.rv);
        if (c.rv != CKR_OK) continue;
        // The public key recovers exactly the bytes given.
        const std::string sig = fileWith("raw.sig", signature), out = dir->file("recovered.bin");
        std::string log;
        // verifyrecover undoes the RSA step and strips the padding, which leaves what was padded.
        // A module that wrapped the 32-byte input as SHA-256 would show 51 bytes here.
        EXPECT_EQ(testkit::run("openssl pkeyutl -verifyrecover -pubin -inkey " + key.made.publicKeyFile + " -in " +
                                   sig + " -out " + out + " 2>&1",
                               &log),
                  0)
            << log;
        EXPECT_EQ(testkit::readFile(out), data);
        EXPECT_EQ(verify(key.pub, mechanism, data, signature), CKR_OK);
    }
}

// With a 32-byte field, 16 and 20 bytes are taken as a smaller number, while of 33, 48 and 64
// bytes the leftmost 32 count. The module has to cut and fill on the same side as openssl.
TEST_F(Signing, EcdsaTakesADigestOfAnyLength)
{
    const Key key = keyOn(Model::Tovu, MW_Object::KEY_EC);
    CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
    // Shorter and longer than the P-256 field, and of no hash's length.
    for (size_t length : {16u, 20u, 33u, 48u, 64u}) {
        SCOPED_TRACE(length);
        bytes digest(length), signature;
        // The bytes are all different (0x80, 0x81 and so on, up to 0xBF for 64), so a digest cut
        // at the wrong end or shifted gives another number and a signature openssl refuses.
        for (size_t i = 0; i < length; ++i) digest[i] = static_cast<unsigned char>(0x80 + i);
        ASSERT_EQ(sign(key.priv, mechanism, digest, signature), CKR_OK);
        const std::string in = fileWith("digest.bin", digest),
                          sig = fileWith("ecdsa.der", p11test::ecdsaDer(signature));
        std::string out;
        // pkeyutl takes the file as the digest itself. The `dgst` command behind opensslVerifies
        // would hash it once more.
        EXPECT_EQ(testkit::run("openssl pkeyutl -verify -pubin -inkey " + key.made.publicKeyFile + " -in " + in +
                                   " -sigfile " + sig + " 2>&1",
                               &out),
                  0)
            << out;
        EXPECT_EQ(verify(key.pub, mechanism, digest, signature), CKR_OK);
        // The first byte is the one to change: it counts at each of these lengths. A change past
        // byte 32 of a longer digest would be cut off and the signature would still verify.
        digest[0] ^= 0x01;
        EXPECT_EQ(verify(key.pub, mechanism, digest, signature), CKR_SIGNATURE_INVALID);
    }
}

// One Init has to carry a length query, a call with a short buffer and a call without a length
// pointer, and still make the signature. C_Sign and C_SignFinal are held to the same sequence,
// with RSA and with EC.
TEST_F(Signing, LengthQueryAndShortBufferKeepTheOperation)
{
    for (int keyType : {MW_Object::KEY_RSA, MW_Object::KEY_EC}) {
        SCOPED_TRACE(keyType);
        const Key key = keyOn(Model::Tovu, keyType);
        const bool ec = keyType == MW_Object::KEY_EC;
        const CK_ULONG length = ec ? 64 : 256;
        CK_MECHANISM mechanism{ec ? CKM_ECDSA_SHA256 : CKM_SHA256_RSA_PKCS, nullptr, 0};
        bytes message = text("a message in one call");
        for (bool multiPart : {false, true}) {
            SCOPED_TRACE(multiPart ? "C_SignFinal" : "C_Sign");
            // The only Init of the round. If one of the calls before the real signature ended the
            // operation, the next call would answer CKR_OPERATION_NOT_INITIALIZED.
            ASSERT_EQ(PKCS11::C_SignInit(session, &mechanism, key.priv), CKR_OK);
            if (multiPart) {
                // The message goes in once, ahead of the repeated C_SignFinal calls. If a length
                // query or a short buffer used up the gathered data, the signature would not
                // verify over the message.
                ASSERT_EQ(PKCS11::C_SignUpdate(session, message.data(), message.size()), CKR_OK);
            }
            // Gives both ways of finishing one shape. C_Sign gets the message again at each call,
            // C_SignFinal works from what C_SignUpdate took.
            auto call = [&](CK_BYTE_PTR out, CK_ULONG* n) {
                return multiPart ? PKCS11::C_SignFinal(session, out, n)
                                 : PKCS11::C_Sign(session, message.data(), message.size(), out, n);
            };
            CK_ULONG n = 0;
            ASSERT_EQ(call(nullptr, &n), CKR_OK);
            EXPECT_EQ(n, length);
            bytes signature(length);
            // One byte short, 255 or 63. The call must put the needed length back into n, so that
            // a caller can size its buffer from the refusal.
            n = length - 1;
            ASSERT_EQ(call(signature.data(), &n), CKR_BUFFER_TOO_SMALL);
            EXPECT_EQ(n, length);
            // NULL length: refused before anything else, the operation stays.
            EXPECT_EQ(multiPart ? PKCS11::C_SignFinal(session, signature.data(), nullptr)
                                : PKCS11::C_Sign(session, message.data(), message.size(), signature.data(), nullptr),
                      CKR_ARGUMENTS_BAD);
            // The length goes in 10 above the need and must come back as exactly 256 or 64.
            n = length + 10;
            ASSERT_EQ(call(signature.data(), &n), CKR_OK);
            ASSERT_EQ(n, length);
            EXPECT_TRUE(opensslVerifies(key, "sha256", "", message, signature, ec));
            // A signature made ends the operation.
            EXPECT_EQ(call(signature.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
        }
        TearDown();
        SetUp();
    }
}

// The two mechanisms differ in their hash only. Both give 256 bytes, so the length cannot tell
// which Init won, but openssl's check with sha256 can: it fails if the second Init replaced the
// first.
TEST_F(Signing, ASecondInitLeavesTheRunningOperationAlone)
{
    const Key key = keyOn(Model::Tovu, MW_Object::KEY_RSA);
    CK_MECHANISM first{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM second{CKM_SHA512_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(PKCS11::C_SignInit(session, &first, key.priv), CKR_OK);
    EXPECT_EQ(PKCS11::C_SignInit(session, &second, key.priv), CKR_OPERATION_ACTIVE);
    bytes message = text("signed under the first Init"), signature(256);
    CK_ULONG n = signature.size();
    ASSERT_EQ(PKCS11::C_Sign(session, message.data(), message.size(), signature.data(), &n), CKR_OK);
    EXPECT_TRUE(opensslVerifies(key, "sha256", "", message, signature, false));
}

// The tests set loginState by hand, without C_Login or C_Logout: -1 stands for nobody logged in,
// otherwise it holds the user type. The rule is checked both when an operation starts and when it
// is to sign.
TEST_F(Signing, TheUserMustBeLoggedInOnTheSlot)
{
    const Key key = keyOn(Model::Tovu, MW_Object::KEY_EC);
    // The card's PIN stays verified (provisioning did it): the module's login decides.
    CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
    bytes message = text("who signs?"), signature;
    // A login as security officer does not count as the user's: it gets the same refusal as no
    // login at all.
    for (long state : {-1L, static_cast<long>(CKU_SO)}) {
        SCOPED_TRACE(state);
        slotData(key.slot)->loginState = state;
        EXPECT_EQ(sign(key.priv, mechanism, message, signature), CKR_USER_NOT_LOGGED_IN);
    }
    // A logout while the operation runs ends it.
    slotData(key.slot)->loginState = static_cast<long>(CKU_USER);
    ASSERT_EQ(PKCS11::C_SignInit(session, &mechanism, key.priv), CKR_OK);
    // The login goes between Init and Sign, so the check made at Init is not enough and C_Sign has
    // to look again.
    slotData(key.slot)->loginState = -1;
    CK_ULONG n = 64;
    signature.assign(n, 0);
    EXPECT_EQ(PKCS11::C_Sign(session, message.data(), message.size(), signature.data(), &n), CKR_USER_NOT_LOGGED_IN);
    // With the user back, the login can no longer be the reason for a refusal. The next answer
    // shows that the operation itself ended.
    slotData(key.slot)->loginState = static_cast<long>(CKU_USER);
    EXPECT_EQ(PKCS11::C_Sign(session, message.data(), message.size(), signature.data(), &n),
              CKR_OPERATION_NOT_INITIALIZED);
}

// The operation keeps no working key of its own: the module looks the handle up again when data
// arrives and gives up if the slot's list no longer has it.
TEST_F(Signing, AKeyThatIsGoneEndsTheOperation)
{
    const Key key = keyOn(Model::Tovu, MW_Object::KEY_RSA);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(PKCS11::C_SignInit(session, &mechanism, key.priv), CKR_OK);
    // A signing and a verifying operation run side by side on one session, and each must end by
    // itself when its key is gone.
    ASSERT_EQ(PKCS11::C_VerifyInit(session, &mechanism, key.pub), CKR_OK);
    // The records leave the slot's list (the objects destroyed, the list read again).
    auto& objects = slotData(key.slot)->objects;
    // The copy holds the records while the list is empty, so the same handles can come back below.
    const auto kept = objects;
    objects.clear();
    bytes message = text("no key"), signature(256);
    CK_ULONG n = signature.size();
    EXPECT_EQ(PKCS11::C_Sign(session, message.data(), message.size(), signature.data(), &n), CKR_KEY_HANDLE_INVALID);
    // Verification meets the missing key at its first part already, not only at the end.
    EXPECT_EQ(PKCS11::C_VerifyUpdate(session, message.data(), message.size()), CKR_KEY_HANDLE_INVALID);
    // Both keys can be found again from here on, so the two answers below come from ended
    // operations and not from missing keys.
    objects = kept;
    EXPECT_EQ(PKCS11::C_Sign(session, message.data(), message.size(), signature.data(), &n),
              CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(PKCS11::C_VerifyFinal(session, signature.data(), n), CKR_OPERATION_NOT_INITIALIZED);
}

// The table goes through expectInits, which also checks that a refused Init leaves no operation
// behind. The key and the container are then changed in place for the refusals no mechanism can
// bring about, and changed back.
TEST_F(Signing, InitRefusesWhatItCannotSign)
{
    const Key key = keyOn(Model::Tovu, MW_Object::KEY_RSA);
    CK_RSA_PKCS_PSS_PARAMS good = pssOf("sha256");
    // Consistent in itself: hash, MGF1 and salt all belong to SHA-1. With CKM_SHA1_RSA_PKCS_PSS
    // the mechanism is refused, with CKM_RSA_PKCS_PSS, which is offered, the parameters are.
    CK_RSA_PKCS_PSS_PARAMS sha1 = {CKM_SHA_1, CKG_MGF1_SHA1, 20};
    // This set and the next one each differ from `good` in one field, so the refusal can have one
    // cause only.
    CK_RSA_PKCS_PSS_PARAMS otherMgf = {CKM_SHA256, CKG_MGF1_SHA1, 32};
    CK_RSA_PKCS_PSS_PARAMS shortSalt = {CKM_SHA256, CKG_MGF1_SHA256, 20};
    // Valid parameters by themselves; they are refused because the mechanism's name already fixes
    // SHA-256.
    CK_RSA_PKCS_PSS_PARAMS otherHash = pssOf("sha384");
    const InitCase cases[] = {
        {"public key", key.pub, {CKM_SHA256_RSA_PKCS, nullptr, 0}, CKR_KEY_HANDLE_INVALID},
        {"certificate", key.cert, {CKM_SHA256_RSA_PKCS, nullptr, 0}, CKR_KEY_HANDLE_INVALID},
        {"unknown handle", 0x7FFFFFF0, {CKM_SHA256_RSA_PKCS, nullptr, 0}, CKR_KEY_HANDLE_INVALID},
        {"SHA-224", key.priv, {CKM_SHA224_RSA_PKCS, nullptr, 0}, CKR_MECHANISM_INVALID},
        {"SHA1-PSS", key.priv, {CKM_SHA1_RSA_PKCS_PSS, &sha1, sizeof(sha1)}, CKR_MECHANISM_INVALID},
        {"raw RSA", key.priv, {CKM_RSA_X_509, nullptr, 0}, CKR_MECHANISM_INVALID},
        {"ECDSA with RSA", key.priv, {CKM_ECDSA_SHA256, nullptr, 0}, CKR_KEY_TYPE_INCONSISTENT},
        {"PSS without parameters", key.priv, {CKM_RSA_PKCS_PSS, nullptr, 0}, CKR_MECHANISM_PARAM_INVALID},
        {"PSS, short parameters", key.priv, {CKM_RSA_PKCS_PSS, &good, sizeof(good) - 1}, CKR_MECHANISM_PARAM_INVALID},
        {"PSS over SHA-1", key.priv, {CKM_RSA_PKCS_PSS, &sha1, sizeof(sha1)}, CKR_MECHANISM_PARAM_INVALID},
        {"PSS, MGF1 of another hash",
         key.priv,
         {CKM_RSA_PKCS_PSS, &otherMgf, sizeof(otherMgf)},
         CKR_MECHANISM_PARAM_INVALID},
        {"PSS, short salt",
         key.priv,
         {CKM_SHA256_RSA_PKCS_PSS, &shortSalt, sizeof(shortSalt)},
         CKR_MECHANISM_PARAM_INVALID},
        {"SHA256-PSS with SHA-384 parameters",
         key.priv,
         {CKM_SHA256_RSA_PKCS_PSS, &otherHash, sizeof(otherHash)},
         CKR_MECHANISM_PARAM_INVALID},
    };
    expectInits(true, cases);
    EXPECT_EQ(PKCS11::C_SignInit(session, nullptr, key.priv), CKR_ARGUMENTS_BAD);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // A session handle that was not opened. The mechanism and the key are good, so the session is
    // what gets refused.
    EXPECT_EQ(PKCS11::C_SignInit(session + 1000, &mechanism, key.priv), CKR_SESSION_HANDLE_INVALID);

    // A key that may only decipher.
    auto* priv = static_cast<MW_PrivKeyObject*>(PKCS11::findObject(*slotData(key.slot), key.priv)->object);
    // Kept to be put back: the checks after this one use the same key and expect a refusal for
    // another reason.
    const uint64_t usage = priv->usage;
    priv->usage = MW_Object::KEY_USAGE_DERIVE;
    EXPECT_EQ(PKCS11::C_SignInit(session, &mechanism, key.priv), CKR_KEY_FUNCTION_NOT_PERMITTED);
    priv->usage = usage;
    // A container whose records offer no raw RSA gets no PSS and no CKM_RSA_PKCS.
    auto container = slotData(key.slot)->container;
    // The records are reached through pointers, so the bit cleared below changes what the
    // container itself offers to the module.
    auto records = container->getSupportedMechanism();
    for (auto& record : records) record->paddings &= ~static_cast<uint64_t>(MW_Security::PADDING_NONE);
    mechanism = {CKM_SHA256_RSA_PKCS_PSS, &good, sizeof(good)};
    EXPECT_EQ(PKCS11::C_SignInit(session, &mechanism, key.priv), CKR_MECHANISM_INVALID);
    mechanism = {CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(PKCS11::C_SignInit(session, &mechanism, key.priv), CKR_MECHANISM_INVALID);
    for (auto& record : records) record->paddings |= MW_Security::PADDING_NONE;
}

// The parts joined must sign like the whole. With CKM_ECDSA_SHA256 they are pieces of the message,
// with CKM_ECDSA pieces of a digest that is not hashed again; openssl checks both against the same
// message.
TEST_F(Signing, PartsAccumulate)
{
    const Key key = keyOn(Model::Tovu, MW_Object::KEY_EC);
    const bytes message = text("first part, second part, and the last one");
    struct Case {
        CK_MECHANISM_TYPE type;
        bool digestGiven;
    } cases[] = {{CKM_ECDSA_SHA256, false}, {CKM_ECDSA, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        bytes input = c.digestGiven ? digestOf("sha256", message) : message;
        CK_MECHANISM mechanism{c.type, nullptr, 0};
        ASSERT_EQ(PKCS11::C_SignInit(session, &mechanism, key.priv), CKR_OK);
        // An uneven cut: the 41-byte message is split into 13 and 28 bytes, the 32-byte digest
        // into 10 and 22.
        const size_t cut = input.size() / 3;
        ASSERT_EQ(PKCS11::C_SignUpdate(session, input.data(), cut), CKR_OK);
        // An empty part is no part.
        ASSERT_EQ(PKCS11::C_SignUpdate(session, nullptr, 0), CKR_OK);
        ASSERT_EQ(PKCS11::C_SignUpdate(session, input.data() + cut, input.size() - cut), CKR_OK);
        bytes signature(64);
        CK_ULONG n = signature.size();
        ASSERT_EQ(PKCS11::C_SignFinal(session, signature.data(), &n), CKR_OK);
        EXPECT_TRUE(opensslVerifies(key, "sha256", "", message, signature, true));
    }
    // Parts end with C_SignFinal only: C_Sign fails and ends the operation.
    CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
    ASSERT_EQ(PKCS11::C_SignInit(session, &mechanism, key.priv), CKR_OK);
    bytes part = text("part"), signature(64);
    ASSERT_EQ(PKCS11::C_SignUpdate(session, part.data(), part.size()), CKR_OK);
    CK_ULONG n = signature.size();
    EXPECT_EQ(PKCS11::C_Sign(session, part.data(), part.size(), signature.data(), &n), CKR_FUNCTION_FAILED);
    EXPECT_EQ(PKCS11::C_SignFinal(session, signature.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
    // No operation runs at this point, yet the answer is CKR_ARGUMENTS_BAD: a NULL part with a
    // length is refused before the module looks for an operation.
    EXPECT_EQ(PKCS11::C_SignUpdate(session, nullptr, 4), CKR_ARGUMENTS_BAD);
}

// Two kinds of refusal are kept apart. Data of a wrong length ends the operation, while a NULL
// pointer with a length is a bad call and leaves it running.
TEST_F(Signing, InputTheMechanismCannotTakeEndsTheOperation)
{
    const Key key = keyOn(Model::Tovu, MW_Object::KEY_RSA);
    CK_RSA_PKCS_PSS_PARAMS params = pssOf("sha256");
    // 31 bytes is one short of a SHA-256 digest. 48 bytes would be a whole SHA-384 digest, but the
    // parameters name SHA-256.
    struct Case {
        CK_MECHANISM mechanism;
        bytes data;
        CK_RV rv;
    } cases[] = {
        // CKM_RSA_PKCS_PSS takes the digest its parameters name, nothing else.
        {{CKM_RSA_PKCS_PSS, &params, sizeof(params)}, bytes(31, 1), CKR_DATA_LEN_RANGE},
        {{CKM_RSA_PKCS_PSS, &params, sizeof(params)}, bytes(48, 1), CKR_DATA_LEN_RANGE},
        // The digest of nothing is signed.
        {{CKM_SHA256_RSA_PKCS, nullptr, 0}, bytes(), CKR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.size());
        bytes signature;
        ASSERT_EQ(sign(key.priv, c.mechanism, c.data, signature), c.rv);
        if (c.rv == CKR_OK) {
            EXPECT_TRUE(opensslVerifies(key, "sha256", "", c.data, signature, false));
            continue;
        }
        // A NULL buffer would make this a length query, which answers CKR_OK while an operation
        // runs, so it tells whether one is left without signing.
        CK_ULONG n = 0;
        EXPECT_EQ(PKCS11::C_SignFinal(session, nullptr, &n), CKR_OPERATION_NOT_INITIALIZED);
    }
    bytes data(10, 1), signature(256);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(PKCS11::C_SignInit(session, &mechanism, key.priv), CKR_OK);
    CK_ULONG n = signature.size();
    EXPECT_EQ(PKCS11::C_Sign(session, nullptr, 4, signature.data(), &n), CKR_ARGUMENTS_BAD);
    // The same Init serves after the bad call above, which shows that the refusal did not end the
    // operation.
    EXPECT_EQ(PKCS11::C_Sign(session, data.data(), data.size(), signature.data(), &n), CKR_OK);
}

TEST_F(Signing, ACardThatRefusesGivesNoSignature)
{
    const Key key = keyOn(Model::Tovu, MW_Object::KEY_EC);
    CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
    // The buffer is filled with 0xEE so that a partial or zeroed result would show after the
    // failure.
    bytes message = text("refused"), signature(64, 0xEE);
    ASSERT_EQ(PKCS11::C_SignInit(session, &mechanism, key.priv), CKR_OK);
    // Set after C_SignInit, so that the refusal falls into C_Sign, where the card is asked for the
    // signature.
    card->failNext(0x6982);
    CK_ULONG n = signature.size();
    const CK_RV rv = PKCS11::C_Sign(session, message.data(), message.size(), signature.data(), &n);
    EXPECT_EQ(rv, CKR_GENERAL_ERROR);
    EXPECT_EQ(signature, bytes(64, 0xEE)) << "nothing written";
    // A refusal by the card ends the operation; another try needs a new Init.
    EXPECT_EQ(PKCS11::C_Sign(session, message.data(), message.size(), signature.data(), &n),
              CKR_OPERATION_NOT_INITIALIZED);
}

// The handles are made up and no card is in, so an entry that looked at its session or key first
// would give a different code. The check for initialisation has to come before the others in all
// eight.
TEST_F(Signing, EveryEntryWantsTheLibraryInitialised)
{
    // keyOn is not called here. If the fixture had initialised the library, the answers below
    // would be about handles instead.
    ASSERT_FALSE(PKCS11::initialized());
    CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
    CK_BYTE buffer[8] = {};
    CK_ULONG n = sizeof(buffer);
    EXPECT_EQ(PKCS11::C_SignInit(1, &mechanism, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(PKCS11::C_Sign(1, buffer, n, buffer, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(PKCS11::C_SignUpdate(1, buffer, n), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(PKCS11::C_SignFinal(1, buffer, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(PKCS11::C_VerifyInit(1, &mechanism, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(PKCS11::C_Verify(1, buffer, n, buffer, n), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(PKCS11::C_VerifyUpdate(1, buffer, n), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(PKCS11::C_VerifyFinal(1, buffer, n), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// Holds the list, the two Inits and C_GetMechanismInfo together. Offering a new mechanism means
// changing them all, and a candidate that one takes and another does not fails here.
TEST_F(Signing, TheMechanismListIsWhatSigningAndVerifyingTake)
{
    // Every signature mechanism of the standard that a card of this kind could
    // be asked for: listed exactly when both Inits take it with a key of its kind.
    const CK_MECHANISM_TYPE rsaCandidates[] = {
        CKM_RSA_PKCS,
        CKM_SHA1_RSA_PKCS,
        CKM_SHA224_RSA_PKCS,
        CKM_SHA256_RSA_PKCS,
        CKM_SHA384_RSA_PKCS,
        CKM_SHA512_RSA_PKCS,
        CKM_RSA_PKCS_PSS,
        CKM_SHA1_RSA_PKCS_PSS,
        CKM_SHA224_RSA_PKCS_PSS,
        CKM_SHA256_RSA_PKCS_PSS,
        CKM_SHA384_RSA_PKCS_PSS,
        CKM_SHA512_RSA_PKCS_PSS,
        CKM_RSA_X_509,
        CKM_RSA_9796,
    };
    const CK_MECHANISM_TYPE ecCandidates[] = {
        CKM_ECDSA, CKM_ECDSA_SHA1, CKM_ECDSA_SHA224, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384, CKM_ECDSA_SHA512,
    };
    for (int keyType : {MW_Object::KEY_RSA, MW_Object::KEY_EC}) {
        SCOPED_TRACE(keyType);
        const Key key = keyOn(Model::Tovu, keyType);
        CK_ULONG n = 0;
        // The usual two calls: the first, with no buffer, gives the count that sizes the vector
        // for the second.
        ASSERT_EQ(PKCS11::C_GetMechanismList(key.slot, nullptr, &n), CKR_OK);
        std::vector<CK_MECHANISM_TYPE> listed(n);
        ASSERT_EQ(PKCS11::C_GetMechanismList(key.slot, listed.data(), &n), CKR_OK);
        std::vector<CK_MECHANISM_TYPE> candidates(std::begin(rsaCandidates), std::end(rsaCandidates));
        if (keyType == MW_Object::KEY_EC) candidates.assign(std::begin(ecCandidates), std::end(ecCandidates));
        for (CK_MECHANISM_TYPE type : candidates) {
            SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << type);
            const bool isListed = std::find(listed.begin(), listed.end(), type) != listed.end();
            // PSS mechanisms get the parameters of their hash (SHA-256 for CKM_RSA_PKCS_PSS).
            const bool isPss = type == CKM_RSA_PKCS_PSS || type == CKM_SHA1_RSA_PKCS_PSS ||
                               (type >= CKM_SHA256_RSA_PKCS_PSS && type <= CKM_SHA512_RSA_PKCS_PSS) ||
                               type == CKM_SHA224_RSA_PKCS_PSS;
            CK_RSA_PKCS_PSS_PARAMS pss = pssOf(type == CKM_SHA384_RSA_PKCS_PSS   ? "sha384"
                                               : type == CKM_SHA512_RSA_PKCS_PSS ? "sha512"
                                                                                 : "sha256");
            CK_MECHANISM mechanism{type, isPss ? &pss : nullptr, isPss ? sizeof(pss) : 0};
            const CK_RV signInit = PKCS11::C_SignInit(session, &mechanism, key.priv);
            const CK_RV verifyInit = PKCS11::C_VerifyInit(session, &mechanism, key.pub);
            // Comparing the two truths catches both directions: a listed mechanism that Init
            // refuses and an unlisted one that it takes.
            EXPECT_EQ(signInit == CKR_OK, isListed) << signInit;
            EXPECT_EQ(verifyInit == CKR_OK, isListed) << verifyInit;
            CK_MECHANISM_INFO info{};
            EXPECT_EQ(PKCS11::C_GetMechanismInfo(key.slot, type, &info) == CKR_OK, isListed);
            if (isListed) {
                EXPECT_EQ(info.flags & (CKF_SIGN | CKF_VERIFY), CKF_SIGN | CKF_VERIFY);
            }
            // End what was started (no data: refused, which ends it).
            bytes none(256);
            // 256 bytes are enough for an RSA or an EC signature. A smaller size could bring
            // CKR_BUFFER_TOO_SMALL, which keeps the operation, and the next candidate's Init would
            // then answer CKR_OPERATION_ACTIVE and look refused.
            CK_ULONG size = none.size();
            if (signInit == CKR_OK) PKCS11::C_Sign(session, nullptr, 0, none.data(), &size);
            if (verifyInit == CKR_OK) PKCS11::C_Verify(session, nullptr, 0, none.data(), 0);
        }
        // Every listed mechanism has its information.
        for (CK_MECHANISM_TYPE type : listed) {
            // This goes over the list itself, so it also reaches listed mechanisms that are not
            // among the candidates.
            CK_MECHANISM_INFO info{};
            EXPECT_EQ(PKCS11::C_GetMechanismInfo(key.slot, type, &info), CKR_OK) << type;
        }
        TearDown();
        SetUp();
    }
}

// Both threads use one key on one card, so their commands must not mix. Their messages differ, and
// a signature made over the other thread's data fails at openssl.
TEST_F(Signing, TwoThreadsSignOnOneCard)
{
    const Key key = keyOn(Model::Tovu, MW_Object::KEY_EC);
    // A session runs one signing operation at a time, so each thread has its own. The login
    // belongs to the slot and covers the second session as well.
    const CK_SESSION_HANDLE sessions[] = {session, open(key.slot, false)};
    // One vector per thread, so neither needs a lock. The checks wait until after the join, also
    // because opensslVerifies writes to the same file names at each call.
    std::vector<bytes> signatures[2];
    std::vector<CK_RV> results[2];
    auto worker = [&](int k) {
        for (int i = 0; i < 4; ++i) {
            CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
            bytes message = text("thread " + std::to_string(k)), signature(64);
            CK_ULONG n = signature.size();
            CK_RV rv = PKCS11::C_SignInit(sessions[k], &mechanism, key.priv);
            if (rv == CKR_OK) rv = PKCS11::C_Sign(sessions[k], message.data(), message.size(), signature.data(), &n);
            // A failed round is recorded too, with its zeroed signature, which keeps the two
            // vectors in step for the checks below.
            results[k].push_back(rv);
            signatures[k].push_back(signature);
        }
    };
    std::thread other(worker, 1);
    worker(0);
    other.join();
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        for (size_t i = 0; i < results[k].size(); ++i) {
            EXPECT_EQ(results[k][i], CKR_OK);
            EXPECT_TRUE(
                opensslVerifies(key, "sha256", "", text("thread " + std::to_string(k)), signatures[k][i], true));
        }
    }
}

// Another program opens a channel of its own to the card (a second Driver on the
// reader, as pkcs11-tool in another process does): the card forgets the module's
// channel and the PIN verified under it. The next signature is made all the same,
// with the PIN kept at C_Login and no try of the card spent; after C_Logout nothing
// is kept. A PIN changed by that other program costs one try and logs the slot out.
TEST_F(Signing, ALoginTheCardLostToAnotherProgramIsGivenBack)
{
    // Runs in four steps on one card: two signatures that need the login given back, a key that
    // wants its PIN each time, a logout, and a PIN changed from outside. The later steps rely on
    // the login state the earlier ones leave.
    for (Model m : {Model::Tovu, Model::Sarv}) {
        SCOPED_TRACE(m == Model::Sarv ? "Sarv" : "Tovu");
        const Key key = keyOn(m, MW_Object::KEY_EC);
        auto slot = slotData(key.slot);
        slot->loginState = -1;  // this test logs in through the module
        const std::string pin = pinOf(slot->containerLabel);
        auto login = [&](const std::string& value) {
            return PKCS11::C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(value.data())),
                                   value.size());
        };
        ASSERT_EQ(login(pin), CKR_OK);
        // C_Login keeps the PIN in the slot. This copy is what the module presents again once the
        // card has forgotten the login.
        EXPECT_FALSE(slot->userPin.empty());
        vcard::chipdoc::ChipDocHandler& objects = m == Model::Sarv ? sarv->objects() : zarn->objects();
        // Read from the virtual card itself, so the counts below do not depend on how many tries
        // the card allows.
        const int tries = objects.triesLeft(0x81);

        // Each time a program of its own, as a new pkcs11-tool process is.
        std::unique_ptr<Driver> other;
        auto otherChannel = [&] {
            // The new Driver is built before the assignment drops the old one, so in the second
            // round the former program goes away after the new one has come.
            other = std::make_unique<Driver>(readerName, CardProfile::CARD_DEFAULT, true, nullptr);
            ASSERT_EQ(other->state(false), 0);
            ASSERT_EQ(other->performSecureConnection(), 0);
            // A fatal assertion in a lambda leaves only the lambda, which is why the calls are
            // wrapped in ASSERT_NO_FATAL_FAILURE. Without this check, a login the card still had
            // would let the signatures pass for the wrong reason.
            ASSERT_FALSE(objects.verified(0x81)) << "the card forgot the module's login";
        };
        CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
        const bytes message = text("signed after another program's channel");
        // Twice, because the kept PIN must survive being used: a module that gave the login back
        // once and then dropped the PIN would fail in the second round.
        for (int round = 0; round < 2; ++round) {
            ASSERT_NO_FATAL_FAILURE(otherChannel());
            bytes signature;
            ASSERT_EQ(sign(key.priv, mechanism, message, signature), CKR_OK);
            EXPECT_TRUE(opensslVerifies(key, "sha256", "", message, signature, true));
        }
        EXPECT_EQ(objects.triesLeft(0x81), tries);

        // A key that wants its PIN for every signature is not signed with on a kept PIN.
        MW_PrivKeyObject* priv = nullptr;
        for (const auto& record : slot->objects)
            if (record->handle == key.priv) priv = static_cast<MW_PrivKeyObject*>(record->object);
        ASSERT_NE(priv, nullptr);
        // Set straight on the slot's object, so the module sees the same key with a stricter rule.
        // It is set back before the next step.
        priv->userConsent = 1;
        ASSERT_NO_FATAL_FAILURE(otherChannel());
        bytes refused;
        EXPECT_NE(sign(key.priv, mechanism, message, refused), CKR_OK);
        // Tells how the signature was refused: the card is still not logged in, so the kept PIN
        // was not given to it successfully for this key.
        EXPECT_FALSE(objects.verified(0x81));
        priv->userConsent = 0;

        ASSERT_EQ(PKCS11::C_Logout(session), CKR_OK);
        EXPECT_TRUE(slot->userPin.empty());

        // The other program changes the PIN: the kept one is refused once, and the
        // slot is logged out instead of trying it again at every signature.
        ASSERT_EQ(login(pin), CKR_OK);
        // The order matters: the login comes first, so that the slot keeps the old PIN, and then
        // the other channel makes the card forget it.
        ASSERT_NO_FATAL_FAILURE(otherChannel());
        std::vector<std::shared_ptr<MW_Container>> list;
        // The other Driver reads its own list of containers, and the one to change is found by the
        // label of the module's slot.
        ASSERT_EQ(other->getContainers(list, true), 0);
        auto theirs =
            std::find_if(list.begin(), list.end(), [&](const auto& c) { return c->name == slot->containerLabel; });
        ASSERT_NE(theirs, list.end());
        // As long as the old PIN, made of sevens with a 1 at the end: four digits give "7771".
        const std::string changed = std::string(pin.size() - 1, '7') + "1";
        ASSERT_EQ(other->changePassword(*theirs, text(pin), text(changed), false), 0);
        // The change must not leave the card logged in. Otherwise the next signature would go
        // through without the kept PIN and its refusal would not be tested.
        ASSERT_FALSE(objects.verified(0x81));
        bytes signature;
        EXPECT_EQ(sign(key.priv, mechanism, message, signature), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(objects.triesLeft(0x81), tries - 1);
        EXPECT_EQ(slot->loginState, -1);
        EXPECT_TRUE(slot->userPin.empty());
        // The second attempt fails on the module's own login state, and the count of tries after
        // it shows that the card was not asked again. Repeating a stale PIN at each signature
        // would soon block it.
        EXPECT_EQ(sign(key.priv, mechanism, message, signature), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(objects.triesLeft(0x81), tries - 1);
        // The second Driver goes before TearDown takes the fixture's card away, and the next model
        // starts without it.
        other.reset();
        TearDown();
        SetUp();
    }
}

// The ECDSA form of PKCS#11 from DER, for every shape a card may answer.
TEST(EcdsaSignatureForm, DerBecomesRAndSOfTheFieldSize)
{
    auto hex = [](const std::string& s) { return testkit::hex(s); };
    // The first case traced: 30 08 opens a sequence of 8 bytes, 02 03 00 ff 01 is r with a sign
    // byte, 02 01 02 is s. With a field of 2 bytes the sign byte goes and s is filled on the left:
    // ff01 0002.
    struct Case {
        const char* what;
        std::string der;
        // Bytes for each of r and s, so the raw form is twice as long: 66 gives 132 bytes for
        // P-521, 65 zeros and a value byte in each half.
        size_t field;
        // False where the DER is malformed or a number does not fit: 0102 needs two bytes in a
        // field of one, and 80 without a leading 00 reads as a negative number.
        bool ok;
        std::string raw;
    } cases[] = {
        {"leading 00 of a high r", "3008020300ff01020102", 2, true, "ff010002"},
        {"short integers are filled", "30060201010201 02", 4, true, "0000000100000002"},
        {"P-521 width", "3006020101020102", 66, true, std::string(130, '0') + "01" + std::string(130, '0') + "02"},
        {"r too big for the field", "300702020102020103", 1, false, ""},
        {"trailing bytes", "300602010102010200", 2, false, ""},
        {"three integers", "3009020101020102020103", 2, false, ""},
        {"negative s", "3006020101020180", 2, false, ""},
        {"zero r", "3006020100020101", 2, false, ""},
        {"no sequence", "0201010201 02", 2, false, ""},
        {"empty", "", 2, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bytes raw;
        ASSERT_EQ(MW_PKCS::ecdsaDerToRaw(hex(c.der), c.field, raw), c.ok);
        if (c.ok) {
            EXPECT_EQ(raw, hex(c.raw));
        }
    }
    // And back: OpenSSL reads what the module writes, high bits and leading zeros included.
    for (const std::string& raw : {std::string("80000001") + "00000002", std::string("00ff") + "7f00"}) {
        // In the first string r starts with 80 and needs a 00 in front, while s shrinks to the one
        // byte 02. In the second, r is 00ff and keeps one 00, since ff alone would read as
        // negative.
        SCOPED_TRACE(raw);
        bytes der;
        ASSERT_TRUE(MW_PKCS::ecdsaRawToDer(hex(raw), der));
        // Compared byte for byte with OpenSSL's encoder, so a longer encoding of the same numbers
        // fails as well.
        EXPECT_EQ(der, p11test::ecdsaDer(hex(raw)));
    }
}

}  // namespace
