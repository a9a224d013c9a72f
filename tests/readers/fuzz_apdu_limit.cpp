// Feeds the reader's APDU size rule an arbitrary readers.conf entry and an arbitrary run of
// events. An entry it takes reads back as itself once written; after every event the entry it
// would store reads back as itself, and its sizes keep their bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Reader/apdulimit.h"

namespace {

void check(MW_ApduLimit& unit)
{
    const MW_ApduLimit::Entry e = unit.entry();
    const std::string text = MW_ApduLimit::text(e);
    const MW_ApduLimit::Entry back = MW_ApduLimit::parse(text);
    if (!back.usable || MW_ApduLimit::text(back) != text) __builtin_trap();
    if (unit.size() < MW_ApduLimit::kSmallestSize || unit.size() > MW_ApduLimit::kLargestSize) __builtin_trap();
    if (unit.stage() != MW_ApduLimit::Stage::Learning &&
        unit.known() + MW_ApduLimit::kExchangeOverhead >= unit.unanswered())
        __builtin_trap();
    if (const auto s = unit.toStore()) unit.stored(s->text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The entry up to the first line break, then events of three bytes each.
    size_t at = 0;
    while (at < size && data[at] != '\n') ++at;
    const std::string entry(reinterpret_cast<const char*>(data), at);
    const MW_ApduLimit::Entry parsed = MW_ApduLimit::parse(entry);
    if (parsed.usable) {
        const MW_ApduLimit::Entry again = MW_ApduLimit::parse(MW_ApduLimit::text(parsed));
        if (!again.usable || again.stage != parsed.stage || again.known != parsed.known ||
            again.unanswered != parsed.unanswered)
            __builtin_trap();
    }
    MW_ApduLimit unit;
    unit.start(at < size ? &entry : nullptr);
    check(unit);
    for (size_t i = at + 1; i + 2 < size; i += 3) {
        const unsigned long long n = (static_cast<unsigned long long>(data[i + 1]) << 8 | data[i + 2]) + 1;
        switch (data[i] % 8) {
        case 0: unit.carried(n, n); break;
        case 1: unit.accepted(n % 300 + 1, n); break;
        case 2: unit.carried(n, n); unit.accepted(7, n > 2 ? n - 2 : 0); break;
        case 3: unit.unanswered(n); break;
        case 4: unit.statusTooLong(data[i + 1] & 1 ? MW_ApduLimit::Refusal::Shown : MW_ApduLimit::Refusal::Maybe); break;
        case 5: unit.pinReachedCard(); break;
        case 6: unit.cardReset(); break;
        case 7: {
            // Another process stored meanwhile: an entry made of the next bytes.
            const std::string theirs = std::to_string(n) + ":" + std::to_string(n + data[i + 1]) +
                                       (data[i] & 8 ? " doubt unanswered=" + std::to_string(n + 300) +
                                                          " carried=" + std::to_string(n)
                                                    : "");
            if (const auto t = unit.merge(&theirs)) unit.stored(*t);
            break;
        }
        }
        check(unit);
    }
    return 0;
}
