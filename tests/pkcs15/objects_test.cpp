// Card objects: certificates, data objects, key objects and the Diffie-Hellman
// domain, checked against keys, certificates and signatures made by openssl.
#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "Data/Objects/certobject.h"
#include "Data/Objects/dataobject.h"
#include "Data/Objects/keyparams.h"
#include "Data/Objects/diffiehellmanobject.h"
#include "Data/Objects/privkeyobject.h"
#include "Data/Objects/pubkeyobject.h"
#include "pkcs1.h"
#include "testutil.h"

namespace {

// Reads one number out of an OpenSSL key as big-endian bytes. The name must be a parameter that
// the key holds as a big number.
bytes bnParam(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    // Passing a null BIGNUM pointer makes OpenSSL allocate the number, so it is freed below.
    EVP_PKEY_get_bn_param(key, name, &bn);
    // BN_num_bytes is the minimal size, so leading zero bytes are lost and a value may come back
    // shorter than the field or modulus it belongs to.
    bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

bytes sha256(const bytes& data)
{
    bytes out(32);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

}  // namespace

TEST(CertObject, ParsesOpensslCertificateAndAnswersItsFields)
{
    bytes der = fixture("rsa.cert.der");
    MW_CertObject cert;
    ASSERT_EQ(cert.setCert(der), 0);
    EXPECT_TRUE(cert.loaded);
    // For an unpadded certificate the length equals the input size.
    EXPECT_EQ(cert.certLength, static_cast<int64_t>(der.size()));

    bytes out;
    ASSERT_EQ(cert.getCert(out), 0);
    EXPECT_EQ(out, der);
    ASSERT_EQ(cert.getSerialNumber(out), 0);
    // The serial number comes back as its content bytes, without the INTEGER tag and length.
    EXPECT_EQ(hex(out), "0A 1B 2C 3D 4E");
    ASSERT_EQ(cert.getPublicKeyBytes(out), 0);
    EXPECT_EQ(out, fixture("rsa.spki.der"));
    ASSERT_EQ(cert.getSubject(out), 0);
    // The subject DER, as openssl prints it.
    std::string subject = run("openssl x509 -inform DER -in " + std::string(PKCS15_FIXTURES) +
                              "/rsa.cert.der -noout -subject -nameopt RFC2253");
    // Checks the fixture itself through the openssl tool, so that a mismatch below points to the
    // parser and not to a changed certificate.
    EXPECT_NE(subject.find("CN=Kelvanor Test RSA"), std::string::npos);
    // The name's text stands as readable characters inside the DER, which lets a plain string
    // search find it without decoding.
    std::string text(out.begin(), out.end());
    EXPECT_NE(text.find("Kelvanor Test RSA"), std::string::npos);

    std::string day, month, year;
    ASSERT_EQ(cert.getEndDate(day, month, year), 0);
    // The parts are zero-padded to fixed widths, so a day such as 5 would be 05.
    EXPECT_EQ(day.size(), 2u);
    EXPECT_EQ(month.size(), 2u);
    EXPECT_EQ(year.size(), 4u);
    std::string enddate =
        run("openssl x509 -inform DER -in " + std::string(PKCS15_FIXTURES) + "/rsa.cert.der -noout -enddate");
    // Just the year is compared, since openssl prints the month as a name and may pad the day with
    // a space.
    EXPECT_NE(enddate.find(year), std::string::npos) << enddate;
}

TEST(CertObject, RejectsNonCertificateAndCopiesFollowWhatWasCopied)
{
    MW_CertObject bad;
    // Well-formed DER, a SEQUENCE holding the INTEGER 5, so the refusal is about the structure and
    // not about a broken length.
    bytes junk{0x30, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(bad.setCert(junk), 1);
    EXPECT_FALSE(bad.loaded);
    // The length of the input is recorded even though the certificate is refused.
    EXPECT_EQ(bad.certLength, 5);
    bytes out;
    EXPECT_NE(bad.getSerialNumber(out), 0);

    bad.id = {1, 2};
    // The copy constructor must not rely on this flag: it ends up unloaded and does not even take
    // over the ID.
    bad.loaded = true;  // claimed, but nothing can be encoded
    MW_CertObject copyOfBad(&bad);
    EXPECT_FALSE(copyOfBad.loaded);
    EXPECT_TRUE(copyOfBad.id.empty());

    MW_CertObject good;
    ASSERT_EQ(good.setCert(fixture("ec.cert.der")), 0);
    good.id = {9, 9};
    good.label = "Cert";
    // With a certificate that can be encoded, the copy takes the ID and label along with the
    // contents.
    MW_CertObject copy(&good);
    EXPECT_TRUE(copy.loaded);
    EXPECT_EQ(copy.id, good.id);
    EXPECT_EQ(copy.label, "Cert");
    ASSERT_EQ(copy.getCert(out), 0);
    EXPECT_EQ(out, fixture("ec.cert.der"));
}

// A certificate is framed when it is set and parsed only when one of its parts is asked
// for; its key information is taken from the DER as it stands.
TEST(CertObject, FramedWhenSetAndParsedWhenAPartIsAsked)
{
    const bytes der = fixture("ec.cert.der");
    X509* reference = nullptr;
    {
        // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy and der
        // keeps its own start.
        const unsigned char* p = der.data();
        reference = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    }
    ASSERT_NE(reference, nullptr);
    unsigned char* spkiDer = nullptr;
    // With a null output pointer OpenSSL allocates the buffer, which is why it is released with
    // OPENSSL_free after the bytes are copied out.
    const int spkiLength = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(reference), &spkiDer);
    ASSERT_GT(spkiLength, 0);
    const bytes referenceSpki(spkiDer, spkiDer + spkiLength);
    OPENSSL_free(spkiDer);
    X509_free(reference);
    EXPECT_EQ(referenceSpki, fixture("ec.spki.der"));

    bytes padded = der;
    padded.insert(padded.end(), {0x00, 0x00, 0xFF});  // a card file longer than its content
    bytes truncated(der.begin(), der.end() - 1);
    bytes wrongInnerTag = der;
    // Flipping the lowest bit turns 03 into 02, an INTEGER tag. The lengths stay right, so the tag
    // alone makes the case fail. The offset 74 is 2 header bytes, 1 byte counting unused bits and
    // 71 signature bytes.
    wrongInnerTag[der.size() - 74] ^= 0x01;  // the signature's BIT STRING tag
    bytes extraElement = der;
    extraElement.insert(extraElement.end(), {0x05, 0x00});
    // The outer header is 30 82 and two length bytes, so index 3 is the low one. Adding 2 takes
    // the appended NULL element inside the SEQUENCE; without it those bytes would count as
    // trailing padding and be accepted. The low byte must be at most FD, since no carry is passed
    // on.
    extraElement[3] += 2;  // a fourth element inside the certificate
    struct Case {
        const char* what;
        bytes input;
        long result;
    } cases[] = {
        {"the certificate", der, 0},
        {"padded", padded, 0},
        {"truncated", truncated, 1},
        {"another inner tag", wrongInnerTag, 1},
        {"a fourth element", extraElement, 1},
        {"empty", bytes(), 1},
        {"no certificate", bytes{0x30, 0x03, 0x02, 0x01, 0x05}, 1},
    };
    // The DER length of an ECDSA signature varies with its two numbers, so a newly made fixture
    // can move this tag. The check stops the test before a wrong byte is taken for the tag.
    ASSERT_EQ(der[der.size() - 74], 0x03) << "the fixture's signature is not where the case expects it";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MW_CertObject cert;
        ASSERT_EQ(cert.setCert(c.input), c.result);
        EXPECT_EQ(cert.loaded, c.result == 0);
        bytes out;
        // After a refusal the object must answer as empty: no key information, no encoding and no
        // parsed certificate, even where the input was nearly right.
        if (c.result != 0) {
            EXPECT_TRUE(cert.spki().empty());
            EXPECT_NE(cert.getCert(out), 0);
            EXPECT_EQ(cert.x509(), nullptr);
            continue;
        }
        EXPECT_EQ(cert.spki(), referenceSpki);
        ASSERT_EQ(cert.getCert(out), 0);
        // The padded case must also give back the bare certificate, so the three trailing bytes
        // were cut off when it was set.
        EXPECT_EQ(out, der);
        ASSERT_NE(cert.x509(), nullptr);
        ASSERT_EQ(cert.getSubject(out), 0);
        EXPECT_NE(std::string(out.begin(), out.end()).find("Kelvanor Test EC"), std::string::npos);
    }

    // Framed as a certificate, but its validity holds no times: loaded, and the parts
    // that need the parse say so when asked.
    bytes badTime = der;
    // Makes sure that the byte about to be changed is a UTCTime tag. Replacing it with 04, an
    // OCTET STRING tag, leaves the lengths alone, so the outer framing still holds while the full
    // parse fails.
    ASSERT_EQ(badTime[78], 0x17);
    badTime[78] = 0x04;
    MW_CertObject lazy;
    ASSERT_EQ(lazy.setCert(badTime), 0);
    // The key information does not depend on the parse, so it is still available next to a null
    // x509().
    EXPECT_EQ(lazy.spki(), referenceSpki);
    EXPECT_EQ(lazy.x509(), nullptr);
    bytes out;
    EXPECT_NE(lazy.getSubject(out), 0);
    std::string day, month, year;
    EXPECT_NE(lazy.getEndDate(day, month, year), 0);
}

TEST(CertObject, ConvertsTimesWithRfc5280Years)
{
    // The output runs day, month, four-digit year, then the time: 230131235959Z becomes 31 01 2023
    // 23 59 59 without spaces. Two-digit years from 50 up belong to the 1900s and those below to
    // the 2000s, hence the neighbours 50 and 49; a generalized time brings its own four digits.
    struct Case {
        const char* text;
        bool generalized;
        const char* expected;
    } cases[] = {
        {"230131235959Z", false, "31012023235959"},  {"991231235959Z", false, "31121999235959"},
        {"500101000000Z", false, "01011950000000"},  {"491231235959Z", false, "31122049235959"},
        {"19991231235959Z", true, "31121999235959"}, {"20240229120000Z", true, "29022024120000"},
    };
    for (const Case& c : cases) {
        ASN1_TIME* t = ASN1_TIME_new();
        ASSERT_EQ(c.generalized ? ASN1_GENERALIZEDTIME_set_string(t, c.text) : ASN1_UTCTIME_set_string(t, c.text), 1);
        std::string out;
        MW_CertObject::convertASN1TimetoString(t, out);
        EXPECT_EQ(out, c.expected) << c.text;
        ASN1_TIME_free(t);
    }
    // Starts with a character in it to show that a null time empties the string and does not leave
    // the old value.
    std::string out = "x";
    MW_CertObject::convertASN1TimetoString(nullptr, out);
    EXPECT_TRUE(out.empty());
}

TEST(DataObject, KeepsRawBytesAndDropsOnlyZeroPadding)
{
    // Zeros after a complete element go, but FF FF after one stays. An element whose length runs
    // past the input is kept as it is, and so is text: read as DER, hello would have the length
    // byte 65, far more than what follows.
    struct Case {
        bytes input;
        bytes expected;
    } cases[] = {
        {{}, {}},
        {{0x04, 0x02, 0xAA, 0xBB, 0x00, 0x00}, {0x04, 0x02, 0xAA, 0xBB}},
        // A non-minimal length stays as it was on the card.
        {{0x04, 0x81, 0x02, 0xAA, 0xBB}, {0x04, 0x81, 0x02, 0xAA, 0xBB}},
        {{0x04, 0x05, 0xAA}, {0x04, 0x05, 0xAA}},
        {{0x04, 0x01, 0xAA, 0xFF, 0xFF}, {0x04, 0x01, 0xAA, 0xFF, 0xFF}},
        {{'h', 'e', 'l', 'l', 'o'}, {'h', 'e', 'l', 'l', 'o'}},
    };
    for (const Case& c : cases) {
        MW_DataObject data;
        data.setData(c.input);
        // Setting empty data still counts as a value, which tells an empty object from one that
        // was not read.
        EXPECT_TRUE(data.valueSet);
        EXPECT_EQ(data.getData(), c.expected) << hex(c.input);
    }
}

TEST(PubKeyObject, RsaKeyFromCardBytesMatchesOpenssl)
{
    MW_PubKeyObject pub;
    // The key type has to be set before the key, as the raw bytes are refused without it.
    EXPECT_EQ(pub.setPublicKeyFromRAW(fixture("rsa.spki.der")), -4);  // type not set yet
    EXPECT_FALSE(pub.hasKey());
    pub.keyType = MW_Object::KEY_RSA;
    ASSERT_EQ(pub.setPublicKeyFromRAW(fixture("rsa.spki.der")), 0);
    EXPECT_TRUE(pub.loaded);
    EXPECT_EQ(pub.keySize, 2048u);
    bytes n, e, spki;
    ASSERT_EQ(pub.getModulus(n), 0);
    // The modulus fixture is a file of hex text, so its bytes are turned into a string and decoded
    // before comparing.
    bytes modulus = fixture("rsa.modulus.hex");
    EXPECT_EQ(n, unhex(std::string(modulus.begin(), modulus.end())));
    ASSERT_EQ(pub.getExponent(e), 0);
    EXPECT_EQ(hex(e), "01 00 01");
    ASSERT_EQ(pub.getPublicKeyBytes(spki), 0);
    EXPECT_EQ(spki, fixture("rsa.spki.der"));

    MW_PubKeyObject rebuilt;
    rebuilt.keyType = MW_Object::KEY_RSA;
    // An empty exponent is refused, and the same object can then be filled with a proper pair.
    EXPECT_EQ(rebuilt.setPublicKeyFromModulusAndExponent(n, {}), 1);
    ASSERT_EQ(rebuilt.setPublicKeyFromModulusAndExponent(n, e), 0);
    ASSERT_EQ(rebuilt.getPublicKeyBytes(spki), 0);
    // Rebuilding from the two numbers gives the same encoding byte for byte, so neither number was
    // changed on the way.
    EXPECT_EQ(spki, fixture("rsa.spki.der"));

    MW_PubKeyObject empty;
    empty.keyType = MW_Object::KEY_RSA;
    // A claimed size without a key does not survive: getKeySize answers 0 and also resets the
    // field.
    empty.keySize = 2048;
    EXPECT_EQ(empty.getKeySize(), 0u);
    EXPECT_EQ(empty.keySize, 0u);
    EXPECT_EQ(empty.getModulus(n), -1108);
}

// A key set from its key information is read off the encoding (type, size, curve) and
// decoded at its first use; an encoding that does not tell them plainly is decoded at once.
TEST(PubKeyObject, KeyInformationIsReadOffAndDecodedWhenUsed)
{
    const bytes rsa = fixture("rsa.spki.der"), ec = fixture("ec.spki.der");
    bytes badPoint = ec;
    // The point's 04 marker is at index 26 and X starts at 27, so this changes the fourth byte of
    // X. Header, curve and lengths stay intact, and the summary can still be read.
    badPoint[30] ^= 0x01;  // off the curve
    // rsaEncryption without its NULL parameters (lengths of the outer and algorithm
    // sequences shortened by the two bytes).
    bytes noNull = rsa;
    // These two checks pin the layout that the fixed offsets rely on: a 4-byte outer header, then
    // the algorithm SEQUENCE at 4 and its identifier at 6. The identifier takes 2 + 9 bytes and
    // ends at 16, which puts the NULL at 17 and 18.
    ASSERT_EQ(noNull[4], 0x30);
    ASSERT_EQ(noNull[6], 0x06);
    noNull.erase(noNull.begin() + 17, noNull.begin() + 19);
    noNull[3] -= 2;
    noNull[5] -= 2;
    struct Case {
        const char* what;
        bytes spki;
        int keyType;
        uint64_t bits;
        int curve;
        bool decodes;
    } cases[] = {
        {"RSA", rsa, MW_Object::KEY_RSA, 2048, 0, true},
        {"EC", ec, MW_Object::KEY_EC, 256, NID_X9_62_prime256v1, true},
        {"EC off the curve", badPoint, MW_Object::KEY_EC, 256, NID_X9_62_prime256v1, false},
        {"RSA without NULL", noNull, MW_Object::KEY_RSA, 2048, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MW_PubKeyObject pub;
        pub.keyType = c.keyType;
        // The point off the curve is still accepted here, because setting an EC key reads its
        // information without decoding the point. The failure shows up at key() below.
        ASSERT_EQ(pub.setPublicKeyFromSpki(c.spki), c.decodes || c.keyType == MW_Object::KEY_EC ? 0 : 1);
        EXPECT_TRUE(pub.hasKey());
        EXPECT_TRUE(pub.loaded);
        // Size and curve are checked before key() is called, so they come from the encoding where
        // decoding was put off.
        EXPECT_EQ(pub.keySize, c.bits);
        EXPECT_EQ(pub.getKeySize(), c.bits);
        EXPECT_EQ(pub.curve, c.curve);
        EVP_PKEY* key = pub.key();
        EXPECT_EQ(key != nullptr, c.decodes);
        if (!key) continue;
        EXPECT_EQ(static_cast<uint64_t>(EVP_PKEY_get_bits(key)), c.bits);
        bytes out;
        ASSERT_EQ(pub.getPublicKeyBytes(out), 0);
        // The key without NULL parameters comes back with them, so the result is compared with the
        // unmodified RSA fixture and not with the input.
        EXPECT_EQ(out, c.keyType == MW_Object::KEY_RSA ? rsa : ec);  // in the standard encoding
    }

    MW_PubKeyObject none;
    none.keyType = MW_Object::KEY_EC;
    // Bytes that hold no key information leave the object without a key, and the failed call does
    // not mark it as loaded.
    EXPECT_EQ(none.setPublicKeyFromSpki(bytes{0x30, 0x03, 0x02, 0x01, 0x05}), 1);
    EXPECT_FALSE(none.hasKey());
    EXPECT_FALSE(none.loaded);

    // A certificate's key, the same way.
    MW_CertObject cert;
    ASSERT_EQ(cert.setCert(fixture("ec.cert.der")), 0);
    MW_PubKeyObject fromCert;
    fromCert.keyType = MW_Object::KEY_EC;
    ASSERT_EQ(fromCert.setPublicKeyFromCertificate(cert), 0);
    EXPECT_EQ(fromCert.keySize, 256u);
    EXPECT_EQ(fromCert.curve, NID_X9_62_prime256v1);
    bytes out;
    ASSERT_EQ(fromCert.getPublicKeyBytes(out), 0);
    EXPECT_EQ(out, ec);
}

// The curves the summary knows by their identifier, and two it leaves to OpenSSL: each as
// OpenSSL itself reads a key of that curve (its group's name and order).
TEST(PubKeyObject, SpkiSummaryOfEachNamedCurveIsOpensslsReading)
{
    for (const char* curve : {"prime256v1", "secp384r1", "secp521r1", "brainpoolP256r1", "brainpoolP384r1",
                              "brainpoolP512r1", "secp256k1", "brainpoolP320r1"}) {
        SCOPED_TRACE(curve);
        // A fresh key is made for the curve, so the expected values come from OpenSSL and no
        // stored fixture is needed.
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
        ASSERT_NE(key, nullptr);
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(key, &der);
        ASSERT_GT(length, 0);
        const bytes spki(der, der + length);
        OPENSSL_free(der);
        const int nid = OBJ_sn2nid(curve);
        EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
        ASSERT_NE(group, nullptr);
        // The size is that of the group order in bits: 521 for secp521r1, not the 528 bits of its
        // 66-byte coordinates.
        const uint64_t orderBits = static_cast<uint64_t>(EC_GROUP_order_bits(group));
        EC_GROUP_free(group);
        EVP_PKEY_free(key);

        mwdata::SpkiSummary summary;
        ASSERT_TRUE(mwdata::summarizeSpki(spki, summary));
        EXPECT_EQ(summary.keyType, MW_Object::KEY_EC);
        EXPECT_EQ(summary.curve, nid);
        EXPECT_EQ(summary.bits, orderBits);
    }
}

// The identifier a key is named by is the SHA-1 digest of its modulus, or of its point
// uncompressed, however the key information holds the point.
TEST(PubKeyObject, DerivedIdentifierIsTheDigestOfTheModulusOrTheUncompressedPoint)
{
    auto sha1 = [](const bytes& data) {
        bytes out(SHA_DIGEST_LENGTH);
        SHA1(data.data(), data.size(), out.data());
        return out;
    };
    auto spkiOf = [](EVP_PKEY* key) {
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(key, &der);
        // A failed encoding returns a negative length; taking 0 instead gives an empty vector,
        // which the check on spki then reports.
        bytes out(der, der + std::max(length, 0));
        OPENSSL_free(der);
        return out;
    };
    struct Case {
        const char* what;
        const char* curve;  // EC; RSA when null
        bool compressed;
    } cases[] = {{"RSA", nullptr, false},
                 {"P-256", "prime256v1", false},
                 {"P-256 compressed", "prime256v1", true},
                 {"P-521", "secp521r1", false},
                 {"brainpoolP384r1", "brainpoolP384r1", false},
                 {"secp256k1", "secp256k1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bytes spki, material;
        if (!c.curve) {
            spki = fixture("rsa.spki.der");
            // For RSA the digest is taken over the bare modulus, without an INTEGER tag or a
            // leading zero byte.
            const bytes modulus = fixture("rsa.modulus.hex");
            material = unhex(std::string(modulus.begin(), modulus.end()));
        } else {
            EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.curve);
            ASSERT_NE(key, nullptr);
            size_t length = 0;
            // Called once without a buffer to learn the size, then again to fetch the point. For
            // P-256 that is 65 bytes: the 04 marker and two coordinates of 32.
            ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length), 1);
            material.resize(length);
            ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, material.data(), length, &length),
                      1);
            ASSERT_EQ(material.front(), 0x04);
            // The point was read before this switch, so material stays uncompressed while the key
            // information encoded next holds the short form. Both must still lead to the same
            // identifier.
            if (c.compressed)
                ASSERT_EQ(EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed"),
                          1);
            spki = spkiOf(key);
            EVP_PKEY_free(key);
        }
        ASSERT_FALSE(spki.empty());
        const int keyType = c.curve ? MW_Object::KEY_EC : MW_Object::KEY_RSA;
        // Checked twice: from the key information alone, and below from an object holding the key.
        // The two ways must agree, or one key would go by two identifiers.
        EXPECT_EQ(hex(MW_PubKeyObject::derivedIdOf(spki, keyType)), hex(sha1(material)));
        MW_PubKeyObject pub;
        pub.keyType = keyType;
        ASSERT_EQ(pub.setPublicKeyFromRAW(spki), 0);
        EXPECT_EQ(hex(pub.derivedId()), hex(sha1(material)));
    }
}

