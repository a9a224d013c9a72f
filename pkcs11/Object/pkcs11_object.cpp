/*
 * Answers attribute queries for the module's object records, applies templates to card objects,
 * and renders attributes as log text. A template read runs from getAttributes through
 * getAttributeOf to the class for the record's type, which fills an attribute_answer that deliver
 * then copies to the caller. Matching takes the same path, so a value that cannot be read can
 * never match. The shared state is the slot: cardContainer loads its contents, and a ContentsRead
 * scope sets contentsRead so that later calls skip the load. The name tables serve the log texts,
 * and one of them also decides which attribute types count as known.
 */
#include "Object/pkcs11_object.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "Common/trace.h"
#include "cardlib/driver.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("Object/pkcs11_object", MW_ErrorDomain::Library);

namespace MW_PKCS {

// With emptyIsValue set, an empty string becomes a successful answer of length 0; without it, the
// attribute counts as having no value.
void attribute_answer::ofBytes(attribute_answer& a, bytes v, bool emptyIsValue)
{
    if (v.empty() && !emptyIsValue) {
        unavailable(a);
        return;
    }
    a.rv = CKR_OK;
    a.length = static_cast<CK_ULONG>(v.size());
    // The old bytes are wiped before the move, because the assignment would otherwise release or
    // replace that buffer with its contents still in it.
    mwWipe(a.value);
    a.value = std::move(v);
}

// The value is stored in the host's own byte order and CK_ULONG width, which is how the caller
// reads it back.
void attribute_answer::ofULong(attribute_answer& a, CK_ULONG v)
{
    a.rv = CKR_OK;
    a.length = sizeof(CK_ULONG);
    a.value.resize(sizeof(CK_ULONG));
    std::memcpy(a.value.data(), &v, sizeof(CK_ULONG));
}

// The answer is one byte long, the size of CK_BBOOL, and not the size of a C++ bool or a CK_ULONG.
void attribute_answer::ofBool(attribute_answer& a, bool v)
{
    a.rv = CKR_OK;
    a.length = 1;
    a.value.assign(1, v ? CK_TRUE : CK_FALSE);
}

void attribute_answer::unavailable(attribute_answer& a)
{
    a.rv = CKR_ATTRIBUTE_TYPE_INVALID;
    a.length = CK_UNAVAILABLE_INFORMATION;
    mwWipe(a.value);
}

// Differs from unavailable only in the result code, which getAttributes ranks higher, so one
// secret entry decides the outcome of a whole template.
void attribute_answer::sensitive(attribute_answer& a)
{
    a.rv = CKR_ATTRIBUTE_SENSITIVE;
    a.length = CK_UNAVAILABLE_INFORMATION;
    mwWipe(a.value);
}

// The outcome stays CKR_OK so that a length query succeeds; deliver looks at readFails only once a
// large enough buffer is given. The other fill methods do not clear the flag, so use a fresh
// answer for each attribute.
void attribute_answer::failsOnRead(attribute_answer& a, CK_ULONG length)
{
    a.rv = CKR_OK;
    a.length = length;
    a.readFails = true;
    mwWipe(a.value);
}

// The order of the tests sets the result. A 10-byte answer with pValue null gives length 10 and
// CKR_OK, with a 5-byte buffer CKR_BUFFER_TOO_SMALL, and with 10 bytes or more the copy and the
// length actually written. Nothing is written to pValue unless the result is CKR_OK. The attribute
// pointer must not be null; callers check it first.
CK_RV deliver(CK_ATTRIBUTE* attribute, attribute_answer& answer)
{
    // A default-constructed answer has CKR_OK but no length, so an answer that was never filled is
    // reported as an invalid type and not as a success.
    if (answer.rv != CKR_OK || answer.length == CK_UNAVAILABLE_INFORMATION) {
        attribute->ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return answer.rv == CKR_OK ? CKR_ATTRIBUTE_TYPE_INVALID : answer.rv;
    }
    if (attribute->pValue == nullptr) {
        attribute->ulValueLen = answer.length;
        return CKR_OK;
    }
    if (attribute->ulValueLen < answer.length) {
        attribute->ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    // The size comparison keeps the copy below from reading past the end of value when the length
    // was set without matching bytes.
    if (answer.readFails || answer.value.size() != answer.length) {
        attribute->ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (answer.length > 0) std::memcpy(attribute->pValue, answer.value.data(), answer.length);
    attribute->ulValueLen = answer.length;
    return CKR_OK;
}

// The type test is what makes the cast valid: object is an untyped pointer, and in a mechanism
// record, for example, it points to a CK_ULONG and not to an MW_Object.
MW_Object* cardObjectOf(const object_data* record)
{
    if (!record || !record->object) return nullptr;
    switch (record->type) {
        case OBJECT_CERTIFICATE:
        case OBJECT_DATA:
        case OBJECT_KEY: return static_cast<MW_Object*>(record->object);
        default: return nullptr;
    }
}

// Private and public keys share one record kind; code that must tell them apart looks at the type
// of the MW_Object itself.
uint32_t recordTypeOf(const MW_Object* object)
{
    if (!object) return 0;
    switch (object->type) {
        case MW_Object::OBJECT_PRIVATE_KEY:
        case MW_Object::OBJECT_PUBLIC_KEY: return OBJECT_KEY;
        case MW_Object::OBJECT_CERTIFICATE: return OBJECT_CERTIFICATE;
        case MW_Object::OBJECT_DATA: return OBJECT_DATA;
        default: return 0;
    }
}

std::shared_ptr<object_data> recordOf(MW_Object* object)
{
    auto record = std::make_shared<object_data>();
    record->type = recordTypeOf(object);
    record->object = object;
    // weak_from_this().lock() gives null for an object that no shared_ptr owns, where
    // shared_from_this() would throw. In that case the record holds only the raw pointer, and the
    // object's owner must outlive it.
    if (object) record->keep = object->weak_from_this().lock();
    return record;
}

// The out pointer is cleared first and set only once the token is known to be present, so every
// failure leaves it null. A slot without a card driver skips the load and still succeeds with the
// container as it stands.
CK_RV cardContainer(const slot_ptr& slot, std::shared_ptr<MW_Container>& out)
{
    out.reset();
    if (!slot) return CKR_DEVICE_REMOVED;
    if (!slot->tokenPresent()) return slot->noTokenResult();
    out = slot->container;
    // Inside a ContentsRead scope the load is skipped, but the token check above still runs, so a
    // removed token is noticed even then.
    if (slot->contentsRead) return CKR_OK;
    if (Driver* card = slot->card()) {
        const long loaded = card->readDataAllObjects(out, false);
        // Just these three errors mean that the card or reader is gone. Any other load error falls
        // through to CKR_OK, and the attributes that were not loaded are reported as unavailable
        // later.
        if (loaded == MW_LIB_ERROR_NO_CARD || loaded == MW_LIB_ERROR_CARD_REMOVED || loaded == MW_LIB_ERROR_NO_READER) {
            out.reset();
            return CKR_DEVICE_REMOVED;
        }
    }
    return CKR_OK;
}

// The load must come before contentsRead is set, since cardContainer returns early once the flag
// is on. A scope opened inside another finds the flag already set and leaves outermost_ false.
// After a failed load the flag stays off, so later calls try the card again.
ContentsRead::ContentsRead(const slot_ptr& slot) : slot_(slot)
{
    result_ = cardContainer(slot_, container_);
    if (result_ == CKR_OK && slot_ && !slot_->contentsRead) outermost_ = slot_->contentsRead = true;
}

// Only the scope that set the flag clears it; if a nested one did, the rest of the outer scope
// would go back to the card on each read. The slot_ member keeps the slot alive until this point.
ContentsRead::~ContentsRead()
{
    if (outermost_) slot_->contentsRead = false;
}

// Either source is enough: the token's own flag, or a container that has a PIN not marked as
// empty. With no flag and no container the answer is false.
bool loginRequired(const slot_data& slot)
{
    if (slot.tokenFlags & CKF_LOGIN_REQUIRED) return true;
    const auto& container = slot.container;
    return container && container->pin && !(container->flags & MW_Container::FLAG_EMPTY_PIN);
}

// Only a CKU_USER login counts, so with the security officer logged in private objects stay hidden
// on a token that requires login.
bool privateObjectsVisible(const slot_data& slot)
{
    return slot.loginState == static_cast<long>(CKU_USER) || !loginRequired(slot);
}

bool isPrivate(const object_data* record)
{
    const MW_Object* object = cardObjectOf(record);
    return object && (object->flags & MW_Object::FLAG_PRIVATE);
}

// The loop does not stop at a refusal, so the object may be partly changed when an error comes
// back. If three entries give CKR_OK, CKR_ATTRIBUTE_VALUE_INVALID and CKR_TEMPLATE_INCONSISTENT,
// the result is CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV applyEach(CK_ATTRIBUTE* tmpl, CK_ULONG count, MW_Object* object, CK_RV (*setter)(CK_ATTRIBUTE*, MW_Object*))
{
    if (tmpl == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
    if (!object) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV result = CKR_OK;
    for (CK_ULONG k = 0; k < count; ++k) {
        const CK_RV rv = setter(&tmpl[k], object);
        if (result == CKR_OK) result = rv;
    }
    return result;
}

// Only the first byte is read, and anything other than CK_TRUE comes out as false; a byte of 2,
// for instance, sets out to false and still returns true. On a false return, out is left
// untouched.
bool templateBool(const CK_ATTRIBUTE& attribute, bool& out)
{
    if (attribute.pValue == nullptr || attribute.ulValueLen < 1) return false;
    out = *static_cast<const CK_BYTE*>(attribute.pValue) == CK_TRUE;
    return true;
}

bool templateULong(const CK_ATTRIBUTE& attribute, CK_ULONG& out)
{
    if (attribute.pValue == nullptr || attribute.ulValueLen < sizeof(CK_ULONG)) return false;
    // Copied bytewise because the caller's buffer need not be aligned for a CK_ULONG.
    std::memcpy(&out, attribute.pValue, sizeof(CK_ULONG));
    return true;
}

}  // namespace MW_PKCS

using MW_PKCS::attribute_answer;

namespace {

// Ranks of the outcomes that do not end a template.
int rankOf(CK_RV rv)
{
    // The negative default is the signal to stop: a removed card or a bad handle concerns the
    // whole call and not one entry. A new per-attribute result code needs a rank here, or it will
    // cut templates short.
    switch (rv) {
        case CKR_ATTRIBUTE_SENSITIVE: return 3;
        case CKR_ATTRIBUTE_TYPE_INVALID: return 2;
        case CKR_BUFFER_TOO_SMALL: return 1;
        case CKR_OK: return 0;
        default: return -1;
    }
}

// One row type serves attribute types, object classes and key types alike, as all three are
// CK_ULONG values.
struct type_name {
    CK_ATTRIBUTE_TYPE type;
    const char* name;
};

// The # operator takes its operand unexpanded, so the text is the constant's name while the first
// member becomes its number. The names therefore keep the four-character CKA_ prefix that
// printAttribute cuts off.
#define MW_CKA_ROW(a) \
    {                 \
        a, #a         \
    }

// The standard's attribute names; of two names for one value the later one.
constexpr type_name kTypeNames[] = {
    MW_CKA_ROW(CKA_CLASS),
    MW_CKA_ROW(CKA_TOKEN),
    MW_CKA_ROW(CKA_PRIVATE),
    MW_CKA_ROW(CKA_LABEL),
    MW_CKA_ROW(CKA_UNIQUE_ID),
    MW_CKA_ROW(CKA_APPLICATION),
    MW_CKA_ROW(CKA_VALUE),
    MW_CKA_ROW(CKA_OBJECT_ID),
    MW_CKA_ROW(CKA_CERTIFICATE_TYPE),
    MW_CKA_ROW(CKA_ISSUER),
    MW_CKA_ROW(CKA_SERIAL_NUMBER),
    MW_CKA_ROW(CKA_AC_ISSUER),
    MW_CKA_ROW(CKA_OWNER),
    MW_CKA_ROW(CKA_ATTR_TYPES),
    MW_CKA_ROW(CKA_TRUSTED),
    MW_CKA_ROW(CKA_CERTIFICATE_CATEGORY),
    MW_CKA_ROW(CKA_JAVA_MIDP_SECURITY_DOMAIN),
    MW_CKA_ROW(CKA_URL),
    MW_CKA_ROW(CKA_HASH_OF_SUBJECT_PUBLIC_KEY),
    MW_CKA_ROW(CKA_HASH_OF_ISSUER_PUBLIC_KEY),
    MW_CKA_ROW(CKA_NAME_HASH_ALGORITHM),
    MW_CKA_ROW(CKA_CHECK_VALUE),
    MW_CKA_ROW(CKA_KEY_TYPE),
    MW_CKA_ROW(CKA_SUBJECT),
    MW_CKA_ROW(CKA_ID),
    MW_CKA_ROW(CKA_SENSITIVE),
    MW_CKA_ROW(CKA_ENCRYPT),
    MW_CKA_ROW(CKA_DECRYPT),
    MW_CKA_ROW(CKA_WRAP),
    MW_CKA_ROW(CKA_UNWRAP),
    MW_CKA_ROW(CKA_SIGN),
    MW_CKA_ROW(CKA_SIGN_RECOVER),
    MW_CKA_ROW(CKA_VERIFY),
    MW_CKA_ROW(CKA_VERIFY_RECOVER),
    MW_CKA_ROW(CKA_DERIVE),
    MW_CKA_ROW(CKA_START_DATE),
    MW_CKA_ROW(CKA_END_DATE),
    MW_CKA_ROW(CKA_MODULUS),
    MW_CKA_ROW(CKA_MODULUS_BITS),
    MW_CKA_ROW(CKA_PUBLIC_EXPONENT),
    MW_CKA_ROW(CKA_PRIVATE_EXPONENT),
    MW_CKA_ROW(CKA_PRIME_1),
    MW_CKA_ROW(CKA_PRIME_2),
    MW_CKA_ROW(CKA_EXPONENT_1),
    MW_CKA_ROW(CKA_EXPONENT_2),
    MW_CKA_ROW(CKA_COEFFICIENT),
    MW_CKA_ROW(CKA_PUBLIC_KEY_INFO),
    MW_CKA_ROW(CKA_PRIME),
    MW_CKA_ROW(CKA_SUBPRIME),
    MW_CKA_ROW(CKA_BASE),
    MW_CKA_ROW(CKA_PRIME_BITS),
    MW_CKA_ROW(CKA_SUB_PRIME_BITS),
    MW_CKA_ROW(CKA_VALUE_BITS),
    MW_CKA_ROW(CKA_VALUE_LEN),
    MW_CKA_ROW(CKA_EXTRACTABLE),
    MW_CKA_ROW(CKA_LOCAL),
    MW_CKA_ROW(CKA_NEVER_EXTRACTABLE),
    MW_CKA_ROW(CKA_ALWAYS_SENSITIVE),
    MW_CKA_ROW(CKA_KEY_GEN_MECHANISM),
    MW_CKA_ROW(CKA_MODIFIABLE),
    MW_CKA_ROW(CKA_COPYABLE),
    MW_CKA_ROW(CKA_DESTROYABLE),
    MW_CKA_ROW(CKA_EC_PARAMS),
    MW_CKA_ROW(CKA_EC_POINT),
    MW_CKA_ROW(CKA_SECONDARY_AUTH),
    MW_CKA_ROW(CKA_AUTH_PIN_FLAGS),
    MW_CKA_ROW(CKA_ALWAYS_AUTHENTICATE),
    MW_CKA_ROW(CKA_WRAP_WITH_TRUSTED),
    MW_CKA_ROW(CKA_WRAP_TEMPLATE),
    MW_CKA_ROW(CKA_UNWRAP_TEMPLATE),
    MW_CKA_ROW(CKA_DERIVE_TEMPLATE),
    MW_CKA_ROW(CKA_OTP_FORMAT),
    MW_CKA_ROW(CKA_OTP_LENGTH),
    MW_CKA_ROW(CKA_OTP_TIME_INTERVAL),
    MW_CKA_ROW(CKA_OTP_USER_FRIENDLY_MODE),
    MW_CKA_ROW(CKA_OTP_CHALLENGE_REQUIREMENT),
    MW_CKA_ROW(CKA_OTP_TIME_REQUIREMENT),
    MW_CKA_ROW(CKA_OTP_COUNTER_REQUIREMENT),
    MW_CKA_ROW(CKA_OTP_PIN_REQUIREMENT),
    MW_CKA_ROW(CKA_OTP_COUNTER),
    MW_CKA_ROW(CKA_OTP_TIME),
    MW_CKA_ROW(CKA_OTP_USER_IDENTIFIER),
    MW_CKA_ROW(CKA_OTP_SERVICE_IDENTIFIER),
    MW_CKA_ROW(CKA_OTP_SERVICE_LOGO),
    MW_CKA_ROW(CKA_OTP_SERVICE_LOGO_TYPE),
    MW_CKA_ROW(CKA_GOSTR3410_PARAMS),
    MW_CKA_ROW(CKA_GOSTR3411_PARAMS),
    MW_CKA_ROW(CKA_GOST28147_PARAMS),
    MW_CKA_ROW(CKA_HW_FEATURE_TYPE),
    MW_CKA_ROW(CKA_RESET_ON_INIT),
    MW_CKA_ROW(CKA_HAS_RESET),
    MW_CKA_ROW(CKA_PIXEL_X),
    MW_CKA_ROW(CKA_PIXEL_Y),
    MW_CKA_ROW(CKA_RESOLUTION),
    MW_CKA_ROW(CKA_CHAR_ROWS),
    MW_CKA_ROW(CKA_CHAR_COLUMNS),
    MW_CKA_ROW(CKA_COLOR),
    MW_CKA_ROW(CKA_BITS_PER_PIXEL),
    MW_CKA_ROW(CKA_CHAR_SETS),
    MW_CKA_ROW(CKA_ENCODING_METHODS),
    MW_CKA_ROW(CKA_MIME_TYPES),
    MW_CKA_ROW(CKA_MECHANISM_TYPE),
    MW_CKA_ROW(CKA_REQUIRED_CMS_ATTRIBUTES),
    MW_CKA_ROW(CKA_DEFAULT_CMS_ATTRIBUTES),
    MW_CKA_ROW(CKA_SUPPORTED_CMS_ATTRIBUTES),
    MW_CKA_ROW(CKA_ALLOWED_MECHANISMS),
    MW_CKA_ROW(CKA_PROFILE_ID),
};

#undef MW_CKA_ROW

// Used for the value of CKA_CLASS in log texts; a class without a row is printed as a hex number.
constexpr type_name kClassNames[] = {
    {CKO_DATA, "CKO_DATA"},
    {CKO_CERTIFICATE, "CKO_CERTIFICATE"},
    {CKO_PUBLIC_KEY, "CKO_PUBLIC_KEY"},
    {CKO_PRIVATE_KEY, "CKO_PRIVATE_KEY"},
    {CKO_SECRET_KEY, "CKO_SECRET_KEY"},
    {CKO_HW_FEATURE, "CKO_HW_FEATURE"},
    {CKO_DOMAIN_PARAMETERS, "CKO_DOMAIN_PARAMETERS"},
    {CKO_MECHANISM, "CKO_MECHANISM"},
    {CKO_OTP_KEY, "CKO_OTP_KEY"},
    {CKO_PROFILE, "CKO_PROFILE"},
    {CKO_VENDOR_DEFINED, "CKO_VENDOR_DEFINED"},
};

constexpr type_name kKeyTypeNames[] = {
    {CKK_RSA, "CKK_RSA"},
    {CKK_EC, "CKK_EC"},
    {CKK_DSA, "CKK_DSA"},
    {CKK_DH, "CKK_DH"},
    {CKK_GENERIC_SECRET, "CKK_GENERIC_SECRET"},
    {CKK_AES, "CKK_AES"},
};

// The first matching row wins, so of two rows with the same value the later one would never be
// found. The array size is deduced, so tables can grow without a separate count.
template <size_t N>
const char* nameIn(const type_name (&rows)[N], CK_ULONG value)
{
    auto row = std::find_if(std::begin(rows), std::end(rows), [value](const type_name& r) { return r.type == value; });
    return row == std::end(rows) ? nullptr : row->name;
}

// Decides which values printValue writes out as a flag. A type listed here has its byte shown in
// the log, so it must hold a CK_BBOOL and nothing secret.
bool isFlagAttribute(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_MODIFIABLE:
        case CKA_COPYABLE:
        case CKA_DESTROYABLE:
        case CKA_TRUSTED:
        case CKA_SENSITIVE:
        case CKA_ENCRYPT:
        case CKA_DECRYPT:
        case CKA_WRAP:
        case CKA_UNWRAP:
        case CKA_SIGN:
        case CKA_SIGN_RECOVER:
        case CKA_VERIFY:
        case CKA_VERIFY_RECOVER:
        case CKA_DERIVE:
        case CKA_EXTRACTABLE:
        case CKA_LOCAL:
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_ALWAYS_AUTHENTICATE:
        case CKA_WRAP_WITH_TRUSTED: return true;
        default: return false;
    }
}

std::string hexOf(CK_ULONG value)
{
    // The longest text is "0x" with 16 digits and the terminator, 19 characters for a 64-bit
    // value, so nothing is cut.
    char text[24];
    std::snprintf(text, sizeof(text), "0x%lX", value);
    return text;
}

// Both limits count one character more than the text may hold: an attribute is cut to 99
// characters and a template to 1999.
constexpr size_t kAttributeTextMax = 100;
constexpr size_t kTemplateTextMax = 2000;

}  // namespace

// The order of the tests decides which error a call with several bad arguments gets; a missing
// slot comes before a missing record. Once this returns CKR_OK, callers use all three pointers and
// record->object without further tests.
CK_RV PKCS11_Object::checkRecord(const MW_PKCS::slot_ptr& slot, const MW_PKCS::object_data* record,
                                 const CK_ATTRIBUTE* attribute)
{
    if (!slot) return CKR_ARGUMENTS_BAD;
    if (!record) return CKR_OBJECT_HANDLE_INVALID;
    if (!attribute) return CKR_ARGUMENTS_BAD;
    if (!record->object) return CKR_OBJECT_HANDLE_INVALID;
    return CKR_OK;
}

// The container is looked up only after the arguments pass, so a bad call causes no card access
// and leaves the container argument as it was.
CK_RV PKCS11_Object::checkCardRecord(const MW_PKCS::slot_ptr& slot, const MW_PKCS::object_data* record,
                                     const CK_ATTRIBUTE* attribute, std::shared_ptr<MW_Container>& container)
{
    const CK_RV checked = checkRecord(slot, record, attribute);
    return checked != CKR_OK ? checked : MW_PKCS::cardContainer(slot, container);
}

CK_RV PKCS11_Object::getPointedULong(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record,
                                     CK_ATTRIBUTE* attribute, CK_ATTRIBUTE_TYPE own)
{
    const CK_RV checked = checkRecord(slot, record, attribute);
    if (checked != CKR_OK) MW_CK_RETURN(checked);
    // This names PKCS11_Object::getAttribute and not that of the calling class, so there is no
    // recursion: CKA_CLASS is answered there and any other type is unavailable.
    if (attribute->type != own) return getAttribute(slot, record, attribute);
    attribute_answer answer;
    // The cast relies on the caller passing only records whose object points to a CK_ULONG, as
    // PKCS11_Mechanism does; a card object here would be misread.
    attribute_answer::ofULong(answer, *static_cast<const CK_ULONG*>(record->object));
    const CK_RV rv = MW_PKCS::deliver(attribute, answer);
    if (rv != CKR_OK) MW_CK_RETURN(rv);
    return rv;
}

// The end of the chain for reads: CKA_CLASS is the one attribute answered, and a type that reaches
// this point otherwise has no value.
CK_RV PKCS11_Object::getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute)
{
    const CK_RV checked = checkRecord(slot, record, attribute);
    if (checked != CKR_OK) MW_CK_RETURN(checked);
    attribute_answer answer;
    if (attribute->type == CKA_CLASS) {
        // Doubles as the "no class found" mark tested below. It remains for a record type without
        // a case and for a key that is neither public nor private.
        CK_OBJECT_CLASS value = CK_UNAVAILABLE_INFORMATION;
        switch (record->type) {
            case MW_PKCS::OBJECT_MECHANISM: value = CKO_MECHANISM; break;
            case MW_PKCS::OBJECT_CERTIFICATE: value = CKO_CERTIFICATE; break;
            case MW_PKCS::OBJECT_DATA: value = CKO_DATA; break;
            case MW_PKCS::OBJECT_DOMAIN_PARAMETERS: value = CKO_DOMAIN_PARAMETERS; break;
            case MW_PKCS::OBJECT_HARDWARE_FEATURE: value = CKO_HW_FEATURE; break;
            case MW_PKCS::OBJECT_PROFILE: value = CKO_PROFILE; break;
            case MW_PKCS::OBJECT_KEY: {
                const auto* key = static_cast<const MW_Object*>(record->object);
                if (key->type == MW_Object::OBJECT_PUBLIC_KEY) value = CKO_PUBLIC_KEY;
                if (key->type == MW_Object::OBJECT_PRIVATE_KEY) value = CKO_PRIVATE_KEY;
                break;
            }
            default: break;
        }
        // A length query still gets the size of a class value, and only the read itself fails.
        if (value == CK_UNAVAILABLE_INFORMATION)
            attribute_answer::failsOnRead(answer, sizeof(CK_OBJECT_CLASS));
        else
            attribute_answer::ofULong(answer, value);
    } else {
        attribute_answer::unavailable(answer);
    }
    const CK_RV rv = MW_PKCS::deliver(attribute, answer);
    if (rv != CKR_OK) MW_CK_RETURN(rv);
    return rv;
}

CK_RV PKCS11_Object::getAttributeOf(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record,
                                    CK_ATTRIBUTE* attribute)
{
    // A null record goes to the default branch, where checkRecord refuses it with the proper code,
    // so callers need no test of their own.
    switch (record ? record->type : 0) {
        case MW_PKCS::OBJECT_MECHANISM: return PKCS11_Mechanism::getAttribute(slot, record, attribute);
        case MW_PKCS::OBJECT_CERTIFICATE: return PKCS11_Certificate::getAttribute(slot, record, attribute);
        case MW_PKCS::OBJECT_DATA: return PKCS11_Data::getAttribute(slot, record, attribute);
        case MW_PKCS::OBJECT_DOMAIN_PARAMETERS: return PKCS11_DomainParameters::getAttribute(slot, record, attribute);
        case MW_PKCS::OBJECT_HARDWARE_FEATURE: return PKCS11_HardwareFeature::getAttribute(slot, record, attribute);
        case MW_PKCS::OBJECT_KEY: return PKCS11_Key::getAttribute(slot, record, attribute);
        case MW_PKCS::OBJECT_PROFILE: return PKCS11_Profile::getAttribute(slot, record, attribute);
        default: return PKCS11_Object::getAttribute(slot, record, attribute);
    }
}

// Outcomes CKR_BUFFER_TOO_SMALL, CKR_ATTRIBUTE_SENSITIVE and CKR_ATTRIBUTE_TYPE_INVALID rank 1, 3
// and 2, so together they return CKR_ATTRIBUTE_SENSITIVE, and all three entries have been
// processed. Callers must therefore look at each ulValueLen to see which entries were filled.
CK_RV PKCS11_Object::getAttributes(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* tmpl,
                                   CK_ULONG count)
{
    if (!slot) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    if (tmpl == nullptr && count > 0) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    if (!record) MW_CK_RETURN(CKR_OBJECT_HANDLE_INVALID);
    CK_RV result = CKR_OK;
    for (CK_ULONG k = 0; k < count; ++k) {
        const CK_RV rv = getAttributeOf(slot, record, &tmpl[k]);
        const int rank = rankOf(rv);
        // Entries after this one keep what the caller put in them, while earlier ones may already
        // hold values.
        if (rank < 0) MW_CK_RETURN(rv);
        if (rank > rankOf(result)) result = rv;
    }
    if (result != CKR_OK) MW_CK_RETURN(result);
    return result;
}

// Reads in two passes, first the length and then the value, so differing lengths are settled
// without fetching any bytes. A sensitive or unavailable attribute fails the first pass and one
// marked failsOnRead fails the second, so neither is ever reported as equal.
bool PKCS11_Object::compareAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE wanted)
{
    if (!record || !slot) return false;
    if (wanted.pValue == nullptr && wanted.ulValueLen > 0) return false;
    CK_ATTRIBUTE probe{wanted.type, nullptr, 0};
    if (getAttributeOf(slot, record, &probe) != CKR_OK) return false;
    if (probe.ulValueLen != wanted.ulValueLen) return false;
    bytes held(probe.ulValueLen);
    probe.pValue = held.data();
    // The second read may give another outcome or length than the first, so both are tested again
    // before comparing. For a zero length there is nothing to compare, and memcmp is skipped
    // because the pointers may be null.
    bool same = getAttributeOf(slot, record, &probe) == CKR_OK && probe.ulValueLen == wanted.ulValueLen &&
                (probe.ulValueLen == 0 || std::memcmp(held.data(), wanted.pValue, probe.ulValueLen) == 0);
    // The buffer may hold a value from a private object, so it is wiped whether or not it matched.
    mwWipe(held);
    return same;
}

