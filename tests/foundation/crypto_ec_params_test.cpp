// Named curve table, checked against the parameters the openssl tool prints.
#include <gtest/gtest.h>

#include <stdexcept>

#include "crypto_testutil.h"
#include "ec_params.h"

using cryptotest::hex;
using Bytes = std::vector<unsigned char>;

namespace {

// Minimal DER reader for the explicit ECParameters structure (definite lengths).
struct Tlv {
    // One byte holds the whole tag, which is enough for the tags met here, such as 30 for a
    // SEQUENCE or 02 for an INTEGER.
    unsigned char tag = 0;
    Bytes value;
};

// Splits data into the TLVs that stand side by side in it, without going into them; to go one
// level deeper, the caller passes a value back in. Empty input gives an empty list, and a
// malformed one throws, which gtest reports as a failed test.
std::vector<Tlv> children(const Bytes& data)
{
    std::vector<Tlv> out;
    size_t i = 0;
    while (i < data.size()) {
        if (i + 2 > data.size()) throw std::runtime_error("short TLV");
        Tlv t;
        t.tag = data[i++];
        size_t len = data[i++];
        // Below 0x80 the byte is the length itself. Otherwise its low seven bits count the length
        // bytes that follow: 82 01 A4 has n = 2 and gives 0x01A4 = 420. A count of zero would mean
        // the indefinite form and is refused.
        if (len & 0x80) {
            size_t n = len & 0x7F;
            if (n == 0 || n > 2 || i + n > data.size()) throw std::runtime_error("bad length");
            len = 0;
            for (size_t k = 0; k < n; ++k) len = len << 8 | data[i++];
        }
        // Must come before the assign, whose iterators would otherwise run past the end of data.
        if (i + len > data.size()) throw std::runtime_error("value past the end");
        t.value.assign(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + len));
        i += len;
        out.push_back(t);
    }
    return out;
}

// An INTEGER or FieldElement at full field length.
Bytes fieldLength(Bytes v, size_t len)
{
    while (v.size() > len && v.front() == 0) v.erase(v.begin());
    // DER drops leading zeros and adds a 00 when the top bit is set, so a 32-byte prime may arrive
    // as 33 bytes and a small coefficient as one. The loop cuts the first case and this line pads
    // the second. The value must fit in len, or the unsigned subtraction wraps.
    v.insert(v.begin(), len - v.size(), 0);
    return v;
}

// What openssl calls the curve, the table's key for it, and the expected sizes. fieldLen is bits
// rounded up to whole bytes: 521 bits need 66.
struct Row {
    const char* name;
    MW_EC_Params::ec_nid nid;
    unsigned long long bits;
    size_t fieldLen;
};

// The order of the rows matters: the first test expects row i, counted from 1, to have curve index
// i.
const Row kRows[] = {
    {"secp224r1", MW_EC_Params::EC_SECP224R1, 224, 28},
    {"prime256v1", MW_EC_Params::EC_PRIME256V1, 256, 32},
    {"secp384r1", MW_EC_Params::EC_SECP384R1, 384, 48},
    {"secp521r1", MW_EC_Params::EC_SECP521R1, 521, 66},
    {"brainpoolP224r1", MW_EC_Params::EC_BRAINPOOLP224R1, 224, 28},
    {"brainpoolP256r1", MW_EC_Params::EC_BRAINPOOLP256R1, 256, 32},
    {"brainpoolP320r1", MW_EC_Params::EC_BRAINPOOLP320R1, 320, 40},
    {"brainpoolP384r1", MW_EC_Params::EC_BRAINPOOLP384R1, 384, 48},
    {"brainpoolP512r1", MW_EC_Params::EC_BRAINPOOLP512R1, 512, 64},
};

}  // namespace

