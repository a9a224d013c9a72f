/*
 * Reads and sets the attributes of private and public card keys. key_fields gives both kinds the
 * same accessors, so most of the code need not care which it has. getAttribute vets the request,
 * turns key fields into one attribute_answer and hands it to deliver; a private key borrows its
 * public values from the related public key in the container. setAttributes runs template entries
 * through setAttribute, which writes straight into the key object and refuses claims that a card
 * key cannot meet. Types neither of them knows go to PKCS11_Storage.
 */
#include <openssl/ec.h>

#include <memory>

#include "Common/trace.h"
#include "Object/pkcs11_object.h"
#include "cardlib/driver.h"
#include "ec_params.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("Object/pkcs11_key", MW_ErrorDomain::Library);

using MW_PKCS::attribute_answer;

namespace {

constexpr uint64_t KEY_ACCESS_SENSITIVE = MW_Object::KEY_ACCESS_SENSITIVE;
constexpr uint64_t KEY_ACCESS_EXTRACTABLE = MW_Object::KEY_ACCESS_EXTRACTABLE;
constexpr uint64_t KEY_ACCESS_ALWAYS_SENSITIVE = MW_Object::KEY_ACCESS_ALWAYS_SENSITIVE;
constexpr uint64_t KEY_ACCESS_NEVER_EXTRACTABLE = MW_Object::KEY_ACCESS_NEVER_EXTRACTABLE;
constexpr uint64_t KEY_ACCESS_LOCAL = MW_Object::KEY_ACCESS_LOCAL;
// For reading: a key with either bit shows as a signing key. Setting CKA_SIGN or CKA_VERIFY writes
// KEY_USAGE_SIGN alone.
constexpr uint64_t USAGE_SIGN_ANY = MW_Object::KEY_USAGE_SIGN | MW_Object::KEY_USAGE_NON_REPUDIATION;

// Lets a unique_ptr free the group on each return path of curveOf.
struct group_deleter {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};

// The fields both kinds of card key have.
struct key_fields {
    // At most one of the two is set, by the object's own type; both stay null for a null key or
    // another kind of object. The accessors point into the key itself, so a write through them
    // changes the key.
    MW_PrivKeyObject* priv = nullptr;
    MW_PubKeyObject* pub = nullptr;

