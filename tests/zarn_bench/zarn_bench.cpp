// Prints, per operation, the APDUs the card received (and which commands), and the wall
// time: the ZARN controller through Driver (cold open: PACE, containers and certificates;
// warm reopen; PIN verify + ECDSA P-256 signature; back-to-back ECDSA P-256 and RSA-2048
// signatures), and beside it the same work by OpenPACE's terminal with raw APDUs on the
// same virtual card (the floor: MSE SET + PSO, or PSO alone with the environment still
// set). Every floor command's status word is checked: a floor that signs nothing ends
// the benchmark with status 1.
// Run on a session bus (dbus-run-session -- zarn_bench), it also opens the card with a
// second Driver through the shared cache, with the monitor's card-state store (what
// another process opening the card after the first would send), and times PIN verify +
// signature with the store and with the shared cache switched off, in the same run.
// Not a test: the numbers are ratios to compare, nothing is asserted.
#include <openssl/obj_mac.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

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
    double apdus;  // per operation
    double ms;     // per operation
    std::string commands;
};

// "A4 x2, 22, 2A": the instructions the card received, in order of first sight.
std::string commandsOf(const std::vector<vcard::Exchange>& history, size_t runs)
{
    std::vector<uint8_t> order;
    std::map<uint8_t, size_t> count;
    for (const vcard::Exchange& e : history) {
        if (e.command.size() < 2) continue;
        if (count[e.command[1]]++ == 0) order.push_back(e.command[1]);
    }
    std::string out;
    for (uint8_t ins : order) {
        char part[32];
        const double n = double(count[ins]) / double(runs);
        if (n == 1.0)
            std::snprintf(part, sizeof part, "%s%02X", out.empty() ? "" : " ", ins);
        else
            std::snprintf(part, sizeof part, "%s%02Xx%g", out.empty() ? "" : " ", ins, n);
        out += part;
    }
    return out;
}

// `runs` times `step`: the card's commands and the wall time per run.
Row measure(vcard::VirtualCard& card, const std::string& name, const std::function<void()>& step, size_t runs = 1)
{
    card.clearHistory();
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < runs; ++i) step();
    const auto t1 = std::chrono::steady_clock::now();
    const auto history = card.history();
    return {name, double(history.size()) / double(runs),
            std::chrono::duration<double, std::milli>(t1 - t0).count() / double(runs), commandsOf(history, runs)};
}

// A floor command that the card refuses makes the floor meaningless.
bool floorBroken = false;
void floorSend(vcard::zarn::PaceTerminal& terminal, const Bytes& command, const char* what)
{
    const Bytes answer = terminal.send(command);
    const uint16_t sw = answer.size() >= 2 ? vcard::statusWord(answer) : 0;
    if (sw == vcard::SW_OK) return;
    if (!floorBroken) std::fprintf(stderr, "floor: %s answered %04X\n", what, sw);
    floorBroken = true;
}

