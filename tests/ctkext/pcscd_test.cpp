// The token host with the token extension on the rig's pcscd, with the virtual Sarv
// card (kelvanor-vcard --ext sarv) in one vpcd reader and the contactless ZARN card
// (--ext zarn) in another, the whole run captured by dbus-monitor: the Sarv card is
// published when it is seen, the ZARN card after a CAN check over the control channel
// ("SUCCESS_1"; a wrong CAN answers its code); `kelvanor-ctk --list` shows the items
// with their labels and ids, the certificates equal to what openssl reads from the
// DER the card gives back; sessions sign after the PIN (openssl verifies) and refuse
// without it; removal empties the store. No CAN in the bus capture nor in the log. A
// forked child of a host keeps no CAN of the parent's card.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <filesystem>
#include <iterator>
#include <regex>
#include <thread>

// Before any Qt header, whose "slots" macro would eat the host's member of that name.
#include "ctkext_testutil.h"

#include "ctk/keychain_bus.h"
#include "logger.h"
#include "memory_scan.h"
#include "pcsc_client.h"
#include "peer.h"
#include "sarv.h"
#include "testkit.h"
#include "vpcd.h"
#include "zarn.h"

namespace {

namespace ctk = kelvanor::ctk;
using namespace ctkexttest;
using namespace std::chrono_literals;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string run(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

// The SHA-256 fingerprint openssl gives for a certificate file.
std::string fingerprint(const std::string& file, const char* form)
{
    return run(std::string("openssl x509 -inform ") + form + " -in '" + file + "' -noout -fingerprint -sha256");
}

// The certificate's DER as a fresh Driver reads it back from the card.
bytes certificateOnCard(const std::string& reader, const std::string& can)
{
    Driver d(reader, CardProfile::CARD_DEFAULT, true, nullptr);
    if (d.lastResult != 0) return {};
    if (d.isRequiredPasswordForSecureConnection() && d.performSecureConnection(text(can), DRIVER::PASSWORD_CAN) != 0)
        return {};
    std::vector<container_ptr> list;
    if (d.getContainers(list, true) != 0) return {};
    d.readDataAllObjects(list, true);
    for (const auto& c : list) {
        std::vector<MW_Object*> certs;
        c->getCerts(certs);
        for (MW_Object* o : certs) {
            bytes der;
            if (static_cast<MW_CertObject*>(o)->getCert(der) == 0) return der;
        }
    }
    return {};
}

class HostOnPcscd : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = ctltest::freshRoot();
        // Every category but the byte buffers' own entry and exit trace (a pair of lines
        // for each byte of every dump, names and no contents: most of the time spent).
        MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS | MW_LOG_OPT_DEBUG, ~MW_LOG_BYTES);
        ASSERT_EQ(MW_Factory::addDriver(MW_Factory::DRIVER_PCSC), 0);
        sarvReader = rig::readerForPort(vcard::kFirstVpcdPort);
        zarnReader = rig::readerForPort(vcard::kFirstVpcdPort + 1);
        for (auto* card : {&sarv, &zarn}) {
            card->start();
            ASSERT_TRUE(card->waitForPowerUp(20s));
        }
        ASSERT_TRUE(rig::waitForCard(sarvReader, true, 20s));
        ASSERT_TRUE(rig::waitForCard(zarnReader, true, 20s));
        MW_Factory::getReadersList(false, true);
    }
    void TearDown() override
    {
        sarv.stop();
        zarn.stop();
        rig::waitForCard(sarvReader, false, 10s);
        rig::waitForCard(zarnReader, false, 10s);
        kelvanor::paths::setRoot("");
        {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }
    std::vector<ctk::ListedItem> itemsOf(ctk::TokenHost& host, const std::string& reader)
    {
        std::vector<ctk::ListedItem> out;
        for (auto& i : host.store()->list())
            if (i.reader == reader) out.push_back(i);
        return out;
    }
    // Waits (bounded) until the store holds `n` items of the reader.
    bool waitForItems(ctk::TokenHost& host, const std::string& reader, std::size_t n)
    {
        for (int i = 0; i < 300; ++i) {
            if (itemsOf(host, reader).size() == n) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::optional<bytes> sign(ctk::TokenHost& host, const std::string& reader, const bytes& keyId, const bytes& digest,
                              std::optional<std::string> pin, ctk::TokenError* error)
    {
        auto session = host.createSession(reader, error);
        if (!session) return std::nullopt;
        return signEs256(*session, keyId, digest, std::move(pin), error);
    }

    std::string root, sarvReader, zarnReader;
    zarntest::TempDir dir;
    vcard::sarv::Config sarvConfig;
    vcard::zarn::Config zarnConfig;
    vcard::VpcdCardProcess sarv{{"KELVANOR_SARV", vcard::kFirstVpcdPort, {"sarv"}, {}, {}}};
    vcard::VpcdCardProcess zarn{
        {"KELVANOR_TOVU_CL", static_cast<uint16_t>(vcard::kFirstVpcdPort + 1), {"zarn"}, {}, {}}};
};

TEST_F(HostOnPcscd, CardsArePublishedSignAfterThePinAndGoWithTheirCards)
{
    Provisioned sarvKey, zarnKey;
    provisionOn(sarvReader, "", sarvConfig.pin, {0x51}, "Sarv key", "", dir.path, sarvKey);
    if (HasFatalFailure()) return;
    provisionOn(zarnReader, "(PIN Auth)", zarnConfig.pinAuth, {0x4B, 0x01}, "Auth key", zarnConfig.can, dir.path,
                zarnKey);
    if (HasFatalFailure()) return;
    const bytes sarvOnCard = certificateOnCard(sarvReader, "");
    const bytes zarnOnCard = certificateOnCard(zarnReader, zarnConfig.can);
    ASSERT_EQ(sarvOnCard, sarvKey.certificate);
    ASSERT_EQ(zarnOnCard, zarnKey.certificate);

    const std::string capture = dir.path + "/bus.txt";
    Child monitor({"/usr/bin/dbus-monitor", "--session"}, {}, capture);
    std::this_thread::sleep_for(500ms);  // the monitor has subscribed (a capture, not a check)

    kelvanor::ctkext::TokenDriver::Options options;
    options.languagesDir = KELVANOR_CTK_LANGUAGES;
    auto driver = std::make_shared<kelvanor::ctkext::TokenDriver>(options);
    ASSERT_TRUE(driver->listen());
    ctk::TokenHost host(driver, pcscHostOptions());
    ctk::KeychainBusService service(host.store());
    ASSERT_TRUE(service.start());
    host.start(100ms);

    // The Sarv card needs no CAN: published when seen.
    ASSERT_TRUE(waitForItems(host, sarvReader, 2));
    for (int i = 0; i < 300 && !host.token(zarnReader); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(host.token(zarnReader));
    EXPECT_TRUE(itemsOf(host, zarnReader).empty());

    // The CAN application's part: the version, a wrong CAN, the right one.
    Peer can("kelvanor_can");
    ASSERT_TRUE(can.own());
    auto version = can.version();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->value("tokens"), "2");
    ASSERT_TRUE(can.agree());
    auto check = [&](const std::string& value) {
        auto n = can.postSealed(
            IpcMsg{{"checkCan", QByteArray::fromStdString(value)}, {"rid", QByteArray::fromStdString(zarnReader)}});
        auto answer = can.sealedAnswer(n);
        return answer ? answer->value("canResult").toStdString() : std::string("no answer");
    };
    EXPECT_EQ(check("654321"), std::to_string(MW_LIB_ERROR_WRONG_PIN));
    EXPECT_TRUE(itemsOf(host, zarnReader).empty());
    EXPECT_EQ(check(zarnConfig.can), "SUCCESS_1");
    ASSERT_EQ(itemsOf(host, zarnReader).size(), 2u);

    // The listing: labels and ids; the certificates as openssl reads the card's DER.
    const std::string listing = run(std::string(KELVANOR_CTK_EXE) + " --list");
    struct Expected {
        std::string reader;
        Provisioned* key;
        bytes keyId, certId;
        const bytes* onCard;
    } expected[] = {
        {sarvReader, &sarvKey, {0x51, 0x02}, {0x51, 0x01}, &sarvOnCard},
        {zarnReader, &zarnKey, {0x4B, 0x01, 0x02}, {0x4B, 0x01, 0x01}, &zarnOnCard},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.reader);
        auto items = itemsOf(host, e.reader);
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].kind, "key");
        EXPECT_EQ(items[0].label, e.key->keyLabel);
        EXPECT_EQ(items[0].objectID, e.keyId);
        EXPECT_EQ(items[0].data, e.key->publicKey);
        EXPECT_EQ(items[1].kind, "certificate");
        EXPECT_EQ(items[1].label, e.key->certLabel);
        EXPECT_EQ(items[1].objectID, e.certId);
        EXPECT_NE(listing.find("token \"" + e.reader + "\""), std::string::npos) << listing;
        EXPECT_NE(listing.find(e.key->certLabel), std::string::npos);
        const std::string cardFile = dir.file("card.der", *e.onCard);
        const std::string listedFile = dir.file("listed.der", items[1].data);
        const std::string fromCard = fingerprint(cardFile, "DER");
        EXPECT_FALSE(fromCard.empty());
        EXPECT_EQ(fingerprint(listedFile, "DER"), fromCard);
    }
    // The PEM blocks of the listing are the certificates too.
    std::size_t at = 0;
    int pems = 0;
    while ((at = listing.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos) {
        const auto end = listing.find("-----END CERTIFICATE-----\n", at);
        ASSERT_NE(end, std::string::npos);
        std::ofstream(dir.path + "/listed.pem") << listing.substr(at, end + 26 - at);
        const std::string fp = fingerprint(dir.path + "/listed.pem", "PEM");
        EXPECT_TRUE(fp == fingerprint(dir.file("s.der", sarvOnCard), "DER") ||
                    fp == fingerprint(dir.file("z.der", zarnOnCard), "DER"))
            << fp;
        ++pems;
        at = end;
    }
    EXPECT_EQ(pems, 2);

    // Signatures after the PIN, verified by openssl; none without it.
    struct Signer {
        std::string reader;
        bytes keyId;
        std::string pin;
        const bytes* publicKey;
    } signers[] = {
        {sarvReader, {0x51, 0x02}, sarvConfig.pin, &sarvKey.publicKey},
        {zarnReader, {0x4B, 0x01, 0x02}, zarnConfig.pinAuth, &zarnKey.publicKey},
    };
    const bytes digest = zarntest::sha256(text("signed over pcscd"));
    for (const Signer& s : signers) {
        SCOPED_TRACE(s.reader);
        ctk::TokenError error;
        auto signature = sign(host, s.reader, s.keyId, digest, s.pin, &error);
        ASSERT_TRUE(signature) << error.code << " " << error.description;
        EXPECT_TRUE(zarntest::opensslAccepts(dir, *s.publicKey, digest, *signature, NID_X9_62_prime256v1));
        error = {};
        EXPECT_FALSE(sign(host, s.reader, s.keyId, digest, std::nullopt, &error));
        EXPECT_EQ(error.code, ctk::TOKEN_ERR_CANCELED_BY_USER);
        auto session = host.createSession(s.reader, &error);
        ASSERT_TRUE(session);
        error = {};
        EXPECT_FALSE(session->signData(
            digest, s.keyId, ctk::TokenKeyAlgorithm(ctk::KeyAlgorithm::ECDSASignatureDigestX962SHA256), &error));
        EXPECT_EQ(error.code, ctk::TOKEN_ERR_AUTHENTICATION_NEEDED);
        error = {};
        EXPECT_FALSE(sign(host, s.reader, s.keyId, digest, std::string("9999"), &error));
        EXPECT_EQ(error.code, ctk::TOKEN_ERR_AUTHENTICATION_FAILED);
        EXPECT_EQ(error.description, "Incorrect PIN");
        // The right PIN again (the wrong one cost a try).
        error = {};
        EXPECT_TRUE(sign(host, s.reader, s.keyId, digest, s.pin, &error)) << error.code;
    }

    // Removal empties the store of that card only.
    ASSERT_TRUE(zarn.remove());
    ASSERT_TRUE(waitForItems(host, zarnReader, 0));
    EXPECT_EQ(itemsOf(host, sarvReader).size(), 2u);
    ASSERT_TRUE(sarv.remove());
    ASSERT_TRUE(waitForItems(host, sarvReader, 0));

    host.stop();
    service.stop();
    driver->stop();
    can.version();  // one more round trip, so the monitor has seen everything before
    monitor.stop();

    // No CAN (right or wrong) and no PIN on the bus outside the sealed request, and
    // none in the log.
    // The capture's time stamps and serial numbers are taken out first: a time of
    // ….123456 is no CAN on the bus.
    const std::string bus = std::regex_replace(readFile(capture), std::regex(R"((time|serial)=[0-9.]+)"), "$1=");
    ASSERT_NE(bus.find("kelvanor_ctk"), std::string::npos);  // the capture saw the run
    const std::string log = testkit::logMessages(MW_Logger::get()->logFilePath());
    ASSERT_FALSE(log.empty());
    for (const std::string& secret : {zarnConfig.can, std::string("654321")}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(bus.find(secret), std::string::npos);
        EXPECT_EQ(log.find(secret), std::string::npos);
    }
    EXPECT_EQ(bus.find("canResult"), std::string::npos);
}

