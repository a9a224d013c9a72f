// The PKCS#11 client's edge cases against a scripted module (fake_p11.cpp): slot 0 is
// a slot, an unreadable CKA_CLASS is no data object, every object search is ended, a
// PIN goes with its UTF-8 byte length, the CAN block, the chip type and profile, and
// a table that is not 3.0.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLibrary>

#include "fake_p11.h"
#include "pkcs11_client.h"

namespace {

FakeP11State* fake()
{
    static QLibrary lib(KELVANOR_FAKE_P11);
    if (!lib.isLoaded()) lib.load();
    auto get = reinterpret_cast<FakeP11State* (*)()>(lib.resolve("fake_p11_state"));
    return get ? get() : nullptr;
}

class Pkcs11Edge : public ::testing::Test {
protected:
    void SetUp() override
    {
        state = fake();
        ASSERT_TRUE(state);
        *state = FakeP11State();
        client.setLibraryPath(KELVANOR_FAKE_P11);
        ASSERT_EQ(client.initialize(), 0);
        ASSERT_TRUE(client.detectSlots());
        client.detectTokens();
        ASSERT_EQ(client.tokenList().size(), 2);
    }
    FakeP11State* state = nullptr;
    Pkcs11 client;
};

TEST_F(Pkcs11Edge, SlotZeroIsASlot)
{
    EXPECT_EQ(client.isCardPresent("Reader A"), 1);
    EXPECT_EQ(client.isCardWaitingForCan("Reader A"), 0);
    EXPECT_EQ(client.isPinPad("Reader A"), 0);
    EXPECT_EQ(client.isPinPad("Reader B"), 1);
    EXPECT_EQ(client.isCardPresent("No reader"), Pkcs11::kNoToken);
}

TEST_F(Pkcs11Edge, ChipTypeAndProfileId)
{
    struct Case {
        const char* reader;
        int chip;
    };
    // The chip type comes from the model bits of the reader's slot; no model, no slot: 0.
    for (const Case& c : {Case{"Reader B", 2}, Case{"Reader A", 0}, Case{"No reader", 0}}) {
        SCOPED_TRACE(c.reader);
        EXPECT_EQ(client.typeOfChip(c.reader), c.chip);
    }
    long a = 0, b = 0;
    ASSERT_TRUE(client.tokenObjectsInit("Reader A", "_noset", a));
    ASSERT_TRUE(client.tokenObjectsInit("Reader B", "_noset", b));
    EXPECT_EQ(client.profileId(a), CK_ULONG(CKP_PUBLIC_CERTIFICATES_TOKEN));
    EXPECT_EQ(client.profileId(b), 0u) << "an unreadable profile is 0, not the preset";
    client.tokenObjectsFinish(a);
    client.tokenObjectsFinish(b);
}

TEST_F(Pkcs11Edge, UnreadableClassIsNoDataObject)
{
    const QMap<QString, QByteArray> data = client.dataObjects("Reader A", "_noset", {});
    EXPECT_EQ(data.keys(), QStringList{"data"});
    EXPECT_EQ(client.certificates("Reader A", "_noset"), QList<QByteArray>{"DER"});
    EXPECT_EQ(client.certsCount("Reader A", "_noset"), 1);
    long session = 0;
    ASSERT_TRUE(client.tokenObjectsInit("Reader A", "_noset", session));
    EXPECT_EQ(client.objectClass(session, 1), Pkcs11::kUnknownClass);
    EXPECT_EQ(client.objectValue(session, 2), QByteArray("DER"));
    // An absurd length reported by a module is no value (and no negative buffer size).
    EXPECT_TRUE(client.objectValue(session, 9).isEmpty());
    EXPECT_TRUE(client.objectLabel(session, 9).isEmpty());
    client.tokenObjectsFinish(session);
}

TEST_F(Pkcs11Edge, EverySearchIsEnded)
{
    client.tokenObjects("Reader A", "_noset", -1, {});
    client.certsCount("Reader A", "_noset");
    state->failFindObjects = true;
    EXPECT_TRUE(client.tokenObjects("Reader A", "_noset", -1, {}).isEmpty());
    EXPECT_EQ(client.certsCount("Reader A", "_noset"), 0);
    EXPECT_EQ(state->finds, 4);
    EXPECT_EQ(state->finals, state->finds);
}

TEST_F(Pkcs11Edge, PinLengthInUtf8Bytes)
{
    const QString pin = QString::fromUtf8("zażółć");
    ASSERT_EQ(client.login("Reader A", "_noset", pin, CKU_USER), 0);
    EXPECT_EQ(state->lastPinLength, static_cast<CK_ULONG>(pin.toUtf8().size()));
    EXPECT_NE(state->lastPinLength, static_cast<CK_ULONG>(pin.size()));
}

TEST_F(Pkcs11Edge, CanBlockThroughTheVendorEntry)
{
    QByteArray can = "123456";
    EXPECT_EQ(client.checkCan("Reader B", can), "SUCCESS");
    EXPECT_TRUE(can.isEmpty());
    EXPECT_EQ(state->setCanSlot, 1u);
    ASSERT_EQ(state->setCanLength, 47u);
    const QByteArray block(reinterpret_cast<const char*>(state->setCanBlock), 47);
    EXPECT_EQ(block, Pkcs11::canBlock("123456"));
    // A reader name longer than a slot description is cut to 64 characters first.
    QByteArray again = "123456";
    EXPECT_EQ(client.checkCan("Reader A" + QString(70, ' ') + "x", again), QString("SUCCESS"));
    EXPECT_EQ(state->setCanSlot, 0u);
    QByteArray none = "123456";
    EXPECT_EQ(client.checkCan("Reader C", none), QString("-1"));
}

TEST(Pkcs11EdgeTable, OnlyTheThreeZeroTableIsTaken)
{
    FakeP11State* state = fake();
    ASSERT_TRUE(state);
    *state = FakeP11State();
    state->version = 2;
    Pkcs11 client;
    client.setLibraryPath(KELVANOR_FAKE_P11);
    EXPECT_EQ(client.init(), -1);
    QByteArray can = "123456";
    EXPECT_EQ(client.checkCan("Reader A", can), "-1");
    EXPECT_EQ(state->setCanLength, 0u) << "nothing read behind a 2.40 table";
    state->version = 3;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
