// ChipDoc key objects: curve parameters in the creation templates and the public-key and
// Diffie-Hellman converters, checked against what OpenSSL makes of the same keys.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "CardController/Card/card_NXP_P60_chipdoc_2_0.h"
#include "cardcmd_util.h"
#include "openssl_util.h"

namespace {

using Chip = MW_Card_NXP_P60_ChipDoc_2_0;

// The tag may be several bytes long and is copied as given. The length takes the shortest form:
// 127 bytes give 7F, 128 give 81 80 and 256 give 82 01 00. A value must stay below 65536 bytes.
ByteVec tlv(const ByteVec& tag, const ByteVec& value)
{
    ByteVec out = tag;
    const size_t n = value.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

ByteVec cat(std::initializer_list<ByteVec> parts)
{
    ByteVec out;
    for (const ByteVec& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Curve {
    MW_Card::key_type type;
    int nid;
    // Length of one field element in whole bytes, rounded up: 521 bits take 66.
    size_t sizeBytes;
};
// The order matters: EcAnswerBecomesTheSubjectPublicKeyInfoOpensslWrites picks entries 1, 3 and 8
// by index, which are prime256v1, secp521r1 and brainpoolP512r1.
const std::vector<Curve> kCurves = {
    {MW_Card::KEY_TYPE_EC_SECP224R1, NID_secp224r1, 28},
    {MW_Card::KEY_TYPE_EC_PRIME256V1, NID_X9_62_prime256v1, 32},
    {MW_Card::KEY_TYPE_EC_SECP384R1, NID_secp384r1, 48},
    {MW_Card::KEY_TYPE_EC_SECP521R1, NID_secp521r1, 66},
    {MW_Card::KEY_TYPE_EC_BRAINPOOLP224R1, NID_brainpoolP224r1, 28},
    {MW_Card::KEY_TYPE_EC_BRAINPOOLP256R1, NID_brainpoolP256r1, 32},
    {MW_Card::KEY_TYPE_EC_BRAINPOOLP320R1, NID_brainpoolP320r1, 40},
    {MW_Card::KEY_TYPE_EC_BRAINPOOLP384R1, NID_brainpoolP384r1, 48},
    {MW_Card::KEY_TYPE_EC_BRAINPOOLP512R1, NID_brainpoolP512r1, 64},
};

// 81 p, 82 a, 83 b, 84 G, 85 n, 87 h of a curve as OpenSSL knows it.
ByteVec domainFromOpenssl(int nid, size_t width)
{
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
    EC_GROUP_get_curve(g, p, a, b, nullptr);
    ByteVec gen(1 + 2 * width);
    EC_POINT_point2oct(g, EC_GROUP_get0_generator(g), POINT_CONVERSION_UNCOMPRESSED, gen.data(), gen.size(), nullptr);
    // Fixed widths keep leading zero bytes that a plain number would drop. For prime256v1 this
    // makes four elements of 34 bytes, a generator element of 67 and a cofactor element of 3, 206
    // bytes in all. The order and cofactor pointers belong to the group, so their bytes are copied
    // before it is freed.
    const ByteVec out =
        cat({tlv({0x81}, bnBytes(p, width)), tlv({0x82}, bnBytes(a, width)), tlv({0x83}, bnBytes(b, width)),
             tlv({0x84}, gen), tlv({0x85}, bnBytes(EC_GROUP_get0_order(g), width)),
             tlv({0x87}, bnBytes(EC_GROUP_get0_cofactor(g), 1))});
    BN_free(p);
    BN_free(a);
    BN_free(b);
    EC_GROUP_free(g);
    return out;
}

TEST(KeyObjects, EcTemplatesCarryTheCurveParameters)
{
    Chip chip;
    for (const Curve& c : kCurves) {
        SCOPED_TRACE(c.type);
        const ByteVec domain = domainFromOpenssl(c.nid, c.sizeBytes);
        // 66 bytes would give 528 bits for secp521r1, so its true size is set by hand; for the
        // other curves bytes times eight is exact.
        const unsigned long bits = c.nid == NID_secp521r1 ? 521 : c.sizeBytes * 8;
        const ByteVec sizeBytes = {static_cast<unsigned char>(c.sizeBytes >> 8),
                                   static_cast<unsigned char>(c.sizeBytes)};
        const ByteVec rules = hexBytes("DB D3 D3 D3 D3 D3 8B D7 D7 D7");
        // Lengths build up from the inside: 8C and 9C take 12 bytes each, so A1 holds 24; with its
        // own header, the 4 bytes of element 80 and the 3 of 9E, A0 holds 33, or 21 in hex.
        const ByteVec header = tlv({0xA0}, cat({tlv({0xA1}, cat({tlv({0x8C}, rules), tlv({0x9C}, rules)})),
                                                tlv({0x80}, sizeBytes), tlv({0x9E}, {0x00})}));
        MW_APDU apdu;
        ASSERT_EQ(chip.createPrivateKey(apdu, 0x01, 3, bits, c.type, 7, 0, 0), 0);
        EXPECT_EQ(apdu.P1, 0x92);
        EXPECT_EQ(hexText(apdu.data.toVector()), hexText(tlv({0x70}, cat({header, tlv({0x7F, 0x48}, domain)}))));

        // The public form: same parameters under 7F49, no 9E.
        ASSERT_EQ(chip.createPublicKey(apdu, 0x01, 3, bits, c.type, 7, 0, 0), 0);
        EXPECT_EQ(apdu.P1, 0xA2);
        const ByteVec data = apdu.data.toVector();
        const ByteVec tail = tlv({0x7F, 0x49}, domain);
        ASSERT_GT(data.size(), tail.size());
        EXPECT_EQ(ByteVec(data.end() - static_cast<std::ptrdiff_t>(tail.size()), data.end()), tail);
    }
}

TEST(KeyObjects, EcImportWritesTheKeyValues)
{
    Chip chip;
    const ByteVec domain = domainFromOpenssl(NID_X9_62_prime256v1, 32);
    MW_APDU apdu;
    // A short scalar is left-padded to the field length.
    ASSERT_EQ(chip.createPrivateKey(apdu, 0x01, 3, 256, MW_Card::KEY_TYPE_EC_PRIME256V1, {0x01, 0x02}, {}, {}, {}, {},
                                    7, 0, 0),
              0);
    // Thirty zero bytes and 01 02 make the 32 bytes of a prime256v1 field. The padded scalar
    // follows the curve parameters as element 90, so 7F48 holds 206 + 34 = 240 bytes and its
    // length is written 81 F0.
    ByteVec scalar(30, 0x00);
    scalar.push_back(0x01);
    scalar.push_back(0x02);
    const ByteVec privTail = tlv({0x7F, 0x48}, cat({domain, tlv({0x90}, scalar)}));
    ByteVec data = apdu.data.toVector();
    EXPECT_EQ(ByteVec(data.end() - static_cast<std::ptrdiff_t>(privTail.size()), data.end()), privTail);
    // Import rules: CB and four conditions.
    EXPECT_NE(hexText(data).find("8C 09 CB D3 D3 D3 D3 8B D7 D7 D7"), std::string::npos);

    // These 65 bytes are fill behind the 04, not taken from a key, and the builder still accepts
    // them. With element 86 the template holds 206 + 67 = 273 bytes, which moves its length to 82
    // 01 11.
    ByteVec point(65, 0x11);
    point[0] = 0x04;
    ASSERT_EQ(chip.createPublicKey(apdu, 0x01, 3, 256, MW_Card::KEY_TYPE_EC_PRIME256V1, point, {}, 7, 0, 0), 0);
    const ByteVec pubTail = tlv({0x7F, 0x49}, cat({domain, tlv({0x86}, point)}));
    data = apdu.data.toVector();
    EXPECT_EQ(ByteVec(data.end() - static_cast<std::ptrdiff_t>(pubTail.size()), data.end()), pubTail);

    // Refused: key values the object cannot carry.
    struct Bad {
        const char* name;
        ByteVec first, second;
    };
    // The second value is the RSA exponent, which has no place in an EC key; the compressed point
    // has 33 bytes where 65 are needed. The point in the last case is the one accepted above, so
    // that case fails for its exponent alone.
    for (const Bad& b : std::vector<Bad>{{"no point", {}, {}},
                                         {"compressed point", cat({hexBytes("02"), ByteVec(32, 1)}), {}},
                                         {"exponent given", point, {0x03}}}) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(chip.createPublicKey(apdu, 0x01, 3, 256, MW_Card::KEY_TYPE_EC_PRIME256V1, b.first, b.second, 7, 0, 0),
                  MW_CARD_ERROR_WRONG_PARAMETERS);
    }
    EXPECT_EQ(chip.createPrivateKey(apdu, 0x01, 3, 256, MW_Card::KEY_TYPE_EC_PRIME256V1, {}, {}, {}, {}, {}, 7, 0, 0),
              MW_CARD_ERROR_WRONG_PARAMETERS);
    EXPECT_EQ(chip.createPrivateKey(apdu, 0x01, 3, 256, MW_Card::KEY_TYPE_EC_PRIME256V1, {1}, {2}, {}, {}, {}, 7, 0, 0),
              MW_CARD_ERROR_WRONG_PARAMETERS);
    EXPECT_EQ(chip.createPrivateKey(apdu, 0x01, 3, 1024, MW_Card::KEY_TYPE_RSA, {1}, {2}, {3}, {}, {5}, 7, 0, 0),
              MW_CARD_ERROR_WRONG_PARAMETERS);
    ASSERT_EQ(chip.createPrivateKey(apdu, 0x01, 3, 1024, MW_Card::KEY_TYPE_RSA, {1}, {2}, {3}, {4}, {5}, 7, 0, 0), 0);
    // Five one-byte values at three bytes apiece give the 0F, and three header bytes make the tail
    // 18 long. The values go to tags 92 to 96 in argument order and, unlike the EC scalar,
    // unpadded.
    data = apdu.data.toVector();
    EXPECT_EQ(hexText(ByteVec(data.end() - 18, data.end())), "7F 48 0F 92 01 01 93 01 02 94 01 03 95 01 04 96 01 05");
}

MW_APDU cardAnswer(const ByteVec& data)
{
    MW_APDU apdu;
    apdu.setResponseData(SecureVector<unsigned char>(data));
    apdu.setSW1(0x90);
    return apdu;
}

// Wraps a key template in the nesting of a card answer: 70, then BF, the class byte and 01, then
// 7F49. The tests pass A0 for RSA and A2 for EC.
ByteVec publicKeyAnswer(unsigned char cls, const ByteVec& keyTemplate)
{
    return tlv({0x70}, tlv({0xBF, cls, 0x01}, tlv({0x7F, 0x49}, keyTemplate)));
}

TEST(KeyObjects, RsaAnswerBecomesTheSubjectPublicKeyInfoOpensslWrites)
{
    TempDir dir;
    struct Case {
        int bits;
        const char* exponent;
    };
    // 1024 bits puts the headers in the 81 form, 2048 in the 82 form.
    for (const Case& c : std::vector<Case>{{1024, "3"}, {2048, "65537"}, {1024, "65537"}}) {
        SCOPED_TRACE(c.bits);
        const std::string path = dir.file("k.pem");
        std::string out;
        ASSERT_EQ(runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(c.bits) +
                                 " -pkeyopt rsa_keygen_pubexp:" + c.exponent + " -out " + path +
                                 " && openssl pkey -in " + path + " -pubout -outform DER -out " + dir.file("k.der"),
                             &out),
                  0)
            << out;
        EVP_PKEY* key = nullptr;
        FILE* f = fopen(dir.file("k.der").c_str(), "rb");
        ASSERT_TRUE(f);
        key = d2i_PUBKEY_fp(f, nullptr);
        fclose(f);
        Pkey owner(key);
        ASSERT_TRUE(key);
        MW_APDU answer = cardAnswer(publicKeyAnswer(0xA0, cat({tlv({0x81}, bnParam(key, OSSL_PKEY_PARAM_RSA_N)),
                                                               tlv({0x82}, bnParam(key, OSSL_PKEY_PARAM_RSA_E))})));
        EXPECT_EQ(Chip::convertPubKeyRSA(answer), publicDer(key));
    }

    // A 1024-bit modulus beginning with C3 gets its sign byte.
    ByteVec modulus(128, 0x55);
    modulus[0] = 0xC3;
    MW_APDU answer = cardAnswer(publicKeyAnswer(0xA0, cat({tlv({0x81}, modulus), tlv({0x82}, {0x01, 0x00, 0x01})})));
    const ByteVec spki = Chip::convertPubKeyRSA(answer);
    // The modulus takes 132 bytes and the exponent 5, so the inner sequence has 137 content bytes,
    // 140 with its header. The bit string adds the unused-bits byte and 3 header bytes for 144,
    // the algorithm identifier is 15, and the outer header brings 159 to 162.
    ASSERT_EQ(spki.size(), 162u);
    EXPECT_EQ(
        hexText(ByteVec(spki.begin(), spki.begin() + 33)),
        normHex("30 81 9F 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 81 8D 00 30 81 89 02 81 81 00 C3 55 55 55"));
    EXPECT_EQ(hexText(ByteVec(spki.end() - 5, spki.end())), "02 03 01 00 01");
}

TEST(KeyObjects, RsaAnswersWithMissingElements)
{
    const ByteVec noModulus =
        publicKeyAnswer(0xA0, cat({tlv({0x82}, {0x01, 0x00, 0x01}), tlv({0x85}, ByteVec(130, 1))}));
    const ByteVec modulusOnly = publicKeyAnswer(0xA0, tlv({0x81}, ByteVec(128, 0xC1)));
    const ByteVec truncated(modulusOnly.begin(), modulusOnly.end() - 10);
    for (const ByteVec& data : {noModulus, truncated, ByteVec{}}) {
        SCOPED_TRACE(hexText(data));
        MW_APDU answer = cardAnswer(data);
        EXPECT_TRUE(Chip::convertPubKeyRSA(answer).empty());
    }
    // Without 82 the exponent is 65537: the key openssl gives for that modulus.
    MW_APDU noExponent = cardAnswer(modulusOnly);
    const ByteVec spki = Chip::convertPubKeyRSA(noExponent);
    ASSERT_EQ(spki.size(), 162u);
    EXPECT_EQ(hexText(ByteVec(spki.end() - 5, spki.end())), "02 03 01 00 01");
    // d2i_PUBKEY moves the pointer it is given, so it gets a separate variable.
    const unsigned char* p = spki.data();
    Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    ASSERT_TRUE(key);
    EXPECT_EQ(bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E), hexBytes("01 00 01"));
    EXPECT_EQ(bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N), ByteVec(128, 0xC1));
    // Twelve bytes or fewer are read whole.
    MW_APDU shortAnswer = cardAnswer(hexBytes("81 02 00 C5 82 01 03"));
    // Here 81 and 82 stand without the 70, BF and 7F49 wrappers. The modulus already has its sign
    // byte and must not get a second: 02 02 00 C5 and 02 01 03 make 7 bytes, the bit string holds
    // 10 and the outer sequence 27, or 1B.
    EXPECT_EQ(hexText(Chip::convertPubKeyRSA(shortAnswer)),
              normHex("30 1B 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 0A 00 30 07 02 02 00 C5 02 01 03"));
}

