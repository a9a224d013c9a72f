// The ChipDoc command set against the virtual card, in-process: key generation and
// import, signatures and deciphering checked with openssl, PIN objects and their counters.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "chipdoc.h"
#include "chipdoc_session.h"
#include "openssl_util.h"

namespace {

class ChipDocCard : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so objects, PIN state and counters start afresh.
    // The handler in chip shows the card from the inside, and s, which sends through card, is
    // declared last so that card is there first.
    vcard::VirtualCard card{"KELVANOR_TOVU"};
    std::shared_ptr<vcard::chipdoc::ChipDocHandler> chip = vcard::chipdoc::install(card);
    CardSession s{[this](const ByteVec& c) { return card.transmit(c); }};

    ByteVec readPublicKey(unsigned char ref, MW_Card::key_type type)
    {
        MW_APDU answer;
        EXPECT_EQ(s.run([&](MW_APDU& a) { return s.set.getPublicKey(a, ref, type); }, MW_Card::OP_GET_SDO_PUBLIC_KEY,
                        &answer),
                  0);
        // The answer is rebuilt as a SubjectPublicKeyInfo by the converter for its type, so
        // callers can compare it with DER from openssl or from the handler.
        return type == MW_Card::KEY_TYPE_RSA ? MW_Card_NXP_P60_ChipDoc_2_0::convertPubKeyRSA(answer)
                                             : MW_Card_NXP_P60_ChipDoc_2_0::convertPubKeyEC(answer);
    }

    ByteVec signWith(unsigned char ref, unsigned char algorithm, const ByteVec& data)
    {
        // The steps build on one another: PIN first, then the key and algorithm, then the data.
        // Without the PIN the last step ends in MW_CARD_ERROR_SECURITY_STATUS, as
        // SecurityOperationsNeedPinAndMatchingAlgorithm shows.
        EXPECT_EQ(s.run([&](MW_APDU& a) { return s.set.verifyPassword(a, kUserPinRef, kUserPin); }, MW_Card::OP_VERIFY),
                  0);
        // Key reference first, then the algorithm byte: the tests here pass 8A and 8C with RSA
        // keys and CC with EC keys.
        const unsigned char refs[2] = {ref, algorithm};
        EXPECT_EQ(s.run(
                      [&](MW_APDU& a) {
                          return s.set.manageSecurityEnvironment(a, MW_Card::SE_SET, MW_Card::TEMPLATE_DST, 4, refs);
                      },
                      MW_Card::OP_MSE),
                  0);
        MW_APDU sig;
        EXPECT_EQ(s.run([&](MW_APDU& a) { return s.set.signatureData(a, data, 0); }, MW_Card::OP_PSO, &sig), 0);
        return sig.responseData.toVector();
    }
};

// A key made by the openssl command line.
Pkey opensslKey(const TempDir& dir, const std::string& genpkeyArgs)
{
    const std::string path = dir.file("key.pem");
    std::string out;
    // EXPECT is used because ASSERT needs a void function. If no key file comes out, the null
    // returned below is caught by the callers' ASSERT_TRUE.
    EXPECT_EQ(runCommand("openssl genpkey " + genpkeyArgs + " -out " + path, &out), 0) << out;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return Pkey(k);
}

TEST_F(ChipDocCard, KeysGeneratedOnTheCardAreReadBackAndSign)
{
    generateAndSign(s, MW_Card::KEY_TYPE_RSA, 2048, 0x01);
    // The handler's own encoding is the yardstick; A0 asks for the RSA public key and A2 below for
    // an EC one.
    EXPECT_EQ(readPublicKey(0x01, MW_Card::KEY_TYPE_RSA), chip->publicKeyDer(0xA0, 0x01));
    // Relies on the EC members of key_type being consecutive between these two, so that the cast
    // gives a curve in each round and each curve gets a reference of its own.
    for (int t = MW_Card::KEY_TYPE_EC_SECP224R1; t <= MW_Card::KEY_TYPE_EC_BRAINPOOLP512R1; ++t) {
        const auto type = static_cast<MW_Card::key_type>(t);
        const unsigned char ref = static_cast<unsigned char>(1 + t);
        generateAndSign(s, type, curveBits(type), ref);
        // Same key as the card side's own encoding of it.
        EXPECT_EQ(readPublicKey(ref, type), chip->publicKeyDer(0xA2, ref)) << curveName(type);
    }
}

TEST_F(ChipDocCard, WrongTriesBlockThePinAndThePukUnblocksIt)
{
    blockAndUnblockPin(s);
    // Unblocking also restores the counter, to 3 tries.
    EXPECT_EQ(chip->triesLeft(kUserPinRef), 3);
}