TEST(PubKeyObject, EcPointIsTheOctetStringOfTheUncompressedPoint)
{
    // The prefix is the OCTET STRING header and the point's own 04 marker. P-256 has 1 + 2 * 32 =
    // 65 bytes, 0x41, which fits one length byte; P-521 has 1 + 2 * 66 = 133, 0x85, which needs
    // the form 81 85.
    struct Case {
        const char* file;
        size_t coordinate;
        const char* prefix;
        int curve;
    } cases[] = {
        {"ec.spki.der", 32, "04 41 04", 415},
        {"ec521.spki.der", 66, "04 81 85 04", 716},
    };
    for (const Case& c : cases) {
        MW_PubKeyObject pub;
        pub.keyType = MW_Object::KEY_EC;
        bytes spki = fixture(c.file);
        ASSERT_EQ(pub.setPublicKeyFromRAW(spki), 0) << c.file;
        EXPECT_EQ(pub.curve, c.curve);
        bytes point;
        ASSERT_EQ(pub.getECPoint(point), 0);
        std::string p = hex(point);
        EXPECT_EQ(p.substr(0, std::string(c.prefix).size()), c.prefix);
        // The point is the BIT STRING content at the end of the SubjectPublicKeyInfo.
        size_t pointSize = 1 + 2 * c.coordinate;
        EXPECT_TRUE(std::equal(point.end() - static_cast<long>(pointSize), point.end(),
                               spki.end() - static_cast<long>(pointSize)));
    }
    // A 521-bit coordinate takes 66 bytes, so the two given bytes move to indexes 64 and 65 behind
    // zeros. Input that is already longer is left at its size.
    MW_PubKeyObject pub;
    pub.keySize = 521;
    bytes x{0x01, 0x02};
    pub.ecPointFix(x);
    EXPECT_EQ(x.size(), 66u);
    EXPECT_EQ(x[64], 0x01);
    bytes longer(70, 0xAA);
    pub.ecPointFix(longer);
    EXPECT_EQ(longer.size(), 70u);
}

