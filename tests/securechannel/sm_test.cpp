// Secure messaging against the worked 3DES example of ICAO Doc 9303 Part 11
// (secure messaging after BAC) and against responses built independently with
// OpenSSL, including the malformed and forged forms that must be refused.

#include "Protocols/securemessaging.h"
#include "sc_testutil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

using SM = MW_SecureMessaging;

// ICAO 9303-11 worked example: session keys and counter after BAC.
const char* kEnc = "979EC13B1CBFE9DCD01AB0FED307EAE5";
// Sixteen bytes holding two 8-byte DES keys; retail() splits them at byte 8.
const char* kMac = "F1CB1F1FB5ADF208806B89DC579DC1F8";
// The value before any exchange. The counter steps once for a command and once for its response,
// so the first command is protected under ...C227 and its response is checked under ...C228.
const char* kSsc = "887022120C06C226";

// Returns a new record on every call, because protecting a command moves the counter and a refused
// response wipes the keys. Cipher 1 is the 3DES setting, which goes with the 8-byte counter and
// 16-byte keys used here.
SM::sm_params icaoSession()
{
    SM::sm_params p;
    p.encKey = shex(kEnc);
    p.macKey = shex(kMac);
    p.ssc = shex(kSsc);
    p.cipher = 1;
    return p;
}

// Runs two exchanges on one record, so the second one passes only if the first left the counter
// exactly right. Both directions are compared with fixed bytes, which fixes the order of the data
// objects as well as the cryptography.
TEST(SecureMessaging, IcaoExampleSelectAndReadBinary)
{
    SM::sm_params p = icaoSession();

    MW_APDU select = command("00A4020C02011E");
    // The command is rewritten in place. CLA 00 becomes 0C, and Lc becomes 0x15 = 21: 11 bytes of
    // DO87 (tag, length, indicator, one cipher block) and 10 bytes of DO8E.
    ASSERT_EQ(SM::smProtectAPDU(&p, select), 0);
    EXPECT_EQ(toHex(select.getAPDU_vector()), "0CA4020C158709016375432908C044F68E08BF8B92D635FF24F800");

    MW_APDU answer = response(hex("990290008E08FA855A5D4C50A8ED9000"));
    MW_APDU opened;
    ASSERT_EQ(SM::smFreeAPDU(&p, answer, opened), 0);
    EXPECT_EQ(opened.SW1, 0x90);
    EXPECT_EQ(opened.SW2, 0x00);
    EXPECT_TRUE(opened.responseData.empty());
    // Two steps on from ...C226, one for the command and one for the response.
    EXPECT_EQ(toHex(p.ssc), "887022120C06C228");

    // A read without command data carries no DO87: the expected Le travels in DO97 (3 bytes) and
    // the MAC in DO8E (10 bytes), hence Lc 0x0D.
    MW_APDU read = command("00B0000004");
    ASSERT_EQ(SM::smProtectAPDU(&p, read), 0);
    EXPECT_EQ(toHex(read.getAPDU_vector()), "0CB000000D9701048E08ED6705417E96BA5500");

    // DO87 holds one cipher block. It deciphers to the four data bytes 60145F01 followed by 80 00
    // 00 00, and the padding must be gone from the opened response.
    MW_APDU data = response(hex("8709019FF0EC34F9922651990290008E08AD55CC17140B2DED9000"));
    ASSERT_EQ(SM::smFreeAPDU(&p, data, opened), 0);
    EXPECT_EQ(toHex(opened.responseData), "60145F01");
    EXPECT_EQ(opened.SW1, 0x90);
    EXPECT_EQ(toHex(p.ssc), "887022120C06C22A");
}

// --- an independent 3DES responder over OpenSSL ------------------------------

