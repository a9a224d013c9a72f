// The ZARN card models of the virtual card, driven in-process with raw APDUs through the
// OpenPACE terminal side; public keys and signatures are checked with the openssl CLI.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "paceterminal.h"
#include "zarn_testutil.h"
#include "zarn.h"

using vcard::answerData;
using vcard::Bytes;
using vcard::hex;
using vcard::statusWord;
using vcard::tlv;
using vcard::toHex;
using vcard::VirtualCard;
using vcard::zarn::PaceTerminal;
using namespace zarntest;

namespace {

const char* const kModels[] = {"KELVANOR_SARV_II", "KELVANOR_TOVU", "KELVANOR_TOVU_CL"};

// A ZARN card of one model and the OpenPACE terminal that talks to it in-process.
struct Card {
    explicit Card(const std::string& model, vcard::zarn::Config config = {})
        : card(model),
          zarn(vcard::zarn::install(card, config)),
          terminal([this](const Bytes& c) { return card.transmit(c); })
    {
    }
    uint16_t open() { return terminal.establish(zarn->config().can); }
    uint16_t sw(const Bytes& plain) { return statusWord(terminal.send(plain)); }
    uint16_t sw(const Bytes& header, const Bytes& data) { return sw(apdu(header, data)); }
    // SELECT of the signature application by its AID, then of a key DF.
    void selectKeyDf(uint16_t df)
    {
        ASSERT_EQ(sw(cat({hex("00A4040C0A"), vcard::zarn::sscdAid()})), 0x9000);
        ASSERT_EQ(sw({0x00, 0xA4, 0x01, 0x0C, 0x02, static_cast<uint8_t>(df >> 8), static_cast<uint8_t>(df)}), 0x9000);
    }
    VirtualCard card;
    std::shared_ptr<vcard::zarn::ZarnCard> zarn;
    PaceTerminal terminal;
};

struct KeyKind {
    const char* name;
    int nid;  // 0: RSA
    size_t bits;
};

}  // namespace

// PACE with the CAN on every model: the CAN file is readable in plain on the contact models
// and never on the contactless one; after PACE every command must come protected.
TEST(ZarnCard, PaceWithTheCanAndSecureMessagingOnEveryModel)
{
    for (const char* model : kModels) {
        SCOPED_TRACE(model);
        Card c(model);
        const bool contactless = std::string(model) == "KELVANOR_TOVU_CL";
        EXPECT_EQ(c.card.atr(), VirtualCard::modelAtr(model));

        // Before PACE: MF files in plain, nothing else.
        EXPECT_EQ(statusWord(c.terminal.sendPlain(hex("00A4000C"))), 0x9000);
        EXPECT_EQ(toHex(c.terminal.sendPlain(hex("00A4020C022F03"))), "9000");
        EXPECT_EQ(toHex(c.terminal.sendPlain(hex("00B0000000"))), "80084B560000000000019000");
        c.terminal.sendPlain(hex("00A4020C022F02"));
        const Bytes can = c.terminal.sendPlain(hex("00B0000000"));
        EXPECT_EQ(toHex(can), contactless ? "6982" : "8006" + toHex(ascii("123456")) + "9000");
        EXPECT_EQ(toHex(c.terminal.sendPlain(verifyApdu(vcard::zarn::PIN_AUTH, "1234"))), "6982");
        EXPECT_EQ(toHex(c.terminal.sendPlain(cat({hex("00A4040C0A"), vcard::zarn::sscdAid()}))), "9000");
        EXPECT_EQ(toHex(c.terminal.sendPlain(hex("00A4020C025032"))), "9000");
        EXPECT_EQ(toHex(c.terminal.sendPlain(hex("00B0000000"))), "6982") << "TokenInfo only under secure messaging";

        // A wrong CAN is refused at mutual authentication; the right one opens the channel.
        EXPECT_EQ(c.terminal.establish("654321"), 0x6300);
        EXPECT_EQ(c.zarn->paceRefusals(), 1);
        ASSERT_EQ(c.open(), 0x9000);
        EXPECT_TRUE(c.zarn->sessionOpen());

        // Under secure messaging: the application by its AID, then TokenInfo.
        EXPECT_EQ(c.sw(cat({hex("00A4040C0A"), vcard::zarn::sscdAid()})), 0x9000);
        EXPECT_EQ(c.sw(hex("00A4020C025032")), 0x9000);
        const Bytes info = c.terminal.send(hex("00B0000000"));
        EXPECT_EQ(statusWord(info), 0x9000);
        EXPECT_NE(toHex(info).find(toHex(ascii("ZARN KELVANOR"))), std::string::npos);
        // The CAN file under the channel: readable on the contact models only.
        EXPECT_EQ(c.sw(hex("00A4000C")), 0x9000);
        EXPECT_EQ(c.sw(hex("00A4020C022F02")), 0x9000);
        EXPECT_EQ(c.sw(hex("00B0000000")), contactless ? 0x6982 : 0x9000);

        // A plain command ends the session: a PIN command in clear is refused, and the next
        // protected command finds no session. A plain SELECT is answered (it ends the session
        // too) and the PIN verified before is forgotten.
        EXPECT_EQ(toHex(c.terminal.sendPlain(verifyApdu(vcard::zarn::PIN_AUTH, "1234"))), "6982");
        EXPECT_FALSE(c.zarn->sessionOpen());
        EXPECT_EQ(toHex(c.terminal.send(hex("00200081"))), "6988");
        ASSERT_EQ(c.open(), 0x9000);
        EXPECT_EQ(c.sw(verifyApdu(vcard::zarn::PIN_AUTH, "1234")), 0x9000);
        EXPECT_EQ(toHex(c.terminal.sendPlain(cat({hex("00A4040C0A"), vcard::zarn::rootDfName()}))), "9000");
        EXPECT_FALSE(c.zarn->sessionOpen());
        ASSERT_EQ(c.open(), 0x9000);
        EXPECT_EQ(toHex(c.terminal.send(hex("00200081"))), "63C3");
    }
}

