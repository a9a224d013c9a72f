/*
 * Converts between hex text, ordinary byte vectors, SecureVector buffers and MW_APDU objects, so
 * that the tests can write commands, responses and expected results as hex strings or plain bytes.
 */
#pragma once
// Helpers shared by the secure-channel tests.

#include "Data/bytes.h"
#include "apdu.h"
#include "testkit.h"

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;
using SBytes = SecureVector<unsigned char>;

inline Bytes hex(const std::string& text)
{
    return testkit::hex(text);
}

inline SBytes shex(const std::string& text)
{
    return SBytes(hex(text));
}

inline Bytes plain(const SBytes& v)
{
    return Bytes(v.begin(), v.end());
}

inline std::string toHex(const Bytes& v)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    // The high nibble goes first, so 0x6A gives "6A"; digits are upper case, which comparisons
    // with expected strings depend on.
    for (uint8_t b : v) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

inline std::string toHex(const SBytes& v)
{
    return toHex(plain(v));
}

inline MW_APDU command(const std::string& encoded)
{
    MW_APDU apdu;
    apdu.setAPDU_vector(shex(encoded));
    return apdu;
}

inline MW_APDU response(const Bytes& encoded)
{
    MW_APDU apdu;
    apdu.setResponseAPDU_vector(SBytes(encoded));
    return apdu;
}