Bytes des(const EVP_CIPHER* cipher, bool enc, const Bytes& key, const Bytes& in)
{
    // The input must already be a multiple of 8 bytes, since padding is switched off below. The IV
    // is all zero, as this 3DES scheme uses it; the ECB ciphers take no IV and ignore it.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char iv[8] = {0};
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(in.size() + 8);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

Bytes pad8(Bytes v)
{
    // The marker is added unconditionally, so a full block grows by another one: 8 bytes become
    // 16, while 2 bytes become 8.
    v.push_back(0x80);
    while (v.size() % 8) v.push_back(0);
    return v;
}

// Single DES as triple DES with three equal keys (the default provider has no
// single DES).
Bytes single(const Bytes& key8)
{
    // Encrypting, decrypting and encrypting with the same key leaves one plain DES encryption, so
    // the 24-byte result works with the EDE ciphers.
    Bytes k = key8;
    k.insert(k.end(), key8.begin(), key8.end());
    k.insert(k.end(), key8.begin(), key8.end());
    return k;
}

// Computes the retail MAC: a DES-CBC chain under the first key half, then the last block
// deciphered with the second half and enciphered with the first again. The data must be padded and
// not empty, because the last 8 bytes of the chain are taken without a length check.
Bytes retail(const Bytes& key, const Bytes& data)
{
    const Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.begin() + 16);
    Bytes chain = des(EVP_des_ede3_cbc(), true, single(k1), data);
    Bytes last(chain.end() - 8, chain.end());
    return des(EVP_des_ede3_ecb(), true, single(k1), des(EVP_des_ede3_ecb(), false, single(k2), last));
}

// Response protected like a card would: DO87 holds `body` (already padded as
// the test wants it) behind `indicator`; the MAC covers DO87 and DO99.
Bytes cardResponse(const Bytes& ssc, const Bytes& body, uint8_t indicator, const Bytes& status, bool withDo99 = true)
{
    const Bytes enc = hex(kEnc), mac = hex(kMac);
    const Bytes key3(enc.begin(), enc.end());
    // Two-key 3DES is spelled out for OpenSSL as K1, K2, K1: the first 8 bytes are repeated to
    // fill the 24-byte key.
    Bytes k24 = key3;
    k24.insert(k24.end(), enc.begin(), enc.begin() + 8);
    Bytes objects;
    if (!body.empty()) {
        Bytes cryptogram = des(EVP_des_ede3_cbc(), true, k24, body);
        // The length is written as a single byte and counts the indicator too, so one cipher block
        // gives 09. This form holds up to 127, which limits the body to 120 bytes.
        objects = {0x87, static_cast<uint8_t>(cryptogram.size() + 1), indicator};
        objects.insert(objects.end(), cryptogram.begin(), cryptogram.end());
    }
    if (withDo99) {
        objects.insert(objects.end(), {0x99, 0x02});
        objects.insert(objects.end(), status.begin(), status.end());
    }
    // The counter goes in front of the objects for the MAC but is not sent. The MAC is computed
    // over whatever objects were built, so a response with a bad body or without DO99 still
    // carries a matching MAC and reaches the later checks.
    Bytes n = ssc;
    n.insert(n.end(), objects.begin(), objects.end());
    const Bytes cc = retail(mac, pad8(n));
    objects.insert(objects.end(), {0x8E, 0x08});
    objects.insert(objects.end(), cc.begin(), cc.end());
    // The status appears twice: inside DO99, where the MAC covers it, and here as the ordinary
    // trailing status word.
    objects.insert(objects.end(), status.begin(), status.end());
    return objects;
}

// The counter the response of the next exchange is checked under (after one
// protected command).
Bytes responseCounter()
{
    return hex("887022120C06C228");
}

// Protects a select first, because the response counter is only reached after a command has
// stepped it. The returned code is that of opening the answer; a failure to protect is reported
// separately by the expectation.
long exchange(SM::sm_params& p, const Bytes& answer, MW_APDU& opened)
{
    MW_APDU select = command("00A4020C02011E");
    EXPECT_EQ(SM::smProtectAPDU(&p, select), 0);
    MW_APDU r = response(answer);
    return SM::smFreeAPDU(&p, r, opened);
}

// Ten data bytes pad to 16, so the cryptogram spans two blocks and the chaining matters. The
// status 62 82 is not 90 00, yet the response is authentic: its data is delivered and the session
// stays open.
TEST(SecureMessaging, IndependentResponderDataIsOpened)
{
    SM::sm_params p = icaoSession();
    MW_APDU opened;
    const Bytes data = hex("0102030405060708090A");
    ASSERT_EQ(exchange(p, cardResponse(responseCounter(), pad8(data), 0x01, {0x62, 0x82}), opened), 0);
    EXPECT_EQ(plain(opened.responseData), data);
    EXPECT_EQ(opened.SW1, 0x62);
    EXPECT_EQ(opened.SW2, 0x82);
    EXPECT_TRUE(p.hasSession());
}