TEST(PubKeyObject, VerifiesOpensslSignatures)
{
    bytes message = fixture("message.bin");
    bytes digest = sha256(message);

    MW_PubKeyObject rsa;
    rsa.keyType = MW_Object::KEY_RSA;
    ASSERT_EQ(rsa.setPublicKeyFromRAW(fixture("rsa.spki.der")), 0);
    bytes block;
    // The RSA check compares against the complete encoded block, 256 bytes for this 2048-bit key,
    // so the digest is wrapped first.
    ASSERT_EQ(MW_PKCS1::EMSA_v1_5_encode(digest, 256, MW_Security::HASH_SHA256, block, true), 0);
    bytes sig = fixture("rsa.sha256.sig");
    // The same block serves for both paddings, as it already holds the PKCS#1 v1.5 encoding. PSS
    // is refused with -8.
    EXPECT_EQ(rsa.verifySignature(block, sig, MW_Security::PADDING_PKCS1), 0);
    EXPECT_EQ(rsa.verifySignature(block, sig, MW_Security::PADDING_NONE), 0);
    EXPECT_EQ(rsa.verifySignature(block, sig, MW_Security::PADDING_PSS), -8);
    bytes tampered = sig;
    tampered[10] ^= 1;
    // A signature that does not match gives 1, while input that cannot be checked gives a negative
    // result: the bare 32-byte digest below is not a block of the key's size.
    EXPECT_EQ(rsa.verifySignature(block, tampered, MW_Security::PADDING_PKCS1), 1);
    EXPECT_EQ(rsa.verifySignature(digest, sig, MW_Security::PADDING_PKCS1), -1);

    MW_PubKeyObject ec;
    ec.keyType = MW_Object::KEY_EC;
    ASSERT_EQ(ec.setPublicKeyFromRAW(fixture("ec.spki.der")), 0);
    bytes ecSig = fixture("ec.sha256.sig");
    // For EC the digest goes in directly, without an encoded block.
    EXPECT_EQ(ec.verifySignature(digest, ecSig, MW_Security::PADDING_NONE), 0);
    bytes other = digest;
    other[0] ^= 1;
    EXPECT_EQ(ec.verifySignature(other, ecSig, MW_Security::PADDING_NONE), 1);
    // 40 bytes are refused as a digest with -1, unlike the altered digest of the right length
    // above, which gives 1.
    EXPECT_EQ(ec.verifySignature(bytes(40, 1), ecSig, MW_Security::PADDING_NONE), -1);
}

