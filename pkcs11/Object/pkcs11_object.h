#pragma once
// Attribute classes of the module's objects. One class per kind of object record
// (slot_map.h `object_type`), each of static members only: it answers its own
// attributes and hands every other one to the class below it.
//
//   PKCS11_Object            CKA_CLASS
//     PKCS11_Storage         CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_UNIQUE_ID, CKA_MODIFIABLE, ...
//       PKCS11_Data          CKA_APPLICATION, CKA_VALUE, CKA_OBJECT_ID          (card data objects)
//       PKCS11_Certificate   the X.509 certificate attributes                   (card certificates)
//       PKCS11_Key           the key attributes                                 (card keys)
//       PKCS11_DomainParameters
//     PKCS11_HardwareFeature, PKCS11_Mechanism, PKCS11_Profile
//
// Reading one attribute (every getAttribute): the record is checked, the card
// classes make sure the slot's container is there (CKR_DEVICE_REMOVED when not)
// with its object contents loaded, then the class settles the attribute's length
// and outcome and `deliver` writes it as the standard says: pValue NULL gives the
// length; a buffer too small gives CK_UNAVAILABLE_INFORMATION and
// CKR_BUFFER_TOO_SMALL; an attribute without a value gives
// CK_UNAVAILABLE_INFORMATION with CKR_ATTRIBUTE_TYPE_INVALID, a secret one with
// CKR_ATTRIBUTE_SENSITIVE. Secret key parts are never given out.
//
// Applying a template to a card object that is being built (key-pair generation)
// goes down the same chain: PKCS11_Key::setAttribute, PKCS11_Storage::setAttribute,
// PKCS11_Object::setAttribute; an entry that no step can apply is refused.
//
// Log texts show templates by attribute and length; only the class, key type,
// certificate type, key size and the flags are shown with their values.
//
// Everything here runs under the library lock.
#include <map>
#include <memory>
#include <string>

#include "Data/bytes.h"
#include "cryptoki.h"
#include "slot_map.h"

class MW_Object;

// Attribute types of the standard that the shipped header lacks.
#ifndef CKA_UNIQUE_ID
#define CKA_UNIQUE_ID 0x00000004UL
#endif
#ifndef CKO_OTP_KEY
#define CKO_OTP_KEY 0x00000008UL
#endif
#ifndef CKA_NAME_HASH_ALGORITHM
#define CKA_NAME_HASH_ALGORITHM 0x0000008CUL
#endif

namespace MW_PKCS {

using slot_ptr = std::shared_ptr<slot_data>;

// What one attribute of one object is: its length and outcome, and the value.
struct attribute_answer {
    CK_RV rv = CKR_OK;
    CK_ULONG length = CK_UNAVAILABLE_INFORMATION;
    bytes value;
    // The length is known but the value cannot be had: the read answers
    // CK_UNAVAILABLE_INFORMATION and CKR_ATTRIBUTE_TYPE_INVALID.
    bool readFails = false;

    attribute_answer() = default;
    attribute_answer(const attribute_answer&) = delete;
    attribute_answer& operator=(const attribute_answer&) = delete;
    // Values fetched from the card are wiped when the answer goes.
    ~attribute_answer() { mwWipe(value); }

    // A byte string; an empty one is unavailable.
    static void ofBytes(attribute_answer& a, bytes v, bool emptyIsValue = false);
    static void ofULong(attribute_answer& a, CK_ULONG v);
    static void ofBool(attribute_answer& a, bool v);
    static void unavailable(attribute_answer& a);
    static void sensitive(attribute_answer& a);
    // A fixed length that the read cannot fill.
    static void failsOnRead(attribute_answer& a, CK_ULONG length);
};

// Writes the answer into the caller's attribute as the standard says.
CK_RV deliver(CK_ATTRIBUTE* attribute, attribute_answer& answer);

// The object record's card object, or null (a profile or a synthesised record).
MW_Object* cardObjectOf(const object_data* record);
// The record kind of a card object; 0 for a kind the module does not show.
uint32_t recordTypeOf(const MW_Object* object);
// A new record for a card object; it keeps the object alive while it lives.
std::shared_ptr<object_data> recordOf(MW_Object* object);

// The slot's container with its object contents loaded: CKR_DEVICE_REMOVED when
// the token is gone. A failure to load contents leaves what is not loaded
// unavailable, except a card that went away (CKR_DEVICE_REMOVED). Within a
// ContentsRead scope the card is not asked again.
CK_RV cardContainer(const slot_ptr& slot, std::shared_ptr<MW_Container>& out);

// One call's work on the container's objects: the contents are read from the card
// once, when the scope begins (`result` is cardContainer's), and every attribute
// read or compared until it ends comes from memory.
class ContentsRead {
public:
    explicit ContentsRead(const slot_ptr& slot);
    ~ContentsRead();
    ContentsRead(const ContentsRead&) = delete;
    ContentsRead& operator=(const ContentsRead&) = delete;
    CK_RV result() const { return result_; }
    const std::shared_ptr<MW_Container>& container() const { return container_; }

private:
    slot_ptr slot_;
    bool outermost_ = false;
    CK_RV result_ = CKR_OK;
    std::shared_ptr<MW_Container> container_;
};

// Private objects are seen while the normal user is logged in, or always on a
// token whose container needs no login.
bool loginRequired(const slot_data& slot);
bool privateObjectsVisible(const slot_data& slot);
// The record stands for a private card object.
bool isPrivate(const object_data* record);

// Applies every entry of a template with the setter; the result is the first
// refusal (CKR_OK when all were applied).
CK_RV applyEach(CK_ATTRIBUTE* tmpl, CK_ULONG count, MW_Object* object, CK_RV (*setter)(CK_ATTRIBUTE*, MW_Object*));

// Values of CK_BBOOL and CK_ULONG template entries; false for a missing or short
// value.
bool templateBool(const CK_ATTRIBUTE& attribute, bool& out);
bool templateULong(const CK_ATTRIBUTE& attribute, CK_ULONG& out);

}  // namespace MW_PKCS

