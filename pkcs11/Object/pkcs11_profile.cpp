#include "Common/trace.h"
#include "Object/pkcs11_object.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("Object/pkcs11_profile", MW_ErrorDomain::Library);

// The slot's profile object: its record points at the slot record's profile id.
CK_RV PKCS11_Profile::getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute)
{
    const CK_RV checked = PKCS11_Object::checkRecord(slot, record, attribute);
    if (checked != CKR_OK) MW_CK_RETURN(checked);
    if (attribute->type != CKA_PROFILE_ID) return PKCS11_Object::getAttribute(slot, record, attribute);
    MW_PKCS::attribute_answer answer;
    MW_PKCS::attribute_answer::ofULong(answer, *static_cast<const CK_PROFILE_ID*>(record->object));
    const CK_RV rv = MW_PKCS::deliver(attribute, answer);
    if (rv != CKR_OK) MW_CK_RETURN(rv);
    return rv;
}