TEST(KeyObjects, EcAnswerBecomesTheSubjectPublicKeyInfoOpensslWrites)
{
    for (const Curve& c : {kCurves[1], kCurves[3], kCurves[8]}) {
        SCOPED_TRACE(c.type);
        Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", OBJ_nid2sn(c.nid)));
        ASSERT_TRUE(key);
        ByteVec point(1 + 2 * c.sizeBytes);
        size_t len = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len),
                  1);
        const ByteVec domain = domainFromOpenssl(c.nid, c.sizeBytes);
        // The prime is the first element of the domain. Two header bytes are right for these
        // widths, as 66 bytes still fit the one-byte length form.
        const ByteVec prime(domain.begin(), domain.begin() + 2 + static_cast<std::ptrdiff_t>(c.sizeBytes));
        // Just the prime and the point, and the full domain with the point: the latter puts
        // the headers of the larger curves in the 82 form.
        for (const ByteVec& keyTemplate : {cat({prime, tlv({0x86}, point)}), cat({domain, tlv({0x86}, point)})}) {
            MW_APDU answer = cardAnswer(publicKeyAnswer(0xA2, keyTemplate));
            // The short template has no curve name or other parameters, so the converter must tell
            // the curve from the prime.
            EXPECT_EQ(Chip::convertPubKeyEC(answer), publicDer(key.get()));
        }
    }
}