constexpr size_t kRuns = 50;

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
            Generated g;  // usage "sign": a key without it is refused for signing
            if (generate(d, c, nid, bits, static_cast<uint8_t>(bits >> 8), g) != 0) {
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
    long failures = 0;
    auto verify = [&](const container_ptr& c, const std::string& pin) {
        failures += driver->verifyPassword(c, text(pin), Driver::USER_PIN) != 0;
    };
    auto sign = [&](const container_ptr& c, MW_Object* key, Driver::signature_alghoritm algorithm) {
        const long r = driver->signatureData(c, key, message, algorithm, signature);
        if (r != 0 && failures == 0) std::fprintf(stderr, "signature: %ld\n", r);
        failures += r != 0;
    };
    const size_t verifySignRow = rows.size();
    rows.push_back(measure(
        card, "PIN verify + ECDSA P-256 sign",
        [&] {
            verify(auth, cfg.pinAuth);
            sign(auth, ec.at(0), Driver::SIG_ECDSA_SHA256);
        },
        kRuns));
    // The queued cache writes of those runs go before the next row is timed.
    MW_Cache::flushLater(std::chrono::seconds(10));
    size_t verifySignNoBusRow = 0;
    if (service) {
        // The same with the shared cache switched off: what a process without the
        // card-state store pays.
        MW_Cache::disableCache();
        verifySignNoBusRow = rows.size();
        rows.push_back(measure(
            card, "PIN verify + ECDSA P-256 sign, shared cache off",
            [&] {
                verify(auth, cfg.pinAuth);
                sign(auth, ec.at(0), Driver::SIG_ECDSA_SHA256);
            },
            kRuns));
        MW_Cache::tryEnableCache();
    }
    const size_t ecRow = rows.size();
    rows.push_back(measure(
        card, "ECDSA P-256 sign, back to back", [&] { sign(auth, ec.at(0), Driver::SIG_ECDSA_SHA256); }, kRuns));
    verify(nq, cfg.pinNonQualified);
    rows.push_back(
        measure(card, "RSA-2048 sign, first after ECDSA", [&] { sign(nq, rsa.at(0), Driver::SIG_RSA_PKCS1_SHA256); }));
    const size_t rsaRow = rows.size();
    rows.push_back(measure(
        card, "RSA-2048 sign, back to back", [&] { sign(nq, rsa.at(0), Driver::SIG_RSA_PKCS1_SHA256); }, kRuns));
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
    rows.push_back(measure(card, "floor: PACE (OpenPACE terminal)", [&] {
        if (terminal.establish(cfg.can) != vcard::SW_OK) floorBroken = true;
    }));
    const Bytes selectApplication = cat({hex("00A4040C0A"), vcard::zarn::sscdAid()});
    const size_t verifySignFloorRow = rows.size();
    floorSend(terminal, selectApplication, "SELECT application");
    floorSend(terminal, hex("00A4010C02DF0A"), "SELECT DF 0A");
    rows.push_back(measure(
        card, "floor: PIN verify + MSE SET + ECDSA P-256 PSO",
        [&] {
            floorSend(terminal, verifyApdu(vcard::zarn::PIN_AUTH, cfg.pinAuth), "VERIFY PIN Auth");
            floorSend(terminal, mseSign(NID_X9_62_prime256v1, 0x01), "MSE SET key 1");
            floorSend(terminal, psoSign(NID_X9_62_prime256v1, hash), "PSO ECDSA");
        },
        kRuns));
    const size_t ecFloorRow = rows.size();
    rows.push_back(measure(
        card, "floor: ECDSA P-256 PSO, environment set",
        [&] { floorSend(terminal, psoSign(NID_X9_62_prime256v1, hash), "PSO ECDSA"); }, kRuns));
    // DF 1A lies beside DF 0A under the application: the application first.
    floorSend(terminal, selectApplication, "SELECT application");
    floorSend(terminal, hex("00A4010C02DF1A"), "SELECT DF 1A");
    floorSend(terminal, verifyApdu(vcard::zarn::PIN_NON_QUALIFIED, cfg.pinNonQualified), "VERIFY PIN Non-Qualified");
    floorSend(terminal, mseSign(0, 0x02), "MSE SET key 2");
    // Extended Le: the 256-byte signature and its secure-messaging objects come in one answer.
    const Bytes shortPso = psoSign(0, hash);
    const Bytes rsaPso = cat({Bytes(shortPso.begin(), shortPso.begin() + 4),
                              {0x00, 0x00, shortPso[4]},
                              Bytes(shortPso.begin() + 5, shortPso.end() - 1),
                              {0x00, 0x00}});
    const size_t rsaFloorRow = rows.size();
    rows.push_back(measure(
        card, "floor: RSA-2048 PSO, environment set", [&] { floorSend(terminal, rsaPso, "PSO RSA"); }, kRuns));

    std::printf("%-50s %7s %9s  %s\n", "operation (per run)", "APDUs", "ms", "commands (INS)");
    for (const Row& r : rows) std::printf("%-50s %7.2f %9.3f  %s\n", r.name.c_str(), r.apdus, r.ms, r.commands.c_str());
    auto ratio = [&](const char* what, size_t ours, size_t floor) {
        std::printf("ratio %-34s %.2f x time, %.2f x APDUs\n", what, rows[ours].ms / rows[floor].ms,
                    rows[ours].apdus / rows[floor].apdus);
    };
    ratio("ECDSA back to back / floor:", ecRow, ecFloorRow);
    ratio("RSA back to back / floor:", rsaRow, rsaFloorRow);
    ratio("PIN verify + ECDSA / floor:", verifySignRow, verifySignFloorRow);
    if (service)
        std::printf("ratio %-34s %.2f x time\n",
                    "PIN verify + ECDSA, store / off:", rows[verifySignRow].ms / rows[verifySignNoBusRow].ms);
    else
        std::printf("(no session bus: the shared-cache rows need dbus-run-session)\n");
    if (failures != 0) std::fprintf(stderr, "%ld driver operations failed\n", failures);
    MW_Cache::release();
    service.reset();
    MW_VCardReader::detach(reader);
    kelvanor::paths::setRoot("");
    if (std::system(("rm -rf '" + root + "'").c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", root.c_str());
    if (floorBroken) std::fprintf(stderr, "the floor did not sign: its figures mean nothing\n");
    return floorBroken || failures != 0 ? 1 : 0;
}
