// IAS-ECC key agreement against a card side written here with OpenSSL on the
// RFC 7919 group ffdhe2048 (a safe prime, so the subgroup order q = (p-1)/2).

#include "CardController/Protocols/iasecccontroler.h"
#include "Data/Objects/diffiehellmanobject.h"
#include "Protocols/iasecc.h"
#include "sc_testutil.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <functional>

namespace {

// Gives the shortest big-endian form: leading zero bytes are dropped, and zero becomes an empty
// vector. A public value can therefore be shorter than p.
Bytes bnBytes(const BIGNUM* b)
{
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

// The card: its own ephemeral key on ffdhe2048 and the keys it derives.
struct DhCard : MW_IASECCCardAccess {
    EVP_PKEY* key = nullptr;
    Bytes p, g, q;
    Bytes hostPublic;
    Bytes cardPublic;
    std::vector<Bytes> selected;
    std::vector<Bytes> sent;
    // Called with the zero-based index of the command (0 for MSE SET, 1 for GET DATA in a normal
    // run) and may change the answer before the terminal sees it.
    std::function<void(size_t, Bytes&)> tamper;
    int performs = 0;
    // What destroySecureConnection returns; a test sets it to let the teardown fail.
    long destroyResult = 0;

    DhCard()
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        EVP_PKEY_keygen_init(ctx);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("ffdhe2048"), 0),
            OSSL_PARAM_construct_end()};
        EVP_PKEY_CTX_set_params(ctx, params);
        EVP_PKEY_generate(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        // EVP_PKEY_get_bn_param allocates a number for each pointer that is null, so all of them
        // are freed at the end of the constructor.
        BIGNUM *bp = nullptr, *bg = nullptr, *bq = nullptr, *pub = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_P, &bp);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_G, &bg);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &pub);
        // p is odd, so taking off 1 and shifting right by one is exact: for p = 23 this gives 22
        // and then 11.
        bq = BN_dup(bp);
        BN_sub_word(bq, 1);
        BN_rshift1(bq, bq);
        p = bnBytes(bp);
        g = bnBytes(bg);
        q = bnBytes(bq);
        cardPublic = bnBytes(pub);
        BN_free(bp);
        BN_free(bg);
        BN_free(bq);
        BN_free(pub);
    }
    ~DhCard() override { EVP_PKEY_free(key); }

    // Z = hostPublic ^ x mod p at the length of p, as the card computes it.
    Bytes sharedSecret() const
    {
        // Works out the secret anew from hostPublic at each call, so it is meaningful only after
        // sendApdu has seen the MSE SET.
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "ffdhe2048", 0);
        BIGNUM* pub = BN_bin2bn(hostPublic.data(), static_cast<int>(hostPublic.size()), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pub);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        EVP_PKEY* peer = nullptr;
        EVP_PKEY_fromdata_init(fromData);
        EVP_PKEY_fromdata(fromData, &peer, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        EVP_PKEY_derive_init(derive);
        // Keeps leading zeros, so Z has the full length of p. Without it about one run in 256
        // would hash a shorter Z and arrive at other keys.
        EVP_PKEY_CTX_set_dh_pad(derive, 1);
        EVP_PKEY_derive_set_peer(derive, peer);
        size_t length = 0;
        // The first call only reports the length needed, the second fills the buffer.
        EVP_PKEY_derive(derive, nullptr, &length);
        Bytes z(length);
        EVP_PKEY_derive(derive, z.data(), &length);
        z.resize(length);
        EVP_PKEY_CTX_free(derive);
        EVP_PKEY_free(peer);
        EVP_PKEY_CTX_free(fromData);
        OSSL_PARAM_free(params);
        BN_free(pub);
        OSSL_PARAM_BLD_free(bld);
        return z;
    }

    // The key is the first 16 bytes of SHA-256 over Z and the counter as four big-endian bytes.
    // The tests expect counter 1 for the encryption key and 2 for the MAC key.
    Bytes sessionKey(uint8_t counter) const
    {
        Bytes input = sharedSecret();
        input.insert(input.end(), {0, 0, 0, counter});
        Bytes digest(32);
        unsigned int length = 0;
        EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr);
        digest.resize(16);
        return digest;
    }

    long selectDF(const std::vector<unsigned char>& path) override
    {
        selected.push_back(path);
        return 0;
    }

    long sendApdu(MW_APDU& c) override
    {
        const Bytes wire = plain(c.getAPDU_vector());
        sent.push_back(wire);
        Bytes answer = {0x90, 0x00};
        if (c.INS == 0x22) {
            // 80 01 9B 83 01 8x 91 L value
            const Bytes data = plain(c.data);
            // Index 7 holds the first length byte, so a one-byte length has its value at 8. For 82
            // 01 00 the length is read from 8 and 9 as 256 and the value starts at 10. at() throws
            // when the data ends too early.
            size_t at = 8;
            size_t length = data.at(at - 1);
            if (length == 0x81) {
                length = data.at(at);
                at += 1;
            } else if (length == 0x82) {
                length = (data.at(at) << 8) | data.at(at + 1);
                at += 2;
            }
            hostPublic.assign(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length));
        } else if (c.INS == 0xCB) {
            // Both lengths use the two-byte form whatever their size. A 256-byte value gives A6 82
            // 01 04 91 82 01 00, since the inner object adds 4 bytes; the one-byte values of the
            // public value test give A6 82 00 05 91 82 00 01.
            answer = {0xA6, 0x82, 0, 0, 0x91, 0x82, 0, 0};
            answer[6] = static_cast<uint8_t>(cardPublic.size() >> 8);
            answer[7] = static_cast<uint8_t>(cardPublic.size());
            const size_t inner = 4 + cardPublic.size();
            answer[2] = static_cast<uint8_t>(inner >> 8);
            answer[3] = static_cast<uint8_t>(inner);
            answer.insert(answer.end(), cardPublic.begin(), cardPublic.end());
            answer.insert(answer.end(), {0x90, 0x00});
        }
        // Runs after the regular answer is built, so a test can alter it or replace it whole. The
        // command was already added to sent, hence size() - 1 as its index.
        if (tamper) tamper(sent.size() - 1, answer);
        c.clearResponseData();
        c.setResponseAPDU_vector(SBytes(answer));
        return 0;
    }

    long destroySecureConnection() override { return destroyResult; }
    long performSecureConnection() override
    {
        ++performs;
        return 0;
    }
};

