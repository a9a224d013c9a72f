#pragma once
// EMSA-PKCS1-v1_5 (RFC 8017, section 9.2): the block a card signs with an RSA key,
// and the way back from a block or a bare DigestInfo to its hash and digest.
#include <vector>

#include "security_lib.h"

class MW_PKCS1 {
public:
    // Builds the DER DigestInfo of the digest and, with `pad`, the whole encoded
    // message 00 01 FF..FF 00 DigestInfo of k bytes (without `pad`, the DigestInfo
    // alone). An input exactly as long as the format's digest is taken as the
    // digest; any other non-empty input is hashed first. Empty input is refused.
    // 0; -1 bad format, empty input or hash failure; -2 k too short (below the
    // DigestInfo length + 11). The output is untouched on failure.
    static int EMSA_v1_5_encode(std::vector<unsigned char> input, unsigned long k, MW_Security::data_format format,
                                std::vector<unsigned char>& output, bool pad);

    // Strict reading of an encoded message of exactly k bytes or of a bare
    // DigestInfo: the block must be, byte for byte, what EMSA_v1_5_encode makes
    // for one of the known hashes and its trailing digest (compared in constant
    // time), so loose DER, wrong padding and trailing bytes are all refused.
    // 0 with format and digest written; -4 block longer than k; -3 anything else
    // (format and digest untouched).
    static int EMSA_v1_5_decode(std::vector<unsigned char> encoded, unsigned long k, MW_Security::data_format& format,
                                std::vector<unsigned char>& digest);

    // Which hash identifier occurs in the bytes, searched anywhere in ascending
    // format order (SHA-1 first). 0 with the format written, -3 when none occurs.
    // A hint only: it does not check the structure (use EMSA_v1_5_decode for that).
    static int EMSA_v1_5_checkHash(std::vector<unsigned char> encoded, MW_Security::data_format& format);
};
