// The ZARN card shared between processes through the card-state cache: this program
// holds the virtual card (on the rig's vpcd reader) and a stand-in of the monitor's
// cache service on a private session bus, and starts itself again as the process that
// opens the card through Driver over pcscd. A process that opens a card already read by
// another one reads none of its files again, nor a key that its certificate vouches for
// (a cached key without one is checked against the card); an object written by a third
// process and a different card in the same reader are read from the card, never served
// stale from the cache.
//
// Helper mode: zarn_cache_test --driver <open|generate|certificate> <reader> <report>
// [certificate DER file]. It writes what it found in "Auth" to the report file. The
// modes "deferred" and "eager" open the channel the module's way (deferred, or at once),
// list the containers, then verify the "Auth" PIN, and report each step's result; with
// "cl" as last argument the card is the contactless model, whose channel is restored
// with the CAN the store holds.
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "Common/errors.h"
#include "cache.h"
#include "cache_service.h"
#include "cardlib/driver.h"
#include "factory.h"
#include "harness.h"
#include "paths/paths.h"
#include "pcsc_client.h"
#include "vcard.h"
#include "vpcd.h"
#include "zarn.h"
#include "zarn_driverutil.h"
#include "zarn_testutil.h"

extern char** environ;

using namespace std::chrono_literals;
using namespace zarntest;
using namespace zarndrv;

namespace {

using bytes = std::vector<uint8_t>;
using Report = std::map<std::string, std::string>;
constexpr uint16_t kPort = vcard::kFirstVpcdPort;
std::string g_self;

bytes fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), {});
}

// ---- the helper process ----

// The objects of "Auth" as key=value lines: counts, the public key and the certificate.
int runDriver(const std::string& mode, const std::string& reader, const std::string& reportFile,
              const std::string& certFile)
{
    const std::string root = ctltest::freshRoot();
    MW_Cache::release();
    MW_Cache::setReplyTimeout(10s);
    if (MW_Cache::tryEnableCache() != 0) return 10;
    if (MW_Factory::addDriver(MW_Factory::DRIVER_PCSC) != 0) return 11;
    MW_Factory::getReadersList(false, true);
    const vcard::zarn::Config cfg;
    int rc = 0;
    if (mode == "deferred" || mode == "eager") {
        const bool restore = !certFile.empty();
        Driver driver(reader, restore ? CardProfile::KELVANOR_TOVU_CL : CardProfile::KELVANOR_TOVU, true, nullptr);
        std::vector<container_ptr> list;
        const long open = mode == "eager" ? (restore ? driver.restoreSecureConnection() : driver.performSecureConnection())
                                          : driver.deferSecureConnection(restore);
        const long listed = driver.getContainers(list, false);
        container_ptr auth = find(list, "PIN Auth");
        const long verified = auth ? driver.verifyPassword(auth, text(cfg.pinAuth), Driver::USER_PIN) : -1;
        std::ofstream out(reportFile);
        out << "open=" << open << "\nlist=" << listed << "\nverify=" << verified << "\n";
    }
    else {
        Driver driver(reader, CardProfile::KELVANOR_TOVU, true, nullptr);
        std::vector<container_ptr> list;
        if (driver.lastResult != 0 || driver.performSecureConnection() != 0) return 12;
        if (driver.getContainers(list, true) != 0) return 13;
        container_ptr auth = find(list, "PIN Auth");
        if (!auth) return 14;
        if (mode != "open" && driver.verifyPassword(auth, text(cfg.pinAuth), Driver::USER_PIN) != 0) return 15;
        if (mode == "generate") {
            Generated g;
            if (generate(driver, auth, NID_X9_62_prime256v1, 256, 0x01, g) != 0) return 16;
        } else if (mode == "certificate") {
            MW_CertObject t;
            if (t.setCert(fileBytes(certFile)) != 0) return 17;
            t.id = {0x4B, 0x01};
            t.label = "from another process";
            MW_Object* created = nullptr;
            if (driver.createObject(&t, auth, &created) != 0) return 18;
        }
        if (driver.readDataAllObjects(list, false) != 0) rc = 19;
        std::vector<MW_Object*> privs, pubs, certs;
        auth->getPrivateKeys(privs);
        auth->getPubKeys(pubs);
        auth->getCerts(certs);
        std::ofstream out(reportFile);
        out << "privs=" << privs.size() << "\npubs=" << pubs.size() << "\ncerts=" << certs.size() << "\n";
        // Whether the cache was still on at the end (off after a reply that came too late).
        out << "cache=" << (MW_Cache::isDisable() ? "off" : "on") << "\n";
        bytes der;
        if (!pubs.empty() && static_cast<MW_PubKeyObject*>(pubs[0])->getPublicKeyBytes(der) == 0)
            out << "pub=" << vcard::toHex(der) << "\n";
        if (!certs.empty() && static_cast<MW_CertObject*>(certs[0])->getCert(der) == 0)
            out << "cert=" << vcard::toHex(der) << "\n";
    }
    MW_Cache::release();
    kelvanor::paths::setRoot("");
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    return rc;
}

