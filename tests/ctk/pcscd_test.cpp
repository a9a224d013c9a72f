// The token host on the rig's pcscd with the virtual reader: a card put into
// "Virtual PCD 00 00" is seen by the host's watcher, the scripted driver reads the
// certificate from the card through the host's card object and the token publishes
// it (listed by kelvanor-ctk --list, the certificate equal to the card file as
// openssl reads it); removal empties the store and a new insertion publishes again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "ctk/keychain_bus.h"
#include "pcsc_client.h"
#include "scripted_driver.h"
#include "vcard.h"
#include "vpcd.h"

namespace {

namespace ctk = kelvanor::ctk;
using ctk::Bytes;
using namespace std::chrono_literals;

constexpr auto kWait = 5000ms;

// One command to the card through the slot's card object; the whole answer or empty.
Bytes transmit(ctk::SmartCard& card, const Bytes& command)
{
    auto done = ctk::Completion<Bytes>::make();
    card.transmitRequest(command, [done](std::vector<uint8_t> response, int error) {
        done->set(error == ctk::ERR_NONE ? response : Bytes{});
    });
    Bytes out;
    return done->wait(kWait, out) ? out : Bytes{};
}

// The certificate file 2F50 under the MF, read in pieces inside one card session.
std::optional<Bytes> readCertificateFile(ctk::SlotSmartCard& card)
{
    auto begun = ctk::Completion<int>::make();
    card.beginSession([begun](int error) { begun->set(error); });
    int error = -1;
    if (!begun->wait(kWait, error) || error != ctk::ERR_NONE) return std::nullopt;
    std::optional<Bytes> result;
    Bytes select = transmit(card, {0x00, 0xA4, 0x08, 0x0C, 0x02, 0x2F, 0x50});
    if (select == Bytes{0x90, 0x00}) {
        Bytes file;
        constexpr uint8_t kPiece = 0xE0;
        for (;;) {
            Bytes r = transmit(card, {0x00, 0xB0, static_cast<uint8_t>(file.size() >> 8),
                                      static_cast<uint8_t>(file.size() & 0xFF), kPiece});
            if (r.size() < 2) break;
            const uint16_t sw = static_cast<uint16_t>(r[r.size() - 2] << 8 | r[r.size() - 1]);
            file.insert(file.end(), r.begin(), r.end() - 2);
            if (sw != 0x9000 || r.size() - 2 < kPiece) {
                if (sw == 0x9000 || sw == 0x6282 || sw == 0x6B00) result = file;
                break;
            }
        }
    }
    card.endSession();
    return result;
}

std::string run(const std::string& command)
{
    return ctktest::runCommand(command);
}

TEST(PcscdHost, InsertionPublishesTheCardsCertificateAndRemovalEmptiesTheStore)
{
    const std::string reader = rig::readerForPort(vcard::kFirstVpcdPort);
    auto identity = ctktest::makeIdentity("RSA", "Rig Card");
    vcard::VirtualCard card("GENERIC");
    card.fs().addEF("3F00/2F50", vcard::Bytes(identity.certificateDer.begin(), identity.certificateDer.end()));

    ctktest::ScriptedDriver::Script script;
    script.identity = identity;
    script.atr = card.atr();
    script.readCertificate = readCertificateFile;
    auto driver = std::make_shared<ctktest::ScriptedDriver>(script);
    ctk::TokenHost::Options options;
    options.slots = ctk::makePcscManager();
    ctk::TokenHost host(driver, options);
    ctk::KeychainBusService service(host.store());
    ASSERT_TRUE(service.start());

    std::mutex m;
    std::condition_variable cv;
    host.store()->setChangeObserver([&] {
        std::lock_guard<std::mutex> lock(m);
        cv.notify_all();
    });
    auto waitForItems = [&](std::size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 30s, [&] { return host.store()->size() == n; });
    };
    host.start(100ms);

    // The card an earlier test took out a moment ago must be seen gone first: pcscd goes on
    // showing its ATR for a card that comes before its next poll, and the driver takes only
    // the card of its script.
    ASSERT_TRUE(rig::waitForEmptyReader(reader));
    vcard::VpcdLink link(card, vcard::kFirstVpcdPort);
    link.start();
    ASSERT_TRUE(link.waitForPowerUp(20s));
    ASSERT_TRUE(waitForItems(2));
    auto items = host.store()->list();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].reader, reader);
    EXPECT_EQ(items[1].data, identity.certificateDer);  // as read from the card

    const std::string listing = run(std::string(KELVANOR_CTK_EXE) + " --list");
    EXPECT_NE(listing.find("token \"" + reader + "\""), std::string::npos) << listing;
    auto begin = listing.find("-----BEGIN CERTIFICATE-----");
    auto end = listing.find("-----END CERTIFICATE-----\n");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    char tmpl[] = "/tmp/kelvanor-ctkrig-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::ofstream(dir + "/listed.pem") << listing.substr(begin, end + 26 - begin);
    std::ofstream(dir + "/card.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(identity.certificateDer.data()),
               static_cast<std::streamsize>(identity.certificateDer.size()));
    const std::string fromListing = run("openssl x509 -in '" + dir + "/listed.pem' -noout -fingerprint -sha256");
    const std::string fromCard = run("openssl x509 -inform DER -in '" + dir + "/card.der' -noout -fingerprint -sha256");
    EXPECT_FALSE(fromCard.empty());
    EXPECT_EQ(fromListing, fromCard);
    run("rm -rf '" + dir + "'");

    card.remove();
    ASSERT_TRUE(link.waitForDisconnect(20s));
    ASSERT_TRUE(waitForItems(0));
    EXPECT_FALSE(host.token(reader));

    card.insert();
    ASSERT_TRUE(link.waitForPowerUp(20s));
    ASSERT_TRUE(waitForItems(2));
    EXPECT_EQ(driver->tokensCreated(), 2);

    link.stop();
    EXPECT_TRUE(waitForItems(0));
    host.stop();
    host.store()->setChangeObserver(nullptr);
    rig::waitForCard(reader, false, 10s);
}

}  // namespace