// A broken MAC, a reset of the card and a protected command without a session are refused
// with 69 88; PINs verified before are forgotten with the session.
TEST(ZarnCard, SessionEndsOnBadMacAndOnReset)
{
    Card c("KELVANOR_TOVU");
    ASSERT_EQ(c.open(), 0x9000);
    ASSERT_EQ(c.sw(verifyApdu(vcard::zarn::PIN_AUTH, "1234")), 0x9000);
    EXPECT_TRUE(c.zarn->objects().verified(vcard::zarn::PIN_AUTH));

    EXPECT_EQ(toHex(c.card.transmit(hex("0C2000810A8E08"
                                        "0102030405060708"))),
              "6988");
    EXPECT_FALSE(c.zarn->sessionOpen());
    EXPECT_FALSE(c.zarn->objects().verified(vcard::zarn::PIN_AUTH));

    ASSERT_EQ(c.open(), 0x9000);
    ASSERT_EQ(c.sw(verifyApdu(vcard::zarn::PIN_AUTH, "1234")), 0x9000);
    c.card.reset();
    EXPECT_EQ(toHex(c.terminal.send(hex("00200081"))), "6988");
    ASSERT_EQ(c.open(), 0x9000);
    EXPECT_EQ(toHex(c.terminal.send(hex("00200081"))), "63C3") << "not verified after the reset";
}

// VERIFY with counters and blocking, logout, CHANGE, unblock with the PUK.
TEST(ZarnCard, PinCountersBlockingChangeAndUnblock)
{
    Card c("KELVANOR_SARV_II");
    ASSERT_EQ(c.open(), 0x9000);
    const uint8_t pin = vcard::zarn::PIN_NON_QUALIFIED;
    struct Step {
        Bytes command;
        const char* answer;
    } steps[] = {
        {hex("00200083"), "63C3"},
        {verifyApdu(pin, "2345"), "9000"},
        {hex("00200083"), "9000"},
        {hex("0020FF83"), "9000"},
        {hex("00200083"), "63C3"},
        {verifyApdu(pin, "9999"), "63C2"},
        {verifyApdu(pin, "9999"), "63C1"},
        {verifyApdu(pin, "9999"), "63C0"},
        {verifyApdu(pin, "2345"), "6983"},
        {apdu(hex("002C0283"), ascii("5555")), "6982"},
        {verifyApdu(vcard::zarn::PUK, "12345678"), "9000"},
        {cat({hex("002C028304"), ascii("5555")}), "9000"},
        {hex("0020FF94"), "9000"},
        {verifyApdu(pin, "5555"), "9000"},
        {cat({hex("0024008308"), ascii("5555"), ascii("6666")}), "9000"},
        {verifyApdu(pin, "6666"), "9000"},
        {verifyApdu(vcard::zarn::PIN_ADMIN, "87654321"), "9000"},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": " + toHex(s.command));
        EXPECT_EQ(toHex(c.terminal.send(s.command)), s.answer);
    }
    EXPECT_EQ(c.zarn->objects().triesLeft(pin), 3);
}