TEST(EcParams, MatchOpensslExplicitParameters)
{
    // A curve added to the library but not to kRows would escape the loop below, so the sizes are
    // fixed first.
    ASSERT_EQ(MW_EC_Params::EC_Params.size(), 9u);
    ASSERT_EQ(MW_EC_Params::ec_OID.size(), 9u);
    int index = 1;
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        Bytes der =
            cryptotest::opensslOutput(std::string("ecparam -name ") + r.name + " -param_enc explicit -outform DER");
        ASSERT_FALSE(der.empty());
        // ECParameters ::= SEQUENCE { version, fieldID { prime-field, p },
        //   curve { a, b [, seed] }, base G, order n, cofactor h }
        std::vector<Tlv> top = children(children(der).at(0).value);
        // Guards the plain indexing up to top[5] below.
        ASSERT_GE(top.size(), 6u);
        std::vector<Tlv> field = children(top[1].value);
        std::vector<Tlv> curve = children(top[2].value);

        MW_EC_Params::ec_param e = MW_EC_Params::getParams(r.nid);
        EXPECT_EQ(e.bits, r.bits);
        // Element 0 of the field is the prime-field identifier, so the prime itself is element 1.
        EXPECT_EQ(e.p, fieldLength(field.at(1).value, r.fieldLen));
        EXPECT_EQ(e.a, fieldLength(curve.at(0).value, r.fieldLen));
        EXPECT_EQ(e.b, fieldLength(curve.at(1).value, r.fieldLen));
        EXPECT_EQ(e.G, top[3].value);
        EXPECT_EQ(e.n, fieldLength(top[4].value, r.fieldLen));
        EXPECT_EQ(e.h, fieldLength(top[5].value, 1));
        // An uncompressed point is the byte 04, then x and y at full field length, so it needs no
        // padding before the comparison: 1 + 2 * 32 = 65 bytes for prime256v1.
        EXPECT_EQ(e.G.size(), 1 + 2 * r.fieldLen);
        EXPECT_EQ(e.G.at(0), 0x04);

        // The named form of the parameters is the curve's DER object identifier.
        Bytes oid = cryptotest::opensslOutput(std::string("ecparam -name ") + r.name + " -outform DER");
        EXPECT_EQ(MW_EC_Params::getOID(r.nid), oid);
        MW_EC_Params::ec_nid found;
        ASSERT_TRUE(MW_EC_Params::findByOID(oid, found));
        EXPECT_EQ(found, r.nid);
        // The search gets the prime at full field length, as the table holds it; the last test
        // shows that an extra leading zero makes it fail.
        ASSERT_TRUE(MW_EC_Params::findByPrime(e.p, found));
        EXPECT_EQ(found, r.nid);

        // Card numbering follows the table order.
        EXPECT_EQ(MW_EC_Params::indexOfCurve(r.nid), index);
        ASSERT_TRUE(MW_EC_Params::curveByIndex(index, found));
        EXPECT_EQ(found, r.nid);
        ++index;
    }
}

TEST(EcParams, PublishedIdentifiersAndShapes)
{
    EXPECT_EQ(MW_EC_Params::getOID(MW_EC_Params::EC_PRIME256V1), hex("06 08 2A 86 48 CE 3D 03 01 07"));
    EXPECT_EQ(MW_EC_Params::getOID(MW_EC_Params::EC_BRAINPOOLP384R1), hex("06 09 2B 24 03 03 02 08 01 01 0B"));

    MW_EC_Params::ec_param p521 = MW_EC_Params::getParams(MW_EC_Params::EC_SECP521R1);
    EXPECT_EQ(p521.bits, 521u);
    EXPECT_EQ(p521.p.size(), 66u);
    EXPECT_EQ(p521.n.size(), 66u);
    EXPECT_EQ(p521.G.size(), 133u);
    // 521 is 65 * 8 + 1, so the top byte of the prime carries a single bit.
    EXPECT_EQ(p521.p.at(0), 0x01);

    // Same size, different primes: a search by prime tells them apart.
    MW_EC_Params::ec_param s224 = MW_EC_Params::getParams(MW_EC_Params::EC_SECP224R1);
    MW_EC_Params::ec_param b224 = MW_EC_Params::getParams(MW_EC_Params::EC_BRAINPOOLP224R1);
    EXPECT_EQ(s224.bits, b224.bits);
    EXPECT_NE(s224.p, b224.p);
}

TEST(EcParams, UnknownCurvesAndIdentifiers)
{
    MW_EC_Params::ec_param none = MW_EC_Params::getParams(714);  // secp256k1, not in the table
    EXPECT_EQ(none.bits, 0u);
    EXPECT_TRUE(none.p.empty() && none.a.empty() && none.b.empty() && none.G.empty() && none.n.empty() &&
                none.h.empty());
    EXPECT_TRUE(MW_EC_Params::getOID(714).empty());
    // A lookup that inserted an empty entry for the unknown key would show here as a tenth curve.
    EXPECT_EQ(MW_EC_Params::EC_Params.size(), 9u);

    // Starts as a real curve, so the check after the searches can tell that failed ones leave the
    // output alone.
    MW_EC_Params::ec_nid found = MW_EC_Params::EC_SECP384R1;
    EXPECT_FALSE(MW_EC_Params::findByOID(hex("06 07 2A 86 48 CE 3D 02 01"), found));  // id-ecPublicKey
    EXPECT_FALSE(MW_EC_Params::findByOID(hex("06 08 2A 86 48 CE 3D 03 01"), found));  // truncated
    EXPECT_FALSE(MW_EC_Params::findByOID({}, found));
    Bytes p = MW_EC_Params::getParams(MW_EC_Params::EC_PRIME256V1).p;
    p.insert(p.begin(), 0x00);
    EXPECT_FALSE(MW_EC_Params::findByPrime(p, found));  // same value, other length
    EXPECT_EQ(found, MW_EC_Params::EC_SECP384R1);

    // Valid indexes run from 1 to 9, and these are the two neighbours. Zero is also what
    // indexOfCurve returns for an unknown curve, so it must not select one.
    EXPECT_FALSE(MW_EC_Params::curveByIndex(0, found));
    EXPECT_FALSE(MW_EC_Params::curveByIndex(10, found));
    EXPECT_EQ(MW_EC_Params::indexOfCurve(714), 0);
}
