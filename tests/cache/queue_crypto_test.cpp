// The cache channel's primitives against published vectors and against OpenSSL's own
// X25519 and AES-256-GCM (the store's side is OpenSSL's): the same values both ways, with
// libsodium's AES-GCM and with the OpenSSL one this library falls back to.
#include "Queue/queuecrypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "testkit.h"

namespace qcr = MW_QueueCrypto;

namespace {

using SV = SecureVector<unsigned char>;

SV sv(const std::string& hexText)
{
    const testkit::Bytes b = testkit::hex(hexText);
    return SV(b.data(), b.data() + b.size());
}
// High nibble first, in lowercase: 0xba gives digits[11] and digits[10], "ba". The expected
// strings must therefore be lowercase too, since they are compared as text.
std::string hexOf(const SV& v)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : v) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// RFC 7748, 5.2 and 6.1.
TEST(QueueCrypto, X25519Rfc7748Vectors)
{
    // The scalars and coordinates go in raw, so the library has to apply X25519's own masking. The
    // first scalar starts with 0xa5, whose low three bits are cleared to give 0xa0, and the second
    // u ends in 0x93, whose top bit is ignored (0x13).
    const struct {
        const char *scalar, *u, *out;
    } vectors[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.scalar);
        SV shared;
        ASSERT_TRUE(qcr::x25519Shared(sv(v.scalar), sv(v.u), shared));
        EXPECT_EQ(hexOf(shared), v.out);
    }
    // The private key is the third row's scalar, so its public half is checked here and its shared
    // secret above.
    SV alice;
    ASSERT_TRUE(qcr::x25519Public(sv("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"), alice));
    EXPECT_EQ(hexOf(alice), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

// Points of small order (and their non-canonical forms) give no key; neither does a value
// or a private key of another length.
TEST(QueueCrypto, X25519RefusesValuesThatGiveNoKey)
{
    // A well-formed private key, so each refusal in the loop can only come from the u value.
    const SV key = sv("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    // Little-endian, with p = 2^255 - 19: 0, 1, two points of order 8, then p - 1, p and p + 1,
    // where the last two reduce to 0 and 1. An X25519 scalar is a multiple of 8 after masking, so
    // each of these yields an all-zero result.
    for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                          "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
        SCOPED_TRACE(u);
        // Starts non-empty, so the check for empty below proves that a refusal clears the output.
        SV shared = sv("11");
        EXPECT_FALSE(qcr::x25519Shared(key, sv(u), shared));
        EXPECT_TRUE(shared.empty());
    }
    SV out;
    EXPECT_FALSE(qcr::x25519Shared(key, sv("0900"), out));
    EXPECT_FALSE(qcr::x25519Public(sv("0102"), out));
    EXPECT_TRUE(out.empty());
}

// FIPS 180-2's "abc" and the empty text.
TEST(QueueCrypto, Sha256Vectors)
{
    SV digest;
    ASSERT_TRUE(qcr::sha256(SV{'a', 'b', 'c'}, digest));
    EXPECT_EQ(hexOf(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The digest still holds the previous result, so this also shows that the output is replaced
    // and not appended to.
    ASSERT_TRUE(qcr::sha256(SV(), digest));
    EXPECT_EQ(hexOf(digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// OpenSSL's AES-256-GCM of nonce | ciphertext | tag, independently of the library.
bool opensslOpen(const SV& key, const SV& ad, const SV& sealed, SV& plain)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The sealed text must hold at least a nonce and a tag, or this unsigned subtraction wraps;
    // the caller asserts the exact size first.
    const size_t length = sealed.size() - qcr::kNonceLength - qcr::kTagLength;
    plain.resize(length);
    std::vector<unsigned char> tag(sealed.data() + qcr::kNonceLength + length, sealed.data() + sealed.size());
    int n = 0, last = 0;
    // The order is fixed: key and nonce, additional data (a null output marks it as such),
    // ciphertext, expected tag, final. No nonce length is set, so OpenSSL reads its GCM default of
    // 12 bytes. The tag is checked only in the final call, after plain has been filled, so plain
    // means something only when this returns true.
    return EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
           EVP_DecryptUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1 &&
           EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed.data() + qcr::kNonceLength,
                             static_cast<int>(length)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, qcr::kTagLength, tag.data()) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &last) == 1;
}

// The parameter picks the implementation: true forces OpenSSL's, false leaves the default. The
// choice is state outside the fixture, so it has to be set before each test and put back after it.
class QueueGcm : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp at once, so the switch is not touched and the test body does
        // not run.
        if (!GetParam() && !qcr::gcmIsSodiums()) GTEST_SKIP() << "no AES-GCM instructions: libsodium's is not used";
        qcr::useOpensslGcm(GetParam());
    }
    // Later tests would otherwise keep running on the OpenSSL implementation.
    void TearDown() override { qcr::useOpensslGcm(false); }
};

// Sealed here, opened by OpenSSL and here; a fresh nonce each time; any change to the
// nonce, text, tag, additional data or key, or a text too short, is refused with nothing
// given out.
TEST_P(QueueGcm, SealsWhatOpensslOpensAndRefusesAnyChange)
{
    const SV key = sv("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const SV ad = sv("0102030405060708 0000000000000001 51");
    // Sizes on both sides of the 16-byte AES block, then 2,500 whole blocks.
    for (size_t size : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(40000)}) {
        SCOPED_TRACE(size);
        SV plain;
        plain.resize(size);
        // Since 7 is odd, the pattern repeats only after 256 bytes, so misplaced blocks would show
        // up in the comparison.
        for (size_t i = 0; i < size; ++i) plain.data()[i] = static_cast<unsigned char>(i * 7 + 3);
        SV sealed, again, back;
        ASSERT_TRUE(qcr::gcmSeal(key, ad, plain, sealed));
        ASSERT_EQ(sealed.size(), qcr::kNonceLength + size + qcr::kTagLength);
        ASSERT_TRUE(opensslOpen(key, ad, sealed, back));
        EXPECT_TRUE(back == plain);
        ASSERT_TRUE(qcr::gcmOpen(key, ad, sealed, back));
        EXPECT_TRUE(back == plain);
        ASSERT_TRUE(qcr::gcmSeal(key, ad, plain, again));
        // Only the nonces are compared: repeating one under the same key would break GCM's secrecy
        // and its authentication.
        EXPECT_FALSE(std::equal(sealed.data(), sealed.data() + qcr::kNonceLength, again.data()));

        // One byte from each part: the first of the nonce, the first of the ciphertext, the last
        // of the tag. With a one-byte text these are offsets 0, 12 and 28.
        for (size_t at : {size_t(0), qcr::kNonceLength, sealed.size() - 1}) {
            SV changed = sealed;
            changed.data()[at] ^= 0x01;
            back = sv("aa");
            EXPECT_FALSE(qcr::gcmOpen(key, ad, changed, back)) << "byte " << at;
            EXPECT_TRUE(back.empty());
        }
        // Changed copies, because the original key and additional data serve the remaining sizes.
        SV otherAd = ad, otherKey = key;
        otherAd.data()[8] ^= 0x80;
        otherKey.data()[31] ^= 0x01;
        EXPECT_FALSE(qcr::gcmOpen(key, otherAd, sealed, back));
        EXPECT_FALSE(qcr::gcmOpen(otherKey, ad, sealed, back));
    }
    SV back;
    const SV tooShort = sv("00112233445566778899aabbccddeeff0011223344556677aabbcc");  // 27: no room for nonce and tag
    EXPECT_FALSE(qcr::gcmOpen(key, ad, tooShort, back));
    EXPECT_FALSE(qcr::gcmOpen(sv("0011"), ad, SV(), back));
    // The text is fine here, so the two-byte key is the only ground for refusal.
    EXPECT_FALSE(qcr::gcmSeal(sv("0011"), ad, SV{'x'}, back));
    EXPECT_TRUE(back.empty());
}

// The lambda supplies the last part of the test name, such as Both/QueueGcm.<test>/libsodium;
// googletest needs these suffixes to be unique.
INSTANTIATE_TEST_SUITE_P(Both, QueueGcm, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "OpenSSL" : "libsodium"; });

}  // namespace
