#pragma once
// Small services the card data layer takes from the rest of the library: the
// byte-string alias, log lines, number/text conversions, the named-curve table and
// the DigestInfo decoder. Kept in one place so the data layer has a single seam.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include "Common/errors.h"

using bytes = std::vector<uint8_t>;

namespace mwdata {

// Big-endian fold of the octets (empty gives 0; only the low 64 bits survive).
unsigned long long toULong(const bytes& value);
// Big-endian octets without leading zeros; 0 is the single octet 00.
bytes fromULong(unsigned long long value);
// Two's complement INTEGER content: like fromULong, with a 00 octet in front when
// the top bit of the first octet is set.
bytes integerContent(unsigned long long value);
std::string toText(const bytes& value);
bytes fromText(const std::string& value);
std::string toHex(const bytes& value);

// Zeroes the octets of a buffer and empties it.
void wipe(bytes& value);
void wipe(std::string& value);

// Named curves: DER object identifier (06 L ...) and size in bits.
// curveByOID gives 0 for an identifier outside the table.
int curveByOID(const bytes& oid);
bytes curveOID(int nid);
unsigned long curveBits(int nid);

// DigestInfo decoder: 0 and the hash format (2 SHA-1, 4 SHA-224, 8 SHA-256,
// 16 SHA-384, 32 SHA-512) with the digest; -4 when longer than k; -3 when no known
// DigestInfo prefix is found.
int emsaDecode(const bytes& encoded, unsigned long k, int& format, bytes& digest);

// Extent of the top-level BER-TLV elements of `data`: parsing stops at the end or
// at a 00 octet where a tag is due. Returns false when an element is malformed.
bool tlvExtent(const bytes& data, size_t& extent);
// Start and end offsets of every top-level element, by the same rule.
bool tlvSpans(const bytes& data, std::vector<std::pair<size_t, size_t>>& spans);
// Size of the one element that starts at `offset` (tag, length and value).
bool tlvElementSize(const bytes& data, size_t offset, size_t& size);
// Definite-length encoding of one element: tag, minimal length, value.
bytes encodeTLV(const bytes& tag, const bytes& value);
// True when every octet from `from` to the end is 00.
bool zeroTail(const bytes& data, size_t from);

}  // namespace mwdata
