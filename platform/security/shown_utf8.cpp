/*
 * Filters UTF-8 in one pass: decode takes a code point, within looks it up in the generated
 * tables, and the result is either a bracketed code or the character encoded again. The isolate
 * marks go on last, so the filter never sees them.
 */
#include "security/shown_utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace kelvanor {
namespace security {
namespace {

// Both ends are inclusive; the included tables need this type declared before them.
struct CodeRange {
    uint32_t first, last;
};

#include "shown_ranges.inc"

constexpr uint32_t kReplacement = 0xFFFD;
constexpr char kFirstStrongIsolate[] = "\u2068";
constexpr char kPopDirectionalIsolate[] = "\u2069";

// Needs ranges sorted and disjoint: only the last range starting at or before code can hold it.
// With {0x10, 0x1F} and {0x30, 0x3F}, 0x25 picks the first and fails on its end.
template <size_t N>
bool within(const CodeRange (&ranges)[N], uint32_t code)
{
    const auto* after = std::upper_bound(std::begin(ranges), std::end(ranges), code,
                                         [](uint32_t c, const CodeRange& r) { return c < r.first; });
    return after != std::begin(ranges) && code <= std::prev(after)->last;
}

// The code point at text[at], and its length in bytes; an invalid sequence is U+FFFD of
// one byte.
uint32_t decode(std::string_view text, size_t at, size_t& length)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    length = 1;
    if (lead < 0x80) return lead;
    size_t n = 0;
    uint32_t code = 0, least = 0;
    // C0 and C1 could only begin overlong forms, so they fall through to the replacement.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return kReplacement;
    }
    if (at + n > text.size()) return kReplacement;
    // E2 82 AC: 2, then 0x82, then 0x20AC. A failure here leaves length at 1, so the following
    // bytes are decoded afresh.
    for (size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return kReplacement;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    // Catches what the lead byte cannot: E0 80 80 gives 0, below 0x800, and ED A0 80 gives the
    // surrogate D800.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return kReplacement;
    length = n;
    return code;
}

void encode(uint32_t code, std::string& out)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string shownUtf8(std::string_view outside)
{
    std::string shown;
    shown.reserve(outside.size());
    bool isolate = false;
    // decode sets length to at least 1, so the loop always advances.
    for (size_t at = 0, length = 0; at < outside.size(); at += length) {
        const uint32_t code = decode(outside, at, length);
        if (within(kActs, code)) {
            char mark[16];
            std::snprintf(mark, sizeof mark, "[U+%04X]", static_cast<unsigned>(code));
            shown += mark;
        } else {
            isolate = isolate || within(kRightToLeft, code);
            // Encoding again, not copying, turns an invalid byte into the three bytes of U+FFFD.
            encode(code, shown);
        }
    }
    if (isolate) shown = kFirstStrongIsolate + shown + kPopDirectionalIsolate;
    return shown;
}

}  // namespace security
}  // namespace kelvanor
