// Login and PINs through the module on the virtual cards; what the card has
// verified is read on the card side (the emulator's PIN objects).
#include <functional>

#include "card_fixture.h"

namespace {

using p11test::Model;
namespace zarn = vcard::zarn;

// Passes the handle and user type on unchanged, so a test can hand in a bad handle or an undefined
// type and see the module's own answer. The PIN goes as pointer and length without a terminator;
// the const_cast is there because the PKCS #11 signature takes a non-const pointer.
CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE user, const std::string& pin)
{
    return PKCS11::C_Login(h, user, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
}

// What oldPin has to be depends on the state: the user PIN with nobody logged in, the PUK with the
// security officer in or with the user PIN blocked.
CK_RV setPin(CK_SESSION_HANDLE h, const std::string& oldPin, const std::string& newPin)
{
    auto* o = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(oldPin.data()));
    auto* n = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(newPin.data()));
    return PKCS11::C_SetPIN(h, o, oldPin.size(), n, newPin.size());
}

// C_InitPIN takes no old PIN, so the call works only while the security officer is logged in on
// the slot.
CK_RV initPin(CK_SESSION_HANDLE h, const std::string& pin)
{
    return PKCS11::C_InitPIN(h, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
}

// Starts each test with a Tovu card inserted and its "PIN Auth" slot and PIN looked up. Tests then
// compare two views: what the module keeps for the slot, and what the emulated card counted and
// verified.
class Login : public p11test::CardTest {
protected:
    void SetUp() override
    {
        p11test::CardTest::SetUp();
        // Stops the setup if the card did not go in, so the slot and PIN are not looked up without
        // it.
        ASSERT_NO_FATAL_FAILURE(insert(Model::Tovu));
        slot = slotOf("PIN Auth");
        pin = pinOf("PIN Auth");
    }
    // -1 stands for nobody logged in, otherwise it is the CKU_ constant; 0 could not mean nobody,
    // as CKU_SO is 0.
    long state() { return slotData(slot)->loginState; }
    // Read from the emulator and not through the module, so it shows whether a refused call cost a
    // try on the card.
    int triesLeft(uint8_t ref) { return zarn->objects().triesLeft(ref); }
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. If the call fails, the failure is recorded.
    CK_FLAGS tokenFlags()
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(PKCS11::C_GetTokenInfo(slot, &info), CKR_OK);
        return info.flags;
    }

    CK_SLOT_ID slot = 0;
    // The PIN the card starts with; it is not updated when a test changes the PIN, so afterwards
    // it serves as the old, wrong one.
    std::string pin;
};

