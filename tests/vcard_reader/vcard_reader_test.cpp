// The in-process reader over a virtual card, seen through the factory and the
// controller as later layers use it.
#include <gtest/gtest.h>

#include "Common/errors.h"
#include "Controller/controller.h"
#include "CardController/cardcontroller.h"
#include "apdu.h"
#include "factory.h"
#include "vcard_reader.h"
#include "testkit.h"

namespace {

// Sets up a fresh root once for the whole suite, so the tests share it; each attaches its own
// cards under its own reader names.
class VCardReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testkit::useFreshRoot("kelvanor-vcardreader"); }
};

TEST_F(VCardReaderTest, ControllerOpensTheCard)
{
    vcard::VirtualCard tovu("KELVANOR_TOVU");
    vcard::VirtualCard unknown("UNKNOWN");
    MW_VCardReader::attach("VR Tovu 00", &tovu);
    MW_VCardReader::attach("VR Unknown 00", &unknown);
    // Supported readers only: the unknown card is present, but its ATR matches no profile, so it
    // is filtered out.
    auto supported = MW_Factory::getReadersList(true, false);
    EXPECT_EQ(supported.count("VR Tovu 00"), 1u);
    EXPECT_EQ(supported.count("VR Unknown 00"), 0u);
    MW_Factory::getReadersList(false, true);

    MW_Controller controller;
    CardProfile::card_type type = CardProfile::CARD_DEFAULT;
    ASSERT_EQ(controller.create("VR Tovu 00", type, true, nullptr), 0);
    EXPECT_EQ(type, CardProfile::KELVANOR_TOVU);

    // A card without a matching profile can still be opened: the type stays CARD_DEFAULT and the
    // generic card controller serves it.
    MW_Controller generic;
    type = CardProfile::CARD_DEFAULT;
    ASSERT_EQ(generic.create("VR Unknown 00", type, true, nullptr), 0);
    EXPECT_EQ(type, CardProfile::CARD_DEFAULT);
    EXPECT_EQ(generic.getCardController()->getProfile().cardName, "DEFAULT");
    // The table holds plain pointers to these local cards, so the names are removed before the
    // cards go out of scope.
    MW_VCardReader::detach("VR Tovu 00");
    MW_VCardReader::detach("VR Unknown 00");
}

TEST_F(VCardReaderTest, ExchangeResetAndRemoval)
{
    vcard::VirtualCard card("GENERIC");
    MW_VCardReader::attach("VR Generic 00", &card);
    MW_Factory::getReadersList(false, true);
    MW_Reader* reader = MW_Factory::createReader("VR Generic 00");
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->init("VR Generic 00"), 0);
    // The reader only stores the controller pointer, so null is enough for driving it directly.
    ASSERT_EQ(reader->initCard(nullptr, true, nullptr), 0);
    ASSERT_EQ(reader->lock(), 0);

    // Drops earlier exchanges so that the select below must be the single entry.
    card.clearHistory();
    SecureVector<unsigned char> fid;
    fid.push_back(0x3F);
    fid.push_back(0x00);
    MW_APDU select(0x00, 0xA4, 0x00, 0x0C, fid);
    ASSERT_EQ(reader->sendAPDU(select), 0);
    EXPECT_EQ((select.SW1 << 8) | select.SW2, 0x9000);
    ASSERT_EQ(card.history().size(), 1u);
    // The card sees the four header bytes, the length 02 and then the two bytes of the file
    // identifier.
    EXPECT_EQ(card.history()[0].command, vcard::hex("00 A4 00 0C 02 3F 00"));

    // A reset in the middle of a session: reported once, the transaction is gone,
    // the next command goes through.
    MW_VCardReader::resetCard("VR Generic 00");
    // Here the reader notices the changed counter before sending, so the card never receives this
    // select.
    EXPECT_EQ(reader->sendAPDU(select), MW_READER_ERROR_CARD_RESET);
    EXPECT_FALSE(reader->isLocked());
    EXPECT_EQ(reader->sendAPDU(select), 0);
    // The other path: the card resets while handling the command, and the reader learns of it from
    // the card's last event.
    card.resetAtNextCommand();
    EXPECT_EQ(reader->sendAPDU(select), MW_READER_ERROR_CARD_RESET);
    EXPECT_EQ(reader->sendAPDU(select), 0);

    // Removal is seen by state and by the next transmission; a card put back
    // needs a new connection.
    card.remove();
    int flags = 0;
    reader->state(flags, 100);
    EXPECT_EQ(flags, MW_READER_STATE_NO_CARD);
    // This attempt also marks the connection as removed, which is why the send after insert()
    // still fails although state() shows a card.
    EXPECT_EQ(reader->sendAPDU(select), MW_READER_ERROR_TRANSMIT);
    card.insert();
    reader->state(flags, 100);
    EXPECT_EQ(flags, MW_READER_STATE_CARD);
    EXPECT_EQ(reader->sendAPDU(select), MW_READER_ERROR_TRANSMIT);
    // Only a successful initCard clears the removed mark, so the same select works again.
    ASSERT_EQ(reader->initCard(nullptr, true, nullptr), 0);
    EXPECT_EQ(reader->sendAPDU(select), 0);
    MW_VCardReader::detach("VR Generic 00");
}

}  // namespace
