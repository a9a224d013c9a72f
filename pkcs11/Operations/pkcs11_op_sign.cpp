/*
 * Resolves a caller's mechanism to a card algorithm, prepares the bytes to be signed and brings
 * the card's answer into PKCS#11 form. The signature_mechanism filled by signatureMechanismOf
 * steers every later step. An operation runs begin, then update any number of times, then finish,
 * since the digest context or the collected bytes carry over between them. PKCS11_Sign::signData
 * takes the output of finish to the Driver and checks the shape of the result before handing it
 * on.
 */
#include "Operations/pkcs11_op_sign.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <algorithm>
#include <iterator>

#include "Common/trace.h"

MW_TRACE_SOURCE("Operations/pkcs11_op_sign", MW_ErrorDomain::Library);

namespace MW_PKCS {

namespace {

struct mechanism_row {
    CK_MECHANISM_TYPE type;
    Driver::signature_alghoritm algorithm;
    int keyType;
    // HASH_UNKNOWN marks a mechanism whose input is passed on without hashing here.
    MW_Security::data_format moduleHash;
};

// CKM_RSA_PKCS_PSS has no row of its own: signatureMechanismOf first replaces it with the
// mechanism that names the hash, taken from kPss.
constexpr mechanism_row kMechanisms[] = {
    {CKM_RSA_PKCS, Driver::SIG_RSA_RAW, MW_Object::KEY_RSA, MW_Security::HASH_UNKNOWN},
    {CKM_SHA1_RSA_PKCS, Driver::SIG_RSA_PKCS1_SHA1, MW_Object::KEY_RSA, MW_Security::HASH_SHA1},
    {CKM_SHA256_RSA_PKCS, Driver::SIG_RSA_PKCS1_SHA256, MW_Object::KEY_RSA, MW_Security::HASH_SHA256},
    {CKM_SHA384_RSA_PKCS, Driver::SIG_RSA_PKCS1_SHA384, MW_Object::KEY_RSA, MW_Security::HASH_SHA384},
    {CKM_SHA512_RSA_PKCS, Driver::SIG_RSA_PKCS1_SHA512, MW_Object::KEY_RSA, MW_Security::HASH_SHA512},
    {CKM_SHA256_RSA_PKCS_PSS, Driver::SIG_RSA_PSS_SHA256, MW_Object::KEY_RSA, MW_Security::HASH_SHA256},
    {CKM_SHA384_RSA_PKCS_PSS, Driver::SIG_RSA_PSS_SHA384, MW_Object::KEY_RSA, MW_Security::HASH_SHA384},
    {CKM_SHA512_RSA_PKCS_PSS, Driver::SIG_RSA_PSS_SHA512, MW_Object::KEY_RSA, MW_Security::HASH_SHA512},
    {CKM_ECDSA, Driver::SIG_ECDSA, MW_Object::KEY_EC, MW_Security::HASH_UNKNOWN},
    {CKM_ECDSA_SHA1, Driver::SIG_ECDSA_SHA1, MW_Object::KEY_EC, MW_Security::HASH_SHA1},
    {CKM_ECDSA_SHA256, Driver::SIG_ECDSA_SHA256, MW_Object::KEY_EC, MW_Security::HASH_SHA256},
    {CKM_ECDSA_SHA384, Driver::SIG_ECDSA_SHA384, MW_Object::KEY_EC, MW_Security::HASH_SHA384},
    {CKM_ECDSA_SHA512, Driver::SIG_ECDSA_SHA512, MW_Object::KEY_EC, MW_Security::HASH_SHA512},
};

// The PSS hashes of the card library, with their MGF and the mechanism that
// signs the caller's digest of that hash.
struct pss_row {
    CK_MECHANISM_TYPE hashAlg;
    CK_RSA_PKCS_MGF_TYPE mgf;
    CK_MECHANISM_TYPE withHash;
    MW_Security::data_format format;
};

constexpr pss_row kPss[] = {
    {CKM_SHA256, CKG_MGF1_SHA256, CKM_SHA256_RSA_PKCS_PSS, MW_Security::HASH_SHA256},
    {CKM_SHA384, CKG_MGF1_SHA384, CKM_SHA384_RSA_PKCS_PSS, MW_Security::HASH_SHA384},
    {CKM_SHA512, CKG_MGF1_SHA512, CKM_SHA512_RSA_PKCS_PSS, MW_Security::HASH_SHA512},
};

// Null when the type is not in the table; otherwise a pointer into static data, which nobody
// frees.
const mechanism_row* rowOf(CK_MECHANISM_TYPE type)
{
    auto row = std::find_if(std::begin(kMechanisms), std::end(kMechanisms),
                            [type](const mechanism_row& r) { return r.type == type; });
    return row == std::end(kMechanisms) ? nullptr : row;
}

// DER length octets of n.
void derLength(size_t n, bytes& out)
{
    // Below 128 the length is its own single octet.
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
        return;
    }
    // Long form: the count of digits with the top bit set, then the digits, highest first. For
    // example, 136 gives 81 88 and 300 gives 82 01 2C.
    bytes digits;
    for (; n > 0; n >>= 8) digits.insert(digits.begin(), static_cast<unsigned char>(n & 0xFF));
    out.push_back(static_cast<unsigned char>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

void derInteger(const unsigned char* p, size_t n, bytes& out)
{
    while (n > 1 && *p == 0) ++p, --n;
    // DER integers are signed, so a leading byte of 0x80 or more needs a zero before it to stay
    // positive. The bytes 00 9A lose their zero in the loop above and come out as 02 02 00 9A.
    const bool pad = n > 0 && (*p & 0x80);
    out.push_back(0x02);
    derLength(n + (pad ? 1 : 0), out);
    if (pad) out.push_back(0x00);
    out.insert(out.end(), p, p + n);
}

}  // namespace

CK_RV signatureMechanismOf(const CK_MECHANISM& mechanism, signature_mechanism& out)
{
    CK_MECHANISM_TYPE type = mechanism.mechanism;
    const bool pss = type == CKM_RSA_PKCS_PSS || type == CKM_SHA256_RSA_PKCS_PSS || type == CKM_SHA384_RSA_PKCS_PSS ||
                     type == CKM_SHA512_RSA_PKCS_PSS;
    // Stays HASH_UNKNOWN except for CKM_RSA_PKCS_PSS, where it later tells finish which digest
    // length to demand.
    MW_Security::data_format givenDigest = MW_Security::HASH_UNKNOWN;
    if (pss) {
        // The size is compared before the cast, so the fields are read only from a structure of
        // the exact length.
        if (mechanism.pParameter == nullptr || mechanism.ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS)) {
            MW_ERROR("PSS parameters are missing");
            return CKR_MECHANISM_PARAM_INVALID;
        }
        const auto* params = static_cast<const CK_RSA_PKCS_PSS_PARAMS*>(mechanism.pParameter);
        MW_INFO(MW_LOG_PKCS11 | MW_LOG_INFO, "hashAlg=%lu, mgf=%lu, sLen=%lu", params->hashAlg, params->mgf,
                params->sLen);
        auto row = std::find_if(std::begin(kPss), std::end(kPss),
                                [params](const pss_row& r) { return r.hashAlg == params->hashAlg; });
        // The row test comes first because the later terms dereference row. For SHA-256 the salt
        // must be 32 bytes with MGF1 on SHA-256, and a mechanism that names its hash must name the
        // same one.
        const bool fits = row != std::end(kPss) && params->mgf == row->mgf &&
                          params->sLen == static_cast<CK_ULONG>(MW_Security::alghoritmLenOutput(row->format)) &&
                          (type == CKM_RSA_PKCS_PSS || type == row->withHash);
        if (!fits) {
            MW_ERROR("PSS parameters (hash, MGF, salt length) are not supported");
            return CKR_MECHANISM_PARAM_INVALID;
        }
        if (type == CKM_RSA_PKCS_PSS) {
            // From here the lookup runs on the hash-specific type, so the card algorithm is that
            // of the combined mechanism while the caller's digest is kept apart in givenDigest.
            givenDigest = row->format;
            type = row->withHash;
        }
    }
    const mechanism_row* row = rowOf(type);
    if (row == nullptr) {
        MW_ERROR("Signature alghoritm (%lu) is not supported", mechanism.mechanism);
        return CKR_MECHANISM_INVALID;
    }
    // Written only once every check has passed, so a refused mechanism leaves out untouched. The
    // caller's own type is stored, not the replaced one.
    out.type = mechanism.mechanism;
    out.algorithm = row->algorithm;
    out.keyType = row->keyType;
    out.givenDigest = givenDigest;
    // The digest a CKM_RSA_PKCS_PSS caller gives is not hashed again.
    out.moduleHash = givenDigest == MW_Security::HASH_UNKNOWN ? row->moduleHash : MW_Security::HASH_UNKNOWN;
    out.pkcs1Block = mechanism.mechanism == CKM_RSA_PKCS;
    return CKR_OK;
}

CK_ULONG signatureLengthOf(int keyType, uint64_t keyBits)
{
    // Rounded up to whole bytes: a 521-bit curve has 66-byte fields and so a 132-byte signature,
    // while RSA with 2048 bits gives 256.
    const CK_ULONG field = static_cast<CK_ULONG>((keyBits + 7) / 8);
    if (keyType == MW_Object::KEY_RSA) return field;
    if (keyType == MW_Object::KEY_EC) return 2 * field;
    return 0;
}

bool ecdsaDerToRaw(const bytes& der, size_t fieldBytes, bytes& raw)
{
    if (der.empty() || fieldBytes == 0) return false;
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                              ECDSA_SIG_free);
    // Parsing moves p past what it consumed, so p short of the end means trailing bytes, which are
    // refused.
    if (!sig || p != der.data() + der.size()) return false;
    const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
    const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
    // Filled aside and swapped in at the end, so raw keeps its old content on failure.
    bytes out(2 * fieldBytes);
    for (const auto& part : {std::make_pair(r, 0), std::make_pair(s, 1)}) {
        if (BN_is_zero(part.first) || BN_is_negative(part.first)) return false;
        // Left-pads with zeros to the field size, which keeps r and s at fixed offsets, and fails
        // when the number needs more bytes than that.
        if (BN_bn2binpad(part.first, out.data() + part.second * fieldBytes, static_cast<int>(fieldBytes)) < 0)
            return false;
    }
    raw.swap(out);
    return true;
}