// A new card: the user PINs do not exist until CREATE of the PIN object, which needs the
// activation PIN verified.
TEST(ZarnCard, ActivationByCreateOfThePinObject)
{
    vcard::zarn::Config config;
    config.activated = false;
    Card c("KELVANOR_TOVU_CL", config);
    ASSERT_EQ(c.open(), 0x9000);
    // The PIN SDO as the command set builds it: tries 3, minimum 4, maximum 8, PIN "4711".
    const Bytes rules = tlv(0xA1, cat({tlv(0x8C, hex("E0D3C2")), tlv(0x9C, hex("E0D3C2"))}));
    const Bytes header = tlv(0xA0, cat({rules, tlv(0x9A, {3}), tlv(0x9B, {3}), tlv(0x80, {0x00, 0x04})}));
    const Bytes pinData = tlv(hex("7F41"), cat({tlv(0x80, {8}), tlv(0x81, {4}), tlv(0x82, ascii("4711"))}));
    const Bytes create = apdu(hex("00E18101"), tlv(0x70, cat({header, pinData})));
    struct Step {
        Bytes command;
        const char* answer;
    } steps[] = {
        {hex("00200081"), "6A88"},
        {hex("00200082"), "63C3"},
        {create, "6982"},
        {verifyApdu(vcard::zarn::PIN_ACTIVATION, "000000"), "63C2"},
        {verifyApdu(vcard::zarn::PIN_ACTIVATION, "112233"), "9000"},
        {create, "9000"},
        {create, "6A89"},
        {hex("0020FF81"), "9000"},
        {hex("00200081"), "63C3"},
        {verifyApdu(vcard::zarn::PIN_AUTH, "4711"), "9000"},
        {hex("00200083"), "6A88"},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + ": " + toHex(steps[i].command));
        EXPECT_EQ(toHex(c.terminal.send(steps[i].command)), steps[i].answer);
    }
}

// On-card generation for RSA 2048 and the nine curves; the public key read back with GET
// DATA is checked with `openssl pkey`, the signature made after VERIFY with `openssl pkeyutl`;
// then the key objects are deleted.
TEST(ZarnCard, GenerationSignatureAndDeletion)
{
    const KeyKind kinds[] = {
        {"RSA 2048", 0, 2048},
        {"secp224r1", NID_secp224r1, 224},
        {"prime256v1", NID_X9_62_prime256v1, 256},
        {"secp384r1", NID_secp384r1, 384},
        {"secp521r1", NID_secp521r1, 521},
        {"brainpoolP224r1", NID_brainpoolP224r1, 224},
        {"brainpoolP256r1", NID_brainpoolP256r1, 256},
        {"brainpoolP320r1", NID_brainpoolP320r1, 320},
        {"brainpoolP384r1", NID_brainpoolP384r1, 384},
        {"brainpoolP512r1", NID_brainpoolP512r1, 512},
    };
    TempDir dir;
    Card c("KELVANOR_TOVU");
    ASSERT_EQ(c.open(), 0x9000);
    const Bytes hash = sha256(ascii("the first end-to-end signature"));
    const Send send = [&](const Bytes& command) { return c.terminal.send(command); };
    for (const KeyKind& k : kinds) {
        SCOPED_TRACE(k.name);
        const bool rsa = k.nid == 0;
        const uint8_t priv = rsa ? 0x90 : 0x92, pub = rsa ? 0xA0 : 0xA2, ref = 0x02;  // "Non-Qualified"
        c.selectKeyDf(0xDF1A);
        const Bytes probe = cat({hex("00CB3FFF0A4D087006BF"), {priv, ref}, hex("02A08000")});
        EXPECT_EQ(toHex(c.terminal.send(probe)), "6A88");
        const Bytes der = generateKeyPair(send, ref, 5, k.nid, k.bits);
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(statusWord(c.terminal.send(probe)), 0x9000);

        // Signature: refused before VERIFY and with another container's PIN, made after it.
        ASSERT_EQ(c.sw(mseSign(k.nid, ref)), 0x9000);
        const Bytes pso = psoSign(k.nid, hash);
        EXPECT_EQ(toHex(c.terminal.send(pso)), "6982");
        ASSERT_EQ(c.sw(verifyApdu(vcard::zarn::PIN_AUTH, "1234")), 0x9000);
        EXPECT_EQ(toHex(c.terminal.send(pso)), "6982");
        ASSERT_EQ(c.sw(verifyApdu(vcard::zarn::PIN_NON_QUALIFIED, "2345")), 0x9000);
        const Bytes signature = c.terminal.send(pso);
        ASSERT_EQ(statusWord(signature), 0x9000);
        EXPECT_TRUE(opensslAccepts(dir, der, hash, answerData(signature), k.nid));

        // Deletion of both objects; a second deletion finds nothing.
        EXPECT_EQ(c.sw({0x80, 0xE5, priv, ref}), 0x9000);
        EXPECT_EQ(c.sw({0x80, 0xE5, pub, ref}), 0x9000);
        EXPECT_EQ(c.sw({0x80, 0xE5, priv, ref}), 0x6A88);
        EXPECT_EQ(toHex(c.terminal.send(probe)), "6A88");
        EXPECT_EQ(c.sw(hex("0020FF83")), 0x9000);
        EXPECT_EQ(c.sw(hex("0020FF81")), 0x9000);
    }
}