    explicit key_fields(MW_Object* key)
    {
        if (key && key->type == MW_Object::OBJECT_PRIVATE_KEY) priv = static_cast<MW_PrivKeyObject*>(key);
        if (key && key->type == MW_Object::OBJECT_PUBLIC_KEY) pub = static_cast<MW_PubKeyObject*>(key);
    }
    // The accessors below return null when this is false, so callers test it before they
    // dereference one.
    bool any() const { return priv || pub; }
    uint64_t* usage() { return priv ? &priv->usage : pub ? &pub->usage : nullptr; }
    uint64_t* access() { return priv ? &priv->accessFlags : pub ? &pub->accessFlags : nullptr; }
    bytes* id() { return priv ? &priv->id : pub ? &pub->id : nullptr; }
    int32_t* keyType() { return priv ? &priv->keyType : pub ? &pub->keyType : nullptr; }
    int32_t* curve() { return priv ? &priv->curve : pub ? &pub->curve : nullptr; }
    uint64_t* keySize() { return priv ? &priv->keySize : pub ? &pub->keySize : nullptr; }
};

// Gives the usage bits behind a flag attribute when it is read; bits is left untouched when the
// type is no usage flag. The two directions of an operation share a bit, and the kind of key plays
// no part: with KEY_USAGE_ENCRYPT set, both CKA_ENCRYPT and CKA_DECRYPT read true.
bool usageAttribute(CK_ATTRIBUTE_TYPE type, uint64_t& bits)
{
    switch (type) {
        case CKA_ENCRYPT:
        case CKA_DECRYPT: bits = MW_Object::KEY_USAGE_ENCRYPT; return true;
        case CKA_WRAP:
        case CKA_UNWRAP: bits = MW_Object::KEY_USAGE_WRAP; return true;
        case CKA_SIGN:
        case CKA_SIGN_RECOVER:
        case CKA_VERIFY:
        case CKA_VERIFY_RECOVER: bits = USAGE_SIGN_ANY; return true;
        case CKA_DERIVE: bits = MW_Object::KEY_USAGE_DERIVE; return true;
        default: return false;
    }
}

// The public key whose values a key shows: itself, or for a private key the
// first public key of the container that belongs to it.
MW_PubKeyObject* publicOf(MW_Object* key, const std::shared_ptr<MW_Container>& container)
{
    if (key->type == MW_Object::OBJECT_PUBLIC_KEY) return static_cast<MW_PubKeyObject*>(key);
    std::vector<MW_Object*> related;
    container->getPubKeyRelatedWithPrivKey(related, key);
    for (MW_Object* candidate : related) {
        if (candidate && candidate->type == MW_Object::OBJECT_PUBLIC_KEY)
            return static_cast<MW_PubKeyObject*>(candidate);
    }
    MW_INFO(MW_LOG_PKCS11, "pubKey address is nullptr");
    return nullptr;
}

void publicValue(attribute_answer& answer, CK_ATTRIBUTE_TYPE type, MW_Object* key,
                 const std::shared_ptr<MW_Container>& container)
{
    MW_PubKeyObject* pub = publicOf(key, container);
    bytes value;
    // Starting from an error makes a missing public key end like a failed getter: the answer is an
    // empty value, and the failure shows in the log at most.
    long result = MW_LIB_ERROR_GENERAL;
    if (pub) {
        switch (type) {
            case CKA_MODULUS: result = pub->getModulus(value); break;
            case CKA_PUBLIC_EXPONENT: result = pub->getExponent(value); break;
            case CKA_PUBLIC_KEY_INFO: result = pub->getPublicKeyBytes(value); break;
            case CKA_EC_PARAMS: result = pub->getOID(value); break;
            case CKA_EC_POINT: result = pub->getECPoint(value); break;
            default: break;
        }
        if (result != 0) MW_INFO(MW_LOG_PKCS11, "Error get pubKey attribute: %ld", result);
    } else if (type == CKA_EC_PARAMS) {
        // A private key alone on the card still names its curve.
        const auto* priv = static_cast<const MW_PrivKeyObject*>(key);
        // The key is certainly a private one here: publicOf returns a public key itself, so pub is
        // null just for a private key without a related one.
        if (priv->keyType == MW_Object::KEY_EC) value = MW_EC_Params::getOID(priv->curve);
        result = value.empty() ? MW_LIB_ERROR_GENERAL : 0;
    }
    if (result != 0) mwWipe(value);
    attribute_answer::ofBytes(answer, value);
    mwWipe(value);
}

// A boolean of the template; refuses a missing value.
CK_RV boolOf(const CK_ATTRIBUTE& attribute, bool& value)
{
    return MW_PKCS::templateBool(attribute, value) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

void setBits(uint64_t& field, uint64_t bits, bool on)
{
    if (on)
        field |= bits;
    else
        field &= ~bits;
}

}  // namespace

CK_RV PKCS11_Key::getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute)
{
    std::shared_ptr<MW_Container> container;
    const CK_RV ready = PKCS11_Object::checkCardRecord(slot, record, attribute, container);
    if (ready != CKR_OK) MW_CK_RETURN(ready);
    MW_Object* key = MW_PKCS::cardObjectOf(record);
    key_fields fields(key);
    const bool isPrivateKey = fields.priv != nullptr;
    // An object that is neither kind of key reads as having no usage and no access flags, instead
    // of following a null pointer.
    const uint64_t usage = fields.any() ? *fields.usage() : 0;
    const uint64_t access = fields.any() ? *fields.access() : 0;
    attribute_answer answer;
    uint64_t bits = 0;
    switch (attribute->type) {
        case CKA_KEY_TYPE: {
            const int32_t type = fields.any() ? *fields.keyType() : 0;
            if (type == MW_Object::KEY_RSA)
                attribute_answer::ofULong(answer, CKK_RSA);
            else if (type == MW_Object::KEY_EC)
                attribute_answer::ofULong(answer, CKK_EC);
            else
                attribute_answer::failsOnRead(answer, sizeof(CK_KEY_TYPE));
            break;
        }
        case CKA_SUBJECT:
        case CKA_START_DATE:
        case CKA_END_DATE:
        case CKA_KEY_GEN_MECHANISM:
        case CKA_WRAP_TEMPLATE:
        case CKA_UNWRAP_TEMPLATE: attribute_answer::unavailable(answer); break;
        case CKA_ID: attribute_answer::ofBytes(answer, fields.any() ? *fields.id() : bytes()); break;
        // A private key reads as sensitive whatever its flags say; for a public key the stored
        // flag decides.
        case CKA_SENSITIVE: attribute_answer::ofBool(answer, isPrivateKey || (access & KEY_ACCESS_SENSITIVE)); break;
        case CKA_MODULUS:
        case CKA_PUBLIC_EXPONENT:
        case CKA_PUBLIC_KEY_INFO:
        case CKA_EC_PARAMS:
        case CKA_EC_POINT:
            if (fields.any())
                publicValue(answer, attribute->type, key, container);
            else
                attribute_answer::unavailable(answer);
            break;
        case CKA_MODULUS_BITS: {
            const uint64_t size = fields.priv ? fields.priv->getKeySize() : fields.pub ? fields.pub->getKeySize() : 0;
            // A size of 0 counts as unknown and becomes a failing answer, so a caller is not told
            // of a modulus of 0 bits.
            if (size == 0)
                attribute_answer::failsOnRead(answer, sizeof(CK_ULONG));
            else
                attribute_answer::ofULong(answer, static_cast<CK_ULONG>(size));
            break;
        }
        // Secret parts of a key never leave the module.
        case CKA_VALUE:
        case CKA_PRIVATE_EXPONENT:
        case CKA_PRIME_1:
        case CKA_PRIME_2:
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
        case CKA_COEFFICIENT:
            // The condition singles out CKA_VALUE of a key that is not private, which is merely
            // unavailable. The RSA parts are answered as sensitive even for a public key:
            // CKA_PRIME_1 passes by the second half of the test.
            if (isPrivateKey || attribute->type != CKA_VALUE)
                attribute_answer::sensitive(answer);
            else
                attribute_answer::unavailable(answer);
            break;
        // What the card's directory says of a public key; a private key's secret never
        // leaves the card, whatever a directory written elsewhere says.
        case CKA_EXTRACTABLE:
            attribute_answer::ofBool(answer, !isPrivateKey && (access & KEY_ACCESS_EXTRACTABLE));
            break;
        // This flag and the next two are shown as stored, for both kinds of key. setAttribute
        // checks a template's claim about them but does not write them.
        case CKA_LOCAL: attribute_answer::ofBool(answer, access & KEY_ACCESS_LOCAL); break;
        case CKA_NEVER_EXTRACTABLE: attribute_answer::ofBool(answer, access & KEY_ACCESS_NEVER_EXTRACTABLE); break;
        case CKA_ALWAYS_SENSITIVE: attribute_answer::ofBool(answer, access & KEY_ACCESS_ALWAYS_SENSITIVE); break;
        // A fresh PIN for every use: the card's userConsent of 1.
        case CKA_ALWAYS_AUTHENTICATE:
            if (isPrivateKey)
                attribute_answer::ofBool(answer, fields.priv->userConsent == 1);
            else
                attribute_answer::failsOnRead(answer, 1);
            break;
        case CKA_WRAP_WITH_TRUSTED:
            MW_INFO(MW_LOG_PKCS11, "Unknown pTemplate->type");
            attribute_answer::failsOnRead(answer, 1);
            break;
        case CKA_TRUSTED: attribute_answer::ofBool(answer, key->trusted); break;
        default:
            // What is left is either a usage flag or a type for the base class. The bits are valid
            // after a true result, and one matching bit is enough: a key with
            // KEY_USAGE_NON_REPUDIATION alone still reads CKA_SIGN as true.
            if (!usageAttribute(attribute->type, bits)) return PKCS11_Storage::getAttribute(slot, record, attribute);
            attribute_answer::ofBool(answer, (usage & bits) != 0);
            break;
    }
    const CK_RV rv = MW_PKCS::deliver(attribute, answer);
    if (rv != CKR_OK) MW_CK_RETURN(rv);
    return rv;
}