// ---- the test process ----

int runHelper(const std::vector<std::string>& args)
{
    std::vector<std::string> all{g_self, "--driver"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

Report readReport(const std::string& path)
{
    Report r;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

// What the card was asked under secure messaging: file reads and key reads (GET DATA).
struct Asked {
    int reads = 0, keyReads = 0;
};
Asked protectedReads(const vcard::VirtualCard& card)
{
    Asked a;
    for (const vcard::Exchange& e : card.history()) {
        auto c = vcard::Command::parse(e.command);
        if (!c || !c->secureMessaging()) continue;
        if (c->ins == 0xB0 || c->ins == 0xB1) ++a.reads;
        if (c->ins == 0xCB) ++a.keyReads;
    }
    return a;
}

class ZarnCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        service = std::make_unique<TestCacheService>();
        ASSERT_TRUE(service->ready());
        readerName = rig::readerForPort(kPort);
        insert(vcard::zarn::Config{});
    }
    void TearDown() override
    {
        remove();
        service.reset();
    }
    void insert(const vcard::zarn::Config& config, const char* model = "KELVANOR_TOVU")
    {
        card = std::make_unique<vcard::VirtualCard>(model);
        zarn = vcard::zarn::install(*card, config);
        ASSERT_TRUE(rig::waitForEmptyReader(readerName));  // an earlier test's card seen gone first
        link = std::make_unique<vcard::VpcdLink>(*card, kPort);
        link->start();
        ASSERT_TRUE(link->waitForPowerUp(20s));
        ASSERT_TRUE(rig::waitForCard(readerName, true, 10s));
    }
    // Another card of the model, with a serial of its own, in the reader.
    void swapForAnotherCard()
    {
        remove();
        vcard::zarn::Config other;
        other.serial = vcard::hex("4B56000000000002");
        insert(other);
    }
    void remove()
    {
        if (!link) return;
        link->stop();
        rig::waitForCard(readerName, false, 10s);
        link.reset();
    }
    // One helper process; its report and what it asked the card.
    void helper(const std::string& mode, Report& report, Asked& asked, const std::string& cert = {})
    {
        card->clearHistory();
        std::vector<std::string> args{mode, readerName, dir.path + "/report"};
        if (!cert.empty()) args.push_back(cert);
        ASSERT_EQ(runHelper(args), 0) << mode;
        report = readReport(dir.path + "/report");
        asked = protectedReads(*card);
    }

    // The service's requests from the n-th on, a line each (item names, no values).
    std::string traceSince(size_t n)
    {
        std::string out;
        const std::vector<std::string> all = service->trace();
        for (size_t i = n; i < all.size(); ++i) out += all[i] + "\n";
        return out + "entries: " + std::to_string(service->entries());
    }

    TempDir dir;
    std::unique_ptr<TestCacheService> service;
    std::string readerName;
    std::unique_ptr<vcard::VirtualCard> card;
    std::shared_ptr<vcard::zarn::ZarnCard> zarn;
    std::unique_ptr<vcard::VpcdLink> link;
};

TEST_F(ZarnCacheTest, AnotherProcessReadsNothingAgainAndNothingStale)
{
    Report report, again;
    Asked asked;
    // A pair generated by one process, the containers read by a second one.
    ASSERT_NO_FATAL_FAILURE(helper("generate", report, asked));
    ASSERT_NO_FATAL_FAILURE(helper("open", report, asked));
    EXPECT_EQ(report["privs"], "1");
    ASSERT_FALSE(report["pub"].empty());
    EXPECT_GT(service->entries(), 0u);

    // A third process: the same objects and no file read from the card. The cached key
    // has no certificate to be checked against, so the card is asked for it.
    const size_t before = service->trace().size();
    ASSERT_NO_FATAL_FAILURE(helper("open", again, asked));
    EXPECT_EQ(again, report);
    EXPECT_EQ(report["cache"], "on");
    EXPECT_EQ(asked.reads, 0) << "what the service did for it:\n" << traceSince(before);
    EXPECT_EQ(asked.keyReads, 1);

    // A certificate written by another process is what the next one reads.
    const std::string d = dir.path + "/";
    const std::string pubPem = d + "pub.pem";
    ASSERT_EQ(
        openssl("pkey -pubin -inform DER -in " + dir.file("pub.der", vcard::hex(report["pub"])) + " -out " + pubPem),
        0);
    ASSERT_EQ(openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                      "ca.key -subj /CN=ca -out " + d + "ca.pem"),
              0);
    ASSERT_EQ(openssl("req -new -key " + d + "ca.key -subj /CN=zarn -out " + d + "r.csr"), 0);
    ASSERT_EQ(openssl("x509 -req -in " + d + "r.csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -force_pubkey " +
                      pubPem + " -outform DER -out " + d + "cert.der"),
              0);
    ASSERT_NO_FATAL_FAILURE(helper("certificate", report, asked, d + "cert.der"));
    ASSERT_NO_FATAL_FAILURE(helper("open", report, asked));
    EXPECT_EQ(report["certs"], "1");
    EXPECT_EQ(report["cert"], vcard::toHex(fileBytes(d + "cert.der")));
    // Now the cached key is its certificate's: neither a file nor the key is read.
    ASSERT_NO_FATAL_FAILURE(helper("open", again, asked));
    EXPECT_EQ(again, report);
    EXPECT_EQ(asked.reads, 0);
    EXPECT_EQ(asked.keyReads, 0);

    // Another card of the same model in the same reader, nobody having told the cache
    // that the first one went: its own (empty) containers, read from the card.
    ASSERT_NO_FATAL_FAILURE(swapForAnotherCard());
    ASSERT_NO_FATAL_FAILURE(helper("open", report, asked));
    EXPECT_EQ(report["privs"], "0");
    EXPECT_EQ(report["certs"], "0");
    EXPECT_GT(asked.reads, 0);
}

