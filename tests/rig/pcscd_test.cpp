// Virtual cards through the real pcscd and the vpcd driver, seen by a plain PC/SC client.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pcsc_client.h"
#include "vcard.h"
#include "vpcd.h"

using vcard::Bytes;
using vcard::hex;
using vcard::toHex;

namespace {

const auto kWait = std::chrono::seconds(15);
const uint16_t kPort0 = 35963, kPort1 = 35964;

std::string sw(const Bytes& r)
{
    return toHex(Bytes(r.end() - std::min<size_t>(2, r.size()), r.end()));
}

}  // namespace

TEST(RigPcscd, ReadersListedAndEmpty)
{
    const auto readers = rig::listReaders();
    for (uint16_t port : {35963, 35964, 35965, 35966}) {
        const std::string name = rig::readerForPort(port);
        EXPECT_NE(std::find(readers.begin(), readers.end(), name), readers.end()) << name;
        EXPECT_TRUE(rig::waitForCard(name, false, kWait)) << name;
    }
}

TEST(RigPcscd, CardSeenWithItsAtrAndExtendedRoundTrip)
{
    vcard::VirtualCard card("KELVANOR_TOVU");
    card.fs().addDF("3F00/5015", hex("A000000063504B43532D3135"));
    card.fs().addEF("3F00/5015/4401", {}, 2000);
    vcard::VpcdLink link(card, kPort0);
    link.start();
    ASSERT_TRUE(link.waitForPowerUp(kWait));
    const std::string reader = rig::readerForPort(kPort0);
    ASSERT_TRUE(rig::waitForCard(reader, true, kWait));
    EXPECT_EQ(toHex(rig::readerAtr(reader)), toHex(vcard::VirtualCard::modelAtr("KELVANOR_TOVU")));

    rig::Connection conn;
    ASSERT_EQ(conn.connect(reader), SCARD_S_SUCCESS);
    DWORD state = 0;
    Bytes atr;
    ASSERT_EQ(conn.status(state, atr), SCARD_S_SUCCESS);
    EXPECT_EQ(atr, vcard::VirtualCard::modelAtr("KELVANOR_TOVU"));

    Bytes r;
    ASSERT_EQ(conn.transmit(hex("00A4080C0450154401"), r), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(r), "9000");

    // 1000 bytes in one extended UPDATE BINARY, 1500 back in one extended READ BINARY.
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
    vcard::Command upd{0x00, 0xD6, 0x00, 0x00, data, false, 0, true};
    ASSERT_EQ(conn.transmit(upd.encode(), r), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(r), "9000");
    ASSERT_EQ(conn.transmit(hex("00B00000 0005DC"), r), SCARD_S_SUCCESS);
    ASSERT_EQ(r.size(), 1502u);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 1000), data);
    EXPECT_EQ(sw(r), "9000");
    EXPECT_EQ(card.fs().find("3F00/5015/4401")->data[999], data[999]);

    link.stop();
    EXPECT_TRUE(rig::waitForCard(reader, false, kWait));
}

TEST(RigPcscd, RemovalAndInsertionSeen)
{
    vcard::VirtualCard card("GENERIC");
    vcard::VpcdLink link(card, kPort0);
    link.start();
    ASSERT_TRUE(link.waitForPowerUp(kWait));
    const std::string reader = rig::readerForPort(kPort0);
    ASSERT_TRUE(rig::waitForCard(reader, true, kWait));

    rig::Connection conn;
    ASSERT_EQ(conn.connect(reader), SCARD_S_SUCCESS);
    Bytes r;
    ASSERT_EQ(conn.transmit(hex("00A4000C023F00"), r), SCARD_S_SUCCESS);

    card.remove();
    ASSERT_TRUE(rig::waitForCard(reader, false, kWait));
    const LONG rv = conn.transmit(hex("00A4000C023F00"), r);
    EXPECT_TRUE(rv == SCARD_W_REMOVED_CARD || rv == SCARD_E_NO_SMARTCARD) << std::hex << rv;
    conn.disconnect();

    // pcscd may still be powering the card up when it shows present again: a
    // connection made in that moment can be refused (SCARD_E_NOT_TRANSACTED), so the
    // card counts as back once a new connection gets an answer within a few tries.
    auto answersAgain = [&] {
        LONG got = SCARD_E_NOT_TRANSACTED;
        for (int attempt = 0; attempt < 20 && got != SCARD_S_SUCCESS; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (conn.connect(reader) != SCARD_S_SUCCESS) continue;
            got = conn.transmit(hex("00A4000C023F00"), r);
            conn.disconnect();
        }
        return got;
    };

    card.insert();
    ASSERT_TRUE(link.waitForPowerUp(kWait));
    ASSERT_TRUE(rig::waitForCard(reader, true, kWait));
    ASSERT_EQ(answersAgain(), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(r), "9000");
    ASSERT_EQ(conn.connect(reader), SCARD_S_SUCCESS);

    // A card that resets itself at a command goes away for a moment and comes back powered
    // up anew (vpcd may send the command again to it, so its result is not checked).
    card.setFlag("session");
    card.resetAtNextCommand();
    conn.transmit(hex("00A4000C023F00"), r);
    EXPECT_FALSE(card.hasFlag("session"));
    conn.disconnect();
    ASSERT_TRUE(link.waitForPowerUp(kWait));
    ASSERT_TRUE(rig::waitForCard(reader, true, kWait));
    EXPECT_EQ(answersAgain(), SCARD_S_SUCCESS);
    link.stop();
}

TEST(RigPcscd, CardProcessInTheSecondReader)
{
    vcard::VpcdCardProcess proc({"UNKNOWN", kPort1, {}, {}, {}});
    proc.start();
    ASSERT_TRUE(proc.waitForPowerUp(kWait));
    const std::string reader = rig::readerForPort(kPort1);
    ASSERT_TRUE(rig::waitForCard(reader, true, kWait));
    EXPECT_EQ(rig::readerAtr(reader), vcard::VirtualCard::modelAtr("UNKNOWN"));
    // The first reader stays empty.
    EXPECT_TRUE(rig::waitForCard(rig::readerForPort(kPort0), false, std::chrono::seconds(1)));

    rig::Connection conn;
    ASSERT_EQ(conn.connect(reader), SCARD_S_SUCCESS);
    Bytes r;
    EXPECT_EQ(proc.command("fail 6F00"), "ok");
    ASSERT_EQ(conn.transmit(hex("00A4000C023F00"), r), SCARD_S_SUCCESS);
    EXPECT_EQ(toHex(r), "6F00");
    conn.disconnect();

    ASSERT_TRUE(proc.remove());
    EXPECT_TRUE(rig::waitForCard(reader, false, kWait));
    ASSERT_TRUE(proc.insert());
    EXPECT_TRUE(rig::waitForCard(reader, true, kWait));
    proc.stop();
    EXPECT_TRUE(rig::waitForCard(reader, false, kWait));
}