TEST_F(ChipDocCard, ImportedRsaCrtKeySignsAndKeepsItsExponent)
{
    TempDir dir;
    // Exponent 3, so an exponent assumed instead of read would show.
    Pkey key = opensslKey(dir, "-algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:3");
    ASSERT_TRUE(key);
    const unsigned char ref = 0x03;
    ASSERT_EQ(s.run(
                  [&](MW_APDU& a) {
                      // The argument order is both primes, the coefficient, then the two
                      // exponents. A PKCS#1 private key has the coefficient last, so the values
                      // cannot be passed in that order.
                      return s.set.createPrivateKey(a, ref, 3, 1024, MW_Card::KEY_TYPE_RSA,
                                                    bnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),
                                                    bnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2),
                                                    bnParam(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1),
                                                    bnParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1),
                                                    bnParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2), 7, 0, 0);
                  },
                  MW_Card::OP_SDO),
              0);
    // The private import carries neither the modulus nor the public exponent; they go into a
    // public object under the same reference.
    ASSERT_EQ(s.run(
                  [&](MW_APDU& a) {
                      return s.set.createPublicKey(a, ref, 3, 1024, MW_Card::KEY_TYPE_RSA,
                                                   bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N),
                                                   bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E), 7, 0, 0);
                  },
                  MW_Card::OP_SDO),
              0);
    const ByteVec spki = publicDer(key.get());
    EXPECT_EQ(readPublicKey(ref, MW_Card::KEY_TYPE_RSA), spki);

    const ByteVec message = {'i', 'm', 'p', 'o', 'r', 't'};
    // For 8A the caller supplies the DigestInfo around the hash, whereas CC in the EC test is
    // given the bare hash.
    const ByteVec sig = signWith(ref, 0x8A, digestInfoSha256(sha256(message)));
    EXPECT_TRUE(verifyWithOpenssl(dir, spki, message, sig, true));

    // Raw RSA (8C): the card applies the private key to the block as given.
    writeFile(dir.file("pub.der"), spki);
    // Raw RSA input must be as long as the modulus, 128 bytes, and smaller than it as a number,
    // which the leading 00 ensures. The layout is a type 1 block: 00 01, FF from index 2 to 99, 00
    // at 100, then 65 to 7F in hex at 101 to 127.
    ByteVec block(128, 0x00);
    block[1] = 0x01;
    for (size_t i = 2; i < 100; ++i) block[i] = 0xFF;
    for (size_t i = 101; i < 128; ++i) block[i] = static_cast<unsigned char>(i);
    const ByteVec raw = signWith(ref, 0x8C, block);
    writeFile(dir.file("raw.sig"), raw);
    std::string out;
    // With padding mode none, openssl gives back the entire block instead of checking and
    // stripping it, so the padding bytes can be compared as well.
    ASSERT_EQ(runCommand("openssl pkeyutl -verifyrecover -pubin -keyform DER -inkey " + dir.file("pub.der") +
                             " -pkeyopt rsa_padding_mode:none -in " + dir.file("raw.sig") + " -out " + dir.file("rec"),
                         &out),
              0)
        << out;
    std::string recovered;
    // The -v keeps od from folding repeated lines into a star, which the long run of FF would
    // cause; tr leaves one string of lowercase hex digits, the form built for expected.
    runCommand("od -An -v -tx1 " + dir.file("rec") + " | tr -d ' \\n'", &recovered);
    std::string expected;
    for (unsigned char b : block) {
        static const char d[] = "0123456789abcdef";
        expected.push_back(d[b >> 4]);
        expected.push_back(d[b & 15]);
    }
    EXPECT_EQ(recovered, expected);
}

