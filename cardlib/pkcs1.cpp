/*
 * Wraps a digest in the PKCS#1 v1.5 signature block and recognises such blocks again. Encoding
 * hashes the input if needed, builds the DigestInfo and optionally pads it. Decoding does not
 * parse: it rebuilds candidate blocks with the same helpers and compares them whole, so a change
 * to encodeBlock or digestInfo alters both directions. Digest lengths and identifiers come from
 * MW_Security, and a hash is usable here only if it has both.
 */
#include "pkcs1.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "Common/trace.h"

MW_TRACE_SOURCE("pkcs1", MW_ErrorDomain::Pkcs1);

namespace {

using Bytes = std::vector<unsigned char>;

// DER element with a short-form length (every element here is below 128 bytes).
bool appendTlv(Bytes& out, unsigned char tag, const Bytes& value)
{
    // Checked before anything is appended: a length byte of 0x80 or more would announce the long
    // form.
    if (value.size() > 127) return false;
    out.push_back(tag);
    out.push_back(static_cast<unsigned char>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return true;
}

// How the hash AlgorithmIdentifier carries its parameters. We write NULL; for
// the SHA family RFC 8017 (appendix A.2.4) has readers accept absent parameters
// as well.
enum class HashParams { Null, Absent };

// SEQUENCE { SEQUENCE { OID, NULL or nothing }, OCTET STRING digest }
bool digestInfo(MW_Security::data_format format, const Bytes& digest, Bytes& out, HashParams params = HashParams::Null)
{
    auto oid = MW_Security::hash_OID.find(format);
    if (oid == MW_Security::hash_OID.end()) return false;
    // For SHA-256 the OID element takes 11 bytes and NULL 2, so the inner SEQUENCE is 15; with the
    // 34-byte digest element that makes 49, and 51 with the outer header.
    Bytes algorithm;
    Bytes inner;
    if (!appendTlv(algorithm, 0x06, oid->second)) return false;
    if (params == HashParams::Null && !appendTlv(algorithm, 0x05, Bytes())) return false;
    if (!appendTlv(inner, 0x30, algorithm) || !appendTlv(inner, 0x04, digest)) return false;
    out.clear();
    return appendTlv(out, 0x30, inner);
}

// The block for a digest, or false when the format or k does not allow one.
bool encodeBlock(MW_Security::data_format format, const Bytes& digest, unsigned long k, bool pad, Bytes& out,
                 HashParams params = HashParams::Null)
{
    Bytes t;
    if (!digestInfo(format, digest, t, params)) return false;
    // The 11 bytes are 00 01, the 00 separator and at least eight FF. The limit also applies
    // without padding, so a 51-byte DigestInfo needs k of 62 or more either way.
    if (k < t.size() + 11) return false;
    out.clear();
    if (!pad) {
        out = t;
        return true;
    }
    out.reserve(k);
    out.push_back(0x00);
    out.push_back(0x01);
    // With k = 256 and a 51-byte DigestInfo this adds 202 bytes of FF: 2 + 202 + 1 + 51 = 256.
    out.insert(out.end(), k - t.size() - 3, 0xFF);
    out.push_back(0x00);
    out.insert(out.end(), t.begin(), t.end());
    return true;
}

}  // namespace

int MW_PKCS1::EMSA_v1_5_encode(std::vector<unsigned char> input, unsigned long k, MW_Security::data_format format,
                               std::vector<unsigned char>& output, bool pad)
{
    MW_CALL(MW_LOG_PKCS1);
    if (format == MW_Security::HASH_UNKNOWN) MW_FAIL(MW_PKCS1_ERROR_ENCODE, "Hash wrong alg");
    const int digestLen = MW_Security::alghoritmLenOutput(format);
    if (digestLen == 0 || MW_Security::hash_OID.count(format) == 0) MW_FAIL(MW_PKCS1_ERROR_ENCODE, "Hash wrong alg");
    if (input.empty()) MW_FAIL(MW_PKCS1_ERROR_ENCODE, "Empty input");
    Bytes digest;
    // Length alone decides, so a raw message of exactly 32 bytes is not hashed for SHA-256; a
    // caller that cannot rule this out must hash it beforehand.
    if (input.size() == static_cast<size_t>(digestLen)) {
        digest = input;
    } else if (MW_Security::hashValuesToKey(format, {input}, digest) != 0)
        MW_FAIL(MW_PKCS1_ERROR_ENCODE, "Cannot hash input");
    Bytes t;
    if (!digestInfo(format, digest, t)) MW_FAIL(MW_PKCS1_ERROR_ENCODE, "Cannot build DigestInfo");
    // encodeBlock makes the same test but only answers false; testing here gives a short modulus
    // its own error code.
    if (k < t.size() + 11)
        MW_FAIL(MW_PKCS1_ERROR_MODULUS_SHORT, "Modulus too short: %lu bytes for a DigestInfo of %zu", k, t.size());
    Bytes block;
    if (!encodeBlock(format, digest, k, pad, block)) MW_FAIL(MW_PKCS1_ERROR_ENCODE, "Cannot build block");
    output.swap(block);
    MW_RETURN(MW_LOG_PKCS1, MW_PKCS1_SUCCESS);
}

int MW_PKCS1::EMSA_v1_5_decode(std::vector<unsigned char> encoded, unsigned long k, MW_Security::data_format& format,
                               std::vector<unsigned char>& digest)
{
    MW_CALL(MW_LOG_PKCS1);
    if (encoded.size() > k) MW_FAIL(MW_PKCS1_ERROR_LONGER_THAN_K, "Encoded data longer than modulus");
    // Every candidate is tried to the end, so the time taken does not depend on
    // where a forged block first differs.
    bool found = false;
    MW_Security::data_format foundFormat = MW_Security::HASH_UNKNOWN;
    for (const auto& row : MW_Security::hash_OID) {
        const size_t dlen = static_cast<size_t>(MW_Security::alghoritmLenOutput(row.first));
        if (dlen == 0 || encoded.size() < dlen) continue;
        // A valid block ends in its digest, so the last dlen bytes are taken as the digest and the
        // block is rebuilt around them. A wrong byte anywhere before them then shows up as a
        // mismatch.
        const Bytes tail(encoded.end() - static_cast<long>(dlen), encoded.end());
        for (HashParams params : {HashParams::Null, HashParams::Absent}) {
            for (bool pad : {false, true}) {
                Bytes expected;
                // The sizes must agree before the comparison, which reads encoded.size() bytes
                // from both buffers.
                if (!encodeBlock(row.first, tail, k, pad, expected, params) || expected.size() != encoded.size())
                    continue;
                if (CRYPTO_memcmp(expected.data(), encoded.data(), encoded.size()) == 0 && !found) {
                    found = true;
                    foundFormat = row.first;
                }
            }
        }
    }
    if (!found) MW_FAIL(MW_PKCS1_ERROR_NOT_A_BLOCK, "Not a valid EMSA-PKCS1-v1_5 block");
    format = foundFormat;
    const size_t dlen = static_cast<size_t>(MW_Security::alghoritmLenOutput(foundFormat));
    digest.assign(encoded.end() - static_cast<long>(dlen), encoded.end());
    MW_RETURN(MW_LOG_PKCS1, MW_PKCS1_SUCCESS);
}

int MW_PKCS1::EMSA_v1_5_checkHash(std::vector<unsigned char> encoded, MW_Security::data_format& format)
{
    MW_CALL(MW_LOG_PKCS1);
    for (const auto& row : MW_Security::hash_OID) {
        // The raw OID bytes are searched without tag or length. No identifier in the table is
        // contained in another, so one OID cannot match as a different hash.
        if (std::search(encoded.begin(), encoded.end(), row.second.begin(), row.second.end()) != encoded.end()) {
            format = row.first;
            MW_RETURN(MW_LOG_PKCS1, MW_PKCS1_SUCCESS);
        }
    }
    MW_FAIL(MW_PKCS1_ERROR_NOT_A_BLOCK, "Hash identifier not found");
}
