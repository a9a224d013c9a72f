// Drives the ChipDoc command set against a card reached through a raw transmit function
// (the virtual card in-process, or a reader of pcscd), and the scenarios that both kinds of
// test run. Signatures and public keys are checked with the openssl command line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "CardController/Card/card_NXP_P60_chipdoc_2_0.h"
#include "cardcmd_util.h"

using Transmit = std::function<ByteVec(const ByteVec&)>;

class CardSession {
public:
    explicit CardSession(Transmit transmit) : transmit_(std::move(transmit)) {}

    MW_Card_NXP_P60_ChipDoc_2_0 set;

    // Sends the command, fetches the rest of a 61xx answer, stores the answer in the APDU
    // and returns the command set's card code for it.
    int send(MW_APDU& apdu, MW_Card::operation op)
    {
        ByteVec answer = transmit_(apdu.getAPDU_vector().toVector());
        ByteVec data;
        while (answer.size() >= 2) {
            data.insert(data.end(), answer.begin(), answer.end() - 2);
            if (answer[answer.size() - 2] != 0x61) break;
            MW_APDU more;
            set.getResponse(more, answer.back());
            answer = transmit_(more.getAPDU_vector().toVector());
        }
        if (answer.size() < 2) return -1000;  // no answer
        data.push_back(answer[answer.size() - 2]);
        data.push_back(answer[answer.size() - 1]);
        apdu.clearResponseData();
        apdu.setSW1(0);
        apdu.setSW2(0);
        if (!apdu.setResponseAPDU_vector(SecureVector<unsigned char>(data))) return -1000;
        return set.checkSW(op, apdu);
    }

    unsigned short sw(const MW_APDU& apdu) const { return static_cast<unsigned short>((apdu.SW1 << 8) | apdu.SW2); }

    // Builds with `build` (which must succeed) and sends.
    int run(const std::function<int(MW_APDU&)>& build, MW_Card::operation op, MW_APDU* out = nullptr)
    {
        MW_APDU apdu;
        const int rc = build(apdu);
        EXPECT_EQ(rc, 0) << "building the command failed";
        if (rc != 0) return rc;
        const int result = send(apdu, op);
        if (out) *out = apdu;
        return result;
    }

private:
    Transmit transmit_;
};

// ---- helpers ----