TEST(KeyObjects, EcAnswersThatCannotBeUsed)
{
    ByteVec strangePrime(32, 0x7F);
    ByteVec point(65, 0x01);
    point[0] = 0x04;
    // In turn: an empty template, a length form with its byte missing, a prime of fitting length
    // that belongs to neither 32-byte curve in kCurves, a point with no prime, an 81 element
    // holding a whole domain and no point, and an overrun. In the last one the outer lengths 0A,
    // 06 and 03 are right, but 81 claims nine bytes and one is left.
    for (const ByteVec& data : std::vector<ByteVec>{
             hexBytes("70 00"),
             hexBytes("70 81"),
             publicKeyAnswer(0xA2, cat({tlv({0x81}, strangePrime), tlv({0x86}, point)})),
             publicKeyAnswer(0xA2, tlv({0x86}, point)),
             publicKeyAnswer(0xA2, tlv({0x81}, domainFromOpenssl(NID_X9_62_prime256v1, 32))),
             hexBytes("70 0A BF A2 01 06 7F 49 03 81 09 01"),
         }) {
        SCOPED_TRACE(hexText(data));
        MW_APDU answer = cardAnswer(data);
        EXPECT_TRUE(Chip::convertPubKeyEC(answer).empty());
    }
}

TEST(KeyObjects, DiffieHellmanElementsAreStrippedOfTheirHeaders)
{
    struct Case {
        const char* answer;
        const char* value;
    };
    // Three wrappers, 70, BF A1 01 and A3, are peeled off before the header of the value itself.
    // The first three rows carry the same value with one-byte, 81 and 82 lengths; in the first, 97
    // 02 is the last header and leaves 12 34. The other rows end too early or lack the nesting.
    for (const Case& c : std::vector<Case>{
             {"70 0A BF A1 01 06 A3 04 97 02 12 34", "12 34"},
             {"70 81 0B BF A1 01 81 07 A3 05 97 81 02 12 34", "12 34"},
             {"70 82 00 0C BF A1 01 82 00 07 A3 05 97 82 00 02 12 34", "12 34"},
             {"70 01 00", ""},
             {"70 05 BF A1 01 00 A3", ""},
             {"70 81", ""},
             {"", ""},
         }) {
        SCOPED_TRACE(c.answer);
        ByteVec data = hexBytes(c.answer);
        // Works in place: the whole answer goes in, and the bare value or nothing is left in the
        // same vector.
        Chip::convertDiffieHellmanDomainHellper(data);
        EXPECT_EQ(hexText(data), normHex(c.value));
    }
    const auto three = Chip::convertDiffieHellmanDomain(hexBytes("70 08 BF A1 01 04 A3 02 97 01 0A"),
                                                        hexBytes("70 08 BF A1 01 04 A3 02 98 01 0B"),
                                                        hexBytes("70 08 BF A1 01 04 A3 02 99 01 0C"));
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0], ByteVec{0x0A});
    EXPECT_EQ(three[1], ByteVec{0x0B});
    EXPECT_EQ(three[2], ByteVec{0x0C});
    // One unusable answer voids the set: the caller gets no elements rather than two of three.
    EXPECT_TRUE(Chip::convertDiffieHellmanDomain(hexBytes("70 08 BF A1 01 04 A3 02 97 01 0A"), hexBytes("70 01 00"),
                                                 hexBytes("70 08 BF A1 01 04 A3 02 99 01 0C"))
                    .empty());
}

}  // namespace
