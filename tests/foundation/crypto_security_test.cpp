// Hashes, ciphers and MACs against published test vectors.
#include <gtest/gtest.h>

#include "crypto_testutil.h"
#include "security_lib.h"

using cryptotest::bytesOf;
using cryptotest::hex;
using Bytes = std::vector<unsigned char>;
using SBytes = SecureVector<unsigned char>;
using S = MW_Security;

namespace {

// Lets one table of plain Bytes drive both sets of overloads: inputs are wrapped with sec() for
// the SBytes calls, and plain() unwraps the result for comparison.
SBytes sec(const Bytes& b)
{
    return SBytes(b);
}

Bytes plain(const SBytes& s)
{
    return s.toVector();
}

}  // namespace

// FIPS 180-4 examples (NIST CSRC "Examples with intermediate values").
TEST(SecurityHash, Fips180Examples)
{
    // The lengths are chosen around the padding. m448 is 56 bytes, and 56 + 1 + 8 = 65 no longer
    // fits SHA-1's or SHA-256's 64-byte block, so a second block is needed. m896 does the same for
    // the 128-byte block of SHA-384 and SHA-512: 112 + 1 + 16 = 129.
    const std::string abc = "abc";
    const std::string m448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string m896 =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrs"
        "tu";
    struct Case {
        S::data_format format;
        std::string message;
        const char* digest;
    } cases[] = {
        {S::HASH_SHA1, abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {S::HASH_SHA1, m448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {S::HASH_SHA224, abc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {S::HASH_SHA224, m448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {S::HASH_SHA256, abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {S::HASH_SHA256, m448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {S::HASH_SHA384, abc,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {S::HASH_SHA384, m896,
         "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
        {S::HASH_SHA512, abc,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {S::HASH_SHA512, m896,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
         "c7d329eeb6dd26545e96e55b874be909"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digest);
        const Bytes expected = hex(c.digest);
        // The two lookups must be inverses. That works because the five digest lengths, 20, 28,
        // 32, 48 and 64 bytes, are all different.
        EXPECT_EQ(S::alghoritmLenOutput(c.format), static_cast<int>(expected.size()));
        EXPECT_EQ(S::getHashAlghorithmByLength(static_cast<long>(expected.size())), c.format);

        // one part
        Bytes digest;
        ASSERT_EQ(S::hashValuesToKey(c.format, {bytesOf(c.message)}, digest), 0);
        EXPECT_EQ(digest, expected);

        // split into parts, with an empty one in between, zeroising form
        const size_t cut = c.message.size() / 3;
        std::vector<SBytes> parts = {sec(bytesOf(c.message.substr(0, cut))), SBytes(),
                                     sec(bytesOf(c.message.substr(cut)))};
        SBytes sdigest;
        ASSERT_EQ(S::hashValuesToKey(c.format, parts, sdigest), 0);
        EXPECT_EQ(plain(sdigest), expected);

        // incremental, one update per character
        S::securityCtx ctx;
        ASSERT_EQ(S::hashValuesInit(ctx, c.format), 0);
        // Single-byte updates make the context carry a partly filled block from one call to the
        // next.
        for (char ch : c.message) ASSERT_EQ(S::hashValuesUpdate(ctx, {Bytes{static_cast<unsigned char>(ch)}}), 0);
        Bytes inc;
        ASSERT_EQ(S::hashValuesFinal(ctx, inc), 0);
        EXPECT_EQ(inc, expected);
        // Final releases the context and clears the pointer, which is what lets a later call on it
        // be answered with -3.
        EXPECT_EQ(ctx.ctx, nullptr);
    }
}

TEST(SecurityHash, EmptyInputAndErrors)
{
    Bytes digest;
    // No parts at all counts as the empty message and succeeds with its digest; it is not treated
    // as missing input.
    ASSERT_EQ(S::hashValuesToKey(S::HASH_SHA256, {}, digest), 0);
    EXPECT_EQ(digest, hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));

    S::securityCtx ctx;
    // A refused format must leave the context null. The Update and Final below depend on that:
    // they report -3, no context, and not -2, bad format.
    EXPECT_EQ(S::hashValuesInit(ctx, S::HASH_UNKNOWN), -2);
    EXPECT_EQ(ctx.ctx, nullptr);
    EXPECT_EQ(S::hashValuesInit(ctx, static_cast<S::data_format>(3)), -2);
    EXPECT_EQ(S::hashValuesUpdate(ctx, {bytesOf("x")}), -3);
    EXPECT_EQ(S::hashValuesFinal(ctx, digest), -3);
    EXPECT_EQ(S::hashValuesToKey(S::HASH_UNKNOWN, {bytesOf("x")}, digest), -2);

    // A finished context is gone; using it again is an error, not a crash.
    ASSERT_EQ(S::hashValuesInit(ctx, S::HASH_SHA1), 0);
    ASSERT_EQ(S::hashValuesFinal(ctx, digest), 0);
    EXPECT_EQ(S::hashValuesUpdate(ctx, {bytesOf("x")}), -3);
    EXPECT_EQ(S::hashValuesFinal(ctx, digest), -3);

    // A context whose stored format no longer matches its digest is refused.
    ASSERT_EQ(S::hashValuesInit(ctx, S::HASH_SHA1), 0);
    ctx.format = S::HASH_SHA256;
    // The refusal also drops the context, so it cannot go on with a format that misstates the
    // digest length. The caller has to start again with hashValuesInit.
    EXPECT_EQ(S::hashValuesUpdate(ctx, {bytesOf("x")}), -10);
    EXPECT_EQ(ctx.ctx, nullptr);

    // Re-initialising a live context replaces it (no leak under ASan).
    ASSERT_EQ(S::hashValuesInit(ctx, S::HASH_SHA1), 0);
    ASSERT_EQ(S::hashValuesInit(ctx, S::HASH_SHA512), 0);
    ASSERT_EQ(S::hashValuesFinal(ctx, digest), 0);
    // 64 bytes can only come from the second init; had the SHA-1 context survived, the digest
    // would be 20 bytes long.
    EXPECT_EQ(digest.size(), 64u);

    // The lookup is exact, with no rounding to a neighbour: 24 lies between SHA-1's 20 and
    // SHA-224's 28, 65 is one past the longest digest, and -20 is a valid length with its sign
    // turned.
    for (long len : {0L, 1L, 24L, 65L, -20L}) EXPECT_EQ(S::getHashAlghorithmByLength(len), S::HASH_UNKNOWN) << len;
    EXPECT_EQ(S::alghoritmLenOutput(S::HASH_UNKNOWN), 0);
}

TEST(SecurityHash, IdentifierTable)
{
    // Content octets of id-sha1 and the NIST hash arc 2.16.840.1.101.3.4.2.x.
    const std::map<S::data_format, Bytes> expected = {
        {S::HASH_SHA1, hex("2B0E03021A")},           {S::HASH_SHA224, hex("608648016503040204")},
        {S::HASH_SHA256, hex("608648016503040201")}, {S::HASH_SHA384, hex("608648016503040202")},
        {S::HASH_SHA512, hex("608648016503040203")},
    };
    // Comparing whole maps also catches an extra or missing entry, so a new hash format has to be
    // added to this table too.
    EXPECT_EQ(S::hash_OID, expected);
    // std::map iterates in key order, so this holds HASH_SHA1 to the smallest enumerator value of
    // the five.
    EXPECT_EQ(S::hash_OID.begin()->first, S::HASH_SHA1);
}

// NIST SP 800-38A, F.2.1 / F.2.3 / F.2.5 (CBC-AES128/192/256).
TEST(SecurityAes, Sp80038aCbc)
{
    const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes pt =
        hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    struct Case {
        S::encipherment_algorithm alg;
        const char* key;
        const char* ct;
    } cases[] = {
        {S::CIPHER_AES_128_CBC, "2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
        {S::CIPHER_AES_192_CBC, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
        {S::CIPHER_AES_256_CBC, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const Bytes key = hex(c.key);
        const Bytes ct = hex(c.ct);
        Bytes out;
        ASSERT_EQ(S::encryptValue(c.alg, key, iv, pt, out), 0);
        // The 64 bytes of plaintext give exactly 64 bytes back. A cipher adding its own padding
        // block would return 80 and fail here, so callers have to supply whole blocks themselves.
        EXPECT_EQ(out, ct);
        // out still holds the ciphertext at this point, so the comparison after it also shows that
        // the result replaces old content and is not appended to it.
        ASSERT_EQ(S::decryptValue(c.alg, key, iv, ct, out), 0);
        EXPECT_EQ(out, pt);

        SBytes sout;
        ASSERT_EQ(S::encryptValue(c.alg, sec(key), sec(iv), sec(pt), sout), 0);
        EXPECT_EQ(plain(sout), ct);
        ASSERT_EQ(S::decryptValue(c.alg, sec(key), sec(iv), sec(ct), sout), 0);
        EXPECT_EQ(plain(sout), pt);

        // A longer key buffer: only the algorithm's key length is used.
        Bytes longKey = key;
        // 40 bytes is more than the longest AES key, 32, so there is a surplus in all three cases.
        // Taking the key size from the buffer instead of the selector would change the result.
        longKey.resize(40, 0xEE);
        ASSERT_EQ(S::encryptValue(c.alg, longKey, iv, pt, out), 0);
        EXPECT_EQ(out, ct);
    }
}

TEST(SecurityAes, Errors)
{
    const Bytes key(16, 1), iv(16, 2);
    // alg is an int so that the rows can hold selectors outside the accepted set; the cast happens
    // at the call. Each row breaks one rule only, which ties its code to that rule: -2 for the
    // selector, -6 for data that is not a multiple of 16, -1 for a key or IV that is too short. A
    // 24-byte key would do for AES-192 but is 8 bytes short for AES-256.
    struct Case {
        const char* name;
        int alg;
        Bytes key, iv, data;
        int code;
    } cases[] = {
        {"selector 1", 1, key, iv, Bytes(16), -2},
        {"selector 5", 5, key, iv, Bytes(16), -2},
        {"20 bytes of data", S::CIPHER_AES_128_CBC, key, iv, Bytes(20), -6},
        {"short key", S::CIPHER_AES_128_CBC, Bytes(15), iv, Bytes(16), -1},
        {"short key for AES-256", S::CIPHER_AES_256_CBC, Bytes(24), iv, Bytes(16), -1},
        {"short IV", S::CIPHER_AES_128_CBC, key, Bytes(8), Bytes(16), -1},
    };
    for (const Case& c : cases) {
        Bytes out = {9, 9};
        EXPECT_EQ(S::encryptValue(static_cast<S::encipherment_algorithm>(c.alg), c.key, c.iv, c.data, out), c.code)
            << c.name;
        EXPECT_EQ(S::decryptValue(static_cast<S::encipherment_algorithm>(c.alg), c.key, c.iv, c.data, out), c.code)
            << c.name;
    }
    // Empty data is zero blocks: nothing out, success.
    Bytes out = {1};
    EXPECT_EQ(S::encryptValue(S::CIPHER_AES_128_CBC, key, iv, Bytes(), out), 0);
    // out began with one byte, so success has to clear it and not merely leave it alone.
    EXPECT_TRUE(out.empty());
}

// RFC 4493 section 4 (AES-128) and NIST SP 800-38B appendix D (AES-192, AES-256).
TEST(SecurityCmac, PublishedExamples)
{
    const Bytes m64 =
        hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    const char* k128 = "2b7e151628aed2a6abf7158809cf4f3c";
    const char* k192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
    const char* k256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
    // The CBC selectors serve here only to choose the AES key length; CMAC takes no IV. The
    // message lengths cover both endings of the algorithm: 16 and 64 finish on a whole block and
    // use the first subkey, while 0 and 40 (two blocks and 8 bytes) are padded and use the second.
    struct Case {
        S::encipherment_algorithm alg;
        const char* key;
        size_t len;
        const char* mac;
    } cases[] = {
        {S::CIPHER_AES_128_CBC, k128, 0, "bb1d6929e95937287fa37d129b756746"},
        {S::CIPHER_AES_128_CBC, k128, 16, "070a16b46b4d4144f79bdd9dd04a287c"},
        {S::CIPHER_AES_128_CBC, k128, 40, "dfa66747de9ae63030ca32611497c827"},
        {S::CIPHER_AES_128_CBC, k128, 64, "51f0bebf7e3b9d92fc49741779363cfe"},
        {S::CIPHER_AES_192_CBC, k192, 0, "d17ddf46adaacde531cac483de7a9367"},
        {S::CIPHER_AES_192_CBC, k192, 16, "9e99a7bf31e710900662f65e617c5184"},
        {S::CIPHER_AES_256_CBC, k256, 0, "028962f61b7bf89efc6b551f4667d983"},
        {S::CIPHER_AES_256_CBC, k256, 16, "28a7023f452e8f82bd4bf28d8c37c35c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mac);
        const Bytes data(m64.begin(), m64.begin() + static_cast<long>(c.len));
        Bytes mac;
        ASSERT_EQ(S::crypto_cmac(c.alg, hex(c.key), data, mac), 0);
        EXPECT_EQ(mac, hex(c.mac));
        SBytes smac;
        ASSERT_EQ(S::crypto_cmac(c.alg, sec(hex(c.key)), sec(data), smac), 0);
        EXPECT_EQ(plain(smac), hex(c.mac));
    }

    Bytes mac;
    EXPECT_EQ(S::crypto_cmac(static_cast<S::encipherment_algorithm>(1), hex(k128), m64, mac), -2);
    // Here the key length must match exactly. A 24-byte key for AES-128 is refused, whereas
    // encryptValue ignores surplus key bytes.
    EXPECT_EQ(S::crypto_cmac(S::CIPHER_AES_128_CBC, hex(k192), m64, mac), -3);  // key of the wrong length
    EXPECT_EQ(S::crypto_cmac(S::CIPHER_AES_256_CBC, hex(k128), m64, mac), -3);
}

// ICAO Doc 9303 Part 11, Appendix D: the worked example of Basic Access Control
// and of secure messaging with its session keys.
namespace icao {

// Counts the ones in bits 1 to 7 and sets bit 0 so that the whole byte has an odd number. 0xAA has
// four, so it becomes 0xAB; 0x95 has three above bit 0, so it becomes 0x94. DES ignores these
// bits, but the published keys include them, and comparing without this step would fail.
Bytes adjustParity(Bytes key)
{
    for (unsigned char& b : key) {
        int ones = 0;
        for (int i = 1; i < 8; ++i) ones += (b >> i) & 1;
        b = static_cast<unsigned char>((b & 0xFE) | ((ones & 1) ? 0 : 1));
    }
    return key;
}

// Key derivation: SHA-1(seed || counter), first 16 bytes, odd parity.
Bytes deriveKey(const Bytes& seed, unsigned char counter)
{
    Bytes digest;
    // The counter is hashed as four big-endian bytes: 1 yields the encryption key, 2 the MAC key.
    // EXPECT_EQ is used because the ASSERT macros return without a value, which a function
    // returning Bytes cannot do.
    EXPECT_EQ(S::hashValuesToKey(S::HASH_SHA1, {seed, Bytes{0, 0, 0, counter}}, digest), 0);
    digest.resize(16);
    return adjustParity(digest);
}

// ISO/IEC 9797-1 padding method 2.
Bytes pad(Bytes data)
{
    // The 0x80 is added even when the data already fills its blocks, so 8 bytes grow to 16. 01 1E
    // becomes 01 1E 80 00 00 00 00 00.
    data.push_back(0x80);
    while (data.size() % 8 != 0) data.push_back(0x00);
    return data;
}

// Pads first, because crypto_mac accepts whole 8-byte blocks only. The IV is created anew for each
// call since crypto_mac writes to it.
Bytes mac(const Bytes& key, const Bytes& data)
{
    Bytes iv(8, 0), out;
    EXPECT_EQ(S::crypto_mac(key, iv, pad(data), out), 0);
    return out;
}

// The tests use these published values as keys, not the output of deriveKey, so a fault in the
// derivation does not spread to the cipher and MAC checks.
const Bytes kKenc = hex("AB94FDECF2674FDFB9B391F85D7F76F2");
const Bytes kKmac = hex("7962D9ECE03D1ACD4C76089DCE131543");
const Bytes kKSenc = hex("979EC13B1CBFE9DCD01AB0FED307EAE5");
const Bytes kKSmac = hex("F1CB1F1FB5ADF208806B89DC579DC1F8");

}  // namespace icao

TEST(SecurityIcao, BasicAccessKeysAndMutualAuthentication)
{
    using namespace icao;
    // D.2: document basic access keys from the MRZ information.
    Bytes mrzHash;
    ASSERT_EQ(S::hashValuesToKey(S::HASH_SHA1, {bytesOf("L898902C<369080619406236")}, mrzHash), 0);
    EXPECT_EQ(mrzHash, hex("239AB9CB282DAF66231DC5A4DF6BFBAEDF477565"));
    const Bytes kseed(mrzHash.begin(), mrzHash.begin() + 16);
    EXPECT_EQ(deriveKey(kseed, 1), kKenc);
    EXPECT_EQ(deriveKey(kseed, 2), kKmac);

    // D.3: EXTERNAL AUTHENTICATE command data: E_IFD = 3DES(Kenc, S), M_IFD = MAC(Kmac, E_IFD).
    const Bytes s = hex("781723860C06C2264608F919887022120B795240CB7049B01C19B33E32804F0B");
    // The output buffer needs its full size beforehand: crypto_des refuses buffers of different
    // lengths and does not resize them.
    Bytes eifd(s.size()), plainIn = s, iv(8, 0);
    // The ciphertext is the first buffer and the plaintext the second in both directions. Mode 1
    // enciphers and fills the first; mode 0 deciphers and fills the second.
    ASSERT_EQ(S::crypto_des(kKenc, eifd, plainIn, iv, 1), 0);
    EXPECT_EQ(eifd, hex("72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2"));
    EXPECT_EQ(iv, hex("AE2F498F76ED92F2"));  // chaining value = last ciphertext block
    EXPECT_EQ(mac(kKmac, eifd), hex("5F1448EEA8AD90A7"));

    // The chip's answer: check M_IC, decrypt E_IC with the zeroising form.
    const Bytes eic = hex("46B9342A41396CD7386BF5803104D7CEDC122B9132139BAF2EEDC94EE178534F");
    EXPECT_EQ(mac(kKmac, eic), hex("2F2D235D074D7449"));
    SBytes sct(eic), spt, siv(Bytes(8, 0));
    spt.resize(eic.size());
    ASSERT_EQ(S::crypto_des(SBytes(kKenc), sct, spt, siv, 0), 0);
    const Bytes r = plain(spt);
    EXPECT_EQ(r, hex("4608F91988702212781723860C06C2260B4F80323EB3191CB04970CB4052790B"));
    EXPECT_EQ(plain(siv), Bytes(eic.end() - 8, eic.end()));

    // Session keys from K.IFD xor K.IC.
    const Bytes kifd = hex("0B795240CB7049B01C19B33E32804F0B");
    // The first 16 bytes of the answer are the two 8-byte random numbers, in the opposite order to
    // s; the chip's key half follows them.
    const Bytes kic(r.begin() + 16, r.end());
    Bytes seed(16);
    // The first two bytes work out as 0B ^ 0B = 00 and 79 ^ 4F = 36.
    for (size_t i = 0; i < 16; ++i) seed[i] = kifd[i] ^ kic[i];
    EXPECT_EQ(seed, hex("0036D272F5C350ACAC50C3F572D23600"));
    EXPECT_EQ(deriveKey(seed, 1), kKSenc);
    EXPECT_EQ(deriveKey(seed, 2), kKSmac);
}

TEST(SecurityIcao, SecureMessagingMacs)
{
    using namespace icao;
    // D.4: each protected command's MAC over SSC || header || data objects, and
    // the MAC of the response, with KSmac; SSC starts at 887022120C06C226.
    struct Case {
        const char* name;
        // The counter is part of each row and rises by one per message, command or response, from
        // ...C227 to ...C22C. In the first row 8 + 8 + 11 = 27 bytes are then padded to 32.
        const char* macInput;  // SSC || padded header || DOs, before the final padding
        const char* mac;
    } cases[] = {
        {"SELECT EF.COM", "887022120C06C227 0CA4020C80000000 8709016375432908C044F6", "BF8B92D635FF24F8"},
        {"SELECT response", "887022120C06C228 990290 00", "FA855A5D4C50A8ED"},
        {"READ BINARY 4", "887022120C06C229 0CB0000080000000 970104", "ED6705417E96BA55"},
        {"READ BINARY 4 response", "887022120C06C22A 8709019FF0EC34F9922651 99029000", "AD55CC17140B2DED"},
        {"READ BINARY 18", "887022120C06C22B 0CB0000480000000 970112", "2EA28A70F3C7B535"},
        {"READ BINARY 18 response", "887022120C06C22C 871901FB9235F4E4037F2327DCC8964F1F9B8C30F42C8E2FFF224A 99029000",
         "C8B2787EAEA07D74"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mac(kKSmac, hex(c.macInput)), hex(c.mac)) << c.name;
        // A new zero IV is needed in each round, as the previous call has overwritten its own.
        SBytes iv(Bytes(8, 0)), out;
        ASSERT_EQ(S::crypto_mac(SBytes(kKSmac), iv, SBytes(pad(hex(c.macInput))), out), 0);
        EXPECT_EQ(plain(out), hex(c.mac)) << c.name;
    }

    // The command data of SELECT EF.COM enciphered under KSenc (IV zero): DO'87'.
    Bytes ct(8), pt = pad(hex("011E")), iv(8, 0);
    ASSERT_EQ(S::crypto_des(kKSenc, ct, pt, iv, 1), 0);
    // These are the same 8 bytes that follow 87 09 01 in the SELECT EF.COM row above.
    EXPECT_EQ(ct, hex("6375432908C044F6"));
    // The response data of the first READ BINARY deciphered.
    Bytes rct = hex("9FF0EC34F9922651"), rpt(8);
    // The encryption above left its last ciphertext block in iv; without this reset the first
    // deciphered block would come out wrong.
    iv.assign(8, 0);
    ASSERT_EQ(S::crypto_des(kKSenc, rct, rpt, iv, 0), 0);
    // The padding is still there after deciphering: crypto_des does not strip it, so that is left
    // to the caller.
    EXPECT_EQ(rpt, pad(hex("60145F01")));
}

TEST(SecurityRetailMac, SingleBlockAndIv)
{
    // With a zero IV and one block, the IV comes back as the block enciphered with
    // single DES under K1; check it against the openssl tool (DES-EDE3 with three
    // equal keys is single DES).
    const Bytes key = icao::kKSmac;
    const Bytes block = hex("0123456789ABCDEF");
    Bytes iv(8, 0), out;
    ASSERT_EQ(S::crypto_mac(key, iv, block, out), 0);
    const std::string k1 = cryptotest::toHex(Bytes(key.begin(), key.begin() + 8));
    cryptotest::TempDir tmp;
    cryptotest::writeFile(tmp.file("in"), block);
    // -nopad keeps the output to one block; with padding the tool would write a second. No IV is
    // passed because this cipher name means ECB, which for one block equals CBC with a zero IV.
    Bytes cli = cryptotest::opensslOutput("enc -des-ede3 -nopad -K " + k1 + k1 + k1 + " -in " + tmp.file("in"));
    // opensslOutput returns nothing when the tool fails, so the test stops here before comparing.
    ASSERT_EQ(cli.size(), 8u);
    EXPECT_EQ(iv, cli);
    EXPECT_EQ(out.size(), 8u);
    EXPECT_NE(out, cli);  // the final D_K2/E_K1 step changed it
}

TEST(SecurityRetailMac, Errors)
{
    // The 7 is a marker: together with the zero IV it shows at the end that refused calls wrote to
    // neither buffer.
    Bytes iv(8, 0), out = {7};
    EXPECT_EQ(S::crypto_mac(Bytes(15), iv, Bytes(8), out), -1);
    Bytes shortIv(7);
    EXPECT_EQ(S::crypto_mac(Bytes(16), shortIv, Bytes(8), out), -1);
    // An empty message is refused too, so it must be padded first, which makes it one block of 8
    // bytes.
    EXPECT_EQ(S::crypto_mac(Bytes(16), iv, Bytes(), out), -1);
    EXPECT_EQ(S::crypto_mac(Bytes(16), iv, Bytes(12), out), -1);
    EXPECT_EQ(out, Bytes{7});
    EXPECT_EQ(iv, Bytes(8, 0));
}

TEST(SecurityDes, Errors)
{
    const Bytes key(16, 3);
    struct Case {
        const char* name;
        Bytes key, a, b, iv;
        int mode;
    } cases[] = {
        {"mode 2", key, Bytes(8), Bytes(8), Bytes(8), 2},
        {"empty key", Bytes(), Bytes(8), Bytes(8), Bytes(8), 1},
        {"empty buffers", key, Bytes(), Bytes(), Bytes(8), 1},
        {"lengths differ", key, Bytes(8), Bytes(16), Bytes(8), 1},
        {"not whole blocks", key, Bytes(12), Bytes(12), Bytes(8), 0},
        {"short key", Bytes(8), Bytes(8), Bytes(8), Bytes(8), 1},
        {"short IV", key, Bytes(8), Bytes(8), Bytes(4), 1},
    };
    for (Case& c : cases) {
        // crypto_des can write to both buffers and the IV, so copies are kept to show that the
        // arguments are checked before anything is changed.
        const Bytes a0 = c.a, b0 = c.b, iv0 = c.iv;
        EXPECT_EQ(S::crypto_des(c.key, c.a, c.b, c.iv, c.mode), -1) << c.name;
        EXPECT_EQ(c.a, a0) << c.name;  // nothing written
        EXPECT_EQ(c.b, b0) << c.name;
        EXPECT_EQ(c.iv, iv0) << c.name;
    }
}

TEST(SecurityXorAndRandom, XorAndRandomBytes)
{
    const Bytes key = {0x01, 0x02, 0x04};
    const Bytes data = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
    Bytes out;
    ASSERT_EQ(S::encryptdecryptXOR(key, data, out), 0);
    // The 3-byte key repeats over the 7 data bytes: index 3 starts again with 0x01, 0x40 ^ 0x01 =
    // 0x41, and so does index 6, 0x70 ^ 0x01 = 0x71.
    EXPECT_EQ(out, (Bytes{0x11, 0x22, 0x34, 0x41, 0x52, 0x64, 0x71}));
    Bytes back;
    ASSERT_EQ(S::encryptdecryptXOR(key, out, back), 0);
    EXPECT_EQ(back, data);
    out = {1};
    EXPECT_EQ(S::encryptdecryptXOR({}, data, out), -1);
    // A refusal clears out here, unlike crypto_mac, which leaves the old content in place.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(S::encryptdecryptXOR(key, {}, out), -1);

    unsigned char a[32] = {0}, b[32] = {0};
    ASSERT_EQ(S::generateKey(sizeof(a), a), 0);
    ASSERT_EQ(S::generateKey(sizeof(b), b), 0);
    EXPECT_NE(Bytes(a, a + 32), Bytes(b, b + 32));
    // a started as zeros, so this catches a call that reports success without filling the buffer.
    // Two equal 32-byte draws are too unlikely to matter.
    EXPECT_NE(Bytes(a, a + 32), Bytes(32, 0));
    // A null buffer is accepted only when no bytes are requested.
    EXPECT_EQ(S::generateKey(0, nullptr), 0);
    EXPECT_EQ(S::generateKey(8, nullptr), -1);
}
