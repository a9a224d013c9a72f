// The virtual KELVANOR_SARV card driven in-process with raw APDUs through the host side of
// sarv_testhost.h.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <iterator>

#include "sarv_testhost.h"

using namespace sarvtest;
using vcard::toHex;

namespace {
// Members initialise in declaration order, whatever the constructor's list says: card has to stay
// first, since install() and Host both take it by reference. The handler goes on the card before
// the host sends its first command.
struct Fixture {
    explicit Fixture(const vcard::sarv::Config& config = {}) : sarv(vcard::sarv::install(card, config)), host(card) {}
    vcard::VirtualCard card{"KELVANOR_SARV"};
    std::shared_ptr<vcard::sarv::SarvCard> sarv;
    Host host;
    // Captures this, so it is only valid while the fixture stays where it was built; a copied
    // Fixture would still send through the first one's host and counter.
    Send send = [this](const Bytes& c) { return host.send(c); };
};

}  // namespace

TEST(SarvCard, KeyAgreementOpensTheChannelAndEveryCommandAfterItIsProtected)
{
    Fixture f;
    ASSERT_EQ(f.host.agree(), 0x9000);
    EXPECT_TRUE(f.sarv->sessionOpen());
    // The domain comes from the card's own GET DATA answers: 2048 bits of p are 256 bytes, 256
    // bits of q are 32.
    EXPECT_EQ(f.host.domain.p.size(), 256u);
    EXPECT_EQ(f.host.domain.q.size(), 32u);

    // Protected commands are accepted and their answers check.
    ASSERT_EQ(toHex(f.send(selectFile(vcard::sarv::TOKEN_INFO))), "9000");
    const Bytes tokenInfo = f.send(readBinary());
    ASSERT_EQ(statusWord(tokenInfo), 0x9000);
    EXPECT_EQ(at(answerData(tokenInfo), {0x30, 0x80}), ascii("Kelvanor Sarv"));
    EXPECT_EQ(at(answerData(tokenInfo), {0x30, 0x04}), f.sarv->config().serial);
    // Le is 08 because the default serial has eight bytes; a serial of another length in the
    // config needs another Le here.
    EXPECT_EQ(answerData(f.send(hex("00CB7FFF08"))), f.sarv->config().serial);

    // A protected chain: each piece carries its own MAC.
    ASSERT_EQ(toHex(f.send(selectFile(vcard::sarv::DODF))), "9000");
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "9000");
    // CLA 10 marks a piece with more to come, CLA 00 the last one. Both name offset 0, yet the
    // card joins them to 30 03 02 01; taken as two separate writes, the second would overwrite the
    // first and the read below would begin with 02 01.
    EXPECT_EQ(toHex(f.send(apdu(hex("10D60000"), hex("3003")))), "9000");
    EXPECT_EQ(toHex(f.send(apdu(hex("00D60000"), hex("0201")))), "9000");
    EXPECT_EQ(toHex(f.send(readBinary(4))), "300302019000");

    // A command whose MAC is wrong is refused and ends the session.
    Bytes tampered = f.host.protect(readBinary());
    // The protected READ BINARY ends in DO 8E and a single Le byte, so the byte before the last is
    // the end of the MAC. It goes out through the card's transmit, as send() would protect it a
    // second time.
    tampered[tampered.size() - 2] ^= 0x01;
    EXPECT_EQ(toHex(f.card.transmit(tampered)), "6988");
    EXPECT_FALSE(f.sarv->sessionOpen());
    EXPECT_EQ(toHex(f.send(readBinary())), "6988");

    // A plain command after the channel is refused when it needs the channel, and ends it.
    ASSERT_EQ(f.host.agree(), 0x9000);
    EXPECT_EQ(toHex(f.host.plain(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "6982");
    EXPECT_FALSE(f.sarv->sessionOpen());
    EXPECT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "6988");
    // Read from the PIN object itself, because no channel is open at this point to ask with a
    // status VERIFY.
    EXPECT_EQ(f.sarv->objects().triesLeft(vcard::sarv::PIN_REF), 3);

    // A reset ends the session; a new agreement opens the next one.
    ASSERT_EQ(f.host.agree(), 0x9000);
    f.card.reset();
    // The host still holds its keys and counter, so the command is correctly protected; 6988 comes
    // from the card having lost its side of the session.
    EXPECT_EQ(toHex(f.send(readBinary())), "6988");
    ASSERT_EQ(f.host.agree(), 0x9000);
    EXPECT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "9000");
    // Counts the four agreements that succeeded so far, across the reset; the refused ones below
    // come after this check.
    EXPECT_EQ(f.sarv->keyAgreements(), 4);

    // Host values outside the subgroup are refused.
    for (const Bytes& bad : {Bytes{0x01}, Bytes{0x02}}) {
        SCOPED_TRACE(toHex(bad));
        // agree() sends the forced value in place of its own and returns the first refusing status
        // word. 01 would make every shared secret 1; 02 lies between 1 and p - 1, so a range check
        // alone would let it pass.
        EXPECT_EQ(f.host.agree(&bad), 0x6A80);
    }
}