// Only keys can take template entries. For any other object an empty template succeeds, and a
// non-empty one is refused on its first entry.
CK_RV PKCS11_Object::setAttributes(CK_ATTRIBUTE* tmpl, CK_ULONG count, MW_Object* object)
{
    if (tmpl == nullptr && count > 0) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    if (!object) MW_CK_RETURN(CKR_OBJECT_HANDLE_INVALID);
    if (object->type == MW_Object::OBJECT_PRIVATE_KEY || object->type == MW_Object::OBJECT_PUBLIC_KEY) {
        const CK_RV rv = PKCS11_Key::setAttributes(tmpl, count, object);
        if (rv != CKR_OK) MW_CK_RETURN(rv);
        return rv;
    }
    if (count == 0) return CKR_OK;
    // The null object makes setAttribute pass over its CKA_CLASS branch, so even a correct class
    // is refused here.
    MW_CK_RETURN(setAttribute(&tmpl[0], nullptr));
}

// The last step for template entries. CKA_CLASS changes nothing in the object: it is accepted when
// it agrees with the key's type. A missing or short value gives CKR_ATTRIBUTE_VALUE_INVALID, and a
// different class CKR_TEMPLATE_INCONSISTENT.
CK_RV PKCS11_Object::setAttribute(CK_ATTRIBUTE* attribute, MW_Object* object)
{
    if (attribute && object && attribute->type == CKA_CLASS) {
        // A card key being built: the class given must be its own.
        CK_ULONG value = 0;
        if (!MW_PKCS::templateULong(*attribute, value)) MW_CK_RETURN(CKR_ATTRIBUTE_VALUE_INVALID);
        const CK_OBJECT_CLASS own = object->type == MW_Object::OBJECT_PRIVATE_KEY  ? CKO_PRIVATE_KEY
                                    : object->type == MW_Object::OBJECT_PUBLIC_KEY ? CKO_PUBLIC_KEY
                                                                                   : CK_UNAVAILABLE_INFORMATION;
        if (value != own) MW_CK_RETURN(CKR_TEMPLATE_INCONSISTENT);
        return CKR_OK;
    }
    const std::string code = PKCS11::printResult_PKCS(CKR_ATTRIBUTE_TYPE_INVALID);
    if (attribute)
        MW_ERROR("%s | PKCS11_Object::setAttribute doesn't support this type: %s", code.c_str(),
                 printType(attribute->type, true).c_str());
    MW_CK_RETURN(CKR_ATTRIBUTE_TYPE_INVALID);
}

