#include <algorithm>
#include <iterator>

#include "Common/trace.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("pkcs11_common", MW_ErrorDomain::Library);

namespace {

// Bits of a mechanism record (the card library's data layer fills them).
constexpr uint64_t KEY_TYPES_RSA = 0x001;
constexpr uint64_t KEY_TYPES_EC = 0x3FE;
constexpr uint64_t FORMAT_RAW = 0x01;
constexpr uint64_t FORMAT_SHA1 = 0x02;
constexpr uint64_t FORMAT_SHA256 = 0x08;
constexpr uint64_t FORMAT_SHA384 = 0x10;
constexpr uint64_t FORMAT_SHA512 = 0x20;
constexpr uint64_t PADDING_NONE = 0x01;
constexpr uint64_t PADDING_PKCS1 = 0x02;
constexpr uint64_t PADDING_PSS = 0x04;

enum class key_kind { RSA, EC };

// The mechanisms the module signs and verifies with (Operations/pkcs11_op_sign),
// one row each: the record it needs (key kind, every padding bit given, one of
// the input formats). CKM_RSA_PKCS and the PSS mechanisms reach the card as raw
// RSA (the module or the card library encodes the block), so their records must
// offer raw RSA too. SHA-224 and SHA1-PSS are absent: signing refuses them.
struct mechanism_row {
    CK_MECHANISM_TYPE type;
    key_kind kind;
    uint64_t padding;
    uint64_t formats;
};

constexpr uint64_t RSA_RAW_PKCS1 = PADDING_NONE | PADDING_PKCS1;
constexpr uint64_t RSA_RAW_PSS = PADDING_NONE | PADDING_PSS;

constexpr mechanism_row kSignRows[] = {
    {CKM_RSA_PKCS, key_kind::RSA, RSA_RAW_PKCS1, FORMAT_RAW},
    {CKM_SHA1_RSA_PKCS, key_kind::RSA, PADDING_PKCS1, FORMAT_SHA1},
    {CKM_SHA256_RSA_PKCS, key_kind::RSA, PADDING_PKCS1, FORMAT_SHA256},
    {CKM_SHA384_RSA_PKCS, key_kind::RSA, PADDING_PKCS1, FORMAT_SHA384},
    {CKM_SHA512_RSA_PKCS, key_kind::RSA, PADDING_PKCS1, FORMAT_SHA512},
    // Takes a digest of SHA-256, SHA-384 or SHA-512, named by its parameters.
    {CKM_RSA_PKCS_PSS, key_kind::RSA, RSA_RAW_PSS, FORMAT_SHA256 | FORMAT_SHA384 | FORMAT_SHA512},
    {CKM_SHA256_RSA_PKCS_PSS, key_kind::RSA, RSA_RAW_PSS, FORMAT_SHA256},
    {CKM_SHA384_RSA_PKCS_PSS, key_kind::RSA, RSA_RAW_PSS, FORMAT_SHA384},
    {CKM_SHA512_RSA_PKCS_PSS, key_kind::RSA, RSA_RAW_PSS, FORMAT_SHA512},
    {CKM_ECDSA, key_kind::EC, PADDING_NONE, FORMAT_RAW},
    {CKM_ECDSA_SHA1, key_kind::EC, PADDING_NONE, FORMAT_SHA1},
    {CKM_ECDSA_SHA256, key_kind::EC, PADDING_NONE, FORMAT_SHA256},
    {CKM_ECDSA_SHA384, key_kind::EC, PADDING_NONE, FORMAT_SHA384},
    {CKM_ECDSA_SHA512, key_kind::EC, PADDING_NONE, FORMAT_SHA512},
};

constexpr CK_FLAGS kEcCapabilities = CKF_EC_F_P | CKF_EC_OID | CKF_EC_UNCOMPRESS;

bool recordOf(const MW_Container::mechanism_info& info, key_kind kind)
{
    return (info.keyTypes & (kind == key_kind::RSA ? KEY_TYPES_RSA : KEY_TYPES_EC)) != 0;
}

CK_MECHANISM_TYPE generationOf(key_kind kind)
{
    return kind == key_kind::RSA ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN;
}

bool rowFits(const mechanism_row& row, const MW_Container::mechanism_info& info)
{
    const bool usable = info.sign || info.verify;
    return usable && recordOf(info, row.kind) && (info.paddings & row.padding) == row.padding &&
           (info.hashFormats & row.formats);
}

// The flags one record gives one mechanism; 0 when the record does not stand for it.
CK_FLAGS flagsFor(const MW_Container::mechanism_info& info, CK_MECHANISM_TYPE type)
{
    for (key_kind kind : {key_kind::RSA, key_kind::EC}) {
        if (type == generationOf(kind) && info.generateKeyPair && recordOf(info, kind))
            return CKF_HW | CKF_GENERATE_KEY_PAIR | (kind == key_kind::EC ? kEcCapabilities : 0);
    }
    auto row = std::find_if(std::begin(kSignRows), std::end(kSignRows),
                            [type](const mechanism_row& r) { return r.type == type; });
    if (row == std::end(kSignRows) || !rowFits(*row, info)) return 0;
    // The module checks every signature mechanism in software, whatever the record
    // says of the card.
    CK_FLAGS flags = CKF_HW | CKF_VERIFY;
    if (info.sign) flags |= CKF_SIGN;
    if (row->kind == key_kind::EC) flags |= kEcCapabilities;
    return flags;
}

}  // namespace

std::vector<CK_MECHANISM_TYPE> PKCS11::convertMechanismToPkcsType(const MW_Container::mechanism_info& info)
{
    std::vector<CK_MECHANISM_TYPE> out;
    for (key_kind kind : {key_kind::RSA, key_kind::EC}) {
        if (info.generateKeyPair && recordOf(info, kind)) out.push_back(generationOf(kind));
    }
    for (const mechanism_row& row : kSignRows) {
        if (rowFits(row, info)) out.push_back(row.type);
    }
    return out;
}

std::set<CK_MECHANISM_TYPE> PKCS11::getSupportedMechanismConvertedToPkcs(const std::shared_ptr<MW_Container>& container)
{
    std::set<CK_MECHANISM_TYPE> out;
    if (!container) return out;
    for (const auto& info : container->getSupportedMechanism()) {
        if (!info) continue;
        for (CK_MECHANISM_TYPE type : convertMechanismToPkcsType(*info)) out.insert(type);
    }
    return out;
}

CK_RV PKCS11::getSupportedMechanismInfo(const std::shared_ptr<MW_Container>& container, CK_MECHANISM_TYPE type,
                                        CK_MECHANISM_INFO& out)
{
    if (container) {
        for (const auto& info : container->getSupportedMechanism()) {
            if (!info) continue;
            const CK_FLAGS flags = flagsFor(*info, type);
            if (flags == 0) continue;
            out.ulMinKeySize = info->minKeySize;
            out.ulMaxKeySize = info->maxKeySize;
            out.flags = flags;
            return CKR_OK;
        }
    }
    MW_CK_RETURN(CKR_MECHANISM_INVALID);
}