TEST(SarvCard, FilesWithTheirSizesAndAccessRules)
{
    Fixture f;
    struct Case {
        uint16_t fid;
        // 0 leaves the size unchecked for that file.
        size_t size;
        // Pairs of mode and condition in hex. A mode listed twice is met by either condition: 40
        // 13 40 17 lets the PIN or the PUK delete.
        const char* rules;
        bool plainRead;
    };
    // The expectations follow the default Config: 7002 has PIN-only rules because prkdfPinOnly is
    // true, and DC01 has 6 + 3 * 32 = 102 bytes for three history slots. Changed defaults need
    // changes here.
    const Case cases[] = {
        {0x5032, 0, "0100", true},
        {0x7001, 0, "0100", true},
        {0x7002, 2000, "4013101302130100", true},
        {0x7004, 1500, "401340171013021302170100", true},
        {0x7005, 3000, "401340171013021302170100", true},
        {0x7006, 1500, "401340171013021302170100", true},
        {0xDC00, 0, "021302170100", true},
        {0xDC01, 6 + 3 * 32, "0213021701130117", false},
    };
    // The files are selected by identifier below the current DF, so the application has to be
    // selected first. No agreement has run, so this loop sees what the card gives away in plain.
    ASSERT_EQ(toHex(f.host.plain(cat({hex("00A4040C0E"), applicationAid()}))), "9000");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fid);
        const Bytes r = f.host.plain(selectFile(c.fid, true));
        ASSERT_EQ(statusWord(r), 0x9000);
        const Bytes fcp = at(answerData(r), {0x62});
        EXPECT_EQ(at(fcp, {0x83}), Bytes({static_cast<uint8_t>(c.fid >> 8), static_cast<uint8_t>(c.fid)}));
        if (c.size) {
            // Two bytes, high byte first: 2000 is 07 D0.
            EXPECT_EQ(at(fcp, {0x80}), Bytes({static_cast<uint8_t>(c.size >> 8), static_cast<uint8_t>(c.size)}));
        }
        EXPECT_EQ(toHex(at(fcp, {0xA1, 0x8C})), c.rules);
        EXPECT_EQ(statusWord(f.host.plain(readBinary(1))), c.plainRead ? 0x9000 : 0x6982);
    }

    // The PuKDF begins with the domain-parameter entry (key reference 0E).
    ASSERT_EQ(toHex(f.host.plain(selectFile(vcard::sarv::PUKDF))), "9000");
    // 89 bytes are exactly the first entry, two bytes of tag and length plus 57 hex = 87 of value,
    // which keeps the zeros behind it out of the TLV parse.
    const Bytes pukdf = answerData(f.host.plain(readBinary(89)));
    EXPECT_EQ(toHex(Bytes(pukdf.begin(), pukdf.begin() + 4)), "A1573022");
    EXPECT_EQ(at(pukdf, {0xA1, 0x30, 0x0C}), ascii("Generic Domain Parameters"));

    // The PIN digests only under the channel and a verified PIN.
    ASSERT_EQ(f.host.agree(), 0x9000);
    ASSERT_EQ(toHex(f.send(selectFile(vcard::sarv::PIN_HISTORY))), "9000");
    // The file stays selected across the VERIFY below, so the same READ BINARY is refused and then
    // answered, with the PIN as the only difference.
    EXPECT_EQ(toHex(f.send(readBinary())), "6982");
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "9000");
    const Bytes history = f.send(readBinary());
    ASSERT_EQ(statusWord(history), 0x9000);
    ASSERT_EQ(answerData(history).size(), 6u + 3 * 32);
    EXPECT_EQ(answerData(history)[1], 32);
}