// A card, the domain parameters and the session for one agreement. params.dh points at the member
// dh, so a Session must stay where it was made and not be copied.
struct Session {
    DhCard card;
    MW_DiffieHellmanObject dh;
    MW_IASECCControler::iasecc_params params;

    Session()
    {
        // The order is g, p, q.
        EXPECT_EQ(dh.setDomainParamRAW({card.g, card.p, card.q}), 0);
        dh.keyReference = 0x11;
        params.dh = &dh;
    }
};

TEST(IasEcc, AgreesOnTheCardsKeys)
{
    Session s;
    ASSERT_EQ(MW_IASECCControler::performIASECC(&s.card, &s.params), 0);
    // params.path is left empty here, and the master file 3F00 is selected in its place.
    ASSERT_EQ(s.card.selected.size(), 1u);
    EXPECT_EQ(toHex(s.card.selected[0]), "3F00");
    ASSERT_EQ(s.card.sent.size(), 2u);

    // MSE SET: 80 01 9B, 83 01 81 (0x80 | reference & 0x0F), 91 with the host value.
    const Bytes& mse = s.card.sent[0];
    // Four header bytes and three of Lc put the command data at index 7.
    EXPECT_EQ(toHex(Bytes(mse.begin(), mse.begin() + 4)), "002241A6");
    // Lc in extended form: 00 and two bytes.
    EXPECT_EQ(toHex(Bytes(mse.begin() + 7, mse.begin() + 14)), "80019B83018191");
    const size_t length = s.card.hostPublic.size();
    // The host value may lack leading zeros, so its exact length is not fixed. Below 256 bytes the
    // length field must be 81 L, otherwise 82 01 00.
    EXPECT_GE(length, 200u);
    EXPECT_EQ(toHex(Bytes(mse.begin() + 14, mse.begin() + (length < 256 ? 16 : 17))),
              length < 256 ? "81" + toHex(Bytes{static_cast<uint8_t>(length)}) : "820100");
    EXPECT_EQ(toHex(s.card.sent[1]), "00CB3FFF064D04A6029100");

    // Cipher 1 goes with two 16-byte keys and an 8-byte counter, which stands at 1 when the
    // agreement ends.
    EXPECT_EQ(s.params.cipher, 1);
    EXPECT_EQ(toHex(s.params.encKey), toHex(s.card.sessionKey(1)));
    EXPECT_EQ(toHex(s.params.macKey), toHex(s.card.sessionKey(2)));
    EXPECT_EQ(toHex(s.params.ssc), "0000000000000001");

    // The first protected command runs under counter 2.
    MW_APDU c = command("00B0000004");
    ASSERT_EQ(MW_SecureMessaging::smProtectAPDU(&s.params, c), 0);
    EXPECT_EQ(toHex(s.params.ssc), "0000000000000002");
}

TEST(IasEcc, GivenPathIsSelectedUnchanged)
{
    Session s;
    s.params.path = MW_Bytes(std::vector<unsigned char>{0x3F, 0x00, 0x50, 0x15});
    ASSERT_EQ(MW_IASECCControler::performIASECC(&s.card, &s.params), 0);
    EXPECT_EQ(toHex(s.card.selected.at(0)), "3F005015");
}

