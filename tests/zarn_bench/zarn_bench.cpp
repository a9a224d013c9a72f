// Prints, per operation, the APDUs the card received and the wall time: the ZARN
// controller through Driver (cold open: PACE, containers and certificates; warm reopen;
// PIN verify + ECDSA P-256 signature; RSA-2048 signature), and beside it the same
// signatures by OpenPACE's terminal with raw APDUs on the same virtual card (the floor).
// Run on a session bus (dbus-run-session -- zarn_bench), it also opens the card with a
// second Driver through the shared cache, with the monitor's card-state store:
// what another process opening the card after the first would send.
// Not a test: the numbers are ratios to compare, nothing is asserted.
#include <openssl/obj_mac.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "cache.h"
#include "store_host.h"
#include "cardlib/driver.h"
#include "factory.h"
#include "harness.h"
#include "logger.h"
#include "paceterminal.h"
#include "paths/paths.h"
#include "vcard.h"
#include "vcard_reader.h"
#include "zarn.h"
#include "zarn_driverutil.h"
#include "zarn_testutil.h"

namespace {

using bytes = std::vector<uint8_t>;
using container_ptr = std::shared_ptr<MW_Container>;
using namespace zarntest;
using namespace zarndrv;

struct Row {
    std::string name;
    size_t apdus;
    double ms;
};

Row measure(vcard::VirtualCard& card, const std::string& name, const std::function<void()>& step)
{
    card.clearHistory();
    const auto t0 = std::chrono::steady_clock::now();
    step();
    const auto t1 = std::chrono::steady_clock::now();
    return {name, card.history().size(), std::chrono::duration<double, std::milli>(t1 - t0).count()};
}

}  // namespace