// Import as the controller writes a key: CREATE with the components, then one PUT DATA per
// RSA CRT component (the last one chained in two protected pieces); a key reference of
// another key DF is not found there; PSS through raw RSA.
TEST(ZarnCard, ImportWithPutDataPerComponentAndPss)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    ASSERT_NE(key, nullptr);
    auto param = [&](const char* name) {
        BIGNUM* b = nullptr;
        EVP_PKEY_get_bn_param(key, name, &b);
        Bytes out = bnBytes(b);
        BN_clear_free(b);
        return out;
    };
    const Bytes p = param(OSSL_PKEY_PARAM_RSA_FACTOR1), q = param(OSSL_PKEY_PARAM_RSA_FACTOR2),
                dp = param(OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = param(OSSL_PKEY_PARAM_RSA_EXPONENT2),
                qinv = param(OSSL_PKEY_PARAM_RSA_COEFFICIENT1), n = param(OSSL_PKEY_PARAM_RSA_N),
                e = param(OSSL_PKEY_PARAM_RSA_E);
    Card c("KELVANOR_TOVU");
    ASSERT_EQ(c.open(), 0x9000);
    c.selectKeyDf(0xDF0A);
    auto send = [&](const Bytes& header, const Bytes& data) { return c.sw(header, data); };
    EXPECT_EQ(send(hex("00E19202"), keyTemplate(true, 3, 256, NID_X9_62_prime256v1)), 0x6A88)
        << "reference 2 belongs to DF 1A";
    const Bytes crt = cat({tlv(0x92, p), tlv(0x93, q), tlv(0x94, qinv), tlv(0x95, dp), tlv(0x96, dq)});
    ASSERT_EQ(send(hex("00E19001"), keyTemplate(true, 3, 2048, 0, crt)), 0x9000);
    ASSERT_EQ(send(hex("00E1A001"), keyTemplate(false, 3, 2048, 0, cat({tlv(0x81, n), tlv(0x82, e)}))), 0x9000);
    const uint8_t tags[] = {0x92, 0x93, 0x94, 0x95};
    const Bytes* values[] = {&p, &q, &qinv, &dp};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(send(hex("00DB3FFF"), tlv(0x70, tlv(hex("BF9001"), tlv(hex("7F48"), tlv(tags[i], *values[i]))))),
                  0x9000);
    }
    const Bytes last = tlv(0x70, tlv(hex("BF9001"), tlv(hex("7F48"), tlv(0x96, dq))));
    const size_t half = last.size() / 2;
    ASSERT_EQ(send(hex("10DB3FFF"), Bytes(last.begin(), last.begin() + static_cast<long>(half))), 0x9000);
    ASSERT_EQ(send(hex("00DB3FFF"), Bytes(last.begin() + static_cast<long>(half), last.end())), 0x9000);

    // PSS: the host encodes EMSA-PSS, the card applies the raw key (algorithm 8C).
    const Bytes hash = sha256(ascii("pss over raw RSA"));
    const Bytes em = emsaPss(hash, 256);
    ASSERT_EQ(c.sw(hex("002241B60680018C840181")), 0x9000);
    ASSERT_EQ(c.sw(verifyApdu(vcard::zarn::PIN_AUTH, "1234")), 0x9000);
    const Bytes signature = c.terminal.send(cat({hex("002A9E9A000100"), em, hex("0000")}));
    ASSERT_EQ(statusWord(signature), 0x9000);
    ASSERT_EQ(answerData(signature).size(), 256u);

    TempDir dir;
    unsigned char* der = nullptr;
    const int derLen = i2d_PUBKEY(key, &der);
    const std::string pubFile = dir.file("pub.der", Bytes(der, der + derLen));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    EXPECT_EQ(openssl("pkeyutl -verify -pubin -keyform DER -inkey " + pubFile + " -in " + dir.file("h", hash) +
                      " -sigfile " + dir.file("s", answerData(signature)) +
                      " -pkeyopt rsa_padding_mode:pss -pkeyopt digest:sha256 -pkeyopt rsa_pss_saltlen:32"),
              0);
}