CK_RV PKCS11_Key::setAttributes(CK_ATTRIBUTE* tmpl, CK_ULONG count, MW_Object* key)
{
    const CK_RV rv = MW_PKCS::applyEach(tmpl, count, key, &PKCS11_Key::setAttribute);
    if (rv != CKR_OK) MW_CK_RETURN(rv);
    return rv;
}

// Finds the curve of DER-encoded EC parameters in either form: a leading 0x06 is the tag of an
// object identifier and means a named curve, and anything else is decoded as explicit parameters.
// nid and bits are written on success only.
bool PKCS11_Key::curveOf(const bytes& ecParams, int& nid, uint64_t& bits)
{
    if (ecParams.empty()) return false;
    if (ecParams[0] == 0x06) {
        MW_EC_Params::ec_nid named;
        if (!MW_EC_Params::findByOID(ecParams, named)) return false;
        nid = named;
        // A named curve comes back without a size, so setAttribute stores a keySize of 0 for it;
        // explicit parameters bring the size from the card library's table.
        bits = 0;
        return true;
    }
    // Explicit parameters: they must be those of one of the card library's curves.
    const unsigned char* p = ecParams.data();
    std::unique_ptr<EC_GROUP, group_deleter> group(d2i_ECPKParameters(nullptr, &p, static_cast<long>(ecParams.size())));
    // The decoder moves p past what it has read. Unless p ends exactly at the end of the input,
    // there are trailing bytes and the parameters are refused.
    if (!group || p != ecParams.data() + ecParams.size()) return false;
    const int found = EC_GROUP_check_named_curve(group.get(), 0, nullptr);
    const MW_EC_Params::ec_param params = MW_EC_Params::getParams(found);
    // OpenSSL answers 0 for a group that matches no named curve and a negative number on error. A
    // params.bits of 0 refuses a curve that OpenSSL knows but the card library has no parameters
    // for.
    if (found <= 0 || params.bits == 0) return false;
    nid = found;
    bits = params.bits;
    return true;
}