TEST_F(ChipDocCard, ImportedEcKeyCarriesItsScalarAndPoint)
{
    TempDir dir;
    Pkey key = opensslKey(dir, "-algorithm EC -pkeyopt ec_paramgen_curve:brainpoolP256r1");
    ASSERT_TRUE(key);
    // Width 32 keeps the leading zeros of a scalar that happens to be short.
    const ByteVec scalar = bnParam(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    ByteVec point(65);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len), 1);
    ASSERT_EQ(len, 65u);
    const auto type = MW_Card::KEY_TYPE_EC_BRAINPOOLP256R1;
    const unsigned char ref = 0x04;

    // Without the key values the import is refused rather than creating a zero key.
    MW_APDU refused;
    // The refusals come from the builders: nothing goes through s.run, so the card sees no command
    // and the reference stays free for the import below.
    EXPECT_EQ(s.set.createPrivateKey(refused, ref, 3, 256, type, {}, {}, {}, {}, {}, 7, 0, 0),
              MW_CARD_ERROR_WRONG_PARAMETERS);
    EXPECT_EQ(s.set.createPublicKey(refused, ref, 3, 256, type, {}, {}, 7, 0, 0), MW_CARD_ERROR_WRONG_PARAMETERS);
    // One byte short of 04, X and Y; in the next check, 33 scalar bytes are one too many for a
    // 256-bit field.
    EXPECT_EQ(s.set.createPublicKey(refused, ref, 3, 256, type, ByteVec(point.begin(), point.end() - 1), {}, 7, 0, 0),
              MW_CARD_ERROR_WRONG_PARAMETERS);
    EXPECT_EQ(s.set.createPrivateKey(refused, ref, 3, 256, type, ByteVec(33, 1), {}, {}, {}, {}, 7, 0, 0),
              MW_CARD_ERROR_WRONG_PARAMETERS);

    ASSERT_EQ(
        s.run([&](MW_APDU& a) { return s.set.createPrivateKey(a, ref, 3, 256, type, scalar, {}, {}, {}, {}, 7, 0, 0); },
              MW_Card::OP_SDO),
        0);
    ASSERT_EQ(s.run([&](MW_APDU& a) { return s.set.createPublicKey(a, ref, 3, 256, type, point, {}, 7, 0, 0); },
                    MW_Card::OP_SDO),
              0);
    const ByteVec spki = publicDer(key.get());
    EXPECT_EQ(readPublicKey(ref, type), spki);
    const ByteVec message = {'e', 'c'};
    // Scalar and point were imported separately; a signature that verifies under this public key
    // shows that they belong together.
    EXPECT_TRUE(verifyWithOpenssl(dir, spki, message, signWith(ref, 0xCC, sha256(message)), false));
}

TEST_F(ChipDocCard, DeciphersWhatOpensslEnciphered)
{
    const unsigned char ref = 0x05;
    // The private object is created first and then filled by generateKeyPair. No public object is
    // created here, and the public key can still be read afterwards.
    ASSERT_EQ(s.run([&](MW_APDU& a) { return s.set.createPrivateKey(a, ref, 3, 1024, MW_Card::KEY_TYPE_RSA, 7, 0, 0); },
                    MW_Card::OP_SDO),
              0);
    ASSERT_EQ(
        s.run([&](MW_APDU& a) { return s.set.generateKeyPair(a, ref, MW_Card::KEY_TYPE_RSA, 1024); }, MW_Card::OP_SDO),
        0);
    const ByteVec spki = readPublicKey(ref, MW_Card::KEY_TYPE_RSA);
    TempDir dir;
    writeFile(dir.file("pub.der"), spki);
    writeFile(dir.file("msg"), {'s', 'e', 'c', 'r', 'e', 't'});
    std::string out;
    // Without padding options pkeyutl -encrypt uses PKCS#1 v1.5, which the block checks at the end
    // rely on.
    ASSERT_EQ(runCommand("openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + dir.file("pub.der") + " -in " +
                             dir.file("msg") + " -out " + dir.file("enc"),
                         &out),
              0)
        << out;
    std::string hexEnc;
    runCommand("od -An -v -tx1 " + dir.file("enc") + " | tr -d ' \\n'", &hexEnc);
    const ByteVec cryptogram = hexBytes(hexEnc);
    ASSERT_EQ(cryptogram.size(), 128u);

    ASSERT_EQ(s.run([&](MW_APDU& a) { return s.set.verifyPassword(a, kUserPinRef, kUserPin); }, MW_Card::OP_VERIFY), 0);
    const unsigned char refs[2] = {ref, 0x8C};
    // Deciphering sets its key through TEMPLATE_CT, where signing uses TEMPLATE_DST.
    ASSERT_EQ(s.run(
                  [&](MW_APDU& a) {
                      return s.set.manageSecurityEnvironment(a, MW_Card::SE_SET, MW_Card::TEMPLATE_CT, 4, refs);
                  },
                  MW_Card::OP_MSE),
              0);
    MW_APDU plain;
    ASSERT_EQ(s.run([&](MW_APDU& a) { return s.set.decipherData(a, cryptogram, 1024); }, MW_Card::OP_PSO, &plain), 0);
    const ByteVec block = plain.responseData.toVector();
    ASSERT_EQ(block.size(), 128u);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);  // PKCS#1 v1.5 encryption block, left for the caller to unpad
    // The last seven bytes are the 00 separator and the six letters of the message. The 128 - 2 -
    // 7 = 119 bytes before them are random nonzero padding and cannot be predicted.
    EXPECT_EQ(hexText(ByteVec(block.end() - 7, block.end())), "00 73 65 63 72 65 74");
}