TEST_F(Login, UserLoginAndLogout)
{
    const CK_SESSION_HANDLE h = open(slot, false);
    // No C_GetTokenInfo before: the slot has its token flags from the container.
    struct Step {
        const char* what;
        // Kept as a callable so that the calls run one by one in the loop, not while the table is
        // built.
        std::function<CK_RV()> call;
        CK_RV expected;
        long state;
        bool verifiedOnCard;
    } steps[] = {
        {"unknown user type, whatever the handle", [&] { return login(12345, 3, pin); }, CKR_USER_TYPE_INVALID, -1,
         false},
        {"NULL PIN with a length", [&] { return PKCS11::C_Login(h, CKU_USER, nullptr, 4); }, CKR_ARGUMENTS_BAD, -1,
         false},
        {"NULL PIN without PIN pad", [&] { return PKCS11::C_Login(h, CKU_USER, nullptr, 0); }, CKR_ARGUMENTS_BAD, -1,
         false},
        {"context specific with nobody in", [&] { return login(h, CKU_CONTEXT_SPECIFIC, pin); }, CKR_USER_TYPE_INVALID,
         -1, false},
        {"no such session", [&] { return login(h + 1000, CKU_USER, pin); }, CKR_SESSION_HANDLE_INVALID, -1, false},
        {"wrong PIN", [&] { return login(h, CKU_USER, "9999"); }, CKR_PIN_INCORRECT, -1, false},
        {"too short for the card", [&] { return login(h, CKU_USER, "1"); }, CKR_PIN_LEN_RANGE, -1, false},
        {"the PIN", [&] { return login(h, CKU_USER, pin); }, CKR_OK, CKU_USER, true},
        {"again", [&] { return login(h, CKU_USER, pin); }, CKR_USER_ALREADY_LOGGED_IN, CKU_USER, true},
        {"the security officer meanwhile", [&] { return login(h, CKU_SO, puk()); }, CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
         CKU_USER, true},
        {"context specific with the user in", [&] { return login(h, CKU_CONTEXT_SPECIFIC, pin); }, CKR_OK, CKU_USER,
         true},
        {"logout", [&] { return PKCS11::C_Logout(h); }, CKR_OK, -1, false},
        {"logout again", [&] { return PKCS11::C_Logout(h); }, CKR_USER_NOT_LOGGED_IN, -1, false},
        {"the administrator", [&] { return login(h, CKU_ADMIN, zarnConfig.adminPin); }, CKR_OK,
         static_cast<long>(CKU_ADMIN), false},
    };
    // The rows are one sequence on one session, so their order matters: "again" needs the login of
    // the row before it, and the administrator can log in only after the logout.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.call(), step.expected);
        EXPECT_EQ(state(), step.state);
        EXPECT_EQ(zarn->objects().verified(zarn::PIN_AUTH), step.verifiedOnCard);
    }
    // The loop looks at the user PIN only, so the administrator's PIN is checked here, while the
    // last row's login still holds.
    EXPECT_TRUE(zarn->objects().verified(zarn::PIN_ADMIN));
    CK_SESSION_INFO info{};
    ASSERT_EQ(PKCS11::C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION) << "the administrator is no user of the token";
    EXPECT_EQ(PKCS11::C_Logout(h), CKR_OK);
    EXPECT_FALSE(zarn->objects().verified(zarn::PIN_ADMIN));
    EXPECT_EQ(PKCS11::C_Logout(0), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Login, TriesShowInTheTokenFlagsUntilThePinIsLocked)
{
    const CK_SESSION_HANDLE h = open(slot, false);
    struct Row {
        CK_FLAGS flag;
        CK_RV loginResult;
    } rows[] = {
        {CKF_USER_PIN_COUNT_LOW, CKR_PIN_INCORRECT},
        {CKF_USER_PIN_FINAL_TRY, CKR_PIN_INCORRECT},
        // The wrong PIN that takes the last try blocks the PIN.
        {CKF_USER_PIN_LOCKED, CKR_PIN_LOCKED},
    };
    // Masks out unrelated token flags. Comparing the masked value with a single flag also proves
    // that the flag of the row before was cleared.
    constexpr CK_FLAGS tries = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    EXPECT_EQ(tokenFlags() & tries, 0u);
    // The rows fit a counter of three: 3 to 2 gives COUNT_LOW, 2 to 1 FINAL_TRY, 1 to 0 LOCKED.
    int left = triesLeft(zarn::PIN_AUTH);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flag);
        EXPECT_EQ(login(h, CKU_USER, "9999"), row.loginResult);
        EXPECT_EQ(triesLeft(zarn::PIN_AUTH), --left);
        // The slot's flags follow at once; C_GetTokenInfo shows the same.
        EXPECT_EQ(slotData(slot)->tokenFlags & tries, row.flag);
        EXPECT_EQ(tokenFlags() & tries, row.flag);
    }
    // Once locked, even the right PIN is refused.
    EXPECT_EQ(login(h, CKU_USER, pin), CKR_PIN_LOCKED);
    EXPECT_EQ(state(), -1);
}