TEST(PrivKeyObject, ImportedRsaKeySignsForItsCertificate)
{
    EVP_PKEY* key = fixtureKey("rsa.key.pem");
    ASSERT_NE(key, nullptr);
    MW_PrivKeyObject priv;
    // Starts with the wrong type to show that the RSA parts are refused and that the object can
    // still be used once the type is right.
    priv.keyType = MW_Object::KEY_EC;
    // The order follows the arguments of setPrivateKey: modulus, public and private exponent, the
    // two primes, their two exponents and the coefficient. Swapping names here would hand over a
    // wrong key.
    const char* names[] = {
        "n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"};
    std::vector<bytes> parts;
    for (const char* name : names) parts.push_back(bnParam(key, name));
    EXPECT_EQ(priv.setPrivateKey(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7]), -4);
    priv.keyType = MW_Object::KEY_RSA;
    ASSERT_EQ(priv.setPrivateKey(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7]), 0);
    EXPECT_TRUE(priv.loaded);
    EXPECT_EQ(priv.getKeySize(), 2048u);
    bytes out;
    ASSERT_EQ(priv.get_RSA_qInv(out), 0);
    EXPECT_EQ(out, parts[7]);
    // An RSA key has no curve, so there is no identifier to return.
    EXPECT_EQ(priv.getOID(out), -1);

    // The imported key signs what the openssl-made certificate's key verifies.
    bytes digest = sha256(fixture("message.bin"));
    // Signs with OpenSSL directly on the imported key, so the check covers the key itself and no
    // signing code of the project.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv.pkey, nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    // Padding and digest type can be set only once the context has been initialised for signing.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    // With the digest type set, OpenSSL puts the SHA-256 header before the digest itself, so the
    // bare 32 bytes are passed in.
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    // Goes in as the room available and comes back as the signature's real length, 256 bytes for
    // this key.
    size_t len = 512;
    bytes sig(len);
    ASSERT_EQ(EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()), 1);
    sig.resize(len);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(sig, fixture("rsa.sha256.sig"));  // PKCS#1 v1.5 is deterministic
    EVP_PKEY_free(key);

    // Copying leaves the key material behind: the copy has no key and is not loaded, but it keeps
    // the description, such as the size.
    MW_PrivKeyObject copy(&priv);
    EXPECT_EQ(copy.pkey, nullptr);
    EXPECT_FALSE(copy.loaded);
    EXPECT_EQ(copy.keySize, 2048u);
}

