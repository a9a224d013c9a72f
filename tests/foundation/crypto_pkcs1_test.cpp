// EMSA-PKCS1-v1_5 blocks, checked against what the openssl tool signs.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto_testutil.h"
#include "pkcs1.h"

using cryptotest::bytesOf;
using cryptotest::hex;
using Bytes = std::vector<unsigned char>;
using S = MW_Security;

namespace {

struct HashCase {
    S::data_format format;
    const char* name;    // openssl digest name
    const char* prefix;  // RFC 8017 section 9.2 note 1
};

const HashCase kHashes[] = {
    {S::HASH_SHA1, "sha1", "3021300906052b0e03021a05000414"},
    {S::HASH_SHA224, "sha224", "302d300d06096086480165030402040500041c"},
    {S::HASH_SHA256, "sha256", "3031300d060960864801650304020105000420"},
    {S::HASH_SHA384, "sha384", "3041300d060960864801650304020205000430"},
    {S::HASH_SHA512, "sha512", "3051300d060960864801650304020305000440"},
};

Bytes digestOf(S::data_format f, const Bytes& data)
{
    Bytes d;
    EXPECT_EQ(S::hashValuesToKey(f, {data}, d), 0);
    return d;
}

// A 1024-bit key pair made by the openssl tool (k = 128).
bool makeRsaKey(const std::string& key, const std::string& pub)
{
    return cryptotest::openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + key) &&
           cryptotest::openssl("pkey -in " + key + " -pubout -out " + pub);
}

}  // namespace

// Signs with a key made by the openssl tool, recovers the raw block with
// `pkeyutl -verifyrecover`, and compares it with our encoder; then checks that
// the strict decoder reads the recovered block back and refuses tampered ones.
TEST(Pkcs1, MatchesOpensslSignatures)
{
    cryptotest::TempDir tmp;
    const std::string key = tmp.file("key.pem"), pub = tmp.file("pub.pem");
    ASSERT_TRUE(makeRsaKey(key, pub));
    const unsigned long k = 128;
    const Bytes message = bytesOf("Kelvanor signing test message");
    cryptotest::writeFile(tmp.file("msg"), message);

    for (const HashCase& h : kHashes) {
        SCOPED_TRACE(h.name);
        const std::string sig = tmp.file(std::string("sig.") + h.name);
        ASSERT_TRUE(cryptotest::openssl(std::string("dgst -") + h.name + " -sign " + key + " -out " + sig + " " +
                                        tmp.file("msg")));
        const Bytes em = cryptotest::opensslOutput("pkeyutl -verifyrecover -pubin -inkey " + pub +
                                                   " -pkeyopt rsa_padding_mode:none -in " + sig);
        ASSERT_EQ(em.size(), k);

        // Encoder: from the message (hashed inside) and from the digest.
        const Bytes digest = digestOf(h.format, message);
        Bytes block;
        ASSERT_EQ(MW_PKCS1::EMSA_v1_5_encode(message, k, h.format, block, true), 0);
        EXPECT_EQ(block, em);
        ASSERT_EQ(MW_PKCS1::EMSA_v1_5_encode(digest, k, h.format, block, true), 0);
        EXPECT_EQ(block, em);

        Bytes info;
        ASSERT_EQ(MW_PKCS1::EMSA_v1_5_encode(digest, k, h.format, info, false), 0);
        Bytes expectedInfo = hex(h.prefix);
        expectedInfo.insert(expectedInfo.end(), digest.begin(), digest.end());
        EXPECT_EQ(info, expectedInfo);
        EXPECT_EQ(Bytes(em.end() - static_cast<long>(info.size()), em.end()), info);

        // Decoder: the recovered block and the bare DigestInfo.
        S::data_format f = S::HASH_UNKNOWN;
        Bytes got;
        ASSERT_EQ(MW_PKCS1::EMSA_v1_5_decode(em, k, f, got), 0);
        EXPECT_EQ(f, h.format);
        EXPECT_EQ(got, digest);
        f = S::HASH_UNKNOWN;
        ASSERT_EQ(MW_PKCS1::EMSA_v1_5_decode(info, k, f, got), 0);
        EXPECT_EQ(f, h.format);
        EXPECT_EQ(got, digest);

        // Tampered blocks.
        auto flip = [](Bytes b, size_t i) {
            b.at(i) ^= 0x01;
            return b;
        };
        const size_t infoStart = k - info.size();
        Bytes trailing = info;
        trailing.push_back(0x00);
        Bytes shortPad = em;  // 00 01 FF.. shifted: one FF less, garbage byte after the DigestInfo
        shortPad.erase(shortPad.begin() + 2);
        shortPad.push_back(0x00);
        Bytes dropLeadingZero(em.begin() + 1, em.end());
        Bytes longInfo = info;  // DER length in long form: 30 81 xx ...
        longInfo.insert(longInfo.begin() + 1, 0x81);
        struct Tamper {
            const char* name;
            Bytes block;
            int code;
        } tampers[] = {
            {"first byte", flip(em, 0), -3},
            {"block type", flip(em, 1), -3},
            {"padding byte", flip(em, 10), -3},
            {"separator", flip(em, infoStart - 1), -3},
            {"DigestInfo tag", flip(em, infoStart), -3},
            {"algorithm identifier", flip(em, infoStart + 8), -3},
            {"NULL parameters", flip(em, infoStart + info.size() - digest.size() - 4), -3},
            {"DigestInfo with a trailing byte", trailing, -3},
            {"padding one byte short", shortPad, -3},
            {"leading zero dropped", dropLeadingZero, -3},
            {"long-form DER length", longInfo, -3},
            {"block and a byte more",
             [&] {
                 Bytes b = em;
                 b.push_back(0);
                 return b;
             }(),
             -4},
        };
        for (const Tamper& t : tampers) {
            S::data_format tf = S::HASH_UNKNOWN;
            Bytes td = {0xAA};
            EXPECT_EQ(MW_PKCS1::EMSA_v1_5_decode(t.block, k, tf, td), t.code) << t.name;
            EXPECT_EQ(tf, S::HASH_UNKNOWN) << t.name;
            EXPECT_EQ(td, Bytes{0xAA}) << t.name;
        }
        // A changed digest is still a well-formed block: it decodes, to a digest
        // that is not the one signed, which is what the caller compares.
        ASSERT_EQ(MW_PKCS1::EMSA_v1_5_decode(flip(em, k - 1), k, f, got), 0);
        EXPECT_NE(got, digest);
    }
}

