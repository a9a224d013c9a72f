/*
 * Converts numbers, text and hex, forwards curve and DigestInfo lookups to their own classes, and
 * walks BER-TLV data. The walk rests on elementAt, which bounds one element; tlvSpans repeats it
 * over the top level and tlvExtent takes the end of the last span. Nothing here keeps state
 * between calls.
 */
#include "Data/datadeps.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "commonstr.h"
#include "ec_params.h"
#include "pkcs1.h"

namespace mwdata {

unsigned long long toULong(const bytes& value)
{
    return byte2ULong(value, true, 0);
}

bytes fromULong(unsigned long long value)
{
    return ULong2Byte(value);
}

bytes integerContent(unsigned long long value)
{
    bytes out = ULong2Byte(value);
    // Without the extra octet a set top bit would read as a negative INTEGER: 128 becomes 00 80,
    // while 127 stays 7F.
    if (out[0] & 0x80) out.insert(out.begin(), 0x00);
    return out;
}

std::string toText(const bytes& value)
{
    return MW_CommonStr::byte2Str(value);
}

bytes fromText(const std::string& value)
{
    return MW_CommonStr::str2Bytes(value);
}

std::string toHex(const bytes& value)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 2);
    for (uint8_t b : value) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

void wipe(bytes& value)
{
    // A plain memset before clear() may be optimised away, OPENSSL_cleanse is not; it must run
    // first, while size() still covers the octets.
    if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
    value.clear();
}

void wipe(std::string& value)
{
    if (!value.empty()) OPENSSL_cleanse(&value[0], value.size());
    value.clear();
}

bytes curveOID(int nid)
{
    return MW_EC_Params::getOID(nid);
}

int curveByOID(const bytes& oid)
{
    MW_EC_Params::ec_nid nid;
    return MW_EC_Params::findByOID(oid, nid) ? static_cast<int>(nid) : 0;
}

unsigned long curveBits(int nid)
{
    return static_cast<unsigned long>(MW_EC_Params::getParams(nid).bits);
}

int emsaDecode(const bytes& encoded, unsigned long k, int& format, bytes& digest)
{
    MW_Security::data_format f = MW_Security::HASH_UNKNOWN;
    int r = MW_PKCS1::EMSA_v1_5_decode(encoded, k, f, digest);
    if (r == 0) format = static_cast<int>(f);
    return r;
}

namespace {
// Reads the header of the element at `pos`; false when malformed. `end` is the
// offset after its value.
bool elementAt(const bytes& data, size_t pos, size_t& end)
{
    // Tag: a byte continues it when its low five bits are set and it is at least 0x5F.
    size_t t = pos;
    while (t < data.size() && (data[t] & 0x1F) == 0x1F && data[t] >= 0x5F) ++t;
    if (t >= data.size()) return false;
    ++t;
    if (t >= data.size()) return false;
    uint8_t l = data[t++];
    unsigned long long len = 0;
    // Indefinite length is refused, as the end could then be found only by parsing the content.
    if (l == 0x80) return false;
    if (l < 0x80) {
        len = l;
    } else {
        size_t n = l & 0x7F;
        // Eight octets are the most that fit len. Comparing with the octets left, rather than
        // adding to t, cannot wrap, as t never exceeds data.size() here. For 30 82 01 00, n is 2
        // and len becomes 256.
        if (n > 8 || data.size() - t < n) return false;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | data[t + i];
        t += n;
    }
    if (len > data.size() - t) return false;
    end = t + static_cast<size_t>(len);
    return true;
}
}  // namespace

bool tlvSpans(const bytes& data, std::vector<std::pair<size_t, size_t>>& spans)
{
    spans.clear();
    size_t pos = 0;
    while (pos < data.size() && data[pos] != 0x00) {
        size_t end = 0;
        // Spans found before a malformed element stay in the list, so the result must be checked.
        if (!elementAt(data, pos, end)) return false;
        spans.emplace_back(pos, end);
        pos = end;
    }
    return true;
}

bool tlvExtent(const bytes& data, size_t& extent)
{
    std::vector<std::pair<size_t, size_t>> spans;
    if (!tlvSpans(data, spans)) return false;
    // For 30 01 05 00 00 the only span is 0 to 3, so the extent is 3 and the zero padding is left
    // out.
    extent = spans.empty() ? 0 : spans.back().second;
    return true;
}

bool tlvElementSize(const bytes& data, size_t offset, size_t& size)
{
    size_t end = 0;
    if (offset >= data.size() || data[offset] == 0x00 || !elementAt(data, offset, end)) return false;
    size = end - offset;
    return true;
}

bytes encodeTLV(const bytes& tag, const bytes& value)
{
    bytes out = tag;
    size_t n = value.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        bytes len = fromULong(n);
        // 200 octets give the length 81 C8, 256 give 82 01 00.
        out.push_back(static_cast<uint8_t>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

bool zeroTail(const bytes& data, size_t from)
{
    for (size_t i = from; i < data.size(); ++i)
        if (data[i] != 0) return false;
    return true;
}

}  // namespace mwdata
