#include "Common/trace.h"
#include "Object/pkcs11_object.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("Object/pkcs11_mechanism", MW_ErrorDomain::Library);

// A mechanism record: its object is one CK_MECHANISM_TYPE value.
CK_RV PKCS11_Mechanism::getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record,
                                     CK_ATTRIBUTE* attribute)
{
    const CK_RV checked = PKCS11_Object::checkRecord(slot, record, attribute);
    if (checked != CKR_OK) MW_CK_RETURN(checked);
    if (attribute->type != CKA_MECHANISM_TYPE) return PKCS11_Object::getAttribute(slot, record, attribute);
    MW_PKCS::attribute_answer answer;
    MW_PKCS::attribute_answer::ofULong(answer, *static_cast<const CK_MECHANISM_TYPE*>(record->object));
    const CK_RV rv = MW_PKCS::deliver(attribute, answer);
    if (rv != CKR_OK) MW_CK_RETURN(rv);
    return rv;
}
