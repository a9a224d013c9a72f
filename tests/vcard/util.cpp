// Byte, APDU and TLV helpers of the virtual card.
#include "vcard.h"

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace vcard {

// Pairs digits through `high`, which holds the first digit of a byte, or -1 between bytes.
// Separators are skipped wherever they stand, even inside a byte, so "0 0A4" gives 00 A4. Empty
// text gives an empty vector.
Bytes hex(std::string_view text)
{
    Bytes out;
    int high = -1;
    for (char ch : text) {
        if (ch == ' ' || ch == ':' || ch == '\t' || ch == '\n' || ch == '\r') continue;
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            throw std::invalid_argument("bad hex digit in '" + std::string(text) + "'");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A first digit still waiting here never got its partner.
    if (high >= 0) throw std::invalid_argument("odd number of hex digits in '" + std::string(text) + "'");
    return out;
}

std::string toHex(const Bytes& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

Bytes answer(uint16_t sw)
{
    return Bytes{static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
}

Bytes answer(const Bytes& data, uint16_t sw)
{
    Bytes r = data;
    r.push_back(static_cast<uint8_t>(sw >> 8));
    r.push_back(static_cast<uint8_t>(sw));
    return r;
}

uint16_t statusWord(const Bytes& rapdu)
{
    if (rapdu.size() < 2) return 0;
    return static_cast<uint16_t>(rapdu[rapdu.size() - 2] << 8 | rapdu[rapdu.size() - 1]);
}

Bytes answerData(const Bytes& rapdu)
{
    // Without this check `end() - 2` would point before the start. A bare status word also gives
    // empty data, so only statusWord() tells the two cases apart.
    if (rapdu.size() < 2) return {};
    return Bytes(rapdu.begin(), rapdu.end() - 2);
}

// The fifth byte picks the form: non-zero is a short Lc, while zero with more bytes after it marks
// extended lengths. Each form must then match the total size exactly, so a missing or surplus byte
// gives std::nullopt.
std::optional<Command> Command::parse(const Bytes& raw)
{
    const size_t n = raw.size();
    if (n < 4) return std::nullopt;
    Command c;
    c.cla = raw[0];
    c.ins = raw[1];
    c.p1 = raw[2];
    c.p2 = raw[3];
    if (n == 4) return c;  // case 1
    if (n == 5) {          // case 2S
        c.hasLe = true;
        c.ne = raw[4] ? raw[4] : 256;
        return c;
    }
    if (raw[4] != 0) {  // short Lc
        size_t lc = raw[4];
        if (n == 5 + lc) {
            c.data.assign(raw.begin() + 5, raw.end());
            return c;
        }
        // One byte beyond the data is Le: 00 A4 04 00 02 3F 00 00 has n = 8 and lc = 2, so the
        // data is 3F 00 and the last 00 means 256.
        if (n == 6 + lc) {
            c.data.assign(raw.begin() + 5, raw.end() - 1);
            c.hasLe = true;
            c.ne = raw[n - 1] ? raw[n - 1] : 256;
            return c;
        }
        return std::nullopt;
    }
    // extended form
    c.extended = true;
    // Must be tested before Lc is read, since the same two bytes hold Le here.
    if (n == 7) {  // case 2E
        size_t le = static_cast<size_t>(raw[5]) << 8 | raw[6];
        c.hasLe = true;
        c.ne = le ? le : 65536;
        return c;
    }
    if (n < 8) return std::nullopt;
    size_t lc = static_cast<size_t>(raw[5]) << 8 | raw[6];
    // A zero Lc would otherwise let nine bytes pass as a command with Le but no data.
    if (lc == 0) return std::nullopt;
    if (n == 7 + lc) {
        c.data.assign(raw.begin() + 7, raw.end());
        return c;
    }
    if (n == 9 + lc) {
        c.data.assign(raw.begin() + 7, raw.end() - 2);
        size_t le = static_cast<size_t>(raw[n - 2]) << 8 | raw[n - 1];
        c.hasLe = true;
        c.ne = le ? le : 65536;
        return c;
    }
    return std::nullopt;
}

Bytes Command::encode() const
{
    Bytes out{cla, ins, p1, p2};
    // One decision covers both Lc and Le, as the two forms can't be mixed: 300 data bytes give Lc
    // 00 01 2C, and Le then takes two bytes even when it is small.
    const bool ext = extended || data.size() > 255 || (hasLe && ne > 256);
    if (!data.empty()) {
        if (ext) {
            out.push_back(0);
            out.push_back(static_cast<uint8_t>(data.size() >> 8));
            out.push_back(static_cast<uint8_t>(data.size()));
        } else {
            out.push_back(static_cast<uint8_t>(data.size()));
        }
        out.insert(out.end(), data.begin(), data.end());
    }
    if (hasLe) {
        if (ext) {
            // The 00 marker is written once; with data present, Lc has already carried it.
            if (data.empty()) out.push_back(0);
            // 65536 doesn't fit in two bytes and goes out as 00 00, which parse() turns back into
            // 65536.
            size_t le = ne >= 65536 ? 0 : ne;
            out.push_back(static_cast<uint8_t>(le >> 8));
            out.push_back(static_cast<uint8_t>(le));
        } else {
            out.push_back(static_cast<uint8_t>(ne >= 256 ? 0 : ne));
        }
    }
    return out;
}

// Picks the shortest length form: 127 gives 7F, 128 gives 81 80, 256 gives 82 01 00.
static void appendLength(Bytes& out, size_t len)
{
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
    } else if (len <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(len));
    } else if (len <= 0xFFFF) {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.push_back(static_cast<uint8_t>(len));
    } else {
        out.push_back(0x83);
        out.push_back(static_cast<uint8_t>(len >> 16));
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.push_back(static_cast<uint8_t>(len));
    }
}

Bytes tlv(const Bytes& tag, const Bytes& value)
{
    Bytes out = tag;
    appendLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes tlv(uint8_t tag, const Bytes& value)
{
    return tlv(Bytes{tag}, value);
}

std::optional<std::vector<Tlv>> parseTlvs(const Bytes& data)
{
    std::vector<Tlv> out;
    size_t i = 0;
    while (i < data.size()) {
        // Padding between objects.
        if (data[i] == 0x00 || data[i] == 0xFF) {
            // Input made only of padding therefore gives an empty list, not a failure.
            ++i;
            continue;
        }
        Tlv t;
        t.tag.push_back(data[i++]);
        // Low five bits all set mean that more tag bytes follow, each with its top bit set except
        // the last: 7F 49 ends at 49.
        if ((t.tag[0] & 0x1F) == 0x1F) {
            do {
                // Checked before each further byte, so a tag has at most five.
                if (i >= data.size() || t.tag.size() > 4) return std::nullopt;
                t.tag.push_back(data[i]);
            } while (data[i++] & 0x80);
        }
        if (i >= data.size()) return std::nullopt;
        size_t len = data[i++];
        if (len & 0x80) {
            size_t count = len & 0x7F;
            // A count of 0 is the indefinite form (80), which is refused. For 82 01 00 the count
            // is 2 and the loop builds 256.
            if (count == 0 || count > 3 || i + count > data.size()) return std::nullopt;
            len = 0;
            for (size_t k = 0; k < count; ++k) len = len << 8 | data[i++];
        }
        // Compares with what is left; `i` never exceeds the size here, so the subtraction can't
        // wrap.
        if (len > data.size() - i) return std::nullopt;
        t.value.assign(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + len));
        i += len;
        out.push_back(std::move(t));
    }
    return out;
}

// Pairs are handed over as they are read, so those before a bad item have already reached `take`
// when the exception is thrown.
void forEachSetting(const std::string& text, const std::string& who,
                    const std::function<void(const std::string& key, const std::string& value)>& take)
{
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string::npos) throw std::invalid_argument(who + ": expected key=value, got '" + item + "'");
        // Splits at the first '=', so a value may contain more of them: "a=b=c" gives "a" and
        // "b=c". Spaces are kept.
        take(item.substr(0, eq), item.substr(eq + 1));
    }
}

std::string settingsFromEnvironment(const char* name)
{
    const char* text = std::getenv(name);
    // std::getenv returns null for an unset variable, and a std::string can't be built from null.
    return text ? text : "";
}

}  // namespace vcard
