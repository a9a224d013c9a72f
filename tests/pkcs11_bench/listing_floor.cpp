// The floor of the multi-card benchmark's cold listing (not a test): what reading one
// virtual ZARN card for a listing costs over pcscd at the least, the card's own work and
// one pcscd round trip per command, with no card library. Each run opens a PC/SC context
// and a card connection of its own, holds a transaction and sends what a cold listing of
// the card cannot do without: the serial number and the CAN (plain), PACE with that CAN
// (OpenPACE's terminal: EF.CardAccess, MSE SET AT, four GENERAL AUTHENTICATE), then under
// secure messaging the signature application, TokenInfo and the three key directories,
// each file selected once and read whole, and the tries left of the five PINs.
//
//   listing_floor --reader NAME [--reader NAME ...] [--runs N]
//
// With several readers every run reads their cards at once, a thread each, and is over
// when the last is read: the floor of listing them side by side on this rig (pcscd serves
// the two readers of one vpcd driver one command at a time).
//
// Prints "RESULT listing_floor_ms x" (the median of the runs) and "RESULT listing_floor_apdus n"
// (the commands of one run, every card's); exit 1 when a card refuses a command (a floor
// that reads nothing means nothing).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "paceterminal.h"
#include "pcsc_client.h"
#include "vcard.h"
#include "zarn.h"
#include "zarn_testutil.h"

using namespace zarntest;
namespace zarn = vcard::zarn;

namespace {

constexpr uint16_t kDirectories[] = {0x5201, 0x5211, 0x5221};

bool ok(const Bytes& answer)
{
    const uint16_t sw = answer.size() >= 2 ? vcard::statusWord(answer) : 0;
    return sw == vcard::SW_OK || sw == 0x6282;  // 62 82: end of file reached
}

Bytes fidBytes(uint16_t fid)
{
    return {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
}

// The size in an FCP answer (tag 80, or 81 for a file's allocated size); 0 when none.
size_t fcpSize(const Bytes& answer)
{
    if (answer.size() < 4 || answer[0] != 0x62) return 0;
    for (size_t i = 2; i + 2 <= answer.size() - 2;) {
        const uint8_t tag = answer[i], len = answer[i + 1];
        if (i + 2 + len > answer.size() - 2) break;
        if (tag == 0x80 || tag == 0x81) {
            size_t size = 0;
            for (size_t k = 0; k < len; ++k) size = size << 8 | answer[i + 2 + k];
            return size;
        }
        i += 2 + len;
    }
    return 0;
}

// One plain command: sent as it is, the answer's status word checked.
bool plain(zarn::PaceTerminal& terminal, const Bytes& command)
{
    return ok(terminal.sendPlain(command));
}

// A file of the signature application under secure messaging: selected with its FCP and
// read to its end, each READ BINARY asking for all that is left (the card answers what fits).
bool readWhole(zarn::PaceTerminal& terminal, uint16_t fid)
{
    const Bytes fcp = terminal.send(cat({hex("00A4020402"), fidBytes(fid), hex("00")}));
    if (!ok(fcp)) return false;
    const size_t size = fcpSize(fcp);
    size_t offset = 0;
    do {
        const size_t want = std::min<size_t>(size - offset, 0xFFFF);
        const Bytes read = terminal.send({0x00, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                                          0x00, static_cast<uint8_t>(want >> 8), static_cast<uint8_t>(want)});
        if (!ok(read) || read.size() <= 2) return false;
        offset += read.size() - 2;
    } while (offset < size);
    return true;
}

// One run: false with the step that failed in `failed`.
bool listingRun(const std::string& reader, size_t& commands, const char*& failed)
{
    rig::Connection link;
    failed = "connect";
    if (link.connect(reader) != SCARD_S_SUCCESS || link.beginTransaction() != SCARD_S_SUCCESS) return false;
    zarn::PaceTerminal terminal([&](const Bytes& c) {
        Bytes r;
        return link.transmit(c, r) == SCARD_S_SUCCESS ? r : Bytes{};
    });
    failed = "serial number and CAN";
    const Bytes mf = hex("00A4000C");
    const Bytes readAll = hex("00B0000000");
    Bytes canAnswer;
    if (!plain(terminal, mf) || !plain(terminal, cat({hex("00A4020C02"), fidBytes(zarn::CSN_FILE)})) ||
        !plain(terminal, readAll) || !plain(terminal, cat({hex("00A4020C02"), fidBytes(zarn::CAN_FILE)})))
        return false;
    canAnswer = terminal.sendPlain(readAll);
    // The CAN file holds tag 80 with the CAN's digits.
    if (!ok(canAnswer) || canAnswer.size() < 4 || canAnswer[0] != 0x80) return false;
    const std::string can(canAnswer.begin() + 2, canAnswer.begin() + 2 + canAnswer[1]);
    failed = "PACE";
    if (terminal.establish(can) != vcard::SW_OK) return false;
    failed = "the application's files";
    if (!ok(terminal.send(
            cat({hex("00A4040C"), {static_cast<uint8_t>(zarn::sscdDfName().size())}, zarn::sscdDfName()}))))
        return false;
    if (!readWhole(terminal, zarn::TOKEN_INFO_FILE)) return false;
    for (uint16_t dir : kDirectories) {
        if (!readWhole(terminal, dir)) return false;
    }
    failed = "the PIN states";
    for (uint8_t ref : {zarn::PUK, zarn::PIN_ADMIN, zarn::PIN_AUTH, zarn::PIN_NON_QUALIFIED, zarn::PIN_QUALIFIED}) {
        const Bytes answer = terminal.send({0x00, 0x20, 0x00, ref});
        const uint16_t sw = answer.size() >= 2 ? vcard::statusWord(answer) : 0;
        if ((sw & 0xFFF0) != 0x63C0 && sw != vcard::SW_OK) return false;
    }
    commands = terminal.exchanges();
    link.endTransaction();
    link.disconnect(SCARD_LEAVE_CARD);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> readers;
    unsigned runs = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--reader")
            readers.push_back(argv[i + 1]);
        else if (a == "--runs")
            runs = static_cast<unsigned>(std::stoul(argv[i + 1]));
    }
    if (readers.empty() || runs == 0) {
        std::fprintf(stderr, "usage: listing_floor --reader NAME [--reader NAME ...] [--runs N]\n");
        return 2;
    }
    std::vector<double> times;
    size_t commands = 0;
    for (unsigned i = 0; i < runs; ++i) {
        std::vector<size_t> counts(readers.size());
        std::vector<const char*> failed(readers.size(), nullptr);
        std::vector<std::thread> threads;
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t r = 1; r < readers.size(); ++r) {
            threads.emplace_back([&, r] {
                const char* step = "";
                if (!listingRun(readers[r], counts[r], step)) failed[r] = step;
            });
        }
        const char* step = "";
        if (!listingRun(readers[0], counts[0], step)) failed[0] = step;
        for (std::thread& t : threads) t.join();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        commands = 0;
        for (size_t r = 0; r < readers.size(); ++r) {
            if (failed[r]) {
                std::fprintf(stderr, "listing_floor: %s refused on %s\n", failed[r], readers[r].c_str());
                return 1;
            }
            commands += counts[r];
        }
    }
    std::sort(times.begin(), times.end());
    const double median =
        times.size() % 2 ? times[times.size() / 2] : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
    std::printf("RESULT listing_floor_ms %.2f\nRESULT listing_floor_apdus %zu\n", median, commands);
    return 0;
}
