// A card that goes mute at an exchange past the reader's size, with the module in this
// process on the real PC/SC path over the rig's pcscd (the card side is the emulator of
// tests/vcard, whose PIN objects tell what the card verified). The card leaves its reader
// (pcscd sees a vpcd card that stopped answering go): the module takes what comes into the
// reader then for a new card, whatever it looks like, and no other call of the process
// waits for the card that went.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "paths/paths.h"
#include "pcsc_client.h"
#include "pkcs11.h"
#include "plugged_card.h"
#include "testkit.h"
#include "vcard.h"
#include "vpcd.h"
#include "zarn.h"

namespace {

using namespace std::chrono_literals;
namespace zarn = vcard::zarn;
using bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// A certificate of more than 1100 bytes (an EC key of its own, forty names), as DER.
bytes bigCertificate(const testkit::TempDir& work)
{
    std::string names = "subjectAltName=";
    for (int i = 0; i < 40; ++i) names += (i ? ",DNS:host" : "DNS:host") + std::to_string(i) + ".example.org";
    const std::string cmd = "openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                            "-subj '/O=Kelvanor Test/CN=Kelvanor Auth User' -addext '" +
                            names + "' -keyout " + work.file("key.pem") + " -outform DER -out " +
                            work.file("cert.der") + " 2>&1";
    std::string out;
    if (testkit::run(cmd, &out) != 0) {
        std::printf("%s\n%s", cmd.c_str(), out.c_str());
        return {};
    }
    return testkit::readFile(work.file("cert.der"));
}

class MuteCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = testkit::useFreshRoot("kelvanor-p11-mute");
        work = std::make_unique<testkit::TempDir>("kelvanor-p11-mute-work");
        reader = rig::readerForPort(kPort);
        ASSERT_FALSE(reader.empty());
        certificate = bigCertificate(*work);
        ASSERT_GT(certificate.size(), 1100u);
        card = std::make_unique<PluggedCard>(config);
        ASSERT_TRUE(card->plugIn(reader)) << card->state;
        // In a child: this process's reader has carried nothing long when the card goes mute,
        // as in a program that starts.
        ASSERT_EQ(p11test::exitCodeWithin(
                      [this] {
                          provision();
                          return ::testing::Test::HasFailure() ? 1 : 0;
                      },
                      std::chrono::seconds(120)),
                  0);
    }
    void TearDown() override
    {
        PKCS11::C_Finalize(nullptr);
        if (watcher.joinable()) watcher.join();
        for (auto* c : {card.get(), other.get()}) {
            if (c) c->pullOut(c->port == kPort ? reader : otherReader);
        }
        kelvanor::paths::setRoot("");
    }

    // The token of the card's "PIN Auth" container in `name`; ~0 for none.
    static CK_SLOT_ID authSlot(const std::string& name) { return slotOfContainer(name, "PIN Auth"); }
    CK_RV login(CK_SESSION_HANDLE h, const std::string& pin)
    {
        std::string p = pin;
        return PKCS11::C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(p.data()), p.size());
    }
    // A key pair and the large certificate for it on the card's "PIN Auth" token (ID 01),
    // written at the size every reader carries.
    void provision()
    {
        ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
        const CK_SLOT_ID slot = authSlot(reader);
        ASSERT_NE(slot, ~CK_SLOT_ID(0));
        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(PKCS11::C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        ASSERT_EQ(login(h, config.pinAuth), CKR_OK);
        CK_MECHANISM generate{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        const bytes p256 = testkit::hex("06 08 2A 86 48 CE 3D 03 01 07");
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE id = 0x01;
        CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, const_cast<unsigned char*>(p256.data()), p256.size()},
                              {CKA_VERIFY, &yes, 1},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_ID, &id, 1}};
        CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, 1}, {CKA_TOKEN, &yes, 1}, {CKA_ID, &id, 1}};
        CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
        ASSERT_EQ(PKCS11::C_GenerateKeyPair(h, &generate, pub, 4, priv, 3, &pubKey, &privKey), CKR_OK);
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE x509 = CKC_X_509;
        char label[] = "auth";
        CK_ATTRIBUTE cert[] = {{CKA_CLASS, &certClass, sizeof certClass},
                               {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_ID, &id, 1},
                               {CKA_LABEL, label, std::strlen(label)},
                               {CKA_VALUE, certificate.data(), certificate.size()}};
        CK_OBJECT_HANDLE written = 0;
        ASSERT_EQ(PKCS11::C_CreateObject(h, cert, 6, &written), CKR_OK);
        ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
    }
    // A size stored for the reader that it does not carry: the first long read goes at it.
    void storeSize(const std::string& entry)
    {
        const std::string key = reader.substr(0, reader.rfind(' '));
        std::ofstream(kelvanor::paths::dataDir() + "/readers.conf") << key << "=" << entry << "\n";
    }
    // From now on the card answers up to 600 bytes and then gives nothing, which takes it out
    // of its reader; the watcher quits it there, so it never comes back, and then does
    // `then` (puts another card in, say).
    void goMuteAndStayAway(PluggedCard& c, std::function<void()> then = {})
    {
        c.card.clearHistory();
        dropped = false;
        c.card.setMaxResponseSize(600, vcard::Overflow::Drop);
        watcher = std::thread([this, &c, then] {
            const auto until = Clock::now() + 30s;
            while (Clock::now() < until) {
                const std::vector<vcard::Exchange> seen = c.card.history();
                if (std::any_of(seen.begin(), seen.end(), [](const vcard::Exchange& e) { return e.response.empty(); })) {
                    c.link->stop();
                    dropped = true;
                    if (then) then();
                    return;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    void joinWatcher()
    {
        if (watcher.joinable()) watcher.join();
    }
    // The certificate's value as a session reads it (read from the card after a reset by
    // another program).
    CK_RV readCertificate(CK_SESSION_HANDLE h)
    {
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE wanted{CKA_CLASS, &certClass, sizeof certClass};
        CK_RV rv = PKCS11::C_FindObjectsInit(h, &wanted, 1);
        if (rv != CKR_OK) return rv;
        CK_OBJECT_HANDLE found = 0;
        CK_ULONG n = 0;
        rv = PKCS11::C_FindObjects(h, &found, 1, &n);
        PKCS11::C_FindObjectsFinal(h);
        if (rv != CKR_OK) return rv;
        if (n != 1) return CKR_GENERAL_ERROR;
        std::vector<unsigned char> value(8192);
        CK_ATTRIBUTE attribute{CKA_VALUE, value.data(), value.size()};
        return PKCS11::C_GetAttributeValue(h, found, &attribute, 1);
    }
    void resetByAnotherProgram()
    {
        rig::Connection resetter;
        ASSERT_EQ(resetter.connect(reader), SCARD_S_SUCCESS);
        ASSERT_EQ(resetter.disconnect(SCARD_RESET_CARD), SCARD_S_SUCCESS);
    }

    zarn::Config config;
    std::string root, reader, otherReader;
    std::unique_ptr<testkit::TempDir> work;
    bytes certificate;
    std::unique_ptr<PluggedCard> card, other;
    std::thread watcher;
    std::atomic<bool> dropped{false};
};

// The card goes mute under an open session (no PIN given yet), leaves, and another card of
// the same model is put in: the old session's login never reaches the new card, whose tries
// stay as they were, and the new card has tokens of its own. With another PIN and with the
// same one, three rounds each.
TEST_F(MuteCard, ACardPutInAfterAMuteOneIsAnotherCard)
{
    struct Row {
        const char* what;
        const char* pin;  // the new card's auth PIN
    } rows[] = {{"another PIN", "9876"}, {"the same PIN", "1234"}};
    uint8_t serial = 2;
    for (const Row& row : rows) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(row.what) + ", round " + std::to_string(round + 1));
            storeSize("E:1000:1201");
            ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
            const CK_SLOT_ID slot = authSlot(reader);
            ASSERT_NE(slot, ~CK_SLOT_ID(0));
            CK_SESSION_HANDLE session = 0;
            ASSERT_EQ(PKCS11::C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);

            // The other card goes in as soon as pcscd has seen the first one go: within a
            // moment, while the module might still wait for the card that went.
            zarn::Config swapped = config;
            swapped.pinAuth = row.pin;
            swapped.serial = testkit::hex("4B560000000000");
            swapped.serial.push_back(serial++);
            other = std::make_unique<PluggedCard>(swapped);
            std::atomic<bool> swappedIn{false};
            const long events = readerEvents(reader);
            goMuteAndStayAway(*card, [&] {
                if (waitForEventAfter(reader, events, 10s) && rig::waitForCard(reader, false, 10s))
                    swappedIn = other->plugIn(reader);
            });
            ASSERT_NO_FATAL_FAILURE(resetByAnotherProgram());
            const CK_RV read = readCertificate(session);
            joinWatcher();
            ASSERT_TRUE(dropped) << "the card answered the read (" << read << "): the round shows nothing";
            ASSERT_TRUE(swappedIn) << other->state << "; " << readerState(reader);

            const CK_RV old = login(session, config.pinAuth);
            EXPECT_NE(old, CKR_OK) << "the old session logged in on the new card";
            EXPECT_NE(old, CKR_PIN_INCORRECT) << "the old session's PIN reached the new card";
            EXPECT_EQ(other->side->objects().triesLeft(zarn::PIN_AUTH), swapped.pinTries);
            EXPECT_FALSE(other->side->objects().verified(zarn::PIN_AUTH));

            // The new card is the reader's card now, with its own PIN, as an application that
            // lists the tokens again finds it.
            CK_ULONG slots = 0;
            ASSERT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &slots), CKR_OK);
            const CK_SLOT_ID now = authSlot(reader);
            ASSERT_NE(now, ~CK_SLOT_ID(0));
            CK_TOKEN_INFO token;
            ASSERT_EQ(PKCS11::C_GetTokenInfo(now, &token), CKR_OK);
            CK_SESSION_HANDLE fresh = 0;
            ASSERT_EQ(PKCS11::C_OpenSession(now, CKF_SERIAL_SESSION, nullptr, nullptr, &fresh), CKR_OK);
            EXPECT_EQ(login(fresh, swapped.pinAuth), CKR_OK);
            EXPECT_TRUE(other->side->objects().verified(zarn::PIN_AUTH));
            ASSERT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);

            // The first card again, in its state before, for the next round.
            ASSERT_TRUE(other->pullOut(reader)) << other->state;
            other.reset();
            card->card.setMaxResponseSize(0, vcard::Overflow::Answer6700);
            card->link.reset();
            ASSERT_TRUE(card->plugIn(reader)) << card->state;
        }
    }
}