bool ecdsaRawToDer(const bytes& raw, bytes& der)
{
    if (raw.empty() || raw.size() % 2 != 0) return false;
    const size_t half = raw.size() / 2;
    // Built first because the SEQUENCE length has to be written ahead of its content.
    bytes body;
    derInteger(raw.data(), half, body);
    derInteger(raw.data() + half, half, body);
    der.assign(1, 0x30);
    derLength(body.size(), der);
    der.insert(der.end(), body.begin(), body.end());
    return true;
}

CK_RV signatureResult(long libraryCode)
{
    // Codes without a case of their own, including any added to the card library later, become
    // CKR_GENERAL_ERROR.
    switch (libraryCode) {
        case MW_LIB_SUCCESS: return CKR_OK;
        case MW_LIB_ERROR_MECHANISM_NOT_SUPPORTED: return CKR_MECHANISM_INVALID;
        // The card answered something that is no signature of the key's form.
        case MW_LIB_ERROR_RESPONSE_INVALID: return CKR_FUNCTION_FAILED;
        case MW_LIB_ERROR_NO_CARD:
        case MW_LIB_ERROR_CARD_REMOVED:
        case MW_LIB_ERROR_NO_READER:
        case MW_LIB_ERROR_NO_CONTAINER: return CKR_DEVICE_REMOVED;
        default: return CKR_GENERAL_ERROR;
    }
}

}  // namespace MW_PKCS