class PKCS11_Object {
public:
    // Answers a whole template: every entry is answered; the result is the
    // highest-ranked outcome (sensitive, type invalid, buffer too small, ok), and
    // any other outcome ends the template at once.
    static CK_RV getAttributes(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* tmpl,
                               CK_ULONG count);
    // One attribute, answered by the class of the record's type.
    static CK_RV getAttributeOf(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute);
    static CK_RV getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute);
    // The object holds exactly the wanted value (length and bytes).
    static bool compareAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE wanted);
    // An attribute type that some object of the module can hold.
    static bool knownType(CK_ATTRIBUTE_TYPE type);

    // Applies a template to a card key being built; every entry is tried, the
    // result is the first refusal (CKR_OK when all were applied).
    static CK_RV setAttributes(CK_ATTRIBUTE* tmpl, CK_ULONG count, MW_Object* object);
    static CK_RV setAttribute(CK_ATTRIBUTE* attribute, MW_Object* object);

    // Log texts.
    static std::string printType(CK_ATTRIBUTE_TYPE type, bool withNumber);
    static std::string printValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
    static std::string printAttribute(const CK_ATTRIBUTE* attribute);
    static std::string printTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    static std::string printLen(CK_ULONG length);

    // The first record checks of every getAttribute.
    static CK_RV checkRecord(const MW_PKCS::slot_ptr& slot, const MW_PKCS::object_data* record,
                             const CK_ATTRIBUTE* attribute);
    // The same for a card object, with the slot's container and its contents.
    static CK_RV checkCardRecord(const MW_PKCS::slot_ptr& slot, const MW_PKCS::object_data* record,
                                 const CK_ATTRIBUTE* attribute, std::shared_ptr<MW_Container>& container);
    // The one CK_ULONG attribute of a record whose object is that value (a
    // mechanism, a profile id); every other attribute goes to this class.
    static CK_RV getPointedULong(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute,
                                 CK_ATTRIBUTE_TYPE own);
};

class PKCS11_Storage {
public:
    static CK_RV getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute);
    static CK_RV setAttributes(CK_ATTRIBUTE* tmpl, CK_ULONG count, MW_Object* object);
    static CK_RV setAttribute(CK_ATTRIBUTE* attribute, MW_Object* object);
};

class PKCS11_Data {
public:
    static CK_RV getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute);
};

class PKCS11_Certificate {
public:
    static CK_RV getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute);
};

class PKCS11_Key {
public:
    static CK_RV getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute);
    static CK_RV setAttributes(CK_ATTRIBUTE* tmpl, CK_ULONG count, MW_Object* key);
    static CK_RV setAttribute(CK_ATTRIBUTE* attribute, MW_Object* key);
    // The curve of CKA_EC_PARAMS (a named curve or explicit parameters of one of
    // the card library's curves) and its size in bits (0 for the named form).
    static bool curveOf(const bytes& ecParams, int& nid, uint64_t& bits);
    // A value no private key on the card has: its secret never leaves the card, so it is
    // never extractable and always sensitive (CKA_EXTRACTABLE true, CKA_SENSITIVE false).
    // Generation and import refuse a template asking for one.
    static bool cardKeyCannotBe(CK_ATTRIBUTE_TYPE type, bool value);
    // The key's origin, which the module says itself and no template may change
    // (CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE): true, logged, for a template
    // value that says other than what the key will be: a key the card generates is local,
    // never extractable and always sensitive, an imported one none of the three. Such a
    // template is refused with CKR_ATTRIBUTE_READ_ONLY; the true value is taken as it is.
    static bool originClaimedOtherwise(CK_ATTRIBUTE_TYPE type, bool value, bool generated);
};

class PKCS11_DomainParameters {
public:
    static CK_RV getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute);
};

class PKCS11_HardwareFeature {
public:
    static CK_RV getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute);
};

class PKCS11_Mechanism {
public:
    static CK_RV getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute);
};

class PKCS11_Profile {
public:
    static CK_RV getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute);
};
