/*
 * Reads facts out of OpenSSL keys and out of raw DER key encodings for the key objects. keyParam
 * fetches one number, and keyCurveOID builds on keyCurve to turn a key's group name into a NID and
 * then a DER identifier. summarizeSpki walks a public key encoding with derElement, one element
 * after another, and hands back type, size and key bytes without building an OpenSSL key. Its
 * false means that the caller has to decode the bytes, not that they are invalid. The functions
 * keep no state between calls apart from constant tables.
 */
#include "Data/Objects/keyparams.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <algorithm>

#include "Common/trace.h"
#include "Data/Objects/object.h"

MW_TRACE_SOURCE("Data/Objects/keyparams", MW_ErrorDomain::Library);

namespace mwdata {

// OpenSSL allocates the number because bn starts as null, so it is released here on both paths
// after the fetch. `out` is written only on success, and the local copy is wiped since the value
// may be a private one.
int keyParam(const EVP_PKEY* key, const char* name, bytes& out)
{
    BIGNUM* bn = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key, name, &bn) != 1 || !bn) return -1;
    // The size is the minimal one, so leading zeros are lost: a 32-byte coordinate that starts
    // with 00 comes back as 31 bytes, and the number zero as an empty vector. Callers that need a
    // fixed width must pad.
    bytes value(static_cast<size_t>(BN_num_bytes(bn)));
    int n = BN_bn2bin(bn, value.data());
    BN_clear_free(bn);
    if (n < 0 || static_cast<size_t>(n) != value.size()) {
        wipe(value);
        return -2;
    }
    out = value;
    wipe(value);
    return 0;
}

