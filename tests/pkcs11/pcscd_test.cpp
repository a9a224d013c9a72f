// The module over pcscd with a virtual ZARN card in a vpcd reader: what a card that
// is taken out (and put back, or swapped) does to the slot's sessions, login and kept
// PIN, and a child forked from a process that uses the module. The module runs in
// this process on the real PC/SC path; the card side is the emulator of tests/vcard,
// whose PIN objects tell what the card verified.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "paths/paths.h"
#include "pcsc_client.h"
#include "pcsc_counter.h"
#include "child_process.h"
#include "Reader/readerpcsc.h"
#include "pkcs11.h"
#include "plugged_card.h"
#include "settings.h"
#include "testkit.h"
#include "vcard.h"
#include "vpcd.h"
#include "zarn.h"

namespace {

using namespace std::chrono_literals;
namespace zarn = vcard::zarn;
using bytes = std::vector<unsigned char>;

PcscCounter& counter()
{
    return pcscCounter();
}

class OverPcscd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every PC/SC call of the card library goes through the counting stand-in of
        // libpcsclite (pcsc_counter.cpp), which tells how many requests the reader
        // service got.
        MW_ReaderPCSC::setLibraryPath(PCSC_COUNTER_LIBRARY);
        root = testkit::useFreshRoot("kelvanor-p11-removal");
        reader = rig::readerForPort(kPort);
        ASSERT_FALSE(reader.empty());
        card = std::make_unique<PluggedCard>(config);
        ASSERT_TRUE(card->plugIn(reader)) << card->state;
        ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
        slot = slotOf("PIN Auth");
        ASSERT_NE(slot, ~CK_SLOT_ID(0));
        CK_TOKEN_INFO info;
        ASSERT_EQ(PKCS11::C_GetTokenInfo(slot, &info), CKR_OK);
        session = open();
        ASSERT_EQ(login(session), CKR_OK);
        generateKey();
    }
    void TearDown() override
    {
        PKCS11::C_Finalize(nullptr);
        for (auto* c : {card.get(), other.get()}) {
            if (c) c->pullOut(reader);
        }
        kelvanor::paths::setRoot("");
    }

    CK_SLOT_ID slotOf(const std::string& label) { return slotOfContainer(reader, label); }
    CK_SESSION_HANDLE open()
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(PKCS11::C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_RV login(CK_SESSION_HANDLE h)
    {
        std::string pin = config.pinAuth;
        return PKCS11::C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    }
    // An EC P-256 key pair on the card, generated through the module.
    void generateKey()
    {
        CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        const bytes p256 = testkit::hex("06 08 2A 86 48 CE 3D 03 01 07");
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, const_cast<unsigned char*>(p256.data()), p256.size()},
                              {CKA_VERIFY, &yes, 1},
                              {CKA_TOKEN, &yes, 1}};
        CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, 1}, {CKA_TOKEN, &yes, 1}};
        ASSERT_EQ(PKCS11::C_GenerateKeyPair(session, &mechanism, pub, 3, priv, 2, &pubKey, &privKey), CKR_OK);
    }
    CK_RV signInit(CK_SESSION_HANDLE h)
    {
        CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
        return PKCS11::C_SignInit(h, &mechanism, privKey);
    }
    CK_RV signNow(CK_SESSION_HANDLE h)
    {
        CK_BYTE data[] = "signed on the card";
        CK_BYTE signature[64];
        CK_ULONG n = sizeof(signature);
        return PKCS11::C_Sign(h, data, sizeof(data), signature, &n);
    }
    CK_RV sign(CK_SESSION_HANDLE h)
    {
        const CK_RV rv = signInit(h);
        return rv == CKR_OK ? signNow(h) : rv;
    }
    // A signature of the session's key, checked with the key's public half.
    CK_RV signAndCheck(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub)
    {
        CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
        CK_BYTE data[] = "signed on the card";
        CK_BYTE signature[64];
        CK_ULONG n = sizeof(signature);
        CK_RV rv = PKCS11::C_SignInit(h, &mechanism, priv);
        if (rv == CKR_OK) rv = PKCS11::C_Sign(h, data, sizeof(data), signature, &n);
        if (rv == CKR_OK) rv = PKCS11::C_VerifyInit(h, &mechanism, pub);
        if (rv == CKR_OK) rv = PKCS11::C_Verify(h, data, sizeof(data), signature, n);
        return rv;
    }
    // The first object of the class that a search of the session finds; 0 for none.
    CK_OBJECT_HANDLE first(CK_SESSION_HANDLE h, CK_OBJECT_CLASS objectClass)
    {
        CK_ATTRIBUTE wanted{CKA_CLASS, &objectClass, sizeof(objectClass)};
        CK_OBJECT_HANDLE found = 0;
        CK_ULONG n = 0;
        if (PKCS11::C_FindObjectsInit(h, &wanted, 1) != CKR_OK) return 0;
        if (PKCS11::C_FindObjects(h, &found, 1, &n) != CKR_OK || n != 1) found = 0;
        PKCS11::C_FindObjectsFinal(h);
        return found;
    }
    bool pinVerifiedOnCard(const PluggedCard& c) { return c.side->objects().verified(zarn::PIN_AUTH); }
    // The instructions the card got since its history was cleared.
    static std::vector<uint8_t> instructionsOf(PluggedCard& c)
    {
        std::vector<uint8_t> out;
        for (const vcard::Exchange& e : c.card.history())
            if (auto command = vcard::Command::parse(e.command)) out.push_back(command->ins);
        return out;
    }
    // A signature made in `h` with `priv` (begun with C_SignInit unless `begun`),
    // judged by the openssl CLI with the public key of `pub`: CKR_OK only when
    // openssl accepts it.
    CK_RV signForOpenssl(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub, bool begun = false)
    {
        CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
        CK_BYTE data[] = "judged by openssl";
        CK_BYTE raw[64];
        CK_ULONG n = sizeof(raw);
        CK_RV rv = begun ? CKR_OK : PKCS11::C_SignInit(h, &mechanism, priv);
        if (rv == CKR_OK) rv = PKCS11::C_Sign(h, data, sizeof(data) - 1, raw, &n);
        if (counter().calls) {
            requestsSoFar = counter().calls(nullptr);
            requestsByName = counter().byName();
        }
        if (rv != CKR_OK) return rv;
        bytes point(80);
        CK_ATTRIBUTE wanted{CKA_EC_POINT, point.data(), point.size()};
        if (PKCS11::C_GetAttributeValue(h, pub, &wanted, 1) != CKR_OK || wanted.ulValueLen != 67)
            return CKR_GENERAL_ERROR;
        // The DER point's octet string holds the uncompressed point of a P-256 key.
        bytes spki = testkit::hex("3059301306072A8648CE3D020106082A8648CE3D030107034200");
        spki.insert(spki.end(), point.begin() + 2, point.begin() + 67);
        ECDSA_SIG* sig = ECDSA_SIG_new();
        ECDSA_SIG_set0(sig, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
        unsigned char* der = nullptr;
        const int derLen = i2d_ECDSA_SIG(sig, &der);
        const bytes signature(der, der + (derLen > 0 ? derLen : 0));
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
        const std::string dir = testkit::freshDir("kelvanor-p11-judge");
        testkit::writeFile(dir + "/pub.der", spki);
        testkit::writeFile(dir + "/data.bin", bytes(data, data + sizeof(data) - 1));
        testkit::writeFile(dir + "/sig.der", signature);
        const int verified = testkit::run("openssl dgst -sha256 -keyform DER -verify " + dir + "/pub.der -signature " +
                                          dir + "/sig.der " + dir + "/data.bin");
        testkit::run("rm -rf '" + dir + "'");
        return verified == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
    }

    // The reader service's requests counted when the last signForOpenssl had signed.
    unsigned long requestsSoFar = 0;
    std::map<std::string, unsigned long> requestsByName;
    zarn::Config config;
    std::string root, reader;
    std::unique_ptr<PluggedCard> card, other;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
};