// A forked child's copy of a watching host keeps no CAN of its parent's card: the child
// must never open the parent's cards, so its writable memory holds no copy (UTF-8 or
// UTF-16), while the parent's token keeps its copies and its card still answers.
TEST(ForkedHost, TheChildKeepsNoCanOfTheParentsCard)
{
    const std::string root = ctltest::freshRoot();
    ASSERT_EQ(MW_Factory::addDriver(MW_Factory::DRIVER_PCSC), 0);
    const auto port = static_cast<uint16_t>(vcard::kFirstVpcdPort + 2);
    const std::string reader = rig::readerForPort(port);
    // The CAN made at run time on the heap, and its environment entry for the card's
    // process wiped once the process runs: a copy found is one the host made.
    std::string can;
    can.reserve(64);
    for (const char d : std::string("806142")) can.push_back(char('0' + (d - '0' + 9) % 10));
    std::vector<char> entry(128, '\0');
    std::snprintf(entry.data(), entry.size(), "KELVANOR_VCARD_ZARN=can=%s", can.c_str());
    putenv(entry.data());
    vcard::VpcdCardProcess card{{"KELVANOR_TOVU_CL", port, {"zarn"}, {}, {}}};
    card.start();
    unsetenv("KELVANOR_VCARD_ZARN");
    OPENSSL_cleanse(entry.data(), entry.size());
    ASSERT_TRUE(card.waitForPowerUp(20s));
    ASSERT_TRUE(rig::waitForCard(reader, true, 20s));
    MW_Factory::getReadersList(false, true);

    kelvanor::ctkext::TokenDriver::Options options;
    options.languagesDir = KELVANOR_CTK_LANGUAGES;
    auto driver = std::make_shared<kelvanor::ctkext::TokenDriver>(options);
    auto host = std::make_unique<ctk::TokenHost>(driver, pcscHostOptions());
    host->start(100ms);
    for (int i = 0; i < 300 && !driver->token(reader); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(driver->token(reader));
    ASSERT_EQ(driver->checkCan(reader, can), "SUCCESS_0");
    const testkit::MemoryHits kept = testkit::scanMemory(getpid(), can);
    EXPECT_GE(kept.utf8, 1) << "the scan finds what the parent keeps";

    const pid_t child = fork();
    if (child == 0) {
        const testkit::MemoryHits inChild = testkit::scanMemory(getpid(), can);
        _exit(inChild.total() == 0 ? 0 : std::min(inChild.total(), 100));
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "copies of the CAN in the child";

    // The parent keeps what reopens its card's channel, and its card still works.
    EXPECT_EQ(testkit::scanMemory(getpid(), can).utf8, kept.utf8);
    EXPECT_FALSE(driver->token(reader)->ended());
    EXPECT_EQ(driver->checkCan(reader, can), "SUCCESS_0");
    host->stop();
    host.reset();
    driver.reset();
    EXPECT_EQ(testkit::scanMemory(getpid(), can).total(), 0) << "the host gone, its copies too";
    card.stop();
    rig::waitForCard(reader, false, 10s);
    kelvanor::paths::setRoot("");
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace
