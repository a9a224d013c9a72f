// The ChipDoc command set over pcscd: the kelvanor-vcard executable with the chipdoc
// extension sits in a vpcd reader, and the commands go through PC/SC.
#include <chrono>

#include <gtest/gtest.h>

#include "chipdoc_session.h"
#include "pcsc_client.h"
#include "vpcd.h"

namespace {

constexpr uint16_t kPort = vcard::kFirstVpcdPort + 1;

class ChipDocOverPcscd : public ::testing::Test {
protected:
    // The order matters: the reader must be empty before the card starts, or a card left by an
    // earlier test could pass for the new one. Power-up is seen from the card process and presence
    // from PC/SC, and connecting comes after both.
    void SetUp() override
    {
        const std::string reader = rig::readerForPort(kPort);
        ASSERT_TRUE(rig::waitForEmptyReader(reader)) << "an earlier card is still in " << reader;
        card_.start();
        ASSERT_TRUE(card_.waitForPowerUp(std::chrono::seconds(20)));
        ASSERT_TRUE(rig::waitForCard(reader, true, std::chrono::seconds(20)));
        ASSERT_EQ(connection_.connect(reader), SCARD_S_SUCCESS);
    }
    void TearDown() override
    {
        connection_.disconnect();
        card_.stop();
        // Waits for the removal so that the next SetUp finds the reader empty.
        EXPECT_TRUE(rig::waitForEmptyReader(rig::readerForPort(kPort)));
    }

    vcard::VpcdCardProcess card_{{"KELVANOR_TOVU", kPort, {"chipdoc"}, "", ""}};
    rig::Connection connection_;
    // A failed transmission becomes an empty answer. The lambda reaches connection_ through this,
    // and connection_ is declared first and so outlives s.
    CardSession s{[this](const ByteVec& command) {
        ByteVec answer;
        if (connection_.transmit(command, answer) != SCARD_S_SUCCESS) answer.clear();
        return answer;
    }};
};

TEST_F(ChipDocOverPcscd, GeneratedKeysSignAndThePinBlocks)
{
    generateAndSign(s, MW_Card::KEY_TYPE_RSA, 2048, 0x01);
    generateAndSign(s, MW_Card::KEY_TYPE_EC_PRIME256V1, 256, 0x02);
    blockAndUnblockPin(s);
}

}  // namespace