TEST(Pkcs1, EncoderLengthsAndErrors)
{
    const Bytes d32(32, 0x5A);
    Bytes out;
    // SHA-256, k = 256: 00 01, 202 x FF, 00, prefix, digest.
    ASSERT_EQ(MW_PKCS1::EMSA_v1_5_encode(d32, 256, S::HASH_SHA256, out, true), 0);
    ASSERT_EQ(out.size(), 256u);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x01);
    EXPECT_EQ(std::count(out.begin() + 2, out.begin() + 204, 0xFF), 202);
    EXPECT_EQ(out[204], 0x00);
    EXPECT_EQ(Bytes(out.end() - 32, out.end()), d32);

    // k bounds: 61 too short, 62 gives exactly 8 padding bytes.
    Bytes kept = {0x42};
    EXPECT_EQ(MW_PKCS1::EMSA_v1_5_encode(d32, 61, S::HASH_SHA256, kept, true), -2);
    EXPECT_EQ(MW_PKCS1::EMSA_v1_5_encode(d32, 61, S::HASH_SHA256, kept, false), -2);
    EXPECT_EQ(kept, Bytes{0x42});
    ASSERT_EQ(MW_PKCS1::EMSA_v1_5_encode(d32, 62, S::HASH_SHA256, out, true), 0);
    EXPECT_EQ(out.size(), 62u);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xFF), 8);

    // Pad clear: the 51-byte DigestInfo whatever k is.
    for (unsigned long k : {62UL, 256UL, 512UL}) {
        ASSERT_EQ(MW_PKCS1::EMSA_v1_5_encode(d32, k, S::HASH_SHA256, out, false), 0);
        EXPECT_EQ(out.size(), 51u);
    }
    // A 33-byte input is data, hashed first.
    const Bytes d33(33, 0x5A);
    ASSERT_EQ(MW_PKCS1::EMSA_v1_5_encode(d33, 256, S::HASH_SHA256, out, false), 0);
    EXPECT_EQ(Bytes(out.end() - 32, out.end()), digestOf(S::HASH_SHA256, d33));
    // SHA-1, k = 128: 90 padding bytes and a 35-byte DigestInfo.
    ASSERT_EQ(MW_PKCS1::EMSA_v1_5_encode(Bytes(20, 1), 128, S::HASH_SHA1, out, true), 0);
    EXPECT_EQ(std::count(out.begin(), out.end() - 20, 0xFF), 90);

    EXPECT_EQ(MW_PKCS1::EMSA_v1_5_encode(d32, 256, S::HASH_UNKNOWN, kept, true), -1);
    EXPECT_EQ(MW_PKCS1::EMSA_v1_5_encode(d32, 256, static_cast<S::data_format>(3), kept, true), -1);
    EXPECT_EQ(MW_PKCS1::EMSA_v1_5_encode({}, 256, S::HASH_SHA256, kept, true), -1);
    EXPECT_EQ(kept, Bytes{0x42});
}