// The commands of the last helper, by instruction, plain or protected.
std::vector<vcard::Command> sent(const vcard::VirtualCard& card)
{
    std::vector<vcard::Command> out;
    for (const vcard::Exchange& e : card.history())
        if (auto c = vcard::Command::parse(e.command)) out.push_back(*c);
    return out;
}

// A card the monitor has read and the store knows is listed with its serial number alone
// (read without the channel); the PIN opens the channel. Another card of the model in the
// same reader, the first one's entries still in the store, gets none of them: its files
// are read under its own channel.
TEST_F(ZarnCacheTest, ADeferredChannelServesTheStoreOnlyToTheCardItWasReadFrom)
{
    Report report;
    Asked asked;
    ASSERT_NO_FATAL_FAILURE(helper("open", report, asked));
    service->put(readerName, "CARD_IS_READ", "1");
    ASSERT_NO_FATAL_FAILURE(helper("deferred", report, asked));
    EXPECT_EQ(report["open"], "0");
    EXPECT_EQ(report["list"], "0");
    EXPECT_EQ(report["verify"], "0");
    EXPECT_EQ(asked.reads, 0);
    std::vector<vcard::Command> commands = sent(*card);
    ASSERT_GT(commands.size(), 5u);
    EXPECT_EQ(commands[1].data, vcard::hex("2F03")) << "the serial first";
    EXPECT_EQ(commands[4].data, vcard::hex("2F02")) << "then, for the PIN, the CAN and the channel";
    for (size_t i = 0; i < 5; ++i) EXPECT_FALSE(commands[i].secureMessaging());

    ASSERT_NO_FATAL_FAILURE(swapForAnotherCard());
    ASSERT_NO_FATAL_FAILURE(helper("deferred", report, asked));
    EXPECT_EQ(report["list"], "0");
    EXPECT_EQ(report["verify"], "0");
    EXPECT_GT(asked.reads, 0) << "the other card was served the first one's files";
}

// The contactless card with a CAN in the store that the card refuses: the deferred
// channel fails where it is needed with what the channel opened at once gives.
TEST_F(ZarnCacheTest, ADeferredChannelThatCannotOpenFailsAsTheEagerOne)
{
    remove();
    const vcard::zarn::Config config;
    ASSERT_NO_FATAL_FAILURE(insert(config, "KELVANOR_TOVU_CL"));
    Report eager, deferred;
    Asked asked;
    service->put(readerName, "CAN_VERIFIED", config.can);
    ASSERT_NO_FATAL_FAILURE(helper("eager", eager, asked, "cl"));
    ASSERT_EQ(eager["verify"], "0");
    service->put(readerName, "CARD_IS_READ", "1");

    service->put(readerName, "CAN_VERIFIED", "654321");
    ASSERT_NO_FATAL_FAILURE(helper("eager", eager, asked, "cl"));
    EXPECT_EQ(eager["open"], std::to_string(MW_LIB_ERROR_WRONG_PIN));
    service->put(readerName, "CAN_VERIFIED", "654321");
    ASSERT_NO_FATAL_FAILURE(helper("deferred", deferred, asked, "cl"));
    EXPECT_EQ(deferred["open"], "0");
    EXPECT_EQ(deferred["list"], "0") << "listed from the store";
    EXPECT_EQ(deferred["verify"], eager["open"]);
    EXPECT_EQ(deferred["verify"], eager["verify"]);
    EXPECT_FALSE(zarn->objects().verified(vcard::zarn::PIN_AUTH));
}

}  // namespace

int main(int argc, char** argv)
{
    g_self = argv[0];
    if (argc >= 5 && std::string(argv[1]) == "--driver")
        return runDriver(argv[2], argv[3], argv[4], argc >= 6 ? argv[5] : "");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
