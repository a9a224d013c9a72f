#include "Object/pkcs11_object.h"

// A mechanism record: its object is one CK_MECHANISM_TYPE value.
CK_RV PKCS11_Mechanism::getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record,
                                     CK_ATTRIBUTE* attribute)
{
    return PKCS11_Object::getPointedULong(slot, record, attribute, CKA_MECHANISM_TYPE);
}