TEST(Pkcs1, DecoderLengthsAndHashSearch)
{
    Bytes info;
    const Bytes d32(32, 0x11);
    ASSERT_EQ(MW_PKCS1::EMSA_v1_5_encode(d32, 256, S::HASH_SHA256, info, false), 0);
    S::data_format f = S::HASH_UNKNOWN;
    Bytes digest;
    EXPECT_EQ(MW_PKCS1::EMSA_v1_5_decode(info, 50, f, digest), -4);
    EXPECT_EQ(MW_PKCS1::EMSA_v1_5_decode(Bytes(), 256, f, digest), -3);
    EXPECT_EQ(MW_PKCS1::EMSA_v1_5_decode(Bytes(64, 0x30), 256, f, digest), -3);
    EXPECT_EQ(f, S::HASH_UNKNOWN);

    // The identifier search finds SHA-1 first, wherever the two stand.
    Bytes both = hex("00 608648016503040201 00 2B0E03021A 00");
    ASSERT_EQ(MW_PKCS1::EMSA_v1_5_checkHash(both, f), 0);
    EXPECT_EQ(f, S::HASH_SHA1);
    ASSERT_EQ(MW_PKCS1::EMSA_v1_5_checkHash(info, f), 0);
    EXPECT_EQ(f, S::HASH_SHA256);
    EXPECT_EQ(MW_PKCS1::EMSA_v1_5_checkHash(Bytes(40, 0x30), f), -3);
}

// RFC 8017 A.2.4: a SHA AlgorithmIdentifier may carry NULL parameters or none.
// openssl builds both DigestInfo forms and pads them under a real key; the
// decoder reads both, and still refuses any other parameters.
TEST(Pkcs1, DecoderAcceptsAbsentOrNullHashParameters)
{
    cryptotest::TempDir tmp;
    const std::string key = tmp.file("key.pem"), pub = tmp.file("pub.pem");
    ASSERT_TRUE(makeRsaKey(key, pub));
    const unsigned long k = 128;
    const Bytes message = bytesOf("Kelvanor parameters test");

    struct Params {
        const char* name;
        const char* line;  // asn1parse -genconf line for the parameters, or none
        int code;
    };
    const Params kParams[] = {
        {"NULL", "params=NULL\n", 0},
        {"absent", "", 0},
        {"OCTET STRING", "params=FORMAT:HEX,OCTETSTRING:00\n", -3},
        {"INTEGER 0", "params=INTEGER:0\n", -3},
    };
    for (const HashCase& h : kHashes) {
        const Bytes digest = digestOf(h.format, message);
        for (const Params& p : kParams) {
            SCOPED_TRACE(std::string(h.name) + " / " + p.name);
            const std::string conf = tmp.file("di.cnf"), der = tmp.file("di.der"), sig = tmp.file("sig");
            const std::string text = std::string("asn1=SEQUENCE:di\n[di]\nalg=SEQUENCE:alg\ndigest=FORMAT:HEX,") +
                                     "OCTETSTRING:" + cryptotest::toHex(digest) + "\n[alg]\noid=OID:" + h.name + "\n" +
                                     p.line;
            cryptotest::writeFile(conf, Bytes(text.begin(), text.end()));
            ASSERT_TRUE(cryptotest::openssl("asn1parse -genconf " + conf + " -noout -out " + der));
            const Bytes info = cryptotest::readFile(der);
            // rsautl pads any input as given; pkeyutl refuses more than 64 bytes.
            ASSERT_TRUE(cryptotest::openssl("rsautl -sign -inkey " + key + " -in " + der + " -out " + sig));
            const Bytes em = cryptotest::opensslOutput("pkeyutl -verifyrecover -pubin -inkey " + pub +
                                                       " -pkeyopt rsa_padding_mode:none -in " + sig);
            ASSERT_EQ(em.size(), k);
            ASSERT_EQ(Bytes(em.end() - static_cast<long>(info.size()), em.end()), info);

            for (const Bytes& block : {em, info}) {
                S::data_format f = S::HASH_UNKNOWN;
                Bytes got = {0xAA};
                EXPECT_EQ(MW_PKCS1::EMSA_v1_5_decode(block, k, f, got), p.code);
                EXPECT_EQ(f, p.code == 0 ? h.format : S::HASH_UNKNOWN);
                EXPECT_EQ(got, p.code == 0 ? digest : Bytes{0xAA});
            }
        }
    }
}
