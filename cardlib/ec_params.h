#pragma once
// Fixed table of the named elliptic curves the card library can put on a card or
// read back from one: the DER object identifier and the domain parameters of
// each. Built once at load time, read-only afterwards (safe from any thread).
#include <map>
#include <vector>

class MW_EC_Params {
public:
    // Values are OpenSSL's numeric curve identifiers (NIDs).
    enum ec_nid {
        EC_PRIME256V1 = 415,
        EC_SECP224R1 = 713,
        EC_SECP384R1 = 715,
        EC_SECP521R1 = 716,
        EC_BRAINPOOLP224R1 = 925,
        EC_BRAINPOOLP256R1 = 927,
        EC_BRAINPOOLP320R1 = 929,
        EC_BRAINPOOLP384R1 = 931,
        EC_BRAINPOOLP512R1 = 933,
    };

    // Domain parameters; every byte string is big-endian at full field length,
    // G is uncompressed (04 || x || y), h is one byte, bits is the field size
    // (also the key size).
    struct ec_param {
        std::vector<unsigned char> p;
        std::vector<unsigned char> a;
        std::vector<unsigned char> b;
        std::vector<unsigned char> G;
        std::vector<unsigned char> n;
        std::vector<unsigned char> h;
        unsigned long long bits = 0;
    };

    // curve -> DER object identifier (tag 06 and length included)
    static const std::map<ec_nid, std::vector<unsigned char>> ec_OID;
    // curve -> domain parameters
    static const std::map<ec_nid, ec_param> EC_Params;

    // The record of a curve; an empty record (bits 0) for a curve not in the table.
    static ec_param getParams(int nid);
    // The DER identifier of a curve; empty for a curve not in the table.
    static std::vector<unsigned char> getOID(int nid);
    // The curve whose DER identifier equals `der`; false when none does.
    static bool findByOID(const std::vector<unsigned char>& der, ec_nid& nid);
    // The curve whose field prime equals `p` (same length, same bytes); false when none.
    static bool findByPrime(const std::vector<unsigned char>& p, ec_nid& nid);

    // The card command sets number the curves 1 to 9 in table order:
    // secp224r1, prime256v1, secp384r1, secp521r1, then brainpoolP224r1 .. P512r1.
    // curveByIndex gives false for an index outside 1..9; indexOfCurve gives 0
    // for a curve not in the table.
    static bool curveByIndex(int index, ec_nid& nid);
    static int indexOfCurve(int nid);
};