TEST(SarvCard, PinTriesBlockUnblockAndActivation)
{
    vcard::sarv::Config config = vcard::sarv::configFromText("new=1,pin=000000,puk=87654321");
    Fixture f(config);
    EXPECT_FALSE(f.sarv->activated());
    ASSERT_EQ(f.host.agree(), 0x9000);
    const uint8_t pin = vcard::sarv::PIN_REF, puk = vcard::sarv::PUK_REF;

    // Activation: the transport value changed, then the marker cleared in DC00 under the PIN.
    ASSERT_EQ(toHex(f.send(apdu({0x00, 0x24, 0x00, pin}, ascii("000000"
                                                               "2468")))),
              "9000");
    ASSERT_EQ(toHex(f.send(selectFile(vcard::sarv::PIN_COMPLEXITY))), "9000");
    Bytes dc00 = answerData(f.send(readBinary()));
    const std::string marked = toHex(dc00);
    // The pattern is five INTEGERs of three bytes each. It contains the tries as 03, so a config
    // with another pinTries would not be found.
    const auto pos = marked.find("020100020103020100020101020100");  // 0, tries, 0, marker 1, 0
    ASSERT_NE(pos, std::string::npos);
    // pos counts hex digits, two to a byte. The fourth INTEGER starts at byte 9 of the match, so
    // its value, the marker, is at 9 + 2 = 11.
    dc00[pos / 2 + 11] = 0x00;
    // No VERIFY was sent in this session: the successful PIN change has to count as a
    // verification, or DC00's update rule would refuse this write.
    ASSERT_EQ(toHex(f.send(updateBinary(dc00))), "9000");
    EXPECT_TRUE(f.sarv->activated());

    // Wrong PINs count down and block; a status VERIFY shows the tries left.
    ASSERT_EQ(f.host.agree(), 0x9000);
    struct Step {
        const char* pin;
        const char* sw;
    };
    // The empty PIN sends VERIFY without data, which reports the tries and uses none. The last
    // step carries the correct PIN and still gets 6983, because the third wrong one blocked it.
    const Step steps[] = {{"", "63C3"}, {"1111", "63C2"}, {"2222", "63C1"}, {"3333", "63C0"}, {"2468", "6983"}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.pin);
        EXPECT_EQ(toHex(f.send(verifyApdu(pin, s.pin))), s.sw);
    }
    // The PUK unblocks with a new PIN, only once it is verified itself.
    EXPECT_EQ(toHex(f.send(apdu({0x00, 0x2C, 0x02, pin}, ascii("1357")))), "6982");
    ASSERT_EQ(toHex(f.send(verifyApdu(puk, "87654321"))), "9000");
    // P1 02 means the data holds the new PIN alone; the PUK is proven by the VERIFY before it, not
    // carried in this command.
    ASSERT_EQ(toHex(f.send(apdu({0x00, 0x2C, 0x02, pin}, ascii("1357")))), "9000");
    EXPECT_EQ(toHex(f.send(verifyApdu(pin, "1357"))), "9000");
    EXPECT_EQ(f.sarv->objects().triesLeft(pin), 3);

    // DC00 cannot be written without a PIN verified in the session.
    ASSERT_EQ(f.host.agree(), 0x9000);
    ASSERT_EQ(toHex(f.send(selectFile(vcard::sarv::PIN_COMPLEXITY))), "9000");
    // The bytes are the ones already in the file, so the refusal comes from the missing PIN and
    // not from the content. The new agreement dropped the earlier verifications.
    EXPECT_EQ(toHex(f.send(updateBinary(dc00))), "6982");
}