TEST(PrivKeyObject, ImportedEcKeyKnowsItsCurve)
{
    EVP_PKEY* key = fixtureKey("ec.key.pem");
    ASSERT_NE(key, nullptr);
    bytes scalar = bnParam(key, OSSL_PKEY_PARAM_PRIV_KEY);
    EVP_PKEY_free(key);
    MW_PrivKeyObject priv;
    priv.keyType = MW_Object::KEY_EC;
    // Both identifiers are complete DER elements with tag 06 and their length. The first is P-256,
    // which fits the scalar from the fixture.
    bytes p256 = unhex("06 08 2A 86 48 CE 3D 03 01 07");
    bytes secp256k1 = unhex("06 05 2B 81 04 00 0A");
    // secp256k1 is refused for import although the public key summary can name that curve. The
    // failed call leaves the object unloaded and open for a second try.
    EXPECT_EQ(priv.setPrivateKey(secp256k1, scalar), -1);
    EXPECT_FALSE(priv.loaded);
    ASSERT_EQ(priv.setPrivateKey(p256, scalar), 0);
    EXPECT_EQ(priv.curve, 415);
    EXPECT_EQ(priv.keySize, 256u);
    bytes out;
    // The identifier comes back in the form it was given, tag and length included.
    ASSERT_EQ(priv.getOID(out), 0);
    EXPECT_EQ(out, p256);
    ASSERT_EQ(priv.get_EC_d(out), 0);
    EXPECT_EQ(out, scalar);
}