// The card goes mute and stays away while two other threads use the module: one asks for the
// slot of another reader's card again and again, the other calls C_Finalize. None of their
// calls waits for the card that went.
TEST_F(MuteCard, NoOtherCallWaitsForAMuteCard)
{
    otherReader = rig::readerForPort(kPort + 1);
    ASSERT_FALSE(otherReader.empty());
    zarn::Config second = config;
    second.serial = testkit::hex("4B56000000000009");
    other = std::make_unique<PluggedCard>(second, "KELVANOR_TOVU", kPort + 1);
    ASSERT_TRUE(other->plugIn(otherReader)) << other->state;

    storeSize("E:1000:1201");
    ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = authSlot(reader);
    const CK_SLOT_ID elsewhere = authSlot(otherReader);
    ASSERT_NE(slot, ~CK_SLOT_ID(0));
    ASSERT_NE(elsewhere, ~CK_SLOT_ID(0));
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(PKCS11::C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);

    std::atomic<bool> reading{true};
    std::atomic<long long> longestSlotInfo{0}, finalize{-1};
    std::atomic<int> slotInfos{0};
    std::thread poller([&] {
        while (reading) {
            CK_SLOT_INFO info;
            const auto t0 = Clock::now();
            const CK_RV rv = PKCS11::C_GetSlotInfo(elsewhere, &info);
            const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            longestSlotInfo = std::max(longestSlotInfo.load(), took);
            if (rv != CKR_OK) break;  // finalized
            ++slotInfos;
        }
    });
    while (slotInfos < 3) std::this_thread::sleep_for(1ms);
    goMuteAndStayAway(*card);
    ASSERT_NO_FATAL_FAILURE(resetByAnotherProgram());
    std::thread finalizer([&] {
        // While the card goes mute, if it has not yet.
        while (!dropped && reading) std::this_thread::sleep_for(1ms);
        const auto t0 = Clock::now();
        PKCS11::C_Finalize(nullptr);
        finalize = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    });
    const CK_RV read = readCertificate(session);
    reading = false;
    joinWatcher();
    finalizer.join();
    poller.join();
    std::printf("read: %lu; %d slot infos of the other reader, the longest %lld ms; C_Finalize %lld ms\n",
                static_cast<unsigned long>(read), slotInfos.load(), longestSlotInfo.load(), finalize.load());
    ASSERT_TRUE(dropped) << "the card answered the read: the test shows nothing";
    // The card library used to wait three seconds for the card here, under the module's lock.
    EXPECT_LT(longestSlotInfo.load(), 1000);
    EXPECT_GE(finalize.load(), 0);
    EXPECT_LT(finalize.load(), 1000);
    ASSERT_TRUE(rig::waitForCard(reader, false, 10s));
}

}  // namespace
