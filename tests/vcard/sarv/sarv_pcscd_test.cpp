// `kelvanor-vcard --model KELVANOR_SARV --ext sarv` on the rig's vpcd reader, driven with raw
// APDUs over pcscd: the IAS-ECC key agreement, a key pair generated under the PIN, a signature
// that the openssl CLI accepts, a fault scripted over the control socket, and a plain command
// after the channel refused.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "pcsc_client.h"
#include "sarv_testhost.h"
#include "vpcd.h"

using namespace sarvtest;
using vcard::toHex;

TEST(SarvCardOnPcscd, KeyAgreementSignatureAndScriptedFault)
{
    const uint16_t port = vcard::kFirstVpcdPort + 1;
    vcard::VpcdCardProcess proc({"KELVANOR_SARV", port, {"sarv"}, {}, {}});
    const std::string reader = rig::readerForPort(port);
    ASSERT_TRUE(rig::waitForEmptyReader(reader)) << "an earlier card is still in " << reader;
    proc.start();
    ASSERT_TRUE(proc.waitForPowerUp(std::chrono::seconds(20)));
    ASSERT_TRUE(rig::waitForCard(reader, true, std::chrono::seconds(20)));
    EXPECT_EQ(rig::readerAtr(reader), vcard::VirtualCard::modelAtr("KELVANOR_SARV"));

    rig::Connection conn;
    ASSERT_EQ(conn.connect(reader), SCARD_S_SUCCESS);
    Host host([&](const Bytes& command) {
        Bytes response;
        return conn.transmit(command, response) == SCARD_S_SUCCESS ? response : Bytes{};
    });
    ASSERT_EQ(host.agree(), 0x9000);
    const Send send = [&](const Bytes& c) { return host.send(c); };

    ASSERT_EQ(toHex(send(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "9000");
    const int nid = NID_X9_62_prime256v1;
    const Bytes der = generateKeyPair(send, 0x01, vcard::sarv::PIN_SE, nid, 256);
    ASSERT_FALSE(der.empty());
    const Bytes hash = sha256(ascii("signed over pcscd"));
    ASSERT_EQ(toHex(send(mseSign(nid, 0x01))), "9000");
    const Bytes signature = send(psoSign(nid, hash));
    ASSERT_EQ(statusWord(signature), 0x9000);
    TempDir dir;
    EXPECT_TRUE(opensslAccepts(dir, der, hash, answerData(signature), nid));

    // A write failed by the control socket's fault; the session goes on.
    ASSERT_EQ(toHex(send(selectFile(vcard::sarv::DODF))), "9000");
    ASSERT_EQ(proc.command("fail 6581").rfind("ok", 0), 0u);
    EXPECT_EQ(toHex(send(updateBinary(hex("3000")))), "6581");
    EXPECT_EQ(toHex(send(readBinary(2))), "00009000");

    // A plain command behind the channel is refused and ends the session.
    EXPECT_EQ(toHex(host.plain(verifyApdu(vcard::sarv::PIN_REF, "1234"))), "6982");
    EXPECT_EQ(toHex(send(readBinary(2))), "6988");

    conn.disconnect();
    proc.stop();
    EXPECT_TRUE(rig::waitForEmptyReader(reader));
}