// True means refuse: CKA_EXTRACTABLE true or CKA_SENSITIVE false. The kind of key is not looked
// at, so the caller must ask for private keys only, as setAttribute does.
bool PKCS11_Key::cardKeyCannotBe(CK_ATTRIBUTE_TYPE type, bool value)
{
    if ((type == CKA_EXTRACTABLE && value) || (type == CKA_SENSITIVE && !value)) {
        MW_ERROR("%s %s: a card key's secret never leaves the card", PKCS11_Object::printType(type, true).c_str(),
                 value ? "true" : "false");
        return true;
    }
    return false;
}

// True means the template contradicts the key's origin. The three origin flags must all equal
// generated: CKA_LOCAL false for a generated key is refused, and so is CKA_LOCAL true for an
// imported one.
bool PKCS11_Key::originClaimedOtherwise(CK_ATTRIBUTE_TYPE type, bool value, bool generated)
{
    if (type != CKA_LOCAL && type != CKA_NEVER_EXTRACTABLE && type != CKA_ALWAYS_SENSITIVE) return false;
    if (value == generated) return false;
    MW_ERROR("%s %s: %s", PKCS11_Object::printType(type, true).c_str(), value ? "true" : "false",
             generated ? "a key the card generates is local, never extractable and always sensitive"
                       : "an imported key was made outside the card");
    return true;
}

