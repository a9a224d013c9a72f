// The module in a running process while the reader service restarts under it: a pcscd
// of the test's own (the rig's script with a state folder of its own), stopped and
// started again with the process's library, sessions and slot map in place. The
// process lists the card again and signs with it once the service is back, and the
// signature verifies with openssl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "paths/paths.h"
#include "pcsc_client.h"
#include "pkcs11.h"
#include "plugged_card.h"
#include "testkit.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<unsigned char>;

// The rig's script on the test's own state folder, owned by this process (the rig
// stops with it should the test die).
int rig(const std::string& verb)
{
    const std::string state = std::getenv("KELVANOR_RIG_STATE");
    std::filesystem::create_directories(state);
    return testkit::run("bash " RIG_SCRIPT " " + verb + " --owner " + std::to_string(getpid()) + " >>'" + state +
                        "/script.log' 2>&1");
}

class ServiceRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("KELVANOR_RIG_STATE"), nullptr);
        ASSERT_EQ(rig("start"), 0);
        root = testkit::useFreshRoot("kelvanor-p11-restart");
        reader = rig::readerForPort(kPort);
        ASSERT_FALSE(reader.empty());
        card = std::make_unique<PluggedCard>(config);
        ASSERT_TRUE(card->plugIn(reader)) << card->state;
    }
    void TearDown() override
    {
        PKCS11::C_Finalize(nullptr);
        if (card) card->pullOut(reader);
        rig("stop");
        kelvanor::paths::setRoot("");
    }

    CK_SESSION_HANDLE loggedIn(CK_SLOT_ID slot)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(PKCS11::C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        std::string pin = config.pinAuth;
        EXPECT_EQ(PKCS11::C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_OK);
        return h;
    }
    // The pair's handle of the class found by its id in the session; 0 for none.
    static CK_OBJECT_HANDLE byId(CK_SESSION_HANDLE h, CK_OBJECT_CLASS objectClass, bytes id)
    {
        CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &objectClass, sizeof(objectClass)}, {CKA_ID, id.data(), id.size()}};
        CK_OBJECT_HANDLE found = 0;
        CK_ULONG n = 0;
        if (PKCS11::C_FindObjectsInit(h, wanted, 2) != CKR_OK) return 0;
        if (PKCS11::C_FindObjects(h, &found, 1, &n) != CKR_OK || n != 1) found = 0;
        PKCS11::C_FindObjectsFinal(h);
        return found;
    }
    // A P-256 signature of the key, judged by the openssl CLI with the public key's
    // point as the module reports it.
    static bool signsForOpenssl(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub)
    {
        CK_MECHANISM mechanism{CKM_ECDSA_SHA256, nullptr, 0};
        CK_BYTE data[] = "signed after the restart";
        CK_BYTE raw[64];
        CK_ULONG n = sizeof(raw);
        if (PKCS11::C_SignInit(h, &mechanism, priv) != CKR_OK) return false;
        if (PKCS11::C_Sign(h, data, sizeof(data) - 1, raw, &n) != CKR_OK || n != 64) return false;
        bytes point(80);
        CK_ATTRIBUTE wanted{CKA_EC_POINT, point.data(), point.size()};
        if (PKCS11::C_GetAttributeValue(h, pub, &wanted, 1) != CKR_OK || wanted.ulValueLen != 67) return false;
        const std::string dir = testkit::freshDir("kelvanor-p11-restart-judge");
        bytes spki = testkit::hex("3059301306072A8648CE3D020106082A8648CE3D030107034200");
        spki.insert(spki.end(), point.begin() + 2, point.begin() + 67);
        testkit::writeFile(dir + "/pub.der", spki);
        testkit::writeFile(dir + "/data.bin", bytes(data, data + sizeof(data) - 1));
        testkit::writeFile(dir + "/r", bytes(raw, raw + 32));
        testkit::writeFile(dir + "/s", bytes(raw + 32, raw + 64));
        // The DER signature from r and s, made by openssl's own config parser.
        const std::string conf = "asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x" +
                                 testkit::toHex(bytes(raw, raw + 32), false) + "\ns=INTEGER:0x" +
                                 testkit::toHex(bytes(raw + 32, raw + 64), false) + "\n";
        testkit::writeFile(dir + "/sig.conf", conf);
        const int verified = testkit::run("openssl asn1parse -genconf " + dir + "/sig.conf -out " + dir +
                                          "/sig.der -noout && " + "openssl dgst -sha256 -keyform DER -verify " + dir +
                                          "/pub.der -signature " + dir + "/sig.der " + dir + "/data.bin");
        testkit::run("rm -rf '" + dir + "'");
        return verified == 0;
    }

    vcard::zarn::Config config;
    std::string root, reader;
    std::unique_ptr<PluggedCard> card;
};