// The log name table doubles as the list of known types, so adding or removing a row there changes
// what this answers as well as the log.
bool PKCS11_Object::knownType(CK_ATTRIBUTE_TYPE type)
{
    return nameIn(kTypeNames, type) != nullptr;
}

// Without withNumber an unknown type gives an empty string, which printAttribute uses to tell that
// it must print the number itself. With it, type 4660 gives "Attribute: 4660".
std::string PKCS11_Object::printType(CK_ATTRIBUTE_TYPE type, bool withNumber)
{
    if (const char* name = nameIn(kTypeNames, type)) return name;
    return withNumber ? "Attribute: " + std::to_string(type) : std::string();
}

// An empty result means that the length does not fit the type, such as a CKA_CLASS of 3 bytes.
// Lengths are tested before the value is read, so a wrong size never causes a read past the
// caller's buffer. A modulus size of 2048 prints as "2048", and a flag byte of 5 as "0x5".
std::string PKCS11_Object::printValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    if (length == 0 || length == CK_UNAVAILABLE_INFORMATION) return "NO VALUE FOR: " + printType(type, true);
    if (value == nullptr) return "?";
    CK_ULONG number = 0;
    const bool isULong = length == sizeof(CK_ULONG);
    if (isULong) std::memcpy(&number, value, sizeof(CK_ULONG));
    switch (type) {
        case CKA_CLASS: {
            if (!isULong) return std::string();
            const char* name = nameIn(kClassNames, number);
            return name ? name : hexOf(number);
        }
        case CKA_KEY_TYPE: {
            if (!isULong) return std::string();
            const char* name = nameIn(kKeyTypeNames, number);
            return name ? name : hexOf(number);
        }
        case CKA_CERTIFICATE_TYPE:
        case CKA_MODULUS_BITS: return isULong ? std::to_string(number) : std::string();
        default: break;
    }
    if (isFlagAttribute(type)) {
        if (length != 1) return std::string();
        const CK_BYTE b = *static_cast<const CK_BYTE*>(value);
        return b == CK_FALSE ? "CK_FALSE" : b == CK_TRUE ? "CK_TRUE" : hexOf(b);
    }
    // Byte strings (labels, ids, names, key material) show only their length.
    return "<" + std::to_string(length) + " bytes>";
}