inline ByteVec sha256(const ByteVec& data)
{
    ByteVec out(32);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

inline ByteVec digestInfoSha256(const ByteVec& digest)
{
    ByteVec di = hexBytes("3031300D060960864801650304020105000420");
    di.insert(di.end(), digest.begin(), digest.end());
    return di;
}

inline const char* curveName(MW_Card::key_type t)
{
    static const char* names[] = {"rsa",
                                  "secp224r1",
                                  "prime256v1",
                                  "secp384r1",
                                  "secp521r1",
                                  "brainpoolP224r1",
                                  "brainpoolP256r1",
                                  "brainpoolP320r1",
                                  "brainpoolP384r1",
                                  "brainpoolP512r1"};
    return names[t];
}

inline unsigned long curveBits(MW_Card::key_type t)
{
    static const unsigned long bits[] = {0, 224, 256, 384, 521, 224, 256, 320, 384, 512};
    return bits[t];
}

const ByteVec kUserPin = {'1', '2', '3', '4', '5', '6'};
const ByteVec kPuk = {'1', '2', '3', '4', '5', '6', '7', '8'};
constexpr unsigned char kUserPinRef = 0x01;
constexpr unsigned char kPukRef = 0x02;

// `openssl pkey` must accept the DER public key; returns its text form.
inline std::string checkPublicKeyWithOpenssl(const TempDir& dir, const ByteVec& spki)
{
    writeFile(dir.file("pub.der"), spki);
    std::string text;
    EXPECT_EQ(runCommand("openssl pkey -pubin -inform DER -in " + dir.file("pub.der") + " -text -noout", &text), 0)
        << text;
    return text;
}

// `openssl pkeyutl -verify` of a signature over SHA-256 of `message`.
inline bool verifyWithOpenssl(const TempDir& dir, const ByteVec& spki, const ByteVec& message, const ByteVec& sig,
                              bool rsa)
{
    writeFile(dir.file("pub.der"), spki);
    writeFile(dir.file("digest.bin"), sha256(message));
    writeFile(dir.file("sig.bin"), sig);
    std::string out;
    const std::string cmd = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + dir.file("pub.der") + " -in " +
                            dir.file("digest.bin") + " -sigfile " + dir.file("sig.bin") +
                            (rsa ? " -pkeyopt digest:sha256" : "");
    const int rc = runCommand(cmd, &out);
    return rc == 0 && out.find("Signature Verified Successfully") != std::string::npos;
}

// ---- scenarios ----

// Creates the key objects, generates the pair on the card, reads the public key back as a
// SubjectPublicKeyInfo and signs SHA-256 of a message with it; openssl checks both.
inline void generateAndSign(CardSession& s, MW_Card::key_type type, unsigned long bits, unsigned char ref)
{
    SCOPED_TRACE(curveName(type));
    auto& set = s.set;
    ASSERT_EQ(s.run([&](MW_APDU& a) { return set.createPrivateKey(a, ref, 3, bits, type, 7, 0, 0); }, MW_Card::OP_SDO),
              0);
    ASSERT_EQ(s.run([&](MW_APDU& a) { return set.createPublicKey(a, ref, 3, bits, type, 7, 0, 0); }, MW_Card::OP_SDO),
              0);
    ASSERT_EQ(s.run([&](MW_APDU& a) { return set.existKey(a, ref, type, true); }, MW_Card::OP_SDO), 0);
    ASSERT_EQ(s.run([&](MW_APDU& a) { return set.generateKeyPair(a, ref, type, bits); }, MW_Card::OP_SDO), 0);

    MW_APDU answer;
    ASSERT_EQ(
        s.run([&](MW_APDU& a) { return set.getPublicKey(a, ref, type); }, MW_Card::OP_GET_SDO_PUBLIC_KEY, &answer), 0);
    const bool rsa = type == MW_Card::KEY_TYPE_RSA;
    const ByteVec spki = rsa ? MW_Card_NXP_P60_ChipDoc_2_0::convertPubKeyRSA(answer)
                             : MW_Card_NXP_P60_ChipDoc_2_0::convertPubKeyEC(answer);
    ASSERT_FALSE(spki.empty());

    TempDir dir;
    const std::string text = checkPublicKeyWithOpenssl(dir, spki);
    if (rsa)
        EXPECT_NE(text.find("(" + std::to_string(bits) + " bit)"), std::string::npos) << text;
    else
        EXPECT_NE(text.find(curveName(type)), std::string::npos) << text;

    ASSERT_EQ(s.run([&](MW_APDU& a) { return set.verifyPassword(a, kUserPinRef, kUserPin); }, MW_Card::OP_VERIFY), 0);
    const unsigned char refs[2] = {ref, static_cast<unsigned char>(rsa ? 0x8A : 0xCC)};
    ASSERT_EQ(s.run(
                  [&](MW_APDU& a) {
                      return set.manageSecurityEnvironment(a, MW_Card::SE_SET, MW_Card::TEMPLATE_DST, 4, refs);
                  },
                  MW_Card::OP_MSE),
              0);
    const ByteVec message = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    const ByteVec toSign = rsa ? digestInfoSha256(sha256(message)) : sha256(message);
    MW_APDU signature;
    ASSERT_EQ(s.run([&](MW_APDU& a) { return set.signatureData(a, toSign, bits); }, MW_Card::OP_PSO, &signature), 0);
    EXPECT_TRUE(verifyWithOpenssl(dir, spki, message, signature.responseData.toVector(), rsa));
    ASSERT_EQ(s.run([&](MW_APDU& a) { return set.logoutPassword(a, kUserPinRef); }, MW_Card::OP_LOGOUT), 0);
}

// Counts the wrong tries down to a blocked PIN, then unblocks it with the PUK.
inline void blockAndUnblockPin(CardSession& s)
{
    auto& set = s.set;
    const ByteVec wrong = {'0', '0', '0', '0', '0', '0'};
    for (unsigned char left : {2, 1, 0}) {
        MW_APDU apdu;
        EXPECT_EQ(
            s.run([&](MW_APDU& a) { return set.verifyPassword(a, kUserPinRef, wrong); }, MW_Card::OP_VERIFY, &apdu),
            MW_CARD_ERROR_UNKNOWN_SW);
        EXPECT_EQ(s.sw(apdu), 0x63C0 | left);
    }
    // Blocked: even the right PIN is refused, and so is the state query.
    EXPECT_EQ(s.run([&](MW_APDU& a) { return set.verifyPassword(a, kUserPinRef, kUserPin); }, MW_Card::OP_VERIFY),
              MW_CARD_ERROR_AUTH_METHOD_BLOCKED);
    EXPECT_EQ(s.run([&](MW_APDU& a) { return set.existPIN(a, kUserPinRef); }, MW_Card::OP_VERIFY),
              MW_CARD_ERROR_AUTH_METHOD_BLOCKED);

    // Unblocking needs the PUK.
    const ByteVec fresh = {'6', '5', '4', '3', '2', '1'};
    EXPECT_EQ(
        s.run([&](MW_APDU& a) { return set.unblockPassword(a, kUserPinRef, fresh, true, kPuk); }, MW_Card::OP_UNBLOCK),
        MW_CARD_ERROR_SECURITY_STATUS);
    ASSERT_EQ(s.run([&](MW_APDU& a) { return set.verifyPassword(a, kPukRef, kPuk); }, MW_Card::OP_VERIFY), 0);
    ASSERT_EQ(
        s.run([&](MW_APDU& a) { return set.unblockPassword(a, kUserPinRef, fresh, true, kPuk); }, MW_Card::OP_UNBLOCK),
        0);
    EXPECT_EQ(s.run([&](MW_APDU& a) { return set.verifyPassword(a, kUserPinRef, fresh); }, MW_Card::OP_VERIFY), 0);

    // Back to the original PIN through CHANGE REFERENCE DATA.
    bool oldEmpty = true;
    EXPECT_EQ(s.run([&](MW_APDU& a) { return set.changePassword(a, kUserPinRef, fresh, kUserPin, oldEmpty); },
                    MW_Card::OP_CHANGE),
              0);
    EXPECT_EQ(s.run([&](MW_APDU& a) { return set.logoutPassword(a, kUserPinRef); }, MW_Card::OP_LOGOUT), 0);
    EXPECT_EQ(s.run([&](MW_APDU& a) { return set.logoutPassword(a, kPukRef); }, MW_Card::OP_LOGOUT), 0);
    MW_APDU state;
    EXPECT_EQ(s.run([&](MW_APDU& a) { return set.existPIN(a, kUserPinRef); }, MW_Card::OP_VERIFY, &state),
              MW_CARD_ERROR_UNKNOWN_SW);
    EXPECT_EQ(s.sw(state), 0x63C3);
    EXPECT_EQ(s.run([&](MW_APDU& a) { return set.verifyPassword(a, kUserPinRef, kUserPin); }, MW_Card::OP_VERIFY), 0);
    EXPECT_EQ(s.run([&](MW_APDU& a) { return set.logoutPassword(a, kUserPinRef); }, MW_Card::OP_LOGOUT), 0);
}