// pcscd stops and starts again (a crash or an upgrade) while the process has the
// library, a login and a key handle. Meanwhile the card's slots show no token; once
// the service is back, a slot list within a few seconds shows the card again and a
// new login signs with the key, judged by openssl. C_Finalize then ends at once.
TEST_F(ServiceRestart, TheProcessSeesTheCardAgainAndSigns)
{
    ASSERT_EQ(PKCS11::C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = slotOfContainer(reader, "PIN Auth");
    ASSERT_NE(slot, ~CK_SLOT_ID(0));
    const CK_SESSION_HANDLE before = loggedIn(slot);
    CK_MECHANISM generation{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    const bytes p256 = testkit::hex("06 08 2A 86 48 CE 3D 03 01 07");
    bytes id{0x5A};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, const_cast<unsigned char*>(p256.data()), p256.size()},
                          {CKA_TOKEN, &yes, 1},
                          {CKA_ID, id.data(), id.size()}};
    CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, 1}, {CKA_TOKEN, &yes, 1}, {CKA_ID, id.data(), id.size()}};
    CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
    ASSERT_EQ(PKCS11::C_GenerateKeyPair(before, &generation, pub, 3, priv, 3, &pubKey, &privKey), CKR_OK);
    ASSERT_TRUE(signsForOpenssl(before, privKey, pubKey));

    card->link.reset();
    ASSERT_EQ(rig("stop"), 0);
    CK_ULONG n = 0;
    const auto listing = std::chrono::steady_clock::now();
    ASSERT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    std::printf(
        "slot list without the service: %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - listing).count()));
    EXPECT_EQ(n, 0u) << "no service, no token";
    CK_SLOT_INFO info{};
    ASSERT_EQ(PKCS11::C_GetSlotInfo(slot, &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u);

    ASSERT_EQ(rig("start"), 0);
    ASSERT_TRUE(card->plugIn(reader)) << card->state;
    // The service is back with the card in its reader: the process lists it again.
    const auto back = std::chrono::steady_clock::now();
    const auto until = back + 20s;
    CK_SLOT_ID again = ~CK_SLOT_ID(0);
    while (again == ~CK_SLOT_ID(0) && std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(PKCS11::C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        again = slotOfContainer(reader, "PIN Auth");
        if (again == ~CK_SLOT_ID(0)) std::this_thread::sleep_for(200ms);
    }
    ASSERT_NE(again, ~CK_SLOT_ID(0)) << "the card was not seen again";
    std::printf(
        "seen again %lld ms after the service was back\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count()));
    EXPECT_EQ(again, slot) << "the reader keeps its slots";
    CK_SESSION_INFO sessionInfo;
    EXPECT_EQ(PKCS11::C_GetSessionInfo(before, &sessionInfo), CKR_SESSION_HANDLE_INVALID)
        << "the session ended with the service";
    const CK_SESSION_HANDLE after = loggedIn(again);
    const CK_OBJECT_HANDLE privAgain = byId(after, CKO_PRIVATE_KEY, id), pubAgain = byId(after, CKO_PUBLIC_KEY, id);
    ASSERT_NE(privAgain, 0u);
    ASSERT_NE(pubAgain, 0u);
    EXPECT_TRUE(signsForOpenssl(after, privAgain, pubAgain));
    const auto finalizing = std::chrono::steady_clock::now();
    EXPECT_EQ(PKCS11::C_Finalize(nullptr), CKR_OK);
    std::printf("C_Finalize: %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    std::chrono::steady_clock::now() - finalizing)
                                                                    .count()));
}

}  // namespace