// Another program's PC/SC context sends a SELECT between two signatures of one session:
// the card ends this process's secure-messaging session and forgets the PIN. The first
// signature after it finds the session gone, the kept PIN restores the login under a new
// channel, and the card gets the whole sequence again (SELECT application and key DF, MSE
// SET, PSO); the signature verifies. Back to back, a signature is PSO alone.
TEST_F(OverPcscd, AnotherProgramsSelectBetweenTwoSignatures)
{
    ASSERT_EQ(signAndCheck(session, privKey, pubKey), CKR_OK);
    auto instructions = [&] {
        std::vector<uint8_t> out;
        for (const vcard::Exchange& e : card->card.history())
            if (auto c = vcard::Command::parse(e.command)) out.push_back(c->ins);
        return out;
    };
    card->card.clearHistory();
    ASSERT_EQ(sign(session), CKR_OK);
    EXPECT_EQ(instructions(), std::vector<uint8_t>{0x2A});

    {
        rig::Connection other;
        ASSERT_EQ(other.connect(reader), SCARD_S_SUCCESS);
        bytes answer;
        ASSERT_EQ(other.transmit(testkit::hex("00 A4 00 0C"), answer), SCARD_S_SUCCESS);
        ASSERT_EQ(other.disconnect(SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    }
    EXPECT_FALSE(card->side->sessionOpen());
    EXPECT_FALSE(pinVerifiedOnCard(*card));
    card->card.clearHistory();
    ASSERT_EQ(signAndCheck(session, privKey, pubKey), CKR_OK);
    EXPECT_TRUE(pinVerifiedOnCard(*card));
    // After the channel's set-up (its last GENERAL AUTHENTICATE) and the PIN (whose SELECT
    // made the application current): the key DF's SELECT, MSE SET and the PSO the card signed.
    const std::vector<uint8_t> sent = instructions();
    const auto lastPace = std::find(sent.rbegin(), sent.rend(), uint8_t{0x86});
    ASSERT_NE(lastPace, sent.rend());
    const auto afterVerify = std::find(sent.rbegin(), lastPace, uint8_t{0x20});
    ASSERT_NE(afterVerify, lastPace) << "no VERIFY after the channel";
    EXPECT_EQ(std::vector<uint8_t>(afterVerify.base(), sent.end()), (std::vector<uint8_t>{0xA4, 0x22, 0x2A}));

    card->card.clearHistory();
    ASSERT_EQ(sign(session), CKR_OK);
    EXPECT_EQ(instructions(), std::vector<uint8_t>{0x2A});
}

// The first call after the card came back meets the change: the end of a signature
// begun before, a whole new one, or a slot list before that (a poll of the readers,
// which finds the same card with the same token).
TEST_F(OverPcscd, TakenOutAndPutBackBetweenTwoCalls)
{
    struct Row {
        const char* what;
        bool begunBefore, slotList;
    } rows[] = {{"a new signature", false, false},
                {"a signature begun before", true, false},
                {"a slot list, then a signature", false, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (&row != rows) {
            TearDown();
            SetUp();
        }
        ASSERT_EQ(sign(session), CKR_OK);
        if (row.begunBefore) {
            ASSERT_EQ(signInit(session), CKR_OK);
        }
        ASSERT_TRUE(card->pullOut(reader));
        ASSERT_TRUE(card->plugIn(reader));
        ASSERT_FALSE(pinVerifiedOnCard(*card)) << "a fresh insertion";

        if (row.slotList) {
            CK_ULONG n = 0;
            ASSERT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
            EXPECT_EQ(sign(session), CKR_SESSION_HANDLE_INVALID);
        } else {
            EXPECT_EQ(row.begunBefore ? signNow(session) : sign(session), CKR_DEVICE_REMOVED);
        }
        EXPECT_FALSE(pinVerifiedOnCard(*card)) << "the kept PIN went to the card again";
        CK_SESSION_INFO info;
        EXPECT_EQ(PKCS11::C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(sign(session), CKR_SESSION_HANDLE_INVALID);
        EXPECT_FALSE(pinVerifiedOnCard(*card));
    }

    // The card is back in the same slot, logged out: a new session needs a login,
    // and the handles of the card's objects went with the old record.
    CK_ULONG n = 0;
    ASSERT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    ASSERT_EQ(slotOf("PIN Auth"), slot);
    const CK_SESSION_HANDLE again = open();
    CK_SESSION_INFO info;
    ASSERT_EQ(PKCS11::C_GetSessionInfo(again, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(sign(again), CKR_USER_NOT_LOGGED_IN);
    EXPECT_FALSE(pinVerifiedOnCard(*card));
    ASSERT_EQ(login(again), CKR_OK);
    EXPECT_EQ(sign(again), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(signAndCheck(again, first(again, CKO_PRIVATE_KEY), first(again, CKO_PUBLIC_KEY)), CKR_OK);
}

TEST_F(OverPcscd, ASwappedCardLogsTheSlotOut)
{
    ASSERT_EQ(sign(session), CKR_OK);
    ASSERT_EQ(signInit(session), CKR_OK);
    ASSERT_TRUE(card->pullOut(reader));
    zarn::Config swapped = config;
    swapped.serial = testkit::hex("4B56000000000002");
    other = std::make_unique<PluggedCard>(swapped);
    ASSERT_TRUE(other->plugIn(reader));

    EXPECT_EQ(signNow(session), CKR_DEVICE_REMOVED);
    EXPECT_FALSE(pinVerifiedOnCard(*other));
    const CK_SESSION_HANDLE again = open();
    CK_SESSION_INFO info;
    ASSERT_EQ(PKCS11::C_GetSessionInfo(again, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
}

// A card taken out while a loop signs: each call either signs or says the device
// went, from the first that meets the removal.
TEST_F(OverPcscd, RemovedDuringASigningLoop)
{
    std::vector<CK_RV> results;
    std::atomic<bool> pulled{false};
    std::thread loop([&] {
        // Up to 200 calls after the first failure, at most 20 s in all.
        const auto until = std::chrono::steady_clock::now() + 20s;
        size_t failed = 0;
        while (std::chrono::steady_clock::now() < until && failed < 200) {
            const CK_RV rv = sign(session);
            results.push_back(rv);
            if (rv != CKR_OK) ++failed;
            if (!pulled && rv != CKR_OK) break;
        }
    });
    std::this_thread::sleep_for(300ms);
    card->card.remove();
    pulled = true;
    loop.join();
    ASSERT_FALSE(results.empty());
    size_t k = 0;
    while (k < results.size() && results[k] == CKR_OK) ++k;
    ASSERT_LT(k, results.size()) << "no call met the removal";
    EXPECT_EQ(results[k], CKR_DEVICE_REMOVED) << "call " << k << " of " << results.size();
    for (size_t j = k + 1; j < results.size(); ++j) {
        SCOPED_TRACE(j);
        EXPECT_TRUE(results[j] == CKR_SESSION_HANDLE_INVALID || results[j] == CKR_DEVICE_REMOVED) << results[j];
    }
    card->card.insert();
}

// A child forked from this process: without a C_Initialize of its own it is
// refused and leaves the parent's PC/SC connection alone; with one it has a library
// and a channel to the card of its own. The parent recovers from the child's channel
// as from another program's: its session, login and key handles stand.
TEST_F(OverPcscd, AForkedChildHasALibraryOfItsOwn)
{
    ASSERT_EQ(signAndCheck(session, privKey, pubKey), CKR_OK);
    const CK_SESSION_HANDLE parents = session;
    const auto refused = [&] {
        CK_ULONG n = 0;
        CK_SESSION_INFO info;
        if (PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED) return 20;
        if (PKCS11::C_GetSessionInfo(parents, &info) != CKR_CRYPTOKI_NOT_INITIALIZED) return 21;
        if (sign(parents) != CKR_CRYPTOKI_NOT_INITIALIZED) return 22;
        return PKCS11::C_Finalize(nullptr) == CKR_CRYPTOKI_NOT_INITIALIZED ? 0 : 23;
    };
    EXPECT_EQ(p11test::exitCodeWithin(refused, std::chrono::seconds(60)), 0);
    EXPECT_EQ(signAndCheck(session, privKey, pubKey), CKR_OK);

    const auto ownLibrary = [&] {
        PKCS11::C_Finalize(nullptr);
        if (PKCS11::C_Initialize(nullptr) != CKR_OK) return 30;
        if (slotOf("PIN Auth") != slot) return 31;
        CK_SESSION_INFO info;
        if (PKCS11::C_GetSessionInfo(parents, &info) != CKR_SESSION_HANDLE_INVALID) return 32;
        CK_TOKEN_INFO token;
        if (PKCS11::C_GetTokenInfo(slot, &token) != CKR_OK) return 33;
        const CK_SESSION_HANDLE own = open();
        if (login(own) != CKR_OK) return 34;
        if (signAndCheck(own, first(own, CKO_PRIVATE_KEY), first(own, CKO_PUBLIC_KEY)) != CKR_OK) return 35;
        return PKCS11::C_Finalize(nullptr) == CKR_OK ? 0 : 36;
    };
    EXPECT_EQ(p11test::exitCodeWithin(ownLibrary, std::chrono::seconds(60)), 0);
    EXPECT_EQ(signAndCheck(session, privKey, pubKey), CKR_OK);
    const CK_SESSION_HANDLE another = open();
    EXPECT_EQ(signAndCheck(another, privKey, pubKey), CKR_OK);
}

// The pair of every test here is generated without CKA_ID: it is named by its public
// key (SHA-1 of the point, as openssl computes it), both halves alike; both can be
// destroyed, and a process of its own, which reads the card afresh, finds the pair
// before and nothing of it after.
TEST_F(OverPcscd, APairGeneratedWithoutAnIdIsNamedAndDestroyedForGood)
{
    bytes ids[2];
    for (int half = 0; half < 2; ++half) {
        bytes value(64);
        CK_ATTRIBUTE wanted{CKA_ID, value.data(), value.size()};
        ASSERT_EQ(PKCS11::C_GetAttributeValue(session, half ? pubKey : privKey, &wanted, 1), CKR_OK);
        ids[half].assign(value.begin(), value.begin() + static_cast<long>(wanted.ulValueLen));
    }
    bytes point(80);
    CK_ATTRIBUTE ecPoint{CKA_EC_POINT, point.data(), point.size()};
    ASSERT_EQ(PKCS11::C_GetAttributeValue(session, pubKey, &ecPoint, 1), CKR_OK);
    ASSERT_EQ(ecPoint.ulValueLen, 67u);
    const std::string dir = testkit::freshDir("kelvanor-p11-keyid");
    testkit::writeFile(dir + "/point.bin", bytes(point.begin() + 2, point.begin() + 67));
    std::string digest;
    ASSERT_EQ(testkit::run("openssl dgst -sha1 -r " + dir + "/point.bin", &digest), 0);
    testkit::run("rm -rf '" + dir + "'");
    std::string expectedId = digest.substr(0, 40);
    std::transform(expectedId.begin(), expectedId.end(), expectedId.begin(), ::toupper);
    EXPECT_EQ(testkit::toHex(ids[0], false), expectedId);
    EXPECT_EQ(ids[1], ids[0]);

    // Objects of the pair's id that a process of its own finds on the card.
    bytes id = ids[0];
    const auto foundElsewhere = [&](int expected) {
        return p11test::exitCodeWithin(
            [&] {
                PKCS11::C_Finalize(nullptr);
                if (PKCS11::C_Initialize(nullptr) != CKR_OK) return 100;
                CK_SESSION_HANDLE own = 0;
                if (PKCS11::C_OpenSession(slotOf("PIN Auth"), CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK)
                    return 101;
                if (login(own) != CKR_OK) return 102;
                CK_ATTRIBUTE byId{CKA_ID, id.data(), id.size()};
                CK_OBJECT_HANDLE found[8];
                CK_ULONG n = 0;
                if (PKCS11::C_FindObjectsInit(own, &byId, 1) != CKR_OK ||
                    PKCS11::C_FindObjects(own, found, 8, &n) != CKR_OK)
                    return 103;
                PKCS11::C_Finalize(nullptr);
                return static_cast<int>(n) == expected ? 0 : 110 + static_cast<int>(n);
            },
            std::chrono::seconds(60));
    };
    EXPECT_EQ(foundElsewhere(2), 0);
    EXPECT_EQ(PKCS11::C_DestroyObject(session, privKey), CKR_OK);
    EXPECT_EQ(PKCS11::C_DestroyObject(session, pubKey), CKR_OK);
    EXPECT_EQ(foundElsewhere(0), 0);
}

// A fork while another thread is inside a call (the library lock, the reader
// factory and the reader states held) gives a child whose own library starts and
// lists the slots: the fork waits for the call instead of copying its locks.
TEST_F(OverPcscd, AForkDuringACallGivesAChildThatRuns)
{
    std::atomic<bool> stop{false};
    std::atomic<unsigned> lists{0};
    std::thread lister([&] {
        while (!stop.load()) {
            CK_ULONG n = 0;
            PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n);
            ++lists;
        }
    });
    const auto ownLibrary = [] {
        if (PKCS11::C_Initialize(nullptr) != CKR_OK) return 40;
        CK_ULONG n = 0;
        if (PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n == 0) return 41;
        return PKCS11::C_Finalize(nullptr) == CKR_OK ? 0 : 42;
    };
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const unsigned before = lists.load();
        while (lists.load() == before) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(p11test::exitCodeWithin(ownLibrary, std::chrono::seconds(30)), 0);
    }
    stop = true;
    lister.join();
}

// Back to back, C_SignInit asks the reader service nothing and C_Sign sends its one
// command as one request: no event count (the connection that counted the card's
// insertion is still the one in use, and pcsc-lite fails it once its card went or was
// reset) and no transaction around a lone PSO.
TEST_F(OverPcscd, ASignatureIsOneRequestForItsOneCommand)
{
    ASSERT_NE(counter().calls, nullptr) << "the counting library was not loaded";
    ASSERT_EQ(signForOpenssl(session, privKey, pubKey), CKR_OK);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        card->card.clearHistory();
        counter().reset();
        ASSERT_EQ(signInit(session), CKR_OK);
        EXPECT_EQ(counter().calls(nullptr), 0u) << "C_SignInit";
        ASSERT_EQ(signForOpenssl(session, privKey, pubKey, true), CKR_OK);
        EXPECT_EQ(instructionsOf(*card), std::vector<uint8_t>{0x2A});
        EXPECT_EQ(requestsSoFar, 1u) << "C_Sign";
    }
}

// A client that logs in again before each signature: each call sends the card only
// the commands it cannot do without (VERIFY FF, VERIFY, then MSE SET and PSO; no
// SELECT while this process's selection of the key DF stands), under one reader
// transaction at most, and the calls that send nothing ask the reader service
// nothing. The signature after the new login is judged by openssl.
TEST_F(OverPcscd, ALoginAndSignRoundSendsWhatTheCardNeedsAlone)
{
    ASSERT_NE(counter().calls, nullptr) << "the counting library was not loaded";
    ASSERT_EQ(signForOpenssl(session, privKey, pubKey), CKR_OK);
    struct Step {
        const char* call;
        std::function<CK_RV()> run;
        std::vector<uint8_t> sent;
    };
    const Step steps[] = {
        {"C_Logout", [&] { return PKCS11::C_Logout(session); }, {0x20}},
        {"C_Login", [&] { return login(session); }, {0x20}},
        {"C_FindObjects", [&] { return first(session, CKO_PRIVATE_KEY) == privKey ? CKR_OK : CKR_GENERAL_ERROR; }, {}},
        {"C_SignInit", [&] { return signInit(session); }, {}},
        {"C_Sign", [&] { return signForOpenssl(session, privKey, pubKey, true); }, {0x22, 0x2A}},
    };
    for (int round = 0; round < 3; ++round) {
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.call) + ", round " + std::to_string(round));
            card->card.clearHistory();
            counter().reset();
            requestsByName.clear();
            ASSERT_EQ(step.run(), CKR_OK);
            EXPECT_EQ(instructionsOf(*card), step.sent);
            const auto requests = std::string(step.call) == "C_Sign" ? requestsByName : counter().byName();
            const auto count = [&](const char* name) { return requests.count(name) ? requests.at(name) : 0; };
            EXPECT_EQ(count("SCardGetStatusChange"), 0u) << describe(requests);
            EXPECT_LE(count("SCardBeginTransaction"), 1u) << describe(requests);
            if (step.sent.empty()) EXPECT_TRUE(requests.empty()) << describe(requests);
        }
        EXPECT_TRUE(pinVerifiedOnCard(*card));
    }
}

// Another program reaches the card between two calls of that round: its SELECT, its
// own VERIFY or a reset ends this process's secure-messaging session and the card's
// PIN verification. Each call still gives the right answer: the logout leaves the PIN
// unverified, the login verifies it under a new channel, and the signature verifies.
// A card that does not find the PIN below its application answers the VERIFY sent
// from the key DF "not found": the application is selected and the VERIFY sent again.
TEST_F(OverPcscd, AnotherProgramBetweenTheCallsOfALoginRound)
{
    const auto otherCommand = [&](const char* hex) {
        rig::Connection other;
        bytes answer;
        return other.connect(reader) == SCARD_S_SUCCESS &&
               other.transmit(testkit::hex(hex), answer) == SCARD_S_SUCCESS &&
               other.disconnect(SCARD_LEAVE_CARD) == SCARD_S_SUCCESS;
    };
    const auto reset = [&] {
        rig::Connection resetter;
        return resetter.connect(reader) == SCARD_S_SUCCESS && resetter.disconnect(SCARD_RESET_CARD) == SCARD_S_SUCCESS;
    };
    struct Row {
        const char* what;
        std::function<bool()> meddle;
        bool afterLogin;
        bool notFoundBelow;
    } rows[] = {
        {"a SELECT after C_Logout", [&] { return otherCommand("00 A4 00 0C"); }, false, false},
        {"a VERIFY after C_Logout", [&] { return otherCommand("00 20 00 83"); }, false, false},
        {"a reset after C_Logout", reset, false, false},
        {"a SELECT after C_Login", [&] { return otherCommand("00 A4 00 0C"); }, true, false},
        {"a reset after C_Login", reset, true, false},
        {"the PIN not found below its application", [] { return true; }, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(signForOpenssl(session, privKey, pubKey), CKR_OK);
        card->card.clearHistory();
        if (row.notFoundBelow) card->side->refuseProtected(0x20, 1, 0x6A88);
        ASSERT_EQ(PKCS11::C_Logout(session), CKR_OK);
        EXPECT_FALSE(pinVerifiedOnCard(*card));
        if (row.notFoundBelow) {
            EXPECT_FALSE(card->side->refusalPending());
            EXPECT_EQ(instructionsOf(*card), (std::vector<uint8_t>{0x20, 0xA4, 0x20}));
        }
        if (!row.afterLogin) ASSERT_TRUE(row.meddle());
        ASSERT_EQ(login(session), CKR_OK);
        if (row.afterLogin) ASSERT_TRUE(row.meddle());
        EXPECT_EQ(signForOpenssl(session, privKey, pubKey), CKR_OK);
        EXPECT_TRUE(pinVerifiedOnCard(*card));
    }
}

// Without the card-state store (no session bus here) each process reads the card cold,
// four of them one after the other, each after the card was put in again, from a
// readers.conf without the reader's size. A file is read whole, once: a read that goes on
// past one answer follows the read before it, never a SELECT of the same file again; each
// PIN's state is asked once per listing; and the reader's size grows from process to
// process up to what the card's reads take (it stood still at 602 bytes with the key
// directories read in 512-byte pieces), each process starting from the size the one before
// it was trying: a key file's three directories come in one answer from the third process
// on (from the fourth when a process started from the size known to work). No application
// is selected only to select another one right after it.
TEST_F(OverPcscd, WithoutTheStoreAColdListingAsksForEachThingOnce)
{
    // The data folder, as the desktop programs make it for a user: readers.conf is kept.
    ASSERT_EQ(testkit::run("mkdir -p '" + kelvanor::paths::dataDir() + "'"), 0);
    int known = 0, next = 0;
    for (int process = 0; process < 4; ++process) {
        SCOPED_TRACE("process " + std::to_string(process));
        PKCS11::C_Finalize(nullptr);
        ASSERT_TRUE(card->pullOut(reader));
        ASSERT_TRUE(card->plugIn(reader));
        card->card.clearHistory();
        ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
        CK_ULONG n = 0;
        ASSERT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        std::vector<CK_SLOT_ID> slots(n);
        ASSERT_EQ(PKCS11::C_GetSlotList(CK_TRUE, slots.data(), &n), CKR_OK);
        for (CK_SLOT_ID id : slots) {
            CK_TOKEN_INFO info;
            EXPECT_EQ(PKCS11::C_GetTokenInfo(id, &info), CKR_OK);
        }
        std::map<uint8_t, int> stateAsked;
        int onwardReads = 0;
        const vcard::Command* before = nullptr;
        std::vector<vcard::Command> sent;
        for (const vcard::Exchange& e : card->card.history())
            if (auto c = vcard::Command::parse(e.command)) sent.push_back(*c);
        for (const vcard::Command& c : sent) {
            if (c.ins == 0x20) ++stateAsked[c.p2];
            const bool onward = c.ins == 0xB0 && (c.p1 != 0 || c.p2 != 0);
            if (onward) ++onwardReads;
            EXPECT_FALSE(onward && before && before->ins == 0xA4) << "a file's next piece after its SELECT again";
            const bool application = c.ins == 0xA4 && c.p1 == 0x04;
            EXPECT_FALSE(application && before && before->ins == 0xA4 && before->p1 == 0x04)
                << "an application's SELECT that the next one undoes";
            before = &c;
        }
        for (const auto& asked : stateAsked) EXPECT_EQ(asked.second, 1) << "the state of PIN " << int(asked.first);
        if (process == 1) EXPECT_LE(onwardReads, 2) << "the second process's reads past one answer";
        if (process >= 2) EXPECT_EQ(onwardReads, 0) << "reads past one answer";
        ASSERT_EQ(MW_Settings::getReaderMaxAPDUSize(reader.c_str(), known, next), 0);
    }
    EXPECT_GE(known, 1400) << "readers.conf: " << known << ":" << next;
    EXPECT_GE(next, 1792) << "readers.conf: " << known << ":" << next;
}

// Between C_SignInit and C_Sign the card is taken out and put back, or another card
// is put in: the lone PSO goes out on the old connection, which pcsc-lite refuses, so
// neither card signs anything; the session ends with its login, and the card in the
// reader signs for a new login.
TEST_F(OverPcscd, ACardThatWentBetweenInitAndSignSignsNothing)
{
    for (const bool anotherCard : {false, true}) {
        SCOPED_TRACE(anotherCard ? "another card" : "the same card again");
        if (anotherCard) {
            TearDown();
            SetUp();
        }
        ASSERT_EQ(signForOpenssl(session, privKey, pubKey), CKR_OK);
        ASSERT_EQ(signInit(session), CKR_OK);
        ASSERT_TRUE(card->pullOut(reader));
        PluggedCard* now = card.get();
        if (anotherCard) {
            zarn::Config swapped = config;
            swapped.serial = testkit::hex("4B56000000000002");
            other = std::make_unique<PluggedCard>(swapped);
            now = other.get();
        }
        card->card.clearHistory();
        ASSERT_TRUE(now->plugIn(reader));
        now->card.clearHistory();
        EXPECT_EQ(signNow(session), CKR_DEVICE_REMOVED);
        for (PluggedCard* c : {card.get(), now}) {
            const std::vector<uint8_t> sent = instructionsOf(*c);
            EXPECT_EQ(std::count(sent.begin(), sent.end(), uint8_t{0x2A}), 0) << "a card signed";
        }
        EXPECT_FALSE(pinVerifiedOnCard(*now)) << "the kept PIN went to the card in the reader";
        CK_SESSION_INFO info;
        EXPECT_EQ(PKCS11::C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);

        CK_ULONG n = 0;
        ASSERT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        slot = slotOf("PIN Auth");
        const CK_SESSION_HANDLE again = open();
        ASSERT_EQ(login(again), CKR_OK);
        CK_OBJECT_HANDLE priv = first(again, CKO_PRIVATE_KEY), pub = first(again, CKO_PUBLIC_KEY);
        if (anotherCard) {
            // The new card has no key of its own yet.
            session = again;
            generateKey();
            priv = privKey;
            pub = pubKey;
        }
        now->card.clearHistory();
        EXPECT_EQ(signForOpenssl(again, priv, pub), CKR_OK);
        // The login selected the application: the key DF's SELECT, MSE SET, PSO. The
        // new card's key generation came in between: the whole sequence.
        EXPECT_EQ(instructionsOf(*now), anotherCard ? (std::vector<uint8_t>{0xA4, 0xA4, 0x22, 0x2A})
                                                    : (std::vector<uint8_t>{0xA4, 0x22, 0x2A}));
    }
}

// Another program resets the card between two signatures: the lone PSO meets the reset
// on its way (nothing goes out under the forgotten session), the kept PIN restores the
// login under a new channel, the sequence after it signs, and then PSO alone again.
TEST_F(OverPcscd, AResetByAnotherProgramBetweenTwoSignatures)
{
    ASSERT_EQ(signForOpenssl(session, privKey, pubKey), CKR_OK);
    {
        rig::Connection resetter;
        ASSERT_EQ(resetter.connect(reader), SCARD_S_SUCCESS);
        ASSERT_EQ(resetter.disconnect(SCARD_RESET_CARD), SCARD_S_SUCCESS);
    }
    EXPECT_FALSE(pinVerifiedOnCard(*card));
    card->card.clearHistory();
    ASSERT_EQ(signForOpenssl(session, privKey, pubKey), CKR_OK);
    EXPECT_TRUE(pinVerifiedOnCard(*card));
    for (const vcard::Exchange& e : card->card.history()) {
        if (e.response.size() != 2) continue;
        const uint16_t sw = vcard::statusWord(e.response);
        EXPECT_TRUE(sw != 0x6987 && sw != 0x6988) << "sent under the forgotten session: " << vcard::toHex(e.command);
    }
    // The kept PIN's VERIFY (after its SELECT of the application), then the key DF's
    // SELECT, MSE SET and PSO.
    const std::vector<uint8_t> sent = instructionsOf(*card);
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(sent.end() - 4, sent.end()), (std::vector<uint8_t>{0x20, 0xA4, 0x22, 0x2A}));
    card->card.clearHistory();
    ASSERT_EQ(signForOpenssl(session, privKey, pubKey), CKR_OK);
    EXPECT_EQ(instructionsOf(*card), std::vector<uint8_t>{0x2A});
}

// Another program holds a transaction on the card while we sign: the lone PSO waits
// for it under a transaction of ours and then signs (the other program only read).
TEST_F(OverPcscd, AnotherProgramsTransactionIsWaitedFor)
{
    ASSERT_EQ(signForOpenssl(session, privKey, pubKey), CKR_OK);
    rig::Connection holder;
    ASSERT_EQ(holder.connect(reader), SCARD_S_SUCCESS);
    ASSERT_EQ(holder.beginTransaction(), SCARD_S_SUCCESS);
    std::atomic<bool> done{false};
    CK_RV rv = CKR_GENERAL_ERROR;
    std::thread signer([&] {
        rv = signForOpenssl(session, privKey, pubKey);
        done = true;
    });
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(done.load()) << "signed while another program held the card";
    ASSERT_EQ(holder.endTransaction(), SCARD_S_SUCCESS);
    signer.join();
    EXPECT_EQ(rv, CKR_OK);
    ASSERT_EQ(holder.disconnect(), SCARD_S_SUCCESS);
    card->card.clearHistory();
    ASSERT_EQ(signForOpenssl(session, privKey, pubKey), CKR_OK);
    EXPECT_EQ(instructionsOf(*card), std::vector<uint8_t>{0x2A});
}

}  // namespace
