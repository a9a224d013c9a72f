// The module's slots and sessions over the virtual cards, through the card library.
#include "Common/errors.h"
#include "card_fixture.h"

namespace {

using p11test::Model;

class CardSlots : public p11test::CardTest {};

TEST_F(CardSlots, ContainersOfTheCardsAreSlots)
{
    struct Row {
        Model model;
        std::vector<std::string> labels;
    } rows[] = {
        {Model::Tovu, {"PIN Auth", "PIN Non-Qualified", "PIN Qualified"}},
        {Model::Sarv, {"PIN"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.model));
        ASSERT_NO_FATAL_FAILURE(insert(row.model));
        const auto slots = readerSlots();
        // Fatal, because the loop below indexes the labels by slot position.
        ASSERT_EQ(slots.size(), row.labels.size());
        for (size_t k = 0; k < slots.size(); ++k) {
            // Slot IDs of one card must be consecutive and follow the container order: if "PIN
            // Auth" has ID s, "PIN Non-Qualified" has s + 1 and "PIN Qualified" s + 2.
            EXPECT_EQ(slots[k], slots[0] + k);
            EXPECT_NE(slotData(slots[k])->containerLabel.find(row.labels[k]), std::string::npos)
                << slotData(slots[k])->containerLabel;
        }
        CK_SESSION_HANDLE h = open(slots[0], true);
        CK_SESSION_INFO info{};
        EXPECT_EQ(PKCS11::C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(info.slotID, slots[0]);
        ASSERT_EQ(PKCS11::C_CloseSession(h), CKR_OK);
        // Called by hand so that the next model starts with a finalised module, a new root and no
        // card. SetUp() comes last because gtest runs its own TearDown() after the test body.
        TearDown();
        SetUp();
    }
}

TEST_F(CardSlots, ProvisionedKeyAndCertificateAreOnTheCard)
{
    ASSERT_NO_FATAL_FAILURE(insert(Model::Tovu));
    const CK_SLOT_ID slot = slotOf("PIN Auth");
    const auto made = provision(slot, MW_Object::KEY_EC, {0x45, 0x01}, "Auth key");
    // Stops here when provisioning ended early, as the certificate path used below could then be
    // empty.
    ASSERT_FALSE(made.certificateDer.empty());
    std::string out;
    EXPECT_EQ(testkit::run("openssl verify -CAfile " + p11test::testCa().certFile + " " + made.certificateFile, &out),
              0)
        << out;
}

}  // namespace
