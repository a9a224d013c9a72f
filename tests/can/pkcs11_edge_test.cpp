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

// Hands out the scripted module's own state, so a test can set the answers the module gives and
// read back what the client sent it. This relies on the client loading the module from the same
// path and so reaching the same copy. Null when the library does not load or does not export
// fake_p11_state, which callers assert on.
FakeP11State* fake()
{
    static QLibrary lib(KELVANOR_FAKE_P11);
    if (!lib.isLoaded()) lib.load();
    auto get = reinterpret_cast<FakeP11State* (*)()>(lib.resolve("fake_p11_state"));
    return get ? get() : nullptr;
}

class Pkcs11Edge : public ::testing::Test {
protected:
    // The order matters. The module's state outlives a test, so it is reset before the client
    // first calls in; the path is set before initialize, and slots are detected before tokens. Two
    // tokens must come out, one each for Reader A and Reader B.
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

// Reader A sits in slot 0, so a client that took the slot number for a yes or no would report no
// card here. An unknown reader gets kNoToken, which keeps it apart from a plain 0.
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
    // Both sessions are open at once, so each profile must be read through its own handle. Each
    // successful init is paired with a finish.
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
    // Object 1 is the one whose class cannot be read. It must come back as kUnknownClass, which is
    // why dataObjects above returns the single key "data".
    EXPECT_EQ(client.objectClass(session, 1), Pkcs11::kUnknownClass);
    EXPECT_EQ(client.objectValue(session, 2), QByteArray("DER"));
    // An absurd length reported by a module is no value (and no negative buffer size).
    EXPECT_TRUE(client.objectValue(session, 9).isEmpty());
    EXPECT_TRUE(client.objectLabel(session, 9).isEmpty());
    client.tokenObjectsFinish(session);
}

TEST_F(Pkcs11Edge, EverySearchIsEnded)
{
    // Four searches run, two that succeed and two where finding objects fails, and each call
    // starts exactly one. The finals must match even after a failure, because PKCS#11 allows a
    // session only one active search and a forgotten one would block the next.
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
    // Six characters but ten bytes, since ż, ó, ł and ć take two bytes each in UTF-8. The last
    // check makes sure the sample can tell the two lengths apart.
    const QString pin = QString::fromUtf8("zażółć");
    ASSERT_EQ(client.login("Reader A", "_noset", pin, CKU_USER), 0);
    EXPECT_EQ(state->lastPinLength, static_cast<CK_ULONG>(pin.toUtf8().size()));
    EXPECT_NE(state->lastPinLength, static_cast<CK_ULONG>(pin.size()));
}

// The log lines of the client while one operation runs.
QStringList* logLines = nullptr;
// A Qt message handler is a plain function pointer and can capture nothing, so the list to fill is
// reached through logLines. Text arriving while that is null is dropped.
void collect(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (logLines) logLines->append(text);
}