// A 5-byte CKA_LABEL prints as "LABEL=<5 bytes>", and with a null pValue as "LABEL=?". An unknown
// type 0x1234 with 3 bytes prints as "Attribute 0x1234 = <3 bytes>".
std::string PKCS11_Object::printAttribute(const CK_ATTRIBUTE* attribute)
{
    if (!attribute) return "?";
    const std::string value =
        attribute->pValue ? printValue(attribute->type, attribute->pValue, attribute->ulValueLen) : "?";
    const std::string name = printType(attribute->type, false);
    std::string text =
        name.empty() ? "Attribute " + hexOf(attribute->type) + " = " + value : name.substr(4) + "=" + value;
    if (text.size() > kAttributeTextMax - 1) text.resize(kAttributeTextMax - 1);
    return text;
}

std::string PKCS11_Object::printTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    if (count == 0 || tmpl == nullptr) return "empty template";
    std::string text;
    // The size test ends the loop early for a long template. Each pass adds at most 100
    // characters, a bar and 99 of text, so the string stays below 2100 before the final cut.
    for (CK_ULONG k = 0; k < count && text.size() < kTemplateTextMax; ++k) {
        if (k > 0) text += "|";
        text += printAttribute(&tmpl[k]);
    }
    if (text.size() > kTemplateTextMax - 1) text.resize(kTemplateTextMax - 1);
    return text;
}

// Shows the "no value" mark by name, since as a number it would look like a huge length.
std::string PKCS11_Object::printLen(CK_ULONG length)
{
    return length == CK_UNAVAILABLE_INFORMATION ? "CK_UNAVAILABLE_INFORMATION" : std::to_string(length);
}
