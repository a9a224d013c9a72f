/*
 * Keeps the raw value of a data object with its identifier and wipes both when the object goes.
 */
#include "Data/Objects/dataobject.h"
#include "Common/trace.h"

MW_TRACE_SOURCE("Data/Objects/dataobject", MW_ErrorDomain::Library);

MW_DataObject::MW_DataObject() : MW_Object(OBJECT_DATA) {}

MW_DataObject::MW_DataObject(MW_DataObject* source) : MW_Object(OBJECT_DATA)
{
    if (!source) return;
    copyBase(source);
    if (source != this) {
        objectId = source->objectId;
        value = source->value;
    }
    valueSet = source->valueSet;
}

MW_DataObject::~MW_DataObject()
{
    mwdata::wipe(objectId);
    mwdata::wipe(value);
}

void MW_DataObject::setData(bytes data)
{
    // Set even for empty data, so valueSet with an empty value means that an empty value was
    // given.
    valueSet = true;
    mwdata::wipe(value);
    if (data.empty()) {
        MW_ERROR("Data is empty");
        return;
    }
    // For 04 02 AA BB 00 00 the element ends after four bytes and the zeros are dropped; a nonzero
    // byte in the tail keeps the whole value.
    size_t extent = 0;
    if (mwdata::tlvExtent(data, extent) && extent > 0 && mwdata::zeroTail(data, extent))
        value.assign(data.begin(), data.begin() + static_cast<long>(extent));
    else
        value = data;
    mwdata::wipe(data);
}