TEST(SarvCard, KeyPairsGeneratedAndSignaturesOnlyAfterThePin)
{
    Fixture f;
    ASSERT_EQ(f.host.agree(), 0x9000);
    struct Case {
        const char* name;
        uint8_t ref;
        // 0 selects RSA in the key and signature helpers; other values name the curve.
        int nid;
        size_t bits;
    };
    // RSA and EC keys may share a reference: the algorithm names the key.
    const Case cases[] = {{"RSA 2048", 1, 0, 2048},
                          {"P-256", 1, NID_X9_62_prime256v1, 256},
                          {"RSA 1024", 2, 0, 1024},
                          {"brainpoolP384r1", 3, NID_brainpoolP384r1, 384}};
    EXPECT_TRUE(generateKeyPair(f.send, 1, vcard::sarv::PIN_SE, 0, 1024).empty());  // no PIN yet
    // The PUK may create and generate keys, but they are bound to PIN_SE, so it can't use them;
    // the first signing loop depends on the PIN being unverified.
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PUK_REF, "12345678"))), "9000");
    std::vector<Bytes> keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // keys runs parallel to cases and is indexed with it below; the ASSERT ends the test
        // before a failed generation could be used.
        keys.push_back(generateKeyPair(f.send, c.ref, vcard::sarv::PIN_SE, c.nid, c.bits));
        ASSERT_FALSE(keys.back().empty());
    }
    TempDir dir;
    const Bytes hash = sha256(ascii("signed by the Sarv card"));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Selecting the key needs no PIN; the access rule is checked when the signature is asked
        // for.
        ASSERT_EQ(toHex(f.send(mseSign(c.nid, c.ref))), "9000");
        EXPECT_EQ(toHex(f.send(psoSign(c.nid, hash))), "6982");  // the PUK does not sign
    }
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "9000");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Set again for each case, as each signs with a different key. The one VERIFY above covers
        // all four signatures.
        ASSERT_EQ(toHex(f.send(mseSign(c.nid, c.ref))), "9000");
        const Bytes signature = f.send(psoSign(c.nid, hash));
        ASSERT_EQ(statusWord(signature), 0x9000);
        EXPECT_TRUE(opensslAccepts(dir, keys[i], hash, answerData(signature), c.nid));
    }
    // Deleted key objects are gone.
    ASSERT_EQ(toHex(f.send(hex("80E59002"))), "9000");
    EXPECT_EQ(toHex(f.send(mseSign(0, 2))), "6A88");
    EXPECT_EQ(toHex(f.send(hex("80E59002"))), "6A88");
}

TEST(SarvCard, EcKeyImportedWithThePointAsTheHostEncodesIt)
{
    Fixture f;
    ASSERT_EQ(f.host.agree(), 0x9000);
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "9000");
    // The pair is made in software so that the test knows both halves and can compare the card's
    // answer with OpenSSL's own encoding.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1");
    ASSERT_NE(key, nullptr);
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    // 32 bytes is the full width of a P-256 scalar. OpenSSL allocated d because the pointer was
    // null, so it is freed here, and wiped as it is the private value.
    const Bytes scalar = bnBytes(d, 32);
    BN_clear_free(d);
    // Uncompressed form: the byte 04, then X and Y of 32 bytes each.
    Bytes point(65);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len);
    unsigned char* derOut = nullptr;
    const int derLen = i2d_PUBKEY(key, &derOut);
    const Bytes der(derOut, derOut + derLen);
    OPENSSL_free(derOut);
    EVP_PKEY_free(key);

    const int nid = NID_X9_62_prime256v1;
    // Private (92 05) and public (A2 05) halves are separate objects. Both are created empty here
    // and filled with PUT DATA afterwards.
    ASSERT_EQ(toHex(f.send(apdu(hex("00E19205"), keyTemplate(true, 3, 256, nid, tlv(0x90, Bytes(32, 0x00)))))), "9000");
    ASSERT_EQ(toHex(f.send(apdu(hex("00E1A205"), keyTemplate(false, 3, 256, nid)))), "9000");
    ASSERT_EQ(toHex(f.send(apdu(hex("00DB3FFF"), tlv(0x70, tlv(hex("BF9205"), tlv(hex("7F48"), tlv(0x90, scalar))))))),
              "9000");
    // The point under 86 as a DER OCTET STRING (04 41 04 X Y).
    ASSERT_EQ(toHex(f.send(apdu(hex("00DB3FFF"),
                                tlv(0x70, tlv(hex("BF A2 05"), tlv(hex("7F49"), tlv(0x86, tlv(0x04, point)))))))),
              "9000");
    // Asks for 7F 49 of object BF A2 05. The lengths nest: 03 covers 7F 49 00, 07 adds BF A2 05
    // and its length byte, 09 adds 70 07, and Lc 0B adds 4D 09.
    const Bytes got = f.send(hex("00CB3FFF0B4D097007BFA205037F4900"));
    ASSERT_EQ(statusWord(got), 0x9000);
    EXPECT_EQ(spkiFromAnswer(answerData(got), nid), der);

    const Bytes hash = sha256(ascii("imported"));
    ASSERT_EQ(toHex(f.send(mseSign(nid, 5))), "9000");
    const Bytes signature = f.send(psoSign(nid, hash));
    ASSERT_EQ(statusWord(signature), 0x9000);
    TempDir dir;
    EXPECT_TRUE(opensslAccepts(dir, der, hash, answerData(signature), nid));
}