// The card's PKCS#15 structure is the image the controller holds built in: EF.DIR in the MF
// (plain), ODF, AODF, DODF and SKDF in the signature application (protected).
TEST(ZarnCard, Pkcs15StructureMatchesTheBuiltInImage)
{
    Card c("KELVANOR_TOVU");
    const std::string dir =
        "61384F0AA000000167455349474050045353434451 0AA0004B454C5F53534344"
        "7318060406022B1E3004040250 31A004040250 32A10404025033";
    EXPECT_EQ(toHex(c.terminal.sendPlain(hex("00A4020C022F00"))), "9000");
    EXPECT_EQ(toHex(c.terminal.sendPlain(hex("00B0000000"))), toHex(hex(dir)) + "9000");
    ASSERT_EQ(c.open(), 0x9000);
    ASSERT_EQ(c.sw(cat({hex("00A4040C0A"), vcard::zarn::sscdDfName()})), 0x9000);
    auto read = [&](const char* fid) {
        EXPECT_EQ(c.sw(cat({hex("00A4020C02"), hex(fid)})), 0x9000);
        const Bytes r = c.terminal.send(hex("00B00000000000"));
        EXPECT_EQ(statusWord(r), 0x9000);
        return answerData(r);
    };
    const Bytes odf = read("5031");
    EXPECT_EQ(odf.size(), 165u);
    EXPECT_EQ(toHex(Bytes(odf.begin(), odf.begin() + 31)),
              toHex(hex("A00D300B0402520102010080020200 A10E300C040252010202020080020200")));
    EXPECT_EQ(toHex(Bytes(odf.end() - 24, odf.end())), "A806300404025101A706300404025102A306300404025103");
    const Bytes aodf = read("5101");
    ASSERT_EQ(aodf.size(), 441u);
    auto entries = vcard::parseTlvs(aodf);
    ASSERT_TRUE(entries);
    std::vector<size_t> lengths;
    for (const auto& e : *entries) lengths.push_back(e.value.size());
    EXPECT_EQ(lengths, (std::vector<size_t>{0x4D, 0x55, 0x55, 0x5E, 0x5A}));
    EXPECT_EQ(toHex(Bytes(aodf.begin(), aodf.begin() + 18)), toHex(hex("304D 3009 0C0350554B 03020680 3003040101")));
    EXPECT_TRUE(read("5102").empty());
    EXPECT_EQ(toHex(read("5103")),
              toHex(cat({hex("3040 3019 0C13"), ascii("Admin Symmetric Key"), hex("03020680 301B 040E"),
                         ascii("KelAdminAES256"), hex("030306CC00 010100 02010D A106300430020400")})));
}

// The PACE parameters and secrets come from the KELVANOR_VCARD_ZARN text form.
TEST(ZarnCard, SettingsFromText)
{
    for (const char* text : {"cipher=4,domain=12,can=999888", "cipher=1,domain=10,can=424242,new=1"}) {
        SCOPED_TRACE(text);
        const vcard::zarn::Config config = vcard::zarn::configFromText(text);
        Card c("KELVANOR_TOVU", config);
        EXPECT_EQ(c.terminal.establish("123456"), 0x6300);
        ASSERT_EQ(c.open(), 0x9000);
        EXPECT_EQ(toHex(c.terminal.send(hex("00200081"))), config.activated ? "63C3" : "6A88");
    }
    EXPECT_THROW(vcard::zarn::configFromText("cipher=2,colour=red"), std::invalid_argument);
    VirtualCard generic("GENERIC");
    EXPECT_THROW(vcard::zarn::install(generic), std::invalid_argument);
}