// Goes by the group's name, so a key without one, such as an RSA key, gives 0. A name that does
// not fit the 50-byte buffer makes the fetch fail and gives 0 too.
int keyCurve(const EVP_PKEY* key)
{
    char name[50] = {0};
    size_t len = 0;
    if (!key || EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return 0;
    int nid = OBJ_txt2nid(name);
    return nid == NID_undef ? 0 : nid;
}

// The null check comes before the RSA check, so an RSA object without a key reports the missing
// key and not the wrong type. `out` and `nid` are set together at the end and stay untouched on
// failure. The log lines carry the caller's function name but the line numbers of this function.
long keyCurveOID(const char* function, const EVP_PKEY* key, bool isRsa, const char* missing, bytes& out, int& nid)
{
    if (!key) {
        MW_LoggerC::logf(function, mwTraceSource_.name, __LINE__, MW_LOG_OBJECTS | MW_LOG_ERROR, "%s", missing);
        return MW_LIB_ERROR_OBJECT_EMPTY;
    }
    if (isRsa) {
        MW_LoggerC::logf(function, mwTraceSource_.name, __LINE__, MW_LOG_OBJECTS | MW_LOG_ERROR, "Invalid key type");
        return -1;
    }
    int curve = keyCurve(key);
    if (curve == 0) {
        MW_LoggerC::logf(function, mwTraceSource_.name, __LINE__, MW_LOG_OBJECTS | MW_LOG_ERROR, "OpenSSL error");
        return -1;
    }
    bytes oid = curveOID(curve);
    if (oid.empty()) {
        MW_LoggerC::logf(function, mwTraceSource_.name, __LINE__, MW_LOG_OBJECTS | MW_LOG_ERROR, "Invalid key type");
        return -1;
    }
    out = oid;
    nid = curve;
    return 0;
}

// Example: 30 82 01 22 has the long form with count = 2, so header becomes 4 and length 0x0122 =
// 290, and at least 294 bytes must be there. `out` is written only when the element is whole.
bool derElement(const unsigned char* data, size_t size, DerElement& out)
{
    // Low tag bits that are all set announce a tag of several bytes, which this reader does not
    // take.
    if (!data || size < 2 || (data[0] & 0x1F) == 0x1F) return false;
    size_t header = 2, length = data[1];
    if (length & 0x80) {
        const size_t count = length & 0x7F;
        // A count of 0 is the indefinite length form. The size test must come before the loop,
        // which reads the count bytes after data[1].
        if (count == 0 || count > 4 || size < 2 + count) return false;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | data[2 + i];
        header += count;
    }
    // header is at most size at this point, so the subtraction cannot wrap; adding length to
    // header instead could overflow where size_t has 32 bits.
    if (length > size - header) return false;
    out.tag = data[0];
    out.header = header;
    out.length = length;
    return true;
}

// `out` is reset first and may be partly filled when false is returned, so use it only after true.
// Each element is checked against the end of the one around it before its content is read.
bool summarizeSpki(const bytes& spki, SpkiSummary& out)
{
    // 1.2.840.113549.1.1.1 and 1.2.840.10045.2.1, as DER identifiers.
    static const bytes kRsa = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    static const bytes kEc = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    out = SpkiSummary{};
    DerElement whole, algorithm, oid, params, key;
    const unsigned char* p = spki.data();
    // The outer SEQUENCE must cover the input exactly, so trailing bytes are refused.
    if (!derElement(p, spki.size(), whole) || whole.tag != 0x30 || whole.size() != spki.size()) return false;
    const unsigned char* in = p + whole.header;
    const unsigned char* end = in + whole.length;
    if (!derElement(in, static_cast<size_t>(end - in), algorithm) || algorithm.tag != 0x30) return false;
    const unsigned char* alg = in + algorithm.header;
    const unsigned char* algEnd = alg + algorithm.length;
    if (!derElement(alg, algorithm.length, oid) || oid.tag != 0x06) return false;
    const unsigned char* rest = alg + oid.size();
    // The parameters must end exactly where the algorithm SEQUENCE ends; an algorithm without
    // parameters fails here because no element is left to read.
    if (!derElement(rest, static_cast<size_t>(algEnd - rest), params) || rest + params.size() != algEnd) return false;
    const unsigned char* bits = in + algorithm.size();
    // The first content byte of a BIT STRING counts its unused bits. It must be 0 here, and the
    // key itself starts one byte later, hence the + 1 below.
    if (!derElement(bits, static_cast<size_t>(end - bits), key) || key.tag != 0x03 || bits + key.size() != end ||
        key.length < 2 || bits[key.header] != 0)
        return false;
    const bytes oidBytes(alg, alg + oid.size());
    if (oidBytes == kRsa) {
        // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
        DerElement rsa, modulus;
        const unsigned char* k = bits + key.header + 1;
        if (params.tag != 0x05 || params.length != 0 || !derElement(k, key.length - 1, rsa) || rsa.tag != 0x30 ||
            !derElement(k + rsa.header, rsa.length, modulus) || modulus.tag != 0x02 || modulus.length == 0)
            return false;
        const unsigned char* n = k + rsa.header + modulus.header;
        // DER puts a 00 before a modulus whose top bit is set, so a 2048-bit modulus takes 257
        // bytes. Dropping the zeros gives the same bytes that keyParam returns for the decoded
        // key.
        size_t len = modulus.length;
        while (len > 0 && *n == 0) ++n, --len;
        if (len == 0) return false;
        unsigned top = 0;
        // Counts the significant bits of the first byte: with 256 bytes and a first byte of 0x80
        // or more, top is 8 and the size is 255 * 8 + 8 = 2048.
        for (unsigned char c = *n; c; c >>= 1) ++top;
        out.keyType = MW_Object::KEY_RSA;
        out.bits = static_cast<uint64_t>(len - 1) * 8 + top;
        out.material.assign(n, n + len);
        return true;
    }
    if (oidBytes == kEc) {
        if (params.tag != 0x06) return false;  // explicit parameters: for the decoder
        out.material.assign(bits + key.header + 1, end);
        // The curves cards carry are known here: OpenSSL's group of a curve is made in its
        // library context, whose first use costs a process that only lists its cards more
        // than the rest of the listing.
        static const struct {
            bytes oid;
            int nid;
            uint64_t orderBits;
        } kNamed[] = {
            {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, NID_X9_62_prime256v1, 256},
            {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, NID_secp384r1, 384},
            {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, NID_secp521r1, 521},
            {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, NID_brainpoolP256r1, 256},
            {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, NID_brainpoolP384r1, 384},
            {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, NID_brainpoolP512r1, 512},
        };
        // Compares whole DER elements, tag and length included, and `rest` points at such an
        // element. The size test has to come first because std::equal reads as many bytes as the
        // table entry holds.
        for (const auto& named : kNamed) {
            if (named.oid.size() != params.size() || !std::equal(named.oid.begin(), named.oid.end(), rest)) continue;
            out.keyType = MW_Object::KEY_EC;
            out.curve = named.nid;
            out.bits = named.orderBits;
            return true;
        }
        // d2i_ASN1_OBJECT moves the pointer it is given, so it gets a copy. Curves outside the
        // table take this slower way through OpenSSL's own group, and one OpenSSL does not know
        // either ends in false.
        const unsigned char* named = rest;
        ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &named, static_cast<long>(params.size()));
        const int nid = object ? OBJ_obj2nid(object) : NID_undef;
        ASN1_OBJECT_free(object);
        EC_GROUP* group = nid != NID_undef ? EC_GROUP_new_by_curve_name(nid) : nullptr;
        const int order = group ? EC_GROUP_order_bits(group) : 0;
        EC_GROUP_free(group);
        if (order <= 0) return false;
        out.keyType = MW_Object::KEY_EC;
        out.curve = nid;
        out.bits = static_cast<uint64_t>(order);
        return true;
    }
    return false;
}

}  // namespace mwdata
