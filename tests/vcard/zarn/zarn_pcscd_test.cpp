// `kelvanor-vcard --model KELVANOR_TOVU --ext zarn` on the rig's vpcd reader, driven with raw
// APDUs over pcscd: the CAN read from the card, PACE on OpenPACE's terminal side, then a key
// pair generated and a signature that the openssl CLI accepts.
#include <gtest/gtest.h>

#include "paceterminal.h"
#include "pcsc_client.h"
#include "vpcd.h"
#include "zarn.h"
#include "zarn_testutil.h"

using namespace zarntest;
using vcard::answerData;
using vcard::statusWord;
using vcard::toHex;

TEST(ZarnCardOnPcscd, PaceFromTheCardsCanAndASignature)
{
    const uint16_t port = vcard::kFirstVpcdPort + 1;
    vcard::VpcdCardProcess proc({"KELVANOR_TOVU", port, {"zarn"}, {}, {}});
    const std::string reader = rig::readerForPort(port);
    ASSERT_TRUE(rig::waitForEmptyReader(reader)) << "an earlier card is still in " << reader;
    proc.start();
    ASSERT_TRUE(proc.waitForPowerUp(std::chrono::seconds(20)));
    ASSERT_TRUE(rig::waitForCard(reader, true, std::chrono::seconds(20)));
    EXPECT_EQ(rig::readerAtr(reader), vcard::VirtualCard::modelAtr("KELVANOR_TOVU"));

    rig::Connection conn;
    ASSERT_EQ(conn.connect(reader), SCARD_S_SUCCESS);
    vcard::zarn::PaceTerminal terminal([&](const Bytes& command) {
        Bytes response;
        return conn.transmit(command, response) == SCARD_S_SUCCESS ? response : Bytes{};
    });

    // The CAN comes from EF 2F 02 (tag 80), read in plain before PACE.
    ASSERT_EQ(statusWord(terminal.sendPlain(hex("00A4000C"))), 0x9000);
    ASSERT_EQ(statusWord(terminal.sendPlain(hex("00A4020C022F02"))), 0x9000);
    const Bytes canFile = terminal.sendPlain(hex("00B0000000"));
    ASSERT_EQ(statusWord(canFile), 0x9000);
    auto tlvs = vcard::parseTlvs(answerData(canFile));
    ASSERT_TRUE(tlvs && !tlvs->empty() && tlvs->front().tag == Bytes{0x80});
    const Bytes& can = tlvs->front().value;
    ASSERT_EQ(terminal.establish(std::string(can.begin(), can.end())), 0x9000);

    const Send send = [&](const Bytes& command) { return terminal.send(command); };
    ASSERT_EQ(statusWord(send(cat({hex("00A4040C0A"), vcard::zarn::sscdAid()}))), 0x9000);
    ASSERT_EQ(statusWord(send(hex("00A4010C02DF0A"))), 0x9000);
    const Bytes der = generateKeyPair(send, 0x01, 3, NID_X9_62_prime256v1, 256);
    ASSERT_FALSE(der.empty());
    const Bytes hash = sha256(ascii("signed over pcscd"));
    ASSERT_EQ(statusWord(send(mseSign(NID_X9_62_prime256v1, 0x01))), 0x9000);
    EXPECT_EQ(toHex(send(psoSign(NID_X9_62_prime256v1, hash))), "6982");
    ASSERT_EQ(statusWord(send(verifyApdu(vcard::zarn::PIN_AUTH, "1234"))), 0x9000);
    const Bytes signature = send(psoSign(NID_X9_62_prime256v1, hash));
    ASSERT_EQ(statusWord(signature), 0x9000);
    TempDir dir;
    EXPECT_TRUE(opensslAccepts(dir, der, hash, answerData(signature), NID_X9_62_prime256v1));

    // A plain command behind PACE is refused and ends the session.
    EXPECT_EQ(toHex(terminal.sendPlain(verifyApdu(vcard::zarn::PIN_AUTH, "1234"))), "6982");
    EXPECT_EQ(toHex(terminal.send(hex("00200081"))), "6988");

    conn.disconnect();
    proc.stop();
    EXPECT_TRUE(rig::waitForEmptyReader(reader));
}