// Values a card must not get away with: outside 1 < y < p - 1, or outside
// the subgroup of order q.
TEST(IasEcc, CardPublicValueIsChecked)
{
    // Serves only for p and q. Every DhCard uses the same group, so values made from this one fit
    // the fresh sessions below.
    Session probe;
    Bytes pMinus1 = probe.card.p;
    // p is odd, so its last byte can lose 1 without a borrow. p + 1 goes through a BIGNUM because
    // p ends in FF bytes and the carry has to travel.
    pMinus1.back() -= 1;
    BIGNUM* big = BN_bin2bn(probe.card.p.data(), static_cast<int>(probe.card.p.size()), nullptr);
    BN_add_word(big, 1);
    const Bytes pPlus1 = bnBytes(big);
    BN_free(big);
    // A quadratic non-residue lies outside the subgroup of a safe prime.
    Bytes outside;
    // Looks for a small value that is refused with q but accepted without it, so that only the
    // subgroup check can be the reason. The search starts at 3 because 2 generates the subgroup.
    for (uint8_t h = 3; h < 50 && outside.empty(); ++h) {
        if (!MW_IASECC::isAcceptablePublicValue({h}, probe.card.p, &probe.card.q) &&
            MW_IASECC::isAcceptablePublicValue({h}, probe.card.p, nullptr))
            outside = {h};
    }
    ASSERT_FALSE(outside.empty());
    struct {
        const char* name;
        Bytes y;
    } cases[] = {
        {"zero", {0x00}},    {"one", {0x01}},   {"p - 1", pMinus1},
        {"p", probe.card.p}, {"p + 1", pPlus1}, {"outside the subgroup", outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        // Only the value sent is swapped; the card's private key stays as it was. The agreement
        // has to stop at the check and leave no session behind.
        s.card.cardPublic = c.y;
        EXPECT_EQ(MW_IASECCControler::performIASECC(&s.card, &s.params), MW_IASECC_ERROR_FAILED);
        EXPECT_FALSE(s.params.hasSession());
    }
    // The counterpart to the cases above: a genuine public value passes with the same p and q.
    EXPECT_TRUE(MW_IASECC::isAcceptablePublicValue(probe.card.cardPublic, probe.card.p, &probe.card.q));
}

TEST(IasEcc, StatusWordsAndAnswers)
{
    // index picks the answer to replace: 0 for MSE SET, 1 for GET DATA. The first two rows show
    // that 63 C2 and 63 01 on the MSE do not stop the agreement; the last row announces 260 bytes
    // in A6 but ends after the inner header.
    struct {
        const char* name;
        size_t index;
        std::string answer;
        int expected;
    } cases[] = {
        {"MSE 63 C2", 0, "63C2", 0},
        {"MSE 63 01", 0, "6301", 0},
        {"MSE 63 00", 0, "6300", MW_IASECC_ERROR_FAILED},
        {"MSE 63 10", 0, "6310", MW_IASECC_ERROR_FAILED},
        {"MSE 6A 80", 0, "6A80", MW_IASECC_ERROR_FAILED},
        {"GET DATA 6A 88", 1, "6A88", MW_IASECC_ERROR_FAILED},
        {"91 outside A6", 1, "910201029000", MW_IASECC_ERROR_FAILED},
        {"cut short", 1, "A6820104918201009000", MW_IASECC_ERROR_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        const std::string answer = c.answer;
        const size_t index = c.index;
        s.card.tamper = [answer, index](size_t i, Bytes& a) {
            if (i == index) a = hex(answer);
        };
        EXPECT_EQ(MW_IASECCControler::performIASECC(&s.card, &s.params), c.expected);
        // A session must exist exactly when the agreement succeeded, so a failure may not leave
        // keys behind.
        EXPECT_EQ(s.params.hasSession(), c.expected == 0);
    }
}

TEST(IasEcc, ArgumentsAndRestore)
{
    Session s;
    EXPECT_EQ(MW_IASECCControler::performIASECC(static_cast<MW_IASECCCardAccess*>(nullptr), &s.params),
              MW_IASECC_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(MW_IASECCControler::performIASECC(&s.card, nullptr), MW_IASECC_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(MW_IASECCControler::restoreIASECC(static_cast<MW_IASECCCardAccess*>(nullptr), &s.params),
              MW_IASECC_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(MW_IASECCControler::restoreIASECC(&s.card, nullptr), MW_IASECC_ERROR_INVALID_ARGUMENT);
    // Bad arguments are refused before any command reaches the card.
    EXPECT_TRUE(s.card.sent.empty());

    // Restoring tears the connection down and then performs it again. When the teardown fails,
    // performSecureConnection is not called, so performs stays at 1.
    EXPECT_EQ(MW_IASECCControler::restoreIASECC(&s.card, &s.params), 0);
    EXPECT_EQ(s.card.performs, 1);
    s.card.destroyResult = -1901;
    EXPECT_EQ(MW_IASECCControler::restoreIASECC(&s.card, &s.params), MW_IASECC_ERROR_FAILED);
    EXPECT_EQ(s.card.performs, 1);
}

}  // namespace
