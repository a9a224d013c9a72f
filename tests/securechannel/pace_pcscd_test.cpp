// PACE and protected reads through pcscd and the vsmartcard virtual reader:
// the virtual card with its "pace" extension sits behind a vpcd reader, the
// terminal side talks plain PC/SC. Then the card is pulled and put back, and
// the channel is restored.

#include "chipaccess.h"
#include "pcsc_client.h"
#include "vcard.h"
#include "vpcd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

constexpr uint16_t kPort = 35964;

TEST(PaceOverPcscd, ProtectedReadsAndRestoreAfterRemoval)
{
    vcard::VirtualCard card("KELVANOR_TOVU");
    vcard_pace::ChipConfig config;
    config.cipher = 4;
    config.domain = 12;
    config.secrets[2] = "271828";
    vcard_pace::installPace(card, config);
    Bytes content;
    for (int i = 0; i < 600; ++i) content.push_back(static_cast<uint8_t>(255 - i));
    card.fs().addEF("3F00/0101", content);

    const std::string reader = rig::readerForPort(kPort);
    ASSERT_TRUE(rig::waitForEmptyReader(reader));  // an earlier test's card seen gone first
    vcard::VpcdLink link(card, kPort);
    link.start();
    ASSERT_TRUE(link.waitForPowerUp(std::chrono::seconds(20)));
    ASSERT_TRUE(rig::waitForCard(reader, true, std::chrono::seconds(10)));

    auto connection = std::make_unique<rig::Connection>();
    ASSERT_EQ(connection->connect(reader), SCARD_S_SUCCESS);
    MW_PaceController::pace_params params;
    ChipAccess access(
        [&connection](const Bytes& apdu) {
            Bytes answer;
            if (connection->transmit(apdu, answer) != SCARD_S_SUCCESS) answer.clear();
            return answer;
        },
        params);
    ASSERT_EQ(access.open("271828", DRIVER::PASSWORD_CAN), 0);
    Bytes read;
    ASSERT_EQ(access.readProtectedFile(read, 200), 0);
    EXPECT_EQ(read, content);

    card.remove();
    ASSERT_TRUE(rig::waitForCard(reader, false, std::chrono::seconds(10)));
    card.insert();
    ASSERT_TRUE(rig::waitForCard(reader, true, std::chrono::seconds(10)));
    connection = std::make_unique<rig::Connection>();
    ASSERT_EQ(connection->connect(reader), SCARD_S_SUCCESS);

    EXPECT_NE(access.readProtectedFile(read, 200), 0);
    ASSERT_EQ(MW_PaceController::restorePACE(&access, &params), 0);
    ASSERT_EQ(access.readProtectedFile(read, 200), 0);
    EXPECT_EQ(read, content);

    connection.reset();
    link.stop();
}

}  // namespace
