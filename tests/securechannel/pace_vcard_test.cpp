// The "pace" extension on the virtual card: PACE and protected file access
// through the card's own file system and secure-channel hook, a reset that
// loses the channel, and the restore.

#include "chipaccess.h"
#include "vcard.h"

#include <gtest/gtest.h>

namespace {

TEST(PaceOnVirtualCard, ProtectedReadResetAndRestore)
{
    vcard::VirtualCard card("KELVANOR_TOVU");
    vcard_pace::ChipConfig config;
    config.cipher = 3;
    config.domain = 15;
    config.secrets[2] = "493817";
    vcard_pace::installPace(card, config);
    Bytes content;
    for (int i = 0; i < 700; ++i) content.push_back(static_cast<uint8_t>(i * 13));
    card.fs().addEF("3F00/0101", content);

    MW_PaceController::pace_params params;
    ChipAccess access([&card](const Bytes& apdu) { return card.transmit(apdu); }, params);
    ASSERT_EQ(access.open("493817", DRIVER::PASSWORD_CAN), 0);
    ASSERT_TRUE(card.secureChannel() != nullptr);
    Bytes read;
    ASSERT_EQ(access.readProtectedFile(read, 128), 0);
    EXPECT_EQ(read, content);
    EXPECT_EQ(card.history().back().command.at(0), 0x0C);

    card.reset();
    EXPECT_NE(access.readProtectedFile(read, 128), 0);
    ASSERT_EQ(MW_PaceController::restorePACE(&access, &params), 0);
    ASSERT_EQ(access.readProtectedFile(read, 128), 0);
    EXPECT_EQ(read, content);

    // A plain command ends the channel on the card's side too.
    EXPECT_EQ(toHex(card.transmit(hex("00A4000C023F00"))), "6988");
    EXPECT_TRUE(card.secureChannel() == nullptr);
}

TEST(PaceOnVirtualCard, WrongCanAndRegisteredExtension)
{
    vcard::VirtualCard card("KELVANOR_TOVU_CL");
    ASSERT_TRUE(vcard::applyExtension("pace", card));
    EXPECT_NE(card.fs().find("3F00/011C"), nullptr);
    MW_PaceController::pace_params params;
    ChipAccess access([&card](const Bytes& apdu) { return card.transmit(apdu); }, params);
    EXPECT_EQ(access.open("000000", DRIVER::PASSWORD_CAN), MW_PACE_ERROR_AUTHENTICATION_FAILED);
    EXPECT_TRUE(card.secureChannel() == nullptr);
    EXPECT_EQ(access.open("123456", DRIVER::PASSWORD_CAN), 0);
}

}  // namespace