TEST(SarvCard, CertificateFilesCreatedAndDeletedUnderTheirRules)
{
    Fixture f;
    ASSERT_EQ(f.host.agree(), 0x9000);
    ASSERT_EQ(toHex(f.send(cat({hex("00A4040C0E"), applicationAid()}))), "9000");
    EXPECT_EQ(toHex(f.send(createFile(0x001D, 700))), "6982");  // no PIN
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "9000");
    ASSERT_EQ(toHex(f.send(createFile(0x001D, 700))), "9000");
    EXPECT_EQ(toHex(f.send(createFile(0x001D, 700))), "6A89");
    const Bytes fcp = f.send(selectFile(0x001D, true));
    ASSERT_EQ(statusWord(fcp), 0x9000);
    EXPECT_EQ(toHex(at(answerData(fcp), {0x62, 0x80})), "02BC");
    EXPECT_EQ(toHex(at(answerData(fcp), {0x62, 0xA1, 0x8C})), "401340171013021302170100");
    // 2 + 698 = 700 bytes, the size the file was created with; the two writes of 400 and 300 fill
    // it exactly.
    const Bytes cert = cat({hex("3082"), Bytes(698, 0x5A)});
    ASSERT_EQ(toHex(f.send(updateBinary(Bytes(cert.begin(), cert.begin() + 400)))), "9000");
    ASSERT_EQ(toHex(f.send(updateBinary(Bytes(cert.begin() + 400, cert.end()), 400))), "9000");

    // A new session without a PIN: the file is readable, not deletable; the PUK deletes it.
    ASSERT_EQ(f.host.agree(), 0x9000);
    // agree() selects the application again, so the certificate file has to be reselected.
    ASSERT_EQ(toHex(f.send(selectFile(0x001D))), "9000");
    // Le 00 asks for 256 bytes, so a 700-byte file gives only its first part.
    EXPECT_EQ(answerData(f.send(readBinary(0))).size(), 256u);
    EXPECT_EQ(toHex(f.send(hex("00E4000000"))), "6982");
    EXPECT_EQ(toHex(f.send(updateBinary({0x00}))), "6982");
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PUK_REF, "12345678"))), "9000");
    ASSERT_EQ(toHex(f.send(selectFile(0x001D))), "9000");
    // DELETE FILE carries no identifier here: it removes the selected file, so a SELECT must come
    // before it.
    ASSERT_EQ(toHex(f.send(hex("00E4000000"))), "9000");
    EXPECT_EQ(toHex(f.send(selectFile(0x001D))), "6A82");

    // The PrKDF rebuilt with the PUK's rules too, as a host repairs it: deleted and created
    // again with its size and short identifier.
    ASSERT_EQ(toHex(f.send(selectFile(vcard::sarv::PRKDF))), "9000");
    EXPECT_EQ(toHex(f.send(hex("00E4000000"))), "6982");  // its rules name the PIN alone
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "9000");
    ASSERT_EQ(toHex(f.send(hex("00E4000000"))), "9000");
    // Spelled out because createFile() writes no tag 88. 07 D0 is 2000, the size the file had
    // before.
    const Bytes prkdf = tlv(
        0x62,
        cat({tlv(0x80, {0x07, 0xD0}), tlv(0x82, {0x01}), tlv(0x83, {0x70, 0x02}), tlv(0x88, {0x10}), tlv(0x8A, {0x05}),
             tlv(0xA1,
                 cat({tlv(0x8C, hex("401340171013021302170100")), tlv(0x9C, hex("401340171013021302170100"))}))}));
    ASSERT_EQ(toHex(f.send(apdu(hex("00E00000"), prkdf))), "9000");
    const Bytes rebuilt = f.send(selectFile(vcard::sarv::PRKDF, true));
    EXPECT_EQ(toHex(at(answerData(rebuilt), {0x62, 0x80})), "07D0");
    EXPECT_EQ(toHex(at(answerData(rebuilt), {0x62, 0xA1, 0x8C})), "401340171013021302170100");
    ASSERT_EQ(f.host.agree(), 0x9000);  // the PUK alone may write it now
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PUK_REF, "12345678"))), "9000");
    ASSERT_EQ(toHex(f.send(selectFile(vcard::sarv::PRKDF))), "9000");
    EXPECT_EQ(toHex(f.send(updateBinary(hex("3000")))), "9000");

    // Files are created in the application only.
    ASSERT_EQ(toHex(f.send(hex("00A4000C"))), "9000");
    // The PUK verified above would allow a creation, so 6985 is about the place, the MF, and not
    // about a missing right.
    EXPECT_EQ(toHex(f.send(createFile(0x001C, 16))), "6985");
}

