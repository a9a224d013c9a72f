// PACE between the library's terminal side and OpenPACE's chip side, followed
// by protected commands that the chip unwraps and answers; forged answers,
// refused secrets and a lost channel.

#include "chipaccess.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

using vcard_pace::ChipConfig;
using vcard_pace::PaceCard;

const std::string kCan = "123456";
// TD1 machine-readable zone (three lines of 30 characters).
const std::string kMrz =
    "I<UTOD231458907<<<<<<<<<<<<<<<"
    "7408122F1204159UTO<<<<<<<<<<<6"
    "ERIKSSON<<ANNA<MARIA<<<<<<<<<<";
const std::string kPuk = "87654321";

// The keys of secrets are the password numbers that MSE:Set AT sends under tag 83. A CAN goes out
// as 83 01 02, so the chip must hold it under 2.
ChipConfig config(int cipher, int domain)
{
    ChipConfig c;
    c.cipher = cipher;
    c.domain = domain;
    c.secrets = {{2, kCan}, {1, kMrz}, {4, kPuk}};
    return c;
}

TEST(PaceWithOpenPace, EveryCurveAndCipherThenProtectedRead)
{
    struct {
        int cipher;
        int domain;
    } cases[] = {
        {2, 10}, {2, 11}, {2, 12}, {2, 13}, {2, 14}, {2, 15}, {2, 16},
        {2, 17}, {2, 18}, {3, 12}, {3, 15}, {4, 13}, {4, 17}, {4, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cipher " << c.cipher << " domain " << c.domain);
        PaceCard card(config(c.cipher, c.domain));
        MW_PaceController::pace_params params;
        ChipAccess access(card, params);
        ASSERT_EQ(access.open(kCan, DRIVER::PASSWORD_CAN), 0);
        EXPECT_TRUE(card.chip().channelOpen());
        EXPECT_EQ(params.cipher, c.cipher);
        EXPECT_EQ(params.encKey.size(), c.cipher == 2 ? 16u : c.cipher == 3 ? 24u : 32u);
        EXPECT_EQ(params.ssc.size(), 16u);
        Bytes content;
        ASSERT_EQ(access.readProtectedFile(content), 0);
        EXPECT_EQ(content, card.protectedFile());
    }
}

TEST(PaceWithOpenPace, MrzAndPukOpenTheChannel)
{
    for (auto type : {DRIVER::PASSWORD_MRZ, DRIVER::PASSWORD_PUK}) {
        PaceCard card(config(2, 13));
        MW_PaceController::pace_params params;
        ChipAccess access(card, params);
        ASSERT_EQ(access.open(type == DRIVER::PASSWORD_MRZ ? kMrz : kPuk, type), 0) << type;
        EXPECT_EQ(params.passwordType, type);
        // Of an MRZ the parameters keep the 20-byte digest, not the 90 characters given to open; a
        // PUK stays as its 8 characters. A later restore works from this stored form.
        EXPECT_EQ(params.password.size(), type == DRIVER::PASSWORD_MRZ ? 20u : 8u);
        Bytes content;
        EXPECT_EQ(access.readProtectedFile(content), 0);
    }
}

// The wrong CAN has the right length, so only the token exchange can show that it is wrong. One
// run and one refusal prove that the terminal does not try again by itself. The log ends with 00
// 86 00 00: class byte 00 marks the last General Authenticate of the chain, so nothing was sent
// after it.
TEST(PaceWithOpenPace, WrongCanIsRefusedOnceWithoutRetry)
{
    PaceCard card(config(2, 13));
    MW_PaceController::pace_params params;
    ChipAccess access(card, params);
    EXPECT_EQ(access.open("654321", DRIVER::PASSWORD_CAN), MW_PACE_ERROR_AUTHENTICATION_FAILED);
    EXPECT_EQ(card.chip().runs(), 1);
    EXPECT_EQ(card.chip().refusals(), 1);
    EXPECT_FALSE(card.chip().channelOpen());
    EXPECT_FALSE(params.hasSession());
    // The last answer was the chip's 63 00.
    EXPECT_EQ(toHex(Bytes(card.log().back().begin(), card.log().back().begin() + 4)), "00860000");
    Bytes content;
    EXPECT_NE(access.readProtectedFile(content), 0);
}

TEST(PaceWithOpenPace, TripleDesStopsAtTheNonce)
{
    PaceCard card(config(1, 13));
    MW_PaceController::pace_params params;
    ChipAccess access(card, params);
    EXPECT_EQ(access.open(kCan, DRIVER::PASSWORD_CAN), MW_PACE_ERROR_DECRYPT_NONCE);
    // EF.CardAccess read, then MSE:Set AT with the 3DES identifier and step 1.
    const Bytes& mse = card.log()[card.log().size() - 2];
    // The 18 bytes compared are header and length (5), the identifier object 80 0A with its
    // content (12) and tag 83 (1). The length byte 12 is 18 in decimal: 12 for the identifier, 3
    // each for password number and domain.
    EXPECT_EQ(toHex(Bytes(mse.begin(), mse.begin() + 18)), "0022C1A412800A04007F0007020204020183");
    EXPECT_FALSE(params.hasSession());
}

// Answers of the card replaced during the run, by command index (0 select MF,
// 1 select EF.CardAccess, 2 read, 3 MSE:Set AT, 4 to 7 General Authenticate).
TEST(PaceWithOpenPace, StatusWordsOfTheSteps)
{
    // A replacement reaches only the terminal; the chip has handled the command already, so a run
    // can go on after a changed MSE answer. The malformed nonce is sound TLV with one byte, 0F,
    // where a 16-byte block is due. Off the curve, the lengths add up (41 hex is 65 bytes) and
    // only the curve equation fails; cut short, 64 bytes follow a length of 65. At the last step
    // 69 82 and 63 00 count as a refused secret, 6A 80 or a bad token as a failed step.
    struct Case {
        const char* name;
        size_t index;
        std::string answer;
        int expected;
    } cases[] = {
        {"MSE 63 C2 passes", 3, "63C2", 0},
        {"MSE 63 01 passes", 3, "6301", 0},
        {"MSE 63 00", 3, "6300", MW_PACE_ERROR_MSE_SET},
        {"MSE 63 10", 3, "6310", MW_PACE_ERROR_MSE_SET},
        {"MSE 6A 80", 3, "6A80", MW_PACE_ERROR_MSE_SET},
        {"nonce refused", 4, "6985", MW_PACE_ERROR_GET_NONCE},
        {"nonce malformed", 4, "7C0380010F9000", MW_PACE_ERROR_DECRYPT_NONCE},
        {"mapping refused", 5, "6A80", MW_PACE_ERROR_PREPARE_MAPPING},
        {"mapping point off the curve", 5,
         "7C438241"
         "04" +
             std::string(128, '1') + "9000",
         MW_PACE_ERROR_MAPPING},
        {"mapping point cut short", 5,
         "7C428241"
         "04" +
             std::string(126, '1') + "9000",
         MW_PACE_ERROR_MAPPING},
        {"key agreement refused", 6, "6A80", MW_PACE_ERROR_KEY_AGREEMENT},
        {"mutual authentication 69 82", 7, "6982", MW_PACE_ERROR_AUTHENTICATION_FAILED},
        {"mutual authentication 63 00", 7, "6300", MW_PACE_ERROR_AUTHENTICATION_FAILED},
        {"mutual authentication 6A 80", 7, "6A80", MW_PACE_ERROR_MUTUAL_AUTHENTICATE},
        {"wrong card token", 7,
         "7C0A86080102030405060708"
         "9000",
         MW_PACE_ERROR_MUTUAL_AUTHENTICATE},
        {"card token with a ninth byte", 7, "", MW_PACE_ERROR_MUTUAL_AUTHENTICATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaceCard card(config(2, 13));
        MW_PaceController::pace_params params;
        ChipAccess access(card, params);
        const std::string replacement = c.answer;
        const size_t index = c.index;
        access.tamper = [replacement, index](size_t i, Bytes& answer) {
            if (i != index) return;
            // Without a replacement the chip's real answer is kept and lengthened in front of its
            // two status bytes. The TLV lengths stay unchanged, so the new byte lies behind a
            // complete token object.
            if (replacement.empty())
                answer.insert(answer.end() - 2, 0x00);  // a byte more than the token
            else
                answer = hex(replacement);
        };
        EXPECT_EQ(access.open(kCan, DRIVER::PASSWORD_CAN), c.expected);
        EXPECT_EQ(params.hasSession(), c.expected == 0);
    }
}

TEST(PaceWithOpenPace, CardEchoingTheTerminalKeyIsRefused)
{
    PaceCard card(config(2, 12));
    MW_PaceController::pace_params params;
    ChipAccess access(card, params);
    access.tamper = [&card](size_t i, Bytes& answer) {
        if (i != 6) return;
        // Replace the chip's key by the terminal's own (the command just sent).
        const Bytes& sent = card.log().back();
        // This takes the command's data, 7C 43 83 41 and the point, without header, length byte
        // and Le. Its byte 2 is tag 83, the terminal's key, which becomes 84, the chip's. The
        // offsets hold because a 65-byte point keeps each length in one byte; on a 512-bit curve
        // the tag would move.
        answer.assign(sent.begin() + 5, sent.end() - 1);
        answer[2] = 0x84;
        answer.insert(answer.end(), {0x90, 0x00});
    };
    EXPECT_EQ(access.open(kCan, DRIVER::PASSWORD_CAN), MW_PACE_ERROR_KEY_AGREEMENT);
}

// --- forged answers on an open AES channel ------------------------------------

Bytes aes(bool enc, const SBytes& key, const Bytes& iv, const Bytes& in)
{
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                               : key.size() == 24 ? EVP_aes_192_cbc()
                                                  : EVP_aes_256_cbc();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), enc ? 1 : 0);
    // The callers pad by hand, sometimes wrongly on purpose, so OpenSSL must not add padding. The
    // input has to be a multiple of 16 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The cipher name fixed below ties this to 16-byte keys. CMAC yields 16 bytes, of which secure
// messaging sends the first 8.
Bytes cmac8(const SBytes& key, const Bytes& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char name[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", name, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    EVP_MAC_update(ctx, data.data(), data.size());
    Bytes out(16);
    size_t length = 0;
    EVP_MAC_final(ctx, out.data(), &length, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    out.resize(8);
    return out;
}

// An AES-128 answer built here with OpenSSL from the session keys: DO87 with
// `body` (padded as given) behind `indicator`, DO99 90 00, and a valid MAC.
Bytes forgedAnswer(const MW_PaceController::pace_params& params, const Bytes& body, uint8_t indicator)
{
    Bytes ssc(params.ssc.begin(), params.ssc.end());
    // Adds one to the big-endian counter, carrying while a byte wraps to zero: 00 FF becomes 01
    // 00. If the command was protected with 3, its answer needs 4. The session's own counter stays
    // untouched.
    for (size_t i = ssc.size(); i-- > 0;)
        if (++ssc[i]) break;
    // The IV is the encrypted counter; one block under a zero IV is plain block encryption.
    const Bytes iv = aes(true, params.encKey, Bytes(16, 0), ssc);
    const Bytes cryptogram = aes(true, params.encKey, iv, body);
    // The length includes the indicator: 16 bytes of cryptogram give 11 hex. A single length byte
    // suffices for bodies up to 112 bytes.
    Bytes objects = {0x87, static_cast<uint8_t>(cryptogram.size() + 1), indicator};
    objects.insert(objects.end(), cryptogram.begin(), cryptogram.end());
    objects.insert(objects.end(), {0x99, 0x02, 0x90, 0x00});
    // The MAC covers counter, DO87 and DO99: 16 + 19 + 4 = 39 bytes, then 80 and zeros up to 48.
    // The counter itself is not sent.
    Bytes n = ssc;
    n.insert(n.end(), objects.begin(), objects.end());
    n.push_back(0x80);
    while (n.size() % 16) n.push_back(0);
    const Bytes mac = cmac8(params.macKey, n);
    objects.insert(objects.end(), {0x8E, 0x08});
    objects.insert(objects.end(), mac.begin(), mac.end());
    objects.insert(objects.end(), {0x90, 0x00});
    return objects;
}

TEST(PaceWithOpenPace, ForgedAnswersCloseTheChannel)
{
    Bytes goodBody = {0xAA, 0xBB, 0x80};
    goodBody.resize(16, 0x00);
    // With 01 as its last byte, the block no longer ends in 80 and zeros. The MAC is computed over
    // the result and fits, so only the padding check can refuse it.
    Bytes badZeros = goodBody;
    badZeros[15] = 0x01;
    // forge gets the chip's real answer and edits or replaces it. The sound forgery proves
    // forgedAnswer right, without which the padding cases would mean nothing. With DO99 cut out
    // the MAC no longer fits either, so the missing object has to be reported before the MAC.
    struct Case {
        const char* name;
        std::function<void(const MW_PaceController::pace_params&, Bytes&)> forge;
        long expected;
    } cases[] = {
        {"forged but sound",
         [&](const MW_PaceController::pace_params& p, Bytes& a) { a = forgedAnswer(p, goodBody, 1); }, 0},
        {"mac one bit off", [](const MW_PaceController::pace_params&, Bytes& a) { a[a.size() - 3] ^= 0x40; },
         MW_SM_ERROR_MAC_MISMATCH},
        {"DO99 removed",
         [](const MW_PaceController::pace_params&, Bytes& a) {
             // The tail is DO99 (4 bytes), DO8E (10) and the status word (2), so DO99 starts 16
             // bytes from the end and DO8E 12.
             Bytes out(a.begin(), a.end() - 16);  // DO87 only
             out.insert(out.end(), a.end() - 12, a.end());
             a = out;
         },
         MW_SM_ERROR_DO_MISSING},
        {"bare 90 00",
         [](const MW_PaceController::pace_params&, Bytes& a) {
             a = {0x90, 0x00};
         },
         MW_SM_ERROR_DO_MISSING},
        {"padding zeros not clean",
         [&](const MW_PaceController::pace_params& p, Bytes& a) { a = forgedAnswer(p, badZeros, 1); },
         MW_SM_ERROR_PADDING},
        {"padding indicator 00",
         [&](const MW_PaceController::pace_params& p, Bytes& a) { a = forgedAnswer(p, goodBody, 0); },
         MW_SM_ERROR_PADDING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaceCard card(config(2, 13));
        MW_PaceController::pace_params params;
        ChipAccess access(card, params);
        ASSERT_EQ(access.open(kCan, DRIVER::PASSWORD_CAN), 0);
        MW_APDU select = command("00A4020C020101");
        ASSERT_EQ(access.sendApdu(select), 0);
        // Indices count from 0, so the number of commands sent so far is the index of the read
        // that follows.
        const size_t readIndex = access.commands;
        access.tamper = [&](size_t i, Bytes& answer) {
            if (i == readIndex) c.forge(params, answer);
        };
        MW_APDU read = command("00B0000010");
        EXPECT_EQ(access.sendApdu(read), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(toHex(read.responseData), "AABB");
            EXPECT_TRUE(access.channel);
        } else {
            EXPECT_FALSE(access.channel);
            EXPECT_FALSE(params.hasSession());
            EXPECT_TRUE(read.responseData.empty());
        }
    }
}

TEST(PaceWithOpenPace, RestoreAfterTheChannelIsLost)
{
    for (auto type : {DRIVER::PASSWORD_CAN, DRIVER::PASSWORD_MRZ}) {
        SCOPED_TRACE(type);
        PaceCard card(config(4, 16));
        MW_PaceController::pace_params params;
        ChipAccess access(card, params);
        ASSERT_EQ(access.open(type == DRIVER::PASSWORD_CAN ? kCan : kMrz, type), 0);
        Bytes content;
        ASSERT_EQ(access.readProtectedFile(content), 0);

        // Only the chip forgets the session. The terminal still holds its keys and notices at the
        // next command, whose failure closes its side too.
        card.chip().closeChannel();  // the card was reset
        EXPECT_NE(access.readProtectedFile(content), 0);
        EXPECT_FALSE(access.channel);

        // No secret is passed: the restore uses the type and password kept in params, for an MRZ
        // the digest. A run count of 2 means one new run sufficed.
        ASSERT_EQ(MW_PaceController::restorePACE(&access, &params), 0);
        EXPECT_EQ(card.chip().runs(), 2);
        EXPECT_EQ(params.passwordType, type);
        ASSERT_EQ(access.readProtectedFile(content), 0);
        EXPECT_EQ(content, card.protectedFile());
    }
}

}  // namespace
