/*
 * Answers and changes the attributes shared by stored objects, mapping PKCS#11 attribute types
 * onto an MW_Object's flag bits and label. Reads go from the record to its card object, are
 * gathered in an attribute_answer and leave through MW_PKCS::deliver. Writes take a template
 * through applyEach into setAttribute, which changes the object in memory. Both directions pass
 * types they don't handle to PKCS11_Object.
 */
#include "Common/trace.h"
#include "Object/pkcs11_object.h"
#include "cardlib/driver.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("Object/pkcs11_storage", MW_ErrorDomain::Library);

using MW_PKCS::attribute_answer;

CK_RV PKCS11_Storage::getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute)
{
    const CK_RV checked = PKCS11_Object::checkRecord(slot, record, attribute);
    if (checked != CKR_OK) MW_CK_RETURN(checked);
    const MW_Object* object = MW_PKCS::cardObjectOf(record);
    // Without a card object there are no flags or label to read, so the base class answers for
    // every type.
    if (!object) return PKCS11_Object::getAttribute(slot, record, attribute);
    attribute_answer answer;
    switch (attribute->type) {
        case CKA_TOKEN: attribute_answer::ofBool(answer, true); break;
        case CKA_PRIVATE: attribute_answer::ofBool(answer, object->flags & MW_Object::FLAG_PRIVATE); break;
        case CKA_LABEL:
            attribute_answer::ofBytes(answer, bytes(object->label.begin(), object->label.end()), true);
            break;
        case CKA_MODIFIABLE:
        // Both types read the one FLAG_MODIFIABLE bit, so they can never differ; setAttribute
        // writes them the same way, and the later write decides both.
        case CKA_COPYABLE: attribute_answer::ofBool(answer, object->flags & MW_Object::FLAG_MODIFIABLE); break;
        case CKA_DESTROYABLE: attribute_answer::ofBool(answer, object->flags & MW_Object::FLAG_DESTROYABLE); break;
        case CKA_UNIQUE_ID: attribute_answer::unavailable(answer); break;
        default: return PKCS11_Object::getAttribute(slot, record, attribute);
    }
    const CK_RV rv = MW_PKCS::deliver(attribute, answer);
    if (rv != CKR_OK) MW_CK_RETURN(rv);
    return rv;
}

CK_RV PKCS11_Storage::setAttributes(CK_ATTRIBUTE* tmpl, CK_ULONG count, MW_Object* object)
{
    const CK_RV rv = MW_PKCS::applyEach(tmpl, count, object, &PKCS11_Storage::setAttribute);
    if (rv != CKR_OK) MW_CK_RETURN(rv);
    return rv;
}

CK_RV PKCS11_Storage::setAttribute(CK_ATTRIBUTE* attribute, MW_Object* object)
{
    if (!attribute) MW_CK_RETURN(CKR_ARGUMENTS_BAD);
    if (!object) MW_CK_RETURN(CKR_OBJECT_HANDLE_INVALID);
    // Only the flag types leave the switch with a bit chosen; the label, token and default cases
    // return inside it.
    uint64_t bit = 0;
    switch (attribute->type) {
        case CKA_PRIVATE: bit = MW_Object::FLAG_PRIVATE; break;
        case CKA_MODIFIABLE:
        case CKA_COPYABLE: bit = MW_Object::FLAG_MODIFIABLE; break;
        case CKA_DESTROYABLE: bit = MW_Object::FLAG_DESTROYABLE; break;
        case CKA_LABEL: {
            // A null pointer is accepted only with length 0, which clears the label; otherwise the
            // range below would start at null.
            if (attribute->pValue == nullptr && attribute->ulValueLen > 0) MW_CK_RETURN(CKR_ATTRIBUTE_VALUE_INVALID);
            const auto* p = static_cast<const unsigned char*>(attribute->pValue);
            object->label = attribute->ulValueLen ? std::string(p, p + attribute->ulValueLen) : std::string();
            return CKR_OK;
        }
        case CKA_TOKEN: {
            // Every object of the module lives on the card.
            bool token = false;
            // No bit stores this: true is accepted and changes nothing, false is refused.
            if (!MW_PKCS::templateBool(*attribute, token)) MW_CK_RETURN(CKR_ATTRIBUTE_VALUE_INVALID);
            if (!token) MW_CK_RETURN(CKR_TEMPLATE_INCONSISTENT);
            return CKR_OK;
        }
        default: {
            const std::string code = PKCS11::printResult_PKCS(CKR_ATTRIBUTE_TYPE_INVALID);
            MW_INFO(MW_LOG_PKCS11,
                    "%s | PKCS11_Storage::setAttribute doesn't support this type: %s | Trying to call: "
                    "PKCS11_Object::setAttribute",
                    code.c_str(), PKCS11_Object::printType(attribute->type, true).c_str());
            return PKCS11_Object::setAttribute(attribute, object);
        }
    }
    bool value = false;
    // Parsed before the flags are touched, so a value that is no boolean leaves the object as it
    // was.
    if (!MW_PKCS::templateBool(*attribute, value)) MW_CK_RETURN(CKR_ATTRIBUTE_VALUE_INVALID);
    if (value)
        object->flags |= bit;
    else
        object->flags &= ~bit;
    return CKR_OK;
}