TEST_F(Login, SecurityOfficerPinIsKeptMaskedAndGoesWithLogout)
{
    const CK_SESSION_HANDLE ro = open(slot, false);
    EXPECT_EQ(login(ro, CKU_SO, puk()), CKR_SESSION_READ_ONLY_EXISTS);
    EXPECT_EQ(triesLeft(zarn::PUK), zarnConfig.pukTries) << "refused before the card was asked";
    // One read-only session is enough to refuse the security officer, so it has to be closed
    // first.
    ASSERT_EQ(PKCS11::C_CloseSession(ro), CKR_OK);

    const CK_SESSION_HANDLE rw = open(slot, true);
    EXPECT_EQ(login(rw, CKU_SO, "00000000"), CKR_PIN_INCORRECT);
    // A PIN the card refused must not be left in the cache.
    EXPECT_TRUE(slotData(slot)->cachedPin.empty());
    ASSERT_EQ(login(rw, CKU_SO, puk()), CKR_OK);
    EXPECT_TRUE(zarn->objects().verified(zarn::PUK));
    const auto& cached = slotData(slot)->cachedPin;
    // Fatal, because with different sizes the next check would pass without showing any masking.
    ASSERT_EQ(cached.size(), puk().size());
    EXPECT_NE(std::string(reinterpret_cast<const char*>(cached.data()), cached.size()), puk());
    const auto clear = cached.dataVector();
    EXPECT_EQ(std::string(clear.begin(), clear.end()), puk());
    CK_SESSION_HANDLE h = 0;
    // The same rule from the other side: with the security officer in, no read-only session can be
    // opened on the slot.
    EXPECT_EQ(PKCS11::C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);

    ASSERT_EQ(PKCS11::C_Logout(rw), CKR_OK);
    EXPECT_TRUE(slotData(slot)->cachedPin.empty());
    EXPECT_FALSE(zarn->objects().verified(zarn::PUK));
    EXPECT_EQ(initPin(rw, "4321"), CKR_USER_NOT_LOGGED_IN) << "the PUK is no longer at hand";

    // Logged in again: the last session's close takes the PIN with it.
    ASSERT_EQ(login(rw, CKU_SO, puk()), CKR_OK);
    EXPECT_FALSE(slotData(slot)->cachedPin.empty());
    // Closed without C_Logout on purpose, so that the close alone has to clear the cached PIN and
    // the login state.
    ASSERT_EQ(PKCS11::C_CloseSession(rw), CKR_OK);
    EXPECT_TRUE(slotData(slot)->cachedPin.empty());
    EXPECT_EQ(state(), -1);
}