PKCS11_SignatureOperation::PKCS11_SignatureOperation(operation_type type, const MW_PKCS::signature_mechanism& mechanism,
                                                     CK_OBJECT_HANDLE key)
    : PKCS11_Operation(type), mechanism_(mechanism), key_(key)
{
}

CK_RV PKCS11_SignatureOperation::begin()
{
    // Nothing to start when the bytes are merely collected; with a module hash this must run
    // before update feeds the context.
    if (mechanism_.moduleHash == MW_Security::HASH_UNKNOWN) return CKR_OK;
    if (MW_Security::hashValuesInit(hashCtx_, mechanism_.moduleHash) != 0) {
        MW_ERROR("Cannot start the digest");
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_RV PKCS11_SignatureOperation::update(const unsigned char* part, size_t length, bool multiPart)
{
    // Once set it stays set, and even an empty part sets it because this precedes the length
    // check.
    multiPart_ = multiPart_ || multiPart;
    // Returns before part is used, so an empty part may come with a null pointer.
    if (length == 0) return CKR_OK;
    if (mechanism_.moduleHash == MW_Security::HASH_UNKNOWN) {
        data_.insert(data_.end(), part, part + length);
        return CKR_OK;
    }
    if (MW_Security::hashValuesUpdate(hashCtx_, {MW_PKCS::bytes(part, part + length)}) != 0) {
        MW_ERROR("Cannot hash the data");
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_RV PKCS11_SignatureOperation::finish(size_t keyBytes, MW_PKCS::bytes& input)
{
    // An empty message is valid here and yields the digest of zero bytes, whereas the collecting
    // mechanisms below refuse empty data.
    if (mechanism_.moduleHash != MW_Security::HASH_UNKNOWN) {
        if (MW_Security::hashValuesFinal(hashCtx_, input) != 0) {
            MW_ERROR("Cannot end the digest");
            return CKR_GENERAL_ERROR;
        }
        return CKR_OK;
    }
    if (data_.empty()) {
        MW_ERROR("No data");
        return CKR_DATA_LEN_RANGE;
    }
    // With SHA-256 exactly 32 bytes must have been collected.
    if (mechanism_.givenDigest != MW_Security::HASH_UNKNOWN &&
        data_.size() != static_cast<size_t>(MW_Security::alghoritmLenOutput(mechanism_.givenDigest))) {
        MW_ERROR("The data is no digest of the PSS hash (%lu bytes)", static_cast<unsigned long>(data_.size()));
        return CKR_DATA_LEN_RANGE;
    }
    if (mechanism_.pkcs1Block) {
        // EMSA-PKCS1-v1_5 block type 1: 00 01, at least eight FF, 00, the data.
        if (data_.size() + 11 > keyBytes) {
            MW_ERROR("Data too long for the key (%lu bytes)", static_cast<unsigned long>(data_.size()));
            return CKR_DATA_LEN_RANGE;
        }
        input.assign({0x00, 0x01});
        // The three fixed bytes and the data leave the rest for FF: a 256-byte key with 51 bytes
        // of data gets 202. The length check above, with its 11, guarantees at least eight and
        // keeps this subtraction from wrapping.
        input.insert(input.end(), keyBytes - data_.size() - 3, 0xFF);
        input.push_back(0x00);
        input.insert(input.end(), data_.begin(), data_.end());
        return CKR_OK;
    }
    // Reached by the mechanisms that take a caller's digest, PSS and plain ECDSA.
    input = data_;
    return CKR_OK;
}

CK_RV PKCS11_Sign::signData(Driver& driver, const std::shared_ptr<MW_Container>& container, MW_PrivKeyObject& key,
                            const MW_PKCS::bytes& input, MW_PKCS::bytes& signature, long* libraryCode)
{
    MW_PKCS::bytes made;
    const long r = driver.signatureData(container, &key, input, getMechanism().algorithm, made);
    // Stored before the result is judged, so the caller sees the library's code on failure as well
    // as on success.
    if (libraryCode != nullptr) *libraryCode = r;
    if (r != MW_LIB_SUCCESS) {
        MW_ERROR("signData: the card library did not sign (%ld)", r);
        return MW_PKCS::signatureResult(r);
    }
    const size_t length = MW_PKCS::signatureLengthOf(key.keyType, key.getKeySize());
    if (key.keyType == MW_Object::KEY_EC) {
        // The length covers r and s together, so half of it is the field size that each is padded
        // to.
        if (!MW_PKCS::ecdsaDerToRaw(made, length / 2, signature)) {
            MW_ERROR("signData: the card's ECDSA signature does not parse");
            return CKR_FUNCTION_FAILED;
        }
        return CKR_OK;
    }
    // An RSA signature needs no conversion, only the exact modulus length; signature is left alone
    // when the size differs.
    if (made.size() != length) {
        MW_ERROR("signData: the card's signature has %lu bytes, not %lu", static_cast<unsigned long>(made.size()),
                 static_cast<unsigned long>(length));
        return CKR_FUNCTION_FAILED;
    }
    signature.swap(made);
    return CKR_OK;
}
