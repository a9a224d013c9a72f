#include "Object/pkcs11_object.h"

// The slot's profile object: its record points at the slot record's profile id.
CK_RV PKCS11_Profile::getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute)
{
    return PKCS11_Object::getPointedULong(slot, record, attribute, CKA_PROFILE_ID);
}