CK_RV PKCS11_Key::setAttribute(CK_ATTRIBUTE* attribute, MW_Object* key)
{
    if (!attribute) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    if (!key) MW_CK_RETURN(CKR_OBJECT_HANDLE_INVALID);
    // The kind comes from the key object, not from the template, and decides below which
    // attributes take effect.
    key_fields fields(key);
    if (!fields.any()) return PKCS11_Storage::setAttribute(attribute, key);
    const bool priv = fields.priv != nullptr;
    bool value = false;
    CK_ULONG number = 0;
    switch (attribute->type) {
        case CKA_KEY_TYPE:
            if (!MW_PKCS::templateULong(*attribute, number)) MW_CK_RETURN(CKR_ATTRIBUTE_VALUE_INVALID);
            if (number == CKK_RSA)
                *fields.keyType() = MW_Object::KEY_RSA;
            else if (number == CKK_EC)
                *fields.keyType() = MW_Object::KEY_EC;
            else
                MW_CK_RETURN(CKR_ATTRIBUTE_VALUE_INVALID);
            return CKR_OK;
        case CKA_ID: {
            // An empty ID is accepted with or without a pointer; a null pointer with a length is
            // not.
            if (attribute->pValue == nullptr && attribute->ulValueLen > 0) MW_CK_RETURN(CKR_ATTRIBUTE_VALUE_INVALID);
            const auto* p = static_cast<const unsigned char*>(attribute->pValue);
            *fields.id() = attribute->ulValueLen ? bytes(p, p + attribute->ulValueLen) : bytes();
            return CKR_OK;
        }
        case CKA_SENSITIVE:
            // A card private key is sensitive: a template asking for one that is not is refused.
            if (!priv) return CKR_OK;
            if (boolOf(*attribute, value) != CKR_OK || cardKeyCannotBe(attribute->type, value))
                MW_CK_RETURN(CKR_ATTRIBUTE_VALUE_INVALID);
            // The value is known to be true here, as false was refused above, so the flag is set
            // without looking at it again.
            fields.priv->accessFlags |= KEY_ACCESS_SENSITIVE;
            return CKR_OK;
        // A modulus length marks the key as RSA and EC parameters mark it as EC, whatever
        // CKA_KEY_TYPE said. With conflicting entries, the one handled last decides keyType.
        case CKA_MODULUS_BITS:
            if (!MW_PKCS::templateULong(*attribute, number) || number == 0) MW_CK_RETURN(CKR_ATTRIBUTE_VALUE_INVALID);
            *fields.keyType() = MW_Object::KEY_RSA;
            *fields.keySize() = number;
            return CKR_OK;
        case CKA_PUBLIC_EXPONENT: {
            // The card makes keys with the exponent 65537 only.
            if (attribute->pValue == nullptr || attribute->ulValueLen == 0) MW_CK_RETURN(CKR_ATTRIBUTE_VALUE_INVALID);
            const auto* p = static_cast<const unsigned char*>(attribute->pValue);
            // A big-endian number may carry leading zeros: 00 01 00 01 is stripped to 01 00 01 and
            // accepted, while 03 is refused. The size test keeps one byte of a value that is all
            // zeros.
            bytes e(p, p + attribute->ulValueLen);
            while (e.size() > 1 && e[0] == 0) e.erase(e.begin());
            // The value is well formed but cannot be met, hence another code than for a missing
            // one. Nothing is stored on success, the exponent being fixed.
            if (e != bytes{0x01, 0x00, 0x01}) MW_CK_RETURN(CKR_TEMPLATE_INCONSISTENT);
            return CKR_OK;
        }
        case CKA_EC_PARAMS: {
            if (attribute->pValue == nullptr || attribute->ulValueLen == 0) MW_CK_RETURN(CKR_ATTRIBUTE_VALUE_INVALID);
            const auto* p = static_cast<const unsigned char*>(attribute->pValue);
            int nid = 0;
            uint64_t size = 0;
            // The key is changed after curveOf has succeeded, so unusable parameters leave type,
            // curve and size as they were.
            if (!curveOf(bytes(p, p + attribute->ulValueLen), nid, size)) {
                MW_ERROR("Unusable CKA_EC_PARAMS");
                MW_CK_RETURN(CKR_ATTRIBUTE_VALUE_INVALID);
            }
            *fields.keyType() = MW_Object::KEY_EC;
            *fields.curve() = nid;
            *fields.keySize() = size;
            return CKR_OK;
        }
        // Descriptive attributes a card key does not keep.
        case CKA_SUBJECT:
        case CKA_START_DATE:
        case CKA_END_DATE:
            // Success is returned so that a template carrying these does not fail as a whole;
            // getAttribute answers them as unavailable.
            MW_INFO(MW_LOG_PKCS11, "%s not kept on the card", PKCS11_Object::printType(attribute->type, true).c_str());
            return CKR_OK;
        default: break;
    }
    // The flags: booleans, each for the key kinds it belongs to.
    struct flag_row {
        CK_ATTRIBUTE_TYPE type;
        int kinds;  // 1 private, 2 public, 3 both
        // Selects the field that bits belong to: usage when true, accessFlags when false.
        bool usageField;
        uint64_t bits;
    };
    // The halves of an operation sit on opposite kinds of key but share a bit: CKA_ENCRYPT on the
    // public key and CKA_DECRYPT on the private one both set KEY_USAGE_ENCRYPT. A row with bits 0
    // is checked and not stored.
    static constexpr flag_row kFlags[] = {
        {CKA_ENCRYPT, 2, true, MW_Object::KEY_USAGE_ENCRYPT},
        {CKA_DECRYPT, 1, true, MW_Object::KEY_USAGE_ENCRYPT},
        {CKA_WRAP, 2, true, MW_Object::KEY_USAGE_WRAP},
        {CKA_UNWRAP, 1, true, MW_Object::KEY_USAGE_WRAP},
        {CKA_SIGN, 1, true, MW_Object::KEY_USAGE_SIGN},
        {CKA_SIGN_RECOVER, 1, true, MW_Object::KEY_USAGE_SIGN},
        {CKA_VERIFY, 2, true, MW_Object::KEY_USAGE_SIGN},
        {CKA_VERIFY_RECOVER, 2, true, MW_Object::KEY_USAGE_SIGN},
        {CKA_DERIVE, 3, true, MW_Object::KEY_USAGE_DERIVE},
        {CKA_EXTRACTABLE, 1, false, KEY_ACCESS_EXTRACTABLE},
        // The key's origin: set by the card library when it generates the key (this setter
        // fills the templates of a generation); a template may only say what the key will be.
        {CKA_LOCAL, 3, false, 0},
        {CKA_NEVER_EXTRACTABLE, 1, false, 0},
        {CKA_ALWAYS_SENSITIVE, 1, false, 0},
    };
    for (const flag_row& row : kFlags) {
        if (row.type != attribute->type) continue;
        // The value is read before the kind is compared, so a malformed boolean is refused even
        // where the flag would be ignored.
        const CK_RV read = boolOf(*attribute, value);
        if (read != CKR_OK) MW_CK_RETURN(read);
        if (priv && cardKeyCannotBe(row.type, value)) MW_CK_RETURN(CKR_ATTRIBUTE_VALUE_INVALID);
        // A flag of the other kind is accepted without effect: CKA_SIGN has kinds 1, a public key
        // tests for 2, and 1 & 2 is 0.
        if (!(row.kinds & (priv ? 1 : 2))) return CKR_OK;
        // The key is treated as one the card generates, so CKA_LOCAL false ends here with
        // CKR_ATTRIBUTE_READ_ONLY.
        if (originClaimedOtherwise(row.type, value, true)) MW_CK_RETURN(CKR_ATTRIBUTE_READ_ONLY);
        // For the origin rows bits is 0, and neither setting nor clearing 0 bits changes
        // accessFlags.
        setBits(row.usageField ? *fields.usage() : *fields.access(), row.bits, value);
        return CKR_OK;
    }
    if (attribute->type == CKA_TRUSTED || attribute->type == CKA_ALWAYS_AUTHENTICATE) {
        const CK_RV read = boolOf(*attribute, value);
        if (read != CKR_OK) MW_CK_RETURN(read);
        // As with the table's flags, the wrong kind of key ignores the value and still gets
        // CKR_OK. userConsent is written as 1 or 0, and getAttribute reads exactly 1 as true.
        if (attribute->type == CKA_TRUSTED && !priv) key->trusted = value;
        if (attribute->type == CKA_ALWAYS_AUTHENTICATE && priv) fields.priv->userConsent = value ? 1 : 0;
        return CKR_OK;
    }
    // The code is fetched for the log text alone; the result the caller gets is the one
    // PKCS11_Storage::setAttribute returns.
    const std::string code = PKCS11::printResult_PKCS(CKR_ATTRIBUTE_TYPE_INVALID);
    MW_INFO(
        MW_LOG_PKCS11,
        "%s | PKCS11_Key::setAttribute doesn't support this type: %s | Trying to call: PKCS11_Storage::setAttribute",
        code.c_str(), PKCS11_Object::printType(attribute->type, true).c_str());
    return PKCS11_Storage::setAttribute(attribute, key);
}