// Every untrustworthy response is refused, never delivered as success, and
// ends the session (keys and counter wiped).
TEST(SecureMessaging, UntrustworthyResponsesAreRefusedAndCloseTheSession)
{
    // The valid answer that several cases are cut from is 27 bytes long: DO87 takes 11, DO99 takes
    // 4, DO8E takes 10 and the status word 2.
    const Bytes ok = cardResponse(responseCounter(), pad8(hex("AABB")), 0x01, {0x90, 0x00});
    Bytes flippedMac = ok;
    // The third byte from the end is the last MAC byte, just before the status word.
    flippedMac[flippedMac.size() - 3] ^= 0x01;
    Bytes shortMac = hex("990290008E04FA855A5D9000");
    // This body and the next two responses carry a correct MAC, so the refusal must come from
    // looking at the padding itself. Here a nonzero byte follows the 80 marker; the next body has
    // no marker at all.
    Bytes badPadding = cardResponse(responseCounter(), hex("AABB800000000001"), 0x01, {0x90, 0x00});
    Bytes noMarker = cardResponse(responseCounter(), hex("AABBCCDDEEFF0011"), 0x01, {0x90, 0x00});
    Bytes badIndicator = cardResponse(responseCounter(), pad8(hex("AABB")), 0x02, {0x90, 0x00});
    Bytes noDo99 = cardResponse(responseCounter(), pad8(hex("AABB")), 0x01, {0x90, 0x00}, false);
    // Removes the 10 bytes of DO8E together with the status word, then puts the status word back.
    Bytes noMac(ok.begin(), ok.end() - 12);
    noMac.insert(noMac.end(), {0x90, 0x00});
    // Without the trailing status word 00 00, what remains is 99 03 90: three value bytes
    // announced, one present.
    Bytes badDo99 = hex("9903900000");
    // The added DO85 is well formed and the rest is the valid answer, whose MAC was computed
    // without it. Accepting it would let unauthenticated data in next to authenticated data.
    Bytes extraDo85 = hex("85080102030405060708");
    extraDo85.insert(extraDo85.end(), ok.begin(), ok.end());

    // Pairs an answer with the exact code expected, so a refusal for a different reason also fails
    // the test. For example, 8710019F9000 announces 16 value bytes, but two are left before the
    // status word.
    struct Case {
        const char* name;
        Bytes answer;
        long expected;
    } cases[] = {
        {"mac one bit off", flippedMac, MW_SM_ERROR_MAC_MISMATCH},
        {"mac of 4 bytes", shortMac, MW_SM_ERROR_BAD_RESPONSE},
        {"zero padding not clean", badPadding, MW_SM_ERROR_PADDING},
        {"no padding marker", noMarker, MW_SM_ERROR_PADDING},
        {"padding indicator 02", badIndicator, MW_SM_ERROR_PADDING},
        {"no DO99", noDo99, MW_SM_ERROR_DO_MISSING},
        {"no DO8E", noMac, MW_SM_ERROR_DO_MISSING},
        {"bare 90 00", hex("9000"), MW_SM_ERROR_DO_MISSING},
        {"bare 6A 82", hex("6A82"), MW_SM_ERROR_DO_MISSING},
        {"no secure-messaging objects", hex("0102039000"), MW_SM_ERROR_DO_MISSING},
        {"one data byte", hex("999000"), MW_SM_ERROR_INVALID_ARGUMENT},
        {"length 80 without length bytes", hex("99800290008E08FA855A5D4C50A8ED9000"), MW_SM_ERROR_BAD_RESPONSE},
        {"value past the end", hex("8710019F9000"), MW_SM_ERROR_BAD_RESPONSE},
        {"DO99 running past the end", badDo99, MW_SM_ERROR_BAD_RESPONSE},
        {"a DO85 outside the MAC beside DO87", extraDo85, MW_SM_ERROR_BAD_RESPONSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for every case, as the previous refusal has wiped its keys.
        SM::sm_params p = icaoSession();
        MW_APDU opened;
        // The status starts as 90 00, so plaintext left behind by a refusal trips the check below
        // even if the call never wrote a status.
        opened.setSW1(0x90);
        opened.setSW2(0x00);
        EXPECT_EQ(exchange(p, c.answer, opened), c.expected);
        EXPECT_FALSE(p.hasSession());
        EXPECT_FALSE(opened.SW1 == 0x90 && opened.SW2 == 0x00 && !opened.responseData.empty());
        // A closed session protects nothing more.
        MW_APDU next = command("00B0000004");
        // The refused command must also come back unaltered, still in its plain form.
        EXPECT_NE(SM::smProtectAPDU(&p, next), 0);
        EXPECT_EQ(toHex(next.getAPDU_vector()), "00B0000004");
    }
}

// The call fails because nothing in the answer is authenticated, but the caller can still read the
// card's status bytes from the opened response for diagnosis.
TEST(SecureMessaging, StatusWordOfABareAnswerIsReportedAsError)
{
    SM::sm_params p = icaoSession();
    MW_APDU opened;
    EXPECT_EQ(exchange(p, hex("6982"), opened), MW_SM_ERROR_DO_MISSING);
    EXPECT_EQ(opened.SW1, 0x69);
    EXPECT_EQ(opened.SW2, 0x82);
}

TEST(SecureMessaging, CommandLayouts)
{
    // Case 1 with 3DES: only DO8E; its MAC is over the counter and the padded
    // header alone.
    {
        SM::sm_params p = icaoSession();
        MW_APDU c;
        c.setCLA(0x00);
        c.setINS(0x84);
        ASSERT_EQ(SM::smProtectAPDU(&p, c), 0);
        const Bytes wire = plain(c.getAPDU_vector());
        // Four header bytes, Lc, the 10 bytes of DO8E and a closing Le make 16 bytes.
        ASSERT_EQ(wire.size(), 4u + 1 + 10 + 1);
        EXPECT_EQ(toHex(Bytes(wire.begin(), wire.begin() + 7)), "0C8400000A8E08");
        // The command is the first of the session, so the MAC uses ...C227. The header is padded
        // to one block, 0C840000 80000000, and no further padding block follows it because there
        // are no objects to cover.
        Bytes n = hex("887022120C06C227");
        const Bytes header = hex("0C84000080000000");
        n.insert(n.end(), header.begin(), header.end());
        EXPECT_EQ(Bytes(wire.begin() + 7, wire.begin() + 15), retail(hex(kMac), n));
        EXPECT_EQ(wire.back(), 0x00);
    }
    // Odd INS: DO85 without padding indicator; 8 data bytes gain a whole block.
    {
        SM::sm_params p = icaoSession();
        MW_APDU c = command("00B1000008010203040506070800");
        ASSERT_EQ(SM::smProtectAPDU(&p, c), 0);
        EXPECT_EQ(c.data[0], 0x85);
        // Eight data bytes and the extra padding block make 16, hence length 10. The even INS
        // below adds the indicator byte 01 and so has length 11.
        EXPECT_EQ(c.data[1], 0x10);
        MW_APDU e = command("00D6000008010203040506070800");
        // Protecting again without opening a response in between is accepted; the counter simply
        // moves on.
        ASSERT_EQ(SM::smProtectAPDU(&p, e), 0);
        EXPECT_EQ(toHex(Bytes(e.data.begin(), e.data.begin() + 3)), "871101");
    }
    // Protected data above 200 bytes make the command extended; 200 stay short.
    for (size_t plainLength : {170u, 171u}) {
        SM::sm_params p = icaoSession();
        MW_APDU c;
        c.setCLA(0x00);
        c.setINS(0xD6);
        c.setData(SBytes(Bytes(plainLength, 0x11)));
        ASSERT_EQ(SM::smProtectAPDU(&p, c), 0);
        SCOPED_TRACE(c.data.size());
        EXPECT_EQ(c.extended, c.data.size() > 200);
    }
}

// Checks the small building blocks directly, without a session: the encoding of the expected
// length, the counter step, and padding in both directions.
TEST(SecureMessaging, Do97AndCounterAndPadding)
{
    // In short form 256 is written as the single byte 00, and larger values widen as needed: 300
    // gives 012C and 65536 gives 010000. In extended form the value has two bytes throughout, so
    // 65536 becomes 0000, the same as 0.
    struct {
        unsigned long le;
        int extended;
        const char* expected;
    } les[] = {
        {0, 0, "970100"},     {256, 0, "970100"},   {65536, 0, "9703010000"}, {16, 0, "970110"},
        {0, 1, "97020000"},   {256, 1, "97020100"}, {65536, 1, "97020000"},   {16, 1, "97020010"},
        {300, 0, "9702012C"}, {300, 1, "9702012C"},
    };
    for (const auto& c : les) {
        SBytes out;
        SM::sm_module_build_do97(c.le, out, c.extended);
        EXPECT_EQ(toHex(out), c.expected) << c.le << " " << c.extended;
    }

    SM::sm_params p;
    // The carry must run through three bytes into the fourth. The counter keeps its length, so
    // FFFF wraps to 0000 and still reports success; an empty counter is an error.
    p.ssc = shex("00FFFFFF");
    ASSERT_EQ(SM::increment_ssc(&p), 0);
    EXPECT_EQ(toHex(p.ssc), "01000000");
    p.ssc = shex("FFFF");
    ASSERT_EQ(SM::increment_ssc(&p), 0);
    EXPECT_EQ(toHex(p.ssc), "0000");
    p.ssc.clear();
    EXPECT_EQ(SM::increment_ssc(&p), MW_SM_ERROR_SSC_EMPTY);
    EXPECT_EQ(SM::increment_ssc(nullptr), MW_SM_ERROR_INVALID_ARGUMENT);

    // Removal skips zeros from the end and then needs the 80 marker. A lone 80 is valid padding of
    // empty data, whereas AABB0000 has no marker and AA8001 ends in a nonzero byte.
    struct {
        const char* in;
        long rc;
        const char* out;
    } removals[] = {
        {"AABB800000", 0, "AABB"},
        {"80", 0, ""},
        {"AA80", 0, "AA"},
        {"AABB0000", MW_SM_ERROR_PADDING, ""},
        {"AA8001", MW_SM_ERROR_PADDING, ""},
        {"", MW_SM_ERROR_INVALID_ARGUMENT, ""},
    };
    for (const auto& c : removals) {
        SBytes in = shex(c.in), out;
        EXPECT_EQ(SM::sm_module_ISO9797_pad_meth2_remove(in, out), c.rc) << c.in;
        if (c.rc == 0) {
            EXPECT_EQ(toHex(out), c.out) << c.in;
        }
    }
    SBytes padded;
    ASSERT_EQ(SM::sm_module_ISO9797_pad_meth2_add(shex("0102030405060708"), padded, 8), 0);
    EXPECT_EQ(toHex(padded), "01020304050607088000000000000000");
}

// A refusal must come before anything is changed. If the counter moved for a command that was
// never sent, the card and this side would no longer agree on it.
TEST(SecureMessaging, RefusedCommandsLeaveCommandAndCounter)
{
    SM::sm_params p = icaoSession();
    MW_APDU empty;
    EXPECT_EQ(SM::smProtectAPDU(&p, empty), MW_SM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(SM::smProtectAPDU(nullptr, empty), MW_SM_ERROR_INVALID_ARGUMENT);
    SM::sm_params noKey = icaoSession();
    // The MAC key and counter are still present, so one missing key must be enough for a refusal.
    noKey.encKey.clear();
    MW_APDU c = command("00A4020C02011E");
    EXPECT_EQ(SM::smProtectAPDU(&noKey, c), MW_SM_ERROR_SESSION_KEY_EMPTY);
    EXPECT_EQ(toHex(c.getAPDU_vector()), "00A4020C02011E");
    EXPECT_EQ(toHex(p.ssc), kSsc);
}

}  // namespace

namespace {

// Starts an AES session with a 16-byte counter of zeros, one AES block. Cipher 2 takes 16-byte
// keys.
SM::sm_params aesSession(const char* enc, const char* mac, int cipher = 2)
{
    SM::sm_params p;
    p.encKey = shex(enc);
    p.macKey = shex(mac);
    p.ssc = SBytes(Bytes(16, 0));
    p.cipher = cipher;
    return p;
}

// Steps the record's counter as a side effect, so two calls with the same command on one record
// give different results.
std::string protect(SM::sm_params& p, const char* apdu)
{
    MW_APDU c = command(apdu);
    EXPECT_EQ(SM::smProtectAPDU(&p, c), 0);
    return toHex(c.getAPDU_vector());
}

}  // namespace

// The keyed AES contexts a record keeps follow its keys: new keys on the same
// record (a new PACE run), a copy, or an assignment protect exactly as a fresh
// record with those keys does.
TEST(SecureMessaging, KeptContextsFollowTheRecordKeys)
{
    const char* kEncA = "F5F0E35C0D7161EE6724EE513A0D9A7F";
    const char* kMacA = "FE251C7858B356B24514B3BD5F4297D1";
    const char* kEncB = "00112233445566778899AABBCCDDEEFF";
    const char* kMacB = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
    const char* kSelect = "00A4020C02011C";

    SM::sm_params freshA = aesSession(kEncA, kMacA);
    SM::sm_params freshB = aesSession(kEncB, kMacB);
    const std::string withA = protect(freshA, kSelect);
    const std::string withB = protect(freshB, kSelect);
    // Were the two key sets to give the same bytes, the comparisons below could not tell which
    // keys were used.
    ASSERT_NE(withA, withB);

    SM::sm_params p = aesSession(kEncA, kMacA);
    // Uses the record once under the first keys, so that contexts for them exist before the keys
    // are replaced.
    EXPECT_EQ(protect(p, kSelect), withA);
    p.encKey = shex(kEncB);  // new keys and counter, no wipe in between
    p.macKey = shex(kMacB);
    // The counter goes back to zero to match the fresh record that withB was made from.
    p.ssc = SBytes(Bytes(16, 0));
    EXPECT_EQ(protect(p, kSelect), withB);

    SM::sm_params a = aesSession(kEncA, kMacA);
    const std::string first = protect(a, kSelect);
    SM::sm_params copy(a);
    // After one command both records stand at counter 1, so each protects this one under 2. A
    // counter shared between the copy and its source would make the results differ.
    EXPECT_EQ(protect(copy, kSelect), protect(a, kSelect));
    SM::sm_params assigned = aesSession(kEncB, kMacB);
    // Gives the target contexts for other keys first, so the assignment has something stale to
    // replace.
    protect(assigned, kSelect);
    assigned = a;
    EXPECT_EQ(protect(assigned, kSelect), protect(a, kSelect));
    // The same keys and command, but the first result was made under counter 1 and this one under
    // 4.
    EXPECT_NE(first, protect(a, kSelect));

    // A wiped record protects nothing until new keys come.
    p.wipeSession();
    MW_APDU c = command(kSelect);
    EXPECT_NE(SM::smProtectAPDU(&p, c), 0);
}

// The session's chained block ciphers against OpenSSL's own AES-CBC and
// AES-CMAC, for every key length, message lengths around the block edges, and
// with and without the secure-messaging padding.
TEST(SecureMessaging, SessionContextsMatchOpensslCbcAndCmac)
{
    const int kKeyLengths[] = {16, 24, 32};
    const char* kCbc[] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
    for (int cipher = 2; cipher <= 4; ++cipher) {
        const size_t keyLength = static_cast<size_t>(kKeyLengths[cipher - 2]);
        Bytes encKey(keyLength), macKey(keyLength), ssc(16);
        for (size_t i = 0; i < keyLength; ++i) {
            // The two keys follow different patterns, so mixing up the encryption and MAC keys
            // would show.
            encKey[i] = static_cast<unsigned char>(0x11 * i + 3);
            macKey[i] = static_cast<unsigned char>(0x2B * i + 7);
        }
        for (size_t i = 0; i < 16; ++i) ssc[i] = static_cast<unsigned char>(i * 9);
        // One object serves all lengths below, so state left over from an earlier message would
        // spoil a later result.
        MW_SCCrypto::SessionContexts contexts;
        ASSERT_TRUE(contexts.prepare(cipher, SBytes(encKey), SBytes(macKey)));

        for (size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 48, 64}) {
            Bytes data(length);
            for (size_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(0xA5 ^ i);
            for (bool pad : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "cipher " << cipher << " length " << length << " pad " << pad);
                // The reference MAC runs over counter, data and optional padding as one message,
                // while mac8 receives the counter and data separately and pads by itself. With
                // padding, 15 data bytes fill the block exactly and 16 gain a whole block.
                Bytes message = ssc;
                message.insert(message.end(), data.begin(), data.end());
                if (pad) {
                    message.push_back(0x80);
                    while (message.size() % 16) message.push_back(0x00);
                }
                unsigned char full[16];
                size_t written = 0;
                ASSERT_TRUE(EVP_Q_mac(nullptr, "CMAC", nullptr, kCbc[cipher - 2], nullptr, macKey.data(), macKey.size(),
                                      message.data(), message.size(), full, sizeof(full), &written));
                unsigned char mac[8];
                ASSERT_EQ(contexts.mac8(SBytes(ssc), data.data(), data.size(), pad, mac), 0);
                // Secure messaging sends the first 8 of the 16 CMAC bytes.
                EXPECT_EQ(Bytes(mac, mac + 8), Bytes(full, full + 8));
            }
            // CBC without padding takes whole blocks, so lengths such as 15 or 33 stop here after
            // their MAC check.
            if (length == 0 || length % 16) continue;
            // CBC from the counter's encipherment, both ways.
            unsigned char iv[16];
            ASSERT_EQ(contexts.counterIv(SBytes(ssc), iv), 0);
            Bytes expectedIv(16), expected(length + 16);
            int n = 0, m = 0;
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            const EVP_CIPHER* ecb = cipher == 2   ? EVP_aes_128_ecb()
                                    : cipher == 3 ? EVP_aes_192_ecb()
                                                  : EVP_aes_256_ecb();
            const EVP_CIPHER* cbc = cipher == 2   ? EVP_aes_128_cbc()
                                    : cipher == 3 ? EVP_aes_192_cbc()
                                                  : EVP_aes_256_cbc();
            // The expected IV is the counter enciphered as a single ECB block under the encryption
            // key.
            ASSERT_EQ(EVP_EncryptInit_ex(ctx, ecb, nullptr, encKey.data(), nullptr), 1);
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            ASSERT_EQ(EVP_EncryptUpdate(ctx, expectedIv.data(), &n, ssc.data(), 16), 1);
            EXPECT_EQ(Bytes(iv, iv + 16), expectedIv);
            ASSERT_EQ(EVP_EncryptInit_ex(ctx, cbc, nullptr, encKey.data(), iv), 1);
            // With padding left on, the final call would add a block and the result would be 16
            // bytes longer than the data.
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &n, data.data(), static_cast<int>(length)), 1);
            ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expected.data() + n, &m), 1);
            EVP_CIPHER_CTX_free(ctx);
            expected.resize(static_cast<size_t>(n + m));
            SBytes enciphered, deciphered;
            ASSERT_EQ(contexts.cbc(true, iv, data.data(), length, enciphered), 0);
            EXPECT_EQ(plain(enciphered), expected);
            // Deciphers OpenSSL's ciphertext instead of the one just produced, so an error that
            // cancels out between the two directions is still found.
            ASSERT_EQ(contexts.cbc(false, iv, expected.data(), length, deciphered), 0);
            EXPECT_EQ(plain(deciphered), data);
        }
    }
    MW_SCCrypto::SessionContexts contexts;
    // Cipher 1 is not an AES setting, and both keys must have the length the cipher asks for: 15
    // bytes for encryption or 24 for the MAC are refused with cipher 2.
    EXPECT_FALSE(contexts.prepare(1, SBytes(Bytes(16, 1)), SBytes(Bytes(16, 2))));
    EXPECT_FALSE(contexts.prepare(2, SBytes(Bytes(15, 1)), SBytes(Bytes(16, 2))));
    EXPECT_FALSE(contexts.prepare(2, SBytes(Bytes(16, 1)), SBytes(Bytes(24, 2))));
    unsigned char mac[8];
    // No keys were accepted above, so asking for a MAC must report an error.
    EXPECT_NE(contexts.mac8(SBytes(Bytes(16, 0)), nullptr, 0, true, mac), 0);
}