TEST_F(Login, InitPinUnblocksTheUserPinWithTheCachedPuk)
{
    const CK_SESSION_HANDLE ro = open(slot, false);
    const CK_SESSION_HANDLE rw = open(slot, true);
    // Starts at 1 to stop one short of the limit: with three tries, two wrong PINs give
    // PIN_INCORRECT and the third, below, PIN_LOCKED.
    for (int i = 1; i < zarnConfig.pinTries; ++i) EXPECT_EQ(login(ro, CKU_USER, "9999"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(ro, CKU_USER, "9999"), CKR_PIN_LOCKED);
    EXPECT_EQ(login(ro, CKU_USER, pin), CKR_PIN_LOCKED);
    ASSERT_EQ(PKCS11::C_CloseSession(ro), CKR_OK);

    EXPECT_EQ(initPin(rw, "4321"), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(rw, CKU_SO, puk()), CKR_OK);
    EXPECT_EQ(PKCS11::C_InitPIN(rw, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(PKCS11::C_InitPIN(rw, nullptr, 0), CKR_ARGUMENTS_BAD) << "no PIN pad";
    const CK_RV unblocked = initPin(rw, "4321");
    ASSERT_EQ(unblocked, CKR_OK) << PKCS11::printResult_PKCS(unblocked);
    // Unblocking leaves the security officer logged in, hence the logout before the user's login.
    EXPECT_EQ(state(), static_cast<long>(CKU_SO));
    EXPECT_EQ(triesLeft(zarn::PIN_AUTH), zarnConfig.pinTries);
    EXPECT_EQ(tokenFlags() & CKF_USER_PIN_LOCKED, 0u);
    ASSERT_EQ(PKCS11::C_Logout(rw), CKR_OK);

    // The old PIN is wrong now and costs a try, but the new one still gets in.
    EXPECT_EQ(login(rw, CKU_USER, pin), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(rw, CKU_USER, "4321"), CKR_OK);
    EXPECT_TRUE(zarn->objects().verified(zarn::PIN_AUTH));
}

TEST_F(Login, SetPinOfABlockedPinTakesThePuk)
{
    const CK_SESSION_HANDLE rw = open(slot, true);
    // Results are ignored because the last one differs from the others; the card's counter below
    // confirms the block.
    for (int i = 0; i < zarnConfig.pinTries; ++i) login(rw, CKU_USER, "9999");
    ASSERT_EQ(triesLeft(zarn::PIN_AUTH), 0);
    EXPECT_EQ(setPin(rw, "00000000", "4321"), CKR_PIN_INCORRECT) << "a wrong PUK";
    // The PUK's counter went down, so the old PIN argument was taken as the PUK.
    EXPECT_EQ(triesLeft(zarn::PUK), zarnConfig.pukTries - 1);
    // Nobody logged in, the PUK verified on the way.
    ASSERT_EQ(setPin(rw, puk(), "4321"), CKR_OK);
    EXPECT_EQ(triesLeft(zarn::PIN_AUTH), zarnConfig.pinTries);
    EXPECT_EQ(triesLeft(zarn::PUK), zarnConfig.pukTries);
    EXPECT_EQ(login(rw, CKU_USER, "4321"), CKR_OK);
}

TEST_F(Login, InitPinNeedsAReadWriteSession)
{
    const CK_SESSION_HANDLE rw = open(slot, true);
    ASSERT_EQ(login(rw, CKU_SO, puk()), CKR_OK);
    // Read-only sessions cannot be opened now; one from another slot of the card
    // is no session of this slot.
    const CK_SESSION_HANDLE other = open(slotOf("PIN Non-Qualified"), false);
    // The handle is valid and its session read-only, so this is the read-only refusal and not a
    // bad handle.
    EXPECT_EQ(initPin(other, "4321"), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(initPin(0, "4321"), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Login, SetPinChangesThePinOfWhoeverIsLoggedIn)
{
    const CK_SESSION_HANDLE ro = open(slot, false);
    EXPECT_EQ(setPin(ro, pin, "4321"), CKR_SESSION_READ_ONLY);
    const CK_SESSION_HANDLE rw = open(slot, true);
    EXPECT_EQ(PKCS11::C_SetPIN(rw, nullptr, 0, nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(setPin(rw, "9999", "4321"), CKR_PIN_INCORRECT);
    // Just one try is gone, so neither the read-only refusal nor the NULL arguments cost one.
    EXPECT_EQ(triesLeft(zarn::PIN_AUTH), zarnConfig.pinTries - 1);

    // Nobody logged in: the user PIN.
    ASSERT_EQ(setPin(rw, pin, "4321"), CKR_OK);
    EXPECT_EQ(login(rw, CKU_USER, "4321"), CKR_OK);
    ASSERT_EQ(PKCS11::C_Logout(rw), CKR_OK);

    // The security officer: the PUK.
    ASSERT_NO_FATAL_FAILURE(PKCS11::C_CloseSession(ro));
    // Succeeds only if the read-only session above was really closed.
    ASSERT_EQ(login(rw, CKU_SO, puk()), CKR_OK);
    const std::string newPuk = "87651234";
    ASSERT_EQ(setPin(rw, puk(), newPuk), CKR_OK);
    // Changing the PUK does not log the security officer out.
    EXPECT_EQ(login(rw, CKU_USER, "4321"), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    ASSERT_EQ(PKCS11::C_Logout(rw), CKR_OK);
    // puk() still gives the PUK from before the change, so it has to fail now.
    EXPECT_EQ(login(rw, CKU_SO, puk()), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(rw, CKU_SO, newPuk), CKR_OK);
    ASSERT_EQ(PKCS11::C_Logout(rw), CKR_OK);
    EXPECT_EQ(login(rw, CKU_USER, "4321"), CKR_OK) << "the user PIN stays as it was";
}

// Derives from the base fixture directly, because Login's setup would insert a Tovu card.
class LoginSarv : public p11test::CardTest {};

TEST_F(LoginSarv, UserPinOfTheSarvCard)
{
    ASSERT_NO_FATAL_FAILURE(insert(Model::Sarv));
    const std::vector<CK_SLOT_ID> slots = readerSlots();
    // Fatal, since slots[0] is used next.
    ASSERT_EQ(slots.size(), 1u);
    const CK_SESSION_HANDLE h = open(slots[0], true);
    EXPECT_EQ(login(h, CKU_USER, "0000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(h, CKU_USER, sarvConfig.pin), CKR_OK);
    EXPECT_EQ(PKCS11::C_Logout(h), CKR_OK);
    // Nobody is logged in after the logout, so the user PIN is the one changed.
    EXPECT_EQ(setPin(h, sarvConfig.pin, "5678"), CKR_OK);
    EXPECT_EQ(login(h, CKU_USER, "5678"), CKR_OK);
}

}  // namespace
