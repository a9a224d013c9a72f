/*
 * Answers attribute queries for data objects on a card: once checkCardRecord accepts the request,
 * three types are answered here through deliver and the others go to PKCS11_Storage::getAttribute.
 */
#include "Common/trace.h"
#include "Object/pkcs11_object.h"
#include "cardlib/driver.h"
#include "pkcs11.h"

MW_TRACE_SOURCE("Object/pkcs11_data", MW_ErrorDomain::Library);

using MW_PKCS::attribute_answer;

CK_RV PKCS11_Data::getAttribute(const MW_PKCS::slot_ptr& slot, MW_PKCS::object_data* record, CK_ATTRIBUTE* attribute)
{
    std::shared_ptr<MW_Container> container;
    const CK_RV ready = PKCS11_Object::checkCardRecord(slot, record, attribute, container);
    if (ready != CKR_OK) MW_CK_RETURN(ready);
    const auto* data = static_cast<const MW_DataObject*>(MW_PKCS::cardObjectOf(record));
    attribute_answer answer;
    switch (attribute->type) {
        case CKA_APPLICATION: {
            // The application name is the label of the container, not of the object, so data
            // objects in one container share it.
            const std::string& label = container->applicationLabel;
            attribute_answer::ofBytes(answer, bytes(label.begin(), label.end()), true);
            break;
        }
        case CKA_VALUE: attribute_answer::ofBytes(answer, data->value, true); break;
        case CKA_OBJECT_ID: attribute_answer::ofBytes(answer, data->objectId); break;
        default: return PKCS11_Storage::getAttribute(slot, record, attribute);
    }
    const CK_RV rv = MW_PKCS::deliver(attribute, answer);
    if (rv != CKR_OK) MW_CK_RETURN(rv);
    return rv;
}