TEST_F(ChipDocCard, SecurityOperationsNeedPinAndMatchingAlgorithm)
{
    const unsigned char ref = 0x06;
    const auto type = MW_Card::KEY_TYPE_EC_PRIME256V1;
    ASSERT_EQ(s.run([&](MW_APDU& a) { return s.set.createPrivateKey(a, ref, 3, 256, type, 7, 0, 0); }, MW_Card::OP_SDO),
              0);
    ASSERT_EQ(s.run([&](MW_APDU& a) { return s.set.generateKeyPair(a, ref, type, 256); }, MW_Card::OP_SDO), 0);

    // 8A goes with RSA, and the key here is EC. The mismatch is caught when the environment is
    // set, before any data is sent for signing.
    const unsigned char rsaAlgorithm[2] = {ref, 0x8A};
    EXPECT_EQ(s.run(
                  [&](MW_APDU& a) {
                      return s.set.manageSecurityEnvironment(a, MW_Card::SE_SET, MW_Card::TEMPLATE_DST, 4,
                                                             rsaAlgorithm);
                  },
                  MW_Card::OP_MSE),
              MW_CARD_ERROR_WRONG_ALGORITHM);
    const unsigned char ecAlgorithm[2] = {ref, 0xCC};
    ASSERT_EQ(s.run(
                  [&](MW_APDU& a) {
                      return s.set.manageSecurityEnvironment(a, MW_Card::SE_SET, MW_Card::TEMPLATE_DST, 4, ecAlgorithm);
                  },
                  MW_Card::OP_MSE),
              0);
    // Setting the environment succeeded without a PIN, so the access condition shows at the
    // signature itself.
    EXPECT_EQ(s.run([&](MW_APDU& a) { return s.set.signatureData(a, ByteVec(32, 0x11), 256); }, MW_Card::OP_PSO),
              MW_CARD_ERROR_SECURITY_STATUS);
}

TEST_F(ChipDocCard, PinObjectsKeyObjectsAndSerial)
{
    const ByteVec pin = {'4', '3', '2', '1'};
    ASSERT_EQ(s.run([&](MW_APDU& a) { return s.set.createPIN(a, 0x05, 0x05, 0, 0, pin, 3, 4, 8); },
                    MW_Card::OP_CREATE_PIN_SDO),
              0);
    // A second creation under the same reference is refused, and the PIN still verifies
    // afterwards.
    EXPECT_EQ(s.run([&](MW_APDU& a) { return s.set.createPIN(a, 0x05, 0x05, 0, 0, pin, 3, 4, 8); },
                    MW_Card::OP_CREATE_PIN_SDO),
              MW_CARD_ERROR_FILE_EXISTS);
    EXPECT_EQ(s.run([&](MW_APDU& a) { return s.set.verifyPassword(a, 0x05, pin); }, MW_Card::OP_VERIFY), 0);
    EXPECT_EQ(s.run([&](MW_APDU& a) { return s.set.existPIN(a, 0x05); }, MW_Card::OP_VERIFY), 0);
    EXPECT_EQ(s.run([&](MW_APDU& a) { return s.set.existPIN(a, 0x0E); }, MW_Card::OP_VERIFY),
              MW_CARD_ERROR_DATA_NOT_FOUND);

    const unsigned char ref = 0x07;
    // existKey is asked before and after the creation, so its 0 is shown to depend on the object
    // and not just on a well-formed command.
    EXPECT_EQ(s.run([&](MW_APDU& a) { return s.set.existKey(a, ref, MW_Card::KEY_TYPE_RSA, true); }, MW_Card::OP_SDO),
              MW_CARD_ERROR_DATA_NOT_FOUND);
    ASSERT_EQ(s.run([&](MW_APDU& a) { return s.set.createPrivateKey(a, ref, 3, 1024, MW_Card::KEY_TYPE_RSA, 7, 0, 0); },
                    MW_Card::OP_SDO),
              0);
    EXPECT_EQ(s.run([&](MW_APDU& a) { return s.set.existKey(a, ref, MW_Card::KEY_TYPE_RSA, true); }, MW_Card::OP_SDO),
              0);
    EXPECT_EQ(s.run([&](MW_APDU& a) { return s.set.deleteObject(a, ref, 2 /* MW_Object::KEY_RSA */, true); },
                    MW_Card::OP_DELETE_OBJECT),
              0);
    // The handler is asked directly, so the deletion is confirmed on the card side and not by the
    // status word alone.
    EXPECT_FALSE(chip->hasObject(0x90, ref));

    MW_APDU serial;
    ASSERT_EQ(s.run([&](MW_APDU& a) { return s.set.getSerialNumber(a); }, MW_Card::OP_READ, &serial), 0);
    EXPECT_EQ(serial.responseData.size(), 8u);
    EXPECT_EQ(s.run([&](MW_APDU& a) { return s.set.activePassword(a, {}); }, MW_Card::OP_VERIFY), 0);
}

}  // namespace