// Each PIN result the module can give comes back as its code, and the log says which
// it was in the client's own words.
TEST_F(Pkcs11Edge, PinResultsAreCodedAndLogged)
{
    enum Op { LoginUser, LoginSo, Change, Unblock };
    struct Case {
        const char* name;
        Op op;
        // What the module answers to the log-in, to setting a PIN and to initialising one.
        CK_RV loginRv, setPinRv, initPinRv;
        int code;
        // Expected error lines in order, without their "Pkcs11 err: " prefix.
        QStringList logged;
    };
    // The same module answer reads differently by role: CKR_PIN_INCORRECT is kWrongPin for the
    // user and for a change, but kWrongPuk for the SO. An unblock logs in as SO first, so a wrong
    // PUK there logs two lines, the PUK error and then the failed SO log-in.
    const Case cases[] = {
        {"wrong PIN", LoginUser, CKR_PIN_INCORRECT, CKR_OK, CKR_OK, Pkcs11::kWrongPin, {"Błędny PIN!"}},
        {"wrong PUK", LoginSo, CKR_PIN_INCORRECT, CKR_OK, CKR_OK, Pkcs11::kWrongPuk, {"Błędny PUK!"}},
        {"log-in cancelled", LoginUser, CKR_FUNCTION_CANCELED, CKR_OK, CKR_OK, Pkcs11::kCancelled,
         {"Operacja anulowana!"}},
        {"PINs differ at log-in", LoginUser, CKR_ARGUMENTS_BAD, CKR_OK, CKR_OK, Pkcs11::kPinsDiffer,
         {"Niezgodne PINy!"}},
        {"change, wrong old PIN", Change, CKR_PIN_INCORRECT, CKR_OK, CKR_OK, Pkcs11::kWrongPin, {"Błędny PIN!"}},
        {"change, PINs differ", Change, CKR_OK, CKR_ARGUMENTS_BAD, CKR_OK, Pkcs11::kPinsDiffer, {"Niezgodne PINy!"}},
        {"change cancelled", Change, CKR_OK, CKR_FUNCTION_CANCELED, CKR_OK, Pkcs11::kCancelled,
         {"Operacja anulowana!"}},
        {"unblock, wrong PUK", Unblock, CKR_PIN_INCORRECT, CKR_OK, CKR_OK, Pkcs11::kWrongPuk,
         {"Błędny PUK!", "Błąd podczas logowania pinem SO!"}},
        {"unblock rejected", Unblock, CKR_OK, CKR_OK, CKR_FUNCTION_REJECTED, Pkcs11::kRejected,
         {"Operacja przerwana!"}},
        {"unblock cancelled", Unblock, CKR_OK, CKR_OK, CKR_FUNCTION_CANCELED, Pkcs11::kCancelled,
         {"Operacja anulowana!"}},
        {"unblock, PINs differ", Unblock, CKR_OK, CKR_OK, CKR_ARGUMENTS_BAD, Pkcs11::kPinsDiffer,
         {"Niezgodne PINy!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->loginRv = c.loginRv;
        state->setPinRv = c.setPinRv;
        state->initPinRv = c.initPinRv;
        // Only the unblock cases run with the user PIN locked. The state is not reset between
        // cases, so the flag is cleared again for the others, and the tokens are detected anew
        // after it is set.
        state->pinFlags = c.op == Unblock ? CKF_USER_PIN_LOCKED : 0;
        client.detectTokens();
        QStringList lines;
        logLines = &lines;
        const QtMessageHandler before = qInstallMessageHandler(collect);
        int code = 0;
        switch (c.op) {
            case LoginUser: code = client.login("Reader A", "_noset", "1234", CKU_USER); break;
            case LoginSo: code = client.login("Reader A", "_noset", "12345678", CKU_SO); break;
            case Change: code = client.changePIN("Reader A", "_noset", "1234", "4321"); break;
            case Unblock: code = client.unblockPIN("Reader A", "_noset", "12345678", "4321"); break;
        }
        // The handler is put back before lines goes out of scope and before the checks below can
        // print anything.
        qInstallMessageHandler(before);
        logLines = nullptr;
        EXPECT_EQ(code, c.code);
        QStringList expected;
        for (const QString& text : c.logged) expected << "Pkcs11 err: " + text;
        QStringList errors = lines.filter("Pkcs11 err: ");
        EXPECT_EQ(errors, expected) << lines.join(" | ").toStdString();
    }
}

TEST_F(Pkcs11Edge, CanBlockThroughTheVendorEntry)
{
    QByteArray can = "123456";
    EXPECT_EQ(client.checkCan("Reader B", can), "SUCCESS");
    EXPECT_TRUE(can.isEmpty());
    EXPECT_EQ(state->setCanSlot, 1u);
    // An assert, because the next line reads 47 bytes: one for the length, six digits and 40 hex
    // characters of SHA-1.
    ASSERT_EQ(state->setCanLength, 47u);
    const QByteArray block(reinterpret_cast<const char*>(state->setCanBlock), 47);
    EXPECT_EQ(block, Pkcs11::canBlock("123456"));
    // A reader name longer than a slot description is cut to 64 characters first.
    QByteArray again = "123456";
    // The name is 8 + 70 + 1 = 79 characters. Cut to 64, it is "Reader A" and 56 spaces, like a
    // blank-padded slot description, so it matches slot 0; the trailing x is gone.
    EXPECT_EQ(client.checkCan("Reader A" + QString(70, ' ') + "x", again), QString("SUCCESS"));
    EXPECT_EQ(state->setCanSlot, 0u);
    QByteArray none = "123456";
    EXPECT_EQ(client.checkCan("Reader C", none), QString("-1"));
}

// Stands outside the fixture, whose SetUp requires initialize to succeed.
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
    // Qt keeps references to argc and argv, so both must stay valid as long as app lives.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