int main()
{
    const std::string root = ctltest::freshRoot();
    MW_Logger::reset(MW_LOG_DEFAULT_OPTIONS, 0);
    const std::string reader = "Zarn Bench Reader 00";
    vcard::VirtualCard card("KELVANOR_TOVU");
    auto zarn = vcard::zarn::install(card);
    MW_VCardReader::attach(reader, &card);
    MW_Factory::getReadersList(false, true);
    const auto& cfg = zarn->config();

    // Keys to sign with: P-256 in "Auth" (reference 1), RSA-2048 in "Non-Qualified" (2).
    {
        Driver d(reader, CardProfile::KELVANOR_TOVU, true, nullptr);
        d.performSecureConnection();
        std::vector<container_ptr> list;
        d.getContainers(list, true);
        for (auto [label, pin, nid, bits] :
             {std::tuple<const char*, std::string, int, uint64_t>{"PIN Auth", cfg.pinAuth, NID_X9_62_prime256v1, 256},
              {"PIN Non-Qualified", cfg.pinNonQualified, 0, 2048}}) {
            container_ptr c = find(list, label);
            d.verifyPassword(c, text(pin), Driver::USER_PIN);
            MW_PrivKeyObject privT;
            MW_PubKeyObject pubT;
            privT.keyType = pubT.keyType = nid ? MW_Object::KEY_EC : MW_Object::KEY_RSA;
            privT.curve = pubT.curve = nid;
            privT.keySize = pubT.keySize = bits;
            privT.id = pubT.id = {0x4B, static_cast<uint8_t>(bits >> 8)};
            MW_Object *priv = nullptr, *pub = nullptr;
            if (d.generateKeyPair(c, &privT, &pubT, &priv, &pub) != 0) {
                std::fprintf(stderr, "key generation failed\n");
                return 1;
            }
        }
    }

    // The shared cache, when there is a session bus to reach its service on; started after
    // the keys were made, so the cold open finds it empty.
    std::unique_ptr<StoreHost> service;
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
        service = std::make_unique<StoreHost>();
        MW_Cache::release();
        if (!service->ready() || MW_Cache::tryEnableCache() != 0) service.reset();
    }

    std::vector<Row> rows;
    std::unique_ptr<Driver> driver;
    std::vector<container_ptr> list;
    card.reset();
    rows.push_back(measure(card, "cold open (PACE + containers + certificates)", [&] {
        driver = std::make_unique<Driver>(reader, CardProfile::KELVANOR_TOVU, true, nullptr);
        driver->performSecureConnection();
        driver->getContainers(list, true);
        driver->readDataAllObjects(list, false);
    }));
    rows.push_back(measure(card, "warm: containers again, same Driver", [&] {
        driver->getContainers(list, false);
        driver->readDataAllObjects(list, false);
    }));
    container_ptr auth = find(list, "PIN Auth"), nq = find(list, "PIN Non-Qualified");
    std::vector<MW_Object*> ec, rsa;
    auth->getPrivateKeys(ec);
    nq->getPrivateKeys(rsa);
    bytes signature;
    const bytes message = text("benchmark");
    const size_t ecRow = rows.size();
    rows.push_back(measure(card, "PIN verify + ECDSA P-256 sign", [&] {
        driver->verifyPassword(auth, text(cfg.pinAuth), Driver::USER_PIN);
        driver->signatureData(auth, ec.at(0), message, Driver::SIG_ECDSA_SHA256, signature);
    }));
    driver->verifyPassword(nq, text(cfg.pinNonQualified), Driver::USER_PIN);
    const size_t rsaRow = rows.size();
    rows.push_back(measure(card, "RSA-2048 sign (PIN verified)", [&] {
        driver->signatureData(nq, rsa.at(0), message, Driver::SIG_RSA_PKCS1_SHA256, signature);
    }));
    driver.reset();
    if (service) {
        rows.push_back(measure(card, "warm: a new Driver, through the shared cache", [&] {
            Driver second(reader, CardProfile::KELVANOR_TOVU, true, nullptr);
            std::vector<container_ptr> own;
            second.performSecureConnection();
            second.getContainers(own, true);
            second.readDataAllObjects(own, false);
        }));
    }

    // The floor: OpenPACE's terminal and raw APDUs, the CAN known.
    card.reset();
    vcard::zarn::PaceTerminal terminal([&](const Bytes& c) { return card.transmit(c); });
    const Bytes hash = sha256(message);
    rows.push_back(measure(card, "floor: PACE (OpenPACE terminal)", [&] { terminal.establish(cfg.can); }));
    const size_t ecFloorRow = rows.size();
    rows.push_back(measure(card, "floor: PIN verify + ECDSA P-256 sign", [&] {
        terminal.send(cat({hex("00A4040C0A"), vcard::zarn::sscdAid()}));
        terminal.send(hex("00A4010C02DF0A"));
        terminal.send(verifyApdu(vcard::zarn::PIN_AUTH, cfg.pinAuth));
        terminal.send(mseSign(NID_X9_62_prime256v1, 0x01));
        terminal.send(psoSign(NID_X9_62_prime256v1, hash));
    }));
    terminal.send(hex("00A4010C02DF1A"));
    terminal.send(verifyApdu(vcard::zarn::PIN_NON_QUALIFIED, cfg.pinNonQualified));
    const size_t rsaFloorRow = rows.size();
    rows.push_back(measure(card, "floor: RSA-2048 sign (PIN verified)", [&] {
        terminal.send(mseSign(0, 0x02));
        terminal.send(psoSign(0, hash));
    }));

    std::printf("%-48s %6s %10s\n", "operation", "APDUs", "ms");
    for (const Row& r : rows) std::printf("%-48s %6zu %10.2f\n", r.name.c_str(), r.apdus, r.ms);
    const Row& ecFloor = rows[ecFloorRow];
    const Row& rsaFloor = rows[rsaFloorRow];
    std::printf("ratio ECDSA (driver / floor): %.2f x time, %.2f x APDUs\n", rows[ecRow].ms / ecFloor.ms,
                double(rows[ecRow].apdus) / double(ecFloor.apdus));
    std::printf("ratio RSA   (driver / floor): %.2f x time, %.2f x APDUs\n", rows[rsaRow].ms / rsaFloor.ms,
                double(rows[rsaRow].apdus) / double(rsaFloor.apdus));
    if (!service) std::printf("(no session bus: the shared-cache row needs dbus-run-session)\n");
    MW_Cache::release();
    service.reset();
    MW_VCardReader::detach(reader);
    kelvanor::paths::setRoot("");
    std::system(("rm -rf '" + root + "'").c_str());
    return 0;
}