TEST(DiffieHellmanObject, AgreesWithAnOpensslPeer)
{
    // A domain from OpenSSL's named groups; the peer is a plain OpenSSL key on it.
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    ASSERT_EQ(EVP_PKEY_paramgen_init(pctx), 1);
    // A size of 0 makes OpenSSL take the length of the string itself. The cast is needed because
    // the function takes a non-const pointer.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("ffdhe2048"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX_set_params(pctx, params);
    EVP_PKEY* domain = nullptr;
    ASSERT_EQ(EVP_PKEY_generate(pctx, &domain), 1);
    EVP_PKEY_CTX_free(pctx);
    // Taken from the generated domain, so both sides of the exchange work with the same numbers.
    bytes p = bnParam(domain, "p"), g = bnParam(domain, "g"), q = bnParam(domain, "q");

    // The list is read by position, generator first and then the prime, with q optional. One entry
    // is too few and gives -1, four are too many and give -9.
    struct Case {
        std::vector<bytes> list;
        long expected;
    } cases[] = {{{g}, -1}, {{g, p}, 0}, {{g, p, q}, 0}, {{g, p, q, q}, -9}};
    for (const Case& c : cases) {
        MW_DiffieHellmanObject dh;
        EXPECT_EQ(dh.setDomainParamRAW(c.list), c.expected) << c.list.size();
    }

    MW_DiffieHellmanObject dh;
    bytes pub;
    // The error tells how far the set-up has come: -1 without a domain, -2 with a domain but no
    // key pair.
    EXPECT_EQ(dh.getPublicKey(pub), -1);
    ASSERT_EQ(dh.setDomainParamRAW({g, p, q}), 0);
    EXPECT_EQ(dh.getPublicKey(pub), -2);
    EXPECT_TRUE(pub.empty());
    ASSERT_EQ(dh.generateKeyPair(), 0);
    ASSERT_EQ(dh.getPublicKey(pub), 0);

    // A context made from the domain passes its parameters to the new key, so the peer ends up in
    // the same group.
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, domain, nullptr);
    EVP_PKEY* peer = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
    ASSERT_EQ(EVP_PKEY_generate(kctx, &peer), 1);
    EVP_PKEY_CTX_free(kctx);
    bytes peerPub = bnParam(peer, "pub");

    bytes ours;
    ASSERT_EQ(dh.calculateSharedSecret(peerPub, ours), 0);
    // The secret is as long as the prime, 256 bytes for this group, even when its value starts
    // with zeros.
    EXPECT_EQ(ours.size(), p.size());
    // The overload taking MW_Bytes must give the same secret as the one taking vectors.
    MW_Bytes peerBytes, oursBytes;
    peerBytes.append(peerPub);
    ASSERT_EQ(dh.calculateSharedSecret(peerBytes, oursBytes), 0);
    EXPECT_EQ(oursBytes.dataVector(), ours);

    // The peer's side of the agreement, computed by OpenSSL alone.
    EVP_PKEY* mine = nullptr;
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_pkey(nullptr, domain, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // Our public value is rebuilt as an OpenSSL key from the domain numbers and pub alone, as a
    // real peer would do; the private half stays inside dh.
    BIGNUM* bp = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
    BIGNUM* bg = BN_bin2bn(g.data(), static_cast<int>(g.size()), nullptr);
    BIGNUM* bq = BN_bin2bn(q.data(), static_cast<int>(q.size()), nullptr);
    BIGNUM* bpub = BN_bin2bn(pub.data(), static_cast<int>(pub.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, "p", bp);
    OSSL_PARAM_BLD_push_BN(bld, "g", bg);
    OSSL_PARAM_BLD_push_BN(bld, "q", bq);
    OSSL_PARAM_BLD_push_BN(bld, "pub", bpub);
    // The builder refers to the BIGNUMs until this call, so they must not be freed before it.
    OSSL_PARAM* built = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    ASSERT_EQ(EVP_PKEY_fromdata_init(dctx), 1);
    // EVP_PKEY_PUBLIC_KEY asks for a key with parameters and a public value, which is enough for
    // the peer side of a derivation.
    ASSERT_EQ(EVP_PKEY_fromdata(dctx, &mine, EVP_PKEY_PUBLIC_KEY, built), 1);
    EVP_PKEY_CTX* xctx = EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr);
    ASSERT_EQ(EVP_PKEY_derive_init(xctx), 1);
    // Keeps leading zeros in the derived secret. Without it roughly one run in 256 would give a
    // shorter result and the comparison would fail by chance.
    EVP_PKEY_CTX_set_dh_pad(xctx, 1);
    // The roles are swapped here: the context holds the peer's private key, and our public key is
    // set as its counterpart.
    ASSERT_EQ(EVP_PKEY_derive_set_peer(xctx, mine), 1);
    size_t len = 0;
    // Without a buffer the call just reports the size needed.
    EVP_PKEY_derive(xctx, nullptr, &len);
    bytes theirs(len);
    ASSERT_EQ(EVP_PKEY_derive(xctx, theirs.data(), &len), 1);
    theirs.resize(len);
    EXPECT_EQ(ours, theirs);

    // The contexts hold their own references to the keys, so contexts and keys may be released in
    // either order.
    EVP_PKEY_CTX_free(xctx);
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(built);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bp);
    BN_free(bg);
    BN_free(bq);
    BN_free(bpub);
    EVP_PKEY_free(mine);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(domain);
}