TEST(SarvCard, ScriptedFaultsLeaveTheSessionUsable)
{
    Fixture f;
    ASSERT_EQ(f.host.agree(), 0x9000);
    ASSERT_EQ(toHex(f.send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "9000");
    ASSERT_EQ(toHex(f.send(selectFile(vcard::sarv::DODF))), "9000");

    // A write refused by the card's fault machinery: nothing written, the session goes on.
    f.card.failNext(0x6581);
    // The answer is a bare status word, which open() returns without moving the counter. Only
    // protect() has advanced it, by one instead of the usual two, and the card must do the same or
    // the next MAC fails.
    EXPECT_EQ(toHex(f.send(updateBinary(hex("3000")))), "6581");
    EXPECT_EQ(toHex(f.send(readBinary(2))), "00009000");

    // Two in a row, then a dropped answer.
    f.card.failNext(0x6A84, 2);
    EXPECT_EQ(toHex(f.send(updateBinary(hex("3000")))), "6A84");
    EXPECT_EQ(toHex(f.send(updateBinary(hex("3000")))), "6A84");
    f.card.dropNext();
    // A dropped answer arrives as no bytes at all, and the counter again moves by one only.
    EXPECT_TRUE(f.send(updateBinary(hex("3000"))).empty());
    // 30 01 differs from the 30 00 of the failed writes, so the read below proves that this write
    // was the one stored.
    EXPECT_EQ(toHex(f.send(updateBinary(hex("3001")))), "9000");
    EXPECT_EQ(toHex(f.send(readBinary(2))), "30019000");
    EXPECT_TRUE(f.sarv->sessionOpen());
}

TEST(SarvCard, OnlyTheSarvModelAndItsSettings)
{
    vcard::VirtualCard other("KELVANOR_TOVU");
    EXPECT_THROW(vcard::sarv::install(other), std::invalid_argument);
    EXPECT_THROW(vcard::sarv::configFromText("colour=blue"), std::invalid_argument);
    EXPECT_THROW(vcard::sarv::configFromText("prkdf=some"), std::invalid_argument);
    const vcard::sarv::Config c = vcard::sarv::configFromText("history=5,slots=6,prkdf=full");
    EXPECT_EQ(c.historyDepth, 5u);
    EXPECT_EQ(c.historySlots, 6u);
    EXPECT_FALSE(c.prkdfPinOnly);

    vcard::VirtualCard card("KELVANOR_SARV");
    ASSERT_TRUE(vcard::applyExtension("sarv", card));
    Host host(card);
    // The agreement needs no PIN, so the check holds whatever PIN the extension was set up with.
    EXPECT_EQ(host.agree(), 0x9000);
}
