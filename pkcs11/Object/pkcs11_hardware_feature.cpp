/*
 * Answers attribute queries for hardware features: once checkRecord passes, CKA_MECHANISM_TYPE is
 * refused with its length set to CK_UNAVAILABLE_INFORMATION, and other types go to the base
 * PKCS11_Object::getAttribute.
 */
#include "Common/trace.h"
#include "Object/pkcs11_object.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("Object/pkcs11_hardware_feature", MW_ErrorDomain::Library);

// Hardware features have no values in this module.
CK_RV PKCS11_HardwareFeature::getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record,
                                           CK_ATTRIBUTE* attribute)
{
    const CK_RV checked = PKCS11_Object::checkRecord(slot, record, attribute);
    if (checked != CKR_OK) MW_CK_RETURN(checked);
    if (attribute->type != CKA_MECHANISM_TYPE) return PKCS11_Object::getAttribute(slot, record, attribute);
    attribute->ulValueLen = CK_UNAVAILABLE_INFORMATION;
    MW_CK_RETURN(CKR_ATTRIBUTE_TYPE_INVALID);
}
